// The part of the song to import: the input's waveform with its time axis, a selection with
// handles to drag, Start and End boxes to type or nudge, the selection's length, the crop limit
// of the import job as a mark, "Trim silence", and a play head for the preview.
//
// The waveform is made in the background by a child process (`quillon waveform-summary`): the
// decode uses the sound core, whose state is process-wide and the window's, and killing the
// child is an immediate Cancel. The window's thread only reads the child's output as it comes.
//
// Times are milliseconds of the input, as the import job's segment takes them.
//
// Keys: in the Start and End boxes Up/Down move that end by 10 ms, PageUp/PageDown by 1 s (as a
// spin box does); on the waveform the same keys (and Right/Left) move the handle last grabbed
// (Start at first), Home and End take it to the input's start or end.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>

#include "quillon/app/waveform.h"

class QLabel;
class QLineEdit;
class QProcess;
class QProgressBar;
class QPushButton;
class QStackedWidget;

class WaveCanvas;

class SelectionPanel : public QWidget {
  Q_OBJECT

 public:
  explicit SelectionPanel(QWidget* parent = nullptr);
  ~SelectionPanel() override;

  // The program that makes summaries (`quillon`); by default the one installed with the window.
  static void setprogram(const QString& path);
  static QString program();

  // Starts decoding `path` in the background (the one running is dropped); an empty path clears
  // the panel. The same path again while it is being decoded or shown changes nothing.
  void setinput(const QString& path);
  QString input() const { return path_; }
  // Stops a running decode; decoded(false, "") follows.
  void cancel();
  bool loaded() const { return loaded_; }
  bool decoding() const { return proc_ != nullptr; }
  // The summary drawn (valid when loaded()).
  const WAVEFORM& summary() const { return wave_; }

  // The selection. Without a waveform (yet) it is what setselection stored, endms() being -1 for
  // "to the end"; once loaded the whole input by default, endms() the input's length when the
  // selection reaches the end.
  int64_t startms() const;
  int64_t endms() const;
  // Held within the input, start before end (at least 10 ms apart); kept for the next waveform
  // when none is loaded. endms -1 means the input's end.
  void setselection(int64_t startms, int64_t endms);

  // Shows or hides the crop limit, measured from the selection's start.
  void setcrop(bool on);
  bool crop() const { return crop_; }
  // How far Crop keeps the sound from the selection's start (0 without a waveform).
  int64_t cropms() const;

  // The play head at `ms` of the input; -1 hides it.
  void setplayhead(int64_t ms);
  int64_t playhead() const { return playhead_; }

  // Snaps the selection to the input's first and last sound, by the rule of the import's --trim
  // (a selection inside the sound stays as it is).
  void trimsilence();

  // M:SS.mmm, and the words it is read from (SS[.mmm], M:SS[.mmm], H:MM:SS[.mmm]; -1 if none).
  static QString formattime(int64_t ms);
  static int64_t parsetime(const QString& text);

 signals:
  // A decode ended: ok with the waveform shown, or not with the reason ("" when cancelled).
  void decoded(bool ok, QString error);
  void selectionChanged();

 private:
  friend class WaveCanvas;

  void readoutput();
  void finished(int code, int status);
  void failed(const QString& why);
  void stopchild();
  void showstate();
  // Applies a selection from any source; `which` = 0 start, 1 end, -1 both (the other end is
  // kept when one moves into it).
  void select(int64_t start, int64_t end, int which);
  void nudge(int which, int64_t deltams);
  void typed(int which);
  void checkbox(int which);
  void updateboxes();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QString path_;
  QProcess* proc_ = nullptr;
  uint64_t serial_ = 0;  // changes whenever the child in hand is dropped
  waveform_reader reader_;
  WAVEFORM wave_;
  bool loaded_ = false;
  QString error_;
  int64_t start_ = 0, end_ = -1;
  bool crop_ = false;
  int64_t playhead_ = -1;

  WaveCanvas* canvas_;
  QStackedWidget* bottom_;
  QLineEdit* startbox_;
  QLineEdit* endbox_;
  QLabel* length_;
  QPushButton* trim_;
  QProgressBar* busy_;
  QPushButton* cancel_;
};
