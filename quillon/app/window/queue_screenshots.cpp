/*
 * Renders three of the importer's windows to PNG files in `outdir`: the queue, the replace
 * question and the game folder chooser. The queue gets five rows whose states are set directly
 * with showstate, so no import runs and no program is set. All paths sit under a temporary home
 * that is deleted when the function returns. Each window is shown, given half a second of event
 * processing, grabbed and saved by `shoot`.
 */
#include "quillon/app/window/queue_screenshots.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include "quillon/app/situations.h"
#include "quillon/app/window/gamefolderchooser.h"
#include "quillon/app/window/queueview.h"
#include "quillon/app/window/replacequestion.h"

namespace {

// Shows and raises the widget, then processes events in slices of at most 50 ms for half a second
// so layout and painting can finish before the grab. It prints "wrote" or "FAILED" with the
// pixmap's size; a null grab or a failed save counts as a failure.
void shoot(QWidget& w, const QString& file) {
  w.show();
  w.raise();
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const QPixmap shot = w.grab();
  const bool ok = !shot.isNull() && shot.save(file, "PNG");
  std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(file), shot.width(), shot.height());
}

}  // namespace

void queue_screenshots(const QString& outdir) {
  QTemporaryDir home;
  const QString user = home.filePath("Documents/KRV 2003/USER");
  const auto folder = [&](const char* name) {
    return QString::fromStdString(situation_path(user.toStdString(), *situation_byfolder(name)));
  };
  const QString music = home.filePath("Music/");

  QueueView view;
  view.setWindowTitle("Quillon");
  view.setuserfolder(user);
  // The rows name files that need not exist, since nothing reads them. The second and third
  // numbers are start and end in milliseconds, as the test's startms and endms show: 41200 to
  // 71200 is 41.2 s to 71.2 s of the song.
  QueueItem anthem{music + "Rocket Anthem.flac", 41200, 71200, 64, folder("GOAL_HOME"), true, -16.0, false};
  QueueItem horn{music + "Horn and Crowd.wav", 0, 12000, 40, folder("GOAL_AWAY"), true, -16.0, false};
  QueueItem broken{music + "broken download.mp3", 0, -1, 64, folder("FIGHT"), true, -16.0, false};
  QueueItem chorus{music + "Chorus.ogg", 15000, -1, 64, folder("GENERIC"), true, -16.0, false};
  QueueItem organ{music + "Organ Charge.mp3", 0, -1, 64, folder("TOR"), true, -16.0, false};
  view.additems({anthem, horn, broken, chorus, organ});
  // Row states are forced so that one picture shows every state at once: done, done under a "(2)"
  // name, failed, running and waiting.
  view.showstate(0, QueueView::RowState::Done, folder("GOAL_HOME") + "/Rocket Anthem.asf");
  view.showstate(1, QueueView::RowState::Done, folder("GOAL_AWAY") + "/Horn and Crowd (2).asf");
  view.showstate(2, QueueView::RowState::Failed, "Unknown file format in " + broken.input);
  view.showstate(3, QueueView::RowState::Running, "Levelling...");
  view.showstate(4, QueueView::RowState::Waiting, "Waiting");
  // The size is measured in average character widths and line heights (170 by 16), so the picture
  // scales with the font rather than with fixed pixels.
  view.resize(view.fontMetrics().averageCharWidth() * 170, view.fontMetrics().height() * 16);
  shoot(view, outdir + "/quillon-queue.png");

  // The box is built but never executed, so it can be shot without waiting for an answer; the
  // unique_ptr owns it because it has no parent.
  std::unique_ptr<QMessageBox> box(
      replace_makebox(nullptr, replace_question(folder("GOAL_HOME") + "/Rocket Anthem.asf", true)));
  shoot(*box, outdir + "/quillon-replace.png");

  const std::string h = home.path().toStdString();
  const std::vector<GameFolder> found = {
      {h + "/Documents", h + "/Documents/KRV 2003/USER", "Documents folder"},
      {h + "/.wine/drive_c/users/player/Documents", h + "/.wine/drive_c/users/player/Documents/KRV 2003/USER",
       "Wine prefix ~/.wine"},
      {h + "/.local/share/Steam/steamapps/compatdata/12345/pfx/drive_c/users/steamuser/Documents",
       h + "/.local/share/Steam/steamapps/compatdata/12345/pfx/drive_c/users/steamuser/Documents/KRV "
           "2003/USER",
       "Steam prefix 12345"},
  };
  // The same holds for the chooser: it is made, shown by `shoot`, and deleted when the unique_ptr
  // goes out of scope.
  std::unique_ptr<QDialog> chooser(gamefolder_makechooser(nullptr, found));
  shoot(*chooser, outdir + "/quillon-gamefolder.png");
}
