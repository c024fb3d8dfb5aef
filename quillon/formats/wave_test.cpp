/*
 * Tests the wave reader and writer through the AUREX format table, never by calling the wave_*
 * functions directly. Each test builds a RIFF/WAVE byte image in memory with put, fmtbody and
 * riff, writes it into a temporary directory for this process, and loads it back with the
 * fixture's load, save and identify helpers. Those helpers wrap the open, info, read, close and
 * create, write, wclose call sequences. Warnings raised by the library are caught in g_warnings by
 * the hook that SetUp installs. Some tests encode sound with ffmpeg or sox and require
 * sample-for-sample agreement with those tools, and they skip when either tool is missing.
 */
#include "quillon/formats/wave.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Appends the low `n` bytes of `v` least significant first, the little-endian order of RIFF
// fields; for example put(b, 0x1234, 2) appends 0x34 then 0x12.
void put(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends exactly four characters with no terminator, so `tag` must point at four or more readable
// bytes.
void put(Bytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag[i]));
}

// A format body; `subtag` >= 0 makes it an extensible one with that sub-format.
Bytes fmtbody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, int subtag = -1) {
  Bytes b;
  // An extensible body carries 0xFFFE in its tag field, and the real format lives in the
  // sub-format tag further on.
  put(b, subtag >= 0 ? 0xFFFE : tag, 2);
  put(b, channels, 2);
  put(b, rate, 4);
  // Byte rate and block align come from integer division, so widths below 8 bits give 0 here; the
  // ADPCM and 12-bit tests overwrite block align at body offset 12 for that reason.
  put(b, channels * bits / 8 * rate, 4);
  put(b, channels * bits / 8, 2);
  put(b, bits, 2);
  if (subtag >= 0) {
    // The extension holds a size field of 22, the valid bits, a channel mask at body offset 20 and
    // the 2-byte sub-format tag, for a 40-byte body in all.
    put(b, 22, 2);
    put(b, bits, 2);
    put(b, 0, 4);  // channel mask
    put(b, static_cast<uint32_t>(subtag), 2);
    // These 14 bytes complete the 16-byte sub-format field after the 2-byte tag; the identify case
    // that omits them is expected to fail.
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
  }
  return b;
}

// A RIFF/WAVE file of `chunks` (id, body), with RIFF sizes filled in.
Bytes riff(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes b;
  put(b, "RIFF");
  // The RIFF size is left at 0 here and patched once every chunk has been appended.
  put(b, 0, 4);
  put(b, "WAVE");
  for (const auto& [id, body] : chunks) {
    put(b, id.c_str());
    put(b, static_cast<uint32_t>(body.size()), 4);
    b.insert(b.end(), body.begin(), body.end());
    // RIFF chunks start on even offsets, so an odd body gets a pad byte that its size field does
    // not count.
    if (body.size() & 1) b.push_back(0);
  }
  // The RIFF size counts everything after its own field; one stereo 16-bit format chunk plus 8
  // data bytes gives 12 + 24 + 16 = 52 bytes and a size of 44.
  const uint32_t size = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  return b;
}

// The format body first, then `chunks`.
Bytes makewav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
              std::vector<std::pair<std::string, Bytes>> chunks) {
  // The format chunk goes first, so the data chunk starts at file offset 36 and its size field
  // sits at offset 40, which later tests patch.
  chunks.insert(chunks.begin(), {"fmt ", fmtbody(tag, channels, rate, bits)});
  return riff(chunks);
}

// Every warning the library reports while a test runs, in order; SetUp clears it, and tests that
// check more than one file clear it again per file.
std::vector<std::string> g_warnings;

class Wave : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes running at the same time from
    // sharing files.
    dir_ = fs::temp_directory_path() / ("wave_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    g_warnings.clear();
    // A captureless lambda converts to a plain function pointer, which the hook needs; it can
    // reach g_warnings only because that is a global.
    AUREX_setwarning([](const char* message) { g_warnings.emplace_back(message); });
  }
  void TearDown() override {
    // The hook is removed before the directory goes, so no later warning lands in a stale test's
    // list.
    AUREX_setwarning(nullptr);
    fs::remove_all(dir_);
  }

  // Writes `b` under `name` and returns the path; the default name means every write in a test
  // overwrites the same file.
  std::string write(const Bytes& b, const char* name = "in.wav") {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
  }
  static Bytes readfile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Reads element 0 through the format table; null after a failure (message in last error).
  static SINFO* load(const std::string& p) {
    gfile* f = gopen(p.c_str());
    if (!f) return nullptr;
    SINSTANCE* inst = nullptr;
    SINFO* info = nullptr;
    // A positive result means the instance opened. If info succeeds but read fails, the
    // half-filled info is freed and null is returned. The caller owns any non-null result and must
    // release it with AUREX_freesinfo.
    if (AUREX_open(f, &inst, AUREX_FORMAT_WAVE) > 0) {
      if (AUREX_info(inst, &info, 0) && !AUREX_read(inst, info, 0)) {
        AUREX_freesinfo(info);
        info = nullptr;
      }
      AUREX_close(inst);
    }
    gclose(f);
    return info;
  }
  // Returns true only when create, write and wclose all succeed.
  static bool save(const std::string& p, SINFO* info) {
    gfile* f = gwopen(p.c_str());
    SINSTANCE* inst = nullptr;
    bool ok = AUREX_create(f, &inst, AUREX_FORMAT_WAVE) > 0;
    ok = ok && AUREX_write(inst, info, 0);
    // wclose is written first in the && so that it always runs, even after a failed write, and its
    // own failure still makes the save fail.
    if (inst) ok = AUREX_wclose(inst) && ok;
    gclose(f);
    return ok;
  }
  // Returns the detected format number; the tests expect -1 when the file is not recognised.
  static int identify(const std::string& p) {
    gfile* f = gopen(p.c_str());
    const int format = AUREX_identify(f);
    gclose(f);
    return format;
  }

  fs::path dir_;
};

TEST_F(Wave, IdentifiesPcmFloatAndExtensible) {
  const Bytes data = Bytes(8);
  struct Case {
    Bytes file;
    bool wave;
  };
  const Case cases[] = {
      {makewav(1, 2, 44100, 16, {{"data", data}}), true},
      {makewav(3, 2, 44100, 32, {{"data", data}}), true},
      {riff({{"fmt ", fmtbody(0, 2, 44100, 24, 1)}, {"data", data}}), true},
      {riff({{"JUNK", Bytes(28)}, {"fmt ", fmtbody(1, 2, 44100, 16)}, {"data", data}}), true},
      // Codecs not decoded are still WAV files: info then names them.
      {makewav(2, 2, 44100, 4, {{"data", data}}), true},
      {makewav(0x31, 1, 8000, 0, {{"data", data}}), true},
      {riff({{"fmt ", fmtbody(0, 2, 44100, 16, 2)}, {"data", data}}), true},
      {makewav(0xFFFE, 2, 44100, 16, {{"data", data}}), false},  // extensible without its GUID
      {makewav(0, 2, 44100, 16, {{"data", data}}), false},
      {riff({{"data", data}}), false},
  };
  // SCOPED_TRACE(i) names the failing case by its index in `cases`.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(identify(write(cases[i].file)), cases[i].wave ? AUREX_FORMAT_WAVE : -1);
  }
  // Breaking the first byte of the magic must be enough to reject an otherwise valid file.
  Bytes notriff = cases[0].file;
  notriff[0] = 'X';
  EXPECT_EQ(identify(write(notriff)), -1);
  // Cutting the 52-byte file to 30 bytes ends it inside the format chunk body, which runs from
  // offset 20 to 36.
  EXPECT_EQ(identify(write(Bytes(notriff.begin(), notriff.begin() + 30))), -1);
}

TEST_F(Wave, InfoFailures) {
  struct Case {
    Bytes file;
    const char* message;
  };
  const Case cases[] = {
      {makewav(0, 1, 8000, 4, {{"data", Bytes(8)}}), "Unrecognized wave format tag."},
      {makewav(0x200, 1, 8000, 4, {{"data", Bytes(65)}}), "Unsupported WAV compression (Creative ADPCM)"},
      {makewav(0x55, 2, 44100, 0, {{"data", Bytes(8)}}), "Unsupported WAV compression (MPEG Layer 3)"},
      {makewav(0x160, 2, 44100, 16, {{"data", Bytes(8)}}), "Unsupported WAV compression (format tag 0x0160)"},
      {riff({{"fmt ", fmtbody(0, 1, 8000, 8, 0x22)}, {"data", Bytes(8)}}),
       "Unsupported WAV compression (DSP Group speech)"},
      {makewav(2, 1, 8000, 4, {{"data", Bytes(8)}}), "Unsupported bits per sample in Wave importer."},
      {makewav(1, 1, 8000, 7, {{"data", Bytes(9)}}), "Unsupported bits per sample in Wave importer."},
      {makewav(1, 1, 8000, 40, {{"data", Bytes(10)}}), "Unsupported bits per sample in Wave importer."},
      {makewav(3, 1, 8000, 16, {{"data", Bytes(10)}}), "Unsupported bits per sample in Wave importer."},
      {makewav(1, 1, 8000, 16, {{"LIST", Bytes(10)}}), "Couldn't find data chunk."},
      {makewav(1, 0, 8000, 16, {{"data", Bytes(8)}}), "Unsupported number of channels in Wave importer."},
      {makewav(1, 9, 8000, 16, {{"data", Bytes(36)}}), "Unsupported number of channels in Wave importer."},
      {Bytes{'R', 'I', 'F', 'F'}, "Couldn't read from file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each failure must both yield null and leave exactly the expected message in the last error.
    EXPECT_EQ(load(write(c.file)), nullptr);
    EXPECT_STREQ(AUREX_lasterror(), c.message);
  }
}

// Every container an editor exports arrives as 16 bits, rounded, with floats clipped to +-1.0.
TEST_F(Wave, WideAndFloatSamplesRoundToSixteenBits) {
  // Writes each value as `width` little-endian bytes, so 0x123480 with width 3 becomes 0x80, 0x34,
  // 0x12.
  const auto le = [](std::initializer_list<uint64_t> values, int width) {
    Bytes b;
    for (uint64_t v : values)
      for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  const auto floats = [](std::initializer_list<float> values) {
    Bytes b;
    for (float x : values) {
      uint32_t u;
      std::memcpy(&u, &x, 4);
      put(b, u, 4);
    }
    return b;
  };
  // Writes the low 32 bits first, so the eight bytes come out least significant first, as the
  // float data chunk expects.
  const auto doubles = [](std::initializer_list<double> values) {
    Bytes b;
    for (double x : values) {
      uint64_t u;
      std::memcpy(&u, &x, 8);
      put(b, static_cast<uint32_t>(u), 4);
      put(b, static_cast<uint32_t>(u >> 32), 4);
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes fmt;
    Bytes data;
    std::vector<int16_t> expect;
  };
  // Expected values show rounding to 16 bits. For s24, 0x123480 keeps its top 16 bits 0x1234 and
  // rounds up on the 0x80 byte to 0x1235, while 0x12347F stays at 0x1234. 0x7FFFFF saturates at
  // 32767 instead of wrapping. 0xFFFFFF (that is, -1) rounds to 0. Floats scale by 32768, so 0.5
  // gives 16384, and values at or beyond 1.0 clip to the limits.
  const Case cases[] = {
      {"s24",
       fmtbody(1, 1, 48000, 24),
       le({0x123480, 0x12347F, 0x7FFFFF, 0x800000, 0xFFFFFF}, 3),
       {0x1235, 0x1234, 32767, -32768, 0}},
      {"s32",
       fmtbody(1, 1, 48000, 32),
       le({0x12348000, 0x7FFFFFFF, 0x80000000, 0xFFFF8000}, 4),
       {0x1235, 32767, -32768, 0}},
      {"f32",
       fmtbody(3, 1, 48000, 32),
       floats({0.5f, -1.0f, 1.0f, 2.5f, -7.0f, 0.25f / 32768}),
       {16384, -32768, 32767, 32767, -32768, 0}},
      {"f64", fmtbody(3, 1, 48000, 64), doubles({-0.5, 1e9}), {-16384, 32767}},
      {"ext_s24", fmtbody(0, 1, 48000, 24, 1), le({0x000180}, 3), {2}},
      {"ext_f32", fmtbody(0, 1, 48000, 32, 3), floats({-0.25f}), {-8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SINFO* info = load(write(riff({{"fmt ", c.fmt}, {"data", c.data}})));
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    const STIMBRE& t = info->timbres[0];
    EXPECT_EQ(t.samplerep, SREP_S16L_INT);
    ASSERT_EQ(t.numsamples, static_cast<int>(c.expect.size()));
    // Only channel 0 is compared, since every case here is mono.
    EXPECT_EQ(std::vector<int16_t>(t.samples[0], t.samples[0] + t.numsamples), c.expect);
    AUREX_freesinfo(info);
  }
}

TEST_F(Wave, ExtensibleOfMoreThanEightChannelsKeepsTheFirstFour) {
  Bytes data;
  // Each 24-bit sample is the 16-bit value frame*10+c followed by a 0x80 low byte, which rounds
  // up, so the expected value is frame*10+c+1.
  for (int frame = 0; frame < 3; ++frame)
    for (int c = 0; c < 10; ++c) put(data, static_cast<uint32_t>((frame * 10 + c) * 256 + 0x80), 3);
  // The 30-byte JUNK chunk in front of the format chunk makes the reader walk chunks to find it.
  SINFO* info =
      load(write(riff({{"JUNK", Bytes(30)}, {"fmt ", fmtbody(0, 10, 44100, 24, 1)}, {"data", data}})));
  ASSERT_NE(info, nullptr) << AUREX_lasterror();
  const STIMBRE& t = info->timbres[0];
  ASSERT_EQ(t.numchannels, 4);
  ASSERT_EQ(t.numsamples, 3);
  // Only channels 0 to 3 of the ten survive, and each keeps its own samples, so the test proves
  // nothing was mixed or shifted.
  for (int c = 0; c < 4; ++c)
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(t.samples[c][frame], frame * 10 + c + 1);
  AUREX_freesinfo(info);
}

TEST_F(Wave, FrameCountFromDataSize) {
  // Stereo 16-bit data of 10 bytes: 10 / 2 channels = 5, halved to 2 frames.
  SINFO* info = load(write(makewav(1, 2, 22050, 16, {{"data", Bytes(10, 0)}})));
  ASSERT_NE(info, nullptr);
  // The 2 bytes beyond the second frame do not make a third frame.
  EXPECT_EQ(info->timbres[0].numsamples, 2);
  EXPECT_EQ(info->timbres[0].numchannels, 2);
  EXPECT_EQ(info->timbres[0].samplerate, 22050);
  EXPECT_EQ(info->timbres[0].samplerep, SREP_S16L_INT);
  AUREX_freesinfo(info);
}

TEST_F(Wave, DataTextInsideOtherChunksIsNotSound) {
  Bytes list;
  // The text contains "data" inside "metadata", so a reader that scanned bytes rather than
  // skipping the LIST chunk by its 12-byte size would start the sound in the wrong place.
  const char text[] = "INFOICMT\x0c\0\0\0metadata....";
  // sizeof counts the embedded zero bytes; the -1 drops only the literal's terminator, leaving a
  // 24-byte body.
  list.assign(text, text + sizeof text - 1);
  // The sample bytes read little-endian as 1, 32767 and -32768.
  const Bytes sound = {0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80};
  SINFO* info = load(write(makewav(1, 1, 8000, 16, {{"LIST", list}, {"data", sound}})));
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->timbres[0].numsamples, 3);
  EXPECT_EQ(info->timbres[0].samples[0][0], 1);
  EXPECT_EQ(info->timbres[0].samples[0][1], 32767);
  EXPECT_EQ(info->timbres[0].samples[0][2], -32768);
  AUREX_freesinfo(info);
}

// Every supported layout must write deterministically and read back at its sample rate, with 8-bit
// files losing only the low byte.
TEST_F(Wave, WritesAndReadsBackEveryLayout) {
  for (int rep : {SREP_S16L_INT, SREP_U8_INT}) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(testing::Message() << AUREX_samplerepshortname(rep) << " " << channels);
      SINFO* info = AUREX_newsinfo();
      STIMBRE& t = info->timbres[0];
      t.numchannels = static_cast<int8_t>(channels);
      // Each channel count gets a different rate, so a header written with the wrong rate field
      // would show.
      t.samplerate = 8000 * channels;
      t.numsamples = 101;  // odd: a mono 8-bit file then has an odd data size
      t.samplerep = static_cast<int8_t>(rep);
      ASSERT_EQ(AUREX_allocsamples(&t), 0);
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < t.numsamples; ++i)
          t.samples[c][i] = static_cast<int16_t>((i * 997 + c * 5000) * 13);
      const std::string a = (dir_ / "a.wav").string(), b = (dir_ / "b.wav").string();
      ASSERT_TRUE(save(a, info)) << AUREX_lasterror();
      // A second save of the same info must give identical bytes.
      ASSERT_TRUE(save(b, info));
      const Bytes bytes = readfile(a);
      EXPECT_EQ(bytes, readfile(b));
      const size_t bytesper = rep == SREP_U8_INT ? 1 : 2;
      // The header is 44 bytes: 12 for RIFF, 24 for the format chunk and 8 for the data chunk's id
      // and size.
      ASSERT_EQ(bytes.size(), 44 + 101 * channels * bytesper);  // no pad byte
      EXPECT_EQ(ggetle(bytes.data() + 4, 4), bytes.size() - 8);
      EXPECT_EQ(ggetle(bytes.data() + 40, 4), 101 * channels * bytesper);
      EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);

      SINFO* back = load(a);
      ASSERT_NE(back, nullptr) << AUREX_lasterror();
      const STIMBRE& r = back->timbres[0];
      EXPECT_EQ(r.numsamples, 101);
      EXPECT_EQ(r.samplerate, 8000 * channels);
      EXPECT_EQ(r.samplerep, rep);
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < 101; ++i) {
          const int16_t expect =
              rep == SREP_U8_INT ? static_cast<int16_t>(t.samples[c][i] & ~0xFF) : t.samples[c][i];
          ASSERT_EQ(r.samples[c][i], expect) << c << " " << i;
        }
      AUREX_freesinfo(back);
      AUREX_freesinfo(info);
    }
  }
}

TEST_F(Wave, OnlyElementZero) {
  SINFO* info = AUREX_newsinfo();
  info->timbres[0].samplerep = SREP_S16L_INT;
  gfile* f = gwopen((dir_ / "x.wav").string().c_str());
  SINSTANCE* inst = nullptr;
  ASSERT_GT(AUREX_create(f, &inst, AUREX_FORMAT_WAVE), 0);
  // Writing any element but 0 must fail with 0 and set the error message.
  EXPECT_EQ(AUREX_write(inst, info, 1), 0);
  EXPECT_STREQ(AUREX_lasterror(), "WAVE files can only contain element 0.");
  AUREX_wclose(inst);
  gclose(f);

  f = gopen(write(makewav(1, 1, 8000, 16, {{"data", Bytes(4)}})).c_str());
  ASSERT_GT(AUREX_open(f, &inst, AUREX_FORMAT_WAVE), 0);
  SINFO* out = nullptr;
  EXPECT_EQ(AUREX_info(inst, &out, 1), 0);
  // A failed info call must leave the output pointer null.
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(AUREX_lasterror(), "An attempt to get info from an element other than 0 was made.");
  AUREX_close(inst);
  gclose(f);
  AUREX_freesinfo(info);
}

// Interleaved samples of a loaded sound.
std::vector<int16_t> interleaved(const SINFO* info) {
  const STIMBRE& t = info->timbres[0];
  std::vector<int16_t> v;
  // Frames come out one after another, with all channels of a frame adjacent, as the raw output of
  // ffmpeg and sox is laid out.
  for (int i = 0; i < t.numsamples; ++i)
    for (int c = 0; c < t.numchannels; ++c) v.push_back(t.samples[c][i]);
  return v;
}

// What ffmpeg (or sox) decodes from `p` as interleaved 16-bit samples; empty when it could not.
std::vector<int16_t> ffmpegsamples(const std::string& p, bool sox = false) {
  const std::string raw = p + ".raw";
  // Paths are single-quoted for the shell.
  const std::string cmd = sox ? "sox '" + p + "' -t s16 '" + raw + "'"
                              : "ffmpeg -v error -y -i '" + p + "' -f s16le '" + raw + "'";
  // Any failing command gives an empty vector, which callers assert against.
  if (apptest::shell(cmd).status != 0) return {};
  const std::string b = apptest::slurp(raw);
  // A trailing odd byte is dropped, and samples are copied in host byte order.
  std::vector<int16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

// The codecs players' WAV files use beside PCM decode exactly as an independent decoder does,
// sample for sample and to the same length. IMA ADPCM is checked against sox, which adds the step
// fractions as the IMA recommendation does (ffmpeg rounds them otherwise, a few units apart).
TEST_F(Wave, CompressedKindsDecodeAsTheReferenceDoes) {
  if (!apptest::havetool("ffmpeg") || !apptest::havetool("sox")) GTEST_SKIP() << "no ffmpeg or sox";
  struct Case {
    const char* codec;
    int channels;
    const char* extra;
    bool sox;
  };
  const Case cases[] = {
      {"pcm_mulaw", 1, "", false},
      {"pcm_alaw", 2, "", false},
      {"adpcm_ima_wav", 1, "", true},
      {"adpcm_ima_wav", 2, "", true},
      {"adpcm_ms", 1, "", false},
      {"adpcm_ms", 2, "", false},
      {"adpcm_ms", 2, "-block_size 256", false},
  };
  const std::string source = (dir_ / "music.wav").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codec << " " << c.channels << " " << c.extra);
    // The sound is regenerated for each case because the channel count differs between cases.
    apptest::writemusic(source, 11025 + 77, c.channels, 22050);
    const std::string p = (dir_ / "coded.wav").string();
    ASSERT_EQ(apptest::shell("ffmpeg -v error -y -i " + source + " -c:a " + c.codec + " " + c.extra + " " + p)
                  .status,
              0);
    // sox is used for IMA ADPCM and ffmpeg for the rest, as the comment above explains.
    const std::vector<int16_t> theirs = ffmpegsamples(p, c.sox);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(identify(p), AUREX_FORMAT_WAVE);
    SINFO* info = load(p);
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    EXPECT_EQ(info->timbres[0].numchannels, c.channels);
    EXPECT_EQ(info->timbres[0].samplerep, SREP_S16L_INT);
    EXPECT_EQ(interleaved(info), theirs);
    AUREX_freesinfo(info);
  }
  // Decoding every codec must raise no warning at all.
  EXPECT_TRUE(g_warnings.empty());
}

// ADPCM encoders pad the last block; the "fact" chunk says where the sound really ends.
TEST_F(Wave, AdpcmStopsWhereTheFactChunkSays) {
  Bytes body = fmtbody(0x11, 1, 8000, 4);
  body[12] = 36, body[13] = 0;  // block align: 4 header bytes and 8 groups of 8 samples
  // The first two bytes, 0x10 0x00, are the header sample, 16, which becomes frame 0.
  const Bytes block = {0x10, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x11, 0x22, 0x33, 0x44,
                       0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  Bytes two = block;
  two.insert(two.end(), block.begin(), block.end());
  Bytes fact;
  // The fact chunk body is a single 4-byte count of 40 frames.
  put(fact, 40, 4);
  SINFO* whole = load(write(riff({{"fmt ", body}, {"data", two}})));
  // The second load uses its own file name so that the first load's file is not overwritten.
  SINFO* cut = load(write(riff({{"fmt ", body}, {"fact", fact}, {"data", two}}), "fact.wav"));
  ASSERT_NE(whole, nullptr) << AUREX_lasterror();
  ASSERT_NE(cut, nullptr) << AUREX_lasterror();
  // One header sample plus 8 groups of 8 gives 65 frames a block, so two blocks give 130.
  EXPECT_EQ(whole->timbres[0].numsamples, 130);  // 65 frames a block
  ASSERT_EQ(cut->timbres[0].numsamples, 40);
  EXPECT_EQ(whole->timbres[0].samples[0][0], 16);
  // The trimmed sound must be an exact prefix of the untrimmed one, so the fact chunk only cuts
  // and never changes samples.
  EXPECT_TRUE(
      std::equal(cut->timbres[0].samples[0], cut->timbres[0].samples[0] + 40, whole->timbres[0].samples[0]));
  AUREX_freesinfo(whole);
  AUREX_freesinfo(cut);
}

// Files whose sizes were never filled in (written to a pipe), RF64 files, big-endian RIFX files
// and 12-bit files: all give back the sound they were made from.
TEST_F(Wave, EveryLayoutOfTheSameSoundReadsTheSame) {
  if (!apptest::havetool("ffmpeg") || !apptest::havetool("sox")) GTEST_SKIP() << "no ffmpeg or sox";
  const std::string source = (dir_ / "music.wav").string();
  apptest::writemusic(source, 4000, 2, 22050);
  // The reference samples are read through the wave reader itself from the plain file that
  // writemusic produces.
  SINFO* original = load(source);
  ASSERT_NE(original, nullptr);
  const std::vector<int16_t> expect = interleaved(original);
  AUREX_freesinfo(original);
  // A WAV whose RIFF and data sizes are 0, as some recorders leave them.
  Bytes zero = readfile(source);
  // This zeroes the RIFF size at offset 4 and the data size at offset 40, which assumes that the
  // source has the plain 44-byte header.
  for (int at : {4, 40}) std::fill(zero.begin() + at, zero.begin() + at + 4, 0);
  write(zero, "zero.wav");
  struct Case {
    const char* name;
    std::string make;
  };
  // The second pipe case adds a title through -metadata. The rf64 case forces the RF64 layout, and
  // the sox -B case writes big-endian samples. For the zero case the command "true" does nothing,
  // since zero.wav was written above.
  const Case cases[] = {
      {"pipe.wav", "ffmpeg -v error -i " + source + " -f wav - > " + (dir_ / "pipe.wav").string()},
      {"pipe_list.wav", "cat " + source + " | ffmpeg -v error -f wav -i - -f wav -metadata title=x - > " +
                            (dir_ / "pipe_list.wav").string()},
      {"rf64.wav", "ffmpeg -v error -i " + source + " -rf64 always " + (dir_ / "rf64.wav").string()},
      {"rifx.wav", "sox " + source + " -B " + (dir_ / "rifx.wav").string()},
      {"zero.wav", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(apptest::shell(c.make).status, 0);
    const std::string p = (dir_ / c.name).string();
    EXPECT_EQ(identify(p), AUREX_FORMAT_WAVE);
    SINFO* info = load(p);
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    EXPECT_EQ(info->timbres[0].samplerate, 22050);
    // Every layout must give exactly the reference samples, not merely similar ones.
    EXPECT_EQ(interleaved(info), expect);
    AUREX_freesinfo(info);
  }
  EXPECT_TRUE(g_warnings.empty());
}

TEST_F(Wave, NarrowAndBigEndianSamples) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<int16_t> expect;
  };
  Bytes twelve = fmtbody(1, 1, 8000, 12);
  twelve[12] = 2;  // each sample in two bytes, left-justified
  // The three 8-bit data bytes are odd in number, so riff appends a pad byte.
  Bytes rifx8 = makewav(1, 1, 8000, 8, {{"data", {0x00, 0x80, 0xFF}}});
  // The next lines turn the little-endian file into a big-endian one: "RIFX" replaces the magic
  // and each multi-byte field is byte-reversed in place.
  std::memcpy(rifx8.data(), "RIFX", 4);
  // These offsets hold 4-byte sizes: the RIFF size at 4, the format chunk size at 16 and the data
  // size at 40.
  for (size_t at : {size_t{4}, size_t{16}, size_t{40}})
    std::reverse(rifx8.begin() + at, rifx8.begin() + at + 4);
  // These offsets hold the 2-byte format tag at 20, the channel count at 22, the block align at 32
  // and the bits per sample at 34.
  for (size_t at : {size_t{20}, size_t{22}, size_t{32}, size_t{34}}) std::swap(rifx8[at], rifx8[at + 1]);
  // The sample rate at 24 and the byte rate at 28 are the remaining 4-byte fields.
  std::reverse(rifx8.begin() + 24, rifx8.begin() + 28);
  std::reverse(rifx8.begin() + 28, rifx8.begin() + 32);
  // The 12-bit bytes 0x10 0x12 read as 0x1210 unchanged, and 0xF0 0xFF as -16. For unsigned 8-bit
  // data, 0x00, 0x80 and 0xFF map to -32768, 0 and 127 * 256 = 32512.
  const Case cases[] = {
      {"s12", riff({{"fmt ", twelve}, {"data", {0x10, 0x12, 0xF0, 0xFF}}}), {0x1210, -16}},
      {"rifx_u8", rifx8, {-32768, 0, 32512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SINFO* info = load(write(c.file));
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    EXPECT_EQ(interleaved(info), c.expect);
    AUREX_freesinfo(info);
  }
}

// A sound holds four channels: five to eight are mixed down to stereo, each speaker to its side,
// and the player is told.
TEST_F(Wave, FiveToEightChannelsMixDownToStereo) {
  struct Case {
    int channels;
    int subtag;  // >= 0: extensible, with the mask below
    uint32_t mask;
    std::vector<int16_t> frame;
    int16_t left, right;
  };
  const Case cases[] = {
      // 5.1: FL FR FC LFE BL BR; the LFE is left out, the centre shared.
      {6, -1, 0, {10000, -10000, 2100, 30000, 4000, -4000}, 5929, -4699},
      // 7.1 with the side pair
      {8, -1, 0, {8000, 0, 0, 0, 0, 0, 8000, 0}, 4375, 0},
      // five channels named by an extensible mask: FL FR FC SL SR
      {5, 1, 0x607, {1000, 3000, 0, 7000, 5000}, 2464, 2707},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    // Cleared for each case, because each file must raise exactly one warning of its own.
    g_warnings.clear();
    Bytes data;
    // Two identical frames are written; only the second is checked.
    for (int frame = 0; frame < 2; ++frame)
      for (int16_t v : c.frame) put(data, static_cast<uint16_t>(v), 2);
    Bytes body = fmtbody(1, static_cast<uint16_t>(c.channels), 48000, 16, c.subtag);
    // The channel mask sits at body offset 20, after the extension size and the valid-bits field,
    // and replaces the zero that fmtbody wrote.
    if (c.subtag >= 0) gputle(body.data() + 20, c.mask, 4);
    SINFO* info = load(write(riff({{"fmt ", body}, {"data", data}})));
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    const STIMBRE& t = info->timbres[0];
    ASSERT_EQ(t.numchannels, 2);
    ASSERT_EQ(t.numsamples, 2);
    EXPECT_EQ(t.samples[0][1], c.left);
    EXPECT_EQ(t.samples[1][1], c.right);
    AUREX_freesinfo(info);
    // The warning names the original channel count.
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0],
              "The WAV file has " + std::to_string(c.channels) + " channels: mixed down to stereo.");
  }
}

// A file cut short, or whose data size claims more than follows, gives the frames it holds and a
// warning; the claim is never allocated.
TEST_F(Wave, CutFilesReadTheFramesPresentAndWarn) {
  // The data holds 13 bytes, three full stereo 16-bit frames plus one byte, so riff adds a pad
  // byte.
  Bytes claim = makewav(1, 2, 44100, 16, {{"data", Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}}});
  // This overwrites the data size at offset 40 with a huge claim.
  gputle(claim.data() + 40, 0x7FFFFFF0, 4);
  claim.pop_back();  // the pad byte: the file ends inside the fourth frame
  SINFO* info = load(write(claim));
  ASSERT_NE(info, nullptr) << AUREX_lasterror();
  // Only the three whole frames are returned; the lone trailing byte is dropped.
  EXPECT_EQ(interleaved(info), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  AUREX_freesinfo(info);
  ASSERT_EQ(g_warnings.size(), 1u);
  // The announced count is the claim divided by 4 bytes a frame: 0x7FFFFFF0 / 4 = 536870908.
  EXPECT_EQ(g_warnings[0],
            "The WAV file is cut short: reading the 3 sample frames present of 536870908 announced.");

  // ADPCM cut inside a block keeps the frames of that block's whole groups.
  if (!apptest::havetool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string source = (dir_ / "music.wav").string();
  apptest::writemusic(source, 3000, 2, 22050);
  const std::string p = (dir_ / "ima.wav").string();
  ASSERT_EQ(
      apptest::shell("ffmpeg -v error -y -i " + source + " -c:a adpcm_ima_wav -block_size 256 " + p).status,
      0);
  const std::vector<int16_t> full = ffmpegsamples(p, true);
  Bytes file = readfile(p);
  // Offset of the data chunk's body: the first "data" in the file plus 8 bytes for the id and
  // size.
  const size_t data = std::search(file.begin(), file.end(), "data", "data" + 4) - file.begin() + 8;
  // One whole block of 249 frames, then the headers and two 8-frame groups of the second.
  file.resize(data + 256 + 8 + 2 * 8);
  g_warnings.clear();
  info = load(write(file, "cut.wav"));
  ASSERT_NE(info, nullptr) << AUREX_lasterror();
  const std::vector<int16_t> got = interleaved(info);
  // The 17 frames from the second block are its header frame plus two groups of 8, so 266 frames
  // times 2 channels.
  ASSERT_EQ(got.size(), 2u * (249 + 17));
  // The frames kept must match the start of sox's decode of the uncut file.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin()));
  AUREX_freesinfo(info);
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_EQ(g_warnings[0],
            "The WAV file is cut short: reading the 266 sample frames present of 3237 announced.");
}

// Some writers give the format chunk 18 bytes but call it 16: the chunk walk then lands inside
// it, and the data chunk is looked for byte by byte from there.
TEST_F(Wave, FormatChunkLongerThanItsSizeSays) {
  Bytes b;
  put(b, "RIFF");
  put(b, 0, 4);
  put(b, "WAVE");
  put(b, "fmt ");
  // The chunk claims 16 bytes although 18 follow, so a walk by the stated size lands on the two
  // cbSize bytes and finds "data" two bytes later.
  put(b, 16, 4);
  const Bytes body = fmtbody(1, 1, 8000, 16);
  b.insert(b.end(), body.begin(), body.end());
  put(b, 0, 2);  // cbSize, not counted
  put(b, "data");
  put(b, 4, 4);
  put(b, 0x1234, 2);
  put(b, 0xFFFF, 2);
  // The RIFF size is filled in last, once the whole image is built.
  gputle(b.data() + 4, static_cast<uint32_t>(b.size() - 8), 4);
  SINFO* info = load(write(b));
  ASSERT_NE(info, nullptr) << AUREX_lasterror();
  // The samples 0x1234 and 0xFFFF read as 4660 and -1, showing the data chunk was found at its
  // real offset.
  EXPECT_EQ(interleaved(info), (std::vector<int16_t>{0x1234, -1}));
  AUREX_freesinfo(info);
}

}  // namespace
