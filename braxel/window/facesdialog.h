// The player faces dialog: finds the game's folder and edition, takes a player number and the
// photos, shows the pictures as the game will get them and installs them into every archive or
// none, through the same install as braxel's "-face".
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>
#include <array>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

class FacesDialog : public QDialog {
  Q_OBJECT

 public:
  // Kinds of picture, in the order of the dialog's columns.
  enum Kind { GameFace = 0, LargePhoto = 1, SmallPhoto = 2 };

  explicit FacesDialog(QWidget* parent = nullptr);

  // Fills the dialog in as a player would and shows the preview at once.
  void preload(const QString& game_folder, int number, const QString& game_face, const QString& large_photo,
               const QString& small_photo = QString());
  void setGameFolder(const QString& folder);
  void setPicture(Kind kind, const QString& path);

  // The picture of a kind as it will be installed (null when none would be).
  QImage preview(Kind kind) const { return previews_[kind]; }
  // Installs the pictures: true when every archive was updated; otherwise the game is as it was
  // and status() says why.
  bool install();
  QString status() const;
  // The edition found in the game folder (98, 99, 2000 or 2001), 0 when none.
  int edition() const { return edition_; }

  // The settings key of the last game folder.
  static QString gameFolderKey();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void browseFolder();
  void choosePicture(Kind kind);
  void folderChanged();
  void refreshPreview();
  void schedulePreview();
  void showStatus(const QString& text, bool error);
  void updateButtons();

  QLineEdit* folder_ = nullptr;
  QLabel* edition_label_ = nullptr;
  QSpinBox* number_ = nullptr;
  std::array<QLineEdit*, 3> paths_{};
  std::array<QPushButton*, 3> choose_{};
  std::array<QLabel*, 3> pictures_{};
  std::array<QLabel*, 3> captions_{};
  std::array<QWidget*, 3> columns_{};
  QLabel* status_ = nullptr;
  QPushButton* install_ = nullptr;
  QTimer* preview_timer_ = nullptr;
  std::array<QImage, 3> previews_{};
  int edition_ = 0;
  bool preview_ok_ = false;
  QString preview_error_;  // why the pictures cannot be installed, when they cannot
};
