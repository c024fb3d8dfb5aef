// The window, its dialogs and the help texts' reader, driven through the real Qt widgets on the
// offscreen platform. Message boxes are recorded through the window's box watcher.
#include <sys/stat.h>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <thread>

#include "quillon/app/apptest.h"
#include "quillon/app/folders.h"
#include "quillon/app/preview.h"
#include "quillon/app/rtf.h"
#include "quillon/app/window/queueview.h"
#include "quillon/app/window/window.h"
#include "quillon/app/window/window_help.h"
#include "quillon/app/window/window_main.h"
#include "quillon/engine/audio.h"
#include "quillon/runtime/filesys.h"
#include "quillon/runtime/timer.h"

namespace {

// One message box as the window's box watcher reports it. g_boxes keeps them in the order they
// appear, and init clears it before each case.
struct Box {
  BoxIcon icon;
  QString title, text;
};
std::vector<Box> g_boxes;

// The twelve controls whose enabled state the tests compare. ID_CANCEL must stay last, because
// allbutcancel drops the last entry to get the idle set.
constexpr int kJobControls[] = {ID_EXIT,   ID_BROWSEINPUT, ID_REVERB, ID_BROWSEOUTPUT, ID_INPUT, ID_PREVIEW,
                                ID_IMPORT, ID_ABOUT,       ID_HELP,   ID_OUTPUT,       ID_CROP,  ID_CANCEL};

// Which of the twelve controls of a job are enabled, as a list of ids.
std::vector<int> enabledof(const QuilWindow& w) {
  // Walks kJobControls in its own order, so the result compares element by element with
  // allbutcancel() or with {ID_CANCEL}.
  std::vector<int> on;
  for (int id : kJobControls)
    if (w.control(id)->isEnabled()) on.push_back(id);
  return on;
}

std::vector<int> allbutcancel() {
  // Every control except Cancel: what an idle window enables.
  std::vector<int> v(std::begin(kJobControls), std::end(kJobControls));
  v.pop_back();
  return v;
}

// Written by the end and shutdown hooks in the quit cases: the status the window ends with, how
// often shutdown ran, how many entries were left in g_folder, and whether the audio engine still
// ran at the end. A value of -1 means the hook never ran.
int g_ends = -1;
int g_shutdowns = 0;
int g_leftovers = -1;
int g_engineatend = -1;
QString g_folder;

// A stand-in for the audio engine's preview playback: it plays nothing, and records what the
// window does around the call.
struct Playback {
  // The window whose controls ditty inspects and whose Cancel it presses; it must be set before a
  // preview starts.
  static inline QuilWindow* window = nullptr;
  static inline int result = 0;
  static inline std::vector<int> enabled;
  static inline int cancels = 0, cleanups = 0;
  static inline bool callbacks = false;
  static inline size_t reverbsize = 0;
  static inline std::string path;
  static inline PREVIEW_PUMPFN pump = nullptr;

  // Runs in place of real playback: it records the file and reverb size and snapshots the enabled
  // controls while the job is under way. It then presses Cancel as a player would and runs the
  // window's pump, if one was given, so the press is handled. Finally it returns the result the
  // case prepared.
  static int ditty(const char* p, const unsigned char* reverb, size_t size) {
    path = p;
    // A null reverb pointer counts as size 0, so a case can tell whether reverb data was passed at
    // all.
    reverbsize = reverb ? size : 0;
    enabled = enabledof(*window);
    static_cast<QPushButton*>(window->control(ID_CANCEL))->click();
    if (pump) pump();
    return result;
  }
  // The slots follow PREVIEW_PLAYBACK's order. callbacks ends true only when the progress setter
  // and the status setter were both handed non-null functions, in that order. The fifth and sixth
  // slots count their calls in cancels and cleanups.
  static constexpr PREVIEW_PLAYBACK table = {
      ditty,
      [](PREVIEW_PROGRESSFN fn) { callbacks = fn != nullptr; },
      [](PREVIEW_STATUSFN fn) { callbacks = callbacks && fn != nullptr; },
      [](PREVIEW_PUMPFN fn) { pump = fn; },
      [] { ++cancels; },
      [] { ++cleanups; },
  };
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir* dir_ = nullptr;
  QuilWindow* window_ = nullptr;

  // Every file a case makes lives in the per-case temporary folder, so it is removed with that
  // folder in cleanup.
  QString path(const QString& name) const { return dir_->filePath(name); }
  QLineEdit* edit(int id) const { return static_cast<QLineEdit*>(window_->control(id)); }
  QPushButton* button(int id) const { return static_cast<QPushButton*>(window_->control(id)); }
  // Writes a test sound of `frames` frames through apptest and returns its path. Cases pass larger
  // multiples of 44100 when a job must last long enough to be watched or interrupted.
  QString music(const QString& name, int frames = 44100 * 3) const {
    apptest::writemusic(path(name).toStdString(), frames, 2, 44100);
    return path(name);
  }

 private slots:
  // Runs before each case. The new temporary folder also becomes the runtime folder, so the
  // window's private folder (path("quillon") in the preview cases) is made inside it and removed
  // with it.
  void init() {
    dir_ = new QTemporaryDir;
    QVERIFY(dir_->isValid());
    qputenv("XDG_RUNTIME_DIR", dir_->path().toLocal8Bit());
    // Each case starts as a new player: no settings, no loudness cache.
    qputenv("XDG_CONFIG_HOME", path("config").toLocal8Bit());
    // The window gets a Documents folder inside the temporary folder, so its game folder tree is
    // built there and never in the real home.
    window_ = new QuilWindow(path("Documents"));
    window_->show();
    g_boxes.clear();
    // The watcher catches every message box, so no case ever waits on a modal box.
    window_setboxwatcher([](BoxIcon icon, const QString& title, const QString& text) {
      g_boxes.push_back({icon, title, text});
    });
  }

  // Hooks and the playback table are reset before the window is deleted, so no later case inherits
  // them. The window is deleted before the folder it works in.
  void cleanup() {
    window_setboxwatcher(nullptr);
    window_setend(nullptr);
    window_setshutdown(nullptr);
    preview_provide(nullptr);
    delete window_;
    delete dir_;
  }

  void controlsCarryTheirTextsAndStartIdle() {
    const std::pair<int, const char*> texts[] = {
        {ID_BROWSEINPUT, "&Browse..."}, {ID_BROWSEOUTPUT, "Br&owse..."},
        {ID_PREVIEW, "&Preview"},       {ID_IMPORT, "&Import"},
        {ID_CANCEL, "Ca&ncel"},         {ID_HELP, "&Help"},
        {ID_ABOUT, "&About"},           {ID_EXIT, "E&xit"},
    };
    // The '&' in each text marks the button's keyboard mnemonic.
    for (const auto& [id, text] : texts) QCOMPARE(button(id)->text(), QString(text));
    QCOMPARE(static_cast<QCheckBox*>(window_->control(ID_CROP))->text(), QString("&Crop"));
    QVERIFY(!static_cast<QCheckBox*>(window_->control(ID_CROP))->isChecked());
    const auto* reverb = static_cast<QSlider*>(window_->control(ID_REVERB));
    QCOMPARE(reverb->minimum(), 0);
    QCOMPARE(reverb->maximum(), 127);
    // Range 0..127, and no tick marks on the slider.
    QCOMPARE(reverb->value(), 64);  // a new player starts at the arena amount the help recommends
    QCOMPARE(reverb->tickPosition(), QSlider::NoTicks);
    const auto* progress = static_cast<QProgressBar*>(window_->control(ID_PROGRESS));
    QCOMPARE(progress->maximum(), 100);
    QCOMPARE(static_cast<QLabel*>(window_->control(ID_STATUS))->alignment(), Qt::AlignCenter);
    QCOMPARE(window_->windowTitle(), QString("Quillon"));
    // A new window starts idle: everything is enabled except Cancel.
    QCOMPARE(enabledof(*window_), allbutcancel());
    // Each box's label carries the mnemonic that focuses it.
    for (const char* label : {"Convert &File:", "O&utput Folder:", "&Reverb:"}) {
      bool found = false;
      // A label passes only with exactly this text and a buddy widget to focus.
      for (const QLabel* l : window_->findChildren<QLabel*>()) found |= l->text() == label && l->buddy();
      QVERIFY2(found, label);
    }
  }

  void folderTreeIsMadeUnderTheDocumentsFolder() {
    const QString ditties = path("Documents/KRV 2003/USER/ditties/");
    // A new player is offered the situation the game plays at any stoppage.
    QCOMPARE(edit(ID_OUTPUT)->text(), ditties + "GENERIC");
    QVERIFY(QDir(path("Documents/KRV 2003/USER/menu tunes")).exists());
    // Exactly 41 folders are made, and the loop below checks that every name in FOLDERS_DITTIES is
    // among them.
    QCOMPARE(QDir(ditties).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 41);
    for (std::string_view name : FOLDERS_DITTIES)
      QVERIFY(QDir(ditties + QString::fromLatin1(name.data(), name.size())).exists());

    // A second start leaves what is there alone.
    QFile mine(ditties + "GOAL_HOME/mine.asf");
    // A file put into a folder that was already made must survive a second folders_create, which
    // returns the same ditties path.
    QVERIFY(mine.open(QIODevice::WriteOnly));
    mine.write("x");
    mine.close();
    QCOMPARE(QString::fromStdString(folders_create(path("Documents").toStdString())), ditties);
    QCOMPARE(QFileInfo(mine.fileName()).size(), 1);

    // A '\' ends no folder name here: it is part of the name.
    QCOMPARE(QString::fromStdString(folders_create(path("My\\").toStdString())),
             path("My\\/KRV 2003/USER/ditties/"));

    // No documents folder: nothing is made, the box stays empty.
    QuilWindow none{QString()};
    // With an empty documents folder nothing is made, and the output box is left empty.
    QVERIFY(static_cast<QLineEdit*>(none.control(ID_OUTPUT))->text().isEmpty());
  }

  void documentsFolderComesFromTheUsersDirectories() {
    // HOME and XDG_CONFIG_HOME point at a user-dirs.dirs that moves Documents to Papers. Both are
    // restored before any check, so a failing check cannot leave the fake home set for later
    // cases.
    const QByteArray home = qgetenv("HOME"), config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", path("home").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", path("home/.config").toLocal8Bit());
    QDir().mkpath(path("home/.config"));
    QFile dirs(path("home/.config/user-dirs.dirs"));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    dirs.close();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    qputenv("HOME", home);
    // A null value means the variable was unset, so it is unset again rather than set to an empty
    // string.
    config.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", config);
    QCOMPARE(documents, path("home/Papers"));
    // A window given that folder builds its tree under Papers.
    QuilWindow w(documents);
    QVERIFY(QDir(path("home/Papers/KRV 2003/USER/ditties/GENERIC")).exists());
  }

  void importWritesTheStreamWhileTheWindowWaits() {
    edit(ID_INPUT)->setText(music("song.wav", 44100 * 8));
    edit(ID_OUTPUT)->setText(path(""));
    static_cast<QSlider*>(window_->control(ID_REVERB))->setValue(64);
    std::vector<int> seen;
    std::vector<int> during;
    bool waiting = false;
    auto* progress = static_cast<QProgressBar*>(window_->control(ID_PROGRESS));
    // Each progress step records the value, the enabled controls and whether the wait cursor is
    // up, all while the import is running.
    connect(progress, &QProgressBar::valueChanged, this, [&](int v) {
      seen.push_back(v);
      during = enabledof(*window_);
      waiting = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    });
    // The pump lets the event loop run during the job: a timer due now fires inside it.
    bool pumped = false;
    // A zero-delay timer can fire here only if the job runs the event loop, because click()
    // returns only after the import has finished.
    QTimer::singleShot(0, this, [&] { pumped = true; });
    button(ID_IMPORT)->click();
    QVERIFY(g_boxes.empty());
    // The stream takes the input's base name, song.asf, in the output folder.
    QVERIFY(QFileInfo(path("song.asf")).size() > 1000);
    QVERIFY(pumped);
    QVERIFY(seen.size() > 3);
    QVERIFY(std::any_of(seen.begin(), seen.end(), [](int v) { return v > 0 && v < 100; }));
    // At the last progress change during the job, none of the twelve controls was enabled.
    QVERIFY(during.empty());
    QVERIFY(waiting);
    // After the job the bar is back at 0, the status names the song and the folder, and the
    // controls and the cursor are restored.
    QCOMPARE(progress->value(), 0);
    QCOMPARE(static_cast<QLabel*>(window_->control(ID_STATUS))->text(),
             QString("Imported \"song\" into %1.").arg(path("")));
    QCOMPARE(enabledof(*window_), allbutcancel());
    QVERIFY(!QApplication::overrideCursor());
    // No hidden partial file matching .song.asf.* is left beside the finished stream.
    QCOMPARE(QDir(path("")).entryList({".song.asf.*"}, QDir::Hidden | QDir::Files).size(), 0);
  }

  void outputNameIsTheInputsBaseName_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("output");
    QTest::newRow("extension") << "song.mp3"
                               << "out/"
                               << "out/song.asf";
    QTest::newRow("two dots") << "my.song.mp3"
                              << "out"
                              << "out/my.song.asf";
    QTest::newRow("no extension") << "song"
                                  << "out/"
                                  << "out/song.asf";
    // A backslash is an ordinary character in the name and stays in the output name.
    QTest::newRow("backslash in the name") << "AC\\DC - Thunder.wav"
                                           << "out"
                                           << "out/AC\\DC - Thunder.asf";
  }
  void outputNameIsTheInputsBaseName() {
    QFETCH(QString, input);
    QFETCH(QString, folder);
    QFETCH(QString, output);
    // The input is written to the temporary folder and not to out, so out must end up holding the
    // stream alone.
    QDir().mkpath(path("out"));
    edit(ID_INPUT)->setText(music(input, 4410));
    edit(ID_OUTPUT)->setText(path(folder));
    button(ID_IMPORT)->click();
    QVERIFY(g_boxes.empty());
    // The output name is the input name with its last extension dropped (other dots kept) and .asf
    // added.
    QCOMPARE(QDir(path("out")).entryList(QDir::Files), QStringList{QFileInfo(output).fileName()});
  }

  void emptyBoxesAreRefusedBeforeAnyJob_data() {
    QTest::addColumn<int>("buttonid");
    QTest::addColumn<bool>("withinput");
    QTest::addColumn<QString>("message");
    QTest::newRow("import, no input") << int(ID_IMPORT) << false << "Please select an input file";
    QTest::newRow("import, no output") << int(ID_IMPORT) << true << "Please select an output folder";
    QTest::newRow("preview, no input") << int(ID_PREVIEW) << false << "Please select an input file";
  }
  // A refused job gives exactly one Error box with the row's message, writes no preview temp file
  // and leaves the controls idle.
  void emptyBoxesAreRefusedBeforeAnyJob() {
    QFETCH(int, buttonid);
    QFETCH(bool, withinput);
    QFETCH(QString, message);
    edit(ID_INPUT)->setText(withinput ? music("song.wav", 4410) : QString());
    edit(ID_OUTPUT)->clear();
    button(buttonid)->click();
    QCOMPARE(g_boxes.size(), size_t{1});
    QCOMPARE(g_boxes[0].title, QString("Error"));
    QCOMPARE(g_boxes[0].icon, BoxIcon::Error);
    QCOMPARE(g_boxes[0].text, message);
    // krv1.TMP in the private folder is the preview's temp file, so its absence shows the preview
    // never started.
    QVERIFY(!QFileInfo::exists(path("quillon/krv1.TMP")));
    QCOMPARE(enabledof(*window_), allbutcancel());
  }

  void failingJobShowsItsMessage_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << "absent.wav"
                             << "Could not open %1 for reading\nThe file does not exist.";
    QTest::newRow("not a sound") << "notes.txt"
                                 << "Unknown file format in %1";
  }
  void failingJobShowsItsMessage() {
    QFETCH(QString, input);
    QFETCH(QString, message);
    // notes.txt is written for every row, so the missing row fails on absent.wav alone.
    QFile notes(path("notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("these are not the sounds you are looking for\n");
    notes.close();
    edit(ID_INPUT)->setText(path(input));
    edit(ID_OUTPUT)->setText(path(""));
    button(ID_IMPORT)->click();
    QCOMPARE(g_boxes.size(), size_t{1});
    QCOMPARE(g_boxes[0].title, QString("Error"));
    // The message names the full input path.
    QCOMPARE(g_boxes[0].text, message.arg(path(input)));
    // No output file named after the input's base name is created.
    QVERIFY(!QFileInfo::exists(path(QFileInfo(input).baseName() + ".asf")));
    QCOMPARE(enabledof(*window_), allbutcancel());
  }

  // Without a playback table the preview still imports into the private folder and then says that
  // playback is unavailable.
  void previewWithoutPlaybackImportsIntoThePrivateFolderAndSaysSo() {
    edit(ID_INPUT)->setText(music("song.wav", 4410));
    button(ID_PREVIEW)->click();
    QCOMPARE(g_boxes.size(), size_t{1});
    QCOMPARE(g_boxes[0].text, QString("Preview playback is not available in this build of Quillon."));
    const QString temp = QString::fromStdString(preview_tempfile());
    // The temp file lies in the private folder under the runtime folder that init set.
    QVERIFY(temp.startsWith(path("quillon/")) && temp.endsWith("/krv1.TMP"));
    QVERIFY(QFileInfo(temp).size() > 100);
    struct stat st;
    QCOMPARE(stat(QFile::encodeName(path("quillon")).constData(), &st), 0);
    // The private folder is created with mode 0700, for the owner only.
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(enabledof(*window_), allbutcancel());
  }

  void previewLeavesOnlyCancelDuringPlayback_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");
    QTest::newRow("played") << 0 << "";
    QTest::newRow("audio") << -1 << "Failed to initialise audio";
    QTest::newRow("memory") << -2 << "Out of memory";
    QTest::newRow("reverb") << -3 << "Could not load rink.fx file";
  }
  // Each row makes ditty return a code. 0 means the song played with no box; each negative code
  // must give exactly one box with its own message.
  void previewLeavesOnlyCancelDuringPlayback() {
    QFETCH(int, result);
    QFETCH(QString, message);
    Playback::window = window_;
    Playback::result = result;
    Playback::cancels = Playback::cleanups = 0;
    preview_provide(&Playback::table);
    edit(ID_INPUT)->setText(music("song.wav", 4410));
    button(ID_PREVIEW)->click();
    // While ditty ran only Cancel was enabled, and its press reached the table's cancel exactly
    // once.
    QCOMPARE(Playback::enabled, std::vector<int>{ID_CANCEL});
    QCOMPARE(Playback::cancels, 1);
    QVERIFY(Playback::callbacks);
    QVERIFY(Playback::pump);
    // The reverb passed to playback is the whole of REVERB_FILE.
    QCOMPARE(Playback::reverbsize, sizeof REVERB_FILE);
    // Playback is handed the temp file that the preview wrote in the private folder.
    QCOMPARE(Playback::path, preview_tempfile());
    QVERIFY(QString::fromStdString(Playback::path).startsWith(path("quillon/")));
    QCOMPARE(g_boxes.size(), message.isEmpty() ? size_t{0} : size_t{1});
    if (!message.isEmpty()) QCOMPARE(g_boxes[0].text, message);
    // Whatever the result code, the controls and the cursor go back to idle.
    QCOMPARE(enabledof(*window_), allbutcancel());
    QVERIFY(!QApplication::overrideCursor());
  }

  // The engine's own playback on SDL's dummy driver: while it plays only Cancel is enabled, and
  // Cancel ends it with the controls back; closing the window ends the process after the clean-up.
  void realPreviewPlaysUntilCancelOrQuit_data() {
    QTest::addColumn<bool>("quit");
    QTest::newRow("cancel") << false;
    QTest::newRow("quit") << true;
  }
  void realPreviewPlaysUntilCancelOrQuit() {
    QFETCH(bool, quit);
    // The real engine needs the file and timer runtime, which window_main would otherwise start.
    // The guard stops both even when a check returns early.
    FILESYS_init(2, 0, 16);
    TIMER_init(100);
    const auto stop = qScopeGuard([] {
      FILESYS_shutdown();
      TIMER_stop();
    });
    preview_provide(&preview_engine);
    // Reset, because the globals keep the values from the previous row.
    g_ends = -1;
    g_shutdowns = 0;
    g_leftovers = -1;
    g_folder = path("quillon");
    // What the process leaves in the private folder when it ends here: the exit handlers never run.
    window_setend([](int status) {
      // Records what the end sees before it returns to the test, since a real end would never
      // return.
      g_ends = status;
      g_engineatend = AUDIO_isrunning();
      g_leftovers = QDir(g_folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size();
    });
    window_setshutdown([] { ++g_shutdowns; });
    edit(ID_INPUT)->setText(music("song.wav", 44100 * 20));
    std::vector<int> during;
    bool running = false;
    const auto* status = static_cast<QLabel*>(window_->control(ID_STATUS));
    QTimer poll;
    // Checks every 10 ms until the status reads Playing.... It records the state once (during then
    // stops being empty), then either closes the window or presses Cancel.
    connect(&poll, &QTimer::timeout, this, [&] {
      if (!during.empty() || status->text() != "Playing...") return;
      during = enabledof(*window_);
      running = AUDIO_isrunning();
      if (quit)
        window_->close();
      else
        button(ID_CANCEL)->click();
    });
    poll.start(10);
    // click() returns only when the preview has ended, so the timer is stopped afterwards.
    button(ID_PREVIEW)->click();
    poll.stop();
    QCOMPARE(during, std::vector<int>{ID_CANCEL});
    QVERIFY(running);
    QVERIFY(!AUDIO_isrunning());
    QVERIFY(g_boxes.empty());
    // g_ends stays -1 unless the window was closed; a close ends with status 0.
    QCOMPARE(g_ends, quit ? 0 : -1);
    if (quit) {
      // The engine was already stopped when the end hook ran, the shutdown hook ran once, and the
      // private folder was empty.
      QCOMPARE(g_engineatend, 0);  // the engine was down before the end
      QCOMPARE(g_shutdowns, 1);
      QCOMPARE(g_leftovers, 0);
    } else {
      QCOMPARE(enabledof(*window_), allbutcancel());
      // After Cancel the status line is cleared.
      QCOMPARE(status->text(), QString());
      QVERIFY(!QApplication::overrideCursor());
    }
  }

  // Closing the window inside a job ends the process, and takes the job's partial stream along.
  void quitDuringImportEndsTheProcessWithoutLeftovers() {
    // Eight seconds of sound makes the import long enough to be interrupted halfway through
    // writing.
    edit(ID_INPUT)->setText(music("song.wav", 44100 * 8));
    edit(ID_OUTPUT)->setText(path(""));
    g_ends = -1;
    g_shutdowns = 0;
    g_leftovers = -1;
    g_folder = path("");
    // A real end never returns; this one looks at the folder at that moment.
    window_setend([](int status) {
      g_ends = status;
      g_leftovers = QDir(g_folder).entryList({".song.asf.*"}, QDir::Hidden | QDir::Files).size();
    });
    window_setshutdown([] { ++g_shutdowns; });
    auto* progress = static_cast<QProgressBar*>(window_->control(ID_PROGRESS));
    const auto* status = static_cast<QLabel*>(window_->control(ID_STATUS));
    // At half progress while writing, a close is queued rather than called, so it runs from the
    // job's own event pumping. g_ends < 0 keeps it to a single request.
    connect(progress, &QProgressBar::valueChanged, this, [&, status](int v) {
      if (g_ends < 0 && v >= 50 && status->text() == "Writing...")
        QMetaObject::invokeMethod(window_, &QWidget::close, Qt::QueuedConnection);
    });
    button(ID_IMPORT)->click();
    // The end hook ran with status 0 and the shutdown hook ran once. No hidden partial file was
    // left at that moment, and no finished stream exists.
    QCOMPARE(g_ends, 0);
    QCOMPARE(g_shutdowns, 1);
    QCOMPARE(g_leftovers, 0);
    QVERIFY(!QFileInfo::exists(path("song.asf")));
  }

  void droppedFileGoesIntoTheInputBox() {
    const QString song = music("dropped.wav", 100);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(song)});
    // In Qt a drop follows only an accepted drag enter, so the case checks both events.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_, &drop);
    QCOMPARE(edit(ID_INPUT)->text(), song);
  }

  // What `quillon FILE...` hands the window: one file goes into the input box, several into the
  // queue (the status line says so).
  void filesGivenAtStartGoIntoTheWindow_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("status");
    QTest::newRow("one") << 1 << QString();
    QTest::newRow("three") << 3 << QString("3 files in the queue: Import imports them in turn.");
  }
  void filesGivenAtStartGoIntoTheWindow() {
    QFETCH(int, count);
    QFETCH(QString, status);
    // first.wav is made with an absolute path, then replaced by its bare name while the working
    // folder is the temporary one. The scope guard restores the working folder even when a check
    // fails.
    QStringList files{music("first.wav", 100)};
    for (int i = 1; i < count; ++i) files << music(QString("more%1.wav").arg(i), 100);
    // A relative name is taken from the folder the program was started in.
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(path(""));
    const auto back = qScopeGuard([&] { QDir::setCurrent(cwd); });
    files[0] = "first.wav";
    window_openfiles(window_, files);
    // One file goes into the input box as an absolute path; several go into the queue, whose first
    // entry is made absolute the same way.
    if (count == 1) {
      QCOMPARE(edit(ID_INPUT)->text(), QFileInfo(path("first.wav")).absoluteFilePath());
    } else {
      QCOMPARE(window_->queue()->count(), count);
      QCOMPARE(window_->queue()->item(0).input, QFileInfo(path("first.wav")).absoluteFilePath());
    }
    // The status stays empty for a single file and counts the files for a queue.
    QCOMPARE(static_cast<QLabel*>(window_->control(ID_STATUS))->text(), status);
    QVERIFY(g_boxes.empty());
  }

  // Which arguments open the window (here without a display, so it says it needs one) and which
  // stay a command line.
  void firstArgumentChoosesWindowOrCommand_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("an existing file") << QStringList{"song.wav"} << 1 << "graphical display";
    QTest::newRow("several files") << QStringList{"song.wav", "import"} << 1 << "graphical display";
    QTest::newRow("a name of nothing") << QStringList{"sogn.wav"} << 2 << "unknown command 'sogn.wav'";
    QTest::newRow("a command beside a file of its name") << QStringList{"import"} << 2 << "usage:";
    QTest::newRow("an option") << QStringList{"--crop"} << 2 << "unknown command '--crop'";
  }
  // Runs the quillon binary with an environment that holds only HOME, so no display variable
  // reaches it. Rows that open the window end in the no-display report with status 1; command-line
  // rows end with status 2.
  void firstArgumentChoosesWindowOrCommand() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, says);
    // A file named import exists next to song.wav, so that row shows that a command name wins over
    // a file of the same name.
    music("song.wav", 100);
    music("import", 100);
    QProcess p;
    // An empty QProcessEnvironment followed by one insert passes no other variable to the child.
    QProcessEnvironment env;
    env.insert("HOME", path(""));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(path(""));
    p.start(QUILLON_EXE, args);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    const QString err = p.readAllStandardError();
    QVERIFY2(err.contains(says), qPrintable(err));
  }

  // A path dropped on a box replaces the box's text when the box takes that kind of path (the
  // input box a file, the output box a folder); any other goes where a drop on the window puts
  // it. It never goes into the text as a URL.
  void droppedPathOnABoxReplacesItsText_data() {
    QTest::addColumn<int>("box");
    QTest::addColumn<bool>("folder");
    QTest::newRow("file on the input box") << int(ID_INPUT) << false;
    QTest::newRow("folder on the output box") << int(ID_OUTPUT) << true;
    QTest::newRow("folder on the input box") << int(ID_INPUT) << true;
    QTest::newRow("file on the output box") << int(ID_OUTPUT) << false;
  }
  // folder chooses whether a folder or a file is dropped. target is the box that takes that kind
  // of path, and other is the box that must not change.
  void droppedPathOnABoxReplacesItsText() {
    QFETCH(int, box);
    QFETCH(bool, folder);
    QDir().mkpath(path("drop folder"));
    const QString dropped = folder ? path("drop folder") : music("dropped song.wav", 100);
    const int target = folder ? ID_OUTPUT : ID_INPUT;
    const int other = folder ? ID_INPUT : ID_OUTPUT;
    edit(ID_INPUT)->setText("earlier input");
    edit(ID_OUTPUT)->setText("earlier output");
    const QString untouched = edit(other)->text();
    // The cursor sits inside the existing text, yet the drop must replace the whole text rather
    // than insert at the cursor.
    edit(box)->setCursorPosition(4);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(dropped)});
    // The text format also carries the file URL, and that URL must not end up in the box.
    mime.setText(QUrl::fromLocalFile(dropped).toString());
    const QPoint at = edit(box)->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(edit(box), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(edit(box), &drop);
    // Whichever box receives the drop, the path lands in the box that takes its kind.
    QCOMPARE(edit(target)->text(), dropped);
    QCOMPARE(edit(other)->text(), untouched);
  }

  // After a job the keyboard focus is back on the button that started it, and Enter, the keypad's
  // Enter and Space all press a focused button.
  void focusReturnsToTheButtonThatStartedTheJob_data() {
    QTest::addColumn<int>("buttonid");
    QTest::addColumn<int>("key");
    QTest::newRow("import, Enter") << int(ID_IMPORT) << int(Qt::Key_Return);
    QTest::newRow("import, keypad Enter") << int(ID_IMPORT) << int(Qt::Key_Enter);
    QTest::newRow("import, Space") << int(ID_IMPORT) << int(Qt::Key_Space);
    QTest::newRow("preview, Enter") << int(ID_PREVIEW) << int(Qt::Key_Return);
    QTest::newRow("preview, Space") << int(ID_PREVIEW) << int(Qt::Key_Space);
  }
  void focusReturnsToTheButtonThatStartedTheJob() {
    QFETCH(int, buttonid);
    QFETCH(int, key);
    edit(ID_INPUT)->setText(music("song.wav", 4410));
    edit(ID_OUTPUT)->setText(path(""));
    // Key clicks reach the focused button only once the window is active, which is why the case
    // waits for it.
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_));
    button(buttonid)->setFocus();
    QVERIFY(button(buttonid)->hasFocus());
    QTest::keyClick(button(buttonid), static_cast<Qt::Key>(key));
    if (buttonid == ID_IMPORT) {
      QVERIFY(g_boxes.empty());
      QVERIFY(QFileInfo(path("song.asf")).size() > 100);
    } else {
      QCOMPARE(g_boxes.size(), size_t{1});  // the job ran; this build of the test has no playback
      QVERIFY(QFileInfo(QString::fromStdString(preview_tempfile())).size() > 100);
    }
    // After the job the focus is back on the button that started it.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button(buttonid)));
  }

  void aboutNamesTheProgramAndItsVersion() {
    button(ID_ABOUT)->click();
    QCOMPARE(g_boxes.size(), size_t{1});
    QCOMPARE(g_boxes[0].title, QString("About"));
    QCOMPARE(g_boxes[0].icon, BoxIcon::Information);
    QVERIFY(g_boxes[0].text.startsWith("Quillon\nVersion "));
    // One Information box of two lines: the program name and a version line.
    QCOMPARE(g_boxes[0].text.count('\n'), 1);
  }

  void helpShowsSevenTopicsAndLoadsOnlyOnAChange() {
    struct Seen {
      QString title, first, crop, back;
      QStringList names;
      std::vector<int> shown, loads;
      bool readonly = false, accepted = false;
    } seen;
    // The dialog is modal, so its checks run from a zero-delay timer that fires inside the
    // dialog's own event loop after Help is clicked.
    QTimer::singleShot(0, this, [&seen] {
      auto* dialog = qobject_cast<HelpDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      // If any check below returns early, the guard still closes the dialog, so the modal loop
      // cannot hang the case.
      const auto closer = qScopeGuard([dialog] { dialog->reject(); });
      connect(dialog, &QDialog::accepted, [&seen] { seen.accepted = true; });
      seen.title = dialog->windowTitle();
      auto* topics = dialog->findChild<QListWidget*>(QString("ctl%1").arg(ID_HELPTOPICS));
      const auto* text = dialog->findChild<QTextBrowser*>(QString("ctl%1").arg(ID_HELPTEXT));
      for (int i = 0; i < topics->count(); ++i) seen.names << topics->item(i)->text();
      seen.readonly = text->isReadOnly();
      const auto note = [&] {
        seen.shown.push_back(dialog->shown());
        seen.loads.push_back(dialog->loads());
        return text->toPlainText();
      };
      // Clicks the middle of the item's rectangle in the viewport, so the row changes as it would
      // for a player and currentRowChanged fires.
      const auto click = [topics](int row) {
        const QRect r = topics->visualItemRect(topics->item(row));
        QTest::mouseClick(topics->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
      };
      seen.first = note();
      click(3);
      seen.crop = note();
      click(0);
      // The second click on Overview changes no row, so no text is read and loads stays at 3.
      click(0);
      seen.back = note();
      // Pressing OK must accept the dialog, which the accepted flag records.
      dialog->findChild<QPushButton*>(QString("ctl%1").arg(ID_HELPOK))->click();
    });
    button(ID_HELP)->click();
    QCOMPARE(seen.title, QString("Quillon Help"));
    QCOMPARE(seen.names,
             (QStringList{"Overview", "Importing", "Previewing", "Crop", "Reverb", "FAQ", "Credits"}));
    QVERIFY(seen.readonly);
    // Overview shows first, then Crop, then Overview again.
    QCOMPARE(seen.shown, (std::vector<int>{0, 3, 0}));
    QCOMPARE(seen.loads, (std::vector<int>{1, 2, 3}));  // the second click on Overview read nothing
    QVERIFY(seen.first.contains("TIME_RUNNING_OUT"));
    QVERIFY(seen.crop.contains("70 seconds"));
    QVERIFY(seen.back.contains("Ditty folders"));
    QVERIFY(seen.accepted);
  }

  void everyHelpTextReadsAsText() {
    // Every help resource must convert to HTML that keeps its bold text.
    for (const char* name : {"overview", "importing", "previewing", "crop", "reverb", "faq", "credits"}) {
      QFile f(QString(":/help/%1.rtf").arg(name));
      QVERIFY2(f.open(QIODevice::ReadOnly), name);
      const QByteArray rtf = f.readAll();
      const QString html = QString::fromStdString(rtf_tohtml(std::string_view(rtf.constData(), rtf.size())));
      QVERIFY2(!html.contains('\\') && !html.contains("Sans;"), name);  // no control word or table leaks
      QVERIFY2(html.contains("font-weight:bold"), name);
    }
  }

  void rtfReader_data() {
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QStringList>("has");
    QTest::addColumn<QStringList>("hasnot");
    // Each row is an RTF input, strings its HTML must contain and strings it must not.
    const auto row = [](const char* name, const char* rtf, QStringList has, QStringList hasnot = {}) {
      QTest::newRow(name) << QByteArray(rtf) << has << hasnot;
    };
    row("plain", "{\\rtf1 Hello}", {">Hello</span>"});
    // \par becomes a line break and \tab a tab character.
    row("paragraph and tab", "{\\rtf1 a\\par b\\tab c}", {"a</span><br /><span", "b\tc"});
    row("bold on and off", "{\\rtf1 \\b B\\b0 n}", {"font-weight:bold;\">B</span>", "pt;\">n</span>"});
    row("italic and underline in a group", "{\\rtf1 {\\i\\ul x}y}",
        {"font-style:italic; text-decoration:underline;\">x", "pt;\">y"});
    // \fs counts half points, so 28 gives 14pt and 21 gives 10.5pt.
    row("font size in half points", "{\\rtf1 \\fs28 big\\fs21 odd}",
        {"font-size:14pt;\">big", "font-size:10.5pt;\">odd"});
    // Colour entry 0 is the empty entry before the first ';', so \cf1 is ff0010, \cf2 is 010203
    // and \cf0 drops the colour.
    row("colour table",
        "{\\rtf1{\\colortbl;\\red255\\green0\\blue16;\\red1\\green2\\blue3;}\\cf2 c\\cf1 r\\cf0 a}",
        {"color:#010203;\">c", "color:#ff0010;\">r", "pt;\">a"}, {"255", ";;"});
    // Hex escapes are read as code page 1252 bytes, as the expected characters show.
    row("code page 1252", "{\\rtf1 caf\\'e9 \\'93q\\'94}", {"caf\u00e9", "\u201cq\u201d"});
    row("unicode with fallback", "{\\rtf1 \\u8364?x}", {"\u20acx"}, {"?"});
    row("escapes and markup", "{\\rtf1 \\{a\\}\\\\ <b>&}", {"{a}\\ &lt;b&gt;&amp;"});
    // Font tables, \* destinations and unknown control words leave nothing in the text.
    row("unknown words and destinations",
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}{\\*\\generator x;}\\pard\\qc\\foo12 t}", {">t</span>"},
        {"Arial", "generator", "foo"});
    row("plain resets the style", "{\\rtf1 \\b\\i a\\plain b}", {"pt;\">b"});
    // \bin3 takes the next three bytes as data, so the braces among them do not close any groups.
    row("binary data skipped", "{\\rtf1 \\bin3 }}}z}", {">z</span>"}, {"}}"});
    // An escape cut short by the end of the input still lets the text before it be written.
    row("truncated hex", "{\\rtf1 a\\'e", {">ae</span>"});
    // Closing braces without an open group are ignored, and a group still open at the end is
    // output anyway.
    row("unbalanced braces", "}}{\\rtf1 a}}}{b", {">ab</span>"});
  }
  void rtfReader() {
    QFETCH(QByteArray, rtf);
    QFETCH(QStringList, has);
    QFETCH(QStringList, hasnot);
    const QString html = QString::fromStdString(rtf_tohtml(std::string_view(rtf.constData(), rtf.size())));
    for (const QString& s : has) QVERIFY2(html.contains(s), qPrintable(html + " lacks " + s));
    for (const QString& s : hasnot) QVERIFY2(!html.contains(s), qPrintable(html + " has " + s));
  }

  // 100000 nested groups must convert without running out of stack. The bold set inside them ends
  // when they close, so the y after them is not bold.
  void rtfReaderSurvivesDeepNesting() {
    std::string deep(100000, '{');
    deep += "\\b x";
    deep += std::string(100000, '}');
    deep += "y";
    const std::string html = rtf_tohtml(deep);
    QVERIFY(html.find(">y</span>") != std::string::npos);
    QVERIFY(html.find("font-weight:bold;\">y") == std::string::npos);
  }

  void runtimeFaultsShowTheAbortBoxFromAnyThread() {
    window_abortbox("Abort Message", "FILE_allocateop - NO FREE OPS LEFT TO ALLOCATE.\n");
    // A call from the test's own thread shows its box at once. One from another thread is queued
    // to the main thread and waits there, so the event loop must run in qWaitFor before join, or
    // the thread would wait out its full two minutes.
    std::thread device([] { window_abortbox("Abort Message", "STREAM_get - invalid stream handle\n"); });
    QVERIFY(QTest::qWaitFor([] { return g_boxes.size() == 2; }, 10000));
    device.join();
    QCOMPARE(g_boxes[0].title, QString("Abort Message"));
    QCOMPARE(g_boxes[0].icon, BoxIcon::Error);
    // The trailing newline of the fault text is trimmed away.
    QCOMPARE(g_boxes[0].text, QString("FILE_allocateop - NO FREE OPS LEFT TO ALLOCATE."));
    QCOMPARE(g_boxes[1].text, QString("STREAM_get - invalid stream handle"));
  }

  void withoutDisplayTheProgramNamesItsCommands() {
    QProcess p;
    QProcessEnvironment env;
    env.insert("HOME", path(""));
    p.setProcessEnvironment(env);
    // With no display variable at all, the binary exits with 1 and prints the commands' usage.
    p.start(QUILLON_EXE, {});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString err = p.readAllStandardError();
    QVERIFY(err.contains("graphical display"));
    QVERIFY(err.contains("import [--reverb N]"));
  }

  // A display that is named but cannot be reached gets the same report, not an abort.
  void unreachableDisplayIsReportedLikeNone() {
    // Skipped when an X server socket for display :55 exists, because that display could then be
    // reached.
    if (QFileInfo::exists("/tmp/.X11-unix/X55")) QSKIP("display :55 exists here");
    QProcess p;
    QProcessEnvironment env;
    env.insert("HOME", path(""));
    env.insert("DISPLAY", ":55");
    p.setProcessEnvironment(env);
    p.start(QUILLON_EXE, {});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString err = p.readAllStandardError();
    QVERIFY2(err.startsWith("quillon: the window needs a graphical display, and none was found"),
             qPrintable(err));
    // The report names the display taken from DISPLAY.
    QVERIFY(err.contains(":55"));
    QVERIFY(err.contains("import [--reverb N]"));
  }
};

// QTEST_MAIN makes the QApplication and runs every case between init and cleanup.
QTEST_MAIN(WindowTest)
#include "window_qtest.moc"
