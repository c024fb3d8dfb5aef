/*
 * Shows an input's waveform and lets the player choose the part of it to import. The decode runs
 * in a child process whose output is fed to a waveform reader as it arrives. SelectionPanel holds
 * all the state: the child, the decoded summary, the selection in milliseconds, the crop flag and
 * the play head. WaveCanvas, a friend, reads that state to paint and sends drags and keys back
 * through select and nudge. Once a waveform is loaded, drags, keys, typed times, trimming and
 * setselection all go through select, which clamps the selection to the input and refreshes the
 * boxes and the canvas. stopchild disconnects a dropped child and bumps serial_, so that a queued
 * failure from it is ignored.
 */
#include "quillon/app/window/waveformview.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "quillon/app/cliutil.h"

namespace {

// The shortest selection that select keeps; select and boxvalue shorten it to the input's length
// when the input is shorter.
constexpr int64_t kMinSelectionMs = 10;
// Plain arrows move an end by the small step; Shift+arrow and PageUp/PageDown move it by the large
// one.
constexpr int64_t kSmallStepMs = 10;
constexpr int64_t kLargeStepMs = 1000;
constexpr int kAxisHeight = 18;
constexpr int kMargin = 7;        // room for a handle at either end
constexpr int kGrabDistance = 6;  // how near a handle a press grabs it
// Height of a handle's grip at the top of the lanes; the Crop label is drawn just below it.
constexpr int kGripHeight = 14;

// Set by setprogram; while it is empty, program() searches beside the application.
QString g_program;

// Blends each colour channel linearly: t=0 gives a and t=1 gives b, so t=0.15 keeps 85% of a.
// Alpha is not blended, so the result is always opaque.
QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(static_cast<float>(a.redF() * (1 - t) + b.redF() * t),
                          static_cast<float>(a.greenF() * (1 - t) + b.greenF() * t),
                          static_cast<float>(a.blueF() * (1 - t) + b.blueF() * t));
}

// Warm enough to stand out from the highlight in light and dark palettes alike.
QColor cropcolour(const QPalette& p) {
  // A fixed orange pulled 15% toward the palette's text colour.
  return mix(QColor(226, 120, 30), p.color(QPalette::Text), 0.15);
}

}  // namespace

// The waveform itself: lanes of peaks (one per channel), the time axis under them, the
// selection with its handles, the crop mark and the play head. The peaks are drawn once per
// size into two pictures (outside and inside the selection); a paint only puts them together.
class WaveCanvas : public QWidget {
 public:
  // The panel is both the parent and the source of everything drawn. StrongFocus lets Tab and
  // clicks give the canvas the keys, and mouse tracking lets mouseMoveEvent change the cursor over
  // a handle while no button is down.
  explicit WaveCanvas(SelectionPanel* panel) : QWidget(panel), panel_(panel) {
    setObjectName("waveform");
    setMinimumSize(240, 110);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAccessibleName(tr("Waveform"));
  }

  // Clearing the key makes the next drawpeaks redraw both pictures. This is needed when their look
  // changes while size, ratio and buffer stay the same, as after a palette change or when a new
  // waveform's peaks land at the same address.
  void invalidate() {
    cachekey_ = {};
    update();
  }

  // The x of `ms` and back, in logical pixels.
  double xof(int64_t ms) const {
    // With an empty input every time maps to the left margin. Otherwise time scales linearly
    // across span(): with a 400 px span and a 200000 ms input, 50000 ms lands at 7 + 100 = 107.
    const int64_t len = panel_->wave_.lengthms;
    return len <= 0 ? kMargin : kMargin + static_cast<double>(ms) * span() / static_cast<double>(len);
  }
  // The inverse of xof, rounded and held to 0..length, so a press in either margin gives the
  // input's start or end. In the example above, x=107 gives back 50000.
  int64_t msof(double x) const {
    const int64_t len = panel_->wave_.lengthms;
    const double t = (x - kMargin) / span();
    return std::clamp<int64_t>(std::llround(t * static_cast<double>(len)), 0, len);
  }
  // The peaks' area: span() wide from the left margin, starting one pixel down, with kAxisHeight
  // and a pixel left below for the axis.
  QRect lanes() const { return QRect(kMargin, 1, static_cast<int>(span()), height() - kAxisHeight - 2); }

  int active = 0;  // the handle the keys move: 0 start, 1 end

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override { invalidate(); }
  // The colours are baked into the pictures and the cache key does not cover them, so a palette
  // change has to clear the key.
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::PaletteChange) invalidate();
    QWidget::changeEvent(e);
  }
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  // Releasing ends any drag; the selection stays where the last move left it.
  void mouseReleaseEvent(QMouseEvent*) override { drag_ = Drag::None; }
  void keyPressEvent(QKeyEvent* e) override;

 private:
  // Never below 1, so xof and msof never divide by zero on a tiny widget.
  double span() const { return std::max(1, width() - 2 * kMargin); }
  int nearhandle(double x) const;
  void drawpeaks();
  void drawaxis(QPainter& p);

  SelectionPanel* panel_;
  // Handle moves the grabbed end alone; Range draws a new selection between anchor_ and the mouse.
  enum class Drag { None, Handle, Range } drag_ = Drag::None;
  // The time under the press that starts a Range drag; it stays one end of the range while the
  // mouse sets the other.
  int64_t anchor_ = 0;
  // Where the press was, so that a move under 3 px still counts as a click.
  double pressx_ = 0;
  // The peaks drawn in the outside colour and in the selection colour, each the size of the lanes.
  QPixmap outside_, inside_;
  // What the pictures were drawn for: lane size, device pixel ratio and the address of the peaks.
  // Any difference forces a redraw.
  struct Key {
    QSize size;
    qreal dpr = 0;
    const void* data = nullptr;
    bool operator==(const Key&) const = default;
  } cachekey_;
};

// Returns 0 or 1 for a handle within kGrabDistance of x, or -1. With handles at x=100 and x=300, a
// press at 104 grabs the start and a press at 150 grabs neither.
int WaveCanvas::nearhandle(double x) const {
  if (!panel_->loaded_) return -1;
  const double ds = std::abs(x - xof(panel_->startms())), de = std::abs(x - xof(panel_->endms()));
  if (std::min(ds, de) > kGrabDistance) return -1;
  // Handles that touch: the one on the side of the press.
  if (std::abs(ds - de) < 1) return x >= xof(panel_->endms()) ? 1 : 0;
  return ds < de ? 0 : 1;
}

void WaveCanvas::mousePressEvent(QMouseEvent* e) {
  // Only the left button acts, and only once a waveform is loaded.
  if (!panel_->loaded_ || e->button() != Qt::LeftButton) return;
  const double x = e->position().x();
  // Kept so that mouseMoveEvent can tell a click from a drag.
  pressx_ = x;
  // Near a handle the press grabs it and makes it the one the keys move. Elsewhere the press only
  // marks the anchor of a new range; the selection is not touched until the mouse moves.
  if (const int h = nearhandle(x); h >= 0) {
    active = h;
    drag_ = Drag::Handle;
  } else {
    anchor_ = msof(x);
    drag_ = Drag::Range;
  }
  // The grip outline follows the active handle, which may have changed without the selection
  // changing.
  update();
}

void WaveCanvas::mouseMoveEvent(QMouseEvent* e) {
  const double x = e->position().x();
  // With no button held only the cursor changes: a resize arrow over a handle, a text cursor
  // elsewhere.
  if (drag_ == Drag::None) {
    setCursor(nearhandle(x) >= 0 ? Qt::SizeHorCursor : Qt::IBeamCursor);
    return;
  }
  const int64_t t = msof(x);
  // The dragged end moves alone. select stops it kMinSelectionMs from the other end rather than
  // letting the two swap.
  if (drag_ == Drag::Handle) {
    if (active == 0)
      panel_->select(t, panel_->endms(), 0);
    else
      panel_->select(panel_->startms(), t, 1);
    return;
  }
  // A new range starts only once the mouse has really moved, so a click keeps the selection.
  if (std::abs(x - pressx_) < 3) return;
  // The end on the mouse's side becomes active, so keys after the drag move the end just drawn.
  // Dragging left from an anchor at 5000 ms to 3000 ms selects 3000..5000 with the start active.
  active = t < anchor_ ? 0 : 1;
  panel_->select(std::min(anchor_, t), std::max(anchor_, t), active);
}

void WaveCanvas::keyPressEvent(QKeyEvent* e) {
  // Without a waveform the keys get QWidget's default handling, which ignores them.
  if (!panel_->loaded_) return QWidget::keyPressEvent(e);
  const bool large = e->modifiers() & Qt::ShiftModifier;
  switch (e->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up:
      panel_->nudge(active, large ? kLargeStepMs : kSmallStepMs);
      break;
    case Qt::Key_Left:
    case Qt::Key_Down:
      panel_->nudge(active, large ? -kLargeStepMs : -kSmallStepMs);
      break;
    case Qt::Key_PageUp:
      panel_->nudge(active, kLargeStepMs);
      break;
    case Qt::Key_PageDown:
      panel_->nudge(active, -kLargeStepMs);
      break;
    // Home and End move by the whole length, and select clamps the result. The start lands at 0 or
    // the end at the length; moving an end across the other stops it kMinSelectionMs away instead.
    case Qt::Key_Home:
      panel_->nudge(active, -panel_->wave_.lengthms);
      break;
    case Qt::Key_End:
      panel_->nudge(active, panel_->wave_.lengthms);
      break;
    default:
      return QWidget::keyPressEvent(e);
  }
  // nudge may change only the active handle, and select repaints only when the selection itself
  // changes.
  update();
}

// Redraws the two pictures only when the key changes, one image column per device pixel.
void WaveCanvas::drawpeaks() {
  const qreal dpr = devicePixelRatioF();
  const QRect area = lanes();
  const Key key{area.size(), dpr, panel_->wave_.peaks.data()};
  if (key == cachekey_) return;
  cachekey_ = key;
  const WAVEFORM& w = panel_->wave_;
  // Device pixels give full detail on high-DPI screens; the floor of 1 keeps QImage from being
  // empty.
  const int cols = std::max(1, static_cast<int>(std::lround(area.width() * dpr)));
  const int rows = std::max(1, static_cast<int>(std::lround(area.height() * dpr)));
  const QPalette& pal = palette();
  // Outside peaks are 45% text over the base colour; inside peaks are the highlight tinted a
  // quarter toward the text.
  const QColor colours[2] = {mix(pal.color(QPalette::Text), pal.color(QPalette::Base), 0.55),
                             mix(pal.color(QPalette::Highlight), pal.color(QPalette::Text), 0.25)};
  QPixmap* pictures[2] = {&outside_, &inside_};
  const size_t blocks = w.blocks();
  // At least 1, so the lane height never divides by zero; with no channels the loop below draws
  // nothing.
  const int lanes = std::max(1, w.channels);
  for (int k = 0; k < 2; ++k) {
    QImage img(cols, rows, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    for (int c = 0; c < w.channels && blocks > 0; ++c) {
      // Each lane is rows/lanes tall, and scale maps a full 16-bit peak to half a lane less a
      // pixel. In a lane 60 px tall, mid is 30 and 32767 reaches about 1 px below the lane's top.
      const double top = static_cast<double>(rows) * c / lanes, h = static_cast<double>(rows) / lanes;
      const double mid = top + h / 2, scale = (h / 2 - 1) / 32768.0;
      // The centre line keeps silence visible.
      p.fillRect(QRectF(0, std::floor(mid), cols, 1), mix(colours[k], pal.color(QPalette::Base), 0.5));
      // Column x covers blocks x*blocks/cols up to (x+1)*blocks/cols, widened to at least one
      // block, so fewer blocks than columns still give every column a block. With 100 blocks over
      // 400 columns, column 5 shows block 1.
      for (int x = 0; x < cols; ++x) {
        size_t from = static_cast<size_t>(x) * blocks / cols, to = static_cast<size_t>(x + 1) * blocks / cols;
        to = std::max(to, from + 1);
        if (from >= blocks) break;
        // The lowest minimum and the highest maximum over the column's blocks. peaks holds a
        // min/max pair per channel per block, with the channels interleaved.
        int lo = 32767, hi = -32768;
        for (size_t b = from; b < to && b < blocks; ++b) {
          lo = std::min<int>(lo, w.peaks[(b * w.channels + c) * 2]);
          hi = std::max<int>(hi, w.peaks[(b * w.channels + c) * 2 + 1]);
        }
        // Screen y grows downward, so the maximum gives the top. floor and ceil make thin peaks
        // cover whole pixels, and the bar is always at least 1 px high.
        const double y0 = std::floor(mid - hi * scale), y1 = std::ceil(mid - lo * scale);
        p.fillRect(QRectF(x, y0, 1, std::max(1.0, y1 - y0)), colours[k]);
      }
    }
    p.end();
    *pictures[k] = QPixmap::fromImage(img);
    // The ratio lets the pixmap be drawn at logical coordinates and fill the lanes exactly.
    pictures[k]->setDevicePixelRatio(dpr);
  }
}

// Draws ticks and labels under the lanes, spaced at the first step in the table whose gap fits a
// label.
void WaveCanvas::drawaxis(QPainter& p) {
  const int64_t len = panel_->wave_.lengthms;
  if (len <= 0) return;
  // The smallest step that keeps the labels apart.
  static constexpr int64_t kSteps[] = {100,   200,   500,    1000,   2000,   5000,   10000,   15000,
                                       30000, 60000, 120000, 300000, 600000, 900000, 1800000, 3600000};
  // The width of a short label plus 60% of it as a gap.
  const double room = p.fontMetrics().horizontalAdvance(QStringLiteral("00:00.0")) * 1.6;
  // The largest step is the fallback. Example: a 200 px span, a 180000 ms input and room for 70
  // px. A 60000 ms step gives 66.7 px, too close; 120000 ms gives 133 px, so the ticks fall every
  // two minutes.
  int64_t step = kSteps[std::size(kSteps) - 1];
  for (int64_t s : kSteps)
    if (s * span() / static_cast<double>(len) >= room) {
      step = s;
      break;
    }
  const int y = height() - kAxisHeight;
  p.setPen(palette().color(QPalette::Mid));
  // The half-pixel offset keeps a 1 px line sharp on a pixel row.
  p.drawLine(QPointF(kMargin, y - 0.5), QPointF(kMargin + span(), y - 0.5));
  p.setPen(palette().color(QPalette::WindowText));
  // Ticks at every multiple of the step from 0 up to and including the length.
  for (int64_t t = 0; t <= len; t += step) {
    const double x = std::round(xof(t)) + 0.5;
    p.drawLine(QPointF(x, y), QPointF(x, y + 3));
    // Tenths are shown only for steps under a second: 1500 ms reads 0:01.5 with a 500 ms step.
    QString label =
        step < 1000
            ? QString("%1:%2.%3").arg(t / 60000).arg(t / 1000 % 60, 2, 10, QChar('0')).arg(t % 1000 / 100)
            : QString("%1:%2").arg(t / 60000).arg(t / 1000 % 60, 2, 10, QChar('0'));
    const int w = p.fontMetrics().horizontalAdvance(label);
    // The last label stays inside the widget.
    const double lx = std::min<double>(x - w / 2.0, width() - w - 1);
    // The first label is likewise kept from going left of 0.
    p.drawText(QPointF(std::max(0.0, lx), y + 3 + p.fontMetrics().ascent()), label);
  }
}

// Paints in layers: background, lane frame and focus ring, then either a message or the peaks,
// selection, crop mark, handles, play head and axis.
void WaveCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  const QRect area = lanes();
  p.fillRect(rect(), pal.color(QPalette::Window));
  p.fillRect(area, pal.color(QPalette::Base));
  p.setPen(pal.color(QPalette::Mid));
  p.drawRect(QRectF(area).adjusted(-0.5, -0.5, 0.5, 0.5));
  if (hasFocus()) {
    p.setPen(QPen(pal.color(QPalette::Highlight), 1));
    p.drawRect(QRectF(area).adjusted(-1.5, -1.5, 1.5, 1.5));
  }

  if (!panel_->loaded_) {
    QString text;
    if (panel_->decoding())
      text = tr("Reading the music...");
    else if (!panel_->error_.isEmpty())
      text = panel_->error_;
    else
      text = tr("Choose a music file to see its waveform here and select the part to import.");
    // An error is shown in the text colour; the waiting and welcome texts use the placeholder
    // colour.
    p.setPen(panel_->error_.isEmpty() || panel_->decoding() ? pal.color(QPalette::PlaceholderText)
                                                            : pal.color(QPalette::Text));
    p.drawText(area.adjusted(8, 4, -8, -4), Qt::AlignCenter | Qt::TextWordWrap, text);
    return;
  }

  // Brings the pictures up to date before they are drawn.
  drawpeaks();
  const double xs = xof(panel_->startms()), xe = xof(panel_->endms());
  // What Crop would cut off the selection is drawn as not imported, hatched, its limit marked.
  const int64_t limit = panel_->startms() + panel_->cropms();
  // The mark is drawn only when Crop is on and its limit falls inside the input.
  const bool mark = panel_->crop_ && limit < panel_->wave_.lengthms;
  // Without a mark xc is the selection's end, so the clip below reaches the end.
  const double xc = mark ? std::round(xof(limit)) + 0.5 : xe;
  // The outside picture covers all the lanes, and the inside picture is then drawn over it within
  // a clip.
  p.drawPixmap(area.topLeft(), outside_);
  // At least 1 px wide, so a selection squeezed into one pixel still shows.
  const QRectF sel(xs, area.top(), std::max(1.0, xe - xs), area.height());
  QColor selback = pal.color(QPalette::Highlight);
  selback.setAlphaF(0.22f);
  p.fillRect(sel, selback);
  p.save();
  // The clip ends at the crop limit, so the part Crop would cut keeps the outside colour.
  p.setClipRect(QRectF(xs, area.top(), std::max(1.0, std::min(xe, xc) - xs), area.height()));
  p.drawPixmap(area.topLeft(), inside_);
  p.restore();
  if (mark) {
    const QColor c = cropcolour(pal);
    // The hatch appears only when the limit falls before the selection's end.
    if (xc < xe) {
      QColor hatch = c;
      hatch.setAlphaF(0.6f);
      p.fillRect(QRectF(xc, area.top(), xe - xc, area.height()), QBrush(hatch, Qt::BDiagPattern));
    }
    p.setPen(QPen(c, 2, Qt::DashLine));
    p.drawLine(QPointF(xc, area.top()), QPointF(xc, area.bottom() + 1));
    const QString label = tr("Crop");
    QFont f = font();
    f.setBold(true);
    p.setFont(f);
    const int lw = p.fontMetrics().horizontalAdvance(label);
    // Beside the mark, under the grips, on the side where neither the panel's edge nor the end
    // handle is in the way.
    const bool blocked = xc + 4 + lw > area.right() || (xe > xc && xc + 6 + lw > xe);
    const double lx = blocked ? xc - 4 - lw : xc + 4;
    p.setPen(c);
    p.drawText(QPointF(lx, area.top() + kGripHeight + p.fontMetrics().ascent() + 1), label);
    // The normal font is restored for the axis labels.
    p.setFont(font());
  }

  // Handles: a line with a grip at the top; the one the keys move is filled.
  for (int h = 0; h < 2; ++h) {
    // Rounded so that the 2 px bar sits on whole pixels.
    const double x = std::round(h == 0 ? xs : xe);
    const QColor c = pal.color(QPalette::Highlight);
    p.fillRect(QRectF(x - 1, area.top(), 2, area.height()), c);
    // Each grip reaches inward from its line, the start's to the right and the end's to the left.
    const QRectF grip(h == 0 ? x - 1 : x - 8, area.top(), 9, kGripHeight);
    p.fillRect(grip, c);
    // The outline shows only with focus, because only then do the keys move the handle.
    if (h == active && hasFocus()) {
      p.setPen(QPen(pal.color(QPalette::Text), 1));
      p.drawRect(grip.adjusted(0.5, 0.5, -0.5, -0.5));
    }
  }

  // Drawn only for times inside the input; -1 hides it.
  if (panel_->playhead_ >= 0 && panel_->playhead_ <= panel_->wave_.lengthms) {
    const double x = std::round(xof(panel_->playhead_)) + 0.5;
    p.setPen(QPen(pal.color(QPalette::Text), 1));
    p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom() + 1));
  }
  drawaxis(p);
}

// Stacks the canvas over a bottom row that switches between the time boxes and the decode
// progress.
SelectionPanel::SelectionPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("selectionpanel");
  canvas_ = new WaveCanvas(this);

  auto* times = new QWidget;
  auto* row = new QHBoxLayout(times);
  row->setContentsMargins(0, 0, 0, 0);
  // Each box is wide enough for a long time. This panel filters its keys, so
  // Up/Down/PageUp/PageDown nudge the time instead of editing it.
  const auto box = [this](const char* name) {
    auto* b = new QLineEdit;
    b->setObjectName(name);
    b->setPlaceholderText("M:SS.mmm");
    b->setMaximumWidth(b->fontMetrics().horizontalAdvance("0000:00.000") + 16);
    b->installEventFilter(this);
    return b;
  };
  startbox_ = box("start");
  endbox_ = box("end");
  auto* startlabel = new QLabel(tr("S&tart:"));
  startlabel->setBuddy(startbox_);
  auto* endlabel = new QLabel(tr("En&d:"));
  endlabel->setBuddy(endbox_);
  length_ = new QLabel;
  length_->setObjectName("length");
  trim_ = new QPushButton(tr("Tri&m silence"));
  trim_->setObjectName("trim");
  trim_->setToolTip(tr("Move the selection's ends to the first and last sound of the music"));
  row->addWidget(startlabel);
  row->addWidget(startbox_);
  row->addSpacing(8);
  row->addWidget(endlabel);
  row->addWidget(endbox_);
  row->addSpacing(8);
  row->addWidget(length_, 1);
  row->addWidget(trim_);

  auto* work = new QWidget;
  auto* workrow = new QHBoxLayout(work);
  workrow->setContentsMargins(0, 0, 0, 0);
  busy_ = new QProgressBar;
  busy_->setObjectName("busy");
  busy_->setRange(0, 100);
  busy_->setFormat(tr("Reading the music... %p%"));
  cancel_ = new QPushButton(tr("Cancel"));
  cancel_->setObjectName("cancel");
  workrow->addWidget(busy_, 1);
  workrow->addWidget(cancel_);

  // One row at a time, both of the same height, so that the panel keeps its size.
  bottom_ = new QStackedWidget;
  bottom_->addWidget(times);
  bottom_->addWidget(work);
  // Fixed height, so switching rows never resizes the canvas.
  bottom_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(canvas_, 1);
  layout->addWidget(bottom_);

  connect(trim_, &QPushButton::clicked, this, &SelectionPanel::trimsilence);
  connect(cancel_, &QPushButton::clicked, this, &SelectionPanel::cancel);
  // textEdited flags a box as the player types, and editingFinished applies it. Qt does not send
  // textEdited for setText, so the panel's own rewrites of a box are not checked again.
  for (int which = 0; which < 2; ++which) {
    QLineEdit* b = which == 0 ? startbox_ : endbox_;
    connect(b, &QLineEdit::textEdited, this, [this, which] { checkbox(which); });
    connect(b, &QLineEdit::editingFinished, this, [this, which] { typed(which); });
  }
  // Sets the first enabled state and bottom row.
  showstate();
}

SelectionPanel::~SelectionPanel() {
  // A running decode is killed rather than left running.
  stopchild();
}

void SelectionPanel::setprogram(const QString& path) {
  g_program = path;
}

// A path given to setprogram wins. Otherwise the first executable in the two places is used, and
// failing both the name beside the application, whose absence then shows up as a failure to start.
QString SelectionPanel::program() {
  if (!g_program.isEmpty()) return g_program;
  // Beside the window in the build tree; in the installed tree the window lies under libexec.
  const QDir dir(QCoreApplication::applicationDirPath());
  for (const char* place : {"quillon", QUILLON_FROM_WINDOWDIR}) {
    const QFileInfo f(dir.filePath(QString::fromUtf8(place)));
    if (f.isFile() && f.isExecutable()) return QDir::cleanPath(f.absoluteFilePath());
  }
  return dir.filePath("quillon");
}

void SelectionPanel::setinput(const QString& path) {
  // The same path already decoding or loaded is left alone, and so is its selection.
  if (path == path_ && !path.isEmpty() && (proc_ || loaded_)) return;
  // Any earlier child is dropped before the state is reset.
  stopchild();
  path_ = path;
  loaded_ = false;
  wave_ = WAVEFORM{};
  error_.clear();
  // A new input starts with the whole input selected (end -1 means to the end) and Start active. A
  // setselection made after this and before the decode ends is applied to the new waveform.
  start_ = 0;
  end_ = -1;
  playhead_ = -1;
  canvas_->active = 0;
  if (!path.isEmpty()) {
    // A fresh reader, so nothing from an earlier stream carries over.
    reader_ = waveform_reader{};
    proc_ = new QProcess(this);
    proc_->setProgram(program());
    proc_->setArguments({QStringLiteral("waveform-summary"), path});
    // The reason of a failure comes on standard output; the readers' warnings are not the
    // panel's to show.
    proc_->setStandardErrorFile(QProcess::nullDevice());
    connect(proc_, &QProcess::readyReadStandardOutput, this, &SelectionPanel::readoutput);
    // The exit status is passed as an int to match the private finished.
    connect(proc_, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { finished(code, static_cast<int>(status)); });
    connect(proc_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      // Only a failure to start is handled here; a crash still ends in finished.
      if (e != QProcess::FailedToStart) return;
      // Qt may say so inside start(): the answer still comes from the event loop, as any other.
      const QString why =
          tr("Could not start %1 to read the music: %2").arg(proc_->program(), proc_->errorString());
      // The serial is taken now, so a message queued for a child dropped before the timer fires is
      // never shown.
      const uint64_t serial = serial_;
      QTimer::singleShot(0, this, [this, why, serial] {
        if (serial == serial_) failed(why);
      });
    });
    // Resets the bar before the first output.
    busy_->setValue(0);
    proc_->start();
  }
  // The progress row shows while proc_ is set; listeners learn that the selection was reset.
  showstate();
  emit selectionChanged();
}

void SelectionPanel::cancel() {
  // Without a child there is nothing to cancel and no signal.
  if (!proc_) return;
  stopchild();
  showstate();
  // An empty reason tells listeners the decode was cancelled, not failed.
  emit decoded(false, QString());
}

void SelectionPanel::stopchild() {
  // Bumped even without a child, so any queued failure is dropped.
  ++serial_;
  if (!proc_) return;
  QProcess* p = proc_;
  // proc_ is cleared and the signals cut before the kill, so the dying child can no longer reach
  // the panel.
  proc_ = nullptr;
  p->disconnect(this);
  if (p->state() == QProcess::NotRunning) {
    // An ended child is deleted once control is back in the event loop.
    p->deleteLater();
    return;
  }
  // A killed child ends at once; it is reaped when it does, without waiting here.
  connect(p, &QProcess::finished, p, &QObject::deleteLater);
  p->kill();
}

// Feeds each chunk to the reader as it arrives and shows the reader's progress. A stream the
// reader rejects stops the child at once.
void SelectionPanel::readoutput() {
  // proc_ is null once the child is dropped, so a stray call does nothing.
  if (!proc_) return;
  const QByteArray bytes = proc_->readAllStandardOutput();
  const auto state = reader_.feed(bytes.constData(), static_cast<size_t>(bytes.size()));
  busy_->setValue(reader_.progress());
  if (state == waveform_reader::State::Failed) {
    // The child is stopped first; stopchild leaves the reader alone, so its error is still there
    // to report.
    stopchild();
    failed(QString::fromStdString(reader_.error()));
  }
}

// Reads the last output before judging the end. Only a complete summary together with a normal
// exit and code 0 loads the waveform.
void SelectionPanel::finished(int code, int status) {
  if (!proc_) return;
  readoutput();
  if (!proc_) return;  // the output already failed
  const auto state = reader_.finish();
  // The child is dropped before any signal goes out.
  QProcess* p = proc_;
  proc_ = nullptr;
  p->deleteLater();
  if (state == waveform_reader::State::Done && status == QProcess::NormalExit && code == 0) {
    wave_ = reader_.take();
    loaded_ = true;
    // select compares against start_ and end_, so they first hold the whole input. A selection
    // stored before the load is then applied to the real length: 5000..-1 on a 180000 ms input
    // becomes 5000..180000.
    const int64_t keepstart = start_, keepend = end_;
    start_ = 0;
    end_ = wave_.lengthms;
    select(keepstart, keepend < 0 ? wave_.lengthms : keepend, -1);
    canvas_->invalidate();
    showstate();
    emit decoded(true, QString());
    emit selectionChanged();
    return;
  }
  // The reader's reason, unless the child crashed.
  QString why = QString::fromStdString(reader_.error());
  if (status != QProcess::NormalExit)
    why = tr("The music could not be read: the decoder stopped unexpectedly.");
  failed(why);
}

// Leaves the panel unloaded with the reason, which paintEvent shows in the lanes.
void SelectionPanel::failed(const QString& why) {
  stopchild();
  loaded_ = false;
  error_ = why;
  showstate();
  emit decoded(false, why);
}

// Matches the widgets to proc_ and loaded_: the progress row while decoding, and the boxes and
// Trim enabled only with a waveform.
void SelectionPanel::showstate() {
  bottom_->setCurrentIndex(proc_ ? 1 : 0);
  for (QWidget* w :
       {static_cast<QWidget*>(startbox_), static_cast<QWidget*>(endbox_), static_cast<QWidget*>(trim_)})
    w->setEnabled(loaded_);
  updateboxes();
  canvas_->update();
}

int64_t SelectionPanel::startms() const {
  return start_;
}

int64_t SelectionPanel::endms() const {
  return end_;
}

// 0 without a waveform.
int64_t SelectionPanel::cropms() const {
  return loaded_ ? waveform_cropms(wave_) : 0;
}

// Before a load the values are stored: the start at least 0, and the end at least kMinSelectionMs
// after it unless -1. (5000, 5003) is stored as 5000..5010.
void SelectionPanel::setselection(int64_t startms, int64_t endms) {
  if (!loaded_) {
    start_ = std::max<int64_t>(startms, 0);
    end_ = endms < 0 ? -1 : std::max(endms, start_ + kMinSelectionMs);
    emit selectionChanged();
    return;
  }
  // Once loaded, an end of -1 means the input's length.
  select(startms, endms < 0 ? wave_.lengthms : endms, -1);
}

void SelectionPanel::select(int64_t start, int64_t end, int which) {
  if (!loaded_) return;
  const int64_t len = wave_.lengthms;
  // Shortened to the length, so a 4 ms input can still be selected whole.
  const int64_t least = std::min(kMinSelectionMs, len);
  start = std::clamp<int64_t>(start, 0, len);
  end = std::clamp<int64_t>(end, 0, len);
  // With a 60000 ms input, start 30000 and the end dragged to 29000 (which 1), the end becomes
  // 30010. With which -1 and start 59995, the start becomes 59990 and the end 60000.
  if (end - start < least) {
    // The end that moved stops at the other; given both, the start gives way.
    if (which == 1)
      end = std::min(len, start + least), start = end - least;
    else if (which == 0)
      start = std::max<int64_t>(0, end - least), end = start + least;
    else
      start = std::max<int64_t>(0, std::min(start, len - least)), end = start + least;
  }
  // When nothing changed, the boxes are still rewritten to the kept values but no signal is sent.
  if (start == start_ && end == end_) {
    updateboxes();
    return;
  }
  start_ = start;
  end_ = end;
  updateboxes();
  canvas_->update();
  emit selectionChanged();
}

void SelectionPanel::nudge(int which, int64_t deltams) {
  if (!loaded_) return;
  // The nudged end becomes active even when select leaves the selection as it was.
  canvas_->active = which;
  if (which == 0)
    select(start_ + deltams, end_, 0);
  else
    select(start_, end_ + deltams, 1);
}

// Redraws only on a real change.
void SelectionPanel::setcrop(bool on) {
  if (crop_ == on) return;
  crop_ = on;
  updateboxes();
  canvas_->update();
}

void SelectionPanel::setplayhead(int64_t ms) {
  // Any negative time becomes -1, hidden.
  const int64_t v = ms < 0 ? -1 : ms;
  if (v == playhead_) return;
  playhead_ = v;
  canvas_->update();
}

void SelectionPanel::trimsilence() {
  if (!loaded_) return;
  // Intersects the selection with the span of sound, so ends already inside the sound stay where
  // they are.
  const int64_t start = std::max(start_, wave_.soundstartms), end = std::min(end_, wave_.soundendms);
  // A selection that holds no sound at all is left to the player.
  if (end - start < std::min(kMinSelectionMs, wave_.lengthms)) return;
  select(start, end, -1);
}

// 83456 gives 1:23.456. Minutes are not wrapped into hours, so 3723000 gives 62:03.000; a negative
// time gives an empty string.
QString SelectionPanel::formattime(int64_t ms) {
  if (ms < 0) return {};
  return QString("%1:%2.%3")
      .arg(ms / 60000)
      .arg(ms / 1000 % 60, 2, 10, QChar('0'))
      .arg(ms % 1000, 3, 10, QChar('0'));
}

int64_t SelectionPanel::parsetime(const QString& text) {
  int64_t ms = -1;
  const QByteArray word = text.trimmed().toUtf8();
  // Empty or unparsable text gives -1.
  return !word.isEmpty() && cli_parsetime(word.constData(), &ms) ? ms : -1;
}

// A box's text as the end it names: -1 when it is no time or lies outside the input or past
// the other end.
static int64_t boxvalue(const QLineEdit* box, int which, int64_t start, int64_t end, int64_t len) {
  int64_t ms = SelectionPanel::parsetime(box->text());
  if (ms < 0) return -1;
  // An end typed past the input's length means its end, as the import takes it.
  if (which == 1) ms = std::min(ms, len);
  // A start must leave the minimum before the end, and an end must lie the minimum after the
  // start. With an end of 60000, a start of 59995 is refused.
  if (which == 0 && ms + std::min<int64_t>(kMinSelectionMs, len) > end) return -1;
  if (which == 1 && ms < start + std::min<int64_t>(kMinSelectionMs, len)) return -1;
  return ms;
}

// Flags a box whose text is not acceptable. The invalid property skips the palette work when the
// state has not changed.
void SelectionPanel::checkbox(int which) {
  QLineEdit* box = which == 0 ? startbox_ : endbox_;
  const bool ok = loaded_ && boxvalue(box, which, start_, end_, wave_.lengthms) >= 0;
  if (box->property("invalid").toBool() == !ok) return;
  box->setProperty("invalid", !ok);
  if (!ok) {
    // Only the box's background changes; the rest follows the panel's palette.
    QPalette pal;
    pal.setColor(QPalette::Base, mix(palette().color(QPalette::Base), QColor(220, 40, 40), 0.25));
    box->setPalette(pal);
    box->setToolTip(which == 0 ? tr("Not a start inside the music and before the end (M:SS.mmm)")
                               : tr("Not an end inside the music and after the start (M:SS.mmm)"));
  } else {
    // A default palette gives the box back the colours it inherits.
    box->setPalette(QPalette());
    box->setToolTip(QString());
  }
}

// Runs when editing ends. A valid time moves that end through select, and the box is rewritten in
// M:SS.mmm with the value select kept.
void SelectionPanel::typed(int which) {
  if (!loaded_) return;
  QLineEdit* box = which == 0 ? startbox_ : endbox_;
  const int64_t ms = boxvalue(box, which, start_, end_, wave_.lengthms);
  if (ms < 0) {
    checkbox(which);  // shown as not taken; the selection stays
    return;
  }
  canvas_->active = which;
  if (which == 0)
    select(ms, end_, 0);
  else
    select(start_, ms, 1);
  box->setText(formattime(which == 0 ? start_ : end_));
  checkbox(which);
}

void SelectionPanel::updateboxes() {
  if (!loaded_) {
    startbox_->clear();
    endbox_->clear();
    length_->setText(QString());
  } else {
    // A box being typed in keeps what the player typed until it is finished.
    if (!startbox_->hasFocus() || !startbox_->isModified()) startbox_->setText(formattime(start_));
    if (!endbox_->hasFocus() || !endbox_->isModified()) endbox_->setText(formattime(end_));
    QString text = tr("Length: %1").arg(formattime(end_ - start_));
    // The note appears only when Crop would shorten the selection.
    if (crop_ && end_ - start_ > cropms()) text += tr("  (Crop keeps %1)").arg(formattime(cropms()));
    length_->setText(text);
  }
  // Once a box is not being typed in, its modified flag is cleared and any invalid mark removed,
  // so the next update rewrites it.
  for (int which = 0; which < 2; ++which) {
    QLineEdit* box = which == 0 ? startbox_ : endbox_;
    if (!box->isModified() || !box->hasFocus()) {
      box->setModified(false);
      if (box->property("invalid").toBool()) {
        box->setProperty("invalid", false);
        box->setPalette(QPalette());
        box->setToolTip(QString());
      }
    }
  }
}

// Up/Down/PageUp/PageDown in a box nudge its end, as in a spin box, and are consumed; every other
// key edits the text as usual.
bool SelectionPanel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == startbox_ || watched == endbox_)) {
    const int which = watched == startbox_ ? 0 : 1;
    int64_t step = 0;
    switch (static_cast<QKeyEvent*>(event)->key()) {
      case Qt::Key_Up:
        step = kSmallStepMs;
        break;
      case Qt::Key_Down:
        step = -kSmallStepMs;
        break;
      case Qt::Key_PageUp:
        step = kLargeStepMs;
        break;
      case Qt::Key_PageDown:
        step = -kLargeStepMs;
        break;
      default:
        return QWidget::eventFilter(watched, event);
    }
    auto* box = static_cast<QLineEdit*>(watched);
    // Cleared so that any unfinished typing gives way to the nudged value.
    box->setModified(false);
    nudge(which, step);
    box->setText(formattime(which == 0 ? start_ : end_));
    // Clears an invalid mark left by earlier typing.
    checkbox(which);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}
