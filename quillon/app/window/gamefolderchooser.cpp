/*
 * Shows a list dialog of the places where the game's folder tree was found, and returns the
 * documents folder of the one picked. gamefolder_choose skips the dialog for zero or one place;
 * otherwise it builds the dialog with gamefolder_makechooser, runs it modally and reads the
 * documents path stored in the current row's UserRole data. A process-wide watcher set through
 * window_setchooserwatcher, when present, receives the dialog from a zero-delay timer, which fires
 * only once exec() has started the dialog's event loop.
 */
#include "quillon/app/window/gamefolderchooser.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Process-wide; empty until a watcher is set, and tested on every gamefolder_choose call.
WINDOW_CHOOSERWATCHER g_watcher;

// A path under the home folder as the player knows it.
QString shown(const std::string& path) {
  const QString p = QString::fromStdString(path);
  const QString home = QDir::homePath();
  // Home itself or a path under it becomes "~..." (for home /home/u, "/home/u/x" shows as "~/x").
  // The "/" after home keeps "/home/u2" from matching, and a home of "/" is skipped since every
  // path would match it.
  if (home != "/" && (p == home || p.startsWith(home + "/"))) return "~" + p.mid(home.size());
  return QDir::toNativeSeparators(p);
}

}  // namespace

void window_setchooserwatcher(WINDOW_CHOOSERWATCHER watcher) {
  g_watcher = std::move(watcher);
}

QDialog* gamefolder_makechooser(QWidget* parent, const std::vector<GameFolder>& found) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle("Choose the Game's Folder");
  auto* text = new QLabel(
      "The game's folder is in more than one place. Choose the one the game uses; its ditties are "
      "the ones you will see and add to.",
      dialog);
  text->setWordWrap(true);
  auto* list = new QListWidget(dialog);
  list->setObjectName("places");
  text->setBuddy(list);
  for (const GameFolder& g : found) {
    auto* item = new QListWidgetItem(QString::fromStdString(g.label) + "\n" + shown(g.user), list);
    // The documents path rides in UserRole for gamefolder_choose to read back; the row shows the
    // label with the shortened user path below it.
    item->setData(Qt::UserRole, QString::fromStdString(g.documents));
    item->setToolTip(QDir::toNativeSeparators(QString::fromStdString(g.user)));
  }
  // The first row starts out current, so accepting at once picks the first place.
  list->setCurrentRow(0);
  list->setSpacing(2);
  // Prefix paths run long: their ends (the prefix and the game's folder) are what tell them apart.
  list->setTextElideMode(Qt::ElideMiddle);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  buttons->button(QDialogButtonBox::Ok)->setText("&Use This Folder");
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // Activating a row (double-click or Enter) accepts, just like the OK button.
  QObject::connect(list, &QListWidget::itemActivated, dialog, &QDialog::accept);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(text);
  layout->addWidget(list, 1);
  layout->addWidget(buttons);
  // About 90 average characters wide, at the height the dialog asks for.
  dialog->resize(dialog->fontMetrics().averageCharWidth() * 90, dialog->sizeHint().height());
  return dialog;
}

QString gamefolder_choose(QWidget* parent, const std::vector<GameFolder>& found) {
  // No place gives "", and a single place is returned without showing anything.
  if (found.empty()) return {};
  if (found.size() == 1) return QString::fromStdString(found.front().documents);
  QDialog* dialog = gamefolder_makechooser(parent, found);
  // The dialog is the timer's context, so the watcher is never called once the dialog is gone; the
  // call runs inside exec()'s loop.
  if (g_watcher) QTimer::singleShot(0, dialog, [dialog] { g_watcher(dialog); });
  QString chosen;
  if (dialog->exec() == QDialog::Accepted) {
    // The list is found again by the object name set in gamefolder_makechooser; a null current
    // item leaves chosen empty.
    const QListWidgetItem* item = dialog->findChild<QListWidget*>("places")->currentItem();
    if (item) chosen = item->data(Qt::UserRole).toString();
  }
  // Deleted here because it has a parent and would otherwise live as long as the parent.
  delete dialog;
  return chosen;
}
