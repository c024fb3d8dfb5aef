// The queue of imports and the replace question, driven through the real widgets on the
// offscreen platform; each row's import runs in a real child `quillon import`.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "quillon/app/apptest.h"
#include "quillon/app/folders.h"
#include "quillon/app/library.h"
#include "quillon/app/situations.h"
#include "quillon/app/window/gamefolderchooser.h"
#include "quillon/app/window/queueview.h"
#include "quillon/app/window/replacequestion.h"

namespace {

// One replace question as the watcher saw it: the existing file's path, the question's text joined
// with its detail, and whether "the same for all" was offered.
struct Asked {
  QString existingpath, text;
  bool offerall = false;
};

// What is in a folder (hidden entries too), sorted: nothing of the queue's work may stay behind.
QStringList entriesof(const QString& folder) {
  // Sorted by name so results can be compared with literal lists; hidden entries count because the
  // queue's work folders start with a dot.
  QStringList names =
      QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  return names;
}

// File contents as a QString, used to tell an old ditty from a newly written one.
QString slurp(const QString& path) {
  return QString::fromStdString(apptest::slurp(path.toStdString()));
}

}  // namespace

// Each test gets a fresh temporary tree from init(); cleanup() deletes it and removes any question
// watcher, so no answer leaks into the next test.
class QueueTest : public QObject {
  Q_OBJECT

 private:
  // Created in init() and deleted in cleanup(); every path() depends on it.
  QTemporaryDir* dir_ = nullptr;
  QString user_;
  std::vector<Asked> asked_;

  QString path(const QString& name) const { return dir_->filePath(name); }
  // Creates the parent folders, then writes a stereo 44100 Hz file; the default of 44100 * 3
  // frames (132300) is three seconds.
  QString music(const QString& name, int frames = 44100 * 3) const {
    QDir().mkpath(QFileInfo(path(name)).path());
    apptest::writemusic(path(name).toStdString(), frames, 2, 44100);
    return path(name);
  }
  // Maps a situation's folder name to its folder under user_; the name must be one that
  // situation_byfolder knows.
  QString situation(const char* folder) const {
    return QString::fromStdString(situation_path(user_.toStdString(), *situation_byfolder(folder)));
  }
  // Loudness is off so rows import without levelling, which keeps the tests quick.
  QueueItem itemof(const QString& input, const QString& folder) const {
    QueueItem item;
    item.input = input;
    item.folder = folder;
    item.loudness = false;
    return item;
  }
  // Answers every question with `choice`, ticking "the same for all" when `forall`.
  void answer(ReplaceChoice choice, bool forall = false) {
    // Stands in for the real dialog: it records the question, writes `forall` only when the caller
    // passed a place for it, and returns the fixed choice.
    window_setquestionwatcher([this, choice, forall](const ReplaceQuestion& q, bool* all) {
      asked_.push_back({q.existingpath, q.text + " " + q.detail, q.offerall});
      if (all) *all = forall;
      return choice;
    });
  }
  // Runs the queue to its end; the counts it reported.
  static QList<QVariant> run(QueueView& view) {
    // The spy exists before start() so that a `finished` emitted during start() is still caught;
    // that is why wait() is called only when nothing has arrived yet. A timeout returns an empty
    // list, which fails the caller's comparison.
    QSignalSpy done(&view, &QueueView::finished);
    view.start();
    if (done.isEmpty() && !done.wait(120000)) return {};
    return done.takeFirst();
  }

 private slots:
  void init() {
    dir_ = new QTemporaryDir;
    QVERIFY(dir_->isValid());
    // Builds the game's Documents tree; an empty result means it could not be made.
    const std::string ditties = folders_create(path("Documents").toStdString());
    QVERIFY(!ditties.empty());
    user_ = path("Documents/KRV 2003/USER");
    asked_.clear();
  }
  void cleanup() {
    window_setquestionwatcher(nullptr);
    delete dir_;
    dir_ = nullptr;
  }

  // Three rows with two jobs at once: the undecodable file fails on its own, and its neighbours
  // still import.
  void importsEachRowAndABadFileFailsAlone() {
    QueueView view;
    view.setprogram(QUILLON_EXE);
    view.setuserfolder(user_);
    view.setjobs(2);
    const QString goal = situation("GOAL_HOME"), fight = situation("FIGHT");
    QFile bad(path("in/bad.mp3"));
    QDir().mkpath(path("in"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("this is no music at all, just words in a file that ends in mp3\n");
    bad.close();
    QueueItem first = itemof(music("in/Anthem.wav"), goal);
    // Reverb 40 is checked twice: in the row's spin box and in the header of the written ditty.
    first.reverb = 40;
    // The horn's file is cut short: it is read as far as it goes, and the row says so.
    QFile horn(music("in/Horn.wav"));
    // Cutting 4000 bytes drops 1000 frames here, which gives the 131300 present of 132300
    // announced.
    QVERIFY(horn.resize(horn.size() - 4000));
    view.additems({first, itemof(bad.fileName(), goal), itemof(horn.fileName(), goal)});
    QCOMPARE(view.count(), 3);

    // The rows' editors are what the imports take: a part of the song, the reverb, the situation.
    auto* table = view.findChild<QTableWidget*>("queue");
    QVERIFY(table);
    // Row 2's situation combo first shows the situation of the folder the item was given.
    auto* combo = static_cast<QComboBox*>(table->cellWidget(2, 4));
    QCOMPARE(combo->currentText(), QString("Goal (home)"));
    const int fightindex = combo->findText("Fight");
    QVERIFY(fightindex >= 0);
    combo->setCurrentIndex(fightindex);
    // activated is only emitted for the user's own choices, so after setCurrentIndex it is emitted
    // by hand for the view to take the new situation.
    emit combo->activated(fightindex);
    auto* start = static_cast<QLineEdit*>(table->cellWidget(0, 1));
    auto* end = static_cast<QLineEdit*>(table->cellWidget(0, 2));
    start->setText("0:00.500");
    // No focus is lost on the offscreen platform, so editingFinished is emitted by hand.
    emit start->editingFinished();
    end->setText("not a time");
    emit end->editingFinished();
    QCOMPARE(end->text(), QString());  // a word that is no time leaves the end as it was
    // Left without editingFinished, this text must still be read by start() when the queue begins.
    end->setText("1.5");               // typed, not yet left: start() takes it
    QCOMPARE(static_cast<QSpinBox*>(table->cellWidget(0, 3))->value(), 40);

    QSignalSpy written(&view, &QueueView::imported);
    const QList<QVariant> counts = run(view);
    // The counts are imported, failed and skipped, in that order.
    QCOMPARE(counts, (QList<QVariant>{2, 1, 0}));
    QCOMPARE(view.summary(), QString("Imported 2 of 3 files; 1 failed (the row says why)."));

    QCOMPARE(view.state(0), QueueView::RowState::Done);
    QCOMPARE(view.result(0), goal + "/Anthem.asf");
    QCOMPARE(view.state(1), QueueView::RowState::Failed);
    QVERIFY2(view.result(1).startsWith("Unknown file format in ") && view.result(1).endsWith("bad.mp3"),
             qPrintable(view.result(1)));
    QCOMPARE(view.state(2), QueueView::RowState::Done);
    QCOMPARE(view.result(2), fight + "/Horn.asf");
    QCOMPARE(written.count(), 2);
    // The rows say it in the player's words; the full paths are in their tooltips.
    QCOMPARE(table->item(0, 6)->text(), QString("Written: Anthem.asf in Goal (home)"));
    QCOMPARE(table->item(1, 6)->text(), QString("Unknown file format in bad.mp3"));
    QCOMPARE(table->item(2, 6)->text(),
             QString("Written: Horn.asf in Fight. The WAV file is cut short: reading "
                     "the 131300 sample frames present of 132300 announced."));

    // Only the ditties remain; no work folder or temporary file is left in either situation.
    QCOMPARE(entriesof(goal), QStringList{"Anthem.asf"});
    QCOMPARE(entriesof(fight), QStringList{"Horn.asf"});
    const std::vector<LibraryEntry> anthem = library_scan(goal.toStdString());
    QCOMPARE(anthem.size(), size_t{1});
    QVERIFY(anthem[0].error.empty());
    QCOMPARE(anthem[0].reverb, 40);
    // 0.5 s to 1.5 s at 44100 Hz is 44100 frames, which shows that "1.5" was read as seconds.
    QCOMPARE(anthem[0].frames, int64_t{44100});  // 0.5 s to 1.5 s
    QCOMPARE(view.item(0).startms, int64_t{500});
    QCOMPARE(view.item(0).endms, int64_t{1500});
    const std::vector<LibraryEntry> hornentry = library_scan(fight.toStdString());
    QCOMPARE(hornentry.size(), size_t{1});
    QCOMPARE(hornentry[0].frames, int64_t{44100 * 3 - 1000});
    // The horn row kept its default reverb of 64.
    QCOMPARE(hornentry[0].reverb, 64);
  }

  void rowsThatCannotRunFailWithTheReasonAndTheOthersGoOn() {
    // A unique name: a row without a folder must not write "/<name>.asf" or into the current folder.
    const QString stray = QFileInfo(dir_->path()).fileName() + "-stray";
    QDir().mkpath(path("cwd"));
    const QString before = QDir::currentPath();
    // An empty current folder catches any write made relative to it; the guard restores the old
    // folder and removes a stray file at the root.
    QDir::setCurrent(path("cwd"));
    auto back = qScopeGuard([&] {
      QDir::setCurrent(before);
      QFile::remove("/" + stray + ".asf");
    });
    QueueView view;
    view.setprogram(QUILLON_EXE);
    // One row has no folder, one has a folder that does not exist, and one is good; only the good
    // one imports.
    view.additems({itemof(music(stray + ".wav"), ""), itemof(music("Anthem.wav"), path("no/such/folder")),
                   itemof(music("Horn.wav"), situation("GENERIC"))});
    QCOMPARE(run(view), (QList<QVariant>{1, 2, 0}));
    QCOMPARE(view.result(0), QString("Please select an output folder"));
    QVERIFY2(view.result(1).startsWith("Could not write in " + path("no/such/folder")),
             qPrintable(view.result(1)));
    QCOMPARE(view.state(2), QueueView::RowState::Done);
    QVERIFY(!QFile::exists("/" + stray + ".asf"));
    QCOMPARE(entriesof(path("cwd")), QStringList{});

    QueueView missing;
    // A program that cannot start fails its row with the reason and writes nothing into the
    // target.
    missing.setprogram(path("no-such-program"));
    missing.additems({itemof(music("Anthem.wav"), situation("FIGHT"))});
    QCOMPARE(run(missing), (QList<QVariant>{0, 1, 0}));
    QVERIFY2(missing.result(0).startsWith("Could not start "), qPrintable(missing.result(0)));
    QCOMPARE(missing.summary(), QString("Imported 0 of 1 file; 1 failed (the row says why)."));
    QCOMPARE(entriesof(situation("FIGHT")), QStringList{});
  }

  void aDittyThatIsThereIsReplacedKeptOrSkippedAsAnswered() {
    struct Case {
      const char* name;
      ReplaceChoice choice;
      QStringList after;
      QList<QVariant> counts;
      bool oldkept;
    };
    // For each choice: the folder's listing afterwards, the counts, and whether the old file's
    // contents survive.
    const Case cases[] = {
        {"replace", ReplaceChoice::Replace, {"anthem.ASF"}, {1, 0, 0}, false},
        {"keep both", ReplaceChoice::KeepBoth, {"anthem (2).ASF", "anthem.ASF"}, {1, 0, 0}, true},
        {"skip", ReplaceChoice::Skip, {"anthem.ASF"}, {0, 0, 1}, true},
    };
    const QString input = music("in/Anthem.wav");
    const QString goal = situation("GOAL_HOME");
    for (const Case& c : cases) {
      asked_.clear();
      // The folder is emptied between cases so each one starts with only the old ditty.
      for (const QString& name : entriesof(goal)) QFile::remove(goal + "/" + name);
      // The game's folders come from Windows: the same name in other letters is the same ditty.
      QFile old(goal + "/anthem.ASF");
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("the old ditty");
      old.close();
      answer(c.choice);
      QueueView view;
      view.setprogram(QUILLON_EXE);
      view.setuserfolder(user_);
      view.additems({itemof(input, goal)});
      QCOMPARE(run(view), c.counts);
      QCOMPARE(asked_.size(), size_t{1});
      // The question names the file with its letters as they are on disk.
      QCOMPARE(asked_[0].existingpath, goal + "/anthem.ASF");
      QVERIFY2(asked_[0].text.contains("\u201canthem\u201d in Goal (home)"), qPrintable(asked_[0].text));
      // The keep-both name is built from the existing stem: "anthem (2)".
      QVERIFY2(asked_[0].text.contains("\u201canthem (2)\u201d"), qPrintable(asked_[0].text));
      // With a single row there is nothing else to apply the answer to, so "the same for all" is
      // not offered.
      QVERIFY(!asked_[0].offerall);
      QCOMPARE(entriesof(goal), c.after);
      QCOMPARE(slurp(goal + "/anthem.ASF") == "the old ditty", c.oldkept);
      if (c.choice == ReplaceChoice::Skip) QVERIFY(view.result(0).startsWith("Skipped"));
    }
  }

  // Keep both, ticked for all: one question covers both clashes with old files.
  void oneAnswerForAllAndRowsOfTheSameNameKeepEveryDitty() {
    const QString goal = situation("GOAL_HOME");
    for (const char* name : {"One.asf", "Two.asf"}) {
      QFile f(goal + "/" + name);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("old");
    }
    answer(ReplaceChoice::KeepBoth, true);
    QueueView view;
    view.setprogram(QUILLON_EXE);
    view.setuserfolder(user_);
    view.setjobs(2);
    // Two songs of one name from two folders: neither takes the other's place, unasked.
    view.additems({itemof(music("a/One.wav"), goal), itemof(music("b/Two.wav"), goal),
                   itemof(music("a/Song.wav"), goal), itemof(music("b/Song.wav"), goal)});
    QCOMPARE(run(view), (QList<QVariant>{4, 0, 0}));
    // Only one question is asked because its answer, ticked for all, also settles Two.
    QCOMPARE(asked_.size(), size_t{1});
    QVERIFY(asked_[0].offerall);
    QCOMPARE(entriesof(goal),
             (QStringList{"One (2).asf", "One.asf", "Song (2).asf", "Song.asf", "Two (2).asf", "Two.asf"}));
    QCOMPARE(slurp(goal + "/One.asf"), QString("old"));
    QCOMPARE(slurp(goal + "/Two.asf"), QString("old"));
  }

  void aNameTakenWhileTheImportRunsIsNotReplaced() {
    const QString goal = situation("GOAL_AWAY");
    QueueView view;
    view.setprogram(QUILLON_EXE);
    view.additems({itemof(music("Anthem.wav"), goal)});
    QSignalSpy done(&view, &QueueView::finished);
    view.start();
    // Nothing was there to ask about when the queue started; something else writes it now.
    QFile other(goal + "/Anthem.asf");
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("written by someone else");
    other.close();
    QVERIFY(done.wait(120000));
    QCOMPARE(done.takeFirst(), (QList<QVariant>{1, 0, 0}));
    QVERIFY(asked_.empty());
    QCOMPARE(entriesof(goal), (QStringList{"Anthem (2).asf", "Anthem.asf"}));
    QCOMPARE(slurp(goal + "/Anthem.asf"), QString("written by someone else"));
    // The row's result is the path that was actually written.
    QCOMPARE(view.result(0), goal + "/Anthem (2).asf");
  }

  void theQuestionBoxAnswersByItsButtons() {
    const QString goal = situation("PEN_AWAY");
    struct Case {
      const char* button;
      ReplaceChoice choice;
      bool tick;
    };
    const Case cases[] = {
        {"replace", ReplaceChoice::Replace, true},
        {"keepboth", ReplaceChoice::KeepBoth, false},
        {"skip", ReplaceChoice::Skip, true},
    };
    for (const Case& c : cases) {
      QString seen;
      // The zero timer fires inside the modal box's event loop; it records the texts, sets the
      // checkbox by its object name and clicks the button named for the case.
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen = box->text() + " | " + box->informativeText();
        if (auto* all = box->findChild<QCheckBox*>("forall")) all->setChecked(c.tick);
        box->findChild<QPushButton*>(c.button)->click();
      });
      // forall starts as the opposite of the tick, so a match afterwards shows the box wrote it.
      bool forall = !c.tick;
      QCOMPARE(replace_ask(nullptr, goal + "/Rocket Anthem.asf", &forall), c.choice);
      QCOMPARE(forall, c.tick);
      QCOMPARE(
          seen,
          QString("There is already a ditty \u201cRocket Anthem\u201d in Penalty (away). | Replace it with "
                  "the new one, keep both (the new one as \u201cRocket Anthem (2)\u201d), or skip the new "
                  "one?"));
    }
    // Closed without an answer, nothing is replaced.
    QTimer::singleShot(0, [] {
      // Escape closes the box with no button pressed, and that counts as Skip.
      if (QWidget* box = QApplication::activeModalWidget()) QTest::keyClick(box, Qt::Key_Escape);
    });
    // No pointer is given for "the same for all", and the path lies outside any situation folder.
    QCOMPARE(replace_ask(nullptr, path("elsewhere/Tune.asf")), ReplaceChoice::Skip);
  }

  void theGameFolderChooserNamesEachPlace() {
    const std::vector<GameFolder> found = {
        {"/h/Documents", "/h/Documents/KRV 2003/USER", "Documents folder"},
        {"/h/.wine/drive_c/users/joe/Documents", "/h/.wine/drive_c/users/joe/Documents/KRV 2003/USER",
         "Wine prefix ~/.wine"},
        {"/h/s/pfx/drive_c/users/steamuser/Documents",
         "/h/s/pfx/drive_c/users/steamuser/Documents/krv 2003/user", "Steam prefix 12345"},
    };
    int shown = 0;
    QStringList texts;
    int pick = -1;
    // Stands in for running the dialog: it records the first line of each place, then rejects when
    // `pick` is negative or accepts with row `pick` selected.
    window_setchooserwatcher([&](QDialog* chooser) {
      ++shown;
      auto* list = chooser->findChild<QListWidget*>("places");
      texts.clear();
      for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text().section('\n', 0, 0);
      if (pick < 0) {
        chooser->reject();
        return;
      }
      list->setCurrentRow(pick);
      chooser->accept();
    });
    // The guard removes the watcher even when a comparison fails early.
    auto guard = qScopeGuard([] { window_setchooserwatcher(nullptr); });
    pick = 2;
    // The chosen entry's first field, its Documents folder, is returned rather than its USER
    // folder.
    QCOMPARE(gamefolder_choose(nullptr, found), QString("/h/s/pfx/drive_c/users/steamuser/Documents"));
    QCOMPARE(texts, (QStringList{"Documents folder", "Wine prefix ~/.wine", "Steam prefix 12345"}));
    pick = -1;
    // A rejected chooser gives an empty string.
    QCOMPARE(gamefolder_choose(nullptr, found), QString());
    // One place or none: nothing to ask.
    QCOMPARE(gamefolder_choose(nullptr, {found[1]}), QString("/h/.wine/drive_c/users/joe/Documents"));
    QCOMPARE(gamefolder_choose(nullptr, {}), QString());
    // Only the two calls with more than one place showed the chooser.
    QCOMPARE(shown, 2);
  }

  // A window killed mid-queue leaves its work folder: the next queue into that folder removes it
  // once its window is gone and nothing in it has changed for an hour, and only then.
  void workFoldersLeftByAnEndedWindowGo() {
    namespace fs = std::filesystem;
    const QString goal = situation("GENERIC");
    // Each work folder holds a half-written file; `old` moves both the file and the folder two
    // hours back, past the one-hour limit.
    const auto make = [&](const QString& name, bool old) {
      const fs::path work = (goal + "/" + name).toStdString();
      fs::create_directories(work);
      std::ofstream(work / "Anthem.asf.tmp") << "half a ditty";
      if (!old) return;
      const auto then = fs::file_time_type::clock::now() - std::chrono::hours(2);
      fs::last_write_time(work / "Anthem.asf.tmp", then);
      fs::last_write_time(work, then);
    };
    // The name carries this process's id, so its window counts as alive.
    const QString ours = QString(".quillon-queue-%1-live00").arg(QCoreApplication::applicationPid());
    make(".quillon-queue-2147483647-gone00", true);   // window gone, untouched: removed
    make(".quillon-queue-2147483646-busy00", false);  // window gone, but written a moment ago
    make(ours, true);                                 // this window's own
    make(".quillon-queue-other0", true);              // not named by a window
    QueueView view;
    view.setprogram(QUILLON_EXE);
    view.setuserfolder(user_);
    view.additems({itemof(music("Short.wav"), goal)});
    QCOMPARE(run(view), (QList<QVariant>{1, 0, 0}));
    QStringList left = entriesof(goal),
                expected{".quillon-queue-2147483646-busy00", ours, ".quillon-queue-other0", "Short.asf"};
    // Both lists are sorted the same way because where `ours` falls depends on the process id.
    left.sort();
    expected.sort();
    QCOMPARE(left, expected);
  }

  void escapeStopsTheQueueAndLeavesNothing() {
    const QString goal = situation("GENERIC");
    // Long enough that the first import is still at work when Escape comes.
    const QString longsong = music("Long.wav", 44100 * 240);
    QueueView view;
    view.setprogram(QUILLON_EXE);
    view.setuserfolder(user_);
    // One job, so the second row is still waiting when the queue is stopped.
    view.setjobs(1);
    QueueItem levelled = itemof(longsong, goal);
    levelled.loudness = true;
    view.additems({levelled, itemof(music("Short.wav"), goal)});
    QSignalSpy done(&view, &QueueView::finished);
    view.start();
    QVERIFY(view.running());
    // The child is at work once it has reported its first step.
    QTRY_VERIFY_WITH_TIMEOUT(view.result(0) != "Starting...", 60000);
    QCOMPARE(view.state(0), QueueView::RowState::Running);
    QCOMPARE(entriesof(goal).size(), qsizetype{1});  // its private work folder
    // Stopping is synchronous: once the key is handled, the queue has stopped and `finished` has
    // been emitted exactly once.
    QTest::keyClick(&view, Qt::Key_Escape);
    QVERIFY(!view.running());
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.takeFirst(), (QList<QVariant>{0, 0, 0}));
    QCOMPARE(view.summary(), QString("Stopped: imported 0 of 2 files."));
    QCOMPARE(view.state(0), QueueView::RowState::Cancelled);
    QCOMPARE(view.state(1), QueueView::RowState::Cancelled);
    // The running child's work folder is gone too.
    QCOMPARE(entriesof(goal), QStringList{});

    // Emptied, the view takes a new queue.
    view.clear();
    view.additems({itemof(music("Short.wav"), goal)});
    QCOMPARE(run(view), (QList<QVariant>{1, 0, 0}));
    QCOMPARE(entriesof(goal), QStringList{"Short.asf"});
  }
};

int main(int argc, char** argv) {
  // The widgets need a QApplication; qExec runs every private slot as a test, wrapped in init()
  // and cleanup().
  QApplication app(argc, argv);
  QueueTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "queue_qtest.moc"
