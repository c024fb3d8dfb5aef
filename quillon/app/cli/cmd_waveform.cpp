// quillon waveform-summary INPUT: the window's waveform summary made in a process of its own
// (the decode uses the sound core's process-wide state, and a kill is its Cancel). Not in the
// usage text: it is the window's tool, not the user's.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quillon/app/cli/cli.h"
#include "quillon/app/waveform.h"

namespace {

int g_out = -1;

bool writeall(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(g_out, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void writeprogress(int percent) {
  writeall(waveform_progressline(percent));
}

}  // namespace

int cmd_waveformsummary(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillon waveform-summary INPUT\n");
    return CLI_USAGE;
  }
  // The summary has standard output to itself: what the file layer prints goes to standard
  // error instead.
  std::fflush(stdout);
  g_out = dup(STDOUT_FILENO);
  if (g_out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "quillon: standard output: %s\n", std::strerror(errno));
    return CLI_FAILED;
  }
  if (!writeall(waveform_header())) return CLI_FAILED;
  WAVEFORM w;
  std::string error;
  if (!waveform_make(argv[1], &w, &error, writeprogress)) {
    writeall(waveform_errorline(error));
    return CLI_FAILED;
  }
  return writeall(waveform_encode(w)) ? CLI_OK : CLI_FAILED;
}
