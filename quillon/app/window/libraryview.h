// The ditties of one folder as the workshop lists them: name, length, reverb and loudness, with
// Play, Remove (to the desktop's trash) and Rename, kept up to date when the folder changes
// behind the window's back. Lengths and reverb come from the stream headers at once; loudness is
// measured by `quillon info --loudness` in a child process, one file at a time, and remembered in
// the loudness cache.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

class LoudnessCache;
class QFileSystemWatcher;
class QLabel;
class QProcess;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

class LibraryView : public QWidget {
  Q_OBJECT

 public:
  explicit LibraryView(QWidget* parent = nullptr);
  ~LibraryView() override;

  // Lists `folder` ("" for none) under the title `title` (a situation's name or the folder's).
  void setfolder(const QString& folder, const QString& title);
  const QString& folder() const { return folder_; }
  // The target that loudness is judged against (LUFS).
  void settarget(double lufs);
  // The program that measures loudness (`quillon`); "" measures nothing.
  void setmeter(const QString& program);
  // Reads the folder again (the view does so by itself when the folder changes).
  void refresh();
  // Selects the ditty in `file`.
  void select(const QString& file);
  // The file of the selected ditty ("" for none).
  QString selected() const;
  // The number of ditties listed.
  int count() const;
  // Whether measuring is finished for every listed ditty.
  bool measured() const;
  QTreeWidget* list() const { return list_; }
  // Renames the ditty in `file` to `name` (its ".asf" kept); false after telling the player why not.
  bool renameto(const QString& file, const QString& name);
  // Moves the selected ditty to the trash.
  void removeselected();
  // Disables the buttons and the list while the window is busy.
  void setidle(bool idle);

  // The columns of the list.
  enum Column { Name, Length, Reverb, Loudness };

 signals:
  // The player asked to hear `file`.
  void playrequested(const QString& file);
  // A line for the status bar.
  void message(const QString& text);
  // The folder's ditties changed.
  void changed();

 private:
  void measurenext();
  void showloudness(QTreeWidgetItem* item, double lufs);
  QTreeWidgetItem* itemoffile(const QString& file) const;
  void savecache();
  void updatebuttons();

  QString folder_;
  QString title_;
  QString meter_;
  double target_ = -16.0;
  bool idle_ = true;
  QLabel* heading_;
  QStackedWidget* stack_;
  QLabel* empty_;
  QTreeWidget* list_;
  QPushButton* play_;
  QPushButton* remove_;
  QPushButton* rename_;
  QFileSystemWatcher* watcher_;
  QProcess* process_ = nullptr;
  QString measuring_;
  QStringList pending_;
  std::unique_ptr<LoudnessCache> cache_;
  bool cachedirty_ = false;
  bool renaming_ = false;
};

// "M:SS" of a number of frames at `rate`.
QString library_length(qint64 frames, int rate);
