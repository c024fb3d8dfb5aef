// quillon's main window, the ditty workshop: the game's situations, the ditties already in the
// chosen one, the input file, the output folder, the reverb, crop and loudness, and the Import and
// Preview buttons that run the import job (and the preview playback) on the window's thread.
// An adapter over import_shapeditty: it holds no format logic.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "quillon/app/import.h"
#include "quillon/app/window/settings.h"

struct Situation;
class LibraryView;
class QueueView;
class SelectionPanel;
class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QSlider;
class QStackedWidget;
class SituationsView;

// The controls' ids, by which tests find them.
enum : int {
  ID_EXIT = 1000,
  ID_BROWSEINPUT = 1003,
  ID_REVERB = 1004,
  ID_BROWSEOUTPUT = 1005,
  ID_PROGRESS = 1007,
  ID_INPUT = 1008,
  ID_PREVIEW = 1009,
  ID_IMPORT = 1010,
  ID_STATUS = 1011,
  ID_ABOUT = 1012,
  ID_HELP = 1013,
  ID_OUTPUT = 1014,
  ID_CROP = 1017,
  ID_CANCEL = 1021,
  // The workshop's own controls.
  ID_LOUDNESS = 1040,
  ID_SITUATIONS = 1041,
  ID_LIBRARY = 1042,
  ID_DITTIESWARNING = 1043,
  ID_WHEN = 1044,
};

// A path as the player typed it: surrounding blanks dropped, a leading "~" the home folder.
QString window_userpath(const QString& typed);

// Every message box of the program is shown through window_messagebox. A watcher, when set, gets
// each box instead of the screen (tests record them so).
enum class BoxIcon { Error, Information };
using WINDOW_BOXWATCHER = std::function<void(BoxIcon icon, const QString& title, const QString& text)>;
void window_setboxwatcher(WINDOW_BOXWATCHER watcher);
void window_messagebox(QWidget* parent, BoxIcon icon, const QString& title, const QString& text);

// Ends the process when the user quits inside a job or a preview (status 0). Tests replace it.
using WINDOW_ENDFN = void (*)(int status);
void window_setend(WINDOW_ENDFN fn);

// Runs before the process ends inside a job or a preview: shuts the runtime library down.
void window_setshutdown(void (*fn)());

class QuilWindow : public QWidget {
  Q_OBJECT

 public:
  // Makes the folder tree under `documents` ("" for none) and proposes the situation last used
  // (Generic at first).
  explicit QuilWindow(const QString& documents);
  ~QuilWindow() override;

  QWidget* control(int id) const;
  SituationsView* situationsview() const { return situations_; }
  LibraryView* library() const { return library_; }
  // The program that measures loudness for the library (`quillon`).
  void setmeter(const QString& program);
  // Puts every remembered setting back to what a new player starts with.
  void resetsettings();
  // Plays a stream file through the engine with the arena's reverb, as `quillon play` does.
  void playstream(const QString& file);
  SelectionPanel* panel() const { return panel_; }
  QueueView* queue() const { return queue_; }
  // Files chosen together: one goes into the input box, several into the queue.
  void openfiles(const QStringList& files);

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void browseinput();
  void browseoutput();
  void importfile();
  void preview();
  void cancel();
  void help();
  void about();

  int runjob(const QString& input, const QString& output);
  // The shaping the import and the preview apply.
  IMPORT_SHAPING shaping() const;
  // False after telling the player why `input` cannot be read.
  bool readable(const QString& input);
  void choosesituation(const Situation* s);
  void outputchanged();
  void moveditties(const QStringList& files, const Situation* s);
  void applysettings();
  void drawdecorations();
  // Where the status line says a ditty went: the situation's name, else the folder.
  QString placename(const QString& folder) const;
  // The path a drag carries when `box` takes it (the input box a file, the output box a
  // folder), else empty.
  QString droppath(const QLineEdit* box, const QMimeData* mime) const;
  void enablecontrols(bool idle, bool cancel);
  void error(const QString& text);
  void reset();

  static void onprogress(int percent);
  static void onstatus(const char* text);
  static void pump();

  // What the readers warned of in the last job, in one line; empty when nothing.
  QString warnings_;

  QLineEdit* input_;
  QLineEdit* output_;
  QSlider* reverb_;
  QCheckBox* crop_;
  QCheckBox* even_;
  SituationsView* situations_;
  LibraryView* library_;
  QLabel* warning_;
  QLabel* when_;
  QStackedWidget* inputarea_;  // the single input's selection, or the queue
  SelectionPanel* panel_;
  QueueView* queue_;
  QWidget* queuepage_;
  // The play head's place while a preview of the selection plays: from `headstart_` over
  // `headspan_` ms of the input (-1: no preview of the input).
  int64_t headstart_ = -1, headspan_ = 0;
  void showqueue(bool on);
  void queuefinished(int ok, int failed, int skipped);
  QList<QLabel*> decorations_;
  WindowSettings settings_;
  bool applying_ = false;  // settings being put into the controls: nothing to store
  QProgressBar* progress_;
  QLabel* status_;
  QFileDialog* opendialog_ = nullptr;
  enum class Busy { Idle, Job, Preview } busy_ = Busy::Idle;
};
