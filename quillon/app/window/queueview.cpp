#include "quillon/app/window/queueview.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStyle>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "quillon/app/cliutil.h"
#include "quillon/app/import.h"
#include "quillon/app/importname.h"
#include "quillon/app/situations.h"
#include "quillon/app/window/replacequestion.h"

namespace {

enum Column { ColFile, ColStart, ColEnd, ColReverb, ColSituation, ColProgress, ColResult, ColCount };

QString fromview(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString samefolderkey(const QString& path) {
  return QDir::cleanPath(path).toCaseFolded();
}

// The entry that `path` names on disk, in its own letter case (the game's folders come from
// Windows, where "Anthem.ASF" is "Anthem.asf"), or "" when there is none. A dangling link is an
// entry too: writing through it would put the ditty somewhere else.
QString existingof(const QString& path) {
  const QFileInfo info(path);
  if (info.exists() || info.isSymLink()) return path;
  const QDir folder = info.dir();
  const QString wanted = info.fileName().toCaseFolded();
  for (const QString& name :
       folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
    if (name.toCaseFolded() == wanted) return folder.filePath(name);
  return {};
}

// A seconds word the import command takes ("41.200").
QString secondsword(int64_t ms) {
  return QString("%1.%2").arg(ms / 1000).arg(ms % 1000, 3, 10, QChar('0'));
}

// Moves `from` to `to` unless `to` names something: 0, or the system's error (EEXIST when taken).
int movenoreplace(const QString& from, const QString& to) {
  const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
  if (renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: checked first, which leaves a moment for a race that only
  // another program writing the same name at the same instant could lose.
  if (!existingof(to).isEmpty()) return EEXIST;
  return std::rename(f.constData(), t.constData()) == 0 ? 0 : errno;
}

// The private work folders of the queue's imports: ".quillon-queue-<window's process>-XXXXXX".
constexpr char kWorkPrefix[] = ".quillon-queue-";
// What a work folder left behind must have been untouched for before it goes.
constexpr qint64 kStaleSeconds = 3600;

// Removes the work folders in `folder` that a window left when it ended without cleaning up
// (killed, or the machine stopped): their window no longer runs and nothing in them has changed
// for an hour, so no import can still be writing there.
void sweepstale(const QString& folder) {
  const QDateTime before = QDateTime::currentDateTime().addSecs(-kStaleSeconds);
  const QDir dir(folder);
  for (const QString& name :
       dir.entryList({QString(kWorkPrefix) + "*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const qint64 pid =
        name.mid(static_cast<qsizetype>(std::strlen(kWorkPrefix))).section('-', 0, 0).toLongLong(&ok);
    if (!ok || pid <= 0 || pid > INT_MAX || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const QString work = dir.filePath(name);
    bool recent = QFileInfo(work).lastModified() > before;
    for (const QFileInfo& f :
         QDir(work).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
      recent = recent || f.lastModified() > before;
    if (!recent) QDir(work).removeRecursively();
  }
}

QString defaultprogram() {
  // Beside this program in the build tree; from libexec/quillon to bin once installed.
  const QString here = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {here + "/quillon", here + "/../../bin/quillon"})
    if (QFileInfo(candidate).isExecutable()) return QDir::cleanPath(candidate);
  const QString onpath = QStandardPaths::findExecutable("quillon");
  return onpath.isEmpty() ? QString("quillon") : onpath;
}

}  // namespace

QString queue_formattime(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  const QString tail = QString("%1.%2").arg(s, 2, 10, QChar('0')).arg(f, 3, 10, QChar('0'));
  if (h > 0) return QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(tail);
  return QString("%1:%2").arg(m).arg(tail);
}

struct QueueView::Row {
  QueueItem item;
  RowState state = RowState::Waiting;
  enum class Mode { New, Replace, KeepBoth } mode = Mode::New;
  QString target;         // where the ditty goes by its name
  QString existing;       // what is there already under that name (any letter case)
  bool samename = false;  // another row of the run takes the same name
  bool inrun = false;     // taken by the run that goes on (or went last)
  QString text;           // the path written, or why not
  QString errors;         // what the child said on standard error
  QProcess* process = nullptr;
  std::unique_ptr<QTemporaryDir> work;
  QLineEdit* start = nullptr;
  QLineEdit* end = nullptr;
  QSpinBox* reverb = nullptr;
  QComboBox* situation = nullptr;
  QProgressBar* bar = nullptr;
};

QueueView::QueueView(QWidget* parent)
    : QWidget(parent), program_(defaultprogram()), jobs_(std::max(1, QThread::idealThreadCount())) {
  table_ = new QTableWidget(0, ColCount, this);
  table_->setObjectName("queue");
  table_->setHorizontalHeaderLabels({"File", "Start", "End", "Reverb", "Situation", "Progress", "Result"});
  table_->verticalHeader()->hide();
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setTextElideMode(Qt::ElideMiddle);
  table_->setWordWrap(false);
  QHeaderView* header = table_->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setSectionResizeMode(ColFile, QHeaderView::Interactive);
  header->setSectionResizeMode(ColResult, QHeaderView::Stretch);
  table_->setColumnWidth(ColFile, fontMetrics().averageCharWidth() * 22);
  summary_ = new QLabel(this);
  summary_->setObjectName("summary");
  summary_->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(table_, 1);
  layout->addWidget(summary_);
}

QueueView::~QueueView() {
  // No signals from a view that is going: the children end and their work folders go with them.
  for (auto& r : rows_) {
    if (!r->process) continue;
    r->process->disconnect(this);
    r->process->kill();
    r->process->waitForFinished(2000);
  }
}

void QueueView::setuserfolder(const QString& user) {
  user_ = user;
  for (int i = 0; i < count(); ++i) fillsituations(i);
}

void QueueView::setprogram(const QString& program) {
  program_ = program;
}

void QueueView::setjobs(int jobs) {
  jobs_ = std::max(1, jobs);
}

int QueueView::count() const {
  return static_cast<int>(rows_.size());
}

bool QueueView::running() const {
  return running_;
}

QueueItem QueueView::item(int row) const {
  return rows_.at(static_cast<size_t>(row))->item;
}

QueueView::RowState QueueView::state(int row) const {
  return rows_.at(static_cast<size_t>(row))->state;
}

QString QueueView::result(int row) const {
  return rows_.at(static_cast<size_t>(row))->text;
}

QString QueueView::summary() const {
  return summary_->text();
}

void QueueView::showstate(int row, RowState state, const QString& text) {
  editable(row, state == RowState::Waiting);
  setstate(row, state, text);
}

void QueueView::additems(const QList<QueueItem>& items) {
  for (const QueueItem& item : items) addrow(item);
}

void QueueView::addrow(const QueueItem& given) {
  const int row = count();
  rows_.push_back(std::make_unique<Row>());
  Row& r = *rows_.back();
  r.item = given;
  r.item.input = QFileInfo(given.input).absoluteFilePath();
  r.item.reverb = std::clamp(given.reverb, 0, 127);
  table_->insertRow(row);

  auto* file = new QTableWidgetItem(QFileInfo(r.item.input).fileName());
  file->setToolTip(QDir::toNativeSeparators(r.item.input));
  table_->setItem(row, ColFile, file);

  // Times are typed as the command line takes them; a word that is no time puts the last good
  // one back.
  const auto timeedit = [&](int64_t ms, const QString& none, bool isend) {
    auto* edit = new QLineEdit(table_);
    edit->setPlaceholderText(none);
    edit->setText(ms < 0 || (!isend && ms == 0) ? QString() : queue_formattime(ms));
    edit->setMinimumWidth(fontMetrics().horizontalAdvance("00:00.000") + 16);
    edit->setToolTip(isend ? "Where the ditty ends in the song (empty: the song's end)"
                           : "Where the ditty starts in the song");
    connect(edit, &QLineEdit::editingFinished, this, [this, edit, row, isend] {
      Row& r = *rows_[static_cast<size_t>(row)];
      int64_t& value = isend ? r.item.endms : r.item.startms;
      const QByteArray word = edit->text().trimmed().toUtf8();
      int64_t ms = 0;
      if (word.isEmpty())
        value = isend ? -1 : 0;
      else if (cli_parsetime(word.constData(), &ms))
        value = ms;
      edit->setText(value < 0 || (!isend && value == 0) ? QString() : queue_formattime(value));
    });
    return edit;
  };
  r.start = timeedit(r.item.startms, "0:00.000", false);
  r.end = timeedit(r.item.endms, "end", true);
  table_->setCellWidget(row, ColStart, r.start);
  table_->setCellWidget(row, ColEnd, r.end);

  r.reverb = new QSpinBox(table_);
  r.reverb->setRange(0, 127);
  r.reverb->setValue(r.item.reverb);
  r.reverb->setToolTip("Reverb: 0 none, 127 full, 64 recommended");
  connect(r.reverb, &QSpinBox::valueChanged, this,
          [this, row](int value) { rows_[static_cast<size_t>(row)]->item.reverb = value; });
  table_->setCellWidget(row, ColReverb, r.reverb);

  r.situation = new QComboBox(table_);
  r.situation->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  connect(r.situation, &QComboBox::activated, this, [this, row](int index) {
    Row& r = *rows_[static_cast<size_t>(row)];
    r.item.folder = r.situation->itemData(index).toString();
    r.situation->setToolTip(r.situation->itemData(index, Qt::ToolTipRole).toString());
  });
  table_->setCellWidget(row, ColSituation, r.situation);
  fillsituations(row);

  r.bar = new QProgressBar(table_);
  r.bar->setRange(0, 100);
  r.bar->setValue(0);
  r.bar->setTextVisible(false);
  r.bar->setMinimumWidth(fontMetrics().averageCharWidth() * 10);
  table_->setCellWidget(row, ColProgress, r.bar);

  table_->setItem(row, ColResult, new QTableWidgetItem);
  setstate(row, RowState::Waiting, "Waiting");
  editable(row, true);

  int height = 0;
  for (QWidget* w : std::initializer_list<QWidget*>{r.start, r.reverb, r.situation})
    height = std::max(height, w->sizeHint().height());
  table_->verticalHeader()->setDefaultSectionSize(height + 4);
  table_->setRowHeight(row, height + 4);
}

void QueueView::fillsituations(int row) {
  Row& r = *rows_[static_cast<size_t>(row)];
  QComboBox* box = r.situation;
  const QSignalBlocker block(box);
  box->clear();
  int chosen = -1;
  const QString wanted = samefolderkey(r.item.folder);
  if (!user_.isEmpty()) {
    const Situation* last = nullptr;
    for (const Situation& s : situations()) {
      if (last && last->group != s.group) box->insertSeparator(box->count());
      last = &s;
      const QString path = QString::fromStdString(situation_path(user_.toStdString(), s));
      box->addItem(fromview(s.name), path);
      box->setItemData(box->count() - 1, fromview(s.when), Qt::ToolTipRole);
      if (samefolderkey(path) == wanted) chosen = box->count() - 1;
    }
  }
  // A folder that is no situation stays choosable under its own path.
  if (chosen < 0 && !r.item.folder.isEmpty()) {
    if (box->count() > 0) box->insertSeparator(0);
    box->insertItem(0, QDir::toNativeSeparators(r.item.folder), r.item.folder);
    box->setItemData(0, QDir::toNativeSeparators(r.item.folder), Qt::ToolTipRole);
    chosen = 0;
  }
  box->setCurrentIndex(chosen);
  box->setToolTip(chosen >= 0 ? box->itemData(chosen, Qt::ToolTipRole).toString() : QString());
}

void QueueView::editable(int row, bool on) {
  Row& r = *rows_[static_cast<size_t>(row)];
  for (QWidget* w : std::initializer_list<QWidget*>{r.start, r.end, r.reverb, r.situation}) w->setEnabled(on);
}

void QueueView::setstate(int row, RowState state, const QString& text) {
  Row& r = *rows_[static_cast<size_t>(row)];
  r.state = state;
  r.text = text;
  QTableWidgetItem* cell = table_->item(row, ColResult);
  // The cell says it in few words (the file's name, the situation's); its tooltip in full.
  QString shown = text, tip = text;
  if (state == RowState::Done) {
    const QFileInfo written(text);
    const QString folder = written.dir().dirName();
    const Situation* s = situation_byfolder(folder.toStdString());
    shown = QString("Written: %1 in %2").arg(written.fileName(), s ? fromview(s->name) : folder);
    // What the reader warned of (a file cut short, channels mixed down) follows.
    QStringList warnings;
    for (const QString& line : r.errors.split('\n', Qt::SkipEmptyParts))
      if (line.startsWith("Warning: ")) warnings << line.mid(9).trimmed();
    if (!warnings.isEmpty()) {
      shown += ". " + warnings.join(' ');
      tip += "\n" + warnings.join('\n');
    }
  } else if (state == RowState::Failed) {
    shown.replace(QDir::toNativeSeparators(r.item.input), QFileInfo(r.item.input).fileName());
    if (!r.errors.trimmed().isEmpty()) tip = r.errors.trimmed();
  }
  cell->setText(shown);
  cell->setToolTip(tip);
  QStyle::StandardPixmap icon = QStyle::SP_CustomBase;
  switch (state) {
    case RowState::Done:
      icon = QStyle::SP_DialogApplyButton;
      break;
    case RowState::Failed:
      icon = QStyle::SP_MessageBoxCritical;
      break;
    case RowState::Skipped:
    case RowState::Cancelled:
      icon = QStyle::SP_DialogCancelButton;
      break;
    default:
      break;
  }
  cell->setIcon(icon == QStyle::SP_CustomBase ? QIcon() : style()->standardIcon(icon));
  if (state == RowState::Running) {
    r.bar->setRange(0, 0);  // the child reports its steps, not a share of the work
  } else {
    r.bar->setRange(0, 100);
    r.bar->setValue(state == RowState::Done ? 100 : 0);
  }
}

void QueueView::start() {
  // The questions run an event loop of their own, in which Import could be pressed again.
  if (running_ || settling_) return;
  std::vector<int> run;
  for (int i = 0; i < count(); ++i) {
    Row& r = *rows_[static_cast<size_t>(i)];
    if (r.state != RowState::Waiting && r.state != RowState::Cancelled) continue;
    // A time still being typed counts as typed.
    emit r.start->editingFinished();
    emit r.end->editingFinished();
    run.push_back(i);
  }
  if (run.empty()) return;
  for (auto& r : rows_) r->inrun = false;
  for (int i : run) {
    rows_[static_cast<size_t>(i)]->inrun = true;
    editable(i, false);
  }
  settling_ = true;
  settle(run);
  settling_ = false;
  running_ = true;
  active_ = 0;
  summary_->setText(run.size() == 1 ? QString("Importing 1 file...")
                                    : QString("Importing %1 files...").arg(run.size()));
  schedule();
}

void QueueView::settle(const std::vector<int>& run) {
  for (int i : run) {
    Row& r = *rows_[static_cast<size_t>(i)];
    r.mode = Row::Mode::New;
    r.samename = false;
    r.errors.clear();
    r.target =
        QString::fromStdString(import_outputpath(r.item.folder.toStdString(), r.item.input.toStdString()));
    r.existing = existingof(r.target);
    setstate(i, RowState::Waiting, "Waiting");
    // Without a folder the path would be taken from wherever the program was started.
    if (r.item.folder.trimmed().isEmpty()) {
      r.existing.clear();
      setstate(i, RowState::Failed, "Please select an output folder");
    }
  }
  int asks = 0;
  for (int i : run) {
    const Row& r = *rows_[static_cast<size_t>(i)];
    asks += r.state == RowState::Waiting && !r.existing.isEmpty();
  }

  // Rows of this run that share a name both stay: the later ones are numbered. Ditties already
  // there are asked about, in the rows' order, unless one answer was given for all.
  QStringList claimed;
  bool forall = false;
  ReplaceChoice all = ReplaceChoice::Skip;
  for (int i : run) {
    Row& r = *rows_[static_cast<size_t>(i)];
    const QString key = samefolderkey(r.target);
    if (r.state != RowState::Waiting) continue;
    if (claimed.contains(key)) {
      asks -= !r.existing.isEmpty();
      r.mode = Row::Mode::KeepBoth;
      r.samename = true;
      continue;
    }
    ReplaceChoice choice = ReplaceChoice::Replace;
    if (!r.existing.isEmpty()) {
      if (!forall) {
        choice = replace_ask(this, r.existing, asks > 1 ? &forall : nullptr);
        all = choice;
      } else {
        choice = all;
      }
      --asks;
      r.mode = choice == ReplaceChoice::Replace ? Row::Mode::Replace : Row::Mode::KeepBoth;
    }
    if (choice == ReplaceChoice::Skip) {
      setstate(i, RowState::Skipped,
               QString("Skipped: \u201c%1\u201d is there already").arg(QFileInfo(r.existing).fileName()));
      continue;
    }
    if (r.mode != Row::Mode::KeepBoth) claimed.push_back(key);
  }
}

void QueueView::schedule() {
  if (!running_) return;
  for (int i = 0; i < count() && active_ < jobs_; ++i) {
    const Row& r = *rows_[static_cast<size_t>(i)];
    if (r.inrun && r.state == RowState::Waiting) launch(i);
  }
  if (active_ > 0) return;
  for (auto& r : rows_)
    if (r->inrun && r->state == RowState::Waiting) return;
  finish(false);
}

void QueueView::launch(int row) {
  Row& r = *rows_[static_cast<size_t>(row)];
  // The child writes into a private folder beside the target, so that whatever it leaves when
  // stopped goes with that folder, and the finished ditty moves into place in one step.
  sweepstale(r.item.folder);
  r.work = std::make_unique<QTemporaryDir>(
      QDir(r.item.folder)
          .filePath(QString("%1%2-XXXXXX").arg(kWorkPrefix).arg(QCoreApplication::applicationPid())));
  if (!r.work->isValid()) {
    const QString why = r.work->errorString();
    r.work.reset();
    setstate(row, RowState::Failed,
             QString("Could not write in %1: %2").arg(QDir::toNativeSeparators(r.item.folder), why));
    return;
  }
  QStringList args{"import", "--reverb", QString::number(r.item.reverb)};
  if (r.item.crop) args << "--crop";
  if (r.item.startms > 0) args << "--start" << secondsword(r.item.startms);
  if (r.item.endms >= 0) args << "--end" << secondsword(r.item.endms);
  if (r.item.loudness) args << "--loudness" << QString::number(r.item.lufs, 'f', 1);
  args << r.item.input << r.work->path();

  r.process = new QProcess(this);
  QProcess* p = r.process;
  connect(p, &QProcess::readyReadStandardOutput, this, [this, row, p] {
    while (p->canReadLine()) {
      const QString line = QString::fromLocal8Bit(p->readLine()).trimmed();
      if (line.endsWith("...")) setstate(row, RowState::Running, line);
    }
  });
  connect(p, &QProcess::readyReadStandardError, this, [this, row, p] {
    rows_[static_cast<size_t>(row)]->errors += QString::fromLocal8Bit(p->readAllStandardError());
  });
  connect(p, &QProcess::finished, this, [this, row, p](int code, QProcess::ExitStatus how) {
    rows_[static_cast<size_t>(row)]->errors += QString::fromLocal8Bit(p->readAllStandardError());
    complete(row, how == QProcess::NormalExit && code == 0, {});
  });
  connect(p, &QProcess::errorOccurred, this, [this, row, p](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    complete(row, false, QString("Could not start %1: %2").arg(program_, p->errorString()));
  });
  ++active_;
  setstate(row, RowState::Running, "Starting...");
  p->start(program_, args);
}

void QueueView::complete(int row, bool ok, const QString& failure) {
  Row& r = *rows_[static_cast<size_t>(row)];
  if (!r.process) return;
  r.process->disconnect(this);
  r.process->deleteLater();
  r.process = nullptr;
  --active_;
  if (ok) {
    place(row);
  } else {
    QString why = failure;
    if (why.isEmpty()) {
      // The import's message is its last line; warnings before it stay in the tooltip.
      const QStringList lines = r.errors.split('\n', Qt::SkipEmptyParts);
      why = lines.isEmpty() ? QString("The import ended abnormally") : lines.back().trimmed();
    }
    setstate(row, RowState::Failed, why);
  }
  r.work.reset();
  schedule();
}

void QueueView::place(int row) {
  Row& r = *rows_[static_cast<size_t>(row)];
  const QString made =
      QString::fromStdString(import_outputpath(r.work->path().toStdString(), r.item.input.toStdString()));
  QString dest;
  int error = 0;
  if (r.mode == Row::Mode::Replace) {
    // The ditty asked about is the one replaced, in its own letter case.
    dest = r.existing.isEmpty() ? r.target : r.existing;
    error = std::rename(QFile::encodeName(made).constData(), QFile::encodeName(dest).constData()) == 0
                ? 0
                : errno;
  } else {
    if (r.mode == Row::Mode::New) {
      dest = r.target;
      error = movenoreplace(made, dest);
      // Taken meanwhile (by another program): never replaced unasked.
      if (error == EEXIST) r.samename = true;
    }
    for (int tries = 0; (r.mode == Row::Mode::KeepBoth || error == EEXIST) && tries < 100; ++tries) {
      // Numbered after the ditty that is there, as the question named it.
      const QString beside = r.existing.isEmpty() ? r.target : r.existing;
      dest = QString::fromStdString(import_keepbothpath(beside.toStdString()));
      error = movenoreplace(made, dest);
      if (error != EEXIST) break;
    }
  }
  if (error != 0) {
    setstate(row, RowState::Failed,
             QString("Could not put the ditty in place as %1: %2")
                 .arg(QDir::toNativeSeparators(dest), QString::fromLocal8Bit(std::strerror(error))));
    return;
  }
  setstate(row, RowState::Done, QDir::toNativeSeparators(dest));
  if (r.samename)
    table_->item(row, ColResult)
        ->setToolTip(QString("%1\nKept beside \u201c%2\u201d, which has the same name.")
                         .arg(QDir::toNativeSeparators(dest), QFileInfo(r.target).fileName()));
  emit imported(dest);
}

void QueueView::finish(bool stopped) {
  running_ = false;
  int ok = 0, failed = 0, skipped = 0, total = 0;
  for (int i = 0; i < count(); ++i) {
    Row& r = *rows_[static_cast<size_t>(i)];
    if (r.state == RowState::Waiting || r.state == RowState::Cancelled) editable(i, true);
    // Rows of earlier runs keep what they show and do not count again.
    if (!r.inrun) continue;
    ok += r.state == RowState::Done;
    failed += r.state == RowState::Failed;
    skipped += r.state == RowState::Skipped;
    ++total;
  }
  QString text;
  if (stopped) {
    text = QString("Stopped: imported %1 of %2 %3.").arg(ok).arg(total).arg(total == 1 ? "file" : "files");
  } else {
    text = QString("Imported %1 of %2 %3").arg(ok).arg(total).arg(total == 1 ? "file" : "files");
    if (failed) text += QString("; %1 failed (the row says why)").arg(failed);
    if (skipped) text += QString("%1 %2 skipped").arg(failed ? "," : ";").arg(skipped);
    text += ".";
  }
  summary_->setText(text);
  emit finished(ok, failed, skipped);
}

void QueueView::cancel() {
  if (!running_) return;
  running_ = false;
  for (int i = 0; i < count(); ++i) {
    Row& r = *rows_[static_cast<size_t>(i)];
    if (r.process) {
      r.process->disconnect(this);
      r.process->kill();
      r.process->waitForFinished(2000);
      delete r.process;
      r.process = nullptr;
      r.work.reset();
      setstate(i, RowState::Cancelled, "Stopped");
    } else if (r.inrun && r.state == RowState::Waiting) {
      setstate(i, RowState::Cancelled, "Not imported: the queue was stopped");
    }
  }
  active_ = 0;
  finish(true);
}

void QueueView::clear() {
  if (settling_) return;
  if (running_) cancel();
  rows_.clear();
  table_->setRowCount(0);
  summary_->clear();
}

void QueueView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && running_) {
    cancel();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}
