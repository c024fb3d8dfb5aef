// braxel-window: the window over braxel's archive and image libraries, started with the files to
// open.
#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "braxel/window/mainwindow.h"

namespace {

constexpr int kFailure = 1;

const char kUsage[] =
    "usage: braxel-window [FILE...]\n"
    "\n"
    "Opens the window to browse pack archives and image packs, see their pictures, extract entries,\n"
    "and replace, add or delete entries (nothing is written until Save). FILE: packs to open.\n"
    "\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "\n"
    "Without a display, use the console program braxel.\n";

// Qt ends the process inside QApplication when no platform can be opened: ask first.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

void no_display(const char* why) {
  std::fprintf(stderr,
               "braxel-window: the window needs a graphical display, and none was found (%s).\n"
               "Without a display, use the console program braxel.\n",
               why);
}

// While the application object is made, Qt's messages are held back: a display that is named but
// cannot be reached ends in a fatal message inside QApplication, which becomes the same report as
// no display at all.
QStringList g_held;
std::string g_display;

void hold_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtFatalMsg) {
    g_held << text;
    return;
  }
  const std::string why = "the display " + g_display + " could not be opened";
  no_display(why.c_str());
  std::fflush(nullptr);
  std::_Exit(kFailure);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("braxel-window %s\n", HT_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (!has_display()) {
    no_display("DISPLAY and WAYLAND_DISPLAY are not set");
    return kFailure;
  }
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      g_display = v;
      break;
    }
  }
  QApplication::setOrganizationName(QStringLiteral("braxel"));
  QApplication::setApplicationName(QStringLiteral("braxel-window"));
  QApplication::setDesktopFileName(QStringLiteral("braxel-window"));
  const QtMessageHandler previous = qInstallMessageHandler(hold_messages);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  for (const QString& text : std::as_const(g_held)) std::fprintf(stderr, "%s\n", qPrintable(text));
  g_held.clear();
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("braxel-window")));

  MainWindow window;
  window.show();
  // Qt has taken its own options out of the arguments by now.
  for (const QString& file : QCoreApplication::arguments().mid(1)) window.openFile(file);
  return QApplication::exec();
}
