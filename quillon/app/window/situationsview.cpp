/*
 * Shows the entries of situations() as a two-column tree, name and ditty count, with a bold
 * heading row each time the group changes, and keeps each entry's index on its row so a row maps
 * back to its Situation. A file system watcher recounts a situation's .asf files when its folder
 * changes. While setuser() and select() move the current item, quiet_ holds back chosen(). A drag
 * is taken only when every URL is an existing .asf file; a drop emits dropped() with the target
 * situation and leaves the move to the receiver.
 */
#include "quillon/app/window/situationsview.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QMimeData>

namespace {

constexpr int kIndexRole = Qt::UserRole;  // the situation's index in situations(), -1 for a group

// Menus, and any value the switch does not name, fall through to "Menus".
const char* groupname(SituationGroup g) {
  switch (g) {
    case SituationGroup::Events:
      return "Game events";
    case SituationGroup::Clubs:
      return "Clubs (1 in 25)";
    case SituationGroup::Menus:
      break;
  }
  return "Menus";
}

// Built from pointer and size, so a string_view without a terminating null is read correctly.
QString qs(std::string_view v) {
  return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

}  // namespace

SituationsView::SituationsView(QWidget* parent)
    : QTreeWidget(parent), watcher_(new QFileSystemWatcher(this)) {
  setColumnCount(2);
  setHeaderHidden(true);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // Heading rows carry -1 and never emit chosen(); a null item comes from clearing the tree.
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (quiet_ || !item) return;
    const int index = item->data(0, kIndexRole).toInt();
    if (index >= 0) emit chosen(&situations()[static_cast<size_t>(index)]);
  });
  // The changed path is mapped back to its row through situationat(), so a watched folder that
  // matches no row is ignored.
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString& path) {
    if (QTreeWidgetItem* item = itemof(situationat(path))) count(item);
  });
}

void SituationsView::setuser(const QString& user) {
  quiet_ = true;
  clear();
  // Old watches are dropped before the tree is rebuilt for another user folder.
  if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
  user_ = user;
  if (!user.isEmpty()) {
    QTreeWidgetItem* group = nullptr;
    SituationGroup last{};
    const auto all = situations();
    for (size_t i = 0; i < all.size(); ++i) {
      const Situation& s = all[i];
      // A heading starts only when the group differs from the previous entry's, so the groups stay
      // together only if each group's entries are contiguous in situations(); otherwise a group
      // gets a second heading.
      if (!group || s.group != last) {
        group = new QTreeWidgetItem(this, {groupname(s.group)});
        group->setData(0, kIndexRole, -1);
        group->setFlags(Qt::ItemIsEnabled);  // a heading, not a place
        QFont bold = group->font(0);
        bold.setBold(true);
        group->setFont(0, bold);
        group->setFirstColumnSpanned(true);
        last = s.group;
      }
      auto* item = new QTreeWidgetItem(group, {qs(s.name)});
      item->setData(0, kIndexRole, static_cast<int>(i));
      item->setToolTip(0, qs(s.when));
      item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled);
      count(item);
      const QString folder = pathof(s);
      // Only folders that exist now are watched; one created later is not watched until setuser()
      // runs again.
      if (QFileInfo(folder).isDir()) watcher_->addPath(folder);
    }
    expandAll();
  }
  quiet_ = false;
}

QString SituationsView::pathof(const Situation& s) const {
  // The path goes through the local file name encoding both ways, so names that are not ASCII
  // survive the std::string round trip.
  return QFile::decodeName(situation_path(QFile::encodeName(user_).toStdString(), s).c_str());
}

const Situation* SituationsView::situationat(const QString& path) const {
  if (user_.isEmpty() || path.isEmpty()) return nullptr;
  const QFileInfo info(QDir::cleanPath(path));
  const QString parent = QDir::cleanPath(info.path());
  // Matched by the last path name alone, then checked by its parent: a Menus situation must sit
  // directly in the user folder, any other in "<user>/ditties".
  const Situation* s = situation_byfolder(QFile::encodeName(info.fileName()).toStdString());
  if (!s) return nullptr;
  const QString home = QDir::cleanPath(user_);
  return parent == (s->group == SituationGroup::Menus ? home : home + "/ditties") ? s : nullptr;
}

bool SituationsView::isditties(const QString& path) const {
  return !user_.isEmpty() && !path.isEmpty() && QDir::cleanPath(path) == QDir::cleanPath(user_ + "/ditties");
}

QTreeWidgetItem* SituationsView::itemof(const Situation* s) const {
  if (!s) return nullptr;
  // Pointer arithmetic gives the index, so `s` must point into the array situations() returns; the
  // rows are then searched one by one.
  const int index = static_cast<int>(s - situations().data());
  for (int g = 0; g < topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = topLevelItem(g);
    for (int i = 0; i < group->childCount(); ++i)
      if (group->child(i)->data(0, kIndexRole).toInt() == index) return group->child(i);
  }
  return nullptr;
}

const Situation* SituationsView::current() const {
  const QTreeWidgetItem* item = currentItem();
  // A current item that is not selected, as after clearSelection(), counts as no choice.
  if (!item || !item->isSelected()) return nullptr;
  const int index = item->data(0, kIndexRole).toInt();
  return index >= 0 ? &situations()[static_cast<size_t>(index)] : nullptr;
}

void SituationsView::select(const Situation* s) {
  quiet_ = true;
  QTreeWidgetItem* item = itemof(s);
  if (item) {
    setCurrentItem(item);
    // Before the first show the rows have no places yet: scrolling then would hide the heading.
    if (isVisible()) scrollToItem(item);
  } else {
    clearSelection();
    setCurrentItem(nullptr);
  }
  quiet_ = false;
}

// Headings are skipped. Only .asf files directly in the folder are counted, so a missing folder
// gives 0: a blank count and the tooltip "0 ditties".
void SituationsView::count(QTreeWidgetItem* item) {
  const int index = item->data(0, kIndexRole).toInt();
  if (index < 0) return;
  const QDir folder(pathof(situations()[static_cast<size_t>(index)]));
  const qsizetype n = folder.entryList({"*.asf"}, QDir::Files).size();
  // Only the filled situations carry a number, so that they stand out.
  item->setText(1, n > 0 ? QString::number(n) : QString());
  item->setToolTip(1, n == 1 ? QString("1 ditty") : QString("%1 ditties").arg(n));
}

void SituationsView::refreshcounts() {
  for (int g = 0; g < topLevelItemCount(); ++g)
    for (int i = 0; i < topLevelItem(g)->childCount(); ++i) count(topLevelItem(g)->child(i));
}

QStringList SituationsView::streams(const QMimeData* mime) {
  QStringList files;
  if (!mime || !mime->hasUrls()) return files;
  for (const QUrl& url : mime->urls()) {
    const QString file = url.toLocalFile();
    // One URL that is not an existing .asf file rejects the whole drag, not just that URL.
    if (file.isEmpty() || !file.endsWith(".asf", Qt::CaseInsensitive) || !QFileInfo(file).isFile()) return {};
    files << file;
  }
  return files;
}

void SituationsView::dragEnterEvent(QDragEnterEvent* event) {
  if (streams(event->mimeData()).isEmpty()) return event->ignore();
  event->acceptProposedAction();
}

void SituationsView::dragMoveEvent(QDragMoveEvent* event) {
  const QTreeWidgetItem* item = itemAt(event->position().toPoint());
  const int index = item ? item->data(0, kIndexRole).toInt() : -1;
  const QStringList files = streams(event->mimeData());
  // A ditty dropped where it already is would go nowhere.
  if (index < 0 || files.isEmpty() ||
      QFileInfo(files.first()).absolutePath() ==
          QDir::cleanPath(pathof(situations()[static_cast<size_t>(index)])))
    return event->ignore();
  // The drop is always proposed as a move, whatever action the source offered.
  event->setDropAction(Qt::MoveAction);
  event->accept();
}

void SituationsView::dropEvent(QDropEvent* event) {
  const QTreeWidgetItem* item = itemAt(event->position().toPoint());
  const int index = item ? item->data(0, kIndexRole).toInt() : -1;
  const QStringList files = streams(event->mimeData());
  // The target is resolved again from the drop position, and headings and empty drags are refused
  // here as in dragMoveEvent().
  if (index < 0 || files.isEmpty()) return event->ignore();
  event->setDropAction(Qt::MoveAction);
  event->accept();
  emit dropped(files, &situations()[static_cast<size_t>(index)]);
}
