// The patch dialog: compares the archives of a changed game folder with those of the original
// one (off the window's thread, with progress and Cancel), lists what differs and writes the
// patch file that braxel's "-makepatch" would write for those archives and that message.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <vector>

#include "braxel/cli/patch.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QThread;
class QTreeWidget;
class WorkFolder;

class PatchDialog : public QDialog {
  Q_OBJECT

 public:
  explicit PatchDialog(QWidget* parent = nullptr);
  ~PatchDialog() override;

  // Fills the dialog in as a player would; startScan() then looks for the differences.
  void preload(const QString& original, const QString& changed, const QString& message);
  void startScan();
  bool isScanning() const { return worker_ != nullptr; }
  void cancelScan();
  // Writes the patch file (replacing path only once it is complete); false with status() saying why.
  bool writePatch(const QString& path);
  QString status() const;
  // What the list shows, one line per archive ("name: note") and per entry ("name\\entry size kind").
  QStringList differenceLines() const;
  // The message as it goes into the patch: its lines joined with CR LF.
  QString message() const;

 signals:
  void scanFinished();

 protected:
  void reject() override;

 private:
  void browse(QLineEdit* edit, const QString& title);
  void addArchive(const PatchComparison& found);
  void finishScan(bool done, const QString& failure, int unchanged);
  void setProgress(int value);
  void showStatus(const QString& text, bool error);
  void inputsChanged();
  void updateButtons();

  QLineEdit* original_ = nullptr;
  QLineEdit* changed_ = nullptr;
  QPlainTextEdit* message_ = nullptr;
  QPushButton* find_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* write_ = nullptr;

  QThread* worker_ = nullptr;
  std::atomic<bool> cancel_requested_{false};
  // The difference archives of the last scan live in the work folder until the dialog goes.
  std::unique_ptr<WorkFolder> work_;
  std::unique_ptr<PatchBuilder> builder_;
  std::vector<PatchComparison> found_;
};
