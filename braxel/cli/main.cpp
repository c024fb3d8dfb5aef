// braxel: console tool for the game's pack archives, compressed files and image packs.
#include <cstdio>
#include <cstring>

#include "braxel/cli/console/console.h"
#include "braxel/cli/driver.h"

namespace {

// What --help adds after the usage text, which itself stays as the program has always shown it.
constexpr const char* kHelpTail =
    "\n"
    "*switches anywhere on the line:\n"
    "  -real      compress with the real compressor instead of storing\n"
    "  -notrans   build image packs without the transparency flag\n"
    "*this text, and the version:\n"
    "  --help\n"
    "  --version\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage shown or unknown command. More in braxel(1).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("braxel %s\n", HT_VERSION);
    return kExitOk;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    char* alone[] = {argv[0], nullptr};
    braxel_main(1, alone);  // the usage text
    std::fflush(stdout);
    std::fputs(kHelpTail, stdout);
    return kExitOk;
  }
  return braxel_main(argc, argv);
}
