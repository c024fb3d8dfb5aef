/*
 * Builds the question asked when a new ditty's name is already taken, and gets the answer.
 * replace_question composes the wording: the existing ditty's name without its extension, the
 * situation or path it sits in, and the name "keep both" would give. replace_ask then hands that
 * question to the watcher when one is set, or else shows the box from replace_makebox modally. It
 * turns the clicked button, found by its object name, into a choice.
 */
#include "quillon/app/window/replacequestion.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include "quillon/app/importname.h"
#include "quillon/app/situations.h"

namespace {

// When set through window_setquestionwatcher, replace_ask returns the watcher's answer and shows
// no box.
WINDOW_QUESTIONWATCHER g_watcher;

// The situation a folder stands for, in the player's words, else the folder as a path.
QString wherename(const QString& folder) {
  const QString last = QFileInfo(folder).fileName();
  // Only the folder's last part is looked up, as a situation's folder name.
  if (const Situation* s = situation_byfolder(last.toStdString()))
    return QString::fromUtf8(s->name.data(), static_cast<qsizetype>(s->name.size()));
  return QDir::toNativeSeparators(folder);
}

QString stemof(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf('.');
  // A dot at position 0 is no extension: ".hidden" stays whole, while "Anthem.asf" gives "Anthem".
  return dot > 0 ? name.left(dot) : name;
}

}  // namespace

void window_setquestionwatcher(WINDOW_QUESTIONWATCHER watcher) {
  g_watcher = std::move(watcher);
}

ReplaceQuestion replace_question(const QString& existingpath, bool offerall) {
  ReplaceQuestion q;
  q.existingpath = existingpath;
  q.offerall = offerall;
  const QString folder = QFileInfo(existingpath).path();
  const QString second = stemof(QString::fromStdString(import_keepbothpath(existingpath.toStdString())));
  q.text =
      QString("There is already a ditty \u201c%1\u201d in %2.").arg(stemof(existingpath), wherename(folder));
  q.detail = QString(
                 "Replace it with the new one, keep both (the new one as \u201c%1\u201d), or skip the new "
                 "one?")
                 .arg(second);
  return q;
}

QMessageBox* replace_makebox(QWidget* parent, const ReplaceQuestion& q) {
  auto* box = new QMessageBox(QMessageBox::Question, "Replace Ditty?", q.text, QMessageBox::NoButton, parent);
  box->setInformativeText(q.detail);
  QPushButton* replace = box->addButton("&Replace", QMessageBox::DestructiveRole);
  QPushButton* both = box->addButton("&Keep Both", QMessageBox::AcceptRole);
  QPushButton* skip = box->addButton("&Skip", QMessageBox::RejectRole);
  replace->setObjectName("replace");
  both->setObjectName("keepboth");
  skip->setObjectName("skip");
  // Enter keeps both, Escape skips: neither loses a ditty.
  box->setDefaultButton(both);
  box->setEscapeButton(skip);
  if (q.offerall) {
    auto* all = new QCheckBox("Do the &same for the other files", box);
    all->setObjectName("forall");
    box->setCheckBox(all);
  }
  return box;
}

ReplaceChoice replace_ask(QWidget* parent, const QString& existingpath) {
  return replace_ask(parent, existingpath, nullptr);
}

ReplaceChoice replace_ask(QWidget* parent, const QString& existingpath, bool* forall) {
  // Cleared first, so a box without the check box leaves the caller's flag false.
  if (forall) *forall = false;
  const ReplaceQuestion q = replace_question(existingpath, forall != nullptr);
  if (g_watcher) return g_watcher(q, forall);
  QMessageBox* box = replace_makebox(parent, q);
  box->exec();
  QAbstractButton* clicked = box->clickedButton();
  // A box closed without any of the three buttons counts as Skip, like Escape.
  ReplaceChoice choice = ReplaceChoice::Skip;
  if (clicked && clicked->objectName() == "replace")
    choice = ReplaceChoice::Replace;
  else if (clicked && clicked->objectName() == "keepboth")
    choice = ReplaceChoice::KeepBoth;
  // The check box exists only when offerall was set, which here means forall is non-null.
  if (forall && box->checkBox()) *forall = box->checkBox()->isChecked();
  delete box;
  return choice;
}
