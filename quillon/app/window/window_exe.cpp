// quillon-window: quillon's window, started by `quillon` without a command, or with the files a
// desktop asks it to open.
#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstring>

#include "quillon/app/window/window_main.h"

namespace {

void openfiles(QWidget* window) {
  // Qt has taken its own options out of the arguments by now.
  window_openfiles(window, QCoreApplication::arguments().mid(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillon-window %s\n", HT_VERSION);
    return 0;
  }
  return window_main(argc, argv, openfiles);
}
