// The patch dialog. The comparison runs on a thread of its own through braxel's patch builder,
// whose difference archives wait in a private work folder; writing the patch puts them together
// with the message exactly as "-makepatch" does.
#include "braxel/window/patchdialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "braxel/cli/console/console.h"
#include "braxel/image/extract.h"

namespace {

namespace fs = std::filesystem;

// Files the patch can compare: pack archives and whole-compressed files of a useful size.
constexpr std::uintmax_t kMinArchive = 100;
// This is the progress bar's full range; each candidate archive gets an equal slice of it.
constexpr int kProgressSteps = 1000;

bool looks_like_archive(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char head[4] = {};
  f.read(reinterpret_cast<char*>(head), 4);
  // Files shorter than two bytes are never archives. A two- or three-byte file can match only the
  // two-byte form.
  if (f.gcount() < 2) return false;
  // Four bytes spelling "BIGF" mark an archive. Otherwise the second byte must be 0xFB with 0xC0
  // or 0x10 before it.
  if (f.gcount() == 4 && std::memcmp(head, "BIGF", 4) == 0) return true;
  return head[1] == 0xFB && (head[0] == 0xC0 || head[0] == 0x10);
}

// The files hold the same bytes. Most archives of a changed game are untouched, and comparing
// their bytes is much cheaper than comparing their entries.
bool same_file(const fs::path& a, const fs::path& b, const std::atomic<bool>& cancel) {
  std::error_code error;
  // Different sizes, or a size that cannot be read, mean the files are not the same without
  // reading any bytes.
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb && !cancel) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The files are read in 1 MiB chunks, and each pair of chunks must match in length and
    // content.
    if (fa.gcount() != fb.gcount() ||
        std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
    // Both reads returning nothing means both files ended together.
    if (fa.gcount() == 0) break;
  }
  // A cancelled comparison counts as different, and both streams must have reached end of file.
  return !cancel && fa.eof() && fb.eof();
}

// The candidate archives below the changed folder, as relative paths with "/", sorted.
std::vector<std::string> candidates(const fs::path& changed, const std::atomic<bool>& cancel) {
  std::vector<std::string> out;
  std::error_code error;
  // Folders that deny permission are skipped. Any other iteration error ends the listing, and
  // cancellation is checked at each step.
  for (fs::recursive_directory_iterator it(changed, fs::directory_options::skip_permission_denied, error),
       end;
       it != end && !cancel; it.increment(error)) {
    if (error) break;
    std::error_code ignored;
    // Anything that is not a regular file, or is smaller than kMinArchive bytes, is skipped.
    if (!it->is_regular_file(ignored) || it->file_size(ignored) < kMinArchive) continue;
    if (looks_like_archive(it->path()))
      out.push_back(fs::relative(it->path(), changed, ignored).generic_string());
  }
  // Sorting gives the same order on every search, so progress and list order repeat.
  std::sort(out.begin(), out.end());
  return out;
}

QString kind_text(int kind) {
  switch (kind) {
    case kPatchNewEntry:
      return PatchDialog::tr("new");
    case kPatchChangedImages:
      return PatchDialog::tr("changed pictures only");
    // Any other kind code shows as "changed".
    default:
      return PatchDialog::tr("changed");
  }
}

QString archives_text(int n) {
  return n == 1 ? PatchDialog::tr("1 archive") : PatchDialog::tr("%1 archives").arg(n);
}

}  // namespace

PatchDialog::PatchDialog(QWidget* parent) : QDialog(parent) {
  // The same services and pack readers as braxel's commands, whether or not the window set them
  // up; once, since a search of the patch dialog may be reading through them on its own thread.
  static const bool ready = [] {
    if (console.open == nullptr) console_init();
    image_pack_install();
    return true;
  }();
  (void)ready;
  setWindowTitle(tr("Make patch"));

  original_ = new QLineEdit(this);
  original_->setObjectName(QStringLiteral("originalFolder"));
  original_->setPlaceholderText(tr("The game's folder as it was installed"));
  changed_ = new QLineEdit(this);
  changed_->setObjectName(QStringLiteral("changedFolder"));
  changed_->setPlaceholderText(tr("A copy of the game's folder with your changes"));
  auto* browse_original = new QPushButton(tr("Browse..."), this);
  auto* browse_changed = new QPushButton(tr("Browse..."), this);
  auto* original_row = new QHBoxLayout;
  original_row->addWidget(original_, 1);
  original_row->addWidget(browse_original);
  auto* changed_row = new QHBoxLayout;
  changed_row->addWidget(changed_, 1);
  changed_row->addWidget(browse_changed);
  message_ = new QPlainTextEdit(this);
  message_->setObjectName(QStringLiteral("message"));
  message_->setPlaceholderText(tr("What the patch changes, for the players who install it"));
  message_->setTabChangesFocus(true);
  // The height fits four lines of text plus a margin.
  message_->setFixedHeight(4 * fontMetrics().lineSpacing() + 12);

  auto* form = new QFormLayout;
  const auto label = [this](const QString& text, QWidget* buddy) {
    auto* l = new QLabel(text, this);
    l->setBuddy(buddy);
    return l;
  };
  form->addRow(label(tr("&Original folder:"), original_), original_row);
  form->addRow(label(tr("&Changed folder:"), changed_), changed_row);
  form->addRow(label(tr("&Message:"), message_), message_);

  find_ = new QPushButton(tr("&Find differences"), this);
  find_->setObjectName(QStringLiteral("find"));
  auto* find_row = new QHBoxLayout;
  find_row->addWidget(find_);
  find_row->addStretch(1);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("differences"));
  list_->setHeaderLabels({tr("Archive and entry"), tr("Size in patch"), tr("Change")});
  list_->setRootIsDecorated(true);
  list_->setUniformRowHeights(true);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  list_->header()->setStretchLastSection(false);
  list_->setMinimumHeight(200);

  progress_ = new QProgressBar(this);
  progress_->setRange(0, kProgressSteps);
  progress_->setVisible(false);
  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->setVisible(false);
  auto* progress_row = new QHBoxLayout;
  progress_row->addWidget(progress_, 1);
  progress_row->addWidget(cancel_);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  write_ = new QPushButton(tr("&Write patch..."), this);
  write_->setObjectName(QStringLiteral("write"));
  auto* close = new QPushButton(tr("Close"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(write_);
  buttons->addWidget(close);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(find_row);
  layout->addWidget(list_, 1);
  layout->addLayout(progress_row);
  layout->addWidget(status_);
  layout->addLayout(buttons);
  resize(640, 480);

  // The folders of the last search are filled in again from the settings.
  QSettings settings;
  original_->setText(settings.value(QStringLiteral("patch/original")).toString());
  changed_->setText(settings.value(QStringLiteral("patch/changed")).toString());

  connect(browse_original, &QPushButton::clicked, this,
          [this] { browse(original_, tr("The original game folder")); });
  connect(browse_changed, &QPushButton::clicked, this,
          [this] { browse(changed_, tr("The changed game folder")); });
  connect(original_, &QLineEdit::textChanged, this, &PatchDialog::inputsChanged);
  connect(changed_, &QLineEdit::textChanged, this, &PatchDialog::inputsChanged);
  connect(find_, &QPushButton::clicked, this, &PatchDialog::startScan);
  connect(cancel_, &QPushButton::clicked, this, &PatchDialog::cancelScan);
  connect(write_, &QPushButton::clicked, this, [this] {
    QString start = QSettings().value(QStringLiteral("patch/output")).toString();
    if (start.isEmpty()) start = QDir::home().filePath(QStringLiteral("patch.viv"));
    const QString path = QFileDialog::getSaveFileName(this, tr("Write patch"), start,
                                                      tr("Patch files (*.viv *.big);;All files (*)"));
    if (path.isEmpty()) return;
    // The output path is remembered only after a successful write. A failure shows the status line
    // in a warning.
    if (writePatch(path))
      QSettings().setValue(QStringLiteral("patch/output"), path);
    else
      QMessageBox::warning(this, windowTitle(), status());
  });
  // Close goes through reject, so while a search runs it cancels the search instead of closing the
  // dialog.
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  updateButtons();
}

PatchDialog::~PatchDialog() {
  // The worker uses this dialog and the builder, so the destructor cancels it and waits for it
  // before the members are destroyed.
  if (worker_ != nullptr) {
    cancel_requested_ = true;
    worker_->wait();
    delete worker_;
  }
  // The difference archives of found_ are discarded, with fatal errors caught so that closing
  // cannot end the program.
  if (builder_ != nullptr) console_catch_fatal([this] { builder_->discard(&found_); }, nullptr);
}

void PatchDialog::preload(const QString& original, const QString& changed, const QString& message) {
  original_->setText(original);
  changed_->setText(changed);
  message_->setPlainText(message);
}

QString PatchDialog::message() const {
  QString text = message_->toPlainText();
  // Lines are stored with CRLF endings, so "a\nb" becomes "a\r\nb".
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return text;
}

QString PatchDialog::status() const {
  return status_->text();
}

void PatchDialog::showStatus(const QString& text, bool error) {
  QFont font = status_->font();
  // Errors are shown in bold.
  font.setBold(error);
  status_->setFont(font);
  status_->setText(text);
}

void PatchDialog::browse(QLineEdit* edit, const QString& title) {
  const QString chosen = QFileDialog::getExistingDirectory(this, title, edit->text());
  if (!chosen.isEmpty()) edit->setText(chosen);
}

void PatchDialog::inputsChanged() {
  // What was found belongs to the folders it was found in.
  if (worker_ == nullptr && !found_.empty()) {
    if (builder_ != nullptr) console_catch_fatal([this] { builder_->discard(&found_); }, nullptr);
    found_.clear();
    list_->clear();
    showStatus(QString(), false);
  }
  updateButtons();
}

void PatchDialog::updateButtons() {
  const bool scanning = worker_ != nullptr;
  // Only comparisons with a difference archive count. Archives that carry only a note do not
  // enable writing.
  const bool any =
      std::any_of(found_.begin(), found_.end(), [](const PatchComparison& c) { return !c.temp.empty(); });
  find_->setEnabled(!scanning && !original_->text().isEmpty() && !changed_->text().isEmpty());
  write_->setEnabled(!scanning && any);
  original_->setEnabled(!scanning);
  changed_->setEnabled(!scanning);
  progress_->setVisible(scanning);
  cancel_->setVisible(scanning);
}

void PatchDialog::setProgress(int value) {
  progress_->setValue(value);
}

void PatchDialog::cancelScan() {
  cancel_requested_ = true;
}

void PatchDialog::reject() {
  // Escape stops a search first; a second one closes the dialog.
  if (worker_ != nullptr) {
    // Cancelling only sets the flag; the worker notices it, and finishScan later clears the
    // search.
    cancelScan();
    return;
  }
  QDialog::reject();
}

void PatchDialog::startScan() {
  // A second click while a search is running does nothing.
  if (worker_ != nullptr) return;
  const QString original = QDir::cleanPath(original_->text());
  const QString changed = QDir::cleanPath(changed_->text());
  if (!QFileInfo(original).isDir() || !QFileInfo(changed).isDir()) {
    showStatus(tr("Choose two folders: the game as it was installed, and a copy with your changes."), true);
    return;
  }
  // Comparing canonical paths catches the same folder reached under two spellings or through
  // links.
  if (QFileInfo(original).canonicalFilePath() == QFileInfo(changed).canonicalFilePath()) {
    showStatus(tr("The original and the changed folder are the same folder."), true);
    return;
  }
  QSettings settings;
  settings.setValue(QStringLiteral("patch/original"), original_->text());
  settings.setValue(QStringLiteral("patch/changed"), changed_->text());

  // Old results are discarded while their builder still exists. The builder is then dropped before
  // the work folder it was given.
  if (builder_ != nullptr) console_catch_fatal([this] { builder_->discard(&found_); }, nullptr);
  found_.clear();
  list_->clear();
  builder_.reset();
  work_.reset();
  std::string failure;
  // Creating the work folder may raise a console fatal error, which is shown here instead of
  // ending the window.
  if (!console_catch_fatal([this] { work_ = std::make_unique<WorkFolder>(); }, &failure)) {
    showStatus(QString::fromStdString(failure), true);
    return;
  }
  builder_ = std::make_unique<PatchBuilder>(work_->path());
  cancel_requested_ = false;
  progress_->setValue(0);
  showStatus(tr("Looking for differences..."), false);

  const std::string original_root = QFile::encodeName(original).toStdString();
  const std::string changed_root = QFile::encodeName(changed).toStdString();
  // A raw pointer goes to the thread. The dialog still owns the builder and waits for the thread
  // before releasing it.
  PatchBuilder* builder = builder_.get();
  // The thread touches widgets only through queued calls, so the list and progress bar are changed
  // on the dialog's own thread.
  worker_ = QThread::create([this, builder, original_root, changed_root] {
    std::string failure, printed;
    int unchanged = 0;
    const bool done = console_catch_fatal(
        [&] {
          const std::vector<std::string> names = candidates(changed_root, cancel_requested_);
          // At least 1, so an empty list of candidates never divides by zero.
          const int total = std::max<int>(1, static_cast<int>(names.size()));
          for (int i = 0; i < static_cast<int>(names.size()) && !cancel_requested_; ++i) {
            const std::string& name = names[i];
            // For example, with 3 candidates, i = 1 gives 1 × 1000 / 3 = 333.
            const int base_step = i * kProgressSteps / total;
            QMetaObject::invokeMethod(
                this, [this, base_step] { setProgress(base_step); }, Qt::QueuedConnection);
            const fs::path modified = fs::path(changed_root) / name, base = fs::path(original_root) / name;
            // Identical files count as unchanged without being compared entry by entry. A file
            // that is new in the changed folder goes on to compare.
            if (fs::exists(base) && same_file(modified, base, cancel_requested_)) {
              ++unchanged;
              continue;
            }
            int last = -1;
            // The callback is set again for each archive and captures last by reference. Returning
            // false asks the builder to stop. For example, total 4, base 250, entry 5 of 10 gives
            // 250 + 5000 / 4 / 10 = 375.
            builder->on_entry = [&](int entry, int entries) {
              const int step = base_step + entry * kProgressSteps / total / std::max(1, entries);
              // Only a changed step is posted, which limits the number of queued events.
              if (step != last) {
                last = step;
                QMetaObject::invokeMethod(
                    this, [this, step] { setProgress(step); }, Qt::QueuedConnection);
              }
              return !cancel_requested_;
            };
            // Names inside the game's archives separate folders with a backslash.
            std::string stored = name;
            std::replace(stored.begin(), stored.end(), '/', '\\');
            PatchComparison found = builder->compare(stored, modified.string(), base.string());
            // A cancelled comparison ends the loop. finishScan then reports the whole search as
            // cancelled.
            if (found.cancelled) break;
            // An archive with neither differences nor a note counts as unchanged.
            if (found.differences.empty() && found.note.empty()) {
              ++unchanged;
              continue;
            }
            // found is copied into the call, so it lives until the dialog's thread runs it.
            QMetaObject::invokeMethod(
                this, [this, found] { addArchive(found); }, Qt::QueuedConnection);
          }
        },
        &failure, &printed);
    // This is posted last, after every addArchive from this thread. Queued calls run in order, so
    // finishScan sees every result.
    QMetaObject::invokeMethod(
        this,
        [this, done, failure, unchanged] { finishScan(done, QString::fromStdString(failure), unchanged); },
        Qt::QueuedConnection);
  });
  // The buttons are updated while worker_ is already set, so the inputs are disabled before the
  // thread starts.
  updateButtons();
  worker_->start();
}

void PatchDialog::addArchive(const PatchComparison& found) {
  found_.push_back(found);
  auto* archive = new QTreeWidgetItem(list_);
  archive->setText(0, QString::fromStdString(found.name).replace(u'\\', u'/'));
  // An archive with a note was not compared. It shows one grey row spanning the columns with no
  // entries, but stays in found_.
  if (!found.note.empty()) {
    archive->setText(0, tr("%1: not compared, %2")
                            .arg(QString::fromStdString(found.name).replace(u'\\', u'/'))
                            .arg(QString::fromStdString(found.note)));
    archive->setFirstColumnSpanned(true);
    archive->setForeground(0, palette().brush(QPalette::PlaceholderText));
    return;
  }
  // The archive's row shows the sum of its entries' sizes in the patch.
  long total = 0;
  for (const PatchDifference& d : found.differences) {
    auto* entry = new QTreeWidgetItem(archive);
    entry->setText(0, QString::fromStdString(d.entry));
    entry->setText(1, QLocale().toString(static_cast<qlonglong>(d.size)));
    entry->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    entry->setText(2, kind_text(d.kind));
    total += d.size;
  }
  archive->setText(1, QLocale().toString(static_cast<qlonglong>(total)));
  archive->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  const int count = static_cast<int>(found.differences.size());
  archive->setText(2, count == 1 ? tr("1 entry") : tr("%1 entries").arg(count));
  archive->setExpanded(true);
}

void PatchDialog::finishScan(bool done, const QString& failure, int unchanged) {
  if (worker_ != nullptr) {
    // By this point the thread has posted its final call, so waiting only joins its end.
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
  }
  // exchange reads the cancel flag and clears it for the next search.
  const bool cancelled = cancel_requested_.exchange(false);
  long entries = 0;
  int archives = 0;
  // Only comparisons with a difference archive are counted, and the count is taken before any
  // discard.
  for (const PatchComparison& c : found_)
    if (!c.temp.empty()) {
      ++archives;
      entries += static_cast<long>(c.differences.size());
    }
  // A cancelled or failed search keeps nothing, not even the differences found before it stopped.
  if (!done || cancelled) {
    if (builder_ != nullptr) console_catch_fatal([this] { builder_->discard(&found_); }, nullptr);
    found_.clear();
    list_->clear();
    // A cancellation is shown in plain text; a failure is shown in bold.
    showStatus(cancelled ? tr("Cancelled: nothing was compared.")
                         : tr("The folders cannot be compared: %1").arg(failure.trimmed()),
               !cancelled);
  } else if (archives == 0) {
    showStatus(tr("No differences found: %1 unchanged.").arg(archives_text(unchanged)), false);
  } else {
    showStatus(tr("%1 to patch in %2; %3 unchanged.")
                   .arg(entries == 1 ? tr("1 entry") : tr("%1 entries").arg(entries))
                   .arg(archives_text(archives))
                   .arg(archives_text(unchanged)),
               false);
  }
  updateButtons();
  emit scanFinished();
}

bool PatchDialog::writePatch(const QString& path) {
  // Writing is refused during a search and before any search has been made.
  if (worker_ != nullptr || builder_ == nullptr) return false;
  const std::string output = QFile::encodeName(path).toStdString();
  const std::string text = message().toStdString();
  std::string failure, printed;
  const bool done =
      console_catch_fatal([&] { builder_->write(output, found_, text, true); }, &failure, &printed);
  if (!done) {
    showStatus(tr("The patch was not written: %1").arg(QString::fromStdString(failure).trimmed()), true);
    return false;
  }
  showStatus(tr("Wrote the patch %1.").arg(QDir::toNativeSeparators(path)), false);
  return true;
}

QStringList PatchDialog::differenceLines() const {
  QStringList lines;
  // Noted archives give "name: note". Each difference gives "name\entry size kind", with the kind
  // as its number.
  for (const PatchComparison& c : found_) {
    if (!c.note.empty()) {
      lines << QStringLiteral("%1: %2").arg(QString::fromStdString(c.name), QString::fromStdString(c.note));
      continue;
    }
    for (const PatchDifference& d : c.differences)
      lines << QStringLiteral("%1\\%2 %3 %4")
                   .arg(QString::fromStdString(c.name), QString::fromStdString(d.entry))
                   .arg(d.size)
                   .arg(d.kind);
  }
  return lines;
}
