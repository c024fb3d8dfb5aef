// A picture as the game would show it: zoomed without smoothing, its alpha plane over a
// checkerboard, and its palette as a grid of swatches below it.
#pragma once

#include <QImage>
#include <QWidget>
#include <vector>

#include "braxel/window/packdoc.h"

// The picture as a Qt image (unpremultiplied RGBA).
QImage picture_image(const bxw::Picture& picture);

class PictureView : public QWidget {
  Q_OBJECT
 public:
  explicit PictureView(QWidget* parent = nullptr);
  void setPicture(const bxw::Picture& picture);
  void clear();
  const QImage& image() const { return image_; }
  int zoom() const { return zoom_; }
  void setZoom(int zoom);
  // The largest zoom (up to 8) at which the picture fits into `room`.
  void fitInto(const QSize& room);
  QSize sizeHint() const override;

 signals:
  void zoomChanged(int zoom);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QRect pictureRect() const;
  QImage image_;
  std::vector<std::uint32_t> palette_;
  int zoom_ = 1;
};
