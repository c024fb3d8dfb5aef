// The picture view: nearest-neighbour zoom keeps every pixel of a small game picture visible.
#include "braxel/window/pictureview.h"

#include <QPainter>
#include <QWheelEvent>
#include <algorithm>

namespace {

constexpr int kMaxZoom = 16;
constexpr int kSwatch = 12;
constexpr int kSwatchesPerRow = 32;
constexpr int kMargin = 6;

}  // namespace

// Returns a null image for a zero or negative size, which the view treats as nothing to show;
// otherwise copies `rgba` row by row, four bytes per pixel, through scanLine so each row lands at
// QImage's own row start.
QImage picture_image(const bxw::Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return {};
  QImage image(picture.width, picture.height, QImage::Format_RGBA8888);
  for (int y = 0; y < picture.height; ++y)
    std::copy_n(picture.rgba.data() + static_cast<std::size_t>(y) * picture.width * 4,
                static_cast<std::size_t>(picture.width) * 4, image.scanLine(y));
  return image;
}

PictureView::PictureView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void PictureView::setPicture(const bxw::Picture& picture) {
  image_ = picture_image(picture);
  palette_ = picture.palette;
  updateGeometry();
  adjustSize();
  update();
}

void PictureView::clear() {
  image_ = QImage();
  palette_.clear();
  updateGeometry();
  adjustSize();
  update();
}

// Does nothing without a picture, so the zoom stays as it was.
void PictureView::fitInto(const QSize& room) {
  if (image_.isNull()) return;
  // The palette keeps its place below the picture.
  const int rows = (static_cast<int>(palette_.size()) + kSwatchesPerRow - 1) / kSwatchesPerRow;
  const int below = rows > 0 ? kMargin + rows * kSwatch : 0;
  // The zoom is the smaller whole-number fit of width and height. For a 64 × 48 picture with 256
  // colours in a 500 × 400 room: (500 − 12) / 64 = 7 and (400 − 12 − 102) / 48 = 5, so zoom 5; a
  // cramped room still gets at least 1.
  const int fit = std::min((room.width() - 2 * kMargin) / std::max(1, image_.width()),
                           (room.height() - 2 * kMargin - below) / std::max(1, image_.height()));
  setZoom(std::clamp(fit, 1, 8));
}

void PictureView::setZoom(int zoom) {
  zoom = std::clamp(zoom, 1, kMaxZoom);
  // An unchanged zoom neither relays out nor emits zoomChanged.
  if (zoom == zoom_) return;
  zoom_ = zoom;
  updateGeometry();
  adjustSize();
  update();
  emit zoomChanged(zoom_);
}

QRect PictureView::pictureRect() const {
  return QRect(kMargin, kMargin, image_.width() * zoom_, image_.height() * zoom_);
}

QSize PictureView::sizeHint() const {
  const QRect r = pictureRect();
  // QRect's right() and bottom() are one short of the edge, so these reach the margin's last
  // pixel.
  int width = r.right() + kMargin;
  int height = r.bottom() + kMargin;
  if (!palette_.empty()) {
    const int rows = (static_cast<int>(palette_.size()) + kSwatchesPerRow - 1) / kSwatchesPerRow;
    // A palette widens the hint to a full swatch row, 2 × 6 + 32 × 12 = 396 pixels, even with
    // fewer colours.
    width = std::max(width, kMargin * 2 + kSwatchesPerRow * kSwatch);
    height += kMargin + rows * kSwatch;
  }
  // The 64-pixel floor keeps an empty view from collapsing.
  return {std::max(width, 64), std::max(height, 64)};
}

void PictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (image_.isNull()) return;
  const QRect r = pictureRect();
  // The checkerboard shows where the alpha plane lets the background through.
  const int cell = 8;
  const QColor light = palette().color(QPalette::Base);
  const QColor dark = palette().color(QPalette::AlternateBase).darker(110);
  p.save();
  // The clip cuts off the checker cells that would reach past the picture's far edges.
  p.setClipRect(r);
  for (int y = r.top(); y < r.bottom(); y += cell)
    for (int x = r.left(); x < r.right(); x += cell)
      p.fillRect(x, y, cell, cell, ((x - r.left()) / cell + (y - r.top()) / cell) % 2 ? dark : light);
  p.restore();
  p.drawImage(r, image_);
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(r.adjusted(-1, -1, 0, 0));
  if (palette_.empty()) return;
  // One row below the picture's last row, plus the margin.
  const int top = r.bottom() + 1 + kMargin;
  for (int i = 0; i < static_cast<int>(palette_.size()); ++i) {
    const QRect s(kMargin + (i % kSwatchesPerRow) * kSwatch, top + (i / kSwatchesPerRow) * kSwatch, kSwatch,
                  kSwatch);
    const std::uint32_t c = palette_[static_cast<std::size_t>(i)];
    // Only the low 24 bits are used as red, green and blue, so the swatches are drawn opaque.
    p.fillRect(s, QColor((c >> 16) & 255, (c >> 8) & 255, c & 255));
  }
}

void PictureView::wheelEvent(QWheelEvent* event) {
  // Without Ctrl the wheel event is ignored and travels on to the parent, so the surrounding
  // scroll area can scroll.
  if ((event->modifiers() & Qt::ControlModifier) == 0) {
    event->ignore();
    return;
  }
  // Each wheel event moves the zoom by exactly one step, whatever the size of the turn.
  setZoom(zoom_ + (event->angleDelta().y() > 0 ? 1 : -1));
  event->accept();
}
