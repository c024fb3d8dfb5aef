#include "quillon/app/window/window_main.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSemaphore>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "quillon/app/cli/cli.h"
#include "quillon/app/gamefolder.h"
#include "quillon/app/preview.h"
#include "quillon/app/window/gamefolderchooser.h"
#include "quillon/app/window/settings.h"
#include "quillon/app/window/window.h"
#include "quillon/app/window/window_icons.h"
#include "quillon/runtime/diag.h"
#include "quillon/runtime/filesys.h"
#include "quillon/runtime/timer.h"

namespace {

// Qt ends the process inside QApplication when no platform can be opened: ask first.
bool hasdisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

void nodisplay(const char* why) {
  std::fprintf(
      stderr,
      "quillon: the window needs a graphical display, and none was found (%s).\nWithout a display, use "
      "the commands import, preview, play, info, convert and formats:\n\n",
      why);
  cli_usage(stderr);
}

// While the application object is made, Qt's messages are held back: a display that is named
// but cannot be reached ends in a fatal message (and an abort) inside QApplication, which we turn
// into the same report as no display at all. Held messages are shown once the display is open.
QStringList g_held;
const char* g_displayname = "";

void holdmessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtFatalMsg) {
    g_held << text;
    return;
  }
  const std::string why = std::string("the display ") + g_displayname + " could not be opened";
  nodisplay(why.c_str());
  std::fflush(nullptr);
  std::_Exit(CLI_FAILED);
}

const char* displayname() {
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

void stopruntime() {
  FILESYS_shutdown();
  TIMER_stop();
}

}  // namespace

void window_abortbox(const char* title, const char* text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  const QString t = QString::fromLocal8Bit(title), m = QString::fromLocal8Bit(text).trimmed();
  const auto show = [t, m] { window_messagebox(QApplication::activeWindow(), BoxIcon::Error, t, m); };
  if (QThread::currentThread() == app->thread()) return show();
  const auto shown = std::make_shared<QSemaphore>();  // outlives a wait that gave up
  QMetaObject::invokeMethod(
      app,
      [show, shown] {
        show();
        shown->release();
      },
      Qt::QueuedConnection);
  shown->tryAcquire(1, 120000);
}

void window_openfiles(QWidget* window, const QStringList& files) {
  auto* w = qobject_cast<QuilWindow*>(window);
  if (!w || files.isEmpty()) return;
  QStringList absolute;
  for (const QString& f : files) absolute << QFileInfo(f).absoluteFilePath();
  w->openfiles(absolute);
}

QString window_gamedocuments() {
  const std::vector<GameFolder> found = gamefolder_find(gamefolder_places());
  if (found.empty()) return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const auto documentsof = [](const GameFolder& f) { return QFile::decodeName(f.documents.c_str()); };
  if (found.size() == 1) return documentsof(found.front());
  WindowSettings settings;
  const QString chosen = settings.gamefolder();
  for (const GameFolder& f : found)
    if (documentsof(f) == chosen) return chosen;
  const QString documents = gamefolder_choose(nullptr, found);
  // Closed without a choice: the first place, the player's own documents folder when it has one.
  if (documents.isEmpty()) return documentsof(found.front());
  settings.setgamefolder(documents);
  return documents;
}

int window_main(int argc, char** argv, void (*started)(QWidget* window)) {
  if (!hasdisplay()) {
    nodisplay("DISPLAY and WAYLAND_DISPLAY are not set");
    return CLI_FAILED;
  }
  QApplication::setApplicationName("quillon");
  QApplication::setDesktopFileName("quillon");
  g_displayname = displayname();
  const QtMessageHandler previous = qInstallMessageHandler(holdmessages);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  for (const QString& text : std::as_const(g_held)) std::fprintf(stderr, "%s\n", qPrintable(text));
  g_held.clear();
  QApplication::setWindowIcon(window_programicon());

  QuilWindow window(window_gamedocuments());
  window.show();
  FAULT_setbox(window_abortbox);
  FILESYS_init(2, 0, 16);
  TIMER_init(100);
  window_setshutdown(stopruntime);
  preview_provide(&preview_engine);
  // Loudness is measured by quillon itself, beside this program in the build tree and on the path
  // once installed.
  QString meter = QCoreApplication::applicationDirPath() + "/quillon";
  if (!QFileInfo(meter).isExecutable()) meter = QStandardPaths::findExecutable("quillon");
  window.setmeter(meter);
  if (started) started(&window);
  const int status = QApplication::exec();
  stopruntime();
  FAULT_setbox(nullptr);
  return status;
}
