// The ditty workshop around the window's controls: situations, the library of the chosen one
// (against a folder tree made here and changed behind the window's back), even loudness,
// remembered settings, the status after an import, the keys, and the colours on a dark palette.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSlider>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "quillon/app/apptest.h"
#include "quillon/app/import.h"
#include "quillon/app/loudnesscache.h"
#include "quillon/app/preview.h"
#include "quillon/app/window/gamefolderchooser.h"
#include "quillon/app/window/libraryview.h"
#include "quillon/app/window/queueview.h"
#include "quillon/app/window/replacequestion.h"
#include "quillon/app/window/situationsview.h"
#include "quillon/app/window/waveformview.h"
#include "quillon/app/window/window.h"
#include "quillon/app/window/window_help.h"
#include "quillon/app/window/window_icons.h"
#include "quillon/app/window/window_main.h"
#include "quillon/runtime/filesys.h"
#include "quillon/runtime/timer.h"

namespace {

struct Box {
  BoxIcon icon;
  QString title, text;
};
std::vector<Box> g_boxes;
PREVIEW_PROGRESSFN s_progress = nullptr;

// The real engine for Play and Preview, its mix written by SDL's disk driver into `raw`, for as
// long as the object lives.
class EngineOnDisk {
 public:
  explicit EngineOnDisk(const QString& raw) {
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", raw.toLocal8Bit());
    FILESYS_init(2, 0, 16);
    TIMER_init(100);
    preview_provide(&preview_engine);
  }
  ~EngineOnDisk() {
    FILESYS_shutdown();
    TIMER_stop();
    qputenv("SDL_AUDIODRIVER", "dummy");
  }
  EngineOnDisk(const EngineOnDisk&) = delete;
  EngineOnDisk& operator=(const EngineOnDisk&) = delete;
};

// The integrated loudness `quillon info --loudness` reads from `file`.
double loudnessof(const QString& file) {
  const apptest::Result r = apptest::quillon("info --loudness '" + file.toStdString() + "'");
  double lufs = NAN;
  return loudness_frominfo(r.out, &lufs) ? lufs : NAN;
}

}  // namespace

class WorkshopTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir* dir_ = nullptr;
  QuilWindow* window_ = nullptr;

  QString path(const QString& name) const { return dir_->filePath(name); }
  QString user() const { return path("Documents/KRV 2003/USER"); }
  QString folderof(const char* situation) const { return user() + "/ditties/" + situation; }
  QLineEdit* edit(int id) const { return static_cast<QLineEdit*>(window_->control(id)); }
  QPushButton* button(int id) const { return static_cast<QPushButton*>(window_->control(id)); }
  QLabel* label(int id) const { return static_cast<QLabel*>(window_->control(id)); }
  SituationsView* tree() const { return window_->situationsview(); }
  LibraryView* library() const { return window_->library(); }
  QString music(const QString& name, int frames = 44100 * 3) const {
    apptest::writemusic(path(name).toStdString(), frames, 2, 44100);
    return path(name);
  }
  // A ditty made by the import job, as the game would find it.
  QString ditty(const QString& folder, const QString& name, double seconds, int reverb) const {
    const QString wav = music(name + ".wav", static_cast<int>(44100 * seconds));
    const QString out = folder + "/" + name + ".asf";
    if (import_ditty(QFile::encodeName(wav).constData(), QFile::encodeName(out).constData(), reverb, 0) < 0)
      return {};
    return out;
  }
  QTreeWidgetItem* situationitem(const QString& name) const {
    const auto found = tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }
  QTreeWidgetItem* libraryitem(const QString& name) const {
    const auto found = library()->list()->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
  }
  QStringList librarynames() const {
    QStringList names;
    for (int i = 0; i < library()->list()->topLevelItemCount(); ++i)
      names << library()->list()->topLevelItem(i)->text(LibraryView::Name);
    return names;
  }
  void choose(const QString& name) const {
    QTreeWidgetItem* item = situationitem(name);
    QVERIFY(item);
    tree()->setCurrentItem(item);
  }
  void reopen() {
    delete window_;
    window_ = new QuilWindow(path("Documents"));
    window_->show();
  }
  // What a drag of `files` onto the situation `name` does: whether it was taken.
  bool dragonto(const QStringList& files, const QString& name) {
    QTreeWidgetItem* item = situationitem(name);
    if (!item) return false;
    tree()->scrollToItem(item);
    const QPoint at = tree()->visualItemRect(item).center();
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& f : files) urls << QUrl::fromLocalFile(f);
    mime.setUrls(urls);
    QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree()->viewport(), &enter);
    QDragMoveEvent move(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree()->viewport(), &move);
    if (!move.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree()->viewport(), &drop);
    return drop.isAccepted();
  }

 private slots:
  void init() {
    dir_ = new QTemporaryDir;
    QVERIFY(dir_->isValid());
    qputenv("XDG_RUNTIME_DIR", dir_->path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", path("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", path("data").toLocal8Bit());
    QDir().mkpath(path("data"));
    window_ = new QuilWindow(path("Documents"));
    window_->show();
    g_boxes.clear();
    window_setboxwatcher([](BoxIcon icon, const QString& title, const QString& text) {
      g_boxes.push_back({icon, title, text});
    });
  }

  void cleanup() {
    window_setboxwatcher(nullptr);
    preview_provide(nullptr);
    delete window_;
    delete dir_;
  }

  void situationsAreGroupedCountedAndChooseTheOutput() {
    QStringList groups;
    int places = 0;
    for (int g = 0; g < tree()->topLevelItemCount(); ++g) {
      groups << tree()->topLevelItem(g)->text(0);
      places += tree()->topLevelItem(g)->childCount();
    }
    QCOMPARE(groups, QStringList({"Game events", "Clubs (1 in 25)", "Menus"}));
    QCOMPARE(places, 42);
    QVERIFY(situationitem("Time running out") && situationitem("Anaheim") && situationitem("Menu tunes"));

    // The first run proposes Generic, and says when the game plays it.
    QCOMPARE(edit(ID_OUTPUT)->text(), folderof("GENERIC"));
    QCOMPARE(tree()->current(), situation_byfolder("GENERIC"));
    QCOMPARE(label(ID_WHEN)->text(), QString("Any stoppage of play."));

    // Counts follow the folders, also when files arrive behind the window's back.
    QCOMPARE(situationitem("Goal (home)")->text(1), QString());  // only filled ones carry a number
    for (const char* name : {"a.asf", "b.ASF", "notes.txt"}) {
      QFile f(folderof("GOAL_HOME") + "/" + name);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QTRY_COMPARE(situationitem("Goal (home)")->text(1), QString("2"));

    choose("Goal (home)");
    QCOMPARE(edit(ID_OUTPUT)->text(), folderof("GOAL_HOME"));
    QCOMPARE(label(ID_WHEN)->text(), QString("After a goal by the home team."));
    choose("Menu tunes");
    QCOMPARE(edit(ID_OUTPUT)->text(), user() + "/menu tunes");

    // A situation's folder typed in the box selects it, as a player would type it.
    const struct {
      QString typed;
      const char* situation;  // null: none selected
      bool warning;
    } cases[] = {
        {"  " + folderof("pen_away") + "/ ", "PEN_AWAY", false},
        {user() + "/ditties", nullptr, true},
        {user() + "/ditties/", nullptr, true},
        {user() + "/ditties/GENERIC/..", nullptr, true},
        {path("elsewhere"), nullptr, false},
        {user() + "/menu tunes", "menu tunes", false},
    };
    for (const auto& c : cases) {
      edit(ID_OUTPUT)->setText(c.typed);
      QCOMPARE(tree()->current(), c.situation ? situation_byfolder(c.situation) : nullptr);
      QCOMPARE(label(ID_DITTIESWARNING)->isVisibleTo(window_), c.warning);
    }
    // The warning is in the window, not a box.
    QVERIFY(g_boxes.empty());
    edit(ID_OUTPUT)->setText(user() + "/ditties");
    QVERIFY(label(ID_DITTIESWARNING)->text().contains("plays nothing"));
  }

  void settingsAreRememberedAndReset() {
    // The controls of whichever window is open.
    const auto reverb = [this] { return static_cast<QSlider*>(window_->control(ID_REVERB)); };
    const auto crop = [this] { return static_cast<QCheckBox*>(window_->control(ID_CROP)); };
    const auto even = [this] { return static_cast<QCheckBox*>(window_->control(ID_LOUDNESS)); };
    QCOMPARE(even()->text(), QString("&Even out loudness"));
    const auto expect = [&](int r, bool c, bool e, const char* situation) {
      QCOMPARE(reverb()->value(), r);
      QCOMPARE(crop()->isChecked(), c);
      QCOMPARE(even()->isChecked(), e);
      QCOMPARE(tree()->current(), situation_byfolder(situation));
    };
    expect(64, false, true, "GENERIC");
    reverb()->setValue(20);
    crop()->setChecked(true);
    even()->setChecked(false);
    choose("Fight");
    window_->resize(777, 555);
    window_->close();  // the size is kept as the window closes
    reopen();
    expect(20, true, false, "FIGHT");
    QCOMPARE(window_->size(), QSize(777, 555));
    QCOMPARE(edit(ID_OUTPUT)->text(), folderof("FIGHT"));

    // "Reset settings" in the Settings menu gives a new player's window.
    QAction* reset = window_->findChild<QAction*>("resetsettings");
    QVERIFY(reset);
    QCOMPARE(reset->text(), QString("&Reset settings"));
    reset->trigger();
    expect(64, false, true, "GENERIC");
    reopen();
    expect(64, false, true, "GENERIC");

    // Values no window wrote do not reach the controls.
    {
      QSettings raw(path("config/quillon/quillon.conf"), QSettings::IniFormat);
      raw.setValue("import/reverb", 999);
      raw.setValue("workshop/situation", "../../etc");
    }
    reopen();
    expect(64, false, true, "GENERIC");
  }

  void libraryListsTheSituationAndFollowsTheDisk() {
    const QString goal = folderof("GOAL_HOME");
    QVERIFY(!ditty(goal, "Rocket Anthem", 2.2, 40).isEmpty());
    QVERIFY(!ditty(goal, "horn", 1.0, 0).isEmpty());
    QFile broken(goal + "/Broken.asf");
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not a stream at all");
    broken.close();

    choose("Fight");
    QCOMPARE(library()->count(), 0);
    const auto* empty = library()->findChild<QStackedWidget*>()->currentWidget();
    QVERIFY(qobject_cast<const QLabel*>(empty));
    QVERIFY(static_cast<const QLabel*>(empty)->text().startsWith("No ditties in \"Fight\" yet."));
    QVERIFY(static_cast<const QLabel*>(empty)->text().contains("Import"));

    choose("Goal (home)");
    QCOMPARE(librarynames(), QStringList({"Broken", "horn", "Rocket Anthem"}));
    QCOMPARE(libraryitem("Rocket Anthem")->text(LibraryView::Length), QString("0:02"));
    QCOMPARE(libraryitem("Rocket Anthem")->text(LibraryView::Reverb), QString("40"));
    QCOMPARE(libraryitem("horn")->text(LibraryView::Reverb), QString("0"));
    QCOMPARE(libraryitem("Broken")->text(LibraryView::Length), QString("damaged: not a game stream"));
    QCOMPARE(libraryitem("Broken")->text(LibraryView::Reverb), QString());

    // Changes behind the window's back reach the list.
    QVERIFY(QFile::copy(goal + "/horn.asf", goal + "/Copy.asf"));
    QTRY_COMPARE(librarynames(), QStringList({"Broken", "Copy", "horn", "Rocket Anthem"}));
    QVERIFY(QFile::remove(goal + "/Broken.asf"));
    QTRY_COMPARE(librarynames(), QStringList({"Copy", "horn", "Rocket Anthem"}));

    // Loudness is measured in the background, kept in the cache, and read from it next time.
    window_->setmeter(QUILLON_EXE);
    QTRY_VERIFY_WITH_TIMEOUT(library()->measured(), 20000);
    const QString measured = libraryitem("Rocket Anthem")->text(LibraryView::Loudness);
    QVERIFY2(measured.endsWith(" LUFS"), qPrintable(measured));
    QCOMPARE(measured, QString("%1 LUFS").arg(loudnessof(goal + "/Rocket Anthem.asf"), 0, 'f', 1));
    QVERIFY(QFile::exists(path("config/quillon/loudness.cache")));
    reopen();
    choose("Goal (home)");
    QCOMPARE(libraryitem("Rocket Anthem")->text(LibraryView::Loudness), measured);
    // A file changed since is not taken from the cache.
    QFile::remove(goal + "/Copy.asf");
    QVERIFY(!ditty(goal, "Copy", 0.5, 0).isEmpty());
    library()->refresh();
    QCOMPARE(libraryitem("Copy")->text(LibraryView::Loudness), QString());

    // Ditties far from the target stand out.
    const double rocket = loudnessof(goal + "/Rocket Anthem.asf");
    library()->settarget(rocket + 1);
    QVERIFY(!libraryitem("Rocket Anthem")->data(LibraryView::Loudness, Qt::ForegroundRole).isValid());
    library()->settarget(rocket - 10);
    QVERIFY(libraryitem("Rocket Anthem")->data(LibraryView::Loudness, Qt::ForegroundRole).isValid());
    QVERIFY(libraryitem("Rocket Anthem")->toolTip(LibraryView::Loudness).contains("louder than the target"));

    // A ditty shorter than the meter's block is not called silent.
    QVERIFY(!ditty(goal, "Blip", 0.3, 0).isEmpty());
    window_->setmeter(QUILLON_EXE);
    library()->refresh();
    QTRY_VERIFY_WITH_TIMEOUT(library()->measured(), 20000);
    QCOMPARE(libraryitem("Blip")->text(LibraryView::Loudness), QString("too short"));
  }

  void renameRemoveAndMoveKeepTheDittiesSafe() {
    const QString goal = folderof("GOAL_HOME");
    const QString rocket = ditty(goal, "Rocket", 1.0, 40);
    const QString horn = ditty(goal, "Horn", 1.0, 0);
    QVERIFY(!rocket.isEmpty() && !horn.isEmpty());
    choose("Goal (home)");

    // Names that cannot be taken are refused, and nothing moves; a name taken keeps its ".asf".
    const struct {
      QString from, to;
      QString why;  // empty: renamed
    } renames[] = {
        {rocket, "Horn", "There is already a ditty called \"Horn\" here."},
        {rocket, "  ", "A ditty's name cannot be empty or hold a '/'."},
        {rocket, "a/b", "A ditty's name cannot be empty or hold a '/'."},
        {horn, " horn.ASF", ""},
        {goal + "/horn.asf", "Rocket Anthem.asf", ""},
    };
    for (const auto& r : renames) {
      g_boxes.clear();
      const QStringList before = QDir(goal).entryList(QDir::Files);
      QCOMPARE(library()->renameto(r.from, r.to), r.why.isEmpty());
      if (r.why.isEmpty()) {
        QVERIFY(!QFile::exists(r.from));
        QVERIFY(QFile::exists(goal + "/" + QString(r.to).trimmed().chopped(4) + ".asf"));
        QVERIFY(g_boxes.empty());
      } else {
        QCOMPARE(g_boxes.size(), size_t{1});
        QCOMPARE(g_boxes[0].text, r.why);
        QCOMPARE(QDir(goal).entryList(QDir::Files), before);
      }
    }
    QTRY_VERIFY(libraryitem("Rocket Anthem"));

    // Remove goes to the trash, never an outright delete.
    library()->refresh();
    library()->select(rocket);
    QVERIFY(library()->findChild<QPushButton*>("libraryremove")->isEnabled());
    library()->findChild<QPushButton*>("libraryremove")->click();
    QVERIFY(!QFile::exists(rocket));
    QVERIFY(QFile::exists(path("data/Trash/files/Rocket.asf")));
    QCOMPARE(label(ID_STATUS)->text(), QString("Moved \"Rocket\" to the trash."));

    // A ditty dragged onto another situation moves there, unless that name is taken there.
    const QString moving = goal + "/Rocket Anthem.asf";
    QVERIFY(!dragonto({moving}, "Goal (home)"));  // where it already is
    QVERIFY(dragonto({moving}, "Fight"));
    QVERIFY(!QFile::exists(moving));
    QVERIFY(QFile::exists(folderof("FIGHT") + "/Rocket Anthem.asf"));
    QCOMPARE(label(ID_STATUS)->text(), QString("Moved \"Rocket Anthem\" to Fight."));
    QTRY_COMPARE(situationitem("Fight")->text(1), QString("1"));
    QVERIFY(!ditty(goal, "Rocket Anthem", 0.5, 0).isEmpty());
    // A name taken there asks first: skip leaves both where they are, keep both numbers the new
    // one, replace sends the old one to the trash.
    static ReplaceChoice answer;
    static QStringList asked;
    window_setquestionwatcher([](const ReplaceQuestion& q, bool*) {
      asked << q.existingpath;
      return answer;
    });
    const auto unwatch = qScopeGuard([] { window_setquestionwatcher(nullptr); });
    const QString there = folderof("FIGHT") + "/Rocket Anthem.asf";
    answer = ReplaceChoice::Skip;
    QVERIFY(dragonto({moving}, "Fight"));
    QCOMPARE(asked, QStringList{there});
    QVERIFY(QFile::exists(moving) && QFile::exists(there));
    answer = ReplaceChoice::KeepBoth;
    QVERIFY(dragonto({moving}, "Fight"));
    QVERIFY(!QFile::exists(moving));
    QVERIFY(QFile::exists(folderof("FIGHT") + "/Rocket Anthem (2).asf"));
    QVERIFY(!ditty(goal, "Rocket Anthem", 0.5, 0).isEmpty());
    const qint64 newsize = QFileInfo(moving).size();
    answer = ReplaceChoice::Replace;
    QVERIFY(dragonto({moving}, "Fight"));
    QVERIFY(!QFile::exists(moving));
    QCOMPARE(QFileInfo(there).size(), newsize);
    QVERIFY(QFile::exists(path("data/Trash/files/Rocket Anthem.asf")));
    QVERIFY(g_boxes.empty());
    // Only stream files are taken.
    QVERIFY(!dragonto({music("song.wav", 100)}, "Fight"));
  }

  void importLevelsTheLoudnessSaysWhereItWentAndSelectsIt_data() {
    QTest::addColumn<bool>("even");
    QTest::newRow("even") << true;
    QTest::newRow("as it is") << false;
  }
  void importLevelsTheLoudnessSaysWhereItWentAndSelectsIt() {
    QFETCH(bool, even);
    // A target far from the music's own level, from the settings.
    {
      QSettings raw(path("config/quillon/quillon.conf"), QSettings::IniFormat);
      raw.setValue("import/lufs", -26.0);
    }
    reopen();
    static_cast<QCheckBox*>(window_->control(ID_LOUDNESS))->setChecked(even);
    choose("Goal (home)");
    edit(ID_INPUT)->setText(music("Chorus.wav", 44100 * 4));
    button(ID_IMPORT)->click();
    QVERIFY(g_boxes.empty());
    const QString out = folderof("GOAL_HOME") + "/Chorus.asf";
    QCOMPARE(label(ID_STATUS)->text(), QString("Imported \"Chorus\" into Goal (home)."));
    QCOMPARE(library()->selected(), out);
    QCOMPARE(WindowSettings().inputfolder(), dir_->path());  // where the open dialog starts next time
    QCOMPARE(situationitem("Goal (home)")->text(1), QString("1"));
    const double lufs = loudnessof(out);
    if (even)
      QVERIFY2(std::fabs(lufs + 26) < 1.0, qPrintable(QString::number(lufs)));
    else
      QVERIFY2(lufs > -20, qPrintable(QString::number(lufs)));
  }

  // What the reader warned of stays in the status line after the import: here a file cut short.
  void importSaysWhatTheReaderWarnedOf() {
    const QString cut = music("Cut.wav", 44100 * 2);
    QFile file(cut);
    QVERIFY(file.resize(file.size() - 4000));
    choose("Goal (home)");
    edit(ID_INPUT)->setText(cut);
    button(ID_IMPORT)->click();
    QVERIFY(g_boxes.empty());
    QCOMPARE(label(ID_STATUS)->text(),
             QString("Imported \"Cut\" into Goal (home). The WAV file is cut short: reading the 87200 sample "
                     "frames present of 88200 announced."));
    // The next import has nothing to say.
    edit(ID_INPUT)->setText(music("Whole.wav"));
    button(ID_IMPORT)->click();
    QCOMPARE(label(ID_STATUS)->text(), QString("Imported \"Whole\" into Goal (home)."));
  }

  // The part of the song chosen on the waveform is what Import writes and what Preview plays,
  // with the play head walking that part.
  void importAndPreviewTakeTheSelection() {
    edit(ID_INPUT)->setText(music("Chorus.wav", 44100 * 6));
    QTRY_VERIFY_WITH_TIMEOUT(window_->panel()->loaded(), 20000);
    window_->panel()->setselection(1000, 3500);
    choose("Fight");
    button(ID_IMPORT)->click();
    QVERIFY(g_boxes.empty());
    QCOMPARE(libraryitem("Chorus")->text(LibraryView::Length), QString("0:03"));  // 2.5 s

    // Preview: the stand-in playback reports half of the playing done; the head is then half way
    // through the selection.
    static int64_t head = -2;
    static QuilWindow* w = nullptr;
    w = window_;
    head = -2;
    static constexpr PREVIEW_PLAYBACK halfway = {
        [](const char*, const unsigned char*, size_t) {
          s_progress(50);
          head = w->panel()->playhead();
          return 0;
        },
        [](PREVIEW_PROGRESSFN fn) { s_progress = fn; },
        [](PREVIEW_STATUSFN) {},
        [](PREVIEW_PUMPFN) {},
        [] {},
        [] {},
    };
    preview_provide(&halfway);
    button(ID_PREVIEW)->click();
    QVERIFY(g_boxes.empty());
    QCOMPARE(head, int64_t{1000 + 2500 / 2});
    QCOMPARE(window_->panel()->playhead(), int64_t{-1});
  }

  void anExistingDittyIsReplacedOnlyWhenThePlayerSaysSo_data() {
    QTest::addColumn<int>("choice");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("status");
    QTest::newRow("replace") << int(ReplaceChoice::Replace) << QStringList{"Chorus"}
                             << "Imported \"Chorus\" into Goal (home).";
    QTest::newRow("keep both") << int(ReplaceChoice::KeepBoth) << QStringList{"Chorus", "Chorus (2)"}
                               << "Imported \"Chorus (2)\" into Goal (home).";
    QTest::newRow("skip") << int(ReplaceChoice::Skip) << QStringList{"Chorus"}
                          << "Skipped \"Chorus\": Goal (home) keeps the ditty it has.";
  }
  void anExistingDittyIsReplacedOnlyWhenThePlayerSaysSo() {
    QFETCH(int, choice);
    QFETCH(QStringList, names);
    QFETCH(QString, status);
    const QString old = ditty(folderof("GOAL_HOME"), "Chorus", 1.0, 7);
    choose("Goal (home)");
    static QStringList asked;
    static int answer = 0;
    asked.clear();
    answer = choice;
    window_setquestionwatcher([](const ReplaceQuestion& q, bool*) {
      asked << q.existingpath;
      return static_cast<ReplaceChoice>(answer);
    });
    const auto unwatch = qScopeGuard([] { window_setquestionwatcher(nullptr); });
    edit(ID_INPUT)->setText(music("Chorus.wav", 44100 * 2));
    button(ID_IMPORT)->click();
    QCOMPARE(asked, QStringList{old});
    QCOMPARE(librarynames(), names);
    QCOMPARE(label(ID_STATUS)->text(), status);
    // The reverb tells the old ditty from the new one.
    QCOMPARE(libraryitem("Chorus")->text(LibraryView::Reverb),
             choice == int(ReplaceChoice::Replace) ? QString("64") : QString("7"));
  }

  void severalFilesFormAQueue() {
    const QStringList files{music("one.wav", 44100), music("two.wav", 44100), path("broken.wav")};
    QFile broken(files[2]);
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("no sound here");
    broken.close();
    choose("Generic");
    window_openfiles(window_, files);
    QCOMPARE(window_->queue()->count(), 3);
    QVERIFY(window_->queue()->isVisibleTo(window_));
    QVERIFY(!window_->panel()->isVisibleTo(window_));
    button(ID_IMPORT)->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->queue()->running(), 30000);
    QVERIFY(QFile::exists(folderof("GENERIC") + "/one.asf"));
    QVERIFY(QFile::exists(folderof("GENERIC") + "/two.asf"));
    QCOMPARE(label(ID_STATUS)->text(), window_->queue()->summary());
    QCOMPARE(librarynames(), QStringList({"one", "two"}));
    QVERIFY(button(ID_IMPORT)->isEnabled());
    // Back to one file: the queue goes, the selection panel comes back.
    window_->findChild<QPushButton*>("queueclear")->click();
    QCOMPARE(window_->queue()->count(), 0);
    QVERIFY(window_->panel()->isVisibleTo(window_));
  }

  // Several Wine prefixes hold the game's folder tree: the player chooses once, and the choice
  // stands while that place still holds it.
  void theGameFolderIsChosenOnceAmongSeveral() {
    const QByteArray home = qgetenv("HOME"), prefix = qgetenv("WINEPREFIX");
    const auto restore = qScopeGuard([&] {
      qputenv("HOME", home);
      prefix.isNull() ? qunsetenv("WINEPREFIX") : qputenv("WINEPREFIX", prefix);
      window_setchooserwatcher(nullptr);
    });
    qputenv("HOME", path("home").toLocal8Bit());
    const QString wine = path("home/.wine/drive_c/users/joe/Documents");
    const QString other = path("home/games/pfx/drive_c/users/joe/Documents");
    qputenv("WINEPREFIX", path("home/games/pfx").toLocal8Bit());
    int asked = 0;
    window_setchooserwatcher([&](QDialog* chooser) {
      ++asked;
      auto* list = chooser->findChild<QListWidget*>("places");
      list->setCurrentRow(list->count() - 1);
      chooser->accept();
    });
    // None: the documents folder, where the tree is made as before.
    QCOMPARE(window_gamedocuments(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    QVERIFY(QDir().mkpath(wine + "/KRV 2003/USER"));
    QCOMPARE(window_gamedocuments(), wine);  // one place: nothing to ask
    QCOMPARE(asked, 0);
    QVERIFY(QDir().mkpath(other + "/KRV 2003/USER"));
    const QString first = window_gamedocuments();
    QCOMPARE(asked, 1);
    QVERIFY(first == wine || first == other);
    QCOMPARE(window_gamedocuments(), first);
    QCOMPARE(asked, 1);
    QCOMPARE(WindowSettings().gamefolder(), first);
    // The place chosen no longer holds the tree: the one left is taken.
    QVERIFY(QDir(first + "/KRV 2003").removeRecursively());
    QCOMPARE(window_gamedocuments(), first == wine ? other : wine);
  }

  void typedPathsAreUnderstoodAndUnreadableInputsSayWhy() {
    const QByteArray home = qgetenv("HOME");
    const auto restore = qScopeGuard([&] { qputenv("HOME", home); });
    qputenv("HOME", dir_->path().toLocal8Bit());
    music("song.wav", 4410);
    QDir().mkpath(path("out"));
    edit(ID_INPUT)->setText("  ~/song.wav ");
    edit(ID_OUTPUT)->setText(" ~/out  ");
    button(ID_IMPORT)->click();
    QVERIFY(g_boxes.empty());
    QVERIFY(QFileInfo(path("out/song.asf")).size() > 100);
    QCOMPARE(window_userpath("~"), dir_->path());
    QCOMPARE(window_userpath("~user/x"), QString("~user/x"));  // another user's home stays as typed

    const struct {
      QString input;
      QString why;
    } cases[] = {
        {path("absent.wav"), "The file does not exist."},
        {path("out"), "It is a folder, not a music file."},
    };
    for (const auto& c : cases)
      for (int id : {ID_IMPORT, ID_PREVIEW}) {
        g_boxes.clear();
        edit(ID_INPUT)->setText(c.input);
        button(id)->click();
        QCOMPARE(g_boxes.size(), size_t{1});
        QCOMPARE(g_boxes[0].text, QString("Could not open %1 for reading\n%2").arg(c.input, c.why));
      }
    if (geteuid() == 0) return;  // root reads every file
    QFile::setPermissions(path("song.wav"), QFile::WriteOwner);
    g_boxes.clear();
    edit(ID_INPUT)->setText(path("song.wav"));
    button(ID_IMPORT)->click();
    QCOMPARE(g_boxes.size(), size_t{1});
    QVERIFY(g_boxes[0].text.endsWith("You have no permission to read it."));
  }

  // The library's Play goes through the engine with the arena's reverb (SDL's disk driver takes
  // what it mixes), and Escape stops it.
  void libraryPlaysThroughTheEngineUntilEscape() {
    const EngineOnDisk engine(path("mixed.raw"));
    const QString file = ditty(folderof("GENERIC"), "Loop", 20, 64);
    QVERIFY(!file.isEmpty());
    library()->refresh();
    library()->select(file);
    auto* play = library()->findChild<QPushButton*>("libraryplay");
    QVERIFY(play->isEnabled());
    bool playing = false, cancellable = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (playing || label(ID_STATUS)->text() != "Playing...") return;
      if (QFileInfo(path("mixed.raw")).size() < 4 * 44100) return;  // a second or two has been mixed
      playing = true;
      cancellable = button(ID_CANCEL)->isEnabled() && !play->isEnabled();
      QTest::keyClick(window_, Qt::Key_Escape);
    });
    poll.start(10);
    play->click();
    poll.stop();
    QVERIFY(playing);
    QVERIFY(cancellable);
    QVERIFY(g_boxes.empty());
    QVERIFY(play->isEnabled());
    QVERIFY(!button(ID_CANCEL)->isEnabled());
    // The mix holds the ditty's sound, not silence.
    const QByteArray mixed = [&] {
      QFile f(path("mixed.raw"));
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // The loudest tenth of a second: the music, past the engine's start and the fade-in.
    double loudest = 0;
    constexpr qsizetype kBlock = 4410;
    for (qsizetype at = 0; at + 2 * kBlock <= mixed.size(); at += 2 * kBlock) {
      double sum = 0;
      for (qsizetype i = at; i < at + 2 * kBlock; i += 2) {
        const double v =
            static_cast<int16_t>(static_cast<uint8_t>(mixed[i]) | static_cast<uint8_t>(mixed[i + 1]) << 8);
        sum += v * v;
      }
      loudest = std::max(loudest, std::sqrt(sum / kBlock));
    }
    QVERIFY2(loudest > 300, qPrintable(QString("%1 of %2 bytes, %3 not zero")
                                           .arg(loudest)
                                           .arg(mixed.size())
                                           .arg(mixed.size() - mixed.count(char(0)))));
  }

  // Preview plays the selection as the game will (fades, loudness, reverb): what the engine mixes
  // through SDL's disk driver is what `quillon preview` of the same part mixes, and not what the
  // whole song would give.
  void previewPlaysTheSelectionAsTheCommandLineDoes() {
    const QString song = music("Chorus.wav", 44100 * 4);
    const EngineOnDisk engine(path("window.raw"));
    edit(ID_INPUT)->setText(song);
    QTRY_VERIFY_WITH_TIMEOUT(window_->panel()->loaded(), 20000);
    window_->panel()->setselection(1000, 3000);
    button(ID_PREVIEW)->click();
    QVERIFY(g_boxes.empty());

    const auto heard = [&](const QStringList& args, const QString& raw) {
      if (!args.isEmpty()) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", path(raw));
        p.setProcessEnvironment(env);
        p.start(QUILLON_EXE, args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return std::vector<int16_t>{};
      }
      QFile f(path(raw));
      const QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
      std::vector<int16_t> v;
      for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        v.push_back(
            static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
      // From the first sample that is not silent, on a whole frame.
      const auto first = std::find_if(v.begin(), v.end(), [](int16_t x) { return x != 0; });
      return std::vector<int16_t>(first - (first - v.begin()) % 2, v.end());
    };
    const QStringList shaped{"preview", "--reverb", "64", "--loudness", "-16", "--peak", "-1"};
    const std::vector<int16_t> window = heard({}, "window.raw");
    const std::vector<int16_t> part =
        heard(shaped + QStringList{"--start", "1", "--end", "3", song}, "part.raw");
    const std::vector<int16_t> whole = heard(shaped + QStringList{song}, "whole.raw");
    const size_t n = 22050 * 2 * 3 / 2;  // the first 1.5 s of the engine's 22050 Hz stereo
    QVERIFY(window.size() > n && part.size() > n && whole.size() > n);
    QVERIFY2(apptest::snr(part, window, 0, n) > 40,
             qPrintable(QString::number(apptest::snr(part, window, 0, n))));
    QVERIFY2(apptest::snr(whole, window, 0, n) < 25,
             qPrintable(QString::number(apptest::snr(whole, window, 0, n))));
  }

  void keysOpenHelpAndQuit() {
    QApplication::setActiveWindow(window_);
    QVERIFY(QTest::qWaitForWindowActive(window_));
    // F1: the help, whose OK closes it.
    bool helped = false;
    QTimer::singleShot(0, this, [&] {
      auto* help = qobject_cast<HelpDialog*>(QApplication::activeModalWidget());
      helped = help != nullptr;
      if (help) help->accept();
    });
    QTest::keyClick(window_, Qt::Key_F1);
    QVERIFY(helped);
    // Enter in the input box presses the default button.
    edit(ID_INPUT)->setText(music("enter.wav", 4410));
    QTest::keyClick(edit(ID_INPUT), Qt::Key_Return);
    QTRY_VERIFY(QFile::exists(folderof("GENERIC") + "/enter.asf"));
    QVERIFY(button(ID_IMPORT)->isDefault());
    // Ctrl+Q: the window closes.
    QApplication::setActiveWindow(window_);
    QVERIFY(QTest::qWaitForWindowActive(window_));
    QTest::keyClick(window_, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!window_->isVisible());
  }

  void coloursFollowADarkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x24));
    dark.setColor(QPalette::Window, QColor(0x28, 0x28, 0x2c));
    dark.setColor(QPalette::Text, Qt::white);
    QPalette light;
    light.setColor(QPalette::Base, Qt::white);
    const QString html =
        "<span style=\"color:#1f4e8c;\">a</span><span style=\"color:#5a5a5a;\">b</span>"
        "<span style=\"color:#ffe0a0;\">c</span>";
    QCOMPARE(help_followpalette(html, light), html);
    const QString shown = help_followpalette(html, dark);
    QVERIFY(!shown.contains("#1f4e8c") && !shown.contains("#5a5a5a") && shown.contains("#ffe0a0"));
    static const QRegularExpression colour("color:(#[0-9a-f]{6});");
    for (auto it = colour.globalMatch(shown); it.hasNext();)
      QVERIFY(QColor(it.next().captured(1)).lightness() >= 128);

    // Each decoration stands out from a dark window as from a light one.
    const auto contrast = [](const QIcon& icon, const QColor& ground) {
      const QImage image = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
      double sum = 0, weight = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          const QColor c = image.pixelColor(x, y);
          sum += c.alphaF() * std::abs(c.lightness() - ground.lightness());
          weight += c.alphaF();
        }
      return weight > 0 ? sum / weight : 0;
    };
    for (int i = 0; i < 3; ++i) {
      QVERIFY2(contrast(window_decoration(i, true), QColor(0x28, 0x28, 0x2c)) > 60,
               qPrintable(QString::number(i)));
      QVERIFY2(contrast(window_decoration(i, false), Qt::white) > 60, qPrintable(QString::number(i)));
    }
  }
};

QTEST_MAIN(WorkshopTest)
#include "workshop_qtest.moc"
