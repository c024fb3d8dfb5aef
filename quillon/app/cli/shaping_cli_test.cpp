// End-to-end tests of the import's shaping options, batch import and info --loudness: bad values
// refused before any file is touched, loudness measured by an independent meter on the decoded
// stream, output names and collisions, and what fast-rate ditties sound like through the engine.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"
#include "quillon/app/cliutil.h"

namespace {

using namespace apptest;
namespace fs = std::filesystem;

Result run(const std::string& args, const std::string& env = "") {
  return shell(env + " timeout 120 " QUILLON_EXE " " + args, true);
}

std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// The integrated loudness that ffmpeg's meter gives a file, or NaN.
double ffmpegloudness(const std::string& file) {
  const Result r = shell("ffmpeg -nostats -hide_banner -i " + quote(file) +
                         " -af ebur128 -f null - 2>&1 | grep -A1 "
                         "'Integrated loudness:' | tail -1");
  const size_t at = r.out.find("I:");
  return at == std::string::npos ? std::nan("") : std::strtod(r.out.c_str() + at + 2, nullptr);
}

int peakof(const std::vector<int16_t>& v) {
  int p = 0;
  for (int16_t s : v) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

class Shaping : public ScratchTest {
 protected:
  std::vector<std::string> folder(const std::string& name) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / name)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ShapingTimes, FormatsAndLimits) {
  struct Case {
    const char* word;
    int64_t ms;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"45", 45000},
      {"45.5", 45500},
      {"45.25", 45250},
      {"7.125", 7125},
      {"1:30", 90000},
      {"01:30.250", 90250},
      {"1:02:03", 3723000},
      {"1:02:03.004", 3723004},
      {"90", 90000},
      {"24:00:00", 86400000},
      {"", -1},
      {"-5", -1},
      {"1.", -1},
      {".5", -1},
      {"1.2345", -1},
      {"1:60", -1},
      {"1:5:", -1},
      {"1:2:3:4", -1},
      {"1:123", -1},
      {"24:00:00.001", -1},
      {"99999999999", -1},
      {"1e3", -1},
      {"12s", -1},
      {" 1", -1},
      {"1:-5", -1},
  };
  for (const Case& c : cases) {
    int64_t ms = -1;
    EXPECT_EQ(cli_parsetime(c.word, &ms), c.ms >= 0) << c.word;
    if (c.ms >= 0) {
      EXPECT_EQ(ms, c.ms) << c.word;
    }
  }
}

// Every new value is checked before anything is opened: the input here does not even exist.
TEST_F(Shaping, BadValuesAreUsageErrorsNamingTheOption) {
  fs::create_directories(dir_ / "out");
  struct Case {
    std::string options;
    const char* names;
  };
  const std::vector<Case> cases = {
      {"--start -5", "--start"},           {"--start 1:75", "--start"},
      {"--start abc", "--start"},          {"--end 25:00:00", "--end"},
      {"--length 1..2", "--length"},       {"--start 10 --end 5", "--end"},
      {"--start 10 --end 10", "--end"},    {"--length 0", "--length"},
      {"--end 5 --length 2", "--length"},  {"--fade-in -1", "--fade-in"},
      {"--fade-out 1.5", "--fade-out"},    {"--fade-in 9999999", "--fade-in"},
      {"--loudness -80", "--loudness"},    {"--loudness 3", "--loudness"},
      {"--loudness loud", "--loudness"},   {"--peak 0.5", "--peak"},
      {"--loudness -16 --peak", "--peak"}, {"--start", "--start"},
  };
  for (const Case& c : cases) {
    for (const std::string& command : {"import " + c.options + " " + path("missing.wav") + " " + path("out"),
                                       "preview " + c.options + " " + path("missing.wav")}) {
      SCOPED_TRACE(command);
      const Result r = run(command);
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_NE(r.out.find(c.names), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Could not open"), std::string::npos) << r.out;
    }
  }
  for (const char* jobs : {"0", "-1", "x", "65"}) {
    const Result r = run(std::string("import -j ") + jobs + " " + path("missing.wav") + " " + path("out"));
    EXPECT_EQ(r.status, 2) << jobs;
    EXPECT_NE(r.out.find("-j takes"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(folder("out").empty());
}

TEST_F(Shaping, StartPastTheEndIsAUsageErrorAndWritesNothing) {
  writemusic(path("two.wav"), 44100, 2, 22050);
  fs::create_directories(dir_ / "out");
  const Result r = run("import --start 2 " + path("two.wav") + " " + path("out"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--start lies at or past the end of " + path("two.wav")), std::string::npos) << r.out;
  EXPECT_TRUE(folder("out").empty());
  // The preview shapes the same way.
  const Result p = run("preview --start 2 " + path("two.wav"), "SDL_AUDIODRIVER=dummy");
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.out.find("--start lies at or past the end of "), std::string::npos) << p.out;
  const Result q =
      run("preview --start 0.5 --length 1 --trim --loudness -20 " + path("two.wav"), "SDL_AUDIODRIVER=dummy");
  EXPECT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("Reading...\nCutting...\nTrimming...\nFading...\nLevelling...\n"), std::string::npos)
      << q.out;
}

// Three kinds of music, each levelled to two targets: the independent meter reads the decoded
// stream within half a unit of the target, and nothing reaches full scale.
TEST_F(Shaping, LoudnessReachesTheTargetOnTheDecodedStream) {
  if (!havetool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const int rate = 44100, frames = rate * 12;
  ASSERT_EQ(
      shell("sox -n -r 44100 -c 2 -b 16 " + quote(path("pink.wav")) + " synth 12 pinknoise vol 0.5").status,
      0);
  // Quiet piano-like notes: decaying harmonics, peaks about -20 dBFS.
  writewav(path("piano.wav"), frames, 2, rate, [&](int i, int c) {
    const double t = static_cast<double>(i) / rate, since = std::fmod(t, 0.75);
    const double f = 220.0 * std::pow(2.0, (static_cast<int>(t / 0.75) % 8) / 12.0);
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f * h * since + c) / h;
    return static_cast<int>(1800 * v * std::exp(-4 * since));
  });
  // Loud and squashed: dense partials driven into the clipping point.
  uint32_t seed = 3;
  writewav(path("loud.wav"), frames, 2, rate, [&](int i, int c) {
    const double t = static_cast<double>(i) / rate;
    seed = seed * 1664525u + 1013904223u;
    const double v =
        3 * (12000 * std::sin(2 * M_PI * (110 + 20 * c) * t) + 9000 * std::sin(2 * M_PI * 660 * t)) +
        static_cast<int32_t>(seed >> 19) - 4096;
    return static_cast<int>(std::clamp(v, -32000.0, 32000.0));
  });
  for (const char* name : {"pink", "piano", "loud"}) {
    for (const int target : {-16, -23}) {
      SCOPED_TRACE(std::string(name) + " to " + std::to_string(target));
      fs::remove_all(dir_ / "out");
      fs::create_directories(dir_ / "out");
      const Result r = run("import --loudness " + std::to_string(target) + " " +
                           path(std::string(name) + ".wav") + " " + path("out"));
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("Levelling...\nLoudness "), std::string::npos) << r.out;
      const std::string asf = path("out/" + std::string(name) + ".asf");
      ASSERT_EQ(run("convert " + asf + " " + path("back.wav")).status, 0);
      EXPECT_NEAR(ffmpegloudness(path("back.wav")), target, 0.5);
      EXPECT_LT(peakof(samplesof(path("back.wav"))), 32767);
    }
  }
}

// A sound the meter finds no loudness in is left as it is, and the player is told why: it is
// silent, or it is shorter than the meter's 400 ms block.
TEST_F(Shaping, SoundsWithoutLoudnessAreLeftAsTheyAre) {
  const struct {
    const char* name;
    int frames;
    int amplitude;
    const char* import;
    const char* info;
  } cases[] = {
      {"hush", 22050, 1, "Loudness below -70 LUFS: left as it is",
       "integrated loudness: silent (below the meter's gate)"},
      {"blip", 44100 * 4 / 10 - 1, 16000, "Too short to measure its loudness (under 0.4 s): left as it is",
       "integrated loudness: too short to measure (under 0.4 s)"},
      {"horn", 44100 * 4 / 10, 16000, "Loudness -", "integrated loudness: -"},
  };
  fs::create_directories(dir_ / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = path(std::string(c.name) + ".wav");
    writewav(wav, c.frames, 1, 44100, [&c](int i, int) { return i % 100 < 50 ? c.amplitude : -c.amplitude; });
    const Result r = run("import --loudness -16 --fade-in 0 --fade-out 0 " + wav + " " + path("out"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("Levelling...\n") + c.import), std::string::npos) << r.out;
    const Result i = run("info --loudness " + wav);
    EXPECT_NE(i.out.find(c.info), std::string::npos) << i.out;
  }
}

TEST_F(Shaping, InfoMeasuresLoudnessAndDuration) {
  if (!havetool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  writemusic(path("m.wav"), 44100 * 12 + 441 * 7, 2, 44100);  // 12.07 s
  const Result r = run("info --loudness " + path("m.wav"));
  ASSERT_EQ(r.status, 0) << r.out;
  const size_t at = r.out.find("integrated loudness: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NEAR(std::strtod(r.out.c_str() + at + 21, nullptr), ffmpegloudness(path("m.wav")), 0.1);
  for (const char* line :
       {" LUFS\nloudness range: ", " LU\nsample peak: ", " dBFS\ntrue peak: ", " dBTP\nduration: 0:12.070\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // A stream the import made is measured as well.
  fs::create_directories(dir_ / "out");
  ASSERT_EQ(run("import --loudness -20 " + path("m.wav") + " " + path("out")).status, 0);
  const Result s = run("info --loudness " + path("out/m.asf"));
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("integrated loudness: -20."), std::string::npos) << s.out;
  EXPECT_EQ(run("info --loudness " + path("none.wav")).status, 1);
}

TEST_F(Shaping, OutputNamesCollisionsAndExistingFiles) {
  writemusic(path("01. Intro.wav"), 4000, 1, 22050);
  writemusic(path("01. Other.wav"), 4000, 1, 22050);
  fs::create_directories(dir_ / "dup");
  writemusic(path("dup/01. Intro.wav"), 4000, 1, 22050);
  fs::create_directories(dir_ / "out");
  // Names keep all but their last extension; the second input of one name is refused, the first
  // and the others are written.
  Result r = run("import " + quote(path("01. Intro.wav")) + " " + quote(path("dup/01. Intro.wav")) + " " +
                 quote(path("01. Other.wav")) + " " + path("out"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(path("out/01. Intro.asf") + " is also the output of " + path("01. Intro.wav")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(folder("out"), (std::vector<std::string>{"01. Intro.asf", "01. Other.asf"}));
  const std::string first = slurp(path("out/01. Intro.asf"));

  // An output that was there before is kept without --force, and replaced with it.
  std::ofstream(path("out/01. Other.asf")) << "kept";
  r = run("import " + quote(path("01. Other.wav")) + " " + path("out"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(path("out/01. Other.asf") + " already exists (--force replaces it)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(slurp(path("out/01. Other.asf")), "kept");
  EXPECT_EQ(run("import --force " + quote(path("01. Other.wav")) + " " + path("out")).status, 0);
  EXPECT_NE(slurp(path("out/01. Other.asf")), "kept");
  EXPECT_EQ(slurp(path("out/01. Intro.asf")), first);
}

// Side by side, each file's lines stay together and in the inputs' order, exactly as one at a
// time; a failing input does not stop the others, and -j adds the summary.
TEST_F(Shaping, BatchSideBySideReportsAsTheSerialOrder) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 5; ++i) {
    const std::string name = path("song" + std::to_string(i) + ".wav");
    writemusic(name, 22050 * (1 + i % 3), 2, 22050);
    inputs.push_back(name);
  }
  std::ofstream(path("junk.bin")) << "not a sound file at all";
  inputs.insert(inputs.begin() + 2, path("junk.bin"));
  std::string list;
  for (const std::string& in : inputs) list += in + " ";
  std::string reports[2];
  for (int j = 1; j <= 2; ++j) {
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    const Result r = run("import -j " + std::to_string(j) + " " + list + path("out"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(folder("out").size(), 5u);
    reports[j - 1] = r.out;
  }
  EXPECT_EQ(reports[0], reports[1]);
  const std::string summary = "Imported 5 of 6 files; 1 failed:\n  " + path("junk.bin") +
                              ": Unknown file format in " + path("junk.bin") + "\n";
  EXPECT_TRUE(reports[1].ends_with(summary)) << reports[1];
  EXPECT_NE(reports[1].find("[3/6] " + path("junk.bin") + "\nOpening...\nUnknown file format in "),
            std::string::npos);
}

// Streams the engine cannot play at the right pitch are named by info and convert.
TEST_F(Shaping, FastStreamsAreWarnedAbout) {
  writemusic(path("fast.wav"), 9600, 1, 96000);
  writemusic(path("ok.wav"), 8820, 1, 88200);
  const Result c =
      run("convert --format pcstream --rep qvxa_blk " + path("fast.wav") + " " + path("fast.asf"));
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find("above the 88200 Hz (4 x 22050 Hz)"), std::string::npos) << c.out;
  const Result i = run("info " + path("fast.asf"));
  EXPECT_EQ(i.status, 0);
  EXPECT_NE(i.out.find("warning: " + path("fast.asf") + " has a sample rate of 96000 Hz"), std::string::npos)
      << i.out;
  // Neither at the limit, nor for a plain sound file, nor for what the import made.
  EXPECT_EQ(run("convert --format pcstream --rep qvxa_blk " + path("ok.wav") + " " + path("ok.asf"))
                .out.find("warning"),
            std::string::npos);
  EXPECT_EQ(run("info " + path("fast.wav")).out.find("warning"), std::string::npos);
  fs::create_directories(dir_ / "out");
  ASSERT_EQ(run("import " + path("fast.wav") + " " + path("out")).status, 0);
  EXPECT_EQ(run("info " + path("out/fast.asf")).out.find("warning"), std::string::npos);
}

// What a player hears: 1 kHz tones imported from fast rates and played by the engine through
// SDL's disk driver (22050 Hz stereo) keep their pitch and length.
TEST_F(Shaping, FastRateTonesPlayAtTheirPitchAndLength) {
  for (const int rate : {88200, 96000, 176400, 192000}) {
    SCOPED_TRACE(rate);
    const std::string wav = path("tone" + std::to_string(rate) + ".wav");
    writewav(wav, rate * 2, 1, rate,
             [&](int i, int) { return static_cast<int>(16000 * std::sin(2 * M_PI * 1000.0 * i / rate)); });
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    ASSERT_EQ(run("import " + wav + " " + path("out")).status, 0);
    const std::string heard = path("heard.raw");
    fs::remove(heard);
    const Result r = run("play " + path("out/tone" + std::to_string(rate) + ".asf"),
                         "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + heard);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bytes = slurp(heard);
    std::vector<int16_t> left;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
      left.push_back(
          static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    // The sounding part: from the first to the last frame above a small level.
    size_t first = 0, last = 0;
    for (size_t i = 0; i < left.size(); ++i)
      if (std::abs(left[i]) > 300) {
        if (!first) first = i;
        last = i;
      }
    ASSERT_GT(last, first);
    EXPECT_NEAR((last - first) / 22050.0, 2.0, 0.12);
    // Zero crossings over the middle second: 2000 at 1 kHz.
    const size_t mid = (first + last) / 2;
    int crossings = 0;
    for (size_t i = mid - 11025; i < mid + 11025; ++i) crossings += (left[i] < 0) != (left[i + 1] < 0);
    EXPECT_NEAR(crossings, 2000, 20);
  }
}

}  // namespace

namespace {

// The MPEG reader decodes only the segment an import keeps, starting a decoder shortly before it:
// the stream must be the one made from the whole decoding of the file.
TEST_F(Shaping, ASegmentOfAnMpegFileEqualsTheSameSegmentOfItsWholeDecoding) {
  if (!havetool("lame") || !havetool("ffmpeg")) GTEST_SKIP() << "needs lame and ffmpeg";
  writemusic(path("src.wav"), 12 * 44100, 2, 44100);
  ASSERT_EQ(shell("lame --quiet -b 160 " + path("src.wav") + " " + path("song.mp3")).status, 0);
  ASSERT_EQ(
      shell("ffmpeg -v error -y -i " + path("src.wav") + " -c:a mp2 -b:a 192k " + path("song.mp2")).status,
      0);
  const char* options[] = {
      "--start 5 --length 3",   "--start 0:04.321 --end 0:09",
      "--start 10.5",           "--end 2.5",
      "--start 0.2 --length 1", "--start 3 --length 6 --loudness -16 --trim",
  };
  fs::create_directories(path("segment"));
  fs::create_directories(path("whole"));
  for (const char* ext : {"mp3", "mp2"}) {
    const std::string song = path(std::string("song.") + ext);
    ASSERT_EQ(run("convert " + song + " " + path("decoded.wav")).status, 0);
    for (const char* option : options) {
      SCOPED_TRACE(std::string(ext) + " " + option);
      ASSERT_EQ(run(std::string("import --force ") + option + " " + song + " " + path("segment")).status, 0);
      ASSERT_EQ(run(std::string("import --force ") + option + " " + path("decoded.wav") + " " + path("whole"))
                    .status,
                0);
      const std::string a = slurp(path("segment/song.asf")), b = slurp(path("whole/decoded.asf"));
      EXPECT_GT(b.size(), 1000u);
      EXPECT_TRUE(a == b);
    }
  }
}

// A WAV or AIFF reader reads only the bytes of the segment an import keeps: the stream must be the
// one made from the same frames cut out beforehand.
TEST_F(Shaping, ASegmentOfAPcmFileEqualsTheSameFramesCutBeforehand) {
  if (!havetool("sox")) GTEST_SKIP() << "needs sox";
  writemusic(path("src.wav"), 9 * 44100, 2, 44100);
  struct Case {
    const char* name;
    const char* file;
    const char* make;  // sox options before the output
  };
  const Case cases[] = {
      {"16-bit stereo WAV", "song.wav", ""},
      {"8-bit mono WAV", "song.wav", "-b 8 -c 1"},
      {"16-bit stereo AIFF", "song.aiff", ""},
      {"8-bit mono AIFF", "song.aiff", "-b 8 -c 1"},
  };
  fs::create_directories(path("segment"));
  fs::create_directories(path("cut"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string song = path(c.file), cut = path(std::string("cut_") + c.file);
    ASSERT_EQ(shell("sox " + path("src.wav") + " " + c.make + " " + song).status, 0);
    // 2.5 s from 0:05.000: frames 220500 to 330749.
    ASSERT_EQ(shell("sox " + song + " " + cut + " trim 220500s 110250s").status, 0);
    ASSERT_EQ(run("import --force --start 5 --length 2.5 " + song + " " + path("segment")).status, 0);
    ASSERT_EQ(run("import --force " + cut + " " + path("cut")).status, 0);
    const std::string a = slurp(path("segment/song.asf")), b = slurp(path("cut/cut_song.asf"));
    EXPECT_GT(b.size(), 1000u);
    EXPECT_TRUE(a == b);
  }
}

}  // namespace
