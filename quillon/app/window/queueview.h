// The queue: several music files imported at once, one row each with its own part of the song,
// reverb and situation, a progress bar and the outcome. Each import runs in a child process of
// `quillon import` (the sound core keeps process-wide state that no two jobs may share), as many
// at a time as there are cores; a file that fails does not stop the others. A new ditty never
// takes the place of one already there without asking.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

class QLabel;
class QTableWidget;

struct QueueItem {
  QString input;
  int64_t startms = 0, endms = -1;  // the part of the song (-1: to its end)
  int reverb = 64;
  QString folder;  // the situation's folder (or any other output folder)
  bool loudness = true;
  double lufs = -16.0;
  bool crop = false;
};

class QueueView : public QWidget {
  Q_OBJECT

 public:
  enum class RowState { Waiting, Running, Done, Failed, Skipped, Cancelled };

  explicit QueueView(QWidget* parent = nullptr);
  ~QueueView() override;

  // The user folder (".../KRV 2003/USER") whose situations the rows offer ("" for none).
  void setuserfolder(const QString& user);
  // The quillon program that runs each import; by default the one installed with this program.
  void setprogram(const QString& program);
  // Imports at a time (at least 1); by default one per core.
  void setjobs(int jobs);

  // Rows added while the queue runs wait for the next start().
  void additems(const QList<QueueItem>& items);
  // Empties the queue (stopping it first); not while the replace questions are open.
  void clear();
  int count() const;
  // Asks about every row whose ditty is there already, then imports the rows not yet imported.
  void start();
  // Stops the imports that run (their children are killed, nothing of theirs is left) and those
  // still to come.
  void cancel();
  bool running() const;

  // A row as it stands now: its options (as edited), its state, and the path written or why not.
  QueueItem item(int row) const;
  RowState state(int row) const;
  QString result(int row) const;
  // The line that sums up the last run.
  QString summary() const;
  // Shows a row as being in `state` with `text` as its outcome, without running anything (for
  // pictures of the view).
  void showstate(int row, RowState state, const QString& text);

 signals:
  void finished(int ok, int failed, int skipped);
  void imported(QString outputpath);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Row;

  void addrow(const QueueItem& item);
  void fillsituations(int row);
  void settle(const std::vector<int>& rows);
  void schedule();
  void launch(int row);
  void complete(int row, bool ok, const QString& failure);
  void place(int row);
  void setstate(int row, RowState state, const QString& text);
  void finish(bool stopped);
  void editable(int row, bool on);

  QTableWidget* table_;
  QLabel* summary_;
  QString user_;
  QString program_;
  int jobs_;
  bool running_ = false;
  bool settling_ = false;  // the replace questions are being asked
  int active_ = 0;
  std::vector<std::unique_ptr<Row>> rows_;
};

// The time of a selection as the rows show it ("M:SS.mmm", or "H:MM:SS.mmm" past an hour).
QString queue_formattime(int64_t ms);
