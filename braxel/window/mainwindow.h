// braxel-window's main window: the tree of opened files and their nested packs, the entry list
// (or the thumbnail grid of an image pack) with its filter, the content of the current entry, and
// the staged edits that Save writes.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "braxel/window/packdoc.h"

class QAction;
class QActionGroup;
class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QSortFilterProxyModel;
class QStackedWidget;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;
class PictureView;

// The entry list's model: one line per entry, kept as the texts shown, so that a list of ten
// thousand entries fills at once. Dragging lines out hands the file manager extracted copies.
class EntryModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  struct Line {
    QString text[8];  // one per column
    QVariant sort[8];
    PackEntry* entry = nullptr;  // null for an entry staged to be added
    QIcon icon;
    QString tooltip;
    bool staged = false;
    bool deleted = false;
  };
  EntryModel(QStringList headers, std::vector<Line> lines, QObject* parent);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  // The thumbnail of an entry, once drawn.
  void setIcon(PackEntry* entry, const QIcon& icon);
  std::function<QList<QUrl>(const QModelIndexList&)> drag_files;

 private:
  QStringList headers_;
  std::vector<Line> lines_;
  QHash<PackEntry*, int> row_of_;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Columns of the entry list.
  enum Column { kName, kSize, kStored, kCompression, kPosition, kPicture, kStaged, kCaption, kColumns };
  // Data roles of the entry list's name column.
  static constexpr int kEntryRole = Qt::UserRole + 1;  // PackEntry*, null for an added entry
  static constexpr int kSortRole = Qt::UserRole + 2;

  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Opens a file into the tree and shows it; false after a message when it cannot be read at all.
  bool openFile(const QString& path);
  // Shows a pack of the tree: a file (depth 0) or a nested pack found by its entry names.
  bool showPack(const QString& file, const QStringList& nested = {});
  // Makes an entry of the shown pack a branch of the tree; false when it is no pack.
  bool openNested(const QString& entry);

  // The staged edits: add or replace entries of the shown archive by files, delete entries of it,
  // replace a picture of the shown image pack (through the preview dialog).
  bool stageFiles(const QStringList& files);
  bool stageDelete(const QStringList& entries);
  bool replacePicture(const QString& entry, const QString& image_file);
  void undo();
  bool save();
  int stagedCount() const { return static_cast<int>(staged_.size()); }
  QString stagedSummary() const;

  // Extraction of the named entries of the shown pack (all when empty) into a folder; pictures in
  // `format` (an image file format code: PNG, BMP, GIF or PCX).
  bool extractTo(const QString& folder, const QStringList& entries, int format);
  int extractFormat() const { return extract_format_; }

  // What the window shows, for its tests and pictures.
  QTreeWidget* tree() const { return tree_; }
  QTreeView* entryList() const { return list_; }
  QListView* grid() const { return grid_; }
  QLineEdit* filterBox() const { return filter_; }
  QSortFilterProxyModel* proxy() const { return proxy_; }
  QStackedWidget* contentPane() const { return content_; }
  PictureView* pictureView() const { return picture_; }
  QPlainTextEdit* textView() const { return text_; }
  QLabel* statusText() const { return status_; }
  // Names of the rows the filter lets through, in the list's order.
  QStringList visibleNames() const;
  void selectEntries(const QStringList& names);
  QStringList selectedNames() const;
  // The grid shows each picture's name and size under it (a column of its own, hidden in the list).
  // The thumbnails still being drawn.
  bool thumbnailsPending() const { return thumbs_running_.load(); }
  void setGridMode(bool grid);

 signals:
  // Save has shown what the new files hold and is about to rename them into place.
  void savedFilesRead();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct OpenFile {
    std::unique_ptr<bxw::PackFile> pack;
    QTreeWidgetItem* item = nullptr;
  };
  // One staged edit. Pictures replaced in an image pack make a new version of the pack; the
  // pack's last version is what Save stores.
  struct Staged {
    enum Kind { kAdd, kDelete, kPicture } kind;
    QString file;        // the opened file it changes
    QString entry;       // the archive entry added, replaced or deleted; the picture replaced
    QString pack;        // kPicture: the pack's entry in the archive, empty when the pack is the file
    QString data;        // work file with the new bytes (added data, or the pack's new version)
    QString source;      // the user's file it came from
    bxw::Picture after;  // kPicture: the new picture
  };

  void buildMenus();
  void buildLayout();
  void restoreSettings();
  void saveSettings();
  OpenFile* fileOf(const QString& path);
  QTreeWidgetItem* itemFor(PackEntry* block);
  void addBranches(QTreeWidgetItem* item, PackEntry* block, int file);
  void showBlock(PackEntry* block, int file);
  void fillList();
  void showCurrentEntry();
  void showBytes(const std::vector<std::uint8_t>& bytes, bool truncated);
  void startThumbnails();
  void stopThumbnails();
  // The staged edits shown: their summary, the actions, and (with `refill`) the list.
  void updateEdits(bool refill = true);
  // Opens the changed files again (from `sources` where given: the new file of that path, before
  // it is renamed there) and shows the block of shown_path, else the first file.
  void reloadFiles(const QStringList& changed, const QString& shown_path,
                   const std::map<QString, QString>& sources);
  void updateActions();
  bool shownIsArchiveFile() const;
  // The archive file shown, when edits of its entries can be staged; otherwise says why (`refusal`
  // when it is no archive file) and gives an empty path.
  QString editableShownArchive(const QString& refusal);
  QString shownPackPath() const;
  QString workFile(const QString& name);
  QString packVersion(const QString& file, const QString& pack) const;
  bool askToKeepEdits();
  void message(const QString& text, bool error = false);
  void openDialog();
  void extractDialog(bool everything);
  void addDialog();
  void replaceDialog();
  void deleteSelected();
  void showHelp();
  void resetSettings();
  QList<QUrl> dragFiles(const QModelIndexList& indexes);
  void handleDrop(QObject* target, const QPoint& pos, const QList<QUrl>& urls);

  std::vector<OpenFile> files_;
  PackEntry* shown_ = nullptr;  // directory block of the pack shown
  int shown_file_ = -1;
  std::vector<bxw::Row> rows_;
  std::vector<Staged> staged_;
  std::unique_ptr<QTemporaryDir> work_;
  int work_serial_ = 0;
  int extract_format_;

  QTreeWidget* tree_;
  EntryModel* model_;
  QSortFilterProxyModel* proxy_;
  QLineEdit* filter_;
  QStackedWidget* views_;
  QTreeView* list_;
  QListView* grid_;
  QStackedWidget* content_;
  PictureView* picture_;
  QLabel* picture_info_;
  QPlainTextEdit* text_;
  QLabel* none_;
  QLabel* edits_;
  QPushButton* undo_button_;
  QPushButton* save_button_;
  QLabel* status_;
  QAction* save_;
  QAction* undo_;
  QAction* delete_;
  QAction* add_;
  QAction* replace_;
  QAction* extract_;
  QAction* extract_all_;
  QAction* grid_mode_;
  QAction* faces_;
  QAction* patch_;
  QActionGroup* formats_;

  // Thumbnails are decoded on their own thread and handed to the window one by one.
  std::thread thumbs_;
  // Closes the files a Save replaced, whose space the system frees then.
  std::thread release_;
  std::atomic<bool> thumbs_stop_{false};
  std::atomic<bool> thumbs_running_{false};
  int thumbs_generation_ = 0;
  bool saving_ = false;
  QHash<PackEntry*, QIcon> thumb_cache_;
  QIcon file_icon_;
};
