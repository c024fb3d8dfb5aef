// SND patches and banks: layout, sharing, the writer's rules, round trips through every bank
// module, and the reader's defences against corrupt files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "quillon/formats/consoletest.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/aurex.h"

namespace {

using namespace consoletest;

// Tests for the SND bank and patch modules. Each test builds `Sound` objects, writes them with
// `writefile` into a byte buffer, and checks header fields at fixed offsets. The fields checked
// are the magic at 0, the version at 4, the element count at 6, the loaded area's offset at 8 and
// size at 12, and the offset table from 20. Tests then read the elements back through `Opened`, or
// patch single bytes to corrupt the file. The helpers `word`, `occurrences` and `fixedvalue`
// locate values without parsing the format. Each failure check compares `AUREX_lasterror()` right
// after the failing call, since that message is the only state the tests inspect besides the
// bytes.
const int kPcBank = formatnamed("pcbank");
const int kPsxBank = formatnamed("psxbank");
const int kN64Bank = formatnamed("n64bank");
const int kMacBank = formatnamed("macbank");
const int kPs2Bank = formatnamed("ps2bank");

uint32_t word(const Bytes& b, size_t at, bool big) {
  // `big` picks the byte order, so the same offsets serve the little-endian "BNKl" and big-endian
  // "BNKb" files.
  return big ? ggetbe(&b[at], 4) : ggetle(&b[at], 4);
}

size_t occurrences(const Bytes& hay, const uint8_t* needle, size_t n) {
  // Counts overlapping matches at every byte position; a needle longer than `hay` gives 0.
  size_t count = 0;
  for (size_t i = 0; i + n <= hay.size(); ++i)
    if (std::memcmp(&hay[i], needle, n) == 0) ++count;
  return count;
}

// Finds the first fixed 4-byte value of `tag` after position `from`.
size_t fixedvalue(const Bytes& f, uint8_t tag, size_t from) {
  // Scans byte by byte for `tag` followed by a length byte of 4, without walking the tag
  // structure. The bound `i + 6` keeps the whole value inside `f`. The returned offset is at least
  // 2, so 0 can only mean not found.
  for (size_t i = from; i + 6 <= f.size(); ++i)
    if (f[i] == tag && f[i + 1] == 4) return i + 2;
  return 0;
}

// Gives the sound a scaling table, a three-point envelope and some instrument fields.
void decorate(STIMBRE& t, uint8_t seed) {
  // A 128-byte buffer whose bytes are `seed + 3*i` truncated to 8 bits, so different seeds give
  // different tables.
  t.paramblock[0] = galloc(128);
  for (int i = 0; i < 128; ++i) static_cast<uint8_t*>(t.paramblock[0])[i] = uint8_t(seed + 3 * i);
  // Three matches the three envelope rows filled below; the writer refuses 9 with an envelope
  // error.
  t.instH = 3;
  for (int i = 0; i < 3; ++i) {
    // With seed 7, row 2 is {3007, 98}, the values the sharing test expects back.
    t.envelope[i][0] = 1000 * (i + 1) + seed;
    t.envelope[i][1] = 100 - i;
  }
  t.pan = 10;
  t.volume = 90;
  t.rootnote = 48;
  t.reverb = 20;
}

TEST(SndBank, IdenticalElementsShareTablesAndSamples) {
  // `a` and `b` are identical after decoration; `c` takes an extra argument and is checked for its
  // own copy of samples.
  Sound a(SREP_S16L_BLK, 1, 22050, 500), b(SREP_S16L_BLK, 1, 22050, 500), c(SREP_S16L_BLK, 1, 22050, 500, 2);
  decorate(a.t(), 7);
  decorate(b.t(), 7);
  decorate(c.t(), 9);
  const Bytes two = writefile(kPcBank, {a.info, b.info});
  ASSERT_FALSE(two.empty()) << AUREX_lasterror();
  const Bytes one = writefile(kPcBank, {a.info});
  // Field 12 is the loaded area's size. It is equal for one and two elements only if the second
  // element adds no new sample data.
  EXPECT_EQ(word(two, 12, false), word(one, 12, false)) << "one sample block for both";
  // An offset-table entry is relative to its own position, so element 0 starts at `20 + word(20)`
  // and element 1 at `24 + word(24)`. Tag 0x88 holds the sample data offset.
  const size_t d0 = fixedvalue(two, 0x88, 20 + word(two, 20, false));
  const size_t d1 = fixedvalue(two, 0x88, 24 + word(two, 24, false));
  EXPECT_NE(d0, d1);
  // Distinct field positions holding equal values mean both elements point at one sample block.
  EXPECT_EQ(ggetbe(&two[d0], 4), ggetbe(&two[d1], 4));
  EXPECT_EQ(occurrences(two, static_cast<uint8_t*>(a.t().paramblock[0]), 128), 1u);
  // 1000 bytes are 500 16-bit mono samples.
  EXPECT_EQ(occurrences(two, reinterpret_cast<const uint8_t*>(a.t().samples[0]), 1000), 1u);
  const Bytes three = writefile(kPcBank, {a.info, b.info, c.info});
  EXPECT_EQ(occurrences(three, reinterpret_cast<const uint8_t*>(c.t().samples[0]), 1000), 1u);

  Opened o(two, kPcBank);
  ASSERT_EQ(o.elements, 2);
  for (int e = 0; e < 2; ++e) {
    SINFO* back = o.read(e);
    ASSERT_NE(back, nullptr) << AUREX_lasterror();
    const STIMBRE& t = back->timbres[0];
    EXPECT_EQ(0, std::memcmp(t.paramblock[0], a.t().paramblock[0], 128));
    EXPECT_EQ(t.envelope[2][0], 3007);
    EXPECT_EQ(t.envelope[2][1], 98);
    EXPECT_EQ(t.pan, 10);
    EXPECT_EQ(t.volume, 90);
    EXPECT_EQ(t.rootnote, 48);
    EXPECT_EQ(t.reverb, 20);
    EXPECT_EQ(0, std::memcmp(t.samples[0], a.t().samples[0], 1000));
    AUREX_freesinfo(back);
  }
}

TEST(SndBank, EmptyElementsBetweenUsedOnes) {
  Sound a(SREP_S16L_BLK, 1, 22050, 100), b(SREP_S16L_BLK, 2, 11025, 50);
  // Indexes 0 and 5 leave elements 1 to 4 empty; the count becomes 6, one past the highest index.
  const Bytes f = writefile(kPcBank, {a.info, b.info}, nullptr, {0, 5});
  ASSERT_FALSE(f.empty()) << AUREX_lasterror();
  EXPECT_EQ(0, std::memcmp(f.data(), "BNKl", 4));
  EXPECT_EQ(f[4], 4);
  EXPECT_EQ(ggetle(&f[6], 2), 6u);
  // Empty elements keep a zero offset-table entry.
  for (int e = 1; e <= 4; ++e) EXPECT_EQ(word(f, 20 + 4 * e, false), 0u) << e;
  EXPECT_EQ(word(f, 8, false) + word(f, 12, false), f.size()) << "the loaded area runs to the end";
  // The loaded area starts on a 16-byte boundary.
  EXPECT_EQ(word(f, 8, false) % 16, 0u);
  Opened o(f, kPcBank);
  EXPECT_EQ(o.identify(), kPcBank);
  ASSERT_EQ(o.elements, 6);
  EXPECT_EQ(o.read(3), nullptr);
  EXPECT_STREQ(AUREX_lasterror(), "Can't read empty bank element.");
  // An index at or past the count gives the same message as an empty element.
  EXPECT_EQ(o.read(6), nullptr);
  EXPECT_STREQ(AUREX_lasterror(), "Can't read empty bank element.");
  SINFO* five = o.read(5);
  ASSERT_NE(five, nullptr) << AUREX_lasterror();
  EXPECT_EQ(five->timbres[0].numchannels, 2);
  EXPECT_EQ(five->timbres[0].samplerate, 11025);
  // 100 bytes are the 50 16-bit samples of channel 1.
  EXPECT_EQ(0, std::memcmp(five->timbres[0].samples[1], b.t().samples[1], 100));
  AUREX_freesinfo(five);
}

TEST(SndBank, EveryModuleRoundTripsWhatItReadsAndWrites) {
  struct Case {
    int format;
    bool big;
    std::vector<int> reps;
  };
  // `big` gives the expected magic: the N64 and Mac modules write "BNKb", the others "BNKl".
  const Case cases[] = {
      {kPcBank, false, {SREP_S16L_BLK, SREP_S8_BLK, SREP_QVXA_BLK, SREP_PL_BLK, SREP_LAYER1}},
      {kPsxBank, false, {SREP_VAG_BLK}},
      {kN64Bank, true, {SREP_S16B_BLK, SREP_PL_BLK}},
      {kMacBank, true, {SREP_S8_BLK, SREP_S16B_BLK, SREP_QVXA_BLK, SREP_PL_BLK}},
      {kPs2Bank, false, {SREP_VAG_BLK, SREP_QVXA_BLK, SREP_PL_BLK, SREP_S16L_BLK, SREP_LAYER1, SREP_LAYER2}},
  };
  for (const Case& c : cases) {
    for (const int rep : c.reps) {
      // MPEG and the Parlet speech codec are checked for their framing, not their fidelity.
      const bool framed = rep == SREP_LAYER1 || rep == SREP_LAYER2 || rep == SREP_PL_BLK;
      const int channels = framed ? 1 : 2;
      // Framed reps use mono at 44100 Hz with 4608 samples; the others are stereo at 22050 Hz with
      // 2800 samples.
      Sound s(rep, channels, framed ? 44100 : 22050, framed ? 4608 : 2800);
      s.t().loopstart = 280;
      // The loop runs from sample 280 to the last sample and must survive every module unchanged.
      s.t().loopend = s.t().numsamples - 1;
      s.t().playloc = rep == SREP_VAG_BLK ? 8 : 4;  // PS2: only VAG plays from sound memory
      const Bytes f = writefile(c.format, {s.info});
      ASSERT_FALSE(f.empty()) << c.format << " " << rep << " " << AUREX_lasterror();
      EXPECT_EQ(0, std::memcmp(f.data(), c.big ? "BNKb" : "BNKl", 4));
      Opened o(f, c.format);
      EXPECT_EQ(o.identify(), c.format) << c.format;
      SINFO* back = o.read(0);
      ASSERT_NE(back, nullptr) << c.format << " " << rep << " " << AUREX_lasterror();
      const STIMBRE& t = back->timbres[0];
      EXPECT_EQ(t.samplerep, rep);
      EXPECT_EQ(t.numchannels, channels);
      EXPECT_EQ(t.numsamples, s.t().numsamples);
      EXPECT_EQ(t.loopstart, 280) << rep;
      EXPECT_EQ(t.loopend, s.t().numsamples - 1) << rep;
      // Only 16-bit PCM is compared byte for byte (`numsamples * 2` bytes per channel). Other
      // unframed reps must reach 20 dB SNR. For framed reps the `!framed` condition skips the
      // sample check entirely.
      const bool exact = rep == SREP_S16L_BLK || rep == SREP_S16B_BLK;
      for (int ch = 0; ch < channels && !framed; ++ch) {
        if (exact)
          EXPECT_EQ(0, std::memcmp(t.samples[ch], s.t().samples[ch], size_t(t.numsamples) * 2));
        else
          EXPECT_GT(snrdb(s.t().samples[ch], t.samples[ch], t.numsamples), 20.0) << c.format << " " << rep;
      }
      AUREX_freesinfo(back);
    }
  }
}

TEST(SndBank, N64BlocksCarryTheirCodebook) {
  // 1000 mono samples encoded as 63 nine-byte blocks.
  Sound s(SREP_N64_BLK, 1, 22050, 1000);
  const Bytes f = writefile(kN64Bank, {s.info});
  ASSERT_FALSE(f.empty()) << AUREX_lasterror();
  const uint32_t data = ggetbe(&f[8], 4);
  // 63 * 9 = 567 bytes, padded to the next multiple of 16: 567 + 16 - 7 = 576.
  EXPECT_EQ(f.size() - data, size_t(63 * 9 + 16 - (63 * 9) % 16));
  Opened o(f, kN64Bank);
  SINFO* info = nullptr;
  // The header can be described even though its samples can't be decoded, so `AUREX_info` succeeds
  // while `AUREX_read` fails.
  ASSERT_TRUE(AUREX_info(o.inst, &info, 0)) << AUREX_lasterror();
  EXPECT_EQ(info->timbres[0].samplerep, SREP_N64_BLK);
  EXPECT_FALSE(AUREX_read(o.inst, info, 0));
  EXPECT_STREQ(AUREX_lasterror(), "Unsupported sample import format.");
  AUREX_freesinfo(info);
  // The side data block (tag 0x98) holds the 128-byte book.
  bool found = false;
  // The search runs from the offset table up to the loaded area's start, where element data lies;
  // a 0x98 tag with length 128 marks the book.
  for (size_t i = 24; i + 2 < data && !found; ++i) found = f[i] == 0x98 && f[i + 1] == 128;
  EXPECT_TRUE(found);
}

TEST(SndBank, Ps2PlayLocations) {
  Sound mainvag(SREP_VAG_BLK, 1, 22050, 100);
  mainvag.t().playloc = 4;
  int r = -1;
  // `writefile` stores the module's result in `r`; 0 means the write was refused.
  writefile(kPs2Bank, {mainvag.info}, &r);
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(AUREX_lasterror(), "SND PS2 bank files with maincpu play location can't use VAG samplerep.");

  // Sound memory forces VAG; the main memory blocks come first and the loaded area starts after them.
  Sound spu(SREP_S16L_BLK, 1, 22050, 280), cpu(SREP_S16L_BLK, 1, 22050, 300, 3);
  // Play location 0 is read back as 8 with VAG samples, so sound memory forces the VAG rep.
  spu.t().playloc = 0;
  cpu.t().playloc = 4;
  const Bytes f = writefile(kPs2Bank, {spu.info, cpu.info});
  ASSERT_FALSE(f.empty()) << AUREX_lasterror();
  Opened o(f, kPs2Bank);
  SINFO* e0 = o.read(0);
  SINFO* e1 = o.read(1);
  ASSERT_TRUE(e0 && e1) << AUREX_lasterror();
  EXPECT_EQ(e0->timbres[0].samplerep, SREP_VAG_BLK);
  EXPECT_EQ(e0->timbres[0].playloc, 8);
  EXPECT_EQ(e1->timbres[0].playloc, 4);
  // Yields 0 when the 600 raw bytes of `cpu` appear anywhere in the file, so main memory blocks
  // keep raw PCM.
  const size_t cpuat = occurrences(f, reinterpret_cast<const uint8_t*>(cpu.t().samples[0]), 600) ? 0 : 1;
  EXPECT_EQ(cpuat, 0u);
  const uint32_t loaded = ggetle(&f[8], 4);
  // 600 bytes padded to 608, the next multiple of 16, so the block's data sits 608 bytes before
  // the loaded area.
  EXPECT_EQ(0, std::memcmp(&f[loaded - 608], cpu.t().samples[0], 600)) << "main memory block ends at field 8";
  EXPECT_EQ(loaded + ggetle(&f[12], 4), f.size());
  AUREX_freesinfo(e0);
  AUREX_freesinfo(e1);
}

TEST(SndBank, WriterRefusals) {
  Sound mono(SREP_S16L_BLK, 1, 22050, 10), stereo(SREP_S16L_BLK, 2, 22050, 10);
  // Spatialization 0x40 on a stereo sound triggers the mono-only refusal expected in the first
  // case.
  stereo.t().spatialization = 0x40;
  struct Case {
    std::vector<SINFO*> sounds;
    std::vector<int> indexes;
    const char* message;
  };
  const Case cases[] = {
      {{stereo.info}, {0}, "Forced Dolby or DS3D render mode requires mono samples."},
      {{mono.info, mono.info}, {3, 3}, "An attempt to write to the same sinfo index was made."},
      {{mono.info}, {512}, "Bank element 512 is outside the valid range 0..511."},
      {{mono.info}, {-1}, "Bank element -1 is outside the valid range 0..511."},
      {{}, {}, "No patches in bank to write."},
  };
  for (const Case& c : cases) {
    int r = -1;
    writefile(kPcBank, c.sounds, &r, c.indexes);
    EXPECT_EQ(r, 0) << c.message;
    EXPECT_STREQ(AUREX_lasterror(), c.message);
  }
  mono.t().instH = 9;
  int r = -1;
  writefile(kPcBank, {mono.info}, &r);
  // `r` is not checked here; only the message is.
  EXPECT_STREQ(AUREX_lasterror(), "Envelope array to small for storage.");
}

TEST(SndBank, CorruptBanksFailWithAMessage) {
  Sound s(SREP_S16L_BLK, 1, 22050, 100);
  decorate(s.t(), 1);
  const Bytes f = writefile(kPcBank, {s.info});
  ASSERT_FALSE(f.empty());
  // Element 0's start; the three tag searches begin there so that header bytes can't match.
  const size_t element = 20 + word(f, 20, false);
  const size_t table = fixedvalue(f, 0x12, element);
  const size_t envelope = fixedvalue(f, 0x19, element);
  const size_t data = fixedvalue(f, 0x88, element);
  ASSERT_TRUE(table && envelope && data);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    // Offset-table entries are little-endian; values inside the element are big-endian.
    bool big;  // the value's byte order in the file
    const char* message;
  };
  const Case cases[] = {
      {"element offset past the end", 20, 100000, false, "Bank element offset lies outside the file."},
      {"element pointing into another one", 20, 1, false, "Corrupt SND bank file."},
      {"element pointing at its own entry", 20, 0, false, "Can't read empty bank element."},
      {"scaling table past the end", table, 100000, true, "Couldn't seek to scaling table."},
      {"scaling table running over the end", table, uint32_t(f.size() - table - 64), true,
       "Couldn't read scaling table."},
      {"envelope past the end", envelope, 100000, true, "Couldn't seek to envelope offset."},
      {"sample data past the end", data, uint32_t(f.size() - 100), true,
       "Sample data of the bank element lies outside the file."},
      {"sample data before the file", data, 0xFFFFFF00u, true,
       "Sample data of the bank element lies outside the file."},
  };
  for (const Case& c : cases) {
    Bytes bad = f;
    (c.big ? gputbe : gputle)(&bad[c.at], c.value, 4);
    Opened o(bad, kPcBank);
    EXPECT_EQ(o.read(0), nullptr) << c.what;
    EXPECT_STREQ(AUREX_lasterror(), c.message) << c.what;
  }
  {
    Bytes bad = f;
    // 513 exceeds the 512-element limit, so opening already fails and no elements are reported.
    gputle(&bad[6], 513, 2);
    Opened o(bad, kPcBank);
    EXPECT_EQ(o.elements, 0);
    EXPECT_STREQ(AUREX_lasterror(), "SND bank files can hold at most 512 elements.");
  }
  {
    // Nine envelope points: tag 0x09 comes before the envelope reference.
    Bytes bad = f;
    for (size_t i = element + 4; i + 2 < bad.size(); ++i) {
      // Tag 0x09 with length 1 and value 3 is the written envelope point count; 9 points don't fit
      // the envelope array.
      if (bad[i] == 0x09 && bad[i + 1] == 1 && bad[i + 2] == 3) {
        bad[i + 2] = 9;
        break;
      }
    }
    Opened o(bad, kPcBank);
    EXPECT_EQ(o.read(0), nullptr);
    EXPECT_STREQ(AUREX_lasterror(), "Envelope array to small for storage.");
  }
  {
    // Two references to the same table slot.
    Bytes bad = f;
    // Two bytes before the 0x19 value is its tag byte; making it 0x12 gives the element two
    // scaling-table references.
    bad[fixedvalue(f, 0x19, element) - 2] = 0x12;
    Opened o(bad, kPcBank);
    EXPECT_EQ(o.read(0), nullptr);
    EXPECT_STREQ(AUREX_lasterror(), "Scaling table is already allocated.");
  }
  {
    // 22 bytes cut the first offset-table entry at 20 to two of its four bytes.
    Opened o(Bytes(f.begin(), f.begin() + 22), kPcBank);
    EXPECT_EQ(o.elements, 0) << "offset table past the end";
    // A little-endian "BNKl" file is not accepted by the big-endian Mac module.
    Opened other(f, kMacBank);
    EXPECT_EQ(other.elements, 0) << "byte order of another module";
  }
}

TEST(SndBank, VersionTwoIsRead) {
  Sound s(SREP_S16L_BLK, 1, 22050, 64);
  const Bytes v4 = writefile(kPcBank, {s.info});
  // Version 2: the offset table follows a 12-byte header, so everything moves 8 bytes down; the
  // element's absolute sample offset moves with it.
  Bytes fixed(v4.begin(), v4.begin() + 8);
  fixed[4] = 2;
  fixed.insert(fixed.end(), 4, 0);
  // Bytes 8 to 19 of the version-4 header are dropped. The relative offset-table entries stay
  // valid; only absolute offsets need adjusting.
  fixed.insert(fixed.end(), v4.begin() + 20, v4.end());
  const size_t data = fixedvalue(fixed, 0x88, 12 + word(fixed, 12, false));
  gputbe(&fixed[data], ggetbe(&fixed[data], 4) - 8, 4);
  Opened o(fixed, kPcBank);
  ASSERT_EQ(o.elements, 1) << AUREX_lasterror();
  EXPECT_EQ(o.identify(), kPcBank);
  SINFO* back = o.read(0);
  ASSERT_NE(back, nullptr) << AUREX_lasterror();
  EXPECT_EQ(back->timbres[0].numsamples, 64);
  AUREX_freesinfo(back);
}

TEST(SndBank, ARefusedSoundLeavesNothingBehind) {
  Sound refused(SREP_S16L_BLK, 1, 22050, 100), kept(SREP_S16L_BLK, 1, 22050, 100, 2);
  decorate(refused.t(), 5);
  refused.t().instH = 9;  // refused after its scaling table was looked at
  const std::string path = temppath("refused.bnk");
  gfile* f = gwopen(path.c_str());
  SINSTANCE* inst = nullptr;
  ASSERT_GT(AUREX_create(f, &inst, kPcBank), 0);
  // A failed write at index 0 must not stop a later write at index 1.
  EXPECT_FALSE(AUREX_write(inst, refused.info, 0));
  EXPECT_TRUE(AUREX_write(inst, kept.info, 1)) << AUREX_lasterror();
  EXPECT_TRUE(AUREX_wclose(inst)) << AUREX_lasterror();
  // The file is closed only after `AUREX_wclose` has finished the bank, and read back only after
  // that.
  gclose(f);
  const Bytes b = slurp(path);
  std::remove(path.c_str());
  // The count is 2, one past index 1; the refused element stays an empty slot.
  EXPECT_EQ(ggetle(&b[6], 2), 2u);
  // The refused sound's scaling table was not written even though the writer reached it.
  EXPECT_EQ(occurrences(b, static_cast<uint8_t*>(refused.t().paramblock[0]), 128), 0u);
}

// A patch is one element at offset 0 with absolute data offsets.
Bytes patchfrom(const Bytes& bank, bool big) {
  const size_t element = 20 + word(bank, 20, big);
  // The patch starts at element 0, so its relative offsets start at 0 too.
  Bytes p(bank.begin() + long(element), bank.end());
  // Rewrites the first 0x88 value and then each later 0x89 value, subtracting the element's start.
  // The next search begins at the value just handled, and the loop ends when `fixedvalue` returns
  // 0.
  for (size_t at = fixedvalue(p, 0x88, 0); at; at = fixedvalue(p, 0x89, at)) {
    const uint32_t v = ggetbe(&p[at], 4);
    gputbe(&p[at], uint32_t(v - element), 4);
  }
  return p;
}

TEST(SndPatch, ReadsTheElementOfEachPlatform) {
  struct Case {
    int bank;
    const char* patch;
    int rep;
    bool big;
  };
  for (const Case c :
       {Case{kPcBank, "pcpatch", SREP_QVXA_BLK, false}, Case{kPsxBank, "psxpatch", SREP_VAG_BLK, false},
        Case{kN64Bank, "n64patch", SREP_S16B_BLK, true}}) {
    // Stereo, so channel 1 is checked, not just the first channel.
    Sound s(c.rep, 2, 22050, 560);
    const Bytes p = patchfrom(writefile(c.bank, {s.info}), c.big);
    const int format = formatnamed(c.patch);
    Opened o(p, format);
    EXPECT_EQ(o.identify(), format) << c.patch;
    SINFO* back = o.read(0);
    ASSERT_NE(back, nullptr) << c.patch << " " << AUREX_lasterror();
    EXPECT_EQ(back->timbres[0].samplerep, c.rep);
    EXPECT_GT(snrdb(s.t().samples[1], back->timbres[0].samples[1], 560), 20.0) << c.patch;
    AUREX_freesinfo(back);
    // A patch holds one element, so index 1 can't be read.
    EXPECT_EQ(o.read(1), nullptr);
  }
}

// A loop written through vag_blk comes back as it was written: the frame flags hold it to a frame
// and the element's loop tags say where in those frames. A VAG file has only the flags: it gives
// back the frames that hold the loop, and those stay as they are through further writes.
TEST(SndBank, VagLoopsSurviveAWriteAndARead) {
  const int kVag = formatnamed("vag");
  struct Case {
    int format;
    int32_t start, end;
  };
  // The banks return the written loop exactly. With 28 samples per VAG frame, the VAG file returns
  // the frames holding it: 1000 lies in the frame starting at 980 (35 * 28), and 4999 in the frame
  // ending at 5011 (179 * 28 - 1).
  const Case cases[] = {
      {kPsxBank, 1000, 4999},
      {kPs2Bank, 1000, 4999},
      {kVag, 980, 5011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AUREX_formats[c.format].shortname);
    Sound s(SREP_VAG_BLK, 1, 22050, 10000);
    s.t().loopstart = 1000;
    s.t().loopend = 4999;
    s.t().playloc = 8;
    const Bytes f = writefile(c.format, {s.info});
    ASSERT_FALSE(f.empty()) << AUREX_lasterror();
    Opened o(f, c.format);
    SINFO* back = o.read(0);
    ASSERT_NE(back, nullptr) << AUREX_lasterror();
    EXPECT_EQ(back->timbres[0].loopstart, c.start);
    EXPECT_EQ(back->timbres[0].loopend, c.end);
    // Once more: what was read writes and reads back the same.
    const Bytes again = writefile(c.format, {back});
    AUREX_freesinfo(back);
    Opened o2(again, c.format);
    back = o2.read(0);
    ASSERT_NE(back, nullptr) << AUREX_lasterror();
    EXPECT_EQ(back->timbres[0].loopstart, c.start);
    EXPECT_EQ(back->timbres[0].loopend, c.end);
    AUREX_freesinfo(back);
  }
}

// A bank element whose loop tags reach past its sound: the loop ends with the sound, or is dropped
// when it starts past it, so that any format can write what was read (AIFF among them).
TEST(SndBank, LoopsPastTheSoundAreClampedOrDroppedOnTheWayIn) {
  const int kAiff = formatnamed("aiff");
  struct Case {
    uint8_t tag, value;
    int32_t start, end;
  };
  // End 0x7F (127) passes the last sample 99 and is clamped to 99. Start 0x78 (120) lies past the
  // sound and drops the loop. End 5 lies before start 12 and also drops it; -1 marks no loop.
  const Case cases[] = {{0x87, 0x7F, 12, 99}, {0x86, 0x78, -1, -1}, {0x87, 0x05, -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.tag) << " " << int(c.value));
    Sound s(SREP_S16L_BLK, 1, 22050, 100);
    s.t().loopstart = 12;
    s.t().loopend = 99;
    Bytes f = writefile(kPcBank, {s.info});
    ASSERT_FALSE(f.empty()) << AUREX_lasterror();
    // The written tag: 0x86 holds the start 12, 0x87 the end 99, each with length 1.
    const uint8_t tag[3] = {c.tag, 1, c.tag == 0x86 ? uint8_t{12} : uint8_t{99}};
    const auto at = std::search(f.begin(), f.end(), tag, tag + 3);
    ASSERT_NE(at, f.end());
    at[2] = c.value;
    Opened o(f, kPcBank);
    SINFO* back = o.read(0);
    ASSERT_NE(back, nullptr) << AUREX_lasterror();
    EXPECT_EQ(back->timbres[0].loopstart, c.start);
    EXPECT_EQ(back->timbres[0].loopend, c.end);
    // The samples are marked as big-endian 16-bit so that the AIFF writer takes them; the loop
    // must then pass AIFF's own checks.
    back->timbres[0].samplerep = SREP_S16B_INT;
    const Bytes aiff = writefile(kAiff, {back});
    AUREX_freesinfo(back);
    ASSERT_FALSE(aiff.empty()) << AUREX_lasterror();
    Opened a(aiff, kAiff);
    back = a.read(0);
    ASSERT_NE(back, nullptr) << AUREX_lasterror();
    EXPECT_EQ(back->timbres[0].loopstart, c.start);
    EXPECT_EQ(back->timbres[0].loopend, c.end);
    AUREX_freesinfo(back);
  }
}

// The patch header reader is shared with the streams; its failures name the bank or patch format.
TEST(SndBank, HeaderErrorsNameTheBankOrPatchFormat) {
  const int kPcPatch = formatnamed("pcpatch");
  Sound s(SREP_S16L_BLK, 2, 11025, 100);
  const Bytes good = writefile(kPcBank, {s.info});
  ASSERT_FALSE(good.empty()) << AUREX_lasterror();
  const size_t element = 20 + word(good, 20, false);
  struct Case {
    const char* name;
    Bytes tag, bad;
    const char* bankmessage;
    const char* patchmessage;
  };
  // Channel tag 0x82 changes from 2 to 9. Rate tag 0x84 holds 0x2B11 = 11025 big-endian and is
  // changed to 1.
  const Case cases[] = {
      {"channels", {0x82, 1, 2}, {0x82, 1, 9}, "Corrupt SND PC bank file.", "Corrupt SND PC patch file."},
      {"rate",
       {0x84, 2, 0x2B, 0x11},
       {0x84, 2, 0x00, 0x01},
       "Unsupported sample rate in SND PC bank file.",
       "Unsupported sample rate in SND PC patch file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = good;
    const auto at = std::search(f.begin() + long(element), f.end(), c.tag.begin(), c.tag.end());
    ASSERT_NE(at, f.end());
    std::copy(c.bad.begin(), c.bad.end(), at);
    Opened bank(f, kPcBank);
    EXPECT_EQ(bank.read(0), nullptr);
    EXPECT_STREQ(AUREX_lasterror(), c.bankmessage);
    // The element's bytes alone form a PC patch; the same corruption must fail with a message
    // naming the patch format.
    Opened patch(Bytes(f.begin() + long(element), f.end()), kPcPatch);
    EXPECT_EQ(patch.read(0), nullptr);
    EXPECT_STREQ(AUREX_lasterror(), c.patchmessage);
  }
}

}  // namespace
