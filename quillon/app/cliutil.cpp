/*
 * Command-line helpers shared by the quillon commands: a terminal progress bar fed through AUREX's
 * progress callback, an output that is written to a hidden temporary file and renamed over its
 * target on commit, loading a sound file through AUREX, and parsers for element numbers, format
 * and representation names, reverb, times and the shaping options. Shaping options are parsed one
 * argv word at a time by cli_shapingoption; cli_shapingsettle must then run once, after all
 * arguments, to check how they combine and turn --length into an end. cli_finishwrite closes the
 * AUREX writer before committing, so the rename happens only after the writing succeeded.
 */
#include "quillon/app/cliutil.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/aurex.h"

namespace {

// The percentage last drawn, or -1 when nothing is on the line; shared by drawprogress and the
// ProgressBar destructor, which uses it to decide whether the line needs erasing.
int g_lastdrawn = -1;

// Redraws only when the clamped percentage changes. At 37% the bar fills 37 * 40 / 100 = 14 of its
// 40 cells (integer division), and the leading carriage return makes each draw overwrite the
// previous one.
void drawprogress(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent == g_lastdrawn) return;
  g_lastdrawn = percent;
  constexpr int kWidth = 40;
  char bar[kWidth + 1];
  const int filled = percent * kWidth / 100;
  std::memset(bar, '#', static_cast<size_t>(filled));
  std::memset(bar + filled, '.', static_cast<size_t>(kWidth - filled));
  bar[kWidth] = 0;
  std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
  std::fflush(stderr);
}

}  // namespace

// The callback is registered only when stderr is a terminal, so redirected output gets no carriage
// returns or partial lines.
ProgressBar::ProgressBar() {
  if (isatty(STDERR_FILENO)) AUREX_setprogress(drawprogress);
}

void (*ProgressBar::drawer() const)(int) {
  return isatty(STDERR_FILENO) ? drawprogress : nullptr;
}

// Unregisters the callback and clears the line only if something was drawn; resetting the shared
// value lets the next bar start drawing from scratch.
ProgressBar::~ProgressBar() {
  AUREX_setprogress(nullptr);
  if (g_lastdrawn >= 0) std::fputs("\r\033[K", stderr);
  g_lastdrawn = -1;
}

// Builds the mkstemp pattern for a hidden sibling file. A 252-byte name plus the 8 added bytes
// exceeds 255, so the stem is cut to 247 bytes, moving back while the byte at the cut is a UTF-8
// continuation byte (10xxxxxx).
std::string atomic_tempname(const std::string& name) {
  constexpr size_t kNameMax = 255;   // bytes in one name on the file systems we write to
  constexpr size_t kDecoration = 8;  // the leading '.' and ".XXXXXX"
  std::string stem = name;
  if (stem.size() + kDecoration > kNameMax) {
    size_t keep = kNameMax - kDecoration;
    // Never inside a UTF-8 sequence: the shortened name stays valid text.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  return "." + stem + ".XXXXXX";
}

// Console targets are opened directly with no temporary file, so temp_ stays empty and commit
// skips the rename and the folder sync.
AtomicOutput::AtomicOutput(std::string target) : target_(std::move(target)) {
  if (target_.rfind("con:", 0) == 0) {
    file_ = gwopen(target_.c_str());
    return;
  }
  // The file it replaces is refused as gwopen refuses it: a read-only ditty stays as it is. A link
  // at the name is what gets replaced (never written through), so its own status counts.
  struct stat st;
  if (lstat(target_.c_str(), &st) == 0) {
    if ((st.st_mode & S_IRUSR) && !(st.st_mode & S_IWUSR)) {
      std::printf("gwopen - ATTEMPT TO OPEN READONLY FILE FOR WRITING (%s)\n", target_.c_str());
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      std::printf("gwopen - ATTEMPT TO OPEN DIRECTORY FOR WRITING (%s)\n", target_.c_str());
      return;
    }
  }
  // The temporary file goes in the target's own folder, so the later rename stays within one file
  // system and replaces the target in a single step.
  const size_t slash = target_.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string pattern = folder + atomic_tempname(name);
  // mkstemp creates a fresh name exclusively (never through a link planted at it), and the file
  // is written through that descriptor, never reopened by name.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return;
  // mkstemp makes the file private; give it the permissions a newly created file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = gwopenfd(fd);
  if (file_) {
    temp_ = pattern;
    fd_ = fd;
  } else {
    std::remove(pattern.c_str());
  }
}

// If commit never ran, or failed before the rename, the temporary file is closed and deleted and
// the target is left untouched.
AtomicOutput::~AtomicOutput() {
  if (file_) gclose(file_);
  if (!temp_.empty()) std::remove(temp_.c_str());
}

bool AtomicOutput::commit() {
  if (!file_) return false;
  // The data reaches the disk before the rename, and the folder's new entry after it: otherwise
  // a power loss can leave the target renamed but empty or short.
  gwriteflush(file_);
  // The first failure wins: the stream's own error, then the fsync errno, then EIO when only the
  // close failed.
  int failure = gerror(file_);
  if (!failure && !temp_.empty() && fsync(fd_) != 0) failure = errno;
  const bool closed = gclose(file_) == 1;
  file_ = nullptr;
  if (!failure && !closed) failure = EIO;
  if (failure) {
    error_ = std::strerror(failure);
    lost_ = true;
    return false;
  }
  if (temp_.empty()) return true;
  // rename replaces a link at the target itself and never writes through it.
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    error_ = "could not move it into place";
    return false;
  }
  // Cleared so the destructor does not delete the file that now sits at the target name.
  temp_.clear();
  const size_t slash = target_.find_last_of('/');
  // A target without a slash lives in the current folder; the folder's fsync result is not
  // checked, because the data itself is already on disk.
  const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return true;
}

int AtomicOutput::writeerror() const {
  return gerror(file_);
}

// Prefers the system's error text, ended with a full stop, and falls back to AUREX's last error
// message.
std::string AtomicOutput::reason() const {
  const int e = writeerror();
  return e ? std::string(std::strerror(e)) + "." : std::string(AUREX_lasterror());
}

// Each AUREX step runs only when the previous one succeeded, and the first failure writes its
// message to *error. The instance and the file are closed on every path; on success the caller
// owns the returned SINFO. *format is set even on failure and is negative when the format was not
// identified.
SINFO* cli_load(const std::string& path, int* format, std::string* error, int element) {
  gfile* f = gopen(path.c_str());
  if (!f) {
    *error = "Could not open " + path + " for reading";
    return nullptr;
  }
  SINFO* info = nullptr;
  SINSTANCE* inst = nullptr;
  *format = AUREX_identify(f);
  if (*format < 0) {
    *error = "Unknown file format in " + path;
  } else if (AUREX_open(f, &inst, *format) < 1) {
    *error = "Failed to read " + path + ": " + AUREX_lasterror();
  } else if (!AUREX_info(inst, &info, element)) {
    *error = path + " contains invalid data: " + AUREX_lasterror();
  } else if (!AUREX_read(inst, info, element)) {
    *error = "Failed to read " + path + ": " + AUREX_lasterror();
    AUREX_freesinfo(info);
    info = nullptr;
  }
  if (inst) AUREX_close(inst);
  gclose(f);
  return info;
}

bool cli_parseelement(const char* word, int* element) {
  char* end = nullptr;
  const long v = std::strtol(word, &end, 10);
  if (end == word || *end != '\0' || v < 0 || v > 511) return false;
  *element = static_cast<int>(v);
  return true;
}

// Case-insensitive; formats with an empty short name are skipped, so they can never be chosen by
// name.
int cli_formatbyname(const std::string& name) {
  for (int i = 0; i < AUREX_NUMFORMATS; ++i)
    if (*AUREX_formats[i].shortname && strcasecmp(name.c_str(), AUREX_formats[i].shortname) == 0) return i;
  return -1;
}

// An empty name yields SREP_NONE, which cli_setsamplereps reads as "pick per timbre". An unknown
// name also yields SREP_NONE but is reported and refused.
bool cli_repbyname(const std::string& name, int* rep) {
  *rep = name.empty() ? SREP_NONE : AUREX_samplerepbyname(name.c_str());
  if (name.empty() || *rep != SREP_NONE) return true;
  std::fprintf(stderr, "quillon: unknown representation '%s'\n", name.c_str());
  return false;
}

// Only a path that does not exist as written is rewritten. Each component is kept if it exists;
// otherwise it is replaced by the first entry in its folder that matches ignoring case, and left
// as given when none matches. For example, "Songs/intro.WAV" becomes "songs/Intro.wav" when those
// are the real names.
std::string cli_resolvepath(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string& p = path;
  std::error_code ec;
  if (p.empty() || fs::exists(p, ec)) return p;
  fs::path resolved = p[0] == '/' ? fs::path("/") : fs::path();
  for (const fs::path& part : fs::path(p).relative_path()) {
    fs::path next = resolved / part;
    if (!fs::exists(next, ec)) {
      const fs::path folder = resolved.empty() ? fs::path(".") : resolved;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (strcasecmp(entry.path().filename().c_str(), part.c_str()) == 0) {
          next = resolved / entry.path().filename();
          break;
        }
      }
    }
    resolved = std::move(next);
  }
  return resolved.string();
}

bool cli_parsereverb(const char* word, int* reverb) {
  char* end = nullptr;
  const long value = std::strtol(word, &end, 10);
  // An empty word is refused explicitly, because strtol leaves end at the terminator for it.
  if (*word == 0 || *end != 0 || value < 0 || value > 127) {
    std::fprintf(stderr, "quillon: --reverb takes a number from 0 to 127\n");
    return false;
  }
  *reverb = static_cast<int>(value);
  return true;
}

// Example: "01:30.250" gives fields {1, 30} with count 1 and a fraction of 250, so seconds = 1 *
// 60 + 30 = 90 and the result is 90250 ms. A fraction is scaled to milliseconds, so "45.5" gives
// 500. Signs, spaces, exponents and unit letters stop the loop and are then refused by the
// terminator check.
bool cli_parsetime(const char* word, int64_t* ms) {
  // Up to three fields separated by ':', the last with an optional fraction.
  int64_t fields[3] = {};
  int count = 0;
  int digits = 0;
  const char* p = word;
  for (;; ++p) {
    if (*p >= '0' && *p <= '9') {
      // Nine digits keep every field below 10^9, so the sums below cannot overflow.
      if (++digits > 9) return false;
      fields[count] = fields[count] * 10 + (*p - '0');
    } else if (*p == ':' && digits > 0 && count < 2) {
      // The fields after the first are minutes or seconds: two digits at most.
      ++count;
      digits = 0;
    } else {
      break;
    }
    // "1:123" is refused here when its second field reaches a third digit.
    if (count > 0 && digits > 2) return false;
  }
  if (digits == 0) return false;
  int64_t fraction = 0;
  if (*p == '.') {
    int decimals = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      if (++decimals > 3) return false;
      fraction = fraction * 10 + (*p - '0');
    }
    if (decimals == 0) return false;
    for (; decimals < 3; ++decimals) fraction *= 10;
  }
  if (*p != 0) return false;
  // Only the fields after the first are capped at 59, so "90" means 90 s while "1:60" is refused.
  for (int f = 1; f <= count; ++f)
    if (fields[f] >= 60) return false;
  int64_t seconds = 0;
  for (int f = 0; f <= count; ++f) seconds = seconds * 60 + fields[f];
  constexpr int64_t kDay = 24 * 3600;
  // Exactly 24:00:00 is accepted; any fraction beyond it is refused.
  if (seconds > kDay || (seconds == kDay && fraction > 0)) return false;
  *ms = seconds * 1000 + fraction;
  return true;
}

namespace {

bool parsenumber(const char* word, double low, double high, double* value) {
  char* end = nullptr;
  const double v = std::strtod(word, &end);
  // The negated range test also refuses NaN.
  if (end == word || *end != 0 || !(v >= low && v <= high)) return false;
  *value = v;
  return true;
}

}  // namespace

// Returns 0 for a word that is not a shaping option, so the caller can try other options. Returns
// 1 when the option is consumed, with *i moved past its value, and -1 after printing a message
// that names the option. A valued option given as the last word counts as having a bad value.
int cli_shapingoption(int argc, char** argv, int* i, CLI_SHAPING* s) {
  const std::string_view arg = argv[*i];
  IMPORT_SHAPING& shape = s->shape;
  if (arg == "--trim") {
    shape.trim = true;
    return 1;
  }
  static const char* const kValued[] = {"--start",    "--end",      "--length", "--fade-in",
                                        "--fade-out", "--loudness", "--peak"};
  if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) return 0;
  const char* value = *i + 1 < argc ? argv[*i + 1] : nullptr;
  std::string why;
  if (arg == "--start" || arg == "--end" || arg == "--length") {
    int64_t ms = 0;
    if (!value || !cli_parsetime(value, &ms))
      why = "takes a time (SS, SS.mmm, MM:SS[.mmm] or HH:MM:SS[.mmm]) of at most 24 hours";
    else if (arg == "--start")
      shape.startms = ms, s->start = true;
    else if (arg == "--end")
      shape.endms = ms, s->end = true;
    else
      s->lengthms = ms, s->length = true;
  } else if (arg == "--fade-in" || arg == "--fade-out") {
    double ms = 0;
    if (!value || !parsenumber(value, 0, 600000, &ms) || ms != std::floor(ms))
      why = "takes whole milliseconds from 0 to 600000";
    else
      (arg == "--fade-in" ? shape.fadeinms : shape.fadeoutms) = static_cast<int32_t>(ms);
  } else if (arg == "--loudness") {
    if (!value || !parsenumber(value, -70, 0, &shape.lufs))
      why = "takes a loudness in LUFS from -70 to 0";
    else
      shape.loudness = true;
  } else if (!value || !parsenumber(value, -60, 0, &shape.peakdb)) {
    why = "takes a ceiling in dBFS from -60 to 0";
  }
  if (!why.empty()) {
    std::fprintf(stderr, "quillon: %s %s\n", std::string(arg).c_str(), why.c_str());
    return -1;
  }
  ++*i;
  return 1;
}

// Must run after every option has been read, because --start may follow --length. Example: --start
// 10 --length 5 sets the end to 15000 ms. --length 0 passes cli_parsetime and is refused here.
bool cli_shapingsettle(CLI_SHAPING* s) {
  if (s->end && s->length) {
    std::fprintf(stderr, "quillon: --end and --length cannot be given together\n");
    return false;
  }
  if (s->length) {
    if (s->lengthms <= 0) {
      std::fprintf(stderr, "quillon: --length must be longer than 0\n");
      return false;
    }
    s->shape.endms = s->shape.startms + s->lengthms;
  }
  if (s->end && s->shape.endms <= s->shape.startms) {
    std::fprintf(stderr, "quillon: --end must lie after --start\n");
    return false;
  }
  return true;
}

bool cli_setsamplereps(SINFO* info, int rep, int format) {
  // An explicit representation is applied to every timbre up to the smaller of the two counts.
  // With SREP_NONE each timbre gets AUREX's closest representation for the format, and the loop
  // stops at the first timbre where that fails; timbres already set keep their new value.
  for (int i = 0; i < info->numtimbres && i < SINFO_MAXTIMBRES; ++i) {
    STIMBRE& t = info->timbres[i];
    if (rep != SREP_NONE)
      t.samplerep = static_cast<int8_t>(rep);
    else if (!AUREX_closestsamplerepsound(&t, format))
      return false;
  }
  return true;
}

// The writer is closed first so its last bytes reach the output before commit. When ok is already
// false, no message is printed and commit is skipped, so the destructor discards the temporary
// file.
bool cli_finishwrite(SINSTANCE* inst, AtomicOutput& out, const std::string& output, bool ok) {
  if (inst && !AUREX_wclose(inst) && ok) {
    std::fprintf(stderr, "Write failed for %s: %s\n", output.c_str(), out.reason().c_str());
    ok = false;
  }
  if (ok && !out.commit()) {
    std::fprintf(stderr, "Write failed for %s: %s\n", output.c_str(), out.error().c_str());
    ok = false;
  }
  return ok;
}

bool cli_warnenginerate(int format, int rate, const std::string& path) {
  // Only rates strictly above the limit warn: the tests expect 96000 Hz to warn and 88200 Hz not
  // to. Plain sound formats never warn, because only short names ending in stream, bank or patch
  // are considered.
  if (format < 0 || format >= AUREX_NUMFORMATS || rate <= CLI_ENGINEMAXRATE) return false;
  const std::string_view name = AUREX_formats[format].shortname;
  if (!name.ends_with("stream") && !name.ends_with("bank") && !name.ends_with("patch")) return false;
  std::fprintf(stderr,
               "quillon: warning: %s has a sample rate of %d Hz, above the %d Hz (4 x 22050 Hz) that "
               "the game plays at the right pitch\n",
               path.c_str(), rate, CLI_ENGINEMAXRATE);
  return true;
}
