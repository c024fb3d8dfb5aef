// Takes PNG pictures of braxel-window for review: the tree with a nested pack, a thumbnail grid,
// a full picture and the replace preview. `braxel_screenshot OUTDIR [SUFFIX] [--dark]`
// (scripts/screenshot.sh runs it under Xvfb). The packs shown are made here with braxel's own
// builders.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QScreen>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "braxel/cli/shpi_fixtures.h"
#include "braxel/window/dialogs_screenshots.h"
#include "braxel/window/mainwindow.h"
#include "braxel/window/pictureview.h"
#include "braxel/window/replacedialog.h"

namespace {

using pack_fixtures::Bytes;

// Keeps handling events for `ms` milliseconds, in slices of at most 50 ms, so that painting,
// layout and background work queued on the event loop can run before a grab. A plain sleep would
// block all of it.
void settle(int ms = 700) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Shows, raises and activates the widget, waits for it to settle, then grabs its window from its
// own screen by window id. It prints "wrote" or "FAILED" with the size (a null grab prints 0x0)
// and returns false when the grab is null or the PNG cannot be saved.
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

// A 32-bit picture with alpha: a round face in the pack's colours on a clear background.
Bytes face_block(int size, int hue) {
  Bytes pixels;
  // The face's radius sits one pixel inside half the size: for size 64, r is 31.
  const double r = size / 2.0 - 1;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // The offsets are measured from pixel centres: with size 64, pixel (0,0) has dx = dy =
      // -31.5.
      const double dx = x - size / 2.0 + 0.5, dy = y - size / 2.0 + 0.5;
      const double d = std::sqrt(dx * dx + dy * dy);
      // The hue turns 3 degrees and the value drops 2 for each pixel of distance from the centre.
      // At d = 10 that is hue + 30 and value 210, and the modulo wraps hues past 359.
      QColor c = QColor::fromHsv((hue + static_cast<int>(d * 3)) % 360, 140, 230 - static_cast<int>(d * 2));
      // The eyes are two small boxes a quarter radius above the centre, at ±0.35r across, each
      // 0.12r from its middle.
      const bool eye = std::abs(dy + r * 0.25) < r * 0.12 && std::abs(std::abs(dx) - r * 0.35) < r * 0.12;
      const bool mouth = std::abs(dy - r * 0.4) < r * 0.07 && std::abs(dx) < r * 0.4;
      if (eye || mouth) c = QColor(30, 30, 40);
      // The alpha is opaque inside r, half for a one-pixel rim, and clear beyond, which gives the
      // circle a soft edge.
      const int alpha = d < r ? 255 : d < r + 1 ? 128 : 0;
      // Each pixel is four bytes in the order blue, green, red, alpha, written row by row.
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(c.blue()), static_cast<std::uint8_t>(c.green()),
                                   static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(alpha)});
    }
  return shpi_fixtures::image_block(0x7D, size, size, pixels);
}

// An 8-bit picture with its own palette: a jersey stripe pattern.
Bytes stripe_block(int width, int height) {
  // All 256 entries are filled: index 0 is black, 1 to 3 are the stripe colours, and the rest form
  // a ramp.
  std::vector<shpi_fixtures::Colour> colours(256, {0, 0, 0});
  colours[1] = {200, 30, 40};
  colours[2] = {240, 240, 240};
  colours[3] = {20, 40, 120};
  for (int i = 4; i < 256; ++i)
    colours[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 2),
                                            80};
  Bytes pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels.push_back(static_cast<std::uint8_t>(1 + ((y / 6) % 3)));
  return shpi_fixtures::image_block(0x7B, width, height, pixels, shpi_fixtures::palette_block(colours));
}

Bytes faces_pack(int count) {
  pack_fixtures::Files entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(
        {QStringLiteral("F%1").arg(i, 3, 10, QChar('0')).toStdString(), face_block(64, i * 37)});
  // Each pack holds `count` faces plus JRSY and !dat, so `count` + 2 entries.
  entries.push_back({"JRSY", stripe_block(96, 48)});
  entries.push_back({"!dat", pack_fixtures::text("team 12")});
  return shpi_fixtures::shpi_pack("FACE", entries);
}

// When the file cannot be opened nothing is written and nothing is reported, and the later
// openFile of that path then fails.
void write(const QString& path, const Bytes& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly))
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

void dark_palette() {
  // The palette is set under the Fusion style, and the disabled colours for the three text roles
  // are set to grey.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  p.setColor(QPalette::Window, QColor(45, 45, 48));
  p.setColor(QPalette::WindowText, QColor(230, 230, 230));
  p.setColor(QPalette::Base, QColor(30, 30, 32));
  p.setColor(QPalette::AlternateBase, QColor(50, 50, 54));
  p.setColor(QPalette::Text, QColor(230, 230, 230));
  p.setColor(QPalette::Button, QColor(55, 55, 58));
  p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
  p.setColor(QPalette::Highlight, QColor(60, 110, 190));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
  p.setColor(QPalette::ToolTipText, QColor(230, 230, 230));
  p.setColor(QPalette::Mid, QColor(90, 90, 95));
  p.setColor(QPalette::PlaceholderText, QColor(150, 150, 155));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(120, 120, 125));
  QApplication::setPalette(p);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication::setOrganizationName(QStringLiteral("braxel"));
  QApplication::setApplicationName(QStringLiteral("braxel-window-screenshot"));
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fputs("usage: braxel_screenshot OUTDIR [SUFFIX] [--dark]\n", stderr);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  // The second argument is the suffix unless it is --dark, so `OUTDIR --dark` gives no suffix.
  // --dark is looked for in every argument from the second on.
  const QString suffix =
      argc > 2 && std::strcmp(argv[2], "--dark") != 0 ? QString::fromLocal8Bit(argv[2]) : QString();
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--dark") == 0) dark_palette();
  QDir().mkpath(out);
  QTemporaryDir work;
  // The window's settings are read from and written to the run's own temporary folder, so each run
  // starts from the same settings.
  qputenv("XDG_CONFIG_HOME", work.filePath(QStringLiteral("config")).toLocal8Bit());
  const QString archive = work.filePath(QStringLiteral("FACES01.VIV"));
  // The archive holds two image packs (12 and 3 faces), a text file, 3000 bytes of 0x5A and a
  // nested archive.
  write(archive,
        pack_fixtures::bigf(
            {{"FAC00001.FSH", faces_pack(12)},
             {"FAC00002.FSH", faces_pack(3)},
             {"readme.txt",
              pack_fixtures::text("Faces for the home team.\nReplace a face by dropping a picture on it.\n")},
             {"crowd.dat", Bytes(3000, 0x5A)},
             {"rosters.viv", pack_fixtures::bigf({{"home.txt", pack_fixtures::text("1 Goalie\n")}})}}));
  // A photo larger than the face it replaces, as players' photos are.
  QImage photo(80, 72, QImage::Format_RGB32);
  // The photo is a white frame 8 pixels wide around a 64 × 56 hue gradient.
  photo.fill(QColor(250, 250, 250));
  for (int y = 8; y < 64; ++y)
    for (int x = 8; x < 72; ++x) photo.setPixelColor(x, y, QColor::fromHsv((x * 4 + y) % 360, 180, 200));
  photo.save(work.filePath(QStringLiteral("photo.png")));

  MainWindow window;
  window.resize(1100, 700);
  window.openFile(archive);
  window.selectEntries({QStringLiteral("readme.txt")});
  bool ok = shoot(window, out + "/braxel-window-tree" + suffix + ".png");

  window.showPack(archive, {QStringLiteral("FAC00001.FSH")});
  // The loop waits at most 100 × 50 ms, about 5 seconds, for the thumbnails; after that the grid
  // is shot as it stands.
  for (int i = 0; i < 100 && window.thumbnailsPending(); ++i) settle(50);
  window.selectEntries({QStringLiteral("F004")});
  ok = shoot(window, out + "/braxel-window-thumbnails" + suffix + ".png") && ok;

  window.selectEntries({QStringLiteral("F007")});
  // Grid mode is turned off so the selected picture shows on its own, first F007 and then the
  // paletted JRSY.
  window.setGridMode(false);
  ok = shoot(window, out + "/braxel-window-picture" + suffix + ".png") && ok;
  window.selectEntries({QStringLiteral("JRSY")});
  ok = shoot(window, out + "/braxel-window-palette" + suffix + ".png") && ok;

  // The "before" picture is decoded straight from the archive through the pack libraries: the
  // file, then the FAC00001.FSH row, its nested pack, and finally F002. If any step finds nothing,
  // `before` stays default-constructed.
  bxw::Picture before;
  window.selectEntries({QStringLiteral("F002")});
  bxw::Outcome outcome;
  // The nested pack is named as the archive path, a backslash, and the entry name.
  const QString template_path = archive + "\\FAC00001.FSH";
  bxw::PackFile pack;
  pack.open(archive.toStdString());
  for (const bxw::Row& row : bxw::rows_of(pack.directory()))
    if (row.name == "FAC00001.FSH")
      if (PackEntry* inner = pack.open_nested(row.entry, &outcome))
        for (const bxw::Row& r : bxw::rows_of(inner))
          if (r.name == "F002") bxw::decode_picture(r.entry, &before);
  ReplaceDialog dialog(before, template_path, QStringLiteral("F002"),
                       work.filePath(QStringLiteral("photo.png")), work.filePath(QStringLiteral("out.fsh")),
                       &window);
  dialog.resize(640, 460);
  ok = shoot(dialog, out + "/braxel-window-replace" + suffix + ".png") && ok;
  // The dialog is hidden so it does not stay on screen after its shot.
  dialog.hide();
  // The player faces and patch dialogs beside the window's pictures, named like them.
  // They are taken in a folder of their own, so that one run's pictures never replace another's.
  const QTemporaryDir taken;
  dialogs_screenshots(taken.path());
  for (const char* name : {"braxel-faces", "braxel-patch"}) {
    const QString shot = taken.path() + "/" + name + ".png";
    const QString target = out + "/" + name + suffix + ".png";
    // The old target is removed first because QFile::rename does not overwrite an existing file.
    // Any failed rename fails the run.
    QFile::remove(target);
    if (!QFile::rename(shot, target)) ok = false;
  }
  // The exit status is 0 only when every picture was written and moved into place, 1 otherwise,
  // and 2 for wrong usage.
  return ok ? 0 : 1;
}
