#include "quillon/soundcore/shaping.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "quillon/runtime/gmem.h"

namespace {

// A timbre whose channels own copies of `data` (one vector per channel).
struct Sound {
  SINFO* info = nullptr;
  explicit Sound(const std::vector<std::vector<int16_t>>& data, int rate) {
    info = static_cast<SINFO*>(galloc(sizeof(SINFO)));
    std::memset(info, 0, sizeof(SINFO));
    info->numtimbres = 1;
    STIMBRE& t = info->timbres[0];
    t.numchannels = static_cast<int8_t>(data.size());
    t.samplerate = rate;
    t.numsamples = static_cast<int32_t>(data[0].size());
    t.loopstart = t.loopend = -1;
    for (size_t c = 0; c < data.size(); ++c) {
      t.samples[c] = static_cast<int16_t*>(galloc(static_cast<int32_t>(data[c].size() * 2)));
      std::memcpy(t.samples[c], data[c].data(), data[c].size() * 2);
    }
  }
  ~Sound() { AUREX_freesinfo(info); }
  STIMBRE& t() { return info->timbres[0]; }
  std::vector<int16_t> channel(int c) { return {t().samples[c], t().samples[c] + t().numsamples}; }
};

std::vector<int16_t> noise(int frames, int amplitude, uint32_t seed) {
  std::vector<int16_t> v(static_cast<size_t>(frames));
  for (int16_t& s : v) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int64_t>(seed >> 16) * 2 * amplitude / 65536 - amplitude);
  }
  return v;
}

TEST(Shaping, FramesOfMillisecondsRoundToTheNearest) {
  EXPECT_EQ(AUREX_msframe(1234, 44100), 54419);   // 54419.4
  EXPECT_EQ(AUREX_msframe(5678, 44100), 250400);  // 250399.8
  EXPECT_EQ(AUREX_msframe(1000, 22050), 22050);
  EXPECT_EQ(AUREX_msframe(86400000, 192000), int64_t{86400} * 192000);
}

TEST(Shaping, TrimKeepsTheSoundAndAFewMillisecondsBeforeIt) {
  struct Case {
    int lead, body, tail;  // frames of silence, sound, silence
    int32_t keepms;
    int wantstart, wantlength;
  };
  const Case cases[] = {
      {1000, 500, 800, 0, 1000, 500}, {1000, 500, 800, 5, 1000 - 50, 550},  // 5 ms at 10 kHz
      {20, 500, 0, 5, 0, 520},  // less lead than the margin: all of it stays
      {0, 500, 0, 5, 0, 500},   // nothing to trim
      {700, 0, 0, 5, 0, 700},   // silent all through: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lead << "/" << c.body << "/" << c.tail << " keep " << c.keepms);
    std::vector<int16_t> quiet = noise(c.lead + c.body + c.tail, 20, 1);  // hiss near -64 dBFS
    std::vector<int16_t> other = quiet;
    for (int i = 0; i < c.body; ++i) other[c.lead + i] = static_cast<int16_t>(i % 2 ? 3000 : -3000);
    Sound s({quiet, other}, 10000);
    int32_t dropped = -1;
    ASSERT_EQ(AUREX_filtertrimsilencesound(&s.t(), -60, c.keepms, &dropped), 1);
    EXPECT_EQ(dropped, c.wantstart);
    ASSERT_EQ(s.t().numsamples, c.wantlength);
    EXPECT_EQ(s.channel(1),
              std::vector<int16_t>(other.begin() + c.wantstart, other.begin() + c.wantstart + c.wantlength));
  }
}

TEST(Shaping, LevellingMeetsTheTargetAndTheCeiling) {
  struct Case {
    int amplitude;
    double lufs, peakdb;
  };
  const Case cases[] = {{2000, -16, -1}, {20000, -23, -1}, {300, -14, -3}, {6000, -20, -6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amplitude << " to " << c.lufs << " under " << c.peakdb);
    Sound s({noise(44100 * 5, c.amplitude, 5), noise(44100 * 5, c.amplitude, 9)}, 44100);
    AUREX_LEVELLING done;
    ASSERT_EQ(AUREX_filterloudnesssound(&s.t(), c.lufs, c.peakdb, &done), 1);
    EXPECT_EQ(done.levelled, 1);
    AUREX_LOUDNESS after;
    ASSERT_EQ(AUREX_measureloudness(&s.t(), &after), 1);
    EXPECT_NEAR(after.integrated, c.lufs, 0.1);
    EXPECT_NEAR(done.after, c.lufs, 0.1);
    EXPECT_LE(after.samplepeak, c.peakdb + 1e-9);
  }
}

// The limiter holds a lone peak down without touching what lies more than its 5 ms look-ahead
// before it, and gives the gain back gradually after it.
TEST(Shaping, LimiterActsOnlyAroundAPeak) {
  const int rate = 10000, spike = 30000;
  std::vector<int16_t> tone(rate * 4);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(3000 * std::sin(i * 0.3));
  for (int i = 0; i < 5; ++i) tone[spike + i] = 32000;
  Sound s({tone}, rate);
  AUREX_LOUDNESS before;
  ASSERT_EQ(AUREX_measureloudness(&s.t(), &before), 1);
  AUREX_LEVELLING done;
  ASSERT_EQ(AUREX_filterloudnesssound(&s.t(), before.integrated + 6, -1, &done), 1);
  EXPECT_GT(done.limited, 5.0);
  const double g = std::pow(10.0, done.gain / 20), ceiling = 32768 * std::pow(10.0, -1 / 20.0);
  const std::vector<int16_t> out = s.channel(0);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::abs(out[i]), ceiling) << i;
  // Untouched up to the look-ahead: only the gain applies there.
  for (int i = spike - 1000; i < spike - 60; ++i) ASSERT_NEAR(out[i], tone[i] * g, 1.5) << i;
  // After the peak the gain comes back within a few hundred milliseconds, never in one jump.
  double lastratio = 0;
  for (int i = spike + 10; i < spike + 3000; i += 10) {
    if (std::abs(tone[i]) < 1000) continue;
    const double ratio = out[i] / (tone[i] * g);
    EXPECT_GE(ratio, lastratio - 0.02) << i;
    lastratio = ratio;
  }
  EXPECT_GT(lastratio, 0.97);
}

// Levelling meters each channel on its own and gates the blocks itself: what it finds before and
// after must be what one meter of all the channels finds, whatever the channels, the rate (11025 Hz
// steps by 1103 frames, not 1102) and a length that ends between two steps.
TEST(Shaping, LevellingMetersAsOneMeterOfAllTheChannels) {
  struct Case {
    int channels, rate, frames;
    double lufs;
  };
  const Case cases[] = {
      {1, 44100, 44100 * 3 + 1234, -20}, {2, 48000, 48000 * 4 + 77, -30},   {2, 11025, 11025 * 5 + 500, -18},
      {3, 22050, 22050 * 3, -23},        {4, 32000, 32000 * 3 + 3199, -16},  // two of them surround channels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
    std::vector<std::vector<int16_t>> data;
    for (int k = 0; k < c.channels; ++k) {
      // Loudness that differs by channel, and a hush in the middle that the absolute gate drops.
      std::vector<int16_t> v = noise(c.frames, 1000 + 1500 * k, 7 + k);
      for (int i = c.frames / 3; i < c.frames / 2; ++i) v[i] = static_cast<int16_t>(v[i] / 400);
      data.push_back(v);
    }
    Sound s(data, c.rate);
    AUREX_LOUDNESS meter;
    ASSERT_EQ(AUREX_measureloudness(&s.t(), &meter), 1);
    AUREX_LEVELLING done;
    ASSERT_EQ(AUREX_filterloudnesssound(&s.t(), c.lufs, -1, &done), 1);
    EXPECT_NEAR(done.before, meter.integrated, 1e-9);
    ASSERT_EQ(AUREX_measureloudness(&s.t(), &meter), 1);
    EXPECT_NEAR(done.after, meter.integrated, 0.05);
  }
}

// The meter reads the peaks of each channel on a meter of its own beside one meter of loudness and
// range: every reading is the one a single meter of all the channels gives.
TEST(Shaping, MeasuredLoudnessIsASingleMetersReading) {
  struct Case {
    int channels, rate, frames;
  };
  const Case cases[] = {{1, 44100, 44100 * 4 + 99}, {2, 48000, 48000 * 5}, {4, 22050, 22050 * 4 + 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
    std::vector<std::vector<int16_t>> data;
    for (int k = 0; k < c.channels; ++k) {
      std::vector<int16_t> v = noise(c.frames, 3000 + 2500 * k, 11 + k);
      v[static_cast<size_t>(c.frames / (k + 2))] = static_cast<int16_t>(25000 + 1000 * k);  // a lone peak
      data.push_back(v);
    }
    Sound s(data, c.rate);
    AUREX_LOUDNESS got;
    ASSERT_EQ(AUREX_measureloudness(&s.t(), &got), 1);

    ebur128_state* m = ebur128_init(static_cast<unsigned>(c.channels), static_cast<unsigned long>(c.rate),
                                    EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(m, nullptr);
    std::vector<short> inter;
    for (int i = 0; i < c.frames; ++i)
      for (int k = 0; k < c.channels; ++k) inter.push_back(data[static_cast<size_t>(k)][static_cast<size_t>(i)]);
    ASSERT_EQ(ebur128_add_frames_short(m, inter.data(), static_cast<size_t>(c.frames)), EBUR128_SUCCESS);
    double integrated, range, sp = 0, tp = 0, v;
    ebur128_loudness_global(m, &integrated);
    ebur128_loudness_range(m, &range);
    for (unsigned k = 0; k < static_cast<unsigned>(c.channels); ++k) {
      if (ebur128_sample_peak(m, k, &v) == EBUR128_SUCCESS) sp = std::max(sp, v);
      if (ebur128_true_peak(m, k, &v) == EBUR128_SUCCESS) tp = std::max(tp, v);
    }
    ebur128_destroy(&m);
    EXPECT_EQ(got.integrated, integrated);
    EXPECT_EQ(got.range, range);
    EXPECT_EQ(got.samplepeak, 20 * std::log10(sp));
    EXPECT_EQ(got.truepeak, 20 * std::log10(tp));
    EXPECT_GT(got.truepeak, got.samplepeak - 1e-9);
  }
}

TEST(Shaping, SilenceIsNeverLevelled) {
  Sound s({std::vector<int16_t>(22050, 0), noise(22050, 2, 3)}, 22050);
  const std::vector<int16_t> was = s.channel(1);
  AUREX_LEVELLING done;
  ASSERT_EQ(AUREX_filterloudnesssound(&s.t(), -16, -1, &done), 1);
  EXPECT_EQ(done.levelled, 0);
  EXPECT_LT(done.before, AUREX_LOUDNESS_FLOOR);
  EXPECT_EQ(s.channel(1), was);
}

}  // namespace

// What levelling reports as reached is what a meter finds in its result, also when the gain takes
// quiet passages across the meter's absolute gate (where the loudness does not move with the gain).
TEST(Shaping, ReportedLoudnessIsWhatTheResultMeasures) {
  struct Case {
    const char* name;
    int loudframes, loudamplitude, quietframes, quietamplitude;
    double lufs;
  };
  const Case cases[] = {
      {"steady noise, no limiting", 44100 * 5, 1500, 0, 0, -20},
      {"steady noise, loud target", 44100 * 5, 1500, 0, 0, -12},
      {"a short burst in a long hush", 22050, 268, 44100 * 60, 8, -25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> left = noise(c.loudframes, c.loudamplitude, 3);
    const std::vector<int16_t> hush = noise(c.quietframes, c.quietamplitude, 4);
    left.insert(left.end(), hush.begin(), hush.end());
    std::vector<int16_t> right = left;
    std::reverse(right.begin(), right.end());
    Sound s({left, right}, 44100);
    AUREX_LEVELLING done;
    ASSERT_EQ(AUREX_filterloudnesssound(&s.t(), c.lufs, -1, &done), 1);
    ASSERT_EQ(done.levelled, 1);
    AUREX_LOUDNESS after;
    ASSERT_EQ(AUREX_measureloudness(&s.t(), &after), 1);
    EXPECT_NEAR(done.after, after.integrated, 0.05);
    EXPECT_LE(after.samplepeak, -1 + 1e-9);
  }
}
