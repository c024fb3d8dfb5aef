// The waveform summary: what the decode gives for generated inputs, the silence it finds, its
// stream form through the hidden subcommand, and the reader's refusal of damaged streams.
#include "quillon/app/waveform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"

namespace {

using apptest::ScratchTest;

// 0.5 s of silence, 2 s of a tone (left at 10000, right at 5000), 0.7 s of silence.
void writetone(const std::string& path, int rate) {
  // 3.2 s in all, with the tone in frames [rate/2, rate*25/10): at 44100 Hz that is 141120 frames,
  // with the tone from 22050 up to 110250.
  const int frames = rate * 32 / 10, from = rate / 2, to = rate * 25 / 10;
  apptest::writewav(path, frames, 2, rate, [&](int i, int c) {
    if (i < from || i >= to) return 0;
    // A 441 Hz sine whose amplitude differs by channel; every frame outside [from, to) is written
    // as 0.
    return static_cast<int>(std::lround((c == 0 ? 10000 : 5000) * std::sin(2 * M_PI * 441.0 * i / rate)));
  });
}

// Lowest and highest sample of `channel` over the blocks that cover [fromms, toms).
std::pair<int, int> range(const WAVEFORM& w, int channel, int64_t fromms, int64_t toms) {
  // Milliseconds go to frames at the summary's rate, then to a block index, truncating. b0 is the
  // block that holds fromms, and b1 stops before the block holding toms, clamped to blocks() so
  // the last index stays inside peaks.
  const size_t b0 = static_cast<size_t>(fromms * w.rate / 1000 / w.block);
  const size_t b1 = std::min(w.blocks(), static_cast<size_t>(toms * w.rate / 1000 / w.block));
  // Start from the opposite extremes so that the first block replaces both; with no blocks in the
  // range the pair comes back as (32767, -32768).
  int lo = 32767, hi = -32768;
  for (size_t b = b0; b < b1; ++b) {
    // Peaks are laid out block by block, then channel by channel: block b, channel c keeps its low
    // at (b*channels + c)*2 and its high right after it.
    lo = std::min<int>(lo, w.peaks[(b * w.channels + channel) * 2]);
    hi = std::max<int>(hi, w.peaks[(b * w.channels + channel) * 2 + 1]);
  }
  return {lo, hi};
}

using WaveformMake = ScratchTest;

TEST_F(WaveformMake, ToneBetweenSilencesGivesItsLengthPeaksAndSound) {
  struct Case {
    int rate;
    int32_t summaryrate;  // above 48 kHz the job's rate
  };
  // The 96000 Hz case checks that the job's lower rate, 48000, is what the summary counts frames
  // and blocks in, while inputrate keeps the file's rate.
  for (const Case c : {Case{44100, 44100}, Case{22050, 22050}, Case{96000, 48000}}) {
    SCOPED_TRACE(c.rate);
    const std::string in = path("tone.wav");
    writetone(in, c.rate);
    WAVEFORM w;
    std::string error;
    std::vector<int> progress;
    // progress is a plain function pointer, so the lambda can capture nothing; a static pointer
    // lets it reach this iteration's vector.
    static std::vector<int>* seen;
    seen = &progress;
    ASSERT_TRUE(waveform_make(in, &w, &error, [](int p) { seen->push_back(p); })) << error;
    EXPECT_EQ(w.inputrate, c.rate);
    EXPECT_EQ(w.rate, c.summaryrate);
    EXPECT_EQ(w.channels, 2);
    // The input is exactly 3.2 s at every rate, so its length is 3200 ms whatever the summary
    // rate.
    EXPECT_EQ(w.lengthms, 3200);
    // Frames are counted at the summary rate: about 153600 for the 48000 Hz case, within 2 frames.
    EXPECT_NEAR(static_cast<double>(w.frames), c.summaryrate * 3.2, 2);
    // The block count is frames over block, rounded up, so a last partial block still gets its
    // entry.
    EXPECT_EQ(w.blocks(), static_cast<size_t>((w.frames + w.block - 1) / w.block));

    // Silence reads as silence, the tone as its amplitude on each channel.
    EXPECT_EQ(range(w, 0, 0, 480), std::make_pair(0, 0));
    // The silence checks stay 20 ms clear of each edge of the tone (it runs from 500 to 2500 ms).
    EXPECT_EQ(range(w, 1, 2520, 3200), std::make_pair(0, 0));
    const auto [llo, lhi] = range(w, 0, 600, 2400);
    const auto [rlo, rhi] = range(w, 1, 600, 2400);
    EXPECT_NEAR(lhi, 10000, 150);
    EXPECT_NEAR(llo, -10000, 150);
    EXPECT_NEAR(rhi, 5000, 100);
    EXPECT_NEAR(rlo, -5000, 100);

    // The sound starts 5 ms before the tone (what --trim keeps) and ends with it; the sine's
    // first samples are below the threshold, so a little after 500 ms at most.
    EXPECT_NEAR(static_cast<double>(w.soundstartms), 495, 2);
    EXPECT_NEAR(static_cast<double>(w.soundendms), 2500, 2);

    // The callback was called at least once, its values never went down, and it ended at 100.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
  }
}

TEST_F(WaveformMake, SoundWithoutSilenceOrWithoutSoundKeepsTheWholeInput) {
  const std::string loud = path("loud.wav"), quiet = path("quiet.wav");
  // One second each: a mono input with sound throughout, and a stereo input of zeros.
  apptest::writemusic(loud, 22050, 1, 22050);
  apptest::writewav(quiet, 22050, 2, 22050, [](int, int) { return 0; });
  for (const std::string& in : {loud, quiet}) {
    WAVEFORM w;
    std::string error;
    ASSERT_TRUE(waveform_make(in, &w, &error, nullptr)) << error;
    EXPECT_EQ(w.lengthms, 1000);
    // A sound with no silence, and an input that is silent throughout, both give the whole input,
    // 0 to 1000 ms.
    EXPECT_EQ(w.soundstartms, 0) << in;
    EXPECT_EQ(w.soundendms, 1000) << in;
  }
}

TEST_F(WaveformMake, InputsTheJobRefusesGiveTheJobsMessages) {
  const std::string text = path("notes.txt"), empty = path("empty.wav"), missing = path("missing.mp3");
  std::ofstream(text) << "not a sound at all, just a few words of text\n";
  // A zero-byte file opens but is refused as an unknown format, like the text file; only the
  // missing path fails to open.
  std::ofstream(empty) << "";
  struct Case {
    std::string path, message;
  };
  for (const Case& c :
       {Case{missing, "Could not open " + missing + " for reading"},
        Case{text, "Unknown file format in " + text}, Case{empty, "Unknown file format in " + empty}}) {
    WAVEFORM w;
    std::string error;
    EXPECT_FALSE(waveform_make(c.path, &w, &error, nullptr));
    EXPECT_EQ(error, c.message);
    // A failed make leaves the summary's peaks empty.
    EXPECT_TRUE(w.peaks.empty());
  }
}

TEST(WaveformCrop, LimitIsTheJobsCropLengthForTheSound) {
  struct Case {
    int32_t rate;
    int channels;
    int64_t ms;
  };
  for (const Case c : {Case{44100, 2, 70000}, Case{44100, 1, 140000}, Case{22050, 2, 70000},
                       Case{48000, 3, 46666}, Case{11025, 4, 34996}}) {
    WAVEFORM w;
    w.rate = c.rate;
    w.channels = c.channels;
    EXPECT_EQ(waveform_cropms(w), c.ms) << c.rate << " Hz, " << c.channels << " channels";
  }
  // An empty summary, with rate and channels 0, gives a limit of 0.
  EXPECT_EQ(waveform_cropms(WAVEFORM{}), 0);
}

// Four blocks of 256 frames cover the 1000 frames (three would reach only 768). That makes 4 × 2
// channels × 2 = 16 peaks, with 1000 frames at 44100 Hz being 22.7 ms, rounded up to 23. inputrate
// differs from rate so that a swap of the two shows up.
WAVEFORM sample() {
  WAVEFORM w;
  w.rate = 44100;
  w.inputrate = 88200;
  w.channels = 2;
  w.frames = 1000;
  w.lengthms = 23;
  w.block = 256;
  w.soundstartms = 2;
  w.soundendms = 20;
  for (int i = 0; i < 4 * 2 * 2; ++i)
    w.peaks.push_back(static_cast<int16_t>(i % 2 ? 300 * i - 32768 : -7 * i));
  // The int16 extremes at the front check that both edges survive the 16-bit little-endian
  // encoding.
  w.peaks[0] = -32768;
  w.peaks[1] = 32767;
  return w;
}

std::string stream(const WAVEFORM& w) {
  // A stream as the child writes it: header, two progress lines, then the summary line and its
  // peaks.
  return waveform_header() + waveform_progressline(3) + waveform_progressline(100) + waveform_encode(w);
}

TEST(WaveformStream, ReadsBackWhatWasWrittenHoweverTheBytesArrive) {
  const WAVEFORM w = sample();
  const std::string bytes = stream(w);
  // Pieces of 1, 3 and 64 bytes split the stream inside lines and inside peak bytes; the last case
  // feeds it all at once.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{64}, bytes.size()}) {
    waveform_reader r;
    for (size_t at = 0; at < bytes.size(); at += piece)
      r.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    ASSERT_EQ(r.finish(), waveform_reader::State::Done) << piece << ": " << r.error();
    const WAVEFORM& back = r.summary();
    EXPECT_EQ(back.rate, w.rate);
    EXPECT_EQ(back.inputrate, w.inputrate);
    EXPECT_EQ(back.channels, w.channels);
    EXPECT_EQ(back.frames, w.frames);
    EXPECT_EQ(back.lengthms, w.lengthms);
    EXPECT_EQ(back.block, w.block);
    EXPECT_EQ(back.soundstartms, w.soundstartms);
    EXPECT_EQ(back.soundendms, w.soundendms);
    EXPECT_EQ(back.peaks, w.peaks);
    // The reader keeps the last progress value it read.
    EXPECT_EQ(r.progress(), 100);
  }
}

TEST(WaveformStream, DamagedStreamsFailWithAReason) {
  const std::string good = stream(sample());
  const std::string head = waveform_header();
  // The nine numbers follow the order rate, input rate, channels, frames, length in ms, block,
  // block count, sound start, sound end, as the cases that change one of them each show.
  const auto summaryline = [&](const std::string& numbers) { return head + "summary " + numbers + "\n"; };
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;  // a part of the reason
  };
  // Among them: three blocks of 256 cover only 768 of 1000 frames; a billion one-frame blocks must
  // be refused before anything is allocated; and 70000 bytes without a newline overrun the
  // reader's line limit.
  const Case cases[] = {
      {"nothing at all", "", "wrote no summary"},
      {"another program's output", "usage: quillon\n", "something other"},
      {"cut in the peaks", good.substr(0, good.size() - 3), "ended early"},
      {"cut before the summary", head + "progress 40\n", "ended early"},
      {"bytes after the end", good + "x", "after its end"},
      {"progress out of range", head + "progress 101\n", "progress"},
      {"unknown line", head + "peaks 3\n", "unknown line"},
      {"five channels", summaryline("44100 44100 5 1000 23 256 4 0 23"), "do not fit"},
      {"blocks that do not cover the frames", summaryline("44100 44100 2 1000 23 256 3 0 23"), "do not fit"},
      {"a billion blocks", summaryline("44100 44100 1 2000000000 45352 1 2000000000 0 10"), "do not fit"},
      {"sound ending before it starts", summaryline("44100 44100 2 1000 23 256 4 9 8"), "do not fit"},
      {"sound past the end", summaryline("44100 44100 2 1000 23 256 4 0 24"), "do not fit"},
      {"length far beyond the frames", summaryline("44100 44100 2 1000 99999 256 4 0 23"), "do not fit"},
      {"zero rate", summaryline("0 44100 2 1000 23 256 4 0 23"), "do not fit"},
      {"a number too many", summaryline("44100 44100 2 1000 23 256 4 0 23 7"), "do not fit"},
      {"a number missing", summaryline("44100 44100 2 1000 23 256 4 0"), "bad summary"},
      {"not a number", summaryline("44100 44100 2 1000 23 256 4 0 2x"), "bad summary"},
      {"a number beyond 64 bits", summaryline("44100 44100 2 99999999999999999999 23 256 4 0 23"),
       "bad summary"},
      {"a line without end", head + std::string(70000, 'p'), "too long"},
  };
  for (const Case& c : cases) {
    waveform_reader r;
    r.feed(c.bytes.data(), c.bytes.size());
    // Some cases fail while being fed and some only at finish(); either way the end state is
    // Failed.
    EXPECT_EQ(r.finish(), waveform_reader::State::Failed) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
    EXPECT_TRUE(r.summary().peaks.empty() || r.state() == waveform_reader::State::Failed);
  }
}

TEST(WaveformStream, TheChildsErrorIsTheReason) {
  const std::string bytes =
      waveform_header() + waveform_progressline(5) + waveform_errorline("Unknown file format in a\nb.mp3");
  waveform_reader r;
  // The error line fails the reader during feed, with no finish() needed.
  EXPECT_EQ(r.feed(bytes.data(), bytes.size()), waveform_reader::State::Failed);
  // The newline in the child's message comes back as a space, so the message stays within its one
  // stream line.
  EXPECT_EQ(r.error(), "Unknown file format in a b.mp3");
}

#ifdef QUILLON_EXE
using WaveformCommand = ScratchTest;

// The window reads the hidden subcommand's output: a reader's warnings must not get into it.
TEST_F(WaveformCommand, WritesTheSummaryOrTheErrorOnItsOwnOutput) {
  const std::string in = path("tone.wav"), cut = path("cut.wav");
  writetone(in, 44100);
  // A WAV whose data chunk announces more than the file holds: the reader warns and goes on.
  const std::string whole = apptest::slurp(in);
  // The first half of a WAV, whose data chunk claims more than is left.
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
  struct Case {
    std::string file;
    int status;
    waveform_reader::State state;
  };
  for (const Case& c : {Case{in, 0, waveform_reader::State::Done}, Case{cut, 0, waveform_reader::State::Done},
                        Case{path("none.wav"), 1, waveform_reader::State::Failed}}) {
    // The truncated file must still end in Done with status 0: only the summary may reach standard
    // output. A missing file gives status 1 and the job's own message.
    const apptest::Result res = apptest::quillon("waveform-summary '" + c.file + "'", false);
    EXPECT_EQ(res.status, c.status) << c.file;
    waveform_reader r;
    r.feed(res.out.data(), res.out.size());
    EXPECT_EQ(r.finish(), c.state) << c.file << ": " << r.error();
    if (c.state == waveform_reader::State::Failed)
      EXPECT_EQ(r.error(), "Could not open " + c.file + " for reading");
    else
      EXPECT_EQ(r.summary().channels, 2);
  }
  // The subcommand stays out of --help, and running it without an input gives status 2.
  EXPECT_EQ(apptest::quillon("--help").out.find("waveform"), std::string::npos);
  EXPECT_EQ(apptest::quillon("waveform-summary").status, 2);
}
#endif

}  // namespace
