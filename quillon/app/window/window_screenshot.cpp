// Takes PNG pictures of the main window (the workshop with a library of several ditties) and of
// the help dialog as the display shows them, in a light and a dark palette, for review:
// `quillon_screenshot OUTDIR [SUFFIX]` (scripts/screenshot.sh runs it under Xvfb at 1x and 2x).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "quillon/app/import.h"
#include "quillon/app/window/libraryview.h"
#include "quillon/app/window/queue_screenshots.h"
#include "quillon/app/window/waveformview.h"
#include "quillon/app/window/window.h"
#include "quillon/app/window/window_help.h"
#include "quillon/app/window/window_icons.h"

namespace {

// Pumps events for a fixed 700 ms in 50 ms slices, so that layout, painting and the window manager
// have caught up before a grab.
void settle() {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 700) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Grabs the window's own area from the screen it sits on, as the display shows it; the result line
// is printed whether or not the grab or save worked, and false means either failed.
bool shoot(QWidget& w, const QString& file) {
  w.show();
  w.raise();
  w.activateWindow();
  settle();
  const QPixmap shot = w.screen()->grabWindow(w.winId());
  const bool ok = !shot.isNull() && shot.save(file, "PNG");
  std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(file), shot.width(), shot.height());
  return ok;
}

// A song-like WAV of `seconds` at `level` (0..1), for the fixtures.
void writesong(const std::string& path, double seconds, double level) {
  // Mono 16-bit PCM at 22050 Hz, and the frame count is truncated: 28 s gives 617400 frames and
  // 1234800 data bytes.
  const int rate = 22050, frames = static_cast<int>(rate * seconds);
  // The four dots hold the place of the RIFF size, which is patched once the whole buffer is
  // known.
  std::string b = "RIFF....WAVEfmt ";
  // Appends the low `n` bytes of `v`, least significant first, as WAV requires.
  const auto put = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The fmt chunk: size 16, PCM, one channel, the rate, a byte rate of two bytes per frame, a
  // block of 2 and 16 bits.
  put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
  b += "data";
  put(frames * 2, 4);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The two sines multiply to -1..1, so the envelope swings between 0 and 1 and gives the loud
    // and quiet stretches.
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t) * std::sin(2 * M_PI * 0.13 * t);
    const double v = env * (0.7 * std::sin(2 * M_PI * 196 * t) + 0.3 * std::sin(2 * M_PI * 587 * t));
    // |v| is at most 1, so level 0.95 peaks at 28500 and stays inside int16; only the low two
    // bytes of the sign-extended value are written.
    put(static_cast<uint32_t>(static_cast<int16_t>(level * 30000 * v)), 2);
  }
  // The RIFF size counts everything after the "RIFF" tag and the size field itself.
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>(riff >> (8 * i));
  std::ofstream(path, std::ios::binary) << b;
}

// Ditties of several lengths, reverbs and levels, as a player's Goal (home) might hold.
void makeditties(const QTemporaryDir& home) {
  const QString goal = home.filePath("Documents/KRV 2003/USER/ditties/GOAL_HOME");
  QDir().mkpath(goal);
  const struct {
    const char* name;
    double seconds, level;
    int reverb;
  } ditties[] = {
      {"Rocket Anthem", 28, 0.5, 64},
      {"Horn and Crowd", 12, 0.95, 40},
      {"Organ Charge", 9, 0.12, 80},
      {"Victory Lap", 21, 0.45, 64},
  };
  for (const auto& d : ditties) {
    // A single scratch WAV is overwritten for each ditty before it is imported into the Goal
    // (home) folder.
    const std::string wav = home.filePath("song.wav").toStdString();
    writesong(wav, d.seconds, d.level);
    const std::string out = (goal + "/" + d.name + ".asf").toStdString();
    import_ditty(wav.c_str(), out.c_str(), d.reverb, 0);
  }
  // A file with the stream extension but HTML content, so the library has an entry it cannot read.
  QFile broken(goal + "/Old download.asf");
  if (broken.open(QIODevice::WriteOnly)) broken.write("<html>404</html>");
}

// Disabled text of all three kinds is set to one grey, so greyed controls stay distinct on the
// dark ground.
QPalette darkpalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
  p.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Base, QColor(0x1f, 0x20, 0x23));
  p.setColor(QPalette::AlternateBase, QColor(0x27, 0x29, 0x2d));
  p.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8c, 0x90));
  p.setColor(QPalette::Button, QColor(0x35, 0x37, 0x3b));
  p.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Highlight, QColor(0x3d, 0x7a, 0xd6));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0x35, 0x37, 0x3b));
  p.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x70, 0x70, 0x70));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x70));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x70, 0x70));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication::setApplicationName("quillon");
  QApplication::setDesktopFileName("quillon");
  QApplication app(argc, argv);
  // Checked after QApplication is built, because its constructor strips Qt's own options from argc
  // and argv.
  if (argc < 2 || argc > 3) {
    std::fputs("usage: quillon_screenshot OUTDIR [SUFFIX]\n", stderr);
    return 2;
  }
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setWindowIcon(window_programicon());
  const QString out = QString::fromLocal8Bit(argv[1]);
  // A suffix of "2x" gives names such as quillon-window-dark-2x.png.
  const QString suffix = argc == 3 ? QString("-") + argv[2] : QString();
  QDir().mkpath(out);
  QTemporaryDir home;  // the folder tree goes into a scratch documents folder
  // Settings and the loudness cache go to the scratch folder, so each run starts from defaults.
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
  makeditties(home);
  const QString songwav = home.filePath("Music/Chorus.wav");
  QDir().mkpath(home.filePath("Music"));
  writesong(songwav.toStdString(), 95, 0.6);

  bool ok = true;
  // The window is built anew on each pass, so it starts under the palette just set.
  for (const bool dark : {false, true}) {
    QApplication::setPalette(dark ? darkpalette() : QApplication::style()->standardPalette());
    const QString look = dark ? "-dark" : "-light";
    QuilWindow window(home.filePath("Documents"));
    window.setmeter(QUILLON_EXE);
    window.resize(window.sizeHint().expandedTo(QSize(980, 640)));
    static_cast<QLineEdit*>(window.control(ID_INPUT))->setText(songwav);
    auto* tree = static_cast<QTreeWidget*>(window.control(ID_SITUATIONS));
    // If the item is not found, value(0) is null and no situation is current.
    tree->setCurrentItem(tree->findItems("Goal (home)", Qt::MatchExactly | Qt::MatchRecursive).value(0));
    // Loudness fills in from the background measurement.
    QElapsedTimer t;
    t.start();
    // Both waits use the same timer, so the 40 s limit below counts from the start of this pass,
    // not from here.
    while (!window.library()->measured() && t.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    window.library()->select(home.filePath("Documents/KRV 2003/USER/ditties/GOAL_HOME/Rocket Anthem.asf"));
    // The song's waveform with a part of it chosen.
    window.panel()->setinput(songwav);
    while (!window.panel()->loaded() && t.elapsed() < 40000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    window.panel()->setselection(41200, 71200);
    // `shoot` comes before `&& ok`, so every picture is still taken after an earlier failure.
    ok = shoot(window, out + "/quillon-window" + look + suffix + ".png") && ok;
    HelpDialog help(&window);
    ok = shoot(help, out + "/quillon-help" + look + suffix + ".png") && ok;
    help.findChild<QListWidget*>()->setCurrentRow(1);  // Importing
    ok = shoot(help, out + "/quillon-help-importing" + look + suffix + ".png") && ok;
    // The queue, the replace question and the game folder chooser, named like the others.
    QTemporaryDir others;
    queue_screenshots(others.path());
    for (const QString& name : QDir(others.path()).entryList({"*.png"})) {
      // chopped(4) drops ".png", so "queue.png" becomes queue-light plus the suffix; the target is
      // removed first because QFile::rename does not overwrite.
      const QString target = out + "/" + QString(name).chopped(4) + look + suffix + ".png";
      QFile::remove(target);
      ok = QFile::rename(others.filePath(name), target) && ok;
    }
  }
  // The exit status is 1 if any picture or rename failed, and 2 for bad arguments.
  return ok ? 0 : 1;
}
