/*
 * Tests the import job from end to end. Each test writes an input into the scratch folder, runs
 * import_ditty or import_shapeditty on it, then reads the written stream back through the AUREX
 * reader calls. It then checks the stream's length, rate, reverb, sample levels or exact bytes.
 * Status texts go through a plain function pointer, so the tests that record them push into the
 * file-level g_statuses from lambdas that capture nothing. The failure tests also check that no
 * output or temporary file is left behind and that an older output keeps its bytes.
 */
#include "quillon/app/import.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <algorithm>

#include "quillon/app/apptest.h"
#include "quillon/app/cliutil.h"
#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/aurex.h"
#include "quillon/soundcore/filters.h"
#include "quillon/soundcore/shaping.h"

namespace {

namespace fs = std::filesystem;

// Scratch-folder fixture: path() names a file in the test's own folder dir_, so each test starts
// empty.
class ImportJob : public apptest::ScratchTest {
 protected:
  // The recording lambdas stay installed across jobs; clearing the callback keeps a later test's
  // jobs from appending to g_statuses.
  void TearDown() override {
    import_setstatus(nullptr);
    ScratchTest::TearDown();
  }

  // A 16-bit WAV of a loud two-tone signal.
  std::string makewav(const std::string& name, int rate, int channels, int frames) {
    // Each channel steps its sine at a different rate (0.03, 0.04, ...), so the channels differ.
    // The amplitude of 20000 sits above the 15000 "music" threshold the crop test uses.
    apptest::writewav(path(name), frames, channels, rate,
                      [](int i, int c) { return static_cast<int>(20000 * std::sin(i * (0.03 + 0.01 * c))); });
    return path(name);
  }

  // Reads the stream as the engine's own format and decodes every sample. The caller owns the
  // returned SINFO and must AUREX_freesinfo it. The checks are EXPECTs because the helper returns
  // a value, so callers ASSERT that the result is non-null.
  static SINFO* readstream(const std::string& p) {
    gfile* f = gopen(p.c_str());
    SINSTANCE* inst = nullptr;
    SINFO* info = nullptr;
    EXPECT_EQ(AUREX_identify(f), AUREX_FORMAT_PCSTREAM);
    EXPECT_EQ(AUREX_open(f, &inst, AUREX_FORMAT_PCSTREAM), 1);
    EXPECT_EQ(AUREX_info(inst, &info, 0), 1);
    EXPECT_NE(AUREX_read(inst, info, 0), 0) << AUREX_lasterror();
    AUREX_close(inst);
    gclose(f);
    return info;
  }
};

// Global because IMPORT_STATUSFN is a plain function pointer: only a lambda without captures
// converts to it.
std::vector<std::string> g_statuses;

// Crop keeps at most (rate / channels) x 140 frames and never pads: the fade-out always falls on
// the music's own last 1.5 s.
TEST_F(ImportJob, CropOnlyShortensAndTheFadeOutEndsTheMusic) {
  struct Case {
    int rate, channels, frames, expected;
  };
  // Length kept is rate / channels × 140 frames. For 44100 Hz stereo that is 3087000, far above
  // 441000, so nothing is cut. For 8000 Hz stereo it is 560000, below 640000, so the sound is cut.
  // For 8000 Hz mono it is 1120000.
  const Case cases[] = {
      {44100, 2, 441000, 441000},   // 10 s: not padded to 70 s
      {22050, 2, 44100, 44100},     // a 2 s jingle stays 2 s
      {8000, 2, 640000, 560000},    // 80 s: cut to 70 s
      {8000, 1, 1200000, 1120000},  // mono keeps 140 s
  };
  import_setstatus([](const char* s) { g_statuses.emplace_back(s); });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " channels at " << c.rate);
    const std::string in = makewav("crop.wav", c.rate, c.channels, c.frames);
    g_statuses.clear();
    // Crop on and reverb 64. No "Resampling" or "Cutting" status is expected, because every rate
    // here is at most 48000 and the default shaping has no segment.
    ASSERT_EQ(import_ditty(in.c_str(), path("crop.asf").c_str(), 64, 1), IMPORT_OK);
    EXPECT_EQ(g_statuses, (std::vector<std::string>{"Opening...", "Reading...", "Cropping...", "Fading...",
                                                    "Writing...", "Done"}));
    SINFO* info = readstream(path("crop.asf"));
    ASSERT_NE(info, nullptr);
    const STIMBRE& t = info->timbres[0];
    EXPECT_EQ(t.numsamples, c.expected);
    EXPECT_EQ(t.reverb, 64);
    // One and a half seconds of frames, the length of IMPORT_FADEOUTMS. The tenth of a second just
    // before it must still be loud; the last tenth of the fade and the last 50 frames must be near
    // silent.
    const int fade = c.rate * 3 / 2;
    for (int ch = 0; ch < c.channels; ++ch) {
      const auto peak = [&](int from, int to) {
        int p = 0;
        for (int i = from; i < to; ++i) p = std::max(p, std::abs(static_cast<int>(t.samples[ch][i])));
        return p;
      };
      EXPECT_GT(peak(t.numsamples - fade - c.rate / 10, t.numsamples - fade), 15000)
          << "music before the fade";
      EXPECT_LT(peak(t.numsamples - fade / 10, t.numsamples), 2500) << "faded out at the end";
      EXPECT_LT(peak(t.numsamples - 50, t.numsamples), 300);
    }
    AUREX_freesinfo(info);
  }
}

// Above 48 kHz the engine would play a ditty slow and low: the job brings it down first, to 44.1
// kHz from multiples of 11025 Hz, else to 48 kHz, keeping its pitch and length.
TEST_F(ImportJob, FastRatesAreBroughtDownKeepingPitchAndLength) {
  struct Case {
    int rate, target;
  };
  // 88200 and 176400 are multiples of 11025, so they go to 44100. 96000, 192000 and 50000 are not,
  // so they go to 48000.
  const Case cases[] = {{88200, 44100}, {96000, 48000}, {176400, 44100}, {192000, 48000}, {50000, 48000}};
  import_setstatus([](const char* s) { g_statuses.emplace_back(s); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // One and a half seconds of a 1000 Hz tone, so both fades fit with a second between them.
    const int frames = c.rate * 3 / 2;
    apptest::writewav(path("fast.wav"), frames, 2, c.rate, [&](int i, int) {
      return static_cast<int>(12000 * std::sin(2 * M_PI * 1000.0 * i / c.rate));
    });
    g_statuses.clear();
    ASSERT_EQ(import_ditty(path("fast.wav").c_str(), path("fast.asf").c_str(), 0, 0), IMPORT_OK);
    // With no crop and no segment, the only extra step is the rate change between reading and
    // fading.
    EXPECT_EQ(g_statuses, (std::vector<std::string>{"Opening...", "Reading...",
                                                    "Resampling " + std::to_string(c.rate) + " Hz to " +
                                                        std::to_string(c.target) + " Hz...",
                                                    "Fading...", "Writing...", "Done"}));
    SINFO* info = readstream(path("fast.asf"));
    ASSERT_NE(info, nullptr);
    const STIMBRE& t = info->timbres[0];
    EXPECT_EQ(t.samplerate, c.target);
    // Same truncating formula the job uses. For example, 96000 Hz gives 144000 frames in, and
    // 48000 / 96000 × 144000 = 72000 out.
    EXPECT_EQ(t.numsamples, static_cast<int>(static_cast<double>(c.target) / c.rate * frames));
    // 1000 Hz: two zero crossings per millisecond, over the unfaded middle second.
    for (int ch = 0; ch < 2; ++ch) {
      int crossings = 0;
      // Counting sign changes ignores the fade's gain, so only the pitch matters: one second of
      // 1000 Hz has 2000 crossings, within 2.
      for (int i = c.target / 4; i < c.target * 5 / 4; ++i)
        crossings += (t.samples[ch][i] < 0) != (t.samples[ch][i + 1] < 0);
      EXPECT_NEAR(crossings, 2000, 2) << ch;
    }
    AUREX_freesinfo(info);
  }
  import_setstatus(nullptr);
  // Rates at or below IMPORT_MAXRATE come back unchanged. 352800 is 32 × 11025, so it goes to
  // 44100.
  EXPECT_EQ(import_targetrate(48000), 48000);
  EXPECT_EQ(import_targetrate(44100), 44100);
  EXPECT_EQ(import_targetrate(352800), 44100);
}

// The job's stream is exactly what its plain steps make one after the other: read, change a rate
// above 48 kHz (only then), fade in and out, mark for QV-XA and write a stream. The job itself
// encodes while the rate change goes on.
// The job encodes while it reads, resamples or levels; its stream must be the one its steps make
// one after the other. Levelling is down to a quiet target (the sound is only scaled) and up to a
// loud one (the limiter works).
TEST_F(ImportJob, StreamIsWhatThePlainStepsMake) {
  struct Case {
    int rate;
    bool level;
    double lufs;
  };
  // 48000, 44100 and 22050 Hz take the path that encodes while reading. 96000 and 176400 Hz encode
  // while resampling. The two levelled cases encode while levelling.
  const Case cases[] = {{48000, false, 0}, {44100, false, 0},  {22050, false, 0}, {96000, false, 0},
                        {176400, false, 0}, {44100, true, -30}, {48000, true, -8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz" << (c.level ? ", levelled" : ""));
    const std::string in = path("plain.wav");
    apptest::writemusic(in, c.rate * 2, 2, c.rate);
    IMPORT_SHAPING shape;
    shape.loudness = c.level;
    shape.lufs = c.lufs;
    ASSERT_EQ(import_shapeditty(in.c_str(), path("job.asf").c_str(), 20, 0, shape), IMPORT_OK);

    // Rebuilds the stream by hand in the order run() uses: read, resample only when
    // import_targetrate changes the rate, fade in, fade out, level, mark QV-XA, set the reverb,
    // write.
    gfile* f = gopen(in.c_str());
    SINSTANCE* inst = nullptr;
    SINFO* info = nullptr;
    const int format = AUREX_identify(f);
    ASSERT_EQ(AUREX_open(f, &inst, format), 1);
    ASSERT_EQ(AUREX_info(inst, &info, 0), 1);
    ASSERT_EQ(AUREX_read(inst, info, 0), 1);
    AUREX_close(inst);
    gclose(f);
    if (import_targetrate(c.rate) != c.rate) {
      ASSERT_EQ(AUREX_filterresamplesinfo(info, import_targetrate(c.rate)), 1);
    }
    AUREX_filterfadeinsinfo(info, IMPORT_FADEINMS);
    AUREX_filterfadeoutsinfo(info, IMPORT_FADEOUTMS);
    AUREX_LEVELLING done{};
    if (c.level) {
      ASSERT_EQ(AUREX_filterloudnesssound(&info->timbres[0], c.lufs, shape.peakdb, &done), 1);
    }
    // For the loud target the limiter must have acted, so the limiting path is part of the byte
    // comparison. The quiet target is not checked for this.
    if (c.level && c.lufs > -10) {
      EXPECT_GT(done.limited, 0.0);
    }
    info->timbres[0].samplerep = SREP_QVXA_BLK;
    info->timbres[0].reverb = 20;
    gfile* out = gwopen(path("steps.asf").c_str());
    SINSTANCE* outinst = nullptr;
    AUREX_create(out, &outinst, AUREX_FORMAT_PCSTREAM);
    ASSERT_EQ(AUREX_write(outinst, info, 0), 1);
    AUREX_wclose(outinst);
    gclose(out);
    AUREX_freesinfo(info);
    // The encoding the job runs alongside its other steps must give exactly the bytes of the steps
    // run one after another. The size bound keeps an empty or header-only pair from passing.
    const std::string job = apptest::slurp(path("job.asf")), steps = apptest::slurp(path("steps.asf"));
    ASSERT_GT(job.size(), 1000u);
    EXPECT_TRUE(job == steps);
  }
}

TEST_F(ImportJob, ShortInputIsFadedOverItsWholeLength) {
  // 0.2 s is shorter than either fade (500 and 1500 ms), so each fade spans the whole sound.
  const std::string in = makewav("short.wav", 22050, 1, 4410);  // 0.2 s
  ASSERT_EQ(import_ditty(in.c_str(), path("short.asf").c_str(), 0, 0), IMPORT_OK);
  SINFO* info = readstream(path("short.asf"));
  ASSERT_NE(info, nullptr);
  const STIMBRE& t = info->timbres[0];
  ASSERT_EQ(t.numsamples, 4410);
  EXPECT_EQ(t.reverb, 0);
  const auto peak = [&t](int from, int to) {
    int p = 0;
    for (int i = from; i < to; ++i) p = std::max(p, std::abs(static_cast<int>(t.samples[0][i])));
    return p;
  };
  EXPECT_LT(peak(0, 100), 2000);
  EXPECT_LT(peak(4310, 4410), 2000);
  // The source peaks at 20000; in the middle, both fades still hold it below 15000.
  EXPECT_LT(peak(2105, 2305), 15000);  // both fades cover the middle too
  AUREX_freesinfo(info);
}

TEST_F(ImportJob, ReverbTagInTheHeader) {
  const std::string in = makewav("r.wav", 22050, 1, 2000);
  for (int reverb : {0, 64}) {
    const std::string out = path("r" + std::to_string(reverb) + ".asf");
    ASSERT_EQ(import_ditty(in.c_str(), out.c_str(), reverb, 0), IMPORT_OK);
    std::ifstream f(out, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(f), {}};
    const std::string header = bytes.substr(0, 64);
    // The reverb value lands in the first 64 bytes. The longer byte run must appear only for 64,
    // and its two-byte start must appear for 64 but not for 0.
    EXPECT_EQ(header.find(std::string("\x13\x01\x40", 3)) != std::string::npos, reverb == 64) << reverb;
    EXPECT_EQ(header.find(std::string("\x13\x01", 2)) != std::string::npos, reverb != 0) << reverb;
  }
}

TEST_F(ImportJob, FailuresWriteNothing) {
  const std::string good = makewav("good.wav", 22050, 2, 1000);
  // A block of Microsoft ADPCM naming a predictor the table lacks: info reads, the samples do not.
  const std::string truncated = path("cut.wav");
  // The length 60 is given because the literal holds NUL bytes; building the string from the
  // pointer alone would stop at the first one.
  std::ofstream(truncated, std::ios::binary) << std::string(
      "RIFF\x34\0\0\0WAVEfmt \x10\0\0\0\x02\0\x01\0\x22\x56\0\0\x22\x56\0\0\x10\0\x04\0"
      "data\x10\0\0\0\x09\0\x10\0\0\0\0\0\0\0\0\0\0\0\0\0",
      60);
  std::ofstream(path("junk.bin")) << "nothing anybody could identify";
  std::string bits40 = makewav("b40.wav", 22050, 1, 100);
  {
    // Overwrites one header byte of a valid WAV with 40. The case below expects AUREX_info then to
    // give no SINFO, which run() reports as IMPORT_INVALIDDATA.
    std::fstream f(bits40, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(34);
    f.put(40);
  }
  fs::create_directories(dir_ / "out");
  // The failing ADPCM input targets this same name, so the failed job must leave these bytes in
  // place.
  std::ofstream(path("out/cut.asf")) << "an older import";
  struct Case {
    std::string input, output;
    int code;
  };
  // The two output cases use a good input, so the failure comes only from the output folder: one
  // folder does not exist and the other cannot be written.
  const std::vector<Case> cases = {
      {path("missing.wav"), path("out/missing.asf"), IMPORT_CANTOPENINPUT},
      {path("junk.bin"), path("out/junk.asf"), IMPORT_UNKNOWNFORMAT},
      {truncated, path("out/cut.asf"), IMPORT_READFAILED},
      {bits40, path("out/b40.asf"), IMPORT_INVALIDDATA},
      {good, path("nofolder/good.asf"), IMPORT_CANTOPENOUTPUT},
      {good, "/proc/good.asf", IMPORT_CANTOPENOUTPUT},  // a folder nobody may write to, root included
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    EXPECT_EQ(import_ditty(c.input.c_str(), c.output.c_str(), 10, 0), c.code);
  }
  // The older output stays as it was, and no temporary file is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) left.push_back(e.path().filename().string());
  // Only the older cut.asf may remain: no failing case may leave its own output or its temporary
  // file.
  EXPECT_EQ(left, std::vector<std::string>{"cut.asf"});
  std::ifstream older(path("out/cut.asf"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "an older import");
}

// A rising sweep: no stretch of it looks like another, so a cut one frame off shows.
std::string writesweep(const std::string& p, int rate, int frames) {
  double phase = 0;
  apptest::writewav(p, frames, 1, rate, [&](int i, int) {
    // The phase accumulates from call to call, so the frequency rises steadily from 200 Hz toward
    // 4200 Hz. No stretch of the sweep repeats another.
    phase += 2 * M_PI * (200.0 + 4000.0 * i / frames) / rate;
    return static_cast<int>(15000 * std::sin(phase));
  });
  return p;
}

std::vector<int16_t> wavsamples(const std::string& p) {
  return apptest::samplesof(p);
}

TEST_F(ImportJob, SegmentIsCutExactlyToTheFrame) {
  const int rate = 44100;
  const std::string in = writesweep(path("sweep.wav"), rate, rate * 6);
  const std::vector<int16_t> source = wavsamples(in);
  struct Case {
    int64_t startms, endms;
    int64_t first, count;  // frames expected
  };
  // Frames are ms × 44.1: 1000..3000 ms gives 44100 plus 88200 frames. The end of 9000 ms in the
  // last case is cut back to the input's 264600 frames, leaving 44100.
  const Case cases[] = {
      {1000, 3000, 44100, 88200},
      {1234, 5678, 54419, 250400 - 54419},  // 54419.4 and 250399.8 round to the nearest frame
      {0, 250, 0, 11025},
      {4500, -1, 198450, rate * 6 - 198450},    // to the end
      {5000, 9000, 220500, rate * 6 - 220500},  // an end past the input stops at the input's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.startms << ".." << c.endms);
    IMPORT_SHAPING shape;
    shape.startms = c.startms;
    shape.endms = c.endms;
    // With no fades, the decoded samples can be compared with the source directly.
    shape.fadeinms = shape.fadeoutms = 0;
    ASSERT_EQ(import_shapeditty(in.c_str(), path("seg.asf").c_str(), 0, 0, shape), IMPORT_OK);
    SINFO* info = readstream(path("seg.asf"));
    ASSERT_NE(info, nullptr);
    const STIMBRE& t = info->timbres[0];
    ASSERT_EQ(t.numsamples, c.count);
    // The decoded stream lines up with the source at the expected frame and at no other.
    int bestlag = 1000;
    double best = -1e9;
    for (int lag = -25; lag <= 25; ++lag) {
      double signal = 0, noise = 0;
      for (int i = 100; i < t.numsamples - 100; ++i) {
        const int64_t at = c.first + lag + i;
        const double x = at >= 0 && at < static_cast<int64_t>(source.size()) ? source[at] : 0;
        signal += x * x;
        noise += (x - t.samples[0][i]) * (x - t.samples[0][i]);
      }
      const double snr = 10 * std::log10(signal / noise);
      if (snr > best) best = snr, bestlag = lag;
    }
    EXPECT_EQ(bestlag, 0);
    EXPECT_GT(best, 20.0);
    AUREX_freesinfo(info);
  }
}

TEST_F(ImportJob, FadesFollowTheSegmentAndTheirLengths) {
  const std::string in = writesweep(path("sweep.wav"), 22050, 22050 * 4);
  struct Case {
    int fadein, fadeout;
  };
  // The segment runs from 1 s to 3 s, 44100 frames at 22050 Hz, for each pair of fade lengths.
  for (const Case c : {Case{500, 1500}, Case{0, 0}, Case{1000, 200}}) {
    SCOPED_TRACE(testing::Message() << c.fadein << "/" << c.fadeout);
    IMPORT_SHAPING shape;
    shape.startms = 1000;
    shape.endms = 3000;
    shape.fadeinms = c.fadein;
    shape.fadeoutms = c.fadeout;
    ASSERT_EQ(import_shapeditty(in.c_str(), path("f.asf").c_str(), 0, 0, shape), IMPORT_OK);
    SINFO* info = readstream(path("f.asf"));
    ASSERT_NE(info, nullptr);
    const int16_t* s = info->timbres[0].samples[0];
    const int n = info->timbres[0].numsamples;
    ASSERT_EQ(n, 44100);
    const auto peak = [&](int from, int to) {
      int p = 0;
      for (int i = from; i < to; ++i) p = std::max(p, std::abs(static_cast<int>(s[i])));
      return p;
    };
    // The frames where the fades end and start. For 500/1500 ms, in_end = 11025 and out_start =
    // 44100 − 33075 = 11025. For 1000/200 ms they are 22050 and 39690.
    const int in_end = 22050 * c.fadein / 1000, out_start = n - 22050 * c.fadeout / 1000;
    EXPECT_EQ(peak(0, 20) < 1500, c.fadein > 0);
    EXPECT_EQ(peak(n - 20, n) < 1500, c.fadeout > 0);
    EXPECT_GT(peak(in_end, in_end + 200), 12000);
    EXPECT_GT(peak(out_start - 200, out_start), 12000);
    if (c.fadein > 0) {
      // A quarter of the way into the fade-in, the sweep (amplitude 15000) must be under 30 % of
      // its level, so the fade rises gradually rather than jumping.
      EXPECT_LT(peak(in_end / 4 - 100, in_end / 4), 0.3 * 15000);
    }
    AUREX_freesinfo(info);
  }
}

TEST_F(ImportJob, SegmentStartingAtOrPastTheEndWritesNothing) {
  const std::string in = writesweep(path("sweep.wav"), 22050, 22050 * 2);
  // 2000 ms is exactly the 2 s input's end, so start equals end and cut() returns
  // IMPORT_BADSEGMENT. The later starts land past the end.
  for (const int64_t start : {2000, 2500, 60000}) {
    IMPORT_SHAPING shape;
    shape.startms = start;
    EXPECT_EQ(import_shapeditty(in.c_str(), path("none.asf").c_str(), 0, 0, shape), IMPORT_BADSEGMENT)
        << start;
    EXPECT_FALSE(fs::exists(path("none.asf")));
  }
  EXPECT_EQ(import_message(IMPORT_BADSEGMENT, "in.wav", "o"), "--start lies at or past the end of in.wav");
}

// Trimming drops the silence around the music (hiss below -60 dBFS included), keeping 5 ms
// before the first sound, and counts within the segment.
TEST_F(ImportJob, TrimStartsOnTheFirstNote) {
  const int rate = 22050;
  uint32_t seed = 7;
  // The linear congruential noise gives values from −8 to 7 on both channels. The note is on
  // channel 1 only, from 1 s to 3 s.
  apptest::writewav(path("quiet.wav"), rate * 4, 2, rate, [&](int i, int c) {
    seed = seed * 1664525u + 1013904223u;
    const int hiss = static_cast<int>(seed >> 28) - 8;  // about -70 dBFS
    const bool note = i >= rate && i < rate * 3 && c == 1;
    return hiss + (note ? static_cast<int>(10000 * std::sin(i * 0.05)) : 0);
  });
  struct Case {
    int64_t startms;
    int frames;
  };
  // From 0 ms, the trim keeps the 2 s note plus 5 ms before it: 44100 + 110 frames. From 1500 ms,
  // the segment starts inside the note and keeps the 1.5 s to its end.
  for (const Case c : {Case{0, rate * 2 + 110}, Case{1500, rate * 3 / 2}}) {
    SCOPED_TRACE(c.startms);
    IMPORT_SHAPING shape;
    shape.trim = true;
    shape.startms = c.startms;
    shape.fadeinms = shape.fadeoutms = 0;
    ASSERT_EQ(import_shapeditty(path("quiet.wav").c_str(), path("t.asf").c_str(), 0, 0, shape), IMPORT_OK);
    SINFO* info = readstream(path("t.asf"));
    ASSERT_NE(info, nullptr);
    EXPECT_NEAR(info->timbres[0].numsamples, c.frames, 2);
    AUREX_freesinfo(info);
  }
}

TEST_F(ImportJob, ReadOnlyDittyIsNotReplaced) {
  const std::string in = makewav("song.wav", 22050, 1, 2000);
  const std::string out = path("song.asf");
  std::ofstream(out) << "a ditty the player protected";
  // The output is read-only: the job must report IMPORT_CANTOPENOUTPUT. The folder must then hold
  // the old ditty unchanged and no temporary file beside it.
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  EXPECT_EQ(import_ditty(in.c_str(), out.c_str(), 0, 0), IMPORT_CANTOPENOUTPUT);
  EXPECT_EQ(apptest::slurp(out), "a ditty the player protected");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"song.asf", "song.wav"}));
}

// The temporary name beside a valid long output name still fits in a folder entry.
TEST_F(ImportJob, LongOutputNamesAreWritten) {
  std::string japanese;
  // 83 three-byte characters make 249 bytes. With ".asf" they make 253 bytes, and 250 'a's with
  // ".asf" make 254: both fit a 255-byte name.
  for (int i = 0; i < 83; ++i) japanese += "\xE3\x81\x82";
  for (const std::string& base : {std::string(250, 'a'), japanese}) {
    SCOPED_TRACE(base.size());
    const std::string in = makewav(base + ".wav", 22050, 1, 2000);
    const std::string out = path(base + ".asf");
    ASSERT_EQ(import_ditty(in.c_str(), out.c_str(), 0, 0), IMPORT_OK);
    EXPECT_GT(fs::file_size(out), 100u);
    // The temporary name built for that output must also stay within 255 bytes and end in the
    // ".XXXXXX" pattern.
    const std::string temp = atomic_tempname(base + ".asf");
    EXPECT_LE(temp.size(), 255u);
    EXPECT_EQ(temp.substr(temp.size() - 7), ".XXXXXX");
  }
}

// A ditty plays once: a sustain loop of the source is dropped, not a reason to fail.
TEST_F(ImportJob, SourceLoopIsDropped) {
  const std::string wav = makewav("loop.wav", 22050, 1, 20000);
  int format = -1;
  std::string error;
  SINFO* info = cli_load(wav, &format, &error);
  ASSERT_NE(info, nullptr) << error;
  // Gives the source a loop and writes it as AIFF, so the job's input carries a loop. The reload
  // checks that the loop survived.
  info->timbres[0].loopstart = 1000;
  info->timbres[0].loopend = 4999;
  ASSERT_TRUE(AUREX_closestsamplerepsound(&info->timbres[0], cli_formatbyname("aiff")));
  {
    AtomicOutput aiff(path("loop.aiff"));
    SINSTANCE* inst = nullptr;
    ASSERT_EQ(AUREX_create(aiff.file(), &inst, cli_formatbyname("aiff")), 1);
    ASSERT_NE(AUREX_write(inst, info, 0), 0) << AUREX_lasterror();
    AUREX_wclose(inst);
    ASSERT_TRUE(aiff.commit());
  }
  AUREX_freesinfo(info);
  info = cli_load(path("loop.aiff"), &format, &error);
  ASSERT_NE(info, nullptr) << error;
  ASSERT_GE(info->timbres[0].loopend, 1) << "the fixture has its loop";
  AUREX_freesinfo(info);

  ASSERT_EQ(import_ditty(path("loop.aiff").c_str(), path("loop.asf").c_str(), 0, 0), IMPORT_OK)
      << AUREX_lasterror();
  info = readstream(path("loop.asf"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->timbres[0].numsamples, 20000);
  // run() sets every timbre's loop bounds to −1, so the stream has no loop while keeping all 20000
  // frames.
  EXPECT_LT(info->timbres[0].loopend, 1);
  AUREX_freesinfo(info);
}

// Input past 2 GiB (a sparse tail after the sound) is read like any other.
TEST_F(ImportJob, InputPastTwoGiBIsRead) {
  const std::string in = makewav("big.wav", 22050, 1, 2000);
  // 5 << 29 is 2684354560 bytes, 2.5 GiB, plus 7. The extension past the WAV's data is a hole, so
  // the sound itself is still 2000 frames.
  fs::resize_file(in, (int64_t{5} << 29) + 7);  // 2.5 GiB, nearly all a hole
  ASSERT_EQ(import_ditty(in.c_str(), path("big.asf").c_str(), 0, 0), IMPORT_OK) << AUREX_lasterror();
  SINFO* info = readstream(path("big.asf"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->timbres[0].numsamples, 2000);
  AUREX_freesinfo(info);
}

TEST(ImportText, MessagesAndBaseNames) {
  AUREX_seterror("Because.");
  EXPECT_EQ(import_message(IMPORT_READFAILED, "in.mp3", "out.asf"), "Failed to read in.mp3: Because.");
  EXPECT_EQ(import_message(IMPORT_INVALIDDATA, "x.wav", "o"), "x.wav contains invalid data: Because.");
  EXPECT_EQ(import_message(IMPORT_MULTIPLEELEMENTS, "b.bnk", "o"), "b.bnk contains multiple audio elements");
  EXPECT_EQ(import_message(-9, "a", "b"), "Unknown error code: -9");
  EXPECT_EQ(import_message(IMPORT_OK, "a", "b"), "");
  // A dot at position 0 is no extension, so ".hidden" stays whole. In "dir.v2/tune" the dot lies
  // before the last slash, so "tune" has none.
  const std::pair<const char*, const char*> names[] = {{"song.mp3", "song"},
                                                       {"/music/My.Song.wav", "My.Song"},
                                                       {"01. Intro.mp3", "01. Intro"},
                                                       {".hidden", ".hidden"},
                                                       {"x/.tune.wav", ".tune"},
                                                       {"C:\\Music\\goal.aiff", "C:\\Music\\goal"},
                                                       {"/music/AC\\DC - Thunder.mp3", "AC\\DC - Thunder"},
                                                       {"noext", "noext"},
                                                       {"dir.v2/tune", "tune"}};
  for (auto [in, out] : names) EXPECT_EQ(import_basename(in), out) << in;
}

}  // namespace
