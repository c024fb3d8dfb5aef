// The replace preview: the picture of an image pack before and after a dropped picture takes its
// place, built by the same code as "-r" and "-rp", with the palette and transparency choices of
// the console's flags.
#pragma once

#include <QDialog>
#include <QImage>
#include <QSize>
#include <QString>

#include "braxel/window/packdoc.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class PictureView;

class ReplaceDialog : public QDialog {
  Q_OBJECT
 public:
  // `pack_path`: the pack as the libraries find it (a file, or a file and entry names, or a work
  // file of an earlier staged replacement); `output`: where the new pack is written.
  ReplaceDialog(const bxw::Picture& before, const QString& pack_path, const QString& entry,
                const QString& image_file, const QString& output, QWidget* parent = nullptr);

  bool ownPalette() const;
  bool transparency() const;
  void setOwnPalette(bool own);
  void setTransparency(bool on);
  // Whether the new picture is scaled to the old one's size first (offered when they differ).
  bool scalable() const;
  void setScaled(bool on);
  // The picture as the new pack holds it; empty when the replacement failed.
  const bxw::Picture& after() const { return after_; }
  const QString& output() const { return output_; }
  bool built() const { return built_; }
  // What the dialog says of the new picture beside the pictures themselves.
  QString notes() const;

 public slots:
  // Builds the new pack with the current choices and shows the result.
  void rebuild();

 private:
  QString pack_path_;
  QString entry_;
  QString image_file_;
  QString output_;
  bxw::Picture after_;
  bool built_ = false;
  QSize before_size_;
  QImage source_;  // the new picture as read, for scaling
  QLabel* after_label_;
  PictureView* before_view_;
  PictureView* after_view_;
  QRadioButton* fit_;
  QRadioButton* own_;
  QCheckBox* transparent_;
  QCheckBox* scale_;
  QLabel* notes_;
  QPushButton* ok_;
};
