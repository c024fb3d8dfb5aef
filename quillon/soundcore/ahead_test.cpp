// The encoder that follows a read: the stream a writer makes from its frames is the one the
// writer makes by itself, whatever the channels, fades and reader; and it refuses to be used out of
// order rather than write frames with the wrong history.
#include "quillon/soundcore/ahead.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quillon/codecs/mpegenc.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/aurex.h"
#include "quillon/soundcore/filters.h"
#include "quillon/soundcore/samples.h"
#include "quillon/soundcore/shaping.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double kTwoPi = 6.283185307179586;

// Something like music: notes with decaying envelopes over a bass line, a little noise, and loud
// passages that run into the encoder's clip range, a different mix in every channel.
std::vector<std::vector<int16_t>> music(int channels, int32_t frames, int32_t rate) {
  std::vector<std::vector<int16_t>> out(static_cast<size_t>(channels), std::vector<int16_t>(frames));
  uint32_t noise = 12345;
  const double notes[] = {261.6, 329.6, 392.0, 523.3, 440.0, 349.2};
  for (int c = 0; c < channels; ++c) {
    for (int32_t i = 0; i < frames; ++i) {
      const double s = static_cast<double>(i) / rate;
      const int note = static_cast<int>(s * 4) % 6;
      const double since = s * 4 - std::floor(s * 4);
      const double loud = (static_cast<int>(s) % 3 == 2) ? 1.6 : 0.5;
      noise = noise * 1664525u + 1013904223u;
      double v = loud * std::exp(-3 * since) * std::sin(kTwoPi * notes[(note + c) % 6] * s) +
                 0.3 * std::sin(kTwoPi * (55.0 + 20 * c) * s) +
                 (static_cast<int>(noise >> 16) - 32768) / 300000.0;
      v = std::clamp(v * 24000.0, -32768.0, 32767.0);
      out[c][i] = static_cast<int16_t>(v);
    }
  }
  return out;
}

struct Sound {
  STIMBRE t{};
  std::vector<std::vector<int16_t>> ch;
  Sound(std::vector<std::vector<int16_t>> channels, int32_t rate) : ch(std::move(channels)) {
    AUREX_initsound(&t);
    t.samplerep = SREP_QVXA_BLK;
    t.numchannels = static_cast<int8_t>(ch.size());
    t.numsamples = static_cast<int32_t>(ch[0].size());
    t.samplerate = rate;
    for (size_t c = 0; c < ch.size(); ++c) t.samples[c] = ch[c].data();
  }
};

struct States {
  AUREX_COMPSTATE* s[AUREX_NUMCOMPSTATES] = {};
  States() { EXPECT_EQ(AUREX_alloccompstates(s), 1); }
  ~States() { AUREX_freecompstates(s); }
};

// The data of a stream's chunks, as the stream writer exports them: `chunk` frames at a time
// with the channel prefix. Empty when an export fails.
Bytes writechunks(const STIMBRE& t, int32_t chunk) {
  States st;
  Bytes all;
  for (int32_t at = 0; at < t.numsamples; at += chunk) {
    const int32_t n = std::min(chunk, t.numsamples - at);
    std::vector<uint8_t> buf(static_cast<size_t>(AUREX_estimatesize(n, SREP_QVXA_BLK, t.numchannels)) +
                             8 * t.numchannels);
    int32_t offsets[4] = {};
    const int32_t bytes =
        isexportsamplesto(buf.data(), static_cast<int32_t>(buf.size()), at, n,
                          AUREX_EXPORT_CHANNELPREFIX | AUREX_EXPORT_STREAM, st.s, offsets, &t);
    if (bytes < 0) return {};
    all.insert(all.end(), buf.begin(), buf.begin() + bytes);
    for (int c = 0; c < t.numchannels; ++c) all.push_back(static_cast<uint8_t>(offsets[c]));
  }
  return all;
}

void fade(STIMBRE* t, int32_t inms, int32_t outms) {
  AUREX_filterfadeinsound(t, inms);
  AUREX_filterfadeoutsound(t, outms);
}

TEST(EncodeAhead, FramesEqualTheWritersOwn) {
  struct Case {
    const char* name;
    int channels;
    int32_t rate, frames, fadeinms, fadeoutms;
    int32_t reported;  // samples of the read the reader reports as finished (in steps), before it ends
    int finishes;      // what AUREX_aheadfinish returns: 1 when the frames are used
    int32_t segment = -1;  // where the sound lies in a longer read that is cut after it
  };
  const Case cases[] = {
      {"stereo song, usual fades", 2, 44100, 3 * 44100 + 13, 500, 1500, 3 * 44100 + 13, 1},
      {"mono, no fades", 1, 22050, 2 * 22050 + 27, 0, 0, 2 * 22050 + 27, 1},
      {"three channels: a pair and a single", 3, 32000, 70001, 100, 100, 70001, 1},
      {"four channels", 4, 48000, 144000, 500, 1500, 144000, 1},
      {"reader reports the first half only", 2, 44100, 176400, 500, 1500, 88200, 1},
      {"reader reports nothing", 2, 44100, 88200, 500, 1500, 0, 0},
      {"fade-in reaching into the fade-out", 2, 44100, 40000, 800, 500, 40000, 0},
      {"reports stop inside the fade-in", 2, 44100, 88200, 1000, 500, 20000, 0},
      {"a segment of the read, cut out", 2, 44100, 100003, 500, 1500, 160000, 1, 44100 + 7},
      {"a segment from the read's start", 1, 22050, 50000, 300, 700, 60000, 1, 0},
      {"a segment whose read stops before its fade-out", 2, 44100, 100000, 500, 1500, 50000, 0, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = music(c.channels, c.frames, c.rate);
    Sound plain(source, c.rate);
    fade(&plain.t, c.fadeinms, c.fadeoutms);
    const Bytes expected = writechunks(plain.t, 2940);
    ASSERT_FALSE(expected.empty());

    // The reader fills the buffers in pieces while the encoder follows; around a segment lies
    // other sound.
    const int32_t lead = std::max(c.segment, 0);
    const int32_t length = c.segment >= 0 ? lead + c.frames + 9999 : c.frames;
    std::vector<std::vector<int16_t>> whole = music(c.channels, length, c.rate / 2);
    for (int ch = 0; ch < c.channels; ++ch)
      std::copy(source[ch].begin(), source[ch].end(), whole[ch].begin() + lead);
    Sound read(std::vector<std::vector<int16_t>>(c.channels, std::vector<int16_t>(length)), c.rate);
    AUREX_AHEAD* a = AUREX_aheadbegin({c.rate, c.frames, c.channels, c.fadeinms, c.fadeoutms, c.segment});
    ASSERT_NE(a, nullptr);
    for (int32_t at = 0; at < length; at += 5000) {
      const int32_t n = std::min(5000, length - at);
      for (int ch = 0; ch < c.channels; ++ch)
        std::copy(whole[ch].begin() + at, whole[ch].begin() + at + n, read.ch[ch].begin() + at);
      if (at + n <= c.reported) AUREX_samplesready(read.t.samples, c.channels, at + n);
    }
    AUREX_aheadsettle(a);
    // The segment is cut into buffers of its own, and the read's buffers are done with.
    Sound cut(std::vector<std::vector<int16_t>>(c.channels), c.rate);
    STIMBRE* t = &read.t;
    if (c.segment >= 0) {
      for (int ch = 0; ch < c.channels; ++ch)
        cut.ch[ch].assign(read.ch[ch].begin() + lead, read.ch[ch].begin() + lead + c.frames);
      cut = Sound(cut.ch, c.rate);
      for (auto& ch : read.ch) std::fill(ch.begin(), ch.end(), int16_t{0x5555});
      t = &cut.t;
    }
    fade(t, c.fadeinms, c.fadeoutms);
    EXPECT_EQ(AUREX_aheadfinish(a, t), c.finishes);
    const Bytes got = writechunks(*t, 2940);
    AUREX_aheadfree(a);
    EXPECT_TRUE(got == expected);
  }
}

// A rate change reports what both of its threads have finished: the encoder follows it and the
// stream is the one the writer makes from the converted sound by itself.
TEST(EncodeAhead, FollowsARateChange) {
  const int32_t rate = 96000, target = 48000, frames = 3 * rate + 17;
  const auto source = music(2, frames, rate);
  // The filter replaces the sound's buffers, so they come from the sound core's allocator.
  const auto owned = [&] {
    Sound s(source, rate);
    for (int c = 0; c < 2; ++c) {
      s.t.samples[c] = static_cast<int16_t*>(galloc(frames * 2));
      std::copy(source[c].begin(), source[c].end(), s.t.samples[c]);
    }
    return s;
  };
  Sound plain = owned();
  ASSERT_EQ(AUREX_filterresamplesound(&plain.t, target), 1);
  fade(&plain.t, 500, 1500);
  const Bytes expected = writechunks(plain.t, 2940);
  ASSERT_FALSE(expected.empty());

  Sound read = owned();
  AUREX_AHEAD* a = AUREX_aheadbegin({target, plain.t.numsamples, 2, 500, 1500});
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(AUREX_filterresamplesound(&read.t, target), 1);
  AUREX_aheadsettle(a);
  fade(&read.t, 500, 1500);
  EXPECT_EQ(AUREX_aheadfinish(a, &read.t), 1);
  EXPECT_TRUE(writechunks(read.t, 2940) == expected);
  AUREX_aheadfree(a);
  for (Sound* s : {&plain, &read})
    for (int c = 0; c < 2; ++c) gfree(s->t.samples[c]);
}

// Levelling writes its result front to back and reports it: the encoder follows, whether the sound
// is only scaled or the limiter works, and the stream is the one the writer makes by itself.
TEST(EncodeAhead, FollowsLevelling) {
  const int32_t rate = 44100, frames = 4 * rate + 5;
  const auto source = music(2, frames, rate);
  for (const double lufs : {-30.0, -8.0}) {
    SCOPED_TRACE(lufs);
    Sound plain(source, rate);
    ASSERT_EQ(AUREX_filterloudnesssound(&plain.t, lufs, -1, nullptr), 1);
    const Bytes expected = writechunks(plain.t, 2940);
    ASSERT_FALSE(expected.empty());

    Sound level(source, rate);
    AUREX_AHEAD* a = AUREX_aheadbegin({rate, frames, 2, 0, 0});
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(AUREX_filterloudnesssound(&level.t, lufs, -1, nullptr), 1);
    AUREX_aheadsettle(a);
    EXPECT_EQ(AUREX_aheadfinish(a, &level.t), 1);
    EXPECT_TRUE(writechunks(level.t, 2940) == expected);
    AUREX_aheadfree(a);
  }
}

// The MPEG reader decodes only the window of a segment and reports it: the encoder follows from
// the segment's start, and the stream is the one the writer makes from the whole read, cut.
TEST(EncodeAhead, FollowsTheWindowOfAnMpegRead) {
  const int32_t rate = 44100, frames = 1152 * 200, first = 1152 * 40 + 17, count = 1152 * 100 + 5;
  const auto source = music(2, frames, rate);
  const int16_t* channels[2] = {source[0].data(), source[1].data()};
  std::vector<uint8_t> stream;
  const mpegenc_sink sink{mpegenc_vectorwrite, &stream};
  ASSERT_EQ(mpegenc_encode(2, rate, 192000, 2, channels, frames, &sink, nullptr, nullptr), 1);
  const std::string p =
      (std::filesystem::temp_directory_path() / ("ahead_" + std::to_string(getpid()) + ".mp2")).string();
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

  // Reads the file, through a window of the segment when `follow`, and cuts and fades the segment.
  const auto segment = [&](bool follow, AUREX_AHEAD** a) {
    gfile* f = gopen(p.c_str());
    SINSTANCE* inst = nullptr;
    SINFO* info = nullptr;
    EXPECT_EQ(AUREX_open(f, &inst, AUREX_identify(f)), 1);
    EXPECT_EQ(AUREX_info(inst, &info, 0), 1);
    if (follow) {
      AUREX_setreadwindow(first, count);
      *a = AUREX_aheadbegin({rate, count, 2, 500, 1500, first});
      EXPECT_NE(*a, nullptr);
    }
    EXPECT_EQ(AUREX_read(inst, info, 0), 1);
    AUREX_setreadwindow(0, 0);
    if (follow) AUREX_aheadsettle(*a);
    AUREX_close(inst);
    gclose(f);
    EXPECT_EQ(AUREX_filterclipsinfo(info, first, count), 1);
    fade(&info->timbres[0], 500, 1500);
    info->timbres[0].samplerep = SREP_QVXA_BLK;
    return info;
  };
  SINFO* whole = segment(false, nullptr);
  const Bytes expected = writechunks(whole->timbres[0], 2940);
  AUREX_freesinfo(whole);
  ASSERT_FALSE(expected.empty());
  AUREX_AHEAD* a = nullptr;
  SINFO* cut = segment(true, &a);
  EXPECT_EQ(AUREX_aheadfinish(a, &cut->timbres[0]), 1);
  EXPECT_TRUE(writechunks(cut->timbres[0], 2940) == expected);
  AUREX_aheadfree(a);
  AUREX_freesinfo(cut);
  std::remove(p.c_str());
}

TEST(EncodeAhead, AChangedSoundIsEncodedByTheWriter) {
  const int32_t rate = 44100, frames = 88200;
  const auto source = music(2, frames, rate);
  Sound plain(source, rate);
  fade(&plain.t, 500, 1500);
  const Bytes expected = writechunks(plain.t, 2940);

  // The sound is longer than announced: none of the frames encoded ahead may be used.
  Sound read(source, rate);
  AUREX_AHEAD* a = AUREX_aheadbegin({rate, frames - 28, 2, 500, 1500});
  ASSERT_NE(a, nullptr);
  AUREX_samplesready(read.t.samples, 2, frames);
  AUREX_aheadsettle(a);
  fade(&read.t, 500, 1500);
  EXPECT_EQ(AUREX_aheadfinish(a, &read.t), 0);
  EXPECT_TRUE(writechunks(read.t, 2940) == expected);
  AUREX_aheadfree(a);

  // Another thread's reads, or a read after the settle, feed nothing.
  Sound again(source, rate);
  a = AUREX_aheadbegin({rate, frames, 2, 500, 1500});
  ASSERT_NE(a, nullptr);
  std::thread([&] { AUREX_samplesready(again.t.samples, 2, frames); }).join();
  AUREX_aheadsettle(a);
  AUREX_samplesready(again.t.samples, 2, frames);
  EXPECT_EQ(AUREX_aheadfinish(a, &again.t), 0);
  AUREX_aheadfree(a);
}

TEST(EncodeAhead, FramesAskedForOutOfOrderFailTheExport) {
  const int32_t rate = 44100, frames = 88200;
  Sound read(music(2, frames, rate), rate);
  AUREX_AHEAD* a = AUREX_aheadbegin({rate, frames, 2, 0, 0});
  ASSERT_NE(a, nullptr);
  AUREX_samplesready(read.t.samples, 2, frames);
  AUREX_aheadsettle(a);
  ASSERT_EQ(AUREX_aheadfinish(a, &read.t), 1);
  States st;
  std::vector<uint8_t> buf(20000);
  int32_t offsets[4];
  EXPECT_GT(isexportsamplesto(buf.data(), 20000, 0, 2940, AUREX_EXPORT_CHANNELPREFIX, st.s, offsets, &read.t),
            0);
  // Skipping a chunk would need the encoder history of its end.
  EXPECT_EQ(
      isexportsamplesto(buf.data(), 20000, 5880, 2940, AUREX_EXPORT_CHANNELPREFIX, st.s, offsets, &read.t),
      -1);
  EXPECT_STREQ(AUREX_lasterror(), "QV-XA frames were asked for out of order.");
  AUREX_aheadfree(a);
}

TEST(EncodeAhead, ShortOrOddSoundsAreNotFollowed) {
  EXPECT_EQ(AUREX_aheadbegin({44100, 1000, 2, 500, 1500}), nullptr);
  EXPECT_EQ(AUREX_aheadbegin({44100, 88200, 0, 500, 1500}), nullptr);
  EXPECT_EQ(AUREX_aheadbegin({44100, 88200, 5, 500, 1500}), nullptr);
  AUREX_aheadfree(nullptr);
  AUREX_aheadsettle(nullptr);
  EXPECT_EQ(AUREX_aheadfinish(nullptr, nullptr), 0);
}

}  // namespace
