/*
 * Checks the sound filters by building one-timbre records with makesound, filling each channel
 * from a function of channel and frame, running a filter in its single-timbre or SINFO form, and
 * comparing samples, lengths, loop points, rates and error strings against values worked out by
 * hand. Parameterised suites cover the fades, clip, loop alignment, silent-block trim and loop-end
 * truncation, and plain tests cover resampling, channel edits and splitting. Every record lives in
 * a Sound, which frees it with AUREX_freesinfo. After a length-changing filter, expectconsistent
 * deep-copies the record to show its buffers still agree with its length fields.
 */
#include "quillon/soundcore/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/aurex.h"

namespace {

// Deleter for Sound, so a record is released through AUREX_freesinfo on every exit from a test,
// including the early return of a failed ASSERT.
struct FreeSinfo {
  void operator()(SINFO* p) const { AUREX_freesinfo(p); }
};
using Sound = std::unique_ptr<SINFO, FreeSinfo>;
using Fill = std::function<int16_t(int channel, int32_t frame)>;

// A one-timbre sound; frame i of channel c holds fill(c, i).
Sound makesound(int channels, int32_t frames, int32_t rate, const Fill& fill) {
  Sound s(AUREX_newsinfo());
  STIMBRE& t = s->timbres[0];
  t.numchannels = static_cast<int8_t>(channels);
  t.numsamples = frames;
  t.samplerate = rate;
  // The test expects 0 from AUREX_allocsamples for a usable record. The fill loop below writes
  // numsamples frames into each channel, so it relies on the allocation sized by the fields set
  // just above.
  EXPECT_EQ(AUREX_allocsamples(&t), 0);
  for (int c = 0; c < channels; ++c)
    for (int32_t i = 0; i < frames; ++i) t.samples[c][i] = fill(c, i);
  return s;
}

// Distinct, non-zero, sign-alternating values per channel, so moved data is recognisable.
int16_t ramp(int c, int32_t i) {
  // Example: ramp(0, 0) = 1 and ramp(1, 3) = -(1 + 5000 + 3) = -5004. Channel c's magnitudes lie
  // in [1 + 5000c, 4000 + 5000c], so no two channels share a value and, for the channel counts
  // used here, all fit in int16_t. None is zero, which keeps real data apart from the zero padding
  // that clip adds.
  return static_cast<int16_t>((i % 2 ? -1 : 1) * (1 + c * 5000 + i % 4000));
}

std::vector<int16_t> channel(const STIMBRE& t, int c) {
  // Copies numsamples frames. A missing buffer gives an empty vector, so two missing channels
  // compare equal.
  return t.samples[c] ? std::vector<int16_t>(t.samples[c], t.samples[c] + t.numsamples)
                      : std::vector<int16_t>{};
}

// Every owned buffer of the record matches its length fields: a deep copy reads numsamples
// frames of each channel (out of bounds under the sanitizer when a buffer is shorter), and the
// copy frees cleanly.
void expectconsistent(const SINFO* s) {
  // An ASSERT failing in this void helper ends only the helper, not the calling test.
  auto* copy = static_cast<SINFO*>(galloc(sizeof(SINFO)));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(AUREX_copysinfo(copy, s), 1);
  // The copy is compared over the original's channel count. A channel the copy lacks shows as an
  // empty vector and fails the comparison.
  for (int c = 0; c < s->timbres[0].numchannels; ++c)
    EXPECT_EQ(channel(copy->timbres[0], c), channel(s->timbres[0], c));
  EXPECT_EQ(AUREX_freesinfo(copy), 1);
}

// ---- fades -----------------------------------------------------------------------------------

struct FadeCase {
  // ramp is what fadelength should give: trunc(rate x ms / 1000), capped at frames, and 0 when ms
  // is 0 or below.
  int32_t rate, frames, ms, ramp;  // ramp = expected number of faded frames
};

class Fade : public testing::TestWithParam<FadeCase> {};

TEST_P(Fade, InRampsLinearlyFromZero) {
  const FadeCase p = GetParam();
  Sound s = makesound(2, p.frames, p.rate, [](int c, int32_t) { return int16_t(c ? -30001 : 30001); });
  ASSERT_EQ(AUREX_filterfadeinsinfo(s.get(), p.ms), 1);
  const STIMBRE& t = s->timbres[0];
  for (int32_t i = 0; i < p.frames; ++i) {
    // Example with ramp 11025: frame 11024 wants 30001 x 11024 / 11025 = 29998 (29998.27
    // truncated), and frames from 11025 on keep 30001.
    const int32_t want = i < p.ramp ? int32_t(int64_t{30001} * i / p.ramp) : 30001;
    ASSERT_EQ(t.samples[0][i], want) << i;
    ASSERT_EQ(t.samples[1][i], -want) << i;  // truncation toward zero on both signs
  }
}

TEST_P(Fade, OutRampsLinearlyToZero) {
  const FadeCase p = GetParam();
  Sound s = makesound(2, p.frames, p.rate, [](int c, int32_t) { return int16_t(c ? -30001 : 30001); });
  ASSERT_EQ(AUREX_filterfadeoutsinfo(s.get(), p.ms), 1);
  const STIMBRE& t = s->timbres[0];
  for (int32_t i = 0; i < p.frames; ++i) {
    // k counts frames into the fade-out, which covers the last ramp frames. At k = 0 a frame keeps
    // 30001 x (ramp - 1) / ramp, and at k = ramp - 1 it reaches 0, so the last frame is silent.
    const int32_t k = i - (p.frames - p.ramp);
    const int32_t want = k >= 0 ? int32_t(int64_t{30001} * (p.ramp - 1 - k) / p.ramp) : 30001;
    ASSERT_EQ(t.samples[0][i], want) << i;
    ASSERT_EQ(t.samples[1][i], -want) << i;
  }
}

// Worked lengths: 22050 x 500 / 1000 = 11025 and 44100 x 1500 / 1000 = 66150. 22050 x 1.5 = 33075
// exceeds 4410 frames, so the whole sound fades. An ms of 0 or below gives no ramp at all.
INSTANTIATE_TEST_SUITE_P(Filters, Fade,
                         testing::Values(FadeCase{22050, 30000, 500, 11025},   // 500 ms at 22050 Hz
                                         FadeCase{44100, 90000, 1500, 66150},  // the import job's fade-out
                                         FadeCase{22050, 4410, 1500, 4410},    // longer than the sound
                                         FadeCase{8000, 100, 0, 0},            // nothing to fade
                                         FadeCase{8000, 100, -20, 0}));

TEST(Filters, FadeIn500msAt22050Hz) {
  Sound s = makesound(1, 22050, 22050, [](int, int32_t) { return int16_t(11025); });
  // 22050 x 0.5 = 11025 frames of ramp, half of this one-second sound.
  ASSERT_EQ(AUREX_filterfadeinsound(&s->timbres[0], 500), 1);
  EXPECT_EQ(s->timbres[0].samples[0][0], 0);
  EXPECT_EQ(s->timbres[0].samples[0][11024], 11024);  // keeps 11024/11025 of its value
  EXPECT_EQ(s->timbres[0].samples[0][11025], 11025);
}

// The import job on a 0.2 s sound: both fades cover all of it, the second on top of the first.
TEST(Filters, ShortSoundIsFadedInAndOutOverItsWholeLength) {
  constexpr int32_t n = 8820;  // 0.2 s at 44100 Hz
  Sound s = makesound(2, n, 44100, [](int c, int32_t) { return int16_t(c ? -32768 : 32767); });
  // The fade-in length 44100 x 0.5 = 22050 and the fade-out length 44100 x 1.5 = 66150 both exceed
  // 8820, so fadelength caps each at the whole sound and the fade-out starts at frame 0.
  ASSERT_EQ(AUREX_filterfadeinsinfo(s.get(), 500), 1);
  ASSERT_EQ(AUREX_filterfadeoutsinfo(s.get(), 1500), 1);
  const STIMBRE& t = s->timbres[0];
  for (int32_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      const int64_t in = (c ? -32768 : 32767) * int64_t{i} / n;
      // Applies the two truncating steps in the filters' order. Example, frame 4410 of channel 0:
      // 32767 x 4410 / 8820 = 16383, then 16383 x 4409 / 8820 = 8189.
      ASSERT_EQ(t.samples[c][i], in * (n - 1 - i) / n) << c << " " << i;
    }
  }
  EXPECT_EQ(t.samples[0][0], 0);
  EXPECT_EQ(t.samples[0][n - 1], 0);
}

// At 44.1 kHz the 1500 ms fade-out multiplies by up to 66149: a loud sample where the fade
// begins must come out just below full level, not wrap around into a click.
TEST(Filters, LoudFadeOutStartHasNoClick) {
  constexpr int32_t n = 44100 * 3;
  Sound s = makesound(2, n, 44100, [](int c, int32_t) { return int16_t(c ? -32768 : 32767); });
  ASSERT_EQ(AUREX_filterfadeoutsinfo(s.get(), 1500), 1);
  const STIMBRE& t = s->timbres[0];
  // Frames from n - 66150 = 66150 on are faded. 32767 x 66149 is about 2.17e9, above INT32_MAX, so
  // only a 64-bit product yields 32766. The negative channel gives -32767, since -32767.5
  // truncates toward zero.
  const int32_t start = n - 66150;
  EXPECT_EQ(t.samples[0][start - 1], 32767);
  EXPECT_EQ(t.samples[0][start], 32766);  // 32767 x 66149 / 66150
  EXPECT_EQ(t.samples[1][start], -32767);
  // Each faded frame must be no louder than the one before it and must never change sign, a shape
  // that a wrapped 32-bit product would break.
  for (int32_t i = start; i < n; ++i) {
    ASSERT_LE(t.samples[0][i], t.samples[0][i - 1]) << i;
    ASSERT_GE(t.samples[1][i], t.samples[1][i - 1]) << i;
    ASSERT_GE(t.samples[0][i], 0) << i;
  }
  EXPECT_EQ(t.samples[0][n - 1], 0);
}

// ---- clip and the loop rules -----------------------------------------------------------------

struct ClipCase {
  // name becomes the gtest case name through the lambda at the end of the suite. result is the
  // expected return, and the wanted loop points matter only when result is 1.
  const char* name;
  int32_t frames, loopstart, loopend, start, length;
  int result;
  int32_t wantloopstart, wantloopend;
};

class Clip : public testing::TestWithParam<ClipCase> {};

TEST_P(Clip, KeepsTheSectionAndMovesTheLoop) {
  const ClipCase p = GetParam();
  Sound s = makesound(2, p.frames, 22050, ramp);
  STIMBRE& t = s->timbres[0];
  t.loopstart = p.loopstart;
  t.loopend = p.loopend;
  const std::vector<int16_t> before1 = channel(t, 1);
  // Channel 1 is copied before clipping so a failing call can be shown to leave both the length
  // and the data as they were.
  ASSERT_EQ(AUREX_filterclipsinfo(s.get(), p.start, p.length), p.result);
  if (!p.result) {
    EXPECT_EQ(t.numsamples, p.frames);
    EXPECT_EQ(channel(t, 1), before1);
    return;
  }
  ASSERT_EQ(t.numsamples, p.length);
  EXPECT_EQ(t.loopstart, p.wantloopstart);
  EXPECT_EQ(t.loopend, p.wantloopend);
  for (int c = 0; c < 2; ++c)
    for (int32_t k = 0; k < p.length; ++k) {
      // Frame k of the result comes from frame start + k of the original. Outside [0, frames) it
      // must read 0, as in WhollyOutsideIsSilence, where start 5000 lies past the 1000-frame
      // sound.
      const int64_t from = int64_t{p.start} + k;
      ASSERT_EQ(t.samples[c][k], from >= 0 && from < p.frames ? ramp(c, int32_t(from)) : 0) << c << " " << k;
    }
  expectconsistent(s.get());
}

// Loop rules traced. NegativeStartPadsInFront shifts the loop by 10 to 110..909, inside 1010
// frames. LoopEndPastNewEndClearsLoop clears it because loopend 899 is not below length 899, while
// a length of 900 keeps it. LoopStartCutOffClearsLoop clears it since 100 - 101 = -1.
// MiddleSectionMovesLoopDown gives 0..799 in 800 frames. A length of 0 or less fails before
// anything changes.
INSTANTIATE_TEST_SUITE_P(
    Filters, Clip,
    testing::Values(ClipCase{"DoubleLengthPadsSilenceAndKeepsLoop", 1000, 100, 899, 0, 2000, 1, 100, 899},
                    ClipCase{"NegativeStartPadsInFront", 1000, 100, 899, -10, 1010, 1, 110, 909},
                    ClipCase{"LoopEndPastNewEndClearsLoop", 1000, 100, 899, 0, 899, 1, -1, -1},
                    ClipCase{"LoopEndOnNewLastFrameStays", 1000, 100, 899, 0, 900, 1, 100, 899},
                    ClipCase{"LoopStartCutOffClearsLoop", 1000, 100, 899, 101, 850, 1, -1, -1},
                    ClipCase{"MiddleSectionMovesLoopDown", 1000, 100, 899, 100, 800, 1, 0, 799},
                    ClipCase{"NoLoopStaysUnset", 1000, -1, -1, 10, 20, 1, -1, -1},
                    ClipCase{"WhollyOutsideIsSilence", 1000, -1, -1, 5000, 30, 1, -1, -1},
                    ClipCase{"ZeroLengthFails", 1000, 100, 899, 0, 0, 0, 0, 0},
                    ClipCase{"NegativeLengthFails", 1000, 100, 899, 0, -5, 0, 0, 0}),
    [](const testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

// With encoded[0] set, every length filter returns 1 and changes nothing. Clip, downsample-to-fit
// and both truncations check this themselves. Loop alignment (loopstart 30 is 2 past a block)
// reaches the check through its call to clip.
TEST(Filters, LengthFiltersLeaveEncodedTimbresAlone) {
  Sound s = makesound(1, 1000, 22050, ramp);
  STIMBRE& t = s->timbres[0];
  t.loopstart = 30;
  t.loopend = 99;
  t.encoded[0] = galloc(16);
  t.encodedsize[0] = 16;
  int16_t* const data = t.samples[0];
  EXPECT_EQ(AUREX_filterclipsound(&t, 0, 10), 1);
  EXPECT_EQ(AUREX_filteralignloopsound(&t), 1);
  EXPECT_EQ(AUREX_filtertruncateloopendsound(&t, 28), 1);
  EXPECT_EQ(AUREX_filtertruncateloopsectionsinfo(s.get()), 1);
  EXPECT_EQ(AUREX_filterdownsampletofitsound(&t, 10), 1);
  EXPECT_EQ(t.numsamples, 1000);
  EXPECT_EQ(t.samples[0], data);
  EXPECT_EQ(t.loopstart, 30);
}

// shift is also 28 minus the loop start's remainder mod 28, so the aligned loop start is the next
// multiple of 28.
struct AlignCase {
  int32_t frames, loopstart, loopend;
  int32_t wantframes, wantloopstart, wantloopend, shift;  // shift = silent frames put in front
};

class AlignLoop : public testing::TestWithParam<AlignCase> {};

TEST_P(AlignLoop, LoopStartsOnABlock) {
  const AlignCase p = GetParam();
  Sound s = makesound(2, p.frames, 22050, ramp);
  STIMBRE& t = s->timbres[0];
  t.loopstart = p.loopstart;
  t.loopend = p.loopend;
  ASSERT_EQ(AUREX_filteralignloopsinfo(s.get()), 1);
  EXPECT_EQ(t.numsamples, p.wantframes);
  EXPECT_EQ(t.loopstart, p.wantloopstart);
  EXPECT_EQ(t.loopend, p.wantloopend);
  for (int32_t k = 0; k < t.numsamples; ++k) {
    const int32_t from = k - p.shift;
    ASSERT_EQ(t.samples[1][k], from >= 0 && from < p.frames ? ramp(1, from) : 0) << k;
  }
}

// Traces of the first and third cases. r = 2 gives d = 98 and length (98 + 56) / 28 x 28 = 140;
// clipping from -26 puts the loop at 56..116. r = 1 gives d = 112, so length is d + 28 = 140, and
// the loop ends at 112 + 27 = 139, the last frame.
INSTANTIATE_TEST_SUITE_P(Filters, AlignLoop,
                         testing::Values(AlignCase{100, 30, 90, 140, 56, 116, 26},   // r = 2
                                         AlignCase{110, 27, 99, 112, 28, 100, 1},    // r = 27
                                         AlignCase{113, 29, 112, 140, 56, 139, 27},  // d a multiple of 28
                                         AlignCase{100, 56, 90, 100, 56, 90, 0},     // already aligned
                                         AlignCase{100, -1, -1, 100, -1, -1, 0}));   // no loop

struct TrimCase {
  const char* name;
  int rep;
  int32_t frames;
  int32_t firstsound, lastsound;  // the non-zero frames, both channels (channel 1 only when c1only)
  bool c1only, loop;
  int result;
  int32_t wantframes, wantoffset;
};

class TrimSilentBlocks : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSilentBlocks, DropsSilentEndBlocks) {
  const TrimCase p = GetParam();
  Sound s = makesound(2, p.frames, 22050, [&p](int c, int32_t i) {
    // Frame i of the sounding range holds i + 1, never 0, so any shifted or dropped frame shows.
    // With c1only set, channel 0 stays all zero.
    return int16_t(i >= p.firstsound && i <= p.lastsound && (c == 1 || !p.c1only) ? i + 1 : 0);
  });
  STIMBRE& t = s->timbres[0];
  t.samplerep = static_cast<int8_t>(p.rep);
  if (p.loop) {
    t.loopstart = 56;
    t.loopend = p.frames - 1;
  }
  ASSERT_EQ(AUREX_filtertrimsilentblocks(&t), p.result);
  ASSERT_EQ(t.numsamples, p.wantframes);
  for (int32_t k = 0; k < t.numsamples; ++k) {
    const int32_t i = k + p.wantoffset;
    ASSERT_EQ(t.samples[1][k], i >= p.firstsound && i <= p.lastsound ? i + 1 : 0) << k;
  }
}

// BothEnds has silent frames 0..27 and 112..139, so 28 frames go from each end, leaving 84 frames
// from offset 28. A single sounding frame 27 in channel 1 keeps the head. A loop keeps the tail.
// The all-silent single block gives length 28 - 28 - 28 = -28, which clip refuses. Under 28 frames
// no block counts as silent, so all 20 frames remain. Another sample representation returns 0 at
// once.
INSTANTIATE_TEST_SUITE_P(
    Filters, TrimSilentBlocks,
    testing::Values(TrimCase{"BothEnds", SREP_VAG_BLK, 140, 28, 111, false, false, 1, 84, 28},
                    TrimCase{"SoundInSecondChannelKeepsHead", SREP_VAG_BLK, 140, 27, 111, true, false, 1, 112,
                             0},
                    TrimCase{"LoopKeepsTail", SREP_VAG_BLK, 140, 28, 111, false, true, 1, 112, 28},
                    TrimCase{"NothingSilent", SREP_VAG_BLK, 140, 0, 139, false, false, 1, 140, 0},
                    TrimCase{"AllSilentBlockFails", SREP_VAG_BLK, 28, 99, 99, false, false, 0, 28, 0},
                    TrimCase{"ShorterThanABlock", SREP_VAG_BLK, 20, 99, 99, false, false, 1, 20, 0},
                    TrimCase{"NotVagFails", SREP_QVXA_BLK, 140, 28, 111, false, false, 0, 140, 0}),
    [](const testing::TestParamInfo<TrimCase>& i) { return std::string(i.param.name); });

// With a loop set and truncation on, the sound is cut after loopend rounded up to a multiple of
// blocksize, unless loopend + 1 + blocksize reaches the length. Example: 100 rounds to (100 + 27)
// / 28 x 28 = 112. With 128 frames, 128 is not below the length, so nothing is cut; 129 frames are
// cut to 112.
struct LoopEndCase {
  int32_t frames, loopend, blocksize;
  int looptruncate;
  int32_t wantframes;
};

class TruncateLoopEnd : public testing::TestWithParam<LoopEndCase> {};

TEST_P(TruncateLoopEnd, CutsAfterTheLoop) {
  const LoopEndCase p = GetParam();
  Sound s = makesound(2, p.frames, 22050, ramp);
  STIMBRE& t = s->timbres[0];
  t.loopstart = 10;
  t.loopend = p.loopend;
  t.looptruncate = static_cast<int8_t>(p.looptruncate);
  ASSERT_EQ(AUREX_filtertruncateloopendsinfo(s.get(), p.blocksize), 1);
  ASSERT_EQ(t.numsamples, p.wantframes);
  EXPECT_EQ(t.loopend, p.loopend);
  for (int c = 0; c < 2; ++c)
    for (int32_t k = 0; k < t.numsamples; ++k) ASSERT_EQ(t.samples[c][k], ramp(c, k));
  expectconsistent(s.get());
}

INSTANTIATE_TEST_SUITE_P(Filters, TruncateLoopEnd,
                         testing::Values(LoopEndCase{1000, 99, 28, 1, 112},   // rounded up to a block
                                         LoopEndCase{1000, 99, 0, 1, 100},    // no block size
                                         LoopEndCase{1000, 99, 28, 0, 1000},  // truncation off
                                         LoopEndCase{128, 99, 28, 1, 128},    // 99 + 1 + 28 reaches the end
                                         LoopEndCase{129, 99, 28, 1, 112},
                                         LoopEndCase{1000, -1, 28, 1, 1000}));  // no loop

TEST(Filters, TruncateLoopSectionKeepsEachTimbresLoop) {
  Sound s = makesound(2, 100, 22050, ramp);
  s->numtimbres = 4;
  // Timbre 0 has a 10..19 loop, cut to its 10 frames. Timbre 1's loop spans the whole sound, so
  // all 100 frames stay. Timbre 2 has truncation off. Timbre 3's loop ends past the last frame and
  // is left alone by the filter's own range check.
  const int32_t loops[4][3] = {
      {10, 19, 1}, {0, 99, 1}, {10, 19, 0}, {50, 150, 1}};  // start, end, looptruncate
  for (int i = 1; i < 4; ++i) {
    STIMBRE& t = s->timbres[i];
    // Each extra timbre starts as a struct copy of timbre 0. Its sample pointers are cleared
    // before AUREX_allocsamples so it gets buffers of its own, and 200 bytes copy all 100 two-byte
    // frames of each channel.
    t = s->timbres[0];
    t.samples[0] = t.samples[1] = nullptr;
    ASSERT_EQ(AUREX_allocsamples(&t), 0);
    for (int c = 0; c < 2; ++c) std::memcpy(t.samples[c], s->timbres[0].samples[c], 200);
  }
  for (int i = 0; i < 4; ++i) {
    s->timbres[i].loopstart = loops[i][0];
    s->timbres[i].loopend = loops[i][1];
    s->timbres[i].looptruncate = static_cast<int8_t>(loops[i][2]);
  }
  ASSERT_EQ(AUREX_filtertruncateloopsectionsinfo(s.get()), 1);
  const STIMBRE& a = s->timbres[0];
  ASSERT_EQ(a.numsamples, 10);
  EXPECT_EQ(a.loopstart, 0);
  EXPECT_EQ(a.loopend, 9);
  for (int32_t k = 0; k < 10; ++k) EXPECT_EQ(a.samples[1][k], ramp(1, 10 + k));
  const STIMBRE& whole = s->timbres[1];
  EXPECT_EQ(whole.numsamples, 100);
  EXPECT_EQ(whole.loopend, 99);
  for (int32_t k = 0; k < 100; ++k) EXPECT_EQ(whole.samples[1][k], ramp(1, k));
  EXPECT_EQ(s->timbres[2].numsamples, 100);  // truncation off
  EXPECT_EQ(s->timbres[3].numsamples, 100);  // loop reaching past the end is left alone
  EXPECT_EQ(s->timbres[3].loopend, 150);
}

// ---- sample rate -------------------------------------------------------------------------------

TEST(Filters, ResampleHalvesLengthAndLoop) {
  // The factor is 22050 / 44100 = 0.5, and every length and loop point is truncated. 44101 x 0.5 =
  // 22050.5 gives 22050, 1001 gives 500 and 40001 gives 20000. 999 frames give 499, and loop start
  // 3 gives 1.
  struct Case {
    int32_t frames, loopstart, loopend, wantframes, wantloopstart, wantloopend;
  };
  const Case cases[] = {{44101, 1001, 40001, 22050, 500, 20000},
                        {1000, 0, 999, 500, 0, 499},
                        {999, 3, 998, 499, 1, 498},  // trunc(998 / 2) = 499 would be past the end
                        {1000, -1, -1, 500, -1, -1}};
  for (const Case& c : cases) {
    Sound s = makesound(2, c.frames, 44100, ramp);
    STIMBRE& t = s->timbres[0];
    t.loopstart = c.loopstart;
    t.loopend = c.loopend;
    int16_t* const old = t.samples[0];
    ASSERT_EQ(AUREX_filterresamplesinfo(s.get(), 22050), 1);
    EXPECT_EQ(t.samplerate, 22050);
    EXPECT_EQ(t.numsamples, c.wantframes);
    EXPECT_EQ(t.loopstart, c.wantloopstart);
    EXPECT_EQ(t.loopend, c.wantloopend);
    // Resampling installs newly allocated buffers in place of the old ones.
    EXPECT_NE(t.samples[0], old);
    expectconsistent(s.get());
  }
}

// A long sound converts its later channels on a second thread: every channel must come out as a
// sound of that channel alone does, and progress still rises to 100 from the caller's thread.
TEST(Filters, ResampleOfManyChannelsEqualsEachChannelAlone) {
  // The unsigned product wraps modulo 2^32, and its top 14 bits less 8192 give values in [-8192,
  // 8191]. The per-channel offset to the frame gives each channel different data.
  const auto noise = [](int c, int32_t i) {
    return static_cast<int16_t>((static_cast<uint32_t>(i + 7919 * c) * 2654435761u) >> 18) - 8192;
  };
  // Four channels of 200000 frames meet both conditions of the threaded path, at least two
  // channels and at least 1 << 16 frames, so channels 1 to 3 convert on the second thread.
  constexpr int32_t kFrames = 200000;
  Sound all = makesound(4, kFrames, 96000, noise);
  // Static because the callback lambda captures nothing, so it can reach the vector only this way.
  // The test requires the reports to rise and end at 100 while only channel 0 reports.
  static std::vector<int> progress;
  progress.clear();
  AUREX_setprogress([](int percent) { progress.push_back(percent); });
  ASSERT_EQ(AUREX_filterresamplesound(&all->timbres[0], 48000), 1);
  AUREX_setprogress(nullptr);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    // The reference is a mono sound holding channel c's data alone, which takes the single-thread
    // path. Equality therefore shows the threaded conversion gives the same samples.
    Sound one = makesound(1, kFrames, 96000, [&](int, int32_t i) { return noise(c, i); });
    ASSERT_EQ(AUREX_filterresamplesound(&one->timbres[0], 48000), 1);
    EXPECT_EQ(channel(all->timbres[0], c), channel(one->timbres[0], 0));
  }
}

TEST(Filters, ResampleToTheSameRateChangesNothing) {
  Sound s = makesound(1, 100, 44100, ramp);
  int16_t* const data = s->timbres[0].samples[0];
  // Equal rates return 1 before any allocation, so the same buffer and length remain.
  ASSERT_EQ(AUREX_filterresamplesound(&s->timbres[0], 44100), 1);
  EXPECT_EQ(s->timbres[0].samples[0], data);
  EXPECT_EQ(s->timbres[0].numsamples, 100);
}

TEST(Filters, ResampleRefusesRatesItCannotReach) {
  struct Case {
    int32_t from, to;
    const char* message;
  };
  // The first two cases are refused by the rate check before any buffer is made. 500 / 44100
  // passes that check and allocates 11 frames, then fails inside the per-channel conversion. In
  // each case new buffers are released uninstalled, so rate, length and data stay.
  const Case cases[] = {{44100, 0, "Can't re-sample to or from a sample rate of 0 or less."},
                        {0, 22050, "Can't re-sample to or from a sample rate of 0 or less."},
                        {44100, 500, "Re-sampling factor out of range in AUREX_resample."}};
  for (const Case& c : cases) {
    Sound s = makesound(2, 1000, c.from, ramp);
    const std::vector<int16_t> before = channel(s->timbres[0], 1);
    EXPECT_EQ(AUREX_filterresamplesound(&s->timbres[0], c.to), 0);
    EXPECT_STREQ(AUREX_lasterror(), c.message);
    EXPECT_EQ(s->timbres[0].numsamples, 1000);
    EXPECT_EQ(s->timbres[0].samplerate, c.from);
    EXPECT_EQ(channel(s->timbres[0], 1), before);
  }
}

// The SINFO form stops at the first timbre that fails and leaves the later ones alone.
TEST(Filters, SinfoFormStopsAtFirstFailure) {
  // Three timbres, each with buffers of its own. Timbre 1's rate of 0 fails, so eachtimbre returns
  // 0 after timbre 0 has been halved to 500 frames and never reaches timbre 2.
  Sound s = makesound(1, 1000, 44100, ramp);
  s->numtimbres = 3;
  for (int i = 1; i < 3; ++i) {
    s->timbres[i] = s->timbres[0];
    s->timbres[i].samples[0] = nullptr;
    ASSERT_EQ(AUREX_allocsamples(&s->timbres[i]), 0);
  }
  s->timbres[1].samplerate = 0;
  EXPECT_EQ(AUREX_filterresamplesinfo(s.get(), 22050), 0);
  EXPECT_EQ(s->timbres[0].numsamples, 500);
  EXPECT_EQ(s->timbres[1].numsamples, 1000);
  EXPECT_EQ(s->timbres[2].numsamples, 1000);
  EXPECT_EQ(s->timbres[2].samplerate, 44100);
}

TEST(Filters, DownsampleToFit) {
  struct Case {
    int32_t frames, rate, maxframes;
    int result;
    int32_t wantrate;
  };
  // The target rate is maxframes / frames x rate, truncated. 22050 / 44100 x 44100 = 22050. Equal
  // counts give the same rate, which resampling returns at once, and 1000 frames already fit.
  // 33333 / 100000 x 44100 = 14699.85 gives 14699, and 14699 / 44100 x 100000 = 33331.06 gives
  // 33331 frames. maxframes 0 gives rate 0, which is refused.
  const Case cases[] = {{44100, 44100, 22050, 1, 22050},
                        {44100, 44100, 44100, 1, 44100},
                        {1000, 22050, 5000, 1, 22050},
                        {100000, 44100, 33333, 1, 14699},
                        {100000, 44100, 0, 0, 44100}};
  for (const Case& c : cases) {
    Sound s = makesound(1, c.frames, c.rate, ramp);
    ASSERT_EQ(AUREX_filterdownsampletofitsinfo(s.get(), c.maxframes), c.result) << c.maxframes;
    EXPECT_EQ(s->timbres[0].samplerate, c.wantrate);
    if (c.result) {
      EXPECT_LE(s->timbres[0].numsamples, c.maxframes);
    }
  }
}

// ---- channels ----------------------------------------------------------------------------------

TEST(Filters, MixDownAveragesIntoOneChannel) {
  // Column by column: 3 x 32767 / 3 = 32767, 3 x -32768 / 3 = -32768, (1 + 1 + 0) / 3 = 0, and -7
  // / 3 = -2 truncated toward zero. The sums are held in an int32_t, so full-scale values do not
  // wrap.
  const int16_t values[3][4] = {{32767, -32768, 1, -7}, {32767, -32768, 1, 0}, {32767, -32768, 0, 0}};
  Sound s = makesound(3, 4, 22050, [&values](int c, int32_t i) { return values[c][i]; });
  STIMBRE& t = s->timbres[0];
  t.sidedatasize = 8;
  t.sidedata[2] = galloc(8);  // a dropped channel's codec block goes with it
  ASSERT_EQ(AUREX_filtermixdownsinfo(s.get()), 1);
  EXPECT_EQ(t.numchannels, 1);
  EXPECT_EQ(channel(t, 0), (std::vector<int16_t>{32767, -32768, 0, -2}));
  for (int c = 1; c < 4; ++c) {
    EXPECT_EQ(t.samples[c], nullptr);
    EXPECT_EQ(t.sidedata[c], nullptr);
  }
  // An empty record has no channels, so mix-down returns 1 at once and numchannels stays 0.
  Sound empty(AUREX_newsinfo());
  EXPECT_EQ(AUREX_filtermixdownsound(&empty->timbres[0]), 1);
  EXPECT_EQ(empty->timbres[0].numchannels, 0);
}

TEST(Filters, KeepTrack) {
  // Tracks 3 and 4 lie past the three channels, which keep-track treats as nothing to do.
  // Otherwise the kept buffer itself, not a copy, must end up in slot 0.
  for (int track = 0; track < 5; ++track) {
    Sound s = makesound(3, 50, 22050, ramp);
    STIMBRE& t = s->timbres[0];
    int16_t* const kept = t.samples[track < 3 ? track : 0];
    ASSERT_EQ(AUREX_filterkeeptracksinfo(s.get(), track), 1);
    if (track >= 3) {
      EXPECT_EQ(t.numchannels, 3);  // no such channel: unchanged
      continue;
    }
    EXPECT_EQ(t.numchannels, 1);
    EXPECT_EQ(t.samples[0], kept);
    for (int32_t i = 0; i < 50; ++i) ASSERT_EQ(t.samples[0][i], ramp(track, i));
    for (int c = 1; c < 4; ++c) EXPECT_EQ(t.samples[c], nullptr);
  }
}

TEST(Filters, VolumeScalesAndClamps) {
  struct Case {
    int16_t in;
    int32_t percent;
    int16_t want;
  };
  // Results truncate toward zero, then clamp. -1001 x 50 / 100 = -500.5 gives -500. -32768 x -100
  // / 100 = 32768 clamps to 32767. 32767 x 100000 needs the 64-bit product before it clamps, and
  // -20000 x 1000000 clamps to -32768.
  const Case cases[] = {{1000, 50, 500},        {-1001, 50, -500},         {32767, 100, 32767},
                        {32767, 200, 32767},    {-32768, 200, -32768},     {-32768, -100, 32767},
                        {32767, 100000, 32767}, {-20000, 1000000, -32768}, {123, 0, 0}};
  for (const Case& c : cases) {
    // Only channel 1 holds the value under test; channel 0 is zero.
    Sound s = makesound(2, 1, 22050, [&c](int ch, int32_t) { return ch ? c.in : int16_t(0); });
    ASSERT_EQ(AUREX_filtervolumesinfo(s.get(), c.percent), 1);
    EXPECT_EQ(s->timbres[0].samples[1][0], c.want) << c.in << " x " << c.percent << "%";
  }
}

TEST(Filters, InvertTrack) {
  const std::vector<int16_t> in = {-32768, 0, 32767, 1, -2};
  Sound s = makesound(2, 5, 22050, [&in](int c, int32_t i) { return c ? in[i] : int16_t(7); });
  STIMBRE& t = s->timbres[0];
  ASSERT_EQ(AUREX_filterinverttracksound(&t, 1), 1);
  // Bitwise NOT gives -x - 1: -32768 and 32767 swap, 0 gives -1, 1 gives -2 and -2 gives 1.
  // Channel 0 must stay untouched.
  EXPECT_EQ(channel(t, 1), (std::vector<int16_t>{32767, -1, -32768, -2, 1}));
  EXPECT_EQ(t.samples[0][0], 7);

  EXPECT_EQ(AUREX_filterinverttracksound(&t, 2), 0);
  EXPECT_STREQ(AUREX_lasterror(), "Track to invert is out of range.");
  EXPECT_EQ(AUREX_filterinverttracksound(&t, -1), 0);
  EXPECT_STREQ(AUREX_lasterror(), "Track to invert is out of range.");
  // The buffer is taken out of its slot to make the missing-track case and put back afterwards, so
  // the record still frees it.
  int16_t* const held = std::exchange(t.samples[1], nullptr);
  EXPECT_EQ(AUREX_filterinverttracksound(&t, 1), 0);
  EXPECT_STREQ(AUREX_lasterror(), "Track to invert is not available.");
  t.samples[1] = held;
}

TEST(Filters, ReplicateOneTrack) {
  Sound s = makesound(2, 40, 22050, ramp);
  STIMBRE& t = s->timbres[0];
  // With two channels, track 2 is out of range. The next calls fill channels 2 and 3 with copies
  // of tracks 1 and 0, each in its own buffer. With four channels the record is full, so the last
  // call is refused.
  EXPECT_EQ(AUREX_filterreplicate1tracksound(&t, 2), 0);
  EXPECT_STREQ(AUREX_lasterror(), "Track out or range in AUREX_filterreplicate1tracksound.");
  ASSERT_EQ(AUREX_filterreplicate1tracksound(&t, 1), 1);
  ASSERT_EQ(t.numchannels, 3);
  EXPECT_NE(t.samples[2], t.samples[1]);
  EXPECT_EQ(channel(t, 2), channel(t, 1));
  ASSERT_EQ(AUREX_filterreplicate1tracksound(&t, 0), 1);
  EXPECT_EQ(channel(t, 3), channel(t, 0));
  EXPECT_EQ(AUREX_filterreplicate1tracksound(&t, 0), 0);
  EXPECT_STREQ(AUREX_lasterror(), "Can't replicate track, all tracks already taken.");
  expectconsistent(s.get());
}

TEST(Filters, SplitRefusesMonoAndMultiTimbralSources) {
  Sound mono = makesound(1, 10, 22050, ramp);
  EXPECT_EQ(AUREX_filtersplitsinfo(mono.get()), nullptr);
  EXPECT_STREQ(AUREX_lasterror(), "Can't split a sample with 1 channel or less.");
  Sound multi = makesound(2, 10, 22050, ramp);
  multi->numtimbres = 2;
  EXPECT_EQ(AUREX_filtersplitsinfo(multi.get()), nullptr);
  EXPECT_STREQ(AUREX_lasterror(), "Can't split a multi-timbral source.");
  // numtimbres goes back to 1, so the record is freed as the one-timbre sound makesound built.
  multi->numtimbres = 1;
}

// Both records are released with AUREX_freesinfo: the new one must own everything it points to.
TEST(Filters, SplitMovesTheLastChannelIntoANewRecord) {
  Sound s = makesound(3, 64, 22050, ramp);
  STIMBRE& t = s->timbres[0];
  const char note[] = "user chunk";
  // The test finds this chunk in userdata[3] below. paramblock[0] and channel 2's loop state
  // supply the blocks that the split must copy or move.
  ASSERT_EQ(AUREX_adduserdata(&t, sizeof note, note), 1);
  t.paramblock[0] = galloc(SINFO_PARAMBLOCKSIZE);
  t.loopstate[2] = galloc(32);
  t.loopstatesize[2] = 32;
  t.loopstart = 5;
  t.loopend = 60;
  int16_t* const last = t.samples[2];
  void* const laststate = t.loopstate[2];
  Sound part(AUREX_filtersplitsinfo(s.get()));
  ASSERT_NE(part, nullptr);
  const STIMBRE& p = part->timbres[0];
  EXPECT_EQ(t.numchannels, 2);
  EXPECT_EQ(p.numchannels, 1);
  // Channel 2's sample buffer and loop state move to the new record's channel 0. Userdata and the
  // param block arrive as copies at new addresses with the same contents. Length, rate and loop
  // points come over with the flat copy.
  EXPECT_EQ(p.samples[0], last);
  EXPECT_EQ(p.samples[1], nullptr);
  EXPECT_EQ(p.loopstate[0], laststate);
  EXPECT_EQ(p.loopstatesize[0], 32);
  EXPECT_EQ(t.loopstate[2], nullptr);
  EXPECT_EQ(p.numsamples, 64);
  EXPECT_EQ(p.loopend, 60);
  EXPECT_EQ(p.samplerate, 22050);
  EXPECT_NE(p.userdata[3], t.userdata[3]);
  EXPECT_STREQ(static_cast<const char*>(p.userdata[3]), note);
  EXPECT_NE(p.paramblock[0], t.paramblock[0]);
  for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(p.samples[0][i], ramp(2, i));
  expectconsistent(part.get());
  expectconsistent(s.get());
}

}  // namespace
