// AIFF/AIFC module: the written layout, loops through INST and MARK, round trips of every written
// representation, the extra encodings read, and damaged files.
#include "quillon/formats/aiff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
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
// The format number of this module: load opens every file as it, and an AIFF file must also
// identify as it.
constexpr int kAiff = 0;

// Appends the low n bytes of v, most significant first; be(b, 0x1234, 2) appends 0x12 then 0x34,
// and be(b, 0, 6) appends six zeros.
void be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// push_back only: GCC 12 misreads insert into an empty vector at -O2.
void tag(Bytes& b, const char* t) {
  // Always copies four characters, so an id must be four long, as "raw " and "GSM " are written
  // with their space.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
}
// Copies more onto the end of b, byte by byte and in order.
void append(Bytes& b, const Bytes& more) {
  for (uint8_t x : more) b.push_back(x);
}

// A COMM body: channels, frames, bits, the rate as 80-bit extended, and an AIFC type if given.
Bytes comm(int channels, uint32_t frames, int bits, uint32_t rate, const char* type = nullptr) {
  // The reader takes the four bytes after these 18 as the AIFC type; the two zero bytes after the
  // type lie past what it reads.
  Bytes b;
  be(b, channels, 2);
  be(b, frames, 4);
  be(b, bits, 2);
  // k ends at the highest set bit of rate, which becomes the exponent 16383 + k and the top bit of
  // the mantissa: 22050 is 0x5622, k is 14, so the bytes are 0x400D then 0xAC440000, as
  // WrittenLayoutMatchesTheTable expects.
  int k = 31;
  while (!(rate >> k)) --k;
  be(b, 16383 + k, 2);
  be(b, rate << (31 - k), 4);
  // The low half of the 64-bit mantissa; whole rates never need it.
  be(b, 0, 4);
  if (type) {
    tag(b, type);
    b.push_back(0), b.push_back(0);
  }
  return b;
}

// A FORM of `type` holding `chunks` (id, body); sizes as stated unless a body is given a size.
Bytes form(const char* type, const std::vector<std::pair<std::string, Bytes>>& chunks) {
  // The FORM size is a placeholder until every chunk is in; the size bytes are then set to
  // everything after the first 8 bytes.
  Bytes b;
  tag(b, "FORM");
  be(b, 0, 4);
  tag(b, type);
  for (const auto& [id, body] : chunks) {
    tag(b, id.c_str());
    be(b, static_cast<uint32_t>(body.size()), 4);
    append(b, body);
    // An odd body gets a pad byte that its chunk size leaves out, matching the reader's step of
    // size + (size & 1).
    if (body.size() & 1) b.push_back(0);
  }
  const uint32_t size = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return b;
}

// Eight zero bytes of offset and block size come before the samples, as the reader skips them.
Bytes ssnd(const Bytes& samples) {
  Bytes b(8, 0);
  append(b, samples);
  return b;
}

// INST with a sustain loop of `mode` between markers 1 and 2.
Bytes inst(int mode) {
  // Base note 60, detune 0, notes 0 to 127, velocities 0 to 127 and a zero gain: the eight bytes
  // before the sustain loop.
  Bytes b = {60, 0, 0, 127, 0, 127, 0, 0};
  // Sustain play mode, begin marker id 1 and end marker id 2, at the body offsets 8, 10 and 12 the
  // reader takes them from.
  be(b, mode, 2), be(b, 1, 2), be(b, 2, 2);
  // A release loop of zeros brings the body to the 20 bytes the reader requires.
  be(b, 0, 6);
  return b;
}

// Two markers with ids 1 and 2, the ids that inst names, each 10 bytes: id, position, and a
// counted name of 3 characters.
Bytes mark(uint32_t begin, uint32_t end) {
  Bytes b;
  be(b, 2, 2);
  for (auto [id, pos] : {std::pair{1u, begin}, std::pair{2u, end}}) {
    be(b, id, 2), be(b, pos, 4);
    b.push_back(3);
    // tag copies the terminating zero as a fourth byte, and pop_back removes it again, so the
    // reader's step of 7 + 3 + 0 lands on the next marker.
    tag(b, "abc\0");  // "abc" and no pad: 1 + 3 is even
    b.pop_back();
  }
  return b;
}

// The warning callback is a lambda without captures, so the messages it records go to this global;
// each test and each case clears it before reading.
std::vector<std::string> g_warnings;

class Aiff : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at once out of each other's files.
    dir_ = fs::temp_directory_path() / ("aiff_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    g_warnings.clear();
    AUREX_setwarning([](const char* message) { g_warnings.emplace_back(message); });
  }
  void TearDown() override {
    // The callback is unset before the directory goes, so no later warning is recorded into a
    // finished test.
    AUREX_setwarning(nullptr);
    fs::remove_all(dir_);
  }

  // Every call writes the same in.aif, so a file stays valid only until the next write.
  std::string write(const Bytes& b) {
    const std::string p = (dir_ / "in.aif").string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
  }
  static Bytes readfile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Element 0 through the format table after identification; null after a failure.
  static SINFO* load(const std::string& p, int* identified = nullptr) {
    // Identification runs before the open, on the same handle, so the score tables see the file as
    // the format table would.
    gfile* f = gopen(p.c_str());
    if (!f) return nullptr;
    if (identified) *identified = AUREX_identify(f);
    SINSTANCE* inst = nullptr;
    SINFO* info = nullptr;
    if (AUREX_open(f, &inst, kAiff) > 0) {
      // An info that succeeds followed by a failed read still gives null, so callers see one
      // outcome for the whole load.
      if (AUREX_info(inst, &info, 0) && !AUREX_read(inst, info, 0)) {
        AUREX_freesinfo(info);
        info = nullptr;
      }
      AUREX_close(inst);
    }
    gclose(f);
    return info;
  }
  // The file at `p` reads as an AIFF file, every sample as ffmpeg decodes it.
  static void expectffmpegsamples(const std::string& p) {
    // ffmpeg decodes the file to raw 16-bit little-endian interleaved samples, the reference the
    // loop compares against.
    ASSERT_EQ(apptest::shell("ffmpeg -v error -y -i " + p + " -f s16le " + p + ".raw").status, 0);
    const std::string raw = apptest::slurp(p + ".raw");
    int format = -1;
    SINFO* info = load(p, &format);
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    EXPECT_EQ(format, kAiff);
    const STIMBRE& t = info->timbres[0];
    const int channels = t.numchannels;
    EXPECT_GT(t.numsamples, 0);
    // Each frame holds channels samples of 2 bytes, so the lengths must agree before samples are
    // compared.
    EXPECT_EQ(static_cast<size_t>(t.numsamples) * channels * 2, raw.size());
    for (int i = 0; i < t.numsamples * channels && static_cast<size_t>(2 * i + 2) <= raw.size(); ++i) {
      int16_t theirs;
      std::memcpy(&theirs, raw.data() + 2 * i, 2);
      // Raw sample i belongs to channel i % channels at frame i / channels; the first difference
      // stops the loop, so a bad decode gives one failure rather than thousands.
      if (t.samples[i % channels][i / channels] != theirs) {
        ADD_FAILURE() << "sample " << i << " differs";
        break;
      }
    }
    AUREX_freesinfo(info);
  }
  bool save(SINFO* info, Bytes* out) {
    const std::string p = (dir_ / "out.aif").string();
    gfile* f = gwopen(p.c_str());
    SINSTANCE* inst = nullptr;
    // wclose is called even after a failed write, and its result counts toward success; the file
    // is read back either way so failures can be inspected.
    bool ok = AUREX_create(f, &inst, kAiff) > 0 && AUREX_write(inst, info, 0);
    if (inst) ok = AUREX_wclose(inst) && ok;
    gclose(f);
    *out = readfile(p);
    return ok;
  }
  static SINFO* sound(int rep, int channels, int rate, int frames) {
    SINFO* info = AUREX_newsinfo();
    STIMBRE& t = info->timbres[0];
    t.samplerep = static_cast<int8_t>(rep);
    t.numchannels = static_cast<int8_t>(channels);
    t.samplerate = rate;
    t.numsamples = frames;
    EXPECT_EQ(AUREX_allocsamples(&t), 0);
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < frames; ++i)
        t.samples[c][i] = static_cast<int16_t>(15000 * std::sin(i * (0.01 + 0.004 * c)));
    return info;
  }

  fs::path dir_;
};

TEST_F(Aiff, WrittenLayoutMatchesTheTable) {
  // 1001 mono 8-bit frames: SSND size 1009 and a pad byte.
  SINFO* info = sound(SREP_S8_INT, 1, 22050, 1001);
  Bytes b;
  ASSERT_TRUE(save(info, &b)) << AUREX_lasterror();
  ASSERT_EQ(b.size(), 8u + 74 + 1001 + 1);
  EXPECT_EQ(ggetbe(&b[4], 4), 74u + 1001 + 1);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "AIFF");
  // COMM starts at 12, after the FORM header, so its size sits at 16, the bits field at 26 and the
  // rate at 28 to 38, and INST begins right after at 38.
  EXPECT_EQ(ggetbe(&b[16], 4), 18u);  // COMM
  EXPECT_EQ(ggetbe(&b[26], 2), 8u);   // bits
  const Bytes rate = {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 38), rate);
  EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "INST");
  EXPECT_EQ(std::string(b.begin() + 66, b.begin() + 70), "SSND");
  EXPECT_EQ(ggetbe(&b[70], 4), 1009u);
  EXPECT_EQ(b.back(), 0);
  AUREX_freesinfo(info);

  // AIFC for DVI, with the loop's MARK chunk.
  info = sound(SREP_DVI_INT, 2, 44100, 6000);
  info->timbres[0].loopstart = 1000;
  info->timbres[0].loopend = 4999;
  ASSERT_TRUE(save(info, &b)) << AUREX_lasterror();
  EXPECT_EQ(ggetbe(&b[4], 4), 94u + 42 + 6000);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "AIFC");
  EXPECT_EQ(ggetbe(&b[16], 4), 38u);
  EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "ADP4");
  // The compression name is counted: 14 characters, then a zero that makes 1 + 14 + 1 even, so
  // INST starts at 58.
  EXPECT_EQ(b[42], 14);
  EXPECT_EQ(std::string(b.begin() + 43, b.begin() + 58), std::string("DVI 4:1 ADPCM \0", 15));
  const size_t instat = 58;
  EXPECT_EQ(std::string(b.begin() + instat, b.begin() + instat + 4), "INST");
  // Offsets 8 to 13 of the INST body: play mode 1, begin marker 1, end marker 2.
  EXPECT_EQ(Bytes(b.begin() + instat + 16, b.begin() + instat + 22), (Bytes{0, 1, 0, 1, 0, 2}));
  const size_t markat = instat + 28;
  EXPECT_EQ(std::string(b.begin() + markat, b.begin() + markat + 4), "MARK");
  EXPECT_EQ(ggetbe(&b[markat + 12], 4), 1000u);
  EXPECT_EQ(std::string(b.begin() + markat + 17, b.begin() + markat + 25), "beg loop");
  // The end marker is written one past loopend, so 4999 is stored as 5000.
  EXPECT_EQ(ggetbe(&b[markat + 28], 4), 5000u);
  AUREX_freesinfo(info);
}

TEST_F(Aiff, RoundTripsEveryWrittenRepresentation) {
  for (int rep : {SREP_S16B_INT, SREP_S8_INT, SREP_DVI_INT}) {
    for (int channels : {1, 2}) {
      for (int rate : {8000, 22050, 44100, 48000}) {
        SCOPED_TRACE(testing::Message() << AUREX_samplerepshortname(rep) << " " << channels << " " << rate);
        // 6001 frames are odd, so mono DVI data is (6001 + 1) / 2 = 3001 bytes and the pad byte is
        // exercised on the way back in.
        SINFO* info = sound(rep, channels, rate, 6001);
        info->timbres[0].loopstart = 1000;
        info->timbres[0].loopend = 4999;
        Bytes b;
        ASSERT_TRUE(save(info, &b)) << AUREX_lasterror();
        int format = -1;
        SINFO* back = load((dir_ / "out.aif").string(), &format);
        ASSERT_NE(back, nullptr) << AUREX_lasterror();
        EXPECT_EQ(format, kAiff);
        const STIMBRE &t = info->timbres[0], &r = back->timbres[0];
        EXPECT_EQ(r.samplerep, rep);
        EXPECT_EQ(r.samplerate, rate);
        EXPECT_EQ(r.numsamples, 6001);
        EXPECT_EQ(r.loopstart, 1000);
        EXPECT_EQ(r.loopend, 4999);
        for (int c = 0; c < channels; ++c) {
          int worst = 0;
          for (int i = 0; i < 6001; ++i) worst = std::max(worst, std::abs(t.samples[c][i] - r.samples[c][i]));
          // 16-bit is lossless, 8-bit keeps the top byte so it can lose up to 255, and DVI is
          // lossy within this bound.
          EXPECT_LE(worst, rep == SREP_S16B_INT ? 0 : rep == SREP_S8_INT ? 255 : 2500) << c;
        }
        AUREX_freesinfo(back);
        AUREX_freesinfo(info);
      }
    }
  }
}

TEST_F(Aiff, ReadsTheEncodingsEditorsExport) {
  struct Case {
    const char* name;
    Bytes file;
    int rep;
    std::vector<int16_t> expect;
  };
  const Case cases[] = {
      {"12-bit",
       form("AIFF", {{"COMM", comm(1, 2, 12, 8000)}, {"SSND", ssnd({0x12, 0x30, 0xFF, 0xF0})}}),
       SREP_S16B_INT,
       {0x1230, -16}},
      {"24-bit",
       form("AIFF", {{"COMM", comm(1, 2, 24, 8000)}, {"SSND", ssnd({0x12, 0x34, 0x80, 0x80, 0x00, 0x00})}}),
       SREP_S16B_INT,
       {0x1235, -32768}},
      {"32-bit",
       form("AIFF", {{"COMM", comm(1, 1, 32, 8000)}, {"SSND", ssnd({0x7F, 0xFF, 0xFF, 0xFF})}}),
       SREP_S16B_INT,
       {32767}},
      {"sowt",
       form("AIFC", {{"COMM", comm(1, 2, 16, 8000, "sowt")}, {"SSND", ssnd({0x34, 0x12, 0x00, 0x80})}}),
       SREP_S16L_INT,
       {0x1234, -32768}},
      {"fl32",
       form("AIFC", {{"COMM", comm(1, 2, 32, 8000, "fl32")}, {"SSND", ssnd({0x3F, 0, 0, 0, 0xC0, 0, 0, 0})}}),
       SREP_S16B_INT,
       {16384, -32768}},
      {"NONE",
       form("AIFC", {{"COMM", comm(1, 1, 8, 8000, "NONE")}, {"SSND", ssnd({0x80})}}),
       SREP_S8_INT,
       {-32768}},
      {"fl64",
       form("AIFC", {{"COMM", comm(1, 2, 64, 8000, "fl64")},
                     {"SSND", ssnd({0xBF, 0xE0, 0, 0, 0, 0, 0, 0, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0})}}),
       SREP_S16B_INT,
       {-16384, 8192}},
      {"ulaw",
       form("AIFC", {{"COMM", comm(1, 3, 16, 8000, "ulaw")}, {"SSND", ssnd({0x00, 0x7F, 0xFF})}}),
       SREP_S16B_INT,
       {-32124, 0, 0}},
      {"alaw",
       form("AIFC", {{"COMM", comm(1, 3, 16, 8000, "alaw")}, {"SSND", ssnd({0xD5, 0x2A, 0x55})}}),
       SREP_S16B_INT,
       {8, -32256, -8}},
      // Types that fix the sample size whatever COMM says.
      {"in24",
       form("AIFC",
            {{"COMM", comm(1, 2, 0, 8000, "in24")}, {"SSND", ssnd({0x12, 0x34, 0x00, 0x80, 0x00, 0x00})}}),
       SREP_S16B_INT,
       {0x1234, -32768}},
      {"in32",
       form("AIFC", {{"COMM", comm(1, 1, 16, 8000, "in32")}, {"SSND", ssnd({0x7F, 0xFF, 0xFF, 0xFF})}}),
       SREP_S16B_INT,
       {32767}},
      {"raw (offset binary)",
       form("AIFC", {{"COMM", comm(1, 3, 16, 8000, "raw ")}, {"SSND", ssnd({0x00, 0x80, 0xFF})}}),
       SREP_S8_INT,
       {-32768, 0, 32512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.file;
    // aiff_identify refuses files under 50 bytes; the zeros land after the size the FORM states,
    // so the chunk walk never reaches them.
    file.resize(std::max<size_t>(file.size(), 50));  // identify wants 50 bytes
    int format = -1;
    SINFO* info = load(write(file), &format);
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    EXPECT_EQ(format, kAiff);
    const STIMBRE& t = info->timbres[0];
    EXPECT_EQ(t.samplerep, c.rep);
    EXPECT_EQ(std::vector<int16_t>(t.samples[0], t.samples[0] + t.numsamples), c.expect);
    AUREX_freesinfo(info);
  }
}

// Only mode 1 (forward) gives a loop; modes 0 and 2 read as no loop, and the end marker 60 becomes
// loopend 59.
TEST_F(Aiff, LoopsOnlyFromAForwardSustainLoop) {
  const Bytes data(200, 0);
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    SINFO* info = load(write(form("AIFF", {{"MARK", mark(10, 60)},
                                           {"COMM", comm(1, 100, 16, 22050)},
                                           {"INST", inst(mode)},
                                           {"SSND", ssnd(data)}})));
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    EXPECT_EQ(info->timbres[0].loopstart, mode == 1 ? 10 : -1);
    EXPECT_EQ(info->timbres[0].loopend, mode == 1 ? 59 : -1);
    AUREX_freesinfo(info);
  }
  // An empty or backward forward loop plays nothing: the sound reads without it.
  for (auto [begin, end] : {std::pair{60u, 60u}, std::pair{60u, 10u}}) {
    SCOPED_TRACE(testing::Message() << begin << ".." << end);
    SINFO* info = load(write(form("AIFF", {{"MARK", mark(begin, end)},
                                           {"COMM", comm(1, 100, 16, 22050)},
                                           {"INST", inst(1)},
                                           {"SSND", ssnd(data)}})));
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    EXPECT_EQ(info->timbres[0].loopstart, -1);
    EXPECT_EQ(info->timbres[0].loopend, -1);
    AUREX_freesinfo(info);
  }
  // "User" application data is kept whole, other signatures are not.
  Bytes user = {'U', 's', 'e', 'r', 1, 2, 3};
  SINFO* info = load(write(form("AIFF", {{"APPL", user},
                                         {"APPL", {'a', 'b', 'c', 'd', 9}},
                                         {"COMM", comm(1, 1, 16, 22050)},
                                         {"SSND", ssnd({0, 0})}})));
  ASSERT_NE(info, nullptr) << AUREX_lasterror();
  const STIMBRE& t = info->timbres[0];
  ASSERT_EQ(t.userdatasize[3], 7);
  EXPECT_EQ(std::memcmp(t.userdata[3], user.data(), 7), 0);
  EXPECT_EQ(t.userdata[2], nullptr);
  AUREX_freesinfo(info);
}

TEST_F(Aiff, DamagedFilesFailWithTheirMessage) {
  const Bytes data(200, 0);
  Bytes commpast = form("AIFF", {{"COMM", comm(1, 100, 16, 22050)}, {"SSND", ssnd(data)}});
  // Byte 16 is the top byte of COMM's size, which now states at least 0x7F000000 bytes, more than
  // the file holds.
  commpast[16] = 0x7F;  // COMM size past the end of the file
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  const Case cases[] = {
      {"comm past end", commpast, "Corrupt AIFF file."},

      {"7 bits", form("AIFF", {{"COMM", comm(1, 100, 7, 22050)}, {"SSND", ssnd(data)}}),
       "Unsupported bitspersample in AIFF importer."},
      {"40 bits", form("AIFF", {{"COMM", comm(1, 100, 40, 22050)}, {"SSND", ssnd(data)}}),
       "Unsupported bitspersample in AIFF importer."},
      {"loop outside",
       form("AIFF", {{"COMM", comm(1, 100, 16, 22050)},
                     {"INST", inst(1)},
                     {"MARK", mark(10, 101)},
                     {"SSND", ssnd(data)}}),
       "AIFF loop marker lies outside the sound."},
      {"rate", form("AIFF", {{"COMM", comm(1, 100, 16, 999)}, {"SSND", ssnd(data)}}),
       "Unsupported sample rate in AIFF importer."},

      {"no ssnd", form("AIFF", {{"COMM", comm(1, 100, 16, 22050)}, {"ANNO", Bytes(40)}}),
       "Couldn't find the SSND chunk."},
      {"qcelp", form("AIFC", {{"COMM", comm(1, 100, 16, 8000, "Qclp")}, {"SSND", ssnd(data)}}),
       "Unsupported AIFC compression (QCELP)"},
      {"other aifc", form("AIFC", {{"COMM", comm(1, 100, 16, 22050, "xyz1")}, {"SSND", ssnd(data)}}),
       "Unsupported AIFC compression (xyz1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(write(c.file)), nullptr);
    EXPECT_STREQ(AUREX_lasterror(), c.message);
  }
  // An AIFC type this module does not read is still an AIFC file: info names the type.
  int format = -1;
  // aiff_identify scores an unreadable AIFC type 1 instead of 0, so the file still identifies as
  // this module and the failure comes from info with its message.
  load(write(cases[std::size(cases) - 1].file), &format);
  EXPECT_EQ(format, kAiff);
}

// Empty chunks that tag writers leave behind are passed over, by info and read alike.
TEST_F(Aiff, EmptyChunksArePassedOver) {
  // The big-endian 16-bit samples 0x1234 and 0x8000, that is -32768.
  const Bytes data = {0x12, 0x34, 0x80, 0x00};
  // The walk skips an empty chunk before looking at its id, so an empty INST or MARK is never held
  // to its usual size.
  for (const char* id : {"ANNO", "APPL", "MARK", "INST", "NAME"}) {
    SCOPED_TRACE(id);
    SINFO* info =
        load(write(form("AIFF", {{"COMM", comm(1, 2, 16, 22050)}, {id, {}}, {"SSND", ssnd(data)}})));
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    const STIMBRE& t = info->timbres[0];
    EXPECT_EQ(std::vector<int16_t>(t.samples[0], t.samples[0] + t.numsamples),
              (std::vector<int16_t>{0x1234, -32768}));
    EXPECT_EQ(t.loopstart, -1);
    AUREX_freesinfo(info);
  }
}

// A file cut short, or whose COMM announces more frames than its sound holds, gives the frames
// present and a warning; a loop is kept within them.
TEST_F(Aiff, CutFilesReadTheFramesPresentAndWarn) {
  Bytes data;
  for (int i = 0; i < 100; ++i) be(data, static_cast<uint32_t>(i * 100), 2);
  Bytes cut = form(
      "AIFF",
      {{"COMM", comm(1, 100, 16, 22050)}, {"INST", inst(1)}, {"MARK", mark(10, 90)}, {"SSND", ssnd(data)}});
  // The SSND body was 8 + 200 bytes and is last; cutting 141 leaves 67, and 67 - 8 = 59 bytes hold
  // 29 whole 16-bit frames.
  cut.resize(cut.size() - 141);  // 29 frames and a half are left
  struct Case {
    const char* name;
    Bytes file;
    int frames, channels, loopstart, loopend;
    const char* warning;
  };
  const Case cases[] = {
      {"claim", form("AIFF", {{"COMM", comm(2, 100, 16, 22050)}, {"SSND", ssnd(data)}}), 50, 2, -1, -1,
       "The AIFF file is cut short: reading the 50 sample frames present of 100 announced."},
      {"cut", cut, 29, 1, 10, 28,
       "The AIFF file is cut short: reading the 29 sample frames present of 100 announced."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_warnings.clear();
    SINFO* info = load(write(c.file));
    ASSERT_NE(info, nullptr) << AUREX_lasterror();
    const STIMBRE& t = info->timbres[0];
    ASSERT_EQ(t.numsamples, c.frames);
    ASSERT_EQ(t.numchannels, c.channels);
    for (int i = 0; i < c.frames * c.channels; ++i)
      EXPECT_EQ(t.samples[i % c.channels][i / c.channels], i * 100);
    EXPECT_EQ(t.loopstart, c.loopstart);
    EXPECT_EQ(t.loopend, c.loopend);
    AUREX_freesinfo(info);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], c.warning);
  }
}

// G.711, 64-bit float, offset binary and IMA AIFC files decode as an independent decoder does.
TEST_F(Aiff, CompandedAndDoubleAifcMatchTheReference) {
  if (!apptest::havetool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string source = (dir_ / "music.wav").string();
  // 5000 stereo frames at 22050 Hz, which ffmpeg then encodes with each codec in turn into AIFC.
  apptest::writemusic(source, 5000, 2, 22050);
  for (const char* codec : {"pcm_mulaw", "pcm_alaw", "pcm_f64be", "pcm_u8", "adpcm_ima_qt"}) {
    SCOPED_TRACE(codec);
    const std::string p = (dir_ / "coded.aifc").string();
    ASSERT_EQ(apptest::shell("ffmpeg -v error -y -i " + source + " -c:a " + codec + " -f aiff " + p).status,
              0);
    expectffmpegsamples(p);
  }
}

// The GSM and MACE sound of old Macintosh files is read through the movie libraries, as ffmpeg reads
// it. MACE has no encoder at hand: any bytes are MACE packets.
TEST_F(Aiff, GsmAndMaceAifcDecodeAsTheMovieLibrariesDo) {
  if (!apptest::havetool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string source = (dir_ / "speech.wav").string();
  const std::string gsmraw = (dir_ / "speech.gsm").string();
  apptest::writemusic(source, 8000, 1, 8000);
  ASSERT_EQ(apptest::shell("ffmpeg -v error -y -i " + source + " -c:a libgsm -f gsm " + gsmraw).status, 0);
  const std::string gsm = apptest::slurp(gsmraw);
  Bytes noise(3000);
  uint32_t seed = 12345;
  // A fixed seed makes the same bytes on every run; each step keeps the top byte of the state.
  for (uint8_t& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"GSM", form("AIFC", {{"COMM", comm(1, static_cast<uint32_t>(gsm.size() / 33), 16, 8000, "GSM ")},
                            {"SSND", ssnd(Bytes(gsm.begin(), gsm.end()))}})},
      {"MACE 3:1", form("AIFC", {{"COMM", comm(1, 1500, 8, 22050, "MAC3")}, {"SSND", ssnd(noise)}})},
      {"MACE 6:1 stereo", form("AIFC", {{"COMM", comm(2, 1500, 8, 22050, "MAC6")}, {"SSND", ssnd(noise)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectffmpegsamples(write(c.file));
  }
}

// A loop the sound cannot hold (from a bank, say) is never written as markers the reader refuses.
TEST_F(Aiff, LoopsPastTheSoundAreKeptWithinIt) {
  struct Case {
    int32_t loopstart, loopend;
    int32_t readstart, readend;
  };
  // The writer clamps loopend to the last frame, 99, and leaves out a loop starting at 120 past
  // the 100 frames, which reads back as -1.
  const Case cases[] = {{10, INT32_MAX, 10, 99}, {10, 150, 10, 99}, {120, 150, -1, -1}, {10, 99, 10, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loopstart << ".." << c.loopend);
    SINFO* info = sound(SREP_S16B_INT, 1, 22050, 100);
    info->timbres[0].loopstart = c.loopstart;
    info->timbres[0].loopend = c.loopend;
    Bytes out;
    ASSERT_TRUE(save(info, &out)) << AUREX_lasterror();
    AUREX_freesinfo(info);
    SINFO* back = load(write(out));
    ASSERT_NE(back, nullptr) << AUREX_lasterror();
    EXPECT_EQ(back->timbres[0].loopstart, c.readstart);
    EXPECT_EQ(back->timbres[0].loopend, c.readend);
    AUREX_freesinfo(back);
  }
}

}  // namespace
