// The loudness cache: what a later run reads back, what it no longer trusts, and that a damaged
// or foreign file never takes more than the lines it can read.
#include "quillon/app/loudnesscache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh folder under /tmp from mkdtemp, which is removed with all its
// contents afterwards.
class LoudnessCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/loudnesscacheXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(LoudnessCacheTest, ReadingsSurviveASaveAndAChangedFileIsMeasuredAgain) {
  // The two files differ in size, so their keys differ.
  write("a.asf", "1234");
  write("b.asf", "12");
  LoudnessKey a, b;
  ASSERT_TRUE(loudness_key(path("a.asf"), &a));
  ASSERT_TRUE(loudness_key(path("b.asf"), &b));
  // The cache's folder does not exist yet, so this save also exercises the folder creation.
  LoudnessCache cache(path("conf/quillon/loudness.cache"));  // the folder is made on save
  cache.put(path("a.asf"), a, -16.25);
  cache.put(path("b.asf"), b, -INFINITY);
  ASSERT_TRUE(cache.save());

  LoudnessCache later(cache.file());
  later.load();
  ASSERT_EQ(later.size(), 2u);
  // The tolerance covers the two decimals that text() writes.
  EXPECT_NEAR(*later.find(path("a.asf"), a), -16.25, 0.006);
  // The -inf reading was saved as the silent word and comes back as infinity.
  EXPECT_TRUE(std::isinf(*later.find(path("b.asf"), b)));

  // The same path with another size or time is another file.
  for (LoudnessKey other : {LoudnessKey{a.size + 1, a.mtime}, LoudnessKey{a.size, a.mtime + 1}})
    EXPECT_FALSE(later.find(path("a.asf"), other).has_value());
  // A path that was never put gives no reading, whatever the key.
  EXPECT_FALSE(later.find(path("c.asf"), a).has_value());

  // Files gone since are forgotten.
  fs::remove(path("b.asf"));
  // stat fails for the removed b.asf, so only a.asf is left.
  later.prune();
  EXPECT_EQ(later.size(), 1u);
  // Nothing but the cache itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("conf/quillon")), fs::directory_iterator()), 1);
}

TEST_F(LoudnessCacheTest, DamagedLinesAreSkippedAndTheRestKept) {
  const std::string good = "10\t20\t-14.50\t/music/good.asf\n";
  // Each case gives text for parse() and the number of entries that survive it; the good line
  // counts once wherever it is reached.
  const struct {
    const char* what;
    std::string text;
    size_t kept;
  } cases[] = {
      {"the good line alone", "quillon loudness 1\n" + good, 1},
      {"a tab in the name", "quillon loudness 1\n10\t20\t-9.00\t/a\tb.asf\n", 1},
      {"a foreign header", "something else\n" + good, 0},
      {"no header at all", good, 0},
      {"a cut last line", "quillon loudness 1\n" + good + "10\t20\t-1", 1},
      {"words for numbers", "quillon loudness 1\nten\t20\t-1\t/x.asf\n" + good, 1},
      {"a reading no meter gives", "quillon loudness 1\n1\t2\t9999\t/x.asf\n1\t2\tnan\t/y.asf\n" + good, 1},
      {"a relative name", "quillon loudness 1\n1\t2\t-3\tx.asf\n" + good, 1},
      {"too few fields", "quillon loudness 1\n1\t2\n\n\t\t\t\n" + good, 1},
      {"a number past 64 bits", "quillon loudness 1\n99999999999999999999\t2\t-3\t/x.asf\n" + good, 1},
      {"nul bytes", std::string("quillon loudness 1\n1\t2\t-3") + '\0' + "\t/x.asf\n" + good, 1},
  };
  for (const auto& c : cases) {
    // parse() clears the map first and no file is read, so each case starts empty.
    LoudnessCache cache(path("c"));
    cache.parse(c.text);
    EXPECT_EQ(cache.size(), c.kept) << c.what;
  }
  LoudnessCache tabbed(path("c"));
  tabbed.parse(cases[1].text);
  // The path is everything after the third tab, so the name keeps its inner tab.
  EXPECT_TRUE(tabbed.find("/a\tb.asf", LoudnessKey{10, 20}).has_value());
}

TEST_F(LoudnessCacheTest, AFailedSaveLeavesWhatWasThereAndNoTemporaryFile) {
  // A folder where the cache should be: nothing can be moved over it, whoever runs this.
  fs::create_directories(path("cache/inside"));
  // The cache's own path is a folder that is not empty, so the rename over it fails.
  LoudnessCache cache(path("cache"));
  cache.put("/y.asf", LoudnessKey{1, 1}, -5);
  EXPECT_FALSE(cache.save());
  EXPECT_TRUE(fs::is_directory(path("cache/inside")));
  // Only the "cache" folder is left, so the temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST(LoudnessFromInfo, ReadsTheIntegratedLoudnessOfTheInfoCommand) {
  const struct {
    const char* output;
    bool ok;
    double lufs;
  } cases[] = {
      {"/m/a.asf\nintegrated loudness: -16.3 LUFS\nloudness range: 4.0 LU\n", true, -16.3},
      {"integrated loudness: -7.0 LUFS", true, -7.0},
      {"/m/a.asf\nintegrated loudness: silent (below the meter's gate)\n", true, -INFINITY},
      {"/m/a.asf\nintegrated loudness: too short to measure (under 0.4 s)\n", true, -INFINITY},
      {"Failed to measure /m/a.asf: out of memory\n", false, 0},
      {"integrated loudness: LUFS\n", false, 0},
      {"integrated loudness: -16.3 dB\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Starting from 1 shows whether a true result really wrote the reading.
    double lufs = 1;
    EXPECT_EQ(loudness_frominfo(c.output, &lufs), c.ok) << c.output;
    if (c.ok) {
      // Exact equality holds because strtod parses the same decimal text as the literal does, and
      // -inf equals -INFINITY.
      EXPECT_EQ(lufs, c.lufs) << c.output;
    }
  }
}

TEST(LoudnessCachePath, LiesBesideTheSettings) {
  // Both variables are saved here and restored at the end, with an unset one staying unset, so
  // later tests see the environment unchanged.
  const char* config = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  const std::string savedconfig = config ? config : "", savedhome = home ? home : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(loudnesscache_path(), "/cfg/quillon/loudness.cache");
  // With XDG_CONFIG_HOME gone, the path falls back to HOME plus ".config".
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/h", 1);
  EXPECT_EQ(loudnesscache_path(), "/h/.config/quillon/loudness.cache");
  config ? setenv("XDG_CONFIG_HOME", savedconfig.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  home ? setenv("HOME", savedhome.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
