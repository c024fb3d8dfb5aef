// Builds a small game folder of edition 99 and a changed copy of it in a temporary folder, fills
// both dialogs in as a player would and grabs them.
#include "braxel/window/dialogs_screenshots.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "braxel/archive/pack_fixtures.h"
#include "braxel/cli/shpi_fixtures.h"
#include "braxel/window/facesdialog.h"
#include "braxel/window/patchdialog.h"

namespace {

using namespace pack_fixtures;
using namespace shpi_fixtures;

// Makes any missing parent folders first, so nested archive paths such as gamedata/FACES99.VIV can
// be written into an empty scratch folder.
void write_file(const QString& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
  std::ofstream(path.toStdString(), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An image pack of one 8-bit picture, as the game's templates are, in a palette of every hue
// (the game's own face palettes lean to skin tones).
Bytes template_pack(const char* name, int width, int height) {
  // Only the first 252 entries get a colour: 6 reds × 7 greens × 6 blues.
  std::vector<Colour> colours(256);
  // Each index splits into three steps. For example, i = 251 gives 251/42 = 5 → 255, 251/6 = 41,
  // 41 % 7 = 6 → 252, and 251 % 6 = 5 → 255.
  for (int i = 0; i < 252; ++i)
    colours[i] = {std::uint8_t(i / 42 * 51), std::uint8_t(i / 6 % 7 * 42), std::uint8_t(i % 6 * 51)};
  // Every pixel is index 128, which by the formula above is (153, 0, 102), so the template is one
  // flat colour.
  const Bytes pixels(static_cast<std::size_t>(width) * height, 128);
  return shpi_pack("GIMX", {{name, image_block(0x7B, width, height, pixels, palette_block(colours))}});
}

// A player's photo: a head with a dark outline on a light backdrop, the way face photos are
// usually cut out.
QImage photo(int width, int height, QColor shirt) {
  // Painted at the size asked for, so each photo can match the template it replaces.
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient backdrop(0, 0, 0, height);
  backdrop.setColorAt(0, QColor(176, 196, 222));
  backdrop.setColorAt(1, QColor(110, 135, 170));
  p.fillRect(image.rect(), backdrop);
  // The head takes the middle 56% of the width, and the shirt below starts at 72% of the height.
  const QRectF head(width * 0.22, height * 0.12, width * 0.56, height * 0.58);
  // The outline is at least 2 pixels wide even on small pictures, so the dark edge stays visible.
  p.setPen(QPen(QColor(4, 4, 4), std::max(2.0, width / 30.0)));
  p.setBrush(shirt);
  p.drawRoundedRect(QRectF(width * 0.05, height * 0.72, width * 0.9, height * 0.4), width * 0.2, width * 0.2);
  p.setBrush(QColor(224, 172, 138));
  p.drawEllipse(head);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(92, 58, 30));
  QPainterPath hair;
  hair.moveTo(head.left() + 2, head.top() + head.height() * 0.35);
  // Both control points sit 4 pixels above the head's top, so the hair arcs over the crown and
  // closes back at 35% of its height.
  hair.cubicTo(head.left(), head.top() - 4, head.right(), head.top() - 4, head.right() - 2,
               head.top() + head.height() * 0.35);
  hair.closeSubpath();
  p.drawPath(hair);
  p.setBrush(QColor(30, 30, 60));
  const double eye_y = head.top() + head.height() * 0.5, eye = width / 22.0;
  p.drawEllipse(QPointF(head.center().x() - head.width() * 0.18, eye_y), eye, eye * 0.7);
  p.drawEllipse(QPointF(head.center().x() + head.width() * 0.18, eye_y), eye, eye * 0.7);
  p.setPen(QPen(QColor(150, 70, 60), std::max(1.0, width / 50.0)));
  // Qt takes arc angles in sixteenths of a degree: a 140° span from 200° draws the lower curve of
  // a smile.
  p.drawArc(QRectF(head.center().x() - head.width() * 0.18, head.top() + head.height() * 0.62,
                   head.width() * 0.36, head.height() * 0.16),
            200 * 16, 140 * 16);
  return image;
}

// Showing is not immediate, so pending events are run a fixed 20 times to let layout and painting
// settle before the widget is grabbed.
void grab(QWidget* widget, const QString& path) {
  widget->show();
  widget->raise();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  widget->grab().save(path);
}

}  // namespace

// Everything is built in a temporary folder that is removed when the function returns. If that
// folder can't be made, nothing is grabbed.
void dialogs_screenshots(const QString& outdir) {
  QTemporaryDir scratch;
  if (!scratch.isValid()) return;
  const QString game = scratch.filePath(QStringLiteral("KRV/game"));
  write_file(game + "/gamedata/FACES99.VIV", bigf({{"FAC00001.FSH", template_pack("FAC1", 64, 64)}}));
  write_file(game + "/PHOTOS/BPHOTO.VIV", bigf({{"0001.fsh", template_pack("0001", 90, 120)}}));
  write_file(game + "/PHOTOS/SPHOTO.VIV", bigf({{"0001.fsh", template_pack("0001", 36, 43)}}));
  const QString pictures = scratch.filePath(QStringLiteral("My faces"));
  QDir().mkpath(pictures);
  // The pictures match the template sizes. No small photo is given, so the faces dialog makes that
  // one itself.
  photo(64, 64, QColor(200, 30, 40)).save(pictures + "/G0123.png");
  photo(90, 120, QColor(200, 30, 40)).save(pictures + "/L0123.png");

  {
    // Scoped so the faces dialog is gone before the patch folders are built.
    FacesDialog faces;
    faces.preload(game, 123, pictures + "/G0123.png", pictures + "/L0123.png");
    grab(&faces, QDir(outdir).filePath(QStringLiteral("braxel-faces.png")));
  }

  // The changed copy: a new face in the face archive and another player's photo replaced.
  const QString changed = scratch.filePath(QStringLiteral("KRV/changed"));
  // ARENA.VIV is added to the game folder only after the faces grab. The changed copy differs just
  // in ice.dat's byte value.
  write_file(game + "/gamedata/ARENA.VIV",
             bigf({{"boards.dat", Bytes(400, 0x33)}, {"ice.dat", Bytes(300, 0x44)}}));
  write_file(changed + "/gamedata/ARENA.VIV",
             bigf({{"boards.dat", Bytes(400, 0x33)}, {"ice.dat", Bytes(300, 0x45)}}));
  write_file(changed + "/gamedata/FACES99.VIV", bigf({{"FAC00001.FSH", template_pack("FAC1", 64, 64)},
                                                      {"FAC00123.FSH", template_pack("FAC1", 64, 64)}}));
  write_file(changed + "/PHOTOS/BPHOTO.VIV", bigf({{"0001.fsh", template_pack("0001", 90, 120)},
                                                   {"0123.fsh", template_pack("0123", 90, 120)}}));
  // SPHOTO.VIV is identical in both folders, so it gives no difference.
  write_file(changed + "/PHOTOS/SPHOTO.VIV", bigf({{"0001.fsh", template_pack("0001", 36, 43)}}));
  {
    PatchDialog patch;
    patch.preload(game, changed,
                  QStringLiteral("Player 123's face and photo, and new ice.\nCopy into the game folder."));
    QEventLoop loop;
    QObject::connect(&patch, &PatchDialog::scanFinished, &loop, &QEventLoop::quit);
    patch.startScan();
    // The loop runs only while a scan is still going. If scanFinished has already been emitted,
    // exec() would never return.
    if (patch.isScanning()) loop.exec();
    grab(&patch, QDir(outdir).filePath(QStringLiteral("braxel-patch.png")));
  }
}
