// The player faces dialog. Every picture it shows comes out of the image packs that the install
// builds (the same code as "-face"), so the preview is what the game gets; nothing of the game
// changes until every archive is ready.
#include "braxel/window/facesdialog.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <vector>

#include "braxel/cli/console/console.h"
#include "braxel/cli/face.h"
#include "braxel/image/extract.h"

namespace {

constexpr int kPreviewBox = 148;  // pixels of the square each picture is shown in

const char* const kKindTitles[3] = {"Game face", "Large photo", "Small photo"};

// Copies a ShapeImage into an ARGB32 QImage one pixel at a time, so the preview shows exactly the
// colours and transparency that the install built.
QImage to_qimage(const ShapeImage& p) {
  QImage image(p.width, p.height, QImage::Format_ARGB32);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      // The index is computed in std::size_t so that height times width is not limited by int;
      // pixel (3, 2) of a 10-pixel-wide picture is at 23, and its colour bytes in rgb are 69, 70
      // and 71.
      const std::size_t at = static_cast<std::size_t>(y) * p.width + x;
      int r, g, b, a = 255;
      // Direct colours win over the palette: a picture that has an rgb plane never reads index or
      // palette.
      if (p.rgb != nullptr) {
        r = p.rgb[3 * at], g = p.rgb[3 * at + 1], b = p.rgb[3 * at + 2];
      } else {
        const std::uint8_t* c = p.palette[p.index[at]];
        r = c[0], g = c[1], b = c[2];
      }
      // Without an alpha plane every pixel stays opaque, at the 255 set above.
      if (p.alpha != nullptr) a = p.alpha[at];
      image.setPixel(x, y, qRgba(r, g, b, a));
    }
  return image;
}

// Small pictures are enlarged by a whole factor so that their pixels stay sharp.
QPixmap shown(const QImage& image) {
  // A null picture gives an empty pixmap, which leaves the label blank.
  if (image.isNull()) return {};
  // The factor is the largest whole number at which both sides still fit the box, and at least 1;
  // the max(1, ...) keeps a zero width from dividing by zero. A 32 x 32 face gets 148/32 = 4, so
  // 128 x 128; a 200 x 100 photo gets min(0, 1) = 0, so 1.
  const int factor = std::max(
      1, std::min(kPreviewBox / std::max(1, image.width()), kPreviewBox / std::max(1, image.height())));
  // FastTransformation copies pixels without blending, so a whole-number enlargement keeps hard
  // pixel edges.
  QImage scaled = image.scaled(image.width() * factor, image.height() * factor, Qt::KeepAspectRatio,
                               Qt::FastTransformation);
  // This is only reached when the factor was 1 and the picture is already larger than the box. The
  // 200 x 100 photo is then scaled smoothly down to 148 x 74.
  if (scaled.width() > kPreviewBox || scaled.height() > kPreviewBox)
    scaled = image.scaled(kPreviewBox, kPreviewBox, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return QPixmap::fromImage(scaled);
}

// Gives the archive that a kind of picture goes into, for the edition label and the install
// report. Game faces go into the edition's own folder and archive, and the two photos go into
// fixed paths.
QString folder_shown(const FaceEdition& e, int kind) {
  if (kind == FacesDialog::GameFace) return QString::fromStdString(e.folder + "/" + e.archive);
  // Any kind other than GameFace and LargePhoto is taken as the small photo.
  return kind == FacesDialog::LargePhoto ? QStringLiteral("PHOTOS/BPHOTO.VIV")
                                         : QStringLiteral("PHOTOS/SPHOTO.VIV");
}

// The fatal message, with the line printed just before it when that line says more (the pack
// builder ends with a short "createshpi failed" after naming what it could not read).
QString failure_text(const std::string& message, const std::string& printed) {
  const QString fatal = QString::fromStdString(message).trimmed();
  // SkipEmptyParts drops the empty piece after a final newline, so last is the last line that has
  // text.
  const QStringList lines = QString::fromStdString(printed).split(u'\n', Qt::SkipEmptyParts);
  if (lines.isEmpty()) return fatal;
  const QString last = lines.last().trimmed();
  // Lines with these prefixes only report progress and would add nothing. If the last line was
  // "scanning ...", the result is the fatal text alone; if it named a file that could not be read,
  // the result is "createshpi failed (that line)".
  static const char* const kProgress[] = {"updating ",  "scanning ", "creating ",
                                          "replacing ", "adding ",   "pack file "};
  for (const char* p : kProgress)
    if (last.startsWith(QLatin1String(p))) return fatal;
  return QStringLiteral("%1 (%2)").arg(fatal, last);
}

}  // namespace

// The same key is read by the constructor and written by install() after a success, so the dialog
// reopens on the last folder that worked.
QString FacesDialog::gameFolderKey() {
  return QStringLiteral("game/folder");
}

// Builds the folder row, the player number, one column per picture kind, the status line and the
// buttons. Then it wires every input to schedulePreview, so Install waits for a fresh preview, and
// restores the remembered folder.
FacesDialog::FacesDialog(QWidget* parent) : QDialog(parent) {
  // The same services and pack readers as braxel's commands, whether or not the window set them
  // up; once, since a search of the patch dialog may be reading through them on its own thread.
  static const bool ready = [] {
    if (console.open == nullptr) console_init();
    image_pack_install();
    return true;
  }();
  (void)ready;
  setWindowTitle(tr("Player faces"));
  setAcceptDrops(true);

  folder_ = new QLineEdit(this);
  folder_->setObjectName(QStringLiteral("gameFolder"));
  folder_->setPlaceholderText(tr("The folder the game is installed in"));
  auto* browse = new QPushButton(tr("&Browse..."), this);
  browse->setObjectName(QStringLiteral("browseFolder"));
  auto* folder_row = new QHBoxLayout;
  folder_row->addWidget(folder_, 1);
  folder_row->addWidget(browse);
  edition_label_ = new QLabel(this);
  edition_label_->setObjectName(QStringLiteral("edition"));
  edition_label_->setWordWrap(true);

  number_ = new QSpinBox(this);
  number_->setObjectName(QStringLiteral("playerNumber"));
  number_->setRange(0, 9999);  // at most four digits, as the game names its face files
  // Player 1 is preselected, so a new dialog starts with a number the spin box accepts.
  number_->setValue(1);
  number_->setToolTip(tr("The number of the player's face in the game's files"));

  auto* form = new QFormLayout;
  auto* folder_label = new QLabel(tr("Game &folder:"), this);
  folder_label->setBuddy(folder_);
  auto* number_label = new QLabel(tr("Player &number:"), this);
  number_label->setBuddy(number_);
  form->addRow(folder_label, folder_row);
  form->addRow(QString(), edition_label_);
  form->addRow(number_label, number_);

  auto* grid = new QGridLayout;
  // The loop index is also the Kind value, so columns_, pictures_, captions_, paths_ and choose_
  // are all indexed by Kind, and so is kKindTitles.
  for (int kind = 0; kind < 3; ++kind) {
    auto* column = new QWidget(this);
    columns_[kind] = column;
    auto* box = new QVBoxLayout(column);
    box->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("<b>%1</b>").arg(tr(kKindTitles[kind])), column);
    auto* picture = new QLabel(column);
    picture->setObjectName(QStringLiteral("preview%1").arg(kind));
    // The label is 8 pixels larger than the box, which leaves room for the styled frame around a
    // full 148-pixel picture.
    picture->setFixedSize(kPreviewBox + 8, kPreviewBox + 8);
    picture->setAlignment(Qt::AlignCenter);
    picture->setFrameShape(QFrame::StyledPanel);
    picture->setBackgroundRole(QPalette::Base);
    picture->setAutoFillBackground(true);
    pictures_[kind] = picture;
    auto* caption = new QLabel(column);
    caption->setWordWrap(true);
    caption->setFixedWidth(kPreviewBox + 8);
    // Two lines of height are reserved so that a wrapped caption such as "Not used by this
    // edition" does not push the path fields down.
    caption->setMinimumHeight(2 * fontMetrics().height());
    caption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    captions_[kind] = caption;
    auto* path = new QLineEdit(column);
    path->setObjectName(QStringLiteral("picture%1").arg(kind));
    // An empty small-photo path means one is cut from the large photo, so its placeholder says so
    // instead of "No picture".
    path->setPlaceholderText(kind == SmallPhoto ? tr("From the large photo") : tr("No picture"));
    path->setClearButtonEnabled(true);
    path->setAcceptDrops(false);  // a dropped file goes to the dialog, which takes it as a picture
    paths_[kind] = path;
    auto* choose = new QPushButton(tr("Choose..."), column);
    choose_[kind] = choose;
    box->addWidget(title);
    box->addWidget(picture);
    box->addWidget(caption);
    box->addWidget(path);
    box->addWidget(choose);
    grid->addWidget(column, 0, kind);
    // kind is captured by value, so each Choose button opens the chooser for its own column.
    connect(choose, &QPushButton::clicked, this, [this, kind] { choosePicture(static_cast<Kind>(kind)); });
    // Each edit of a path, typed, chosen or dropped, restarts the preview delay through
    // schedulePreview.
    connect(path, &QLineEdit::textChanged, this, [this, path] {
      path->setToolTip(path->text());
      path->setCursorPosition(path->text().size());  // the file's own name is what tells it apart
      schedulePreview();
    });
  }

  auto* hint = new QLabel(tr("Choose the pictures or drop them here. Without a small photo, one is "
                             "cut from the large photo."),
                          this);
  hint->setWordWrap(true);
  // The hint uses the placeholder colour, so it reads as guidance rather than status.
  hint->setForegroundRole(QPalette::PlaceholderText);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);
  // The status can be selected with the mouse, so an error that names a file can be copied.
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setMinimumHeight(2 * fontMetrics().height());

  install_ = new QPushButton(tr("&Install"), this);
  install_->setObjectName(QStringLiteral("install"));
  // As the default button, Enter presses Install, but only while updateButtons keeps it enabled.
  install_->setDefault(true);
  auto* close = new QPushButton(tr("Close"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(install_);
  buttons->addWidget(close);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addSpacing(6);
  layout->addLayout(grid);
  layout->addWidget(hint);
  layout->addWidget(status_);
  layout->addLayout(buttons);

  // The preview timer is single-shot at 150 ms, and schedulePreview restarts it each time. Typing
  // a path therefore builds the packs once, after a pause, rather than at every keystroke.
  preview_timer_ = new QTimer(this);
  preview_timer_->setSingleShot(true);
  preview_timer_->setInterval(150);
  connect(preview_timer_, &QTimer::timeout, this, &FacesDialog::refreshPreview);
  connect(browse, &QPushButton::clicked, this, &FacesDialog::browseFolder);
  connect(folder_, &QLineEdit::textChanged, this, &FacesDialog::folderChanged);
  connect(number_, &QSpinBox::valueChanged, this, &FacesDialog::schedulePreview);
  // install() has already written why it failed into the status, so the warning box repeats that
  // text.
  connect(install_, &QPushButton::clicked, this, [this] {
    if (!install()) QMessageBox::warning(this, windowTitle(), status());
  });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);

  // With no remembered folder, the current working directory is tried, and folderChanged shows
  // whether it holds a game.
  const QString remembered = QSettings().value(gameFolderKey()).toString();
  setGameFolder(remembered.isEmpty() ? QDir::currentPath() : remembered);
  // preview_ok_ starts false, so Install is disabled until a preview succeeds.
  updateButtons();
}

// Each setter below only schedules a preview. Stopping the timer and refreshing at once means
// preview() and status() already hold the result when preload returns.
void FacesDialog::preload(const QString& game_folder, int number, const QString& game_face,
                          const QString& large_photo, const QString& small_photo) {
  setGameFolder(game_folder);
  number_->setValue(number);
  setPicture(GameFace, game_face);
  setPicture(LargePhoto, large_photo);
  setPicture(SmallPhoto, small_photo);
  preview_timer_->stop();
  refreshPreview();
}

void FacesDialog::setGameFolder(const QString& folder) {
  // folderChanged is also called directly below, so edition_ and the edition label are current
  // when this returns.
  folder_->setText(folder);
  folderChanged();
}

void FacesDialog::setPicture(Kind kind, const QString& path) {
  paths_[kind]->setText(path);
}

QString FacesDialog::status() const {
  return status_->text();
}

// The font is set on every call, so an error's bold does not carry over to the next plain message.
void FacesDialog::showStatus(const QString& text, bool error) {
  QFont font = status_->font();
  font.setBold(error);
  status_->setFont(font);
  status_->setText(text);
}

void FacesDialog::browseFolder() {
  // The chooser starts in the folder now typed; a cancelled chooser returns an empty string, and
  // the folder stays as it was.
  const QString chosen = QFileDialog::getExistingDirectory(this, tr("The game's folder"), folder_->text());
  if (!chosen.isEmpty()) setGameFolder(chosen);
}

// Starts in the column's current path or, when that is empty, in the folder the last picture came
// from. That folder is one setting shared by all three columns and is updated after each choice.
void FacesDialog::choosePicture(Kind kind) {
  QString start = paths_[kind]->text();
  if (start.isEmpty()) start = QSettings().value(QStringLiteral("faces/pictureFolder")).toString();
  const QString chosen =
      QFileDialog::getOpenFileName(this, tr(kKindTitles[kind]), start,
                                   tr("Pictures (*.png *.jpg *.jpeg *.bmp *.gif *.pcx);;All files (*)"));
  if (chosen.isEmpty()) return;
  QSettings().setValue(QStringLiteral("faces/pictureFolder"), QFileInfo(chosen).absolutePath());
  setPicture(kind, chosen);
}

void FacesDialog::folderChanged() {
  FaceEdition found;
  // encodeName gives the path in the local file name encoding that face_find_edition takes as a C
  // string.
  const QByteArray folder = QFile::encodeName(folder_->text());
  // edition_ is 0 both for an empty folder and for a folder where no edition was found. Only the
  // label text tells the two apart.
  edition_ = !folder.isEmpty() && face_find_edition(folder.constData(), &found) ? found.year : 0;
  if (edition_ == 0) {
    edition_label_->setText(folder.isEmpty() ? tr("Choose the folder the game is installed in.")
                                             : tr("No face archive in this folder: choose the folder the "
                                                  "game is installed in."));
  } else {
    edition_label_->setText(tr("Edition %1, faces in %2").arg(edition_).arg(folder_shown(found, GameFace)));
  }
  // The later editions keep no game faces of players.
  columns_[GameFace]->setEnabled(edition_ != 2000 && edition_ != 2001);
  schedulePreview();
}

// Install is disabled at once, so between an edit and the preview that reflects it nothing can be
// installed from the older preview.
void FacesDialog::schedulePreview() {
  preview_ok_ = false;
  updateButtons();
  preview_timer_->start();
}

void FacesDialog::updateButtons() {
  install_->setEnabled(preview_ok_);
}

// Everything is cleared first, so each early return below leaves no old picture on screen and
// preview_ok_ false. The checks go in order: folder and edition, pictures chosen, files present.
// Then comes a dry build whose pictures are read back.
void FacesDialog::refreshPreview() {
  for (int kind = 0; kind < 3; ++kind) {
    previews_[kind] = QImage();
    pictures_[kind]->clear();
    captions_[kind]->clear();
  }
  preview_ok_ = false;
  preview_error_.clear();
  updateButtons();
  FaceEdition edition;
  const QByteArray folder = QFile::encodeName(folder_->text());
  // Without a game folder the status stays empty, because the edition label already says what is
  // wrong.
  if (folder.isEmpty() || !face_find_edition(folder.constData(), &edition)) {
    showStatus(QString(), false);
    return;
  }
  FacePictures face;
  face.number = number_->value();
  // The paths are trimmed here, and so is the existence check below, so a stray space typed around
  // a path does not make it refused.
  for (int kind = 0; kind < 3; ++kind)
    face.picture[kind] = QFile::encodeName(paths_[kind]->text().trimmed()).toStdString();
  const std::vector<FacePictures> faces = {face};
  // The mask has one bit per kind that the edition would install: 1 game face, 2 large photo, 4
  // small photo, as install() reads it. Zero means nothing chosen would be installed.
  const int mask = face_picture_mask(faces, edition.year);
  if (mask == 0) {
    showStatus(tr("Choose the pictures of player %1.").arg(face.number), false);
    return;
  }
  // A kind with no path is left out of this check; an empty small photo is cut from the large one.
  for (int kind = 0; kind < 3; ++kind)
    if (!face.picture[kind].empty() && !QFileInfo::exists(paths_[kind]->text().trimmed())) {
      showStatus(tr("%1: there is no file \"%2\".").arg(tr(kKindTitles[kind]), paths_[kind]->text()), true);
      return;
    }

  // The wait cursor covers the build. It is restored after console_catch_fatal returns on either
  // outcome, so a failed build does not leave it set.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  FaceInstall install;
  std::string message, printed;
  const bool built = console_catch_fatal(
      [&] {
        // The build runs with false here and with true in install(). The preview reads its
        // pictures from this build and never commits it, so the game folder stays as it was.
        install.build(edition, faces, kTransparencyFlag, false);
        for (int kind = 0; kind < 3; ++kind) {
          ShapeImage picture;
          // to_qimage copies the pixels, so the ShapeImage can be released right away; the release
          // runs even when no picture came back for that kind.
          if (install.picture(kind, face.number, &picture)) previews_[kind] = to_qimage(picture);
          shape_image_release(&picture);
        }
      },
      &message, &printed);
  QApplication::restoreOverrideCursor();
  if (!built) {
    preview_error_ = failure_text(message, printed);
    showStatus(tr("These pictures cannot be installed: %1").arg(preview_error_), true);
    return;
  }
  for (int kind = 0; kind < 3; ++kind) {
    if (previews_[kind].isNull()) {
      // "Not used by this edition" is shown only when a game-face file was chosen but the mask has
      // no game-face bit; every other missing picture is "Not installed".
      captions_[kind]->setText(kind == GameFace && (mask & 1) == 0 && !face.picture[kind].empty()
                                   ? tr("Not used by this edition")
                                   : tr("Not installed"));
      continue;
    }
    pictures_[kind]->setPixmap(shown(previews_[kind]));
    QString caption = tr("%1 × %2").arg(previews_[kind].width()).arg(previews_[kind].height());
    // A small photo without its own path came from the large photo, and the caption says so.
    if (kind == SmallPhoto && face.picture[SmallPhoto].empty()) caption += tr(", cut from the large photo");
    captions_[kind]->setText(caption);
  }
  // This is the only place that enables Install: after a build without a fatal error, with each
  // picture shown.
  preview_ok_ = true;
  updateButtons();
  showStatus(tr("Ready to install player %1 as shown.").arg(face.number), false);
}

bool FacesDialog::install() {
  // The pending timer is stopped and the preview rebuilt now, so the install never goes by an
  // older preview, and no timer fires again afterwards.
  preview_timer_->stop();
  refreshPreview();
  if (!preview_ok_) {
    // The order of the reasons matters. No edition comes first, then a build error. Then comes a
    // blank status, where nothing was chosen. A status that refreshPreview already filled, such as
    // a missing file, is kept as it is.
    if (edition_ == 0)
      showStatus(tr("Choose the folder the game is installed in."), true);
    else if (!preview_error_.isEmpty())
      showStatus(tr("Nothing was installed, the game's files are as they were. %1").arg(preview_error_),
                 true);
    else if (status().isEmpty())
      showStatus(tr("Choose the pictures of the player."), true);
    return false;
  }
  FaceEdition edition;
  const QByteArray folder = QFile::encodeName(folder_->text());
  // The result is not checked again: preview_ok_ was set by a refresh that found an edition for
  // this same folder text.
  face_find_edition(folder.constData(), &edition);
  FacePictures face;
  face.number = number_->value();
  for (int kind = 0; kind < 3; ++kind)
    face.picture[kind] = QFile::encodeName(paths_[kind]->text().trimmed()).toStdString();
  const std::vector<FacePictures> faces = {face};
  // The mask is computed again only to name the archives in the report below.
  const int mask = face_picture_mask(faces, edition.year);

  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::string message, printed;
  const bool done = console_catch_fatal(
      [&] {
        FaceInstall install;
        // A fresh FaceInstall is built with true and then committed; commit is reached only when
        // build returned without a fatal error.
        install.build(edition, faces, kTransparencyFlag, true);
        install.commit();
      },
      &message, &printed);
  QApplication::restoreOverrideCursor();
  if (!done) {
    showStatus(tr("Nothing was installed, the game's files are as they were. %1")
                   .arg(failure_text(message, printed)),
               true);
    return false;
  }
  // The folder is remembered only after a successful install.
  QSettings().setValue(gameFolderKey(), folder_->text());
  QStringList into;
  // One phrase per bit of the mask, so the report names each archive that was written, in game
  // face, large, small order.
  if ((mask & 1) != 0) into << tr("the game face into %1").arg(folder_shown(edition, GameFace));
  if ((mask & 2) != 0) into << tr("the large photo into %1").arg(folder_shown(edition, LargePhoto));
  if ((mask & 4) != 0) into << tr("the small photo into %1").arg(folder_shown(edition, SmallPhoto));
  showStatus(tr("Installed player %1: %2.").arg(face.number).arg(into.join(QStringLiteral(", "))), false);
  return true;
}

void FacesDialog::dragEnterEvent(QDragEnterEvent* event) {
  // Any drag that carries URLs is accepted; dropEvent keeps only local files.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void FacesDialog::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  const QPoint at = event->position().toPoint();
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    // When a single file is dropped, a position over an enabled column decides its kind. mapFrom
    // turns the dialog position into the coordinates of the column's parent, where geometry()
    // lies. Several files never go by position.
    int kind = -1;
    // Dropped on a column: that picture. Elsewhere the game's own names tell (G, L or S and the
    // number), else the first picture still missing.
    if (urls.size() == 1)
      for (int k = 0; k < 3; ++k)
        if (columns_[k]->isEnabled() &&
            columns_[k]->geometry().contains(columns_[k]->parentWidget()->mapFrom(this, at)))
          kind = k;
    if (kind < 0) {
      const QString base = QFileInfo(path).completeBaseName().toUpper();
      // The game's own names are five characters, a letter and then digits. "l0123.png" gives the
      // base "L0123" and so LargePhoto. A G name is ignored while the game-face column is
      // disabled.
      if (base.size() == 5 && base.mid(1).toInt() >= 0 && base[1].isDigit()) {
        kind = base[0] == u'G' ? GameFace : base[0] == u'L' ? LargePhoto : base[0] == u'S' ? SmallPhoto : -1;
        if (kind == GameFace && !columns_[GameFace]->isEnabled()) kind = -1;
      }
    }
    // Otherwise the file goes to the first enabled column whose path is empty. When all of them
    // are filled, it is ignored.
    if (kind < 0)
      for (int k = 0; k < 3 && kind < 0; ++k)
        if (columns_[k]->isEnabled() && paths_[k]->text().isEmpty()) kind = k;
    if (kind >= 0) setPicture(static_cast<Kind>(kind), path);
  }
  // The drop is accepted even when no file found a column, so the drag source does not see a
  // refusal.
  event->acceptProposedAction();
}
