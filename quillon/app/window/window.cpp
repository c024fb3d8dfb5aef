/*
 * Builds the main window: input and output boxes, reverb, Crop and loudness controls, the
 * situations list, the selection panel or the import queue, and the library of ditties. An import
 * or a preview runs on the window's own thread. The sound core reports through plain callbacks
 * that reach the window through g_active, and these pump pending events in short slices so that
 * the window repaints and takes Cancel. busy_ records which of the two is running and gates drops,
 * shortcuts and closing. Control changes are saved to settings_ except while applysettings fills
 * the controls, which applying_ marks. Closing during a job ends the process at once through
 * g_end, after discarding partial output.
 */
#include "quillon/app/window/window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "quillon/app/folders.h"
#include "quillon/app/import.h"
#include "quillon/app/importname.h"
#include "quillon/app/preview.h"
#include "quillon/app/situations.h"
#include "quillon/app/window/libraryview.h"
#include "quillon/app/window/queueview.h"
#include "quillon/app/window/replacequestion.h"
#include "quillon/app/window/situationsview.h"
#include "quillon/app/window/waveformview.h"
#include "quillon/app/window/window_help.h"
#include "quillon/app/window/window_icons.h"
#include "quillon/app/window/window_main.h"
#include "quillon/soundcore/aurex.h"

#ifndef QUILLON_VERSION
// Used when the build does not define the version.
#define QUILLON_VERSION "0"
#endif

namespace {

// When set, message boxes go to it instead of being shown.
WINDOW_BOXWATCHER g_watcher;

// Flushes C stdio and ends without exit handlers or static destructors.
void endprocess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}
// Replaceable through window_setend.
WINDOW_ENDFN g_end = endprocess;
// An optional hook that runs just before a close during a job ends the process.
void (*g_shutdown)() = nullptr;

// The window whose job or preview is running: the job's callbacks are plain function pointers.
QuilWindow* g_active = nullptr;

// What the readers warn of while a job runs (a reader may warn from a thread of its own).
std::mutex g_warnlock;
// Filled under g_warnlock and joined into warnings_ when the job ends.
QStringList g_warnings;
void onwarning(const char* text) {
  const std::lock_guard lock(g_warnlock);
  g_warnings << QString::fromUtf8(text);
}

// One pass over the window's pending events: enough to repaint and to take a click on Cancel,
// short enough that the job goes on at once.
constexpr int kPumpSliceMs = 5;

}  // namespace

void window_setboxwatcher(WINDOW_BOXWATCHER watcher) {
  g_watcher = std::move(watcher);
}

// The watcher, when set, takes the box instead of a modal dialog.
void window_messagebox(QWidget* parent, BoxIcon icon, const QString& title, const QString& text) {
  if (g_watcher) {
    g_watcher(icon, title, text);
    return;
  }
  QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Information, title, text,
                  QMessageBox::Ok, parent);
  box.exec();
}

// "~" and "~/..." expand to the home folder, so "~/Music" becomes the home path plus "/Music". Any
// other text comes back trimmed and otherwise unchanged.
QString window_userpath(const QString& typed) {
  const QString path = typed.trimmed();
  if (path == "~") return QDir::homePath();
  if (path.startsWith("~/")) return QDir::homePath() + path.mid(1);
  return path;
}

void window_setend(WINDOW_ENDFN fn) {
  // A null function restores the default ending.
  g_end = fn ? fn : endprocess;
}

void window_setshutdown(void (*fn)()) {
  g_shutdown = fn;
}

QuilWindow::QuilWindow(const QString& documents) {
  setWindowTitle("Quillon");
  setWindowIcon(window_programicon());
  setAcceptDrops(true);

  // Each control gets the name ctl<id>, which is how control(id) finds it.
  const auto withid = [](QWidget* w, int id) { w->setObjectName(QString("ctl%1").arg(id)); };
  const auto button = [&](const char* text, int id) {
    auto* b = new QPushButton(text, this);
    withid(b, id);
    // Off so that no button but Import acts as the default.
    b->setAutoDefault(false);
    b->installEventFilter(this);  // Enter presses it too
    return b;
  };

  input_ = new QLineEdit(this);
  withid(input_, ID_INPUT);
  output_ = new QLineEdit(this);
  withid(output_, ID_OUTPUT);
  // A path dropped on a box replaces its text instead of going into it as a URL.
  input_->installEventFilter(this);
  output_->installEventFilter(this);
  // Room for a typical path at any font size (the layout scales with the font and screen).
  input_->setMinimumWidth(fontMetrics().averageCharWidth() * 50);
  input_->setPlaceholderText("A music file: MP3, WAV, Ogg Vorbis, FLAC, ...");
  auto* inputlabel = new QLabel("Convert &File:", this);
  inputlabel->setBuddy(input_);
  auto* outputlabel = new QLabel("O&utput Folder:", this);
  outputlabel->setBuddy(output_);
  QPushButton* browsein = button("&Browse...", ID_BROWSEINPUT);
  connect(browsein, &QPushButton::clicked, this, &QuilWindow::browseinput);
  QPushButton* browseout = button("Br&owse...", ID_BROWSEOUTPUT);
  connect(browseout, &QPushButton::clicked, this, &QuilWindow::browseoutput);

  reverb_ = new QSlider(Qt::Horizontal, this);
  withid(reverb_, ID_REVERB);
  reverb_->setRange(0, 127);
  reverb_->setValue(0);
  reverb_->setTickPosition(QSlider::NoTicks);
  reverb_->setPageStep(16);
  // Matches the starting value, 0.
  reverb_->setToolTip("0");
  // The value follows the handle while it is dragged, as a tooltip beside it.
  connect(reverb_, &QSlider::valueChanged, this, [this](int value) {
    reverb_->setToolTip(QString::number(value));
    // applying_ keeps applysettings from writing back the values it just read.
    if (!applying_) settings_.setreverb(value);
    // While the handle is dragged the value is shown above it. x is the handle's left edge within
    // the groove, so the tip is placed at its centre, one slider height up.
    if (!reverb_->isSliderDown()) return;
    const QStyle* st = reverb_->style();
    const int span = st->pixelMetric(QStyle::PM_SliderLength, nullptr, reverb_);
    const int x = QStyle::sliderPositionFromValue(reverb_->minimum(), reverb_->maximum(), value,
                                                  reverb_->width() - span);
    QToolTip::showText(reverb_->mapToGlobal(QPoint(x + span / 2, -reverb_->height())), QString::number(value),
                       reverb_);
  });
  auto* reverblabel = new QLabel("&Reverb:", this);
  reverblabel->setBuddy(reverb_);
  crop_ = new QCheckBox("&Crop", this);
  withid(crop_, ID_CROP);
  connect(crop_, &QCheckBox::toggled, this, [this](bool on) {
    if (!applying_) settings_.setcrop(on);
  });
  even_ = new QCheckBox("&Even out loudness", this);
  withid(even_, ID_LOUDNESS);
  connect(even_, &QCheckBox::toggled, this, [this](bool on) {
    if (!applying_) settings_.setloudness(on);
  });

  situations_ = new SituationsView(this);
  withid(situations_, ID_SITUATIONS);
  auto* situationslabel = new QLabel("Si&tuations", this);
  situationslabel->setBuddy(situations_);
  QFont heading = situationslabel->font();
  heading.setBold(true);
  situationslabel->setFont(heading);
  when_ = new QLabel(this);
  withid(when_, ID_WHEN);
  when_->setWordWrap(true);
  when_->setTextFormat(Qt::PlainText);
  // Choosing a situation fills the output box, which outputchanged then follows.
  connect(situations_, &SituationsView::chosen, this, &QuilWindow::choosesituation);
  connect(situations_, &SituationsView::dropped, this, &QuilWindow::moveditties);

  warning_ = new QLabel(this);
  withid(warning_, ID_DITTIESWARNING);
  warning_->setWordWrap(true);
  warning_->setTextFormat(Qt::PlainText);
  warning_->setText(
      "The game plays nothing from the ditties folder itself: choose a situation on the left, such as "
      "Generic, so that it plays.");
  warning_->hide();
  // The output box drives the situation shown, the ditties warning, the "when" text and the
  // library's folder.
  connect(output_, &QLineEdit::textChanged, this, &QuilWindow::outputchanged);

  library_ = new LibraryView(this);
  withid(library_, ID_LIBRARY);
  connect(library_, &LibraryView::playrequested, this, &QuilWindow::playstream);
  connect(library_, &LibraryView::changed, situations_, &SituationsView::refreshcounts);
  connect(library_, &LibraryView::message, this, [this](const QString& text) { status_->setText(text); });

  // The part of the song for a single input; the queue in its place for several.
  inputarea_ = new QStackedWidget(this);
  panel_ = new SelectionPanel(this);
  // Off until applysettings sets it from the saved settings.
  panel_->setcrop(false);
  inputarea_->addWidget(panel_);
  queuepage_ = new QWidget(this);
  queue_ = new QueueView(queuepage_);
  auto* queuelayout = new QVBoxLayout(queuepage_);
  queuelayout->setContentsMargins(0, 0, 0, 0);
  queuelayout->addWidget(queue_, 1);
  auto* single = new QPushButton("Back to one file", queuepage_);
  single->setObjectName("queueclear");
  single->setAutoDefault(false);
  single->setToolTip("Empty the queue and choose one file with its part of the song");
  auto* queuebuttons = new QHBoxLayout;
  queuebuttons->addStretch(1);
  queuebuttons->addWidget(single);
  queuelayout->addLayout(queuebuttons);
  inputarea_->addWidget(queuepage_);
  connect(single, &QPushButton::clicked, this, [this] {
    // Not while the queue runs; otherwise the queue is emptied and the single-file panel returns.
    if (queue_->running()) return;
    queue_->clear();
    showqueue(false);
  });
  connect(queue_, &QueueView::finished, this, &QuilWindow::queuefinished);
  connect(queue_, &QueueView::imported, this, [this](const QString& path) {
    // A ditty imported into the folder the library shows is selected there.
    if (QFileInfo(path).absolutePath() == QDir::cleanPath(library_->folder())) library_->select(path);
  });
  connect(crop_, &QCheckBox::toggled, panel_, &SelectionPanel::setcrop);
  // The waveform follows the input box once it names a file (after typing settles).
  auto* typing = new QTimer(this);
  typing->setSingleShot(true);
  typing->setInterval(400);
  connect(input_, &QLineEdit::textChanged, typing, qOverload<>(&QTimer::start));
  connect(typing, &QTimer::timeout, this, [this] {
    const QString path = window_userpath(input_->text());
    if (path.isEmpty()) return panel_->setinput({});
    if (QFileInfo(path).isFile()) panel_->setinput(path);
  });
  connect(input_, &QLineEdit::textEdited, this, [this] {
    // Typing a path leaves the queue view for the single-file panel, unless the queue is running.
    if (!queue_->running() && inputarea_->currentWidget() == queuepage_) showqueue(false);
  });

  QPushButton* previewbutton = button("&Preview", ID_PREVIEW);
  connect(previewbutton, &QPushButton::clicked, this, &QuilWindow::preview);
  QPushButton* importbutton = button("&Import", ID_IMPORT);
  connect(importbutton, &QPushButton::clicked, this, &QuilWindow::importfile);
  importbutton->setDefault(true);
  // Enter in a box presses the default button.
  for (QLineEdit* box : {input_, output_})
    connect(box, &QLineEdit::returnPressed, this, [this, importbutton] {
      // Qt gives default buttons their Enter behaviour only inside dialogs, so the boxes press
      // Import themselves, and only while idle.
      if (busy_ == Busy::Idle && importbutton->isEnabled()) importbutton->click();
    });
  progress_ = new QProgressBar(this);
  withid(progress_, ID_PROGRESS);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  status_ = new QLabel(this);
  withid(status_, ID_STATUS);
  status_->setAlignment(Qt::AlignCenter);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);  // a long message takes two lines rather than widening the window
  // Wide enough that common messages fit without wrapping.
  status_->setMinimumWidth(status_->fontMetrics().horizontalAdvance("Initialising audio...") * 2);
  QPushButton* cancelbutton = button("Ca&ncel", ID_CANCEL);
  connect(cancelbutton, &QPushButton::clicked, this, &QuilWindow::cancel);
  QPushButton* helpbutton = button("&Help", ID_HELP);
  connect(helpbutton, &QPushButton::clicked, this, &QuilWindow::help);
  QPushButton* aboutbutton = button("&About", ID_ABOUT);
  connect(aboutbutton, &QPushButton::clicked, this, &QuilWindow::about);
  QPushButton* exitbutton = button("E&xit", ID_EXIT);
  connect(exitbutton, &QPushButton::clicked, this, &QWidget::close);

  auto* grid = new QGridLayout;
  grid->addWidget(inputlabel, 0, 0);
  grid->addWidget(input_, 0, 1, 1, 2);
  grid->addWidget(browsein, 0, 3);
  grid->addWidget(outputlabel, 1, 0);
  grid->addWidget(output_, 1, 1, 1, 2);
  grid->addWidget(browseout, 1, 3);
  grid->addWidget(warning_, 2, 1, 1, 3);
  grid->addWidget(reverblabel, 3, 0);
  grid->addWidget(reverb_, 3, 1);
  auto* checks = new QHBoxLayout;
  checks->addWidget(crop_);
  checks->addWidget(even_);
  grid->addLayout(checks, 3, 2, 1, 2);
  grid->setColumnStretch(1, 1);

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  actions->addWidget(previewbutton);
  actions->addWidget(importbutton);

  auto* job = new QHBoxLayout;
  job->addWidget(progress_, 1);
  job->addWidget(cancelbutton);

  auto* bottom = new QHBoxLayout;
  // Three decoration pictures, drawn to suit the palette by drawdecorations.
  for (int i = 0; i < 3; ++i) {
    auto* deco = new QLabel(this);
    decorations_ << deco;
    bottom->addWidget(deco);
  }
  drawdecorations();
  bottom->addStretch(1);
  bottom->addWidget(helpbutton);
  bottom->addWidget(aboutbutton);
  bottom->addWidget(exitbutton);

  auto* left = new QWidget(this);
  auto* leftlayout = new QVBoxLayout(left);
  leftlayout->setContentsMargins(0, 0, 0, 0);
  leftlayout->addWidget(situationslabel);
  leftlayout->addWidget(situations_, 1);
  leftlayout->addWidget(when_);
  situations_->setMinimumWidth(fontMetrics().averageCharWidth() * 26);

  auto* right = new QWidget(this);
  auto* rightlayout = new QVBoxLayout(right);
  rightlayout->setContentsMargins(0, 0, 0, 0);
  rightlayout->addLayout(grid);
  rightlayout->addWidget(inputarea_);
  rightlayout->addLayout(actions);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  rightlayout->addWidget(line);
  rightlayout->addWidget(library_, 1);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(1, 1);
  split->setChildrenCollapsible(false);

  auto* menus = new QMenuBar(this);
  QMenu* settingsmenu = menus->addMenu("&Settings");
  QAction* reset = settingsmenu->addAction("&Reset settings");
  reset->setObjectName("resetsettings");
  connect(reset, &QAction::triggered, this, &QuilWindow::resetsettings);

  auto* top = new QVBoxLayout(this);
  top->setMenuBar(menus);
  top->addWidget(split, 1);
  top->addSpacing(fontMetrics().height() / 2);
  top->addLayout(job);
  top->addWidget(status_);
  top->addLayout(bottom);

  // The keys of the workshop; Enter on a button presses it (eventFilter).
  const auto key = [this](const QKeySequence& seq, auto fn) {
    auto* sc = new QShortcut(seq, this);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, fn);
  };
  key(QKeySequence(Qt::Key_F1), [this] {
    if (busy_ == Busy::Idle) help();
  });
  key(QKeySequence(Qt::CTRL | Qt::Key_O), [this] {
    if (busy_ == Busy::Idle) browseinput();
  });
  // Ctrl+Q closes even while busy; closeEvent then ends the process.
  key(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
  // Escape stops a preview first, then a running queue, then a decode; it does nothing while an
  // import job runs.
  key(QKeySequence(Qt::Key_Escape), [this] {
    if (busy_ == Busy::Preview)
      cancel();
    else if (queue_->running())
      queue_->cancel();
    else if (panel_->decoding())
      panel_->cancel();
  });

  // Tab order follows the controls' order above; the labels' mnemonics reach the boxes.
  setTabOrder(situations_, input_);
  setTabOrder(input_, browsein);
  setTabOrder(browsein, output_);
  setTabOrder(output_, browseout);
  setTabOrder(browseout, reverb_);
  setTabOrder(reverb_, crop_);
  setTabOrder(crop_, even_);
  setTabOrder(even_, previewbutton);
  setTabOrder(previewbutton, importbutton);
  setTabOrder(importbutton, library_->list());
  setTabOrder(library_->list(), cancelbutton);
  setTabOrder(cancelbutton, helpbutton);
  setTabOrder(helpbutton, aboutbutton);
  setTabOrder(aboutbutton, exitbutton);

  library_->settarget(settings_.lufs());
  even_->setToolTip(
      QString("Level each ditty to %1 LUFS, its peaks under %2 dBFS, so that one plays as loud as "
              "the next")
          .arg(settings_.lufs(), 0, 'f', 0)
          .arg(settings_.peakdb(), 0, 'f', 0));
  // The situations' root is the parent of the ditties folder made under documents. Without a
  // ditties path, situations have no user folder and the library shows none.
  const QString ditties =
      QFile::decodeName(folders_create(QFile::encodeName(documents).toStdString()).c_str());
  if (!ditties.isEmpty()) situations_->setuser(QDir::cleanPath(ditties + "/.."));
  queue_->setuserfolder(situations_->user());
  // After the user folder is set, because applysettings chooses a situation only when there is
  // one.
  applysettings();
  if (ditties.isEmpty()) library_->setfolder({}, {});
  // Enabled only while something can be cancelled.
  cancelbutton->setEnabled(false);
  // On the first run there is no saved geometry, so the window gets its natural width and a height
  // of 40 text lines.
  if (!restoreGeometry(settings_.geometry())) resize(sizeHint().width(), fontMetrics().height() * 40);
}

// Fills the controls from settings_ with applying_ set, so their handlers do not save the values
// back.
void QuilWindow::applysettings() {
  applying_ = true;
  reverb_->setValue(settings_.reverb());
  crop_->setChecked(settings_.crop());
  // Set directly, since toggled does not fire when the box already had this state.
  panel_->setcrop(crop_->isChecked());
  even_->setChecked(settings_.loudness());
  applying_ = false;
  // The saved situation is looked up by folder, falling back to GENERIC; choosing it fills the
  // output box.
  if (situations_->user().isEmpty()) return;
  const Situation* s = situation_byfolder(settings_.situation().toStdString());
  choosesituation(s ? s : situation_byfolder("GENERIC"));
}

void QuilWindow::resetsettings() {
  settings_.reset();
  applysettings();
  status_->setText("Settings are back to what a new player starts with.");
}

void QuilWindow::setmeter(const QString& program) {
  library_->setmeter(program);
}

void QuilWindow::drawdecorations() {
  // Dark when the window colour's lightness is below half; the icons are two text lines square.
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  const int side = fontMetrics().height() * 2;
  for (int i = 0; i < decorations_.size(); ++i)
    decorations_[i]->setPixmap(window_decoration(i, dark).pixmap(side, side));
}

void QuilWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) drawdecorations();
}

void QuilWindow::choosesituation(const Situation* s) {
  if (!s || situations_->user().isEmpty()) return;
  output_->setText(situations_->pathof(*s));
}

// The name of the situation at that folder, or the folder path itself.
QString QuilWindow::placename(const QString& folder) const {
  const Situation* s = situations_->situationat(folder);
  return s ? QString::fromUtf8(s->name.data(), static_cast<qsizetype>(s->name.size())) : folder;
}

// Keeps the situations list, the ditties warning, the "when" text and the library in step with the
// output box.
void QuilWindow::outputchanged() {
  const QString folder = window_userpath(output_->text());
  const Situation* s = situations_->situationat(folder);
  situations_->select(s);
  warning_->setVisible(situations_->isditties(folder));
  if (s) {
    when_->setText(QString::fromUtf8(s->when.data(), static_cast<qsizetype>(s->when.size())));
    if (!applying_)
      settings_.setsituation(QString::fromUtf8(s->folder.data(), static_cast<qsizetype>(s->folder.size())));
  } else {
    when_->clear();
  }
  library_->setfolder(folder, s ? placename(folder) : QString());
}

// Moves dropped ditties into a situation's folder, asking before any clash, and only while idle.
void QuilWindow::moveditties(const QStringList& files, const Situation* s) {
  if (!s || busy_ != Busy::Idle) return;
  const QString to = situations_->pathof(*s);
  const QString place = placename(to);
  QDir().mkpath(to);
  int moved = 0;
  QString last;
  for (const QString& file : files) {
    const QFileInfo info(file);
    const QString target = to + "/" + info.fileName();
    // A file dropped on its own folder stays put.
    if (QFileInfo(target).absoluteFilePath() == info.absoluteFilePath()) continue;
    QString to_ = target;
    // Skip leaves the file. Keep both moves it under a new name. Replace first moves the old ditty
    // to the trash, and if that fails the move is skipped.
    if (QFileInfo::exists(target)) {
      const ReplaceChoice choice = replace_ask(this, target);
      if (choice == ReplaceChoice::Skip) continue;
      if (choice == ReplaceChoice::KeepBoth) {
        to_ = QFile::decodeName(import_keepbothpath(QFile::encodeName(target).toStdString()).c_str());
      } else if (!QFile::moveToTrash(target)) {
        // The one replaced goes to the trash, as Remove would take it.
        error(QString("Could not move \"%1\" in %2 to the trash: \"%3\" stays where it is.")
                  .arg(QFileInfo(target).completeBaseName(), place, info.completeBaseName()));
        continue;
      }
    }
    if (!QFile::rename(file, to_)) {
      error(QString("Could not move \"%1\" to %2.").arg(info.completeBaseName(), place));
      continue;
    }
    ++moved;
    last = info.completeBaseName();
  }
  // The status changes only when at least one file moved.
  if (moved == 1)
    status_->setText(QString("Moved \"%1\" to %2.").arg(last, place));
  else if (moved > 1)
    status_->setText(QString("Moved %1 ditties to %2.").arg(moved).arg(place));
  library_->refresh();
  situations_->refreshcounts();
}

QuilWindow::~QuilWindow() {
  // Unhooks the callbacks if they still point at this window.
  if (g_active == this) {
    AUREX_setprogress(nullptr);
    import_setstatus(nullptr);
    g_active = nullptr;
  }
}

QWidget* QuilWindow::control(int id) const {
  return findChild<QWidget*>(QString("ctl%1").arg(id));
}

void QuilWindow::error(const QString& text) {
  window_messagebox(this, BoxIcon::Error, "Error", text);
}

// idle enables or disables the controls; cancel does the same for the Cancel button alone.
void QuilWindow::enablecontrols(bool idle, bool cancel) {
  for (int id : {ID_EXIT, ID_BROWSEINPUT, ID_REVERB, ID_BROWSEOUTPUT, ID_INPUT, ID_PREVIEW, ID_IMPORT,
                 ID_ABOUT, ID_HELP, ID_OUTPUT, ID_CROP, ID_LOUDNESS, ID_SITUATIONS})
    control(id)->setEnabled(idle);
  library_->setidle(idle);
  panel_->setEnabled(idle);
  queuepage_->setEnabled(idle);
  control(ID_CANCEL)->setEnabled(cancel);
}

void QuilWindow::reset() {
  progress_->setValue(0);
  status_->clear();
}

// Handles pending events for at most kPumpSliceMs.
void QuilWindow::pump() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, kPumpSliceMs);
}

void QuilWindow::onprogress(int percent) {
  if (g_active) g_active->progress_->setValue(percent);
  // During a preview the play head walks headspan_: with a start of 30000, a span of 60000 and 50%
  // done, it stands at 60000.
  if (g_active && g_active->busy_ == Busy::Preview && g_active->headstart_ >= 0)
    g_active->panel_->setplayhead(g_active->headstart_ +
                                  g_active->headspan_ * std::clamp(percent, 0, 100) / 100);
  pump();
}

void QuilWindow::onstatus(const char* text) {
  if (g_active) g_active->status_->setText(QString::fromUtf8(text));
}

// Runs an import synchronously: hooks the callbacks, disables the controls, calls
// import_shapeditty, then gathers the warnings and reports any message. Callers treat a negative
// result as failure.
int QuilWindow::runjob(const QString& input, const QString& output) {
  g_active = this;
  AUREX_setprogress(onprogress);
  import_setstatus(onstatus);
  {
    const std::lock_guard lock(g_warnlock);
    // Warnings from an earlier job are cleared.
    g_warnings.clear();
  }
  AUREX_setwarning(onwarning);
  const int reverb = reverb_->value();
  const int crop = crop_->isChecked() ? 1 : 0;
  enablecontrols(false, false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  busy_ = Busy::Job;
  const QByteArray in = QFile::encodeName(input);
  const QByteArray out = QFile::encodeName(output);
  const int result = import_shapeditty(in.constData(), out.constData(), reverb, crop, shaping());
  AUREX_setwarning(nullptr);
  {
    const std::lock_guard lock(g_warnlock);
    // Joined with spaces so they can follow the status text.
    warnings_ = g_warnings.join(' ');
  }
  busy_ = Busy::Idle;
  reset();
  QApplication::restoreOverrideCursor();
  const std::string message = import_message(result, in.toStdString(), out.toStdString());
  // An empty message means nothing to report.
  if (!message.empty()) error(QString::fromLocal8Bit(message.c_str()));
  enablecontrols(true, false);
  return result;
}

namespace {

// Gives the keyboard focus back to the button that started a job once the job is over: the
// button loses it while the controls are disabled.
class FocusBack {
 public:
  // The pointer goes null if the button is deleted, so the destructor skips it.
  explicit FocusBack(QWidget* starter) : starter_(starter) {}
  ~FocusBack() {
    if (starter_ && starter_->isEnabled()) starter_->setFocus(Qt::OtherFocusReason);
  }
  FocusBack(const FocusBack&) = delete;
  FocusBack& operator=(const FocusBack&) = delete;

 private:
  QPointer<QWidget> starter_;
};

}  // namespace

// Gathers loudness, the part of the song and the level targets for an import. The part of the song
// is taken only when the panel shows this very input.
IMPORT_SHAPING QuilWindow::shaping() const {
  IMPORT_SHAPING shape;
  shape.loudness = even_->isChecked();
  // The part of the song chosen on the waveform, when it is of this input.
  if (!panel_->input().isEmpty() && panel_->input() == window_userpath(input_->text())) {
    shape.startms = panel_->startms();
    // A selection that reaches the input's end is sent as -1, meaning to the end.
    shape.endms = panel_->loaded() && panel_->endms() >= panel_->summary().lengthms ? -1 : panel_->endms();
  }
  shape.lufs = settings_.lufs();
  shape.peakdb = settings_.peakdb();
  return shape;
}

bool QuilWindow::readable(const QString& input) {
  const QFileInfo info(input);
  QString why;
  if (!info.exists())
    why = "The file does not exist.";
  else if (info.isDir())
    why = "It is a folder, not a music file.";
  else if (!info.isReadable())
    why = "You have no permission to read it.";
  if (why.isEmpty()) return true;
  error(QString("Could not open %1 for reading\n%2").arg(input, why));
  return false;
}

void QuilWindow::importfile() {
  const FocusBack back(control(ID_IMPORT));
  // In queue view Import starts the queue. Import and Preview stay disabled until queuefinished
  // enables Import again.
  if (inputarea_->currentWidget() == queuepage_) {
    if (queue_->running() || queue_->count() == 0) return;
    for (int id : {ID_IMPORT, ID_PREVIEW}) control(id)->setEnabled(false);
    control(ID_CANCEL)->setEnabled(true);
    status_->setText(QString("Importing %1 files...").arg(queue_->count()));
    queue_->start();
    return;
  }
  const QString input = window_userpath(input_->text());
  const QString folder = window_userpath(output_->text());
  if (input.isEmpty()) return error("Please select an input file");
  if (folder.isEmpty()) return error("Please select an output folder");
  if (!readable(input)) return;
  // A folder typed with a trailing "/" gets no second one.
  const bool separated = folder.endsWith('/');
  const QString base = QFile::decodeName(import_basename(QFile::encodeName(input).toStdString()).c_str());
  QString output = folder + (separated ? "" : "/") + base + ".asf";
  // A ditty already there is never replaced without asking.
  if (QFileInfo::exists(output)) {
    switch (replace_ask(this, output)) {
      case ReplaceChoice::Skip:
        status_->setText(QString("Skipped \"%1\": %2 keeps the ditty it has.").arg(base, placename(folder)));
        return;
      case ReplaceChoice::KeepBoth:
        output = QFile::decodeName(import_keepbothpath(QFile::encodeName(output).toStdString()).c_str());
        break;
      case ReplaceChoice::Replace:
        break;
    }
  }
  // A failure has already been reported by runjob.
  if (runjob(input, output) < 0) return;
  if (!applying_) settings_.setinputfolder(QFileInfo(input).absolutePath());
  // What the reader warned of (a file cut short, channels mixed down) stays in view.
  QString done =
      QString("Imported \"%1\" into %2.").arg(QFileInfo(output).completeBaseName(), placename(folder));
  // What the reader warned of follows the success message.
  if (!warnings_.isEmpty()) done += " " + warnings_;
  status_->setText(done);
  library_->refresh();
  library_->select(QDir::cleanPath(output));
  situations_->refreshcounts();
}

// Renders the shaped input into a temporary file and then plays it.
void QuilWindow::preview() {
  const FocusBack back(control(ID_PREVIEW));
  const QString input = window_userpath(input_->text());
  if (input.isEmpty()) return error("Please select an input file");
  if (!readable(input)) return;
  const std::string temp = preview_tempfile();
  if (temp.empty()) return error("Failed to create temporary file");
  if (runjob(input, QFile::decodeName(temp.c_str())) < 0) return;
  // The play head walks the part of the input that the preview plays.
  const IMPORT_SHAPING shape = shaping();
  // The play head needs the summary's length, so it runs only when the panel shows this input.
  // With start 10000 and end -1 on a 180000 ms input, the span is 170000, or the crop length if
  // that is shorter.
  if (panel_->loaded() && panel_->input() == input) {
    const int64_t end = shape.endms < 0 ? panel_->summary().lengthms : shape.endms;
    headstart_ = shape.startms;
    headspan_ = std::max<int64_t>(0, end - shape.startms);
    if (crop_->isChecked() && panel_->cropms() > 0) headspan_ = std::min(headspan_, panel_->cropms());
  }
  playstream(QFile::decodeName(temp.c_str()));
  // Reset once playing ends, so a later progress report cannot move the play head.
  headstart_ = -1;
  panel_->setplayhead(-1);
}

void QuilWindow::playstream(const QString& file) {
  if (busy_ != Busy::Idle) return;
  const PREVIEW_PLAYBACK* playback = preview_playback();
  if (!playback) return error("Preview playback is not available in this build of Quillon.");

  // Cancel stays enabled throughout the preview.
  enablecontrols(false, true);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  g_active = this;
  playback->setprogress(onprogress);
  playback->setstatus(onstatus);
  playback->setpump(pump);
  busy_ = Busy::Preview;
  const QByteArray path = QFile::encodeName(file);
  const int result = playback->ditty(path.constData(), REVERB_FILE, sizeof REVERB_FILE);
  busy_ = Busy::Idle;
  QApplication::restoreOverrideCursor();
  const std::string message = preview_message(result);
  if (!message.empty()) error(QString::fromStdString(message));
  reset();
  enablecontrols(true, false);
}

// One file, or any files while the queue runs, goes to the input box. Several files become queue
// items that take the current settings.
void QuilWindow::openfiles(const QStringList& files) {
  if (files.isEmpty()) return;
  if (files.size() == 1 || queue_->running()) {
    if (!queue_->running()) showqueue(false);
    input_->setText(QFileInfo(files.first()).absoluteFilePath());
    return;
  }
  // Only the loudness and level target are taken from it; queued files carry no part of the song.
  const IMPORT_SHAPING shape = shaping();
  QList<QueueItem> items;
  for (const QString& f : files) {
    QueueItem item;
    item.input = QFileInfo(window_userpath(f)).absoluteFilePath();
    item.reverb = reverb_->value();
    item.folder = window_userpath(output_->text());
    item.loudness = shape.loudness;
    item.lufs = shape.lufs;
    item.crop = crop_->isChecked();
    items << item;
  }
  queue_->additems(items);
  showqueue(true);
  status_->setText(QString("%1 files in the queue: Import imports them in turn.").arg(queue_->count()));
}

void QuilWindow::showqueue(bool on) {
  inputarea_->setCurrentWidget(on ? queuepage_ : static_cast<QWidget*>(panel_));
  // Preview is disabled in queue view.
  control(ID_PREVIEW)->setEnabled(!on && busy_ == Busy::Idle);
}

void QuilWindow::queuefinished(int ok, int failed, int skipped) {
  (void)ok;
  (void)failed;
  (void)skipped;
  // The counts are not used; the queue supplies its own summary.
  status_->setText(queue_->summary());
  control(ID_IMPORT)->setEnabled(true);
  control(ID_CANCEL)->setEnabled(false);
  library_->refresh();
  situations_->refreshcounts();
}

void QuilWindow::cancel() {
  // A running queue is cancelled first; otherwise any playback is asked to stop.
  if (queue_->running()) return queue_->cancel();
  if (const PREVIEW_PLAYBACK* playback = preview_playback()) playback->cancel();
}

void QuilWindow::closeEvent(QCloseEvent* event) {
  if (busy_ == Busy::Idle) {
    // Geometry is saved only on a normal close.
    settings_.setgeometry(saveGeometry());
    event->accept();
    return;
  }
  // Quitting inside a job or a preview ends the process here and now: the job's stack is below
  // us, so nothing after this point may run its clean-up. Leave no partial stream behind.
  event->ignore();
  if (busy_ == Busy::Preview) {
    if (const PREVIEW_PLAYBACK* playback = preview_playback()) playback->cleanup();
  }
  import_discard();
  preview_removetempfile();  // the exit handlers do not run on this path
  if (g_shutdown) g_shutdown();
  g_end(0);
}

void QuilWindow::browseinput() {
  // The dialog is made once and kept, so it remembers its folder and filter between uses.
  if (!opendialog_) {
    opendialog_ = new QFileDialog(this);
    opendialog_->setFileMode(QFileDialog::ExistingFiles);
    if (const QString last = settings_.inputfolder(); !last.isEmpty() && QFileInfo(last).isDir())
      opendialog_->setDirectory(last);
    opendialog_->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's pattern lists are separated by blanks, and "*" is every file (also one without a dot).
    // Every kind the sound core reads comes first, so that a player sees all of their music.
    opendialog_->setNameFilters(
        {"All audio files (*.mp3 *.mp2 *.wav *.aif *.aiff *.aifc *.ogg *.oga *.flac *.opus *.mov *.mp4 "
         "*.m4a *.webm *.mka *.mkv *.wma *.aac)",
         "MPEG Files (*.mp3 *.mp2)", "WAV Files (*.wav)", "AIFF Files (*.aif *.aiff)",
         "Ogg Vorbis Files (*.ogg *.oga)", "FLAC Files (*.flac *.oga)", "Opus Files (*.opus)",
         "QuickTime Movies (*.mov *.mp4 *.m4a)", "WebM and Matroska Files (*.webm *.mka *.mkv)",
         "Windows Media Audio Files (*.wma)", "AAC Files (*.aac)", "All Files (*)"});
    opendialog_->setDefaultSuffix("mp3");
  }
  if (opendialog_->exec() != QDialog::Accepted || opendialog_->selectedFiles().isEmpty()) return;
  const QStringList files = opendialog_->selectedFiles();
  // The folder is remembered for the next run.
  settings_.setinputfolder(QFileInfo(files.first()).absolutePath());
  openfiles(files);
}

void QuilWindow::browseoutput() {
  const QUrl chosen = QFileDialog::getExistingDirectoryUrl(
      this, "Select a folder for ditty output", QUrl::fromLocalFile(window_userpath(output_->text())),
      QFileDialog::ShowDirsOnly, {"file"});
  // An empty URL means the dialog was cancelled.
  if (chosen.isEmpty()) return;
  if (!chosen.isLocalFile()) return error("Invalid folder");
  output_->setText(chosen.toLocalFile());
}

void QuilWindow::help() {
  HelpDialog dialog(this);
  dialog.exec();
}

void QuilWindow::about() {
  window_messagebox(this, BoxIcon::Information, "About", "Quillon\nVersion " QUILLON_VERSION);
}

void QuilWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Only while idle, and only when the first URL is a local file or folder.
  if (busy_ == Busy::Idle && event->mimeData()->hasUrls() && event->mimeData()->urls().first().isLocalFile())
    event->acceptProposedAction();
}

// A file dropped on the window is the input, several files the queue; a folder is the output.
void QuilWindow::dropEvent(QDropEvent* event) {
  const QString path = event->mimeData()->urls().first().toLocalFile();
  if (busy_ != Busy::Idle || path.isEmpty()) return;
  QStringList files;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile()) files << url.toLocalFile();
  // Several files go to the queue. Otherwise the first URL is used: a folder goes to the output
  // box, anything else to the input box.
  if (files.size() > 1)
    openfiles(files);
  else
    (QFileInfo(path).isDir() ? output_ : input_)->setText(path);
  event->acceptProposedAction();
}

// Returns the first URL's path if it suits the box, a folder for output or an existing non-folder
// for input; otherwise it returns an empty string.
QString QuilWindow::droppath(const QLineEdit* box, const QMimeData* mime) const {
  if (busy_ != Busy::Idle || !mime->hasUrls() || !mime->urls().first().isLocalFile()) return {};
  const QString path = mime->urls().first().toLocalFile();
  const QFileInfo info(path);
  const bool fits = box == output_ ? info.isDir() : info.exists() && !info.isDir();
  return fits ? path : QString();
}

bool QuilWindow::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == input_ || watched == output_) {
    auto* box = static_cast<QLineEdit*>(watched);
    if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
      auto* drag = static_cast<QDropEvent*>(event);
      // Plain text keeps the box's own handling; a URL never goes into the text.
      if (!drag->mimeData()->hasUrls()) return false;
      const QString path = droppath(box, drag->mimeData());
      if (path.isEmpty()) {
        // Ignored here, it goes on to the window, which puts a file in the input box and a
        // folder in the output box.
        drag->ignore();
        return true;
      }
      drag->acceptProposedAction();
      if (type == QEvent::Drop) box->setText(path);
      return true;
    }
    return false;
  }
  // The buttons install this filter, so Enter or Return on an enabled button clicks it.
  if (type == QEvent::KeyPress) {
    auto* button = qobject_cast<QPushButton*>(watched);
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (button && (key == Qt::Key_Return || key == Qt::Key_Enter) && button->isEnabled()) {
      button->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
