// The loudness of each ditty the workshop has measured, kept between runs so that a library lists
// its loudness at once: one line per file, keyed by the file's path, size and modification time,
// so that a file changed since is measured again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct LoudnessKey {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
};

class LoudnessCache {
 public:
  // An empty cache that load() and save() keep in `file`.
  explicit LoudnessCache(std::string file);

  // Reads the file: lines it cannot read are skipped, a missing file is an empty cache.
  void load();
  // Writes the whole cache under a temporary name beside the file and moves it into place (the
  // folder is made when missing); false when that failed, with the file left as it was.
  bool save() const;

  // The integrated loudness (LUFS; -inf for a silent ditty) of `path` when measured with the same
  // size and time.
  std::optional<double> find(const std::string& path, const LoudnessKey& key) const;
  void put(const std::string& path, const LoudnessKey& key, double lufs);
  // Forgets the files that no longer exist.
  void prune();

  size_t size() const { return entries_.size(); }
  const std::string& file() const { return file_; }

  // The text of a cache file for these entries, and its reader (exposed for the fuzz target).
  std::string text() const;
  void parse(const std::string& text);

 private:
  struct Entry {
    LoudnessKey key;
    double lufs;
  };
  std::string file_;
  std::map<std::string, Entry> entries_;
};

// The key of a file as it is now; false when it cannot be looked at.
bool loudness_key(const std::string& path, LoudnessKey* key);

// The cache file beside the settings: $XDG_CONFIG_HOME/quillon/loudness.cache (~/.config when
// unset).
std::string loudnesscache_path();

// The integrated loudness in the output of `quillon info --loudness FILE`: true with -inf for a
// silent file or one too short to measure, false when the output holds no reading.
bool loudness_frominfo(const std::string& output, double* lufs);
