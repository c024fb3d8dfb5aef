// The selection panel on the offscreen platform: the waveform of generated files made by the
// real quillon, the handles dragged with the mouse, times typed and nudged, "Trim silence" against
// the import's --trim, Cancel, and the reasons of inputs that cannot be read.
#include <signal.h>
#include <sys/stat.h>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <fstream>

#include "quillon/app/apptest.h"
#include "quillon/app/window/waveformview.h"

namespace {

constexpr int kRate = 44100;

// 0.5 s of silence, 2 s of a 441 Hz tone, 0.7 s of silence: 3.2 s of stereo.
void writetone(const QString& path) {
  const int frames = kRate * 32 / 10, from = kRate / 2, to = kRate * 25 / 10;
  apptest::writewav(path.toStdString(), frames, 2, kRate, [&](int i, int c) {
    if (i < from || i >= to) return 0;
    return static_cast<int>(std::lround((c == 0 ? 12000 : 6000) * std::sin(2 * M_PI * 441.0 * i / kRate)));
  });
}

class WaveformTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  SelectionPanel* panel_ = nullptr;
  QString tone_;

  QString path(const QString& name) const { return dir_.filePath(name); }
  QWidget* canvas() const { return panel_->findChild<QWidget*>("waveform"); }
  QLineEdit* box(const char* name) const { return panel_->findChild<QLineEdit*>(name); }
  QString length() const { return panel_->findChild<QLabel*>("length")->text(); }

  // Where the canvas draws `ms` (its margins are 7 pixels).
  QPoint at(int64_t ms) const {
    const int w = canvas()->width() - 14;
    return QPoint(7 + static_cast<int>(std::lround(static_cast<double>(ms) * w / panel_->summary().lengthms)),
                  canvas()->height() / 3);
  }
  // How many milliseconds one pixel of the canvas spans.
  double pixelms() const {
    return static_cast<double>(panel_->summary().lengthms) / (canvas()->width() - 14);
  }

  // Decodes `file` and waits for the result.
  bool load(const QString& file) {
    QSignalSpy spy(panel_, &SelectionPanel::decoded);
    panel_->setinput(file);
    if (!spy.wait(30000)) return false;
    return spy.at(0).at(0).toBool();
  }

  // Whether the crop mark's colour (a warm orange, unlike anything else the panel draws) shows
  // in the columns around `ms`.
  bool markedat(int64_t ms) const {
    const QImage img = canvas()->grab().toImage();
    const int x0 = at(ms).x();
    for (int x = x0 - 2; x <= x0 + 2; ++x)
      for (int y = 0; y < img.height(); ++y) {
        const QColor c = img.pixelColor(x, y);
        if (c.red() > 150 && c.red() - c.blue() > 100 && c.green() < c.red() - 40) return true;
      }
    return false;
  }

  void drag(QPoint from, QPoint to) {
    QTest::mousePress(canvas(), Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(canvas(), (from + to) / 2);
    QTest::mouseMove(canvas(), to);
    QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::NoModifier, to);
  }

  void type(QLineEdit* b, const QString& text) {
    b->setFocus();
    b->selectAll();
    QTest::keyClick(b, Qt::Key_Backspace);
    QTest::keyClicks(b, text);
    QTest::keyClick(b, Qt::Key_Return);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // By default the panel runs the quillon that lies beside the program, as in the build tree.
    QCOMPARE(QFileInfo(SelectionPanel::program()).canonicalFilePath(),
             QFileInfo(QUILLON_EXE).canonicalFilePath());
    SelectionPanel::setprogram(QUILLON_EXE);
    tone_ = path("tone.wav");
    writetone(tone_);
  }

  void init() {
    panel_ = new SelectionPanel;
    panel_->resize(800, 200);
    panel_->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel_));
  }

  void cleanup() {
    delete panel_;
    panel_ = nullptr;
  }

  void decodeGivesLengthPeaksAndWholeSelection() {
    QSignalSpy changed(panel_, &SelectionPanel::selectionChanged);
    QVERIFY(load(tone_));
    QVERIFY(panel_->loaded());
    const WAVEFORM& w = panel_->summary();
    QCOMPARE(w.rate, kRate);
    QCOMPARE(w.channels, 2);
    QCOMPARE(w.frames, int64_t{kRate} * 32 / 10);
    QCOMPARE(w.lengthms, int64_t{3200});
    // The loudest block of each channel is the tone's amplitude; the first blocks are silent.
    int lhi = 0, rhi = 0;
    for (size_t b = 0; b < w.blocks(); ++b) {
      lhi = std::max<int>(lhi, w.peaks[b * 4 + 1]);
      rhi = std::max<int>(rhi, w.peaks[b * 4 + 3]);
    }
    QVERIFY(std::abs(lhi - 12000) < 150);
    QVERIFY(std::abs(rhi - 6000) < 100);
    QCOMPARE(w.peaks[0], int16_t{0});
    QCOMPARE(w.peaks[1], int16_t{0});

    QCOMPARE(panel_->startms(), int64_t{0});
    QCOMPARE(panel_->endms(), int64_t{3200});
    QCOMPARE(box("start")->text(), QString("0:00.000"));
    QCOMPARE(box("end")->text(), QString("0:03.200"));
    QCOMPARE(length(), QString("Length: 0:03.200"));
    QVERIFY(changed.count() > 0);
  }

  // A selection given while the waveform is being made is kept for it, held inside the input
  // (a queued song's selection comes back so); a new input starts from the whole of it again.
  void selectionGivenEarlyIsKept() {
    QSignalSpy spy(panel_, &SelectionPanel::decoded);
    panel_->setinput(tone_);
    panel_->setselection(1200, 9000);
    QCOMPARE(panel_->startms(), int64_t{1200});
    QVERIFY(spy.wait(30000));
    QVERIFY(panel_->loaded());
    QCOMPARE(panel_->startms(), int64_t{1200});
    QCOMPARE(panel_->endms(), int64_t{3200});
    panel_->setinput(QString());
    QVERIFY(!panel_->loaded());
    QCOMPARE(panel_->startms(), int64_t{0});
    QCOMPARE(panel_->endms(), int64_t{-1});
  }

  void handlesFollowTheMouse() {
    QVERIFY(load(tone_));
    const double tolerance = pixelms() + 1;
    // The start handle to 1 s, then the end handle to 2.5 s.
    drag(at(0), at(1000));
    QVERIFY2(std::abs(panel_->startms() - 1000) <= tolerance, qPrintable(QString::number(panel_->startms())));
    QCOMPARE(panel_->endms(), int64_t{3200});
    drag(at(3200), at(2500));
    QVERIFY(std::abs(panel_->endms() - 2500) <= tolerance);
    QCOMPARE(box("end")->text(), SelectionPanel::formattime(panel_->endms()));

    // An end dragged over the start stops just after it.
    const int64_t start = panel_->startms();
    drag(at(panel_->endms()), at(200));
    QCOMPARE(panel_->startms(), start);
    QCOMPARE(panel_->endms(), start + 10);

    // Dragging elsewhere selects a new range, whichever way the mouse goes; a click alone does not.
    drag(at(2600), at(1800));
    QVERIFY(std::abs(panel_->startms() - 1800) <= tolerance);
    QVERIFY(std::abs(panel_->endms() - 2600) <= tolerance);
    const int64_t s = panel_->startms(), e = panel_->endms();
    QTest::mouseClick(canvas(), Qt::LeftButton, Qt::NoModifier, at(300));
    QCOMPARE(panel_->startms(), s);
    QCOMPARE(panel_->endms(), e);
  }

  void typedTimesAreTakenOrShownAsInvalid() {
    QVERIFY(load(tone_));
    struct Case {
      const char* box;
      const char* text;
      int64_t start, end;  // the selection after it
      bool invalid;
    };
    const Case cases[] = {
        {"start", "0:01.250", 1250, 3200, false},
        {"end", "2.5", 1250, 2500, false},
        {"end", "0:09", 1250, 3200, false},  // past the end: the end
        {"start", " 0:00.75 ", 750, 3200, false},
        {"start", "1:7x", 750, 3200, true},
        {"start", "0:03.195", 750, 3200, true},  // too near the end
        {"start", "0:04", 750, 3200, true},
        {"end", "0:00.700", 750, 3200, true},  // before the start
        {"end", "", 750, 3200, true},
        {"start", "0:1:00", 750, 3200, true},
    };
    for (const Case& c : cases) {
      QLineEdit* b = box(c.box);
      type(b, c.text);
      const QString what = QString("%1 \"%2\"").arg(c.box, c.text);
      QVERIFY2(panel_->startms() == c.start, qPrintable(what));
      QVERIFY2(panel_->endms() == c.end, qPrintable(what));
      QVERIFY2(b->property("invalid").toBool() == c.invalid, qPrintable(what));
      // Taken text is shown in the panel's own form; refused text stays as typed.
      QCOMPARE(b->text(),
               c.invalid ? QString(c.text) : SelectionPanel::formattime(c.box[0] == 's' ? c.start : c.end));
    }
    // Moving the selection otherwise puts a valid time back into a refused box.
    panel_->setselection(500, 3000);
    QCOMPARE(box("end")->text(), QString("0:03.000"));
    QVERIFY(!box("end")->property("invalid").toBool());
  }

  void keysNudgeTheEnds() {
    QVERIFY(load(tone_));
    panel_->setselection(1000, 2000);
    struct Case {
      QWidget* target;
      Qt::Key key;
      Qt::KeyboardModifiers mods;
      int64_t start, end;
    };
    QWidget* start = box("start");
    QWidget* end = box("end");
    // A handle pushed into the other stops 10 ms short of it.
    const Case cases[] = {
        {start, Qt::Key_Up, Qt::NoModifier, 1010, 2000},
        {start, Qt::Key_PageUp, Qt::NoModifier, 1990, 2000},
        {start, Qt::Key_PageDown, Qt::NoModifier, 990, 2000},
        {start, Qt::Key_Down, Qt::NoModifier, 980, 2000},
        {end, Qt::Key_PageDown, Qt::NoModifier, 980, 1000},
        {end, Qt::Key_Up, Qt::NoModifier, 980, 1010},
        // On the waveform: the handle last moved (the end), by arrows, Shift+arrows, End, PageDown.
        {canvas(), Qt::Key_Right, Qt::NoModifier, 980, 1020},
        {canvas(), Qt::Key_Left, Qt::ShiftModifier, 980, 990},
        {canvas(), Qt::Key_End, Qt::NoModifier, 980, 3200},
        {canvas(), Qt::Key_PageDown, Qt::NoModifier, 980, 2200},
    };
    for (const Case& c : cases) {
      c.target->setFocus();
      QTest::keyClick(c.target, c.key, c.mods);
      const QString what = QString("%1 key %2: %3..%4")
                               .arg(c.target->objectName())
                               .arg(c.key, 0, 16)
                               .arg(panel_->startms())
                               .arg(panel_->endms());
      QVERIFY2(panel_->startms() == c.start && panel_->endms() == c.end, qPrintable(what));
    }
    // Home takes the start handle, once grabbed, to the beginning.
    QTest::mouseClick(canvas(), Qt::LeftButton, Qt::NoModifier, at(panel_->startms()));
    QTest::keyClick(canvas(), Qt::Key_Home);
    QCOMPARE(panel_->startms(), int64_t{0});
  }

  // "Trim silence" keeps what the import's --trim keeps.
  void trimSilenceMatchesTheImport() {
    QVERIFY(load(tone_));
    QPushButton* trim = panel_->findChild<QPushButton*>("trim");
    QTest::mouseClick(trim, Qt::LeftButton);
    const int64_t start = panel_->startms(), end = panel_->endms();
    QVERIFY2(std::abs(start - 495) <= 2 && std::abs(end - 2500) <= 2,
             qPrintable(QString("%1..%2").arg(start).arg(end)));

    QProcess p;
    p.start(QUILLON_EXE, {"import", "--trim", "--fade-in", "0", "--fade-out", "0", tone_, dir_.path()});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    p.start(QUILLON_EXE, {"info", path("tone.asf")});
    QVERIFY(p.waitForFinished(60000));
    const QString info = p.readAllStandardOutput();
    const QRegularExpressionMatch m = QRegularExpression(R"((\d+) frames)").match(info);
    QVERIFY2(m.hasMatch(), qPrintable(info));
    const double importedms = m.captured(1).toDouble() * 1000 / kRate;
    QVERIFY2(std::abs(importedms - static_cast<double>(end - start)) <= 1.0,
             qPrintable(QString("import keeps %1 ms, the selection %2 ms").arg(importedms).arg(end - start)));

    // A selection that already lies inside the sound is left alone.
    panel_->setselection(1000, 2000);
    panel_->trimsilence();
    QCOMPARE(panel_->startms(), int64_t{1000});
    QCOMPARE(panel_->endms(), int64_t{2000});
  }

  // The crop limit is measured from the selection's start; the length says what Crop keeps.
  void cropLimitFollowsTheSelection() {
    const QString song = path("long.wav");
    apptest::writewav(song.toStdString(), 8000 * 75, 2, 8000,
                      [](int i, int c) { return (i * 37 + c * 11) % 2000 - 1000; });
    QVERIFY(load(song));
    QCOMPARE(panel_->cropms(), int64_t{70000});
    QCOMPARE(length(), QString("Length: 1:15.000"));
    QVERIFY(!markedat(70000));
    panel_->setcrop(true);
    QCOMPARE(length(), QString("Length: 1:15.000  (Crop keeps 1:10.000)"));
    QVERIFY(markedat(70000));
    // From a later start the limit moves with it: here past the input's end, so no mark.
    panel_->setselection(4000, 75000);
    QCOMPARE(length(), QString("Length: 1:11.000  (Crop keeps 1:10.000)"));
    QVERIFY(markedat(74000));
    QVERIFY(!markedat(70000));
    panel_->setselection(10000, 75000);
    QCOMPARE(length(), QString("Length: 1:05.000"));
    QVERIFY(!markedat(74000) && !markedat(70000));
    panel_->setcrop(false);
    panel_->setselection(0, 75000);
    QCOMPARE(length(), QString("Length: 1:15.000"));
    QVERIFY(!markedat(70000));
  }

  // The play head is a line across the lanes at its time, and -1 takes it away.
  void playheadIsDrawnWhereAsked() {
    QVERIFY(load(tone_));
    const auto dark = [this](int64_t ms) {
      const QImage img = canvas()->grab().toImage();
      const QColor text = canvas()->palette().color(QPalette::Text);
      int n = 0;
      for (int y = 0; y < img.height() - 20; ++y) n += img.pixelColor(at(ms).x(), y) == text;
      return n;
    };
    const int lanes = canvas()->height() - 20;
    QCOMPARE(dark(2900), 0);  // silence: only the background and the centre line
    panel_->setplayhead(2900);
    QVERIFY2(dark(2900) > lanes / 2, qPrintable(QString::number(dark(2900))));
    panel_->setplayhead(-1);
    QCOMPARE(panel_->playhead(), int64_t{-1});
    QCOMPARE(dark(2900), 0);
  }

  void cancelStopsTheDecode() {
    // A named pipe that nobody writes holds the child in its read until it is killed.
    const QString pipe = path("held.wav");
    QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QSignalSpy spy(panel_, &SelectionPanel::decoded);
    panel_->setinput(pipe);
    QVERIFY(panel_->decoding());
    QProcess* child = panel_->findChild<QProcess*>();
    QVERIFY(child);
    QTRY_VERIFY(child->state() == QProcess::Running);
    const qint64 pid = child->processId();
    QVERIFY(panel_->findChild<QProgressBar*>("busy")->isVisible());
    QTest::mouseClick(panel_->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    QVERIFY(!panel_->decoding());
    QVERIFY(!panel_->loaded());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), false);
    QCOMPARE(spy.at(0).at(1).toString(), QString());
    // The child is gone (killed and reaped), so nothing more can arrive.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(static_cast<pid_t>(pid), 0) != 0, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 1);
    QVERIFY(!panel_->findChild<QProgressBar*>("busy")->isVisible());
    // A child that dies on its own is a failure with a reason, never a waveform.
    spy.clear();
    panel_->setinput(QString());
    panel_->setinput(pipe);
    child = panel_->findChildren<QProcess*>().last();  // the one just started
    QTRY_VERIFY(child->state() == QProcess::Running);
    QCOMPARE(::kill(static_cast<pid_t>(child->processId()), SIGKILL), 0);
    QVERIFY(spy.wait(30000));
    QCOMPARE(spy.at(0).at(0).toBool(), false);
    QVERIFY(spy.at(0).at(1).toString().contains("stopped unexpectedly"));
    QVERIFY(!panel_->loaded());
    // A file after it decodes in full.
    QVERIFY(load(tone_));
    QCOMPARE(panel_->summary().lengthms, int64_t{3200});
  }

  void unreadableInputsReportTheirReason() {
    const QString text = path("notes.mp3"), garbled = path("garbled.wav"), missing = path("missing.wav");
    std::ofstream(text.toStdString()) << "not music, only words\n";
    // A RIFF header whose format chunk claims a length far past the file.
    std::ofstream(garbled.toStdString(), std::ios::binary)
        << std::string("RIFF\x24\0\0\0WAVEfmt \xff\xff\xff\x7f", 20) << std::string(16, '\x01');
    struct Case {
      QString file, message;  // the reason starts so
    };
    const Case cases[] = {
        {missing, "Could not open " + missing + " for reading"},
        {text, "Unknown file format in " + text},
        {garbled, ""},
    };
    for (const Case& c : cases) {
      QSignalSpy spy(panel_, &SelectionPanel::decoded);
      panel_->setinput(c.file);
      QVERIFY(spy.wait(30000));
      QCOMPARE(spy.at(0).at(0).toBool(), false);
      const QString why = spy.at(0).at(1).toString();
      QVERIFY2(!why.isEmpty() && why.startsWith(c.message), qPrintable(why));
      QVERIFY(!panel_->loaded());
      QVERIFY(!panel_->findChild<QPushButton*>("trim")->isEnabled());
    }
    // A program that cannot be started says so too.
    SelectionPanel::setprogram(path("no-such-program"));
    QSignalSpy spy(panel_, &SelectionPanel::decoded);
    panel_->setinput(tone_);
    QCOMPARE(spy.count(), 0);  // reported from the event loop, as every other outcome
    QVERIFY(spy.wait(30000));
    SelectionPanel::setprogram(QUILLON_EXE);
    QCOMPARE(spy.at(0).at(0).toBool(), false);
    QVERIFY(spy.at(0).at(1).toString().startsWith("Could not start"));
  }
};

}  // namespace

QTEST_MAIN(WaveformTest)
#include "waveform_qtest.moc"
