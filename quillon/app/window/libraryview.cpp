/*
 * Shows the ditties of one folder in a four-column list (name, length, reverb, loudness) and lets
 * the player play, rename, move to the trash and drag them. refresh() rebuilds the list from
 * library_scan when the folder or meter changes, when the window goes idle, and 100 ms after the
 * watched folder stops changing. Loudness comes from the cache where it can, and the other files
 * queue in pending_. measurenext() runs the meter program on the queue one file at a time as a
 * child process, stores each result in the cache, and saves the cache when the queue runs dry or
 * the view is destroyed.
 */
#include "quillon/app/window/libraryview.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "quillon/app/library.h"
#include "quillon/app/loudnesscache.h"
#include "quillon/app/window/window.h"
#include "quillon/soundcore/shaping.h"

namespace {

// These roles live on column 0 of each row; the Loudness column keeps its own measured value under
// Qt::UserRole.
constexpr int kFileRole = Qt::UserRole;        // the ditty's file
constexpr int kBrokenRole = Qt::UserRole + 1;  // true when the file is no stream the game plays
constexpr int kShortRole = Qt::UserRole + 2;   // true when the ditty is too short to measure

// How far from the target a ditty may be before it stands out: about what a listener notices
// when one ditty follows another.
constexpr double kUnevenLu = 2.0;

// The list hands the files of the dragged ditties to whatever takes them (the situations).
class DittyList : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  // Each dragged row becomes a local-file URL of its ditty.
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QTreeWidgetItem* item : items)
      urls << QUrl::fromLocalFile(item->data(0, kFileRole).toString());
    mime->setUrls(urls);
    return mime;
  }
  Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
};

// A colour that stands out from the list's text in light and dark palettes alike.
QColor warningcolour(const QPalette& palette) {
  // A base lightness under 128 means a dark palette, which gets a light orange; light palettes get
  // a dark one.
  return palette.color(QPalette::Base).lightness() < 128 ? QColor(255, 176, 64) : QColor(176, 80, 0);
}

}  // namespace

QString library_length(qint64 frames, int rate) {
  if (rate <= 0 || frames < 0) return {};
  // Rounds to the nearest second: 22050 frames at 44100 Hz (0.5 s) give "0:01", and 2646000 frames
  // give "1:00". A rate of 0 or less, or negative frames, give "" before the division is reached.
  const qint64 seconds = (frames + rate / 2) / rate;
  return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

LibraryView::LibraryView(QWidget* parent)
    : QWidget(parent),
      heading_(new QLabel(this)),
      stack_(new QStackedWidget(this)),
      empty_(new QLabel(this)),
      list_(new DittyList(this)),
      play_(new QPushButton("Pla&y", this)),
      remove_(new QPushButton("Remo&ve", this)),
      rename_(new QPushButton("Rena&me", this)),
      watcher_(new QFileSystemWatcher(this)),
      cache_(std::make_unique<LoudnessCache>(loudnesscache_path())) {
  // Loaded before any refresh, so that known loudness shows without measuring again.
  cache_->load();
  heading_->setTextFormat(Qt::PlainText);
  heading_->setBuddy(list_);
  empty_->setWordWrap(true);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setTextFormat(Qt::PlainText);
  empty_->setForegroundRole(QPalette::PlaceholderText);
  list_->setColumnCount(4);
  list_->setHeaderLabels({"Name", "Length", "Reverb", "Loudness"});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAlternatingRowColors(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setDragEnabled(true);
  list_->setDragDropMode(QAbstractItemView::DragOnly);
  list_->setDefaultDropAction(Qt::MoveAction);
  // Only the edit key, or the Rename button through editItem, opens the name editor.
  list_->setEditTriggers(QAbstractItemView::EditKeyPressed);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(Name, QHeaderView::Stretch);
  for (int c : {Length, Reverb, Loudness})
    list_->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  stack_->addWidget(list_);
  stack_->addWidget(empty_);
  // None of the buttons may become the default that Enter presses.
  for (QPushButton* b : {play_, remove_, rename_}) b->setAutoDefault(false);
  play_->setObjectName("libraryplay");
  remove_->setObjectName("libraryremove");
  rename_->setObjectName("libraryrename");
  play_->setToolTip("Play the ditty as the game plays it, with the arena's reverb");
  remove_->setToolTip("Move the ditty to the trash");
  rename_->setToolTip("Give the ditty another name");

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(heading_, 1);
  buttons->addWidget(play_);
  buttons->addWidget(remove_);
  buttons->addWidget(rename_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(buttons);
  layout->addWidget(stack_, 1);

  connect(play_, &QPushButton::clicked, this, [this] {
    if (!selected().isEmpty()) emit playrequested(selected());
  });
  connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
    // The same conditions that enable Play: only while idle, and never for a damaged file.
    if (idle_ && !item->data(0, kBrokenRole).toBool())
      emit playrequested(item->data(0, kFileRole).toString());
  });
  connect(remove_, &QPushButton::clicked, this, &LibraryView::removeselected);
  connect(rename_, &QPushButton::clicked, this, [this] {
    if (QTreeWidgetItem* item = list_->currentItem()) list_->editItem(item, Name);
  });
  // WidgetShortcut: Delete acts only while the list has focus.
  auto* del = new QShortcut(QKeySequence::Delete, list_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(del, &QShortcut::activated, this, &LibraryView::removeselected);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, &LibraryView::updatebuttons);
  connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    // renaming_ keeps this slot out of the list's own text changes during refresh and in the line
    // below.
    if (renaming_ || column != Name) return;
    const QString file = item->data(0, kFileRole).toString();
    // The list shows a new name only once the file has it (see commitData below).
    renaming_ = true;
    // The typed text is put back to the file's present base name; the new name appears once
    // renameto has moved the file and a refresh has read it back.
    item->setText(Name, QFileInfo(file).completeBaseName());
    renaming_ = false;
  });
  // Edits go through renameto() so that a name taken is refused before anything moves.
  connect(list_->itemDelegate(), &QAbstractItemDelegate::commitData, this, [this](QWidget* editor) {
    QTreeWidgetItem* item = list_->currentItem();
    // Only editors with a "text" property are handled; any other editor changes nothing.
    const QVariant typed = editor->property("text");
    if (!item || !typed.isValid()) return;
    renameto(item->data(0, kFileRole).toString(), typed.toString());
  });
  // Changes arrive in bursts (a copy, a rename): one read after they settle.
  auto* settle = new QTimer(this);
  settle->setSingleShot(true);
  settle->setInterval(100);
  connect(settle, &QTimer::timeout, this, &LibraryView::refresh);
  // Each change restarts the single-shot timer, so refresh runs once, 100 ms after the last
  // change.
  connect(watcher_, &QFileSystemWatcher::directoryChanged, settle, qOverload<>(&QTimer::start));
  updatebuttons();
}

LibraryView::~LibraryView() {
  // Disconnected first so that the finished handler cannot run on a half-destroyed view; then
  // killed, waiting at most 1 s.
  if (process_) {
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(1000);
  }
  savecache();
}

void LibraryView::setfolder(const QString& folder, const QString& title) {
  // Stops watching the old folder; refresh adds the new one if it exists.
  if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
  folder_ = folder;
  title_ = title;
  refresh();
}

void LibraryView::settarget(double lufs) {
  target_ = lufs;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    // Only rows with a measured value are redrawn against the new target, without scanning the
    // folder again.
    const QVariant lufsv = item->data(Loudness, Qt::UserRole);
    if (lufsv.isValid()) showloudness(item, lufsv.toDouble());
  }
}

void LibraryView::setmeter(const QString& program) {
  meter_ = program;
  refresh();
}

void LibraryView::setidle(bool idle) {
  idle_ = idle;
  list_->setEnabled(idle);
  updatebuttons();
  if (idle) refresh();
}

void LibraryView::updatebuttons() {
  const QTreeWidgetItem* item = list_->currentItem();
  // currentItem can exist with nothing selected; the buttons want both.
  const bool chosen = idle_ && item && item->isSelected();
  play_->setEnabled(chosen && !item->data(0, kBrokenRole).toBool());
  remove_->setEnabled(chosen);
  rename_->setEnabled(chosen);
}

void LibraryView::refresh() {
  // The sound core reads the headers: not while a job of the window is using it.
  if (!idle_) return;
  // A folder that does not exist yet is watched from the first refresh after it appears.
  if (!folder_.isEmpty() && QFileInfo(folder_).isDir() && !watcher_->directories().contains(folder_))
    watcher_->addPath(folder_);
  // Kept by file, since clear() destroys every item.
  const QString keep = selected();
  renaming_ = true;
  list_->clear();
  const std::vector<LibraryEntry> entries = folder_.isEmpty()
                                                ? std::vector<LibraryEntry>{}
                                                : library_scan(QFile::encodeName(folder_).toStdString());
  // The queue is rebuilt from this scan; the file being measured right now is not queued again
  // (see below).
  pending_.clear();
  for (const LibraryEntry& e : entries) {
    auto* item = new QTreeWidgetItem(list_);
    const QString file = QFile::decodeName(e.file.c_str());
    item->setText(Name, QFile::decodeName(e.name.c_str()));
    item->setData(0, kFileRole, file);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled);
    item->setTextAlignment(Reverb, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(Loudness, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(Length, Qt::AlignRight | Qt::AlignVCenter);
    // A damaged file shows its reason in the Length column in the warning colour and gets no
    // reverb or loudness, so it is never queued.
    if (!e.error.empty()) {
      const QString why = QString::fromLocal8Bit(e.error.c_str());
      item->setData(0, kBrokenRole, true);
      item->setText(Length, "damaged: " + why);
      item->setToolTip(Name, "The game cannot play this file: " + why);
      item->setToolTip(Length, item->toolTip(Name));
      item->setForeground(Length, warningcolour(palette()));
      item->setFirstColumnSpanned(false);
      continue;
    }
    item->setText(Length, library_length(e.frames, e.rate));
    // Kept so that showloudness can tell "too short" from "silent" when the meter gives no finite
    // number.
    item->setData(0, kShortRole, !AUREX_loudnessmeasurable(e.frames, e.rate));
    item->setText(Reverb, QString::number(e.reverb));
    LoudnessKey key;
    // The cache is consulted only when a key can be made for the file; otherwise the loudness
    // counts as unknown.
    const std::optional<double> known =
        loudness_key(e.file, &key) ? cache_->find(e.file, key) : std::optional<double>();
    if (known) {
      showloudness(item, *known);
    } else if (!meter_.isEmpty()) {
      item->setToolTip(Loudness, "Being measured in the background");
      item->setText(Loudness, "measuring...");
      item->setForeground(Loudness, palette().color(QPalette::PlaceholderText));
      if (file != measuring_) pending_ << file;
    }
  }
  renaming_ = false;
  const QString title = title_.isEmpty() ? QFileInfo(folder_).fileName() : title_;
  heading_->setText(folder_.isEmpty() ? QString("No folder chosen") : QString("In \"%1\":").arg(title));
  if (folder_.isEmpty())
    empty_->setText("Choose a situation to see the ditties the game plays there.");
  else if (!QFileInfo(folder_).isDir())
    empty_->setText(
        QString("The folder %1 does not exist yet. Importing a ditty into it makes it.").arg(folder_));
  else
    empty_->setText(QString("No ditties in \"%1\" yet.\nChoose a music file above and press Import, or drop "
                            "music files on the window.")
                        .arg(title));
  // The cast gives both branches one type (QLabel* and DittyList* differ).
  stack_->setCurrentWidget(entries.empty() ? static_cast<QWidget*>(empty_) : list_);
  if (!keep.isEmpty()) select(keep);
  updatebuttons();
  // The new queue is started before listeners hear of the change.
  measurenext();
  emit changed();
}

QTreeWidgetItem* LibraryView::itemoffile(const QString& file) const {
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->data(0, kFileRole).toString() == file) return list_->topLevelItem(i);
  return nullptr;
}

void LibraryView::select(const QString& file) {
  if (QTreeWidgetItem* item = itemoffile(file)) {
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
  }
}

// Empty unless the current row is also selected.
QString LibraryView::selected() const {
  const QTreeWidgetItem* item = list_->currentItem();
  return item && item->isSelected() ? item->data(0, kFileRole).toString() : QString();
}

int LibraryView::count() const {
  return list_->topLevelItemCount();
}

bool LibraryView::measured() const {
  // True once nothing is queued and nothing is being measured.
  return pending_.isEmpty() && measuring_.isEmpty();
}

void LibraryView::showloudness(QTreeWidgetItem* item, double lufs) {
  item->setData(Loudness, Qt::UserRole, lufs);
  // A non-finite value means no number: kShortRole chooses "too short" or "silent", and the
  // warning colour is dropped.
  if (!std::isfinite(lufs)) {
    const bool tooshort = item->data(0, kShortRole).toBool();
    item->setText(Loudness, tooshort ? "too short" : "silent");
    item->setData(Loudness, Qt::ForegroundRole, QVariant());
    item->setToolTip(Loudness, tooshort ? "Under 0.4 s: too short for the meter to measure"
                                        : "Too quiet for the meter to measure");
    return;
  }
  item->setText(Loudness, QString("%1 LUFS").arg(lufs, 0, 'f', 1));
  // With a target of -16 and -19.4 LUFS, off is -3.4, beyond 2, so the row turns the warning
  // colour with "3.4 LU quieter than the target of -16 LUFS".
  const double off = lufs - target_;
  if (std::fabs(off) > kUnevenLu) {
    item->setForeground(Loudness, warningcolour(palette()));
    item->setToolTip(Loudness, QString("%1 LU %2 than the target of %3 LUFS")
                                   .arg(std::fabs(off), 0, 'f', 1)
                                   .arg(off > 0 ? "louder" : "quieter")
                                   .arg(target_, 0, 'f', 0));
  } else {
    item->setData(Loudness, Qt::ForegroundRole, QVariant());
    item->setToolTip(Loudness,
                     QString("Within %1 LU of the target of %2 LUFS").arg(kUnevenLu).arg(target_, 0, 'f', 0));
  }
}

void LibraryView::measurenext() {
  // One meter process at a time; nothing runs without a meter program.
  if (meter_.isEmpty() || !measuring_.isEmpty()) return;
  while (!pending_.isEmpty()) {
    const QString file = pending_.takeFirst();
    LoudnessKey key;
    const std::string name = QFile::encodeName(file).toStdString();
    // Files no longer listed, or with no key, are dropped from the queue.
    if (!itemoffile(file) || !loudness_key(name, &key)) continue;
    // The cache is checked again, since it fills as the queue is worked through.
    if (const auto known = cache_->find(name, key)) {
      if (QTreeWidgetItem* item = itemoffile(file)) showloudness(item, *known);
      continue;
    }
    measuring_ = file;
    process_ = new QProcess(this);
    process_->setProgram(meter_);
    process_->setArguments({"info", "--loudness", file});
    // Standard input is the null device, so the meter cannot wait on input.
    process_->setStandardInputFile(QProcess::nullDevice());
    connect(
        process_, &QProcess::finished, this, [this, name, key, file](int code, QProcess::ExitStatus status) {
          const QByteArray out = process_->readAllStandardOutput();
          // deleteLater, because this handler runs inside the process's own signal.
          process_->deleteLater();
          process_ = nullptr;
          measuring_.clear();
          double lufs = 0;
          // Only a normal exit with code 0 and output that parses is cached; anything else shows
          // "not measured", stays out of the cache and is queued again by the next refresh.
          if (status == QProcess::NormalExit && code == 0 && loudness_frominfo(out.toStdString(), &lufs)) {
            cache_->put(name, key, lufs);
            cachedirty_ = true;
            if (QTreeWidgetItem* item = itemoffile(file)) showloudness(item, lufs);
          } else if (QTreeWidgetItem* item = itemoffile(file)) {
            item->setText(Loudness, "not measured");
          }
          measurenext();
        });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      // Only a failure to start is handled here; other failures still end in finished above.
      if (e != QProcess::FailedToStart) return;
      // No meter to run: the rest would fail the same way.
      process_->deleteLater();
      process_ = nullptr;
      measuring_.clear();
      pending_.clear();
      // Clearing the meter keeps later refreshes from queueing files again.
      meter_.clear();
    });
    process_->start();
    return;
  }
  // Reached once the queue is empty.
  savecache();
}

void LibraryView::savecache() {
  if (!cachedirty_) return;
  // Pruned before saving; when the save fails the cache stays dirty so that the next call tries
  // again.
  cache_->prune();
  cachedirty_ = !cache_->save();
}

bool LibraryView::renameto(const QString& file, const QString& typed) {
  const QFileInfo info(file);
  QString name = typed.trimmed();
  const QString suffix = "." + info.suffix();
  // A typed extension matching the file's own is dropped, in any case: "Theme.OGG" for theme.ogg
  // becomes "Theme".
  if (name.endsWith(suffix, Qt::CaseInsensitive)) name.chop(suffix.size());
  const QString old = info.completeBaseName();
  // An unchanged name counts as success and touches nothing.
  if (name == old) return true;
  const auto refuse = [this](const QString& why) {
    window_messagebox(this, BoxIcon::Error, "Rename", why);
    return false;
  };
  if (name.isEmpty() || name.contains('/') || name == "." || name == "..")
    return refuse("A ditty's name cannot be empty or hold a '/'.");
  const QString target = info.absolutePath() + "/" + name + suffix;
  // A name already taken is refused before anything moves.
  if (QFileInfo::exists(target))
    return refuse(QString("There is already a ditty called \"%1\" here.").arg(name));
  if (!QFile::rename(file, target))
    return refuse(QString("Could not rename \"%1\" to \"%2\".").arg(old, name));
  emit message(QString("Renamed \"%1\" to \"%2\".").arg(old, name));
  // Queued rather than run here: this runs from the delegate's commitData while the editor is
  // still active, and refresh clears every item.
  QTimer::singleShot(0, this, [this, target] {
    refresh();
    select(target);
  });
  return true;
}

void LibraryView::removeselected() {
  const QString file = selected();
  // Does nothing without a selection or while a job runs.
  if (file.isEmpty() || !idle_) return;
  // The trash is the undo: no question first.
  const QString name = QFileInfo(file).completeBaseName();
  if (!QFile::moveToTrash(file))
    return window_messagebox(this, BoxIcon::Error, "Remove",
                             QString("Could not move \"%1\" to the trash.").arg(name));
  emit message(QString("Moved \"%1\" to the trash.").arg(name));
  // Rebuilt at once instead of waiting for the watcher's settle timer.
  refresh();
}
