/*
 * Keeps measured loudness per path in a map and moves it to and from a text file. text() writes a
 * header line and then one "size TAB mtime TAB lufs TAB path" line per entry, and parse() reads
 * that back, skipping any line it cannot check. load() reads the file and hands it to parse();
 * save() writes text() to a fresh temporary beside the file and renames it over. find() returns a
 * reading only while the stored size and time equal the caller's key from loudness_key(), so a
 * changed file misses.
 */
#include "quillon/app/loudnesscache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "quillon/app/cliutil.h"

namespace {

constexpr const char* kHeader = "quillon loudness 1";
constexpr const char* kSilent = "silent";

// A whole decimal word of `s` from `*pos` up to the next tab, or false.
bool takeint(const std::string& s, size_t* pos, int64_t* value) {
  const size_t tab = s.find('\t', *pos);
  // Twenty characters fit any int64 with its sign, so a longer word is rejected before strtoll
  // runs; an empty word (two tabs in a row) is rejected too.
  if (tab == std::string::npos || tab == *pos || tab - *pos > 20) return false;
  const std::string word = s.substr(*pos, tab - *pos);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  // ERANGE marks a value past 64 bits, and any leftover character, such as a letter or a nul byte,
  // means the word was no whole number.
  if (errno != 0 || end != word.c_str() + word.size()) return false;
  *value = v;
  *pos = tab + 1;
  return true;
}

bool takelufs(const std::string& s, size_t* pos, double* value) {
  const size_t tab = s.find('\t', *pos);
  if (tab == std::string::npos || tab == *pos || tab - *pos > 24) return false;
  const std::string word = s.substr(*pos, tab - *pos);
  *pos = tab + 1;
  if (word == kSilent) {
    *value = -std::numeric_limits<double>::infinity();
    return true;
  }
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  // Readings outside this range come from no meter: a damaged line.
  if (end != word.c_str() + word.size() || !std::isfinite(v) || v < -200 || v > 50) return false;
  *value = v;
  return true;
}

}  // namespace

LoudnessCache::LoudnessCache(std::string file) : file_(std::move(file)) {}

void LoudnessCache::parse(const std::string& text) {
  entries_.clear();
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without its newline was cut short: not to be trusted.
    if (nl == std::string::npos) break;
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (first) {
      first = false;
      if (line != kHeader) return;  // some other file, or a later layout: start afresh
      continue;
    }
    size_t pos = 0;
    Entry e;
    // The three fields are read in turn and everything after the third tab is the path, so a path
    // may itself hold tabs.
    if (!takeint(line, &pos, &e.key.size) || !takeint(line, &pos, &e.key.mtime) ||
        !takelufs(line, &pos, &e.lufs))
      continue;
    const std::string path = line.substr(pos);
    if (path.empty() || path[0] != '/') continue;
    entries_[path] = e;
  }
}

std::string LoudnessCache::text() const {
  std::string out = std::string(kHeader) + "\n";
  char buf[96];
  for (const auto& [path, e] : entries_) {
    // A name with a line break cannot be one line: such a file is simply measured each time.
    if (path.find('\n') != std::string::npos) continue;
    // Two decimals are written, so -16.254 reads back as -16.25; any value that is not finite is
    // written as the silent word.
    if (std::isfinite(e.lufs))
      std::snprintf(buf, sizeof buf, "%lld\t%lld\t%.2f\t", static_cast<long long>(e.key.size),
                    static_cast<long long>(e.key.mtime), e.lufs);
    else
      std::snprintf(buf, sizeof buf, "%lld\t%lld\t%s\t", static_cast<long long>(e.key.size),
                    static_cast<long long>(e.key.mtime), kSilent);
    out += buf;
    out += path;
    out += '\n';
  }
  return out;
}

void LoudnessCache::load() {
  entries_.clear();
  FILE* f = std::fopen(file_.c_str(), "rb");
  if (!f) return;
  std::string text;
  char buf[65536];
  size_t n;
  // The cache is small; a file far bigger than any cache is not read at all.
  constexpr size_t kMost = size_t{64} << 20;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kMost) text.append(buf, n);
  std::fclose(f);
  // A file this big leaves the cache empty rather than half read.
  if (text.size() >= kMost) return;
  parse(text);
}

bool LoudnessCache::save() const {
  namespace fs = std::filesystem;
  const fs::path target(file_);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string temp = (target.parent_path() / atomic_tempname(target.filename().string())).string();
  // mkstemp fills in the template's trailing characters inside temp's own buffer, so temp then
  // names the file it made.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  const std::string data = text();
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried; a write of zero bytes ends the loop so it cannot spin,
    // leaving done short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the rename publishes only bytes already written to
  // disk.
  const bool ok = done == data.size() && fsync(fd) == 0;
  // close is evaluated first, so the descriptor is closed on every path; any failure removes the
  // temporary and leaves the old cache file untouched.
  if (close(fd) != 0 || !ok || std::rename(temp.c_str(), file_.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<double> LoudnessCache::find(const std::string& path, const LoudnessKey& key) const {
  const auto it = entries_.find(path);
  if (it == entries_.end() || it->second.key.size != key.size || it->second.key.mtime != key.mtime)
    return std::nullopt;
  return it->second.lufs;
}

void LoudnessCache::put(const std::string& path, const LoudnessKey& key, double lufs) {
  entries_[path] = Entry{key, lufs};
}

void LoudnessCache::prune() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    struct stat st;
    // Any stat failure, not only a missing file, drops the entry.
    if (stat(it->first.c_str(), &st) != 0)
      it = entries_.erase(it);
    else
      ++it;
  }
}

bool loudness_key(const std::string& path, LoudnessKey* key) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  key->size = st.st_size;
  // For example, 5 seconds and 7 nanoseconds give 5000000007.
  key->mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::string loudnesscache_path() {
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored; when neither variable is usable, the result is empty.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    return {};
  }
  return base + "/quillon/loudness.cache";
}

bool loudness_frominfo(const std::string& output, double* lufs) {
  static const std::string kLine = "integrated loudness: ";
  size_t at = output.find(kLine);
  if (at == std::string::npos) return false;
  at += kLine.size();
  const size_t end = output.find('\n', at);
  const std::string rest = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (rest.rfind("silent", 0) == 0 || rest.rfind("too short", 0) == 0) {
    *lufs = -std::numeric_limits<double>::infinity();
    return true;
  }
  char* stop = nullptr;
  const double v = std::strtod(rest.c_str(), &stop);
  // The number must be followed by exactly " LUFS" up to the line end, so "-16.3 dB" or a bare
  // "LUFS" gives false.
  if (stop == rest.c_str() || !std::isfinite(v) || std::string(stop) != " LUFS") return false;
  *lufs = v;
  return true;
}
