// Ogg Vorbis files as players have them: bytes after the last page (a tag, zero padding), junk
// between pages, no end-of-stream page, a file cut after a page, and a chained stream whose second
// link has more channels than the first.
#include "quillon/codecs/oggvorbis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/codecs/mpegdec_test_util.h"
#include "quillon/runtime/gfile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using mpegdec_test::make_signal;
using mpegdec_test::read_file;
using mpegdec_test::write_wav;

bool havetools() {
  return std::system("command -v oggenc >/dev/null 2>&1 && command -v oggdec >/dev/null 2>&1") == 0;
}

class OggFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("oggfiles-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Bytes encode(const std::string& name, int channels, double seconds) const {
    const std::string wav = path(name + ".wav"), ogg = path(name + ".ogg");
    if (!write_wav(wav, make_signal(44100, channels, seconds), 44100, channels)) return {};
    if (std::system(("oggenc -Q '" + wav + "' -o '" + ogg + "'").c_str()) != 0) return {};
    return read_file(ogg);
  }

  void spill(const std::string& name, const Bytes& b) const {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }

  // The scan's facts and the decoded channels of a file; ok false with the message when either fails.
  struct Read {
    bool ok = false;
    std::string message;
    OGGVORBIS_FACTS facts{};
    std::vector<int16_t> left, right;
  };
  Read read(const Bytes& file) const {
    spill("t.ogg", file);
    Read r;
    gfile* f = gopen(path("t.ogg").c_str());
    if (!f) return r;
    const char* message = nullptr;
    if (oggvorbis_scan(f, &r.facts, &message)) {
      const auto n = static_cast<size_t>(r.facts.samples);
      r.left.assign(n, 0x5555);
      r.right.assign(n, 0x5555);
      int16_t* buffers[2] = {r.left.data(), r.right.data()};
      r.ok =
          oggvorbis_decode(f, 0, static_cast<int32_t>(n), r.facts.channels, buffers, nullptr, &message) == 1;
    }
    if (!r.ok && message) r.message = message;
    gclose(f);
    return r;
  }

  // Frames oggdec writes for a file.
  int64_t oggdecframes(const Bytes& file, int channels) const {
    spill("o.ogg", file);
    if (std::system(("oggdec -Q -R '" + path("o.ogg") + "' -o '" + path("o.raw") + "'").c_str()) != 0)
      return -1;
    return static_cast<int64_t>(fs::file_size(path("o.raw"))) / (2 * channels);
  }

  fs::path dir_;
};

// Offsets of the pages of a well-formed file.
std::vector<size_t> pages(const Bytes& b) {
  std::vector<size_t> at;
  for (size_t p = 0; p + 27 <= b.size() && std::memcmp(&b[p], "OggS", 4) == 0;) {
    at.push_back(p);
    size_t size = 27 + b[p + 26];
    for (size_t i = 0; i < b[p + 26]; ++i) size += b[p + 27 + i];
    p += size;
  }
  return at;
}

void fixcrc(Bytes& b, size_t page) {
  size_t size = 27 + b[page + 26];
  for (size_t i = 0; i < b[page + 26]; ++i) size += b[page + 27 + i];
  std::memset(&b[page + 22], 0, 4);
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(b[page + i]) << 24;
    for (int k = 0; k < 8; ++k) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) b[page + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

int64_t granule(const Bytes& b, size_t page) {
  int64_t g = 0;
  for (int i = 7; i >= 0; --i) g = (g << 8) | b[page + 6 + i];
  return g;
}

// Bytes that are not pages are stepped over, and a stream without its end page ends at its last
// granule position; the samples are those of the intact file, and the length is oggdec's where
// oggdec trims (it decodes a last packet whole when no end page says where the sound ends).
TEST_F(OggFiles, ReadPastJunkAndWithoutAnEndPage) {
  if (!havetools()) GTEST_SKIP() << "needs vorbis-tools";
  const Bytes good = encode("a", 2, 6.0);
  const std::vector<size_t> at = pages(good);
  ASSERT_GE(at.size(), 8u);
  const Read whole = read(good);
  ASSERT_TRUE(whole.ok) << whole.message;
  const int64_t length = whole.facts.samples;

  const auto with = [&](size_t offset, const Bytes& insert) {
    Bytes b = good;
    b.insert(b.begin() + static_cast<long>(offset), insert.begin(), insert.end());
    return b;
  };
  Bytes v1 = {'T', 'A', 'G'};
  v1.resize(128, 'x');
  Bytes junk;
  for (int i = 0; i < 37; ++i) junk.insert(junk.end(), {'j', 'u', 'n', 'k', 'O', 'g', 'g'});
  Bytes noend = good;
  noend[at.back() + 5] &= ~4;
  fixcrc(noend, at.back());
  const Bytes cut(good.begin(), good.begin() + static_cast<long>(at[at.size() - 3] + 50));
  struct Case {
    const char* name;
    Bytes file;
    int64_t samples;
    bool likeoggdec;
  } cases[] = {
      {"ID3v1 tag after the last page", with(good.size(), v1), length, true},
      {"zero padding after the last page", with(good.size(), Bytes(3000, 0)), length, true},
      {"junk between pages", with(at[4], junk), length, true},
      {"no end page", noend, length, false},
      {"cut after a page", cut, granule(good, at[at.size() - 4]), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.file);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.facts.samples, c.samples);
    const auto n = static_cast<long>(c.samples);
    EXPECT_TRUE(std::equal(r.left.begin(), r.left.end(), whole.left.begin(), whole.left.begin() + n));
    EXPECT_TRUE(std::equal(r.right.begin(), r.right.end(), whole.right.begin(), whole.right.begin() + n));
    if (c.likeoggdec) {
      EXPECT_EQ(oggdecframes(c.file, 2), c.samples);
    }
  }
  // A page lost to damage leaves a hole in the stream: that is still refused.
  Bytes damaged = good;
  damaged[at[4] + 40] ^= 0x55;
  const Read r = read(damaged);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Corrupt Ogg Vorbis bitstream.");
}

// A mono link followed by a stereo one reads as mono: the stereo part is the mean of its two
// channels, not its left channel alone.
TEST_F(OggFiles, ChainedStereoAfterMonoIsMixed) {
  if (!havetools()) GTEST_SKIP() << "needs vorbis-tools";
  const Bytes mono = encode("m", 1, 1.0), stereo = encode("s", 2, 1.0);
  ASSERT_FALSE(mono.empty());
  ASSERT_FALSE(stereo.empty());
  const Read first = read(mono), second = read(stereo);
  ASSERT_TRUE(first.ok && second.ok);
  Bytes chained = mono;
  chained.insert(chained.end(), stereo.begin(), stereo.end());
  const Read r = read(chained);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.facts.channels, 1);
  const int64_t a = first.facts.samples, b = second.facts.samples;
  ASSERT_EQ(r.facts.samples, a + b);
  EXPECT_TRUE(std::equal(r.left.begin(), r.left.begin() + a, first.left.begin()));
  int worst = 0;
  for (int64_t i = 0; i < b; ++i) {
    const int mean = (second.left[i] + second.right[i]) / 2;
    worst = std::max(worst, std::abs(r.left[a + i] - mean));
  }
  EXPECT_LE(worst, 1);
}

}  // namespace
