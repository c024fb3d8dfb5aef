#include "quillon/app/preview.h"

#include "quillon/engine/audio.h"
#include "quillon/runtime/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const PREVIEW_PLAYBACK* g_playback = nullptr;

constexpr char kPreviewName[] = "krv1.TMP";

// A folder we made for ourselves: a real directory (no symbolic link), ours, closed to others.
bool isprivate(const std::string& folder) {
  struct stat st;
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string runtimefolder() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (!base || base[0] != '/') return {};
  const std::string folder = std::string(base) + "/quillon";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return isprivate(folder) ? folder : std::string();
}

// The folder of this process's preview file. Two instances of one user each play their own file,
// and nothing would find the folder again, so it goes when the process ends, however it ends.
// Kept in plain arrays: a signal handler removes it.
std::mutex g_lock;
char g_folder[PATH_MAX];
std::string g_base;  // the private folder it was made in ("" for the fallback)
bool g_hooked = false;

// Empties and removes the process's folder with calls that are safe in a signal handler. Besides
// the preview file it may hold what an interrupted writer left beside it.
void removefolder() {
  if (!g_folder[0]) return;
#ifdef __linux__
  const int dir = open(g_folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        const char* name = d->d_name;
        if (!(name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))) unlinkat(dir, name, 0);
        at += d->d_reclen;
      }
    }
    close(dir);
  }
#else
  char file[PATH_MAX + sizeof kPreviewName + 1];
  std::snprintf(file, sizeof file, "%s/%s", g_folder, kPreviewName);
  unlink(file);
#endif
  rmdir(g_folder);
  g_folder[0] = 0;
}

void onexit() {
  removefolder();
}

// A signal that ends the program still ends it as before, after taking the folder away.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void onendsignal(int sig) {
  const int saved = errno;
  // The player may be reading the file that goes away now: it must not end the program first.
  FAULT_signalending();
  removefolder();
  signal(sig, SIG_DFL);
  errno = saved;
  raise(sig);
}

void hook() {
  if (g_hooked) return;
  g_hooked = true;
  std::atexit(onexit);
  for (int sig : kEndSignals) {
    struct sigaction now;
    // A handler the program installed keeps its signal; only the default ending is taken over.
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction sa = {};
    sa.sa_handler = onendsignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

const unsigned char (&REVERB_FILE)[36] = AUDIO_reverbfile;

const PREVIEW_PLAYBACK preview_engine = {
    preview_ditty, preview_setprogress, preview_setstatus, preview_setpump, preview_cancel, preview_cleanup,
};

void preview_provide(const PREVIEW_PLAYBACK* playback) {
  g_playback = playback;
}

const PREVIEW_PLAYBACK* preview_playback() {
  return g_playback;
}

std::string preview_message(int code) {
  switch (code) {
    case PREVIEW_OK:
      return {};
    case PREVIEW_AUDIOFAILED:
      return "Failed to initialise audio";
    case PREVIEW_OUTOFMEMORY:
      return "Out of memory";
    case PREVIEW_NOREVERB:
      return "Could not load rink.fx file";
    default:
      return "Unknown error code: " + std::to_string(code);
  }
}

std::string preview_tempfile() {
  const std::lock_guard<std::mutex> hold(g_lock);
  const std::string base = runtimefolder();
  if (g_folder[0] && base == g_base && isprivate(g_folder)) return std::string(g_folder) + "/" + kPreviewName;
  removefolder();
  std::string pattern;
  if (!base.empty()) {
    pattern = base + "/preview-XXXXXX";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/quillon-XXXXXX";
  }
  if (pattern.size() >= sizeof g_folder || !mkdtemp(pattern.data())) return {};
  hook();
  std::memcpy(g_folder, pattern.c_str(), pattern.size() + 1);
  g_base = base;
  return pattern + "/" + kPreviewName;
}

void preview_removetempfile() {
  removefolder();
}
