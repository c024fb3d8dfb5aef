// The game's situations as the player picks where a ditty plays: a tree of the game events, the
// clubs and the menus by readable name, each with the number of ditties it holds. Stream files
// dropped on a situation are offered to the window to move there.
#pragma once

#include <QStringList>
#include <QTreeWidget>

#include "quillon/app/situations.h"

class QFileSystemWatcher;

class SituationsView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit SituationsView(QWidget* parent = nullptr);

  // The game's user folder (".../KRV 2003/USER"); "" leaves the tree empty.
  void setuser(const QString& user);
  const QString& user() const { return user_; }
  // The folder of a situation under the user folder.
  QString pathof(const Situation& s) const;
  // The situation whose folder `path` is (letter case of the last name ignored), or null.
  const Situation* situationat(const QString& path) const;
  // Whether `path` is the bare ditty folder, where the game plays nothing.
  bool isditties(const QString& path) const;

  const Situation* current() const;
  // Selects `s` (null: none) without emitting chosen().
  void select(const Situation* s);
  // Counts the ditties of every situation again.
  void refreshcounts();

 signals:
  // The player chose a situation.
  void chosen(const Situation* s);
  // Stream files were dropped on situation `s`.
  void dropped(const QStringList& files, const Situation* s);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QTreeWidgetItem* itemof(const Situation* s) const;
  void count(QTreeWidgetItem* item);
  // The files a drag carries when they are all stream files, else empty.
  static QStringList streams(const QMimeData* mime);

  QString user_;
  QFileSystemWatcher* watcher_;
  bool quiet_ = false;
};
