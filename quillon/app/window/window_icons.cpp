/*
 * Draws the program icon and three small decorations with QPainter on a 64 x 64 canvas, so every
 * size comes from scaling one drawing. Each figure function paints in canvas units. draw picks a
 * figure by index and falls back to the program icon for any index outside 0..2. Engine carries
 * that choice inside a QIcon, which asks it to paint or make pixmaps at whatever size a widget
 * needs. window_programimage paints the same program icon straight into an image.
 */
#include "quillon/app/window/window_icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// All drawings are made on a 64 x 64 canvas and scaled.
void note(QPainter& p, QColor colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.save();
  // The note head is an ellipse tilted 20 degrees about its centre at (24, 48); save and restore
  // keep that rotation off the stem and flag drawn next.
  p.translate(24, 48);
  p.rotate(-20);
  p.drawEllipse(QRectF(-9, -6.5, 18, 13));
  p.restore();
  p.drawRect(QRectF(30, 10, 4.5, 38));
  QPainterPath flag;
  flag.moveTo(34.5, 10);
  flag.cubicTo(38, 20, 52, 22, 46, 38);
  flag.cubicTo(48, 26, 40, 24, 34.5, 22);
  flag.closeSubpath();
  p.drawPath(flag);
}

void puck(QPainter& p, QColor top, QColor side) {
  p.setPen(Qt::NoPen);
  p.setBrush(side);
  p.drawRect(QRectF(6, 31, 52, 12));
  p.drawEllipse(QRectF(6, 34, 52, 18));
  p.setBrush(top);
  p.drawEllipse(QRectF(6, 22, 52, 18));
}

void speaker(QPainter& p, QColor colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  QPainterPath body;
  body.moveTo(8, 24);
  body.lineTo(18, 24);
  body.lineTo(32, 12);
  body.lineTo(32, 52);
  body.lineTo(18, 40);
  body.lineTo(8, 40);
  body.closeSubpath();
  p.drawPath(body);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
  // Qt arc angles are in sixteenths of a degree, so each wave starts 50 degrees below the
  // horizontal and sweeps 100 degrees; all three rectangles have their vertical centre at 32, so
  // the waves nest around the speaker's axis.
  p.drawArc(QRectF(26, 20, 16, 24), -50 * 16, 100 * 16);
  p.drawArc(QRectF(24, 12, 28, 40), -50 * 16, 100 * 16);
  p.drawArc(QRectF(22, 4, 40, 56), -50 * 16, 100 * 16);
}

void programicon(QPainter& p) {
  QLinearGradient ice(0, 0, 0, 64);
  ice.setColorAt(0, QColor(0x2f, 0x6f, 0xb8));
  ice.setColorAt(1, QColor(0x14, 0x3a, 0x6e));
  p.setPen(Qt::NoPen);
  p.setBrush(ice);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  // Puck and note are drawn at three quarters size: with the shift of 8, the puck's span of 6..58
  // lands at 12.5..51.5 on the icon.
  p.save();
  p.translate(8, 22);
  p.scale(0.75, 0.75);
  puck(p, QColor(0x30, 0x30, 0x34), QColor(0x10, 0x10, 0x12));
  p.restore();
  p.save();
  p.translate(16, 0);
  p.scale(0.75, 0.75);
  note(p, QColor(0xf4, 0xf7, 0xfb));
  p.restore();
}

// On a dark background the ink and the puck turn light enough to be seen: a black puck on a
// black window is no decoration.
void draw(QPainter& p, int which, bool dark) {
  const QColor ink = dark ? QColor(0x9c, 0xc3, 0xf2) : QColor(0x2f, 0x5f, 0x9e);
  switch (which) {
    case 0:
      note(p, ink);
      break;
    case 1:
      if (dark)
        puck(p, QColor(0xa8, 0xa8, 0xb2), QColor(0x70, 0x70, 0x7a));
      else
        puck(p, QColor(0x44, 0x44, 0x4a), QColor(0x1c, 0x1c, 0x20));
      break;
    case 2:
      speaker(p, ink);
      break;
    // Reached by -1 from window_programicon, and by any other index outside 0..2.
    default:
      programicon(p);
  }
}

// Draws at whatever size and device pixel ratio is asked for.
class Engine : public QIconEngine {
 public:
  Engine(int which, bool dark) : which_(which), dark_(dark) {}
  void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->translate(rect.topLeft());
    // Maps the 64 x 64 canvas onto the rectangle asked for: a 32 x 32 rectangle gives a factor of
    // 0.5, and a non-square one stretches the figure.
    p->scale(rect.width() / 64.0, rect.height() / 64.0);
    // A disabled icon is the same drawing at 45 percent opacity, not a separate figure.
    if (mode == QIcon::Disabled) p->setOpacity(0.45);
    draw(*p, which_, dark_);
    p->restore();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pm(size);
    // Starts transparent, so only the figure's own pixels are opaque.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }
  // QIcon copies its engine through clone, so the copy must keep both the figure index and the
  // dark flag.
  QIconEngine* clone() const override { return new Engine(which_, dark_); }

 private:
  int which_;
  bool dark_;
};

}  // namespace

QIcon window_programicon() {
  return QIcon(new Engine(-1, false));
}

QIcon window_decoration(int which, bool dark) {
  return QIcon(new Engine(which, dark));
}

QImage window_programimage(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The same scale as Engine::paint, so a 256-pixel image multiplies every canvas unit by 4.
  p.scale(size / 64.0, size / 64.0);
  programicon(p);
  return image;
}
