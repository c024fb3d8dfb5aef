// The Opus module decodes a one-stream file with a plain decoder of its own: the samples must be
// the library's own decoding's, header gain included, and every other layout is left to the
// library. Files made by opusenc.
#include "quillon/formats/opus.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"
#include "quillon/runtime/gfile.h"

namespace {

class OpusModule : public apptest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (!apptest::havetool("opusenc")) GTEST_SKIP() << "needs opusenc";
  }
  void TearDown() override {
    aurex::opusallowsinglestream(true);
    ScratchTest::TearDown();
  }

  std::string encode(const std::string& name, int channels, int bitrate) {
    const std::string wav = path(name + ".wav"), opus = path(name + ".opus");
    apptest::writemusic(wav, 48000 * 3 / 2 + 77, channels, 48000);
    EXPECT_EQ(apptest::shell("opusenc --quiet --bitrate " + std::to_string(bitrate) + " " + wav + " " + opus)
                  .status,
              0);
    return opus;
  }

  // Every channel's samples as the module reads them, one channel after the other.
  static std::vector<int16_t> read(const std::string& file) {
    std::vector<int16_t> all;
    gfile* f = gopen(file.c_str());
    EXPECT_NE(f, nullptr);
    if (!f) return all;
    SINSTANCE* inst = nullptr;
    SINFO* info = nullptr;
    if (opus_identify(f) == 100 && opus_open(&inst, f) == 1 && opus_info(inst, &info, 0) == 1 &&
        opus_read(inst, info, 0) == 1) {
      const STIMBRE& t = info->timbres[0];
      for (int c = 0; c < t.numchannels; ++c)
        all.insert(all.end(), t.samples[c], t.samples[c] + t.numsamples);
    } else {
      ADD_FAILURE() << AUREX_lasterror();
    }
    AUREX_freesinfo(info);
    if (inst) opus_close(inst);
    gclose(f);
    return all;
  }
};

// The Ogg page checksum (CRC-32, polynomial 0x04C11DB7, not reflected), for a patched header.
uint32_t pagecrc(const std::string& page) {
  uint32_t crc = 0;
  for (const char ch : page) {
    crc ^= static_cast<uint32_t>(static_cast<uint8_t>(ch)) << 24;
    for (int k = 0; k < 8; ++k) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// `file` with the output gain of its OpusHead set to `q8` (1/256 dB), the first page's checksum
// made good again.
std::string withgain(const std::string& file, int16_t q8) {
  std::string b = apptest::slurp(file);
  const size_t head = b.find("OpusHead");
  const size_t pageend = head + static_cast<uint8_t>(b[head - 1]);  // one segment: the head
  b[head + 16] = static_cast<char>(q8 & 0xFF);
  b[head + 17] = static_cast<char>((q8 >> 8) & 0xFF);
  for (int i = 22; i < 26; ++i) b[i] = 0;
  const uint32_t crc = pagecrc(b.substr(0, pageend));
  for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<char>(crc >> (8 * i));
  const std::string out = file + ".gain.opus";
  std::ofstream(out, std::ios::binary) << b;
  return out;
}

TEST_F(OpusModule, OwnDecodingGivesTheLibrarysSamples) {
  const std::string mono = encode("mono", 1, 64), stereo = encode("stereo", 2, 160),
                    six = encode("six", 6, 256);
  const std::string chained = path("chained.opus");
  std::ofstream(chained, std::ios::binary) << apptest::slurp(mono) << apptest::slurp(stereo);
  const std::string files[] = {mono, stereo, withgain(stereo, -1536), withgain(mono, 1100), six, chained};
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::vector<int16_t> own = read(f);
    aurex::opusallowsinglestream(false);
    const std::vector<int16_t> library = read(f);
    aurex::opusallowsinglestream(true);
    ASSERT_GT(own.size(), 48000u);
    EXPECT_TRUE(own == library);
  }
  // The gain is heard: -6 dB roughly halves the samples.
  const std::vector<int16_t> plain = read(stereo), quieter = read(withgain(stereo, -1536));
  ASSERT_EQ(plain.size(), quieter.size());
  double a = 0, b = 0;
  for (size_t i = 0; i < plain.size(); ++i) a += std::abs(plain[i]), b += std::abs(quieter[i]);
  EXPECT_NEAR(b / a, 0.5, 0.02);
}

}  // namespace
