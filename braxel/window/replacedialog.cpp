// The replace preview dialog.
#include "braxel/window/replacedialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "braxel/window/pictureview.h"

namespace {

QScrollArea* framed(PictureView* view) {
  auto* area = new QScrollArea;
  area->setWidget(view);
  // With the widget not resizable, the view keeps its size hint and the area scrolls once the
  // zoomed picture outgrows it.
  area->setWidgetResizable(false);
  area->setMinimumSize(240, 240);
  return area;
}

// The warnings the builder printed (palette notes and the like) are worth a player's eye; the
// dialog says a change of size in words of its own.
QString notes_of(const std::string& log) {
  // Only lines beginning with one of these prefixes are kept; size-mismatch warnings are dropped
  // because rebuild() adds its own sentence on size.
  QStringList kept;
  for (const QString& line : QString::fromStdString(log).split('\n', Qt::SkipEmptyParts))
    if ((line.startsWith("WARNING") && !line.startsWith("WARNING: size mismatch")) ||
        line.startsWith("palettes are different") || line.startsWith("creating new palette"))
      kept << line;
  return kept.join('\n');
}

}  // namespace

// The source picture and old size must be set before the scale box's visibility is decided, and
// rebuild() runs last, once every control it reads exists.
ReplaceDialog::ReplaceDialog(const bxw::Picture& before, const QString& pack_path, const QString& entry,
                             const QString& image_file, const QString& output, QWidget* parent)
    : QDialog(parent), pack_path_(pack_path), entry_(entry), image_file_(image_file), output_(output) {
  setWindowTitle(tr("Replace %1").arg(entry));
  before_view_ = new PictureView;
  before_view_->setPicture(before);
  after_view_ = new PictureView;
  fit_ = new QRadioButton(tr("&Fit the new picture to the pack's palette"));
  own_ = new QRadioButton(tr("Give the new picture its &own palette"));
  fit_->setChecked(true);
  transparent_ = new QCheckBox(tr("The background colour becomes &transparent"));
  transparent_->setChecked(true);
  before_size_ = QSize(before.width, before.height);
  // A picture of another size can be made the old one's size here, without a picture editor.
  if (bxw::Picture source; bxw::decode_image_file(image_file.toStdString(), &source).ok)
    source_ = picture_image(source);
  scale_ = new QCheckBox(tr("S&cale it to %1 × %2, the old picture's size (what sticks out is cut off)")
                             .arg(before.width)
                             .arg(before.height));
  scale_->setVisible(scalable());
  notes_ = new QLabel;
  notes_->setWordWrap(true);
  auto* zoom = new QSlider(Qt::Horizontal);
  zoom->setRange(1, 8);
  // Pictures up to 64 pixels wide start at zoom 3, wider ones at 1.
  zoom->setValue(before.width > 0 && before.width <= 64 ? 3 : 1);
  auto* zoom_label = new QLabel(tr("&Zoom:"));
  zoom_label->setBuddy(zoom);
  auto apply_zoom = [this](int z) {
    before_view_->setZoom(z);
    after_view_->setZoom(z);
  };
  connect(zoom, &QSlider::valueChanged, this, apply_zoom);
  // The slider's value was set before the connection, so both views are brought to it by hand
  // here.
  apply_zoom(zoom->value());

  auto* grid = new QGridLayout;
  grid->addWidget(
      new QLabel(tr("Before: %1 in the pack, %2 × %3").arg(entry).arg(before.width).arg(before.height)), 0,
      0);
  after_label_ = new QLabel;
  grid->addWidget(after_label_, 0, 1);
  grid->addWidget(framed(before_view_), 1, 0);
  grid->addWidget(framed(after_view_), 1, 1);
  auto* zoom_row = new QHBoxLayout;
  zoom_row->addWidget(zoom_label);
  zoom_row->addWidget(zoom);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
  ok_ = buttons->addButton(tr("&Stage replacement"), QDialogButtonBox::AcceptRole);
  ok_->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid, 1);
  layout->addLayout(zoom_row);
  layout->addWidget(fit_);
  layout->addWidget(own_);
  layout->addWidget(transparent_);
  layout->addWidget(scale_);
  layout->addWidget(notes_);
  layout->addWidget(buttons);
  // Only fit_ is connected: the two radio buttons share a parent and exclude each other, so
  // choosing own_ also toggles fit_ and triggers rebuild().
  connect(fit_, &QRadioButton::toggled, this, &ReplaceDialog::rebuild);
  connect(transparent_, &QCheckBox::toggled, this, &ReplaceDialog::rebuild);
  connect(scale_, &QCheckBox::toggled, this, &ReplaceDialog::rebuild);
  rebuild();
}

bool ReplaceDialog::ownPalette() const {
  return own_->isChecked();
}
bool ReplaceDialog::transparency() const {
  return transparent_->isChecked();
}
QString ReplaceDialog::notes() const {
  return notes_->text();
}
bool ReplaceDialog::scalable() const {
  // True only when the dropped picture was decoded, the old size is known and the two sizes
  // differ.
  return !source_.isNull() && before_size_.width() > 0 && before_size_.height() > 0 &&
         source_.size() != before_size_;
}
void ReplaceDialog::setScaled(bool on) {
  scale_->setChecked(on);
}
void ReplaceDialog::setOwnPalette(bool own) {
  (own ? static_cast<QRadioButton*>(own_) : fit_)->setChecked(true);
}
void ReplaceDialog::setTransparency(bool on) {
  transparent_->setChecked(on);
}

void ReplaceDialog::rebuild() {
  // Cleared first so that on any failure after() is empty and built() is false.
  after_ = bxw::Picture();
  built_ = false;
  std::string image_file = image_file_.toStdString();
  bxw::Outcome outcome;
  if (scale_->isChecked() && scalable()) {
    // Filled at the old size, centred, smoothly; written beside the new pack, in the window's
    // private work folder.
    const QImage filled =
        source_.scaled(before_size_, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QImage cut = filled.copy((filled.width() - before_size_.width()) / 2,
                                   (filled.height() - before_size_.height()) / 2, before_size_.width(),
                                   before_size_.height());
    const QString scaled = output_ + QStringLiteral(".scaled.png");
    if (cut.save(scaled, "PNG"))
      image_file = scaled.toStdString();
    else
      outcome = bxw::Outcome{false, "the scaled picture cannot be written", {}};
  }
  if (outcome.ok)
    outcome = bxw::replace_picture(pack_path_.toStdString(), image_file, entry_.toStdString(), ownPalette(),
                                   transparency(), output_.toStdString());
  if (outcome.ok) {
    bxw::PackFile pack;
    // The new pack is read back so that the preview shows the picture as stored; entry names are
    // compared without regard to case, and the last match is kept.
    const bxw::Outcome opened = pack.open(output_.toStdString());
    PackEntry* found = nullptr;
    if (pack.directory() != nullptr)
      for (const bxw::Row& row : bxw::rows_of(pack.directory()))
        if (QString::fromStdString(row.name).compare(entry_, Qt::CaseInsensitive) == 0) found = row.entry;
    if (found == nullptr)
      outcome =
          bxw::Outcome{false, opened.reason.empty() ? "the new pack cannot be read" : opened.reason, {}};
    else {
      const bxw::Outcome decoded = bxw::decode_picture(found, &after_);
      if (!decoded.ok)
        outcome = decoded;
      else
        built_ = true;
    }
  }
  // The label names the dropped file even when its scaled copy was used.
  const QString file = QFileInfo(image_file_).fileName();
  if (built_) {
    after_view_->setPicture(after_);
    after_label_->setText(tr("After: %1, %2 × %3").arg(file).arg(after_.width).arg(after_.height));
    QStringList notes;
    // The pack takes the new picture at its own size, as the console's replace does.
    if (QSize(after_.width, after_.height) != before_size_)
      notes << tr("The new picture is stored at its own size, %1 × %2, where the old one is %3 × %4.")
                   .arg(after_.width)
                   .arg(after_.height)
                   .arg(before_size_.width())
                   .arg(before_size_.height());
    if (const QString built = notes_of(outcome.log); !built.isEmpty()) notes << built;
    notes_->setText(notes.join('\n'));
  } else {
    after_label_->setText(tr("After: %1").arg(file));
    after_view_->clear();
    notes_->setText(tr("The picture cannot take this place: %1").arg(QString::fromStdString(outcome.reason)));
  }
  // Staging is offered only for a replacement that was built and read back.
  ok_->setEnabled(built_);
}
