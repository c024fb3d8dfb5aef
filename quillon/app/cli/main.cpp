// quillon: turns a user's music file into the game's streamed audio file. With a command it works
// headless; without one it becomes its window program, a separate executable, so that headless
// commands never load the window's libraries. `quillon FILE...` (what a desktop passes when files
// are opened with it) is the window with those files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quillon/app/cli/cli.h"

namespace {

// Where the window program lies from this program's own folder: beside it in the build tree, in
// the installed tree under libexec.
constexpr const char* kWindowPlaces[] = {"quillon-window", QUILLON_WINDOW_FROM_BINDIR};

std::string ownfolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1);
}

int openwindow(char** argv) {
  const std::string folder = ownfolder();
  std::string tried;
  for (const char* place : kWindowPlaces) {
    const std::string program = folder + place;
    execv(program.c_str(), argv);
    if (errno != ENOENT) {
      std::fprintf(stderr, "quillon: could not start the window (%s): %s\n", program.c_str(),
                   std::strerror(errno));
      return CLI_FAILED;
    }
    tried += "\n  " + program;
  }
  std::fprintf(stderr, "quillon: the window program is not installed; looked for:%s\n", tried.c_str());
  return CLI_FAILED;
}

// A first argument that is neither an option nor a command but names something that exists is a
// file for the window. A word that names nothing stays an unknown command, so that a mistyped
// command is reported instead of opening a window.
bool opensfiles(const char* first) {
  struct stat st;
  return first[0] != '-' && !cli_iscommand(first) && stat(first, &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || opensfiles(argv[1])) return openwindow(argv);
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillon %s\n", HT_VERSION);
    return CLI_OK;
  }
  return quillon_main(argc, argv);
}
