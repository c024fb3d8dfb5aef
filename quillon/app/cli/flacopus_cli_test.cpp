// End-to-end tests of the FLAC and Opus readers: files made by flac and opusenc, read through
// quillon and compared with ffmpeg's decoding of the same files; damaged files refused.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"

namespace {

using namespace apptest;

class FlacOpusCli : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (!havetool("flac") || !havetool("opusenc") || !havetool("ffmpeg") || !havetool("sox"))
      GTEST_SKIP() << "needs flac, opusenc, ffmpeg and sox";
  }

  // ffmpeg's 16-bit decoding of `file`, interleaved.
  std::vector<int16_t> ffmpegsamples(const std::string& file, int channels) {
    const std::string out = path("ffmpeg.raw");
    const Result r = shell("ffmpeg -y -loglevel error -i " + file + " -f s16le -c:a pcm_s16le -ac " +
                           std::to_string(channels) + " " + out);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string b = slurp(out);
    std::vector<int16_t> v(b.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<int16_t>(static_cast<uint8_t>(b[2 * i]) | static_cast<uint8_t>(b[2 * i + 1]) << 8);
    return v;
  }

  // quillon's reading of `file`, written as a 16-bit WAV.
  std::vector<int16_t> quillonsamples(const std::string& file) {
    const Result r = quillon("convert " + file + " " + path("back.wav"));
    EXPECT_EQ(r.status, 0) << r.out;
    return samplesof(path("back.wav"));
  }

  // A sox tone mix: a different partial for every channel, so that channels cannot be confused.
  std::string source(const std::string& name, int rate, int channels, int bits) {
    std::string tones;
    for (int c = 0; c < channels; ++c) tones += " sine " + std::to_string(300 + 170 * c);
    const std::string p = path(name);
    EXPECT_EQ(shell("sox -R -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) + " -c " +
                    std::to_string(channels) + " " + p + " synth 1.3" + tones + " gain -3")
                  .status,
              0);
    return p;
  }
};

int maxdiff(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  if (a.size() != b.size() || a.empty()) return 65536;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

// Channel `c` of interleaved frames of `channels` channels.
std::vector<int16_t> channel(const std::vector<int16_t>& v, int channels, int c) {
  std::vector<int16_t> out;
  for (size_t i = c; i < v.size(); i += channels) out.push_back(v[i]);
  return out;
}

TEST_F(FlacOpusCli, FlacReadsAsFfmpegDecodesIt) {
  struct Case {
    const char* name;
    int rate, channels, bits;
    const char* flags;
    bool fromsource;  // ffmpeg does not decode 32-bit FLAC: the lossless source is the oracle
  };
  const Case cases[] = {
      {"16-bit stereo 44.1 kHz", 44100, 2, 16, "", false},
      {"8-bit mono 22.05 kHz", 22050, 1, 8, "", false},
      {"24-bit stereo 48 kHz", 48000, 2, 24, "", false},
      {"24-bit mono 96 kHz", 96000, 1, 24, "", false},
      {"32-bit stereo 44.1 kHz", 44100, 2, 32, "", true},
      {"16-bit stereo, block size 1152, no seek table", 32000, 2, 16, " --no-seektable -b 1152", false},
      {"16-bit stereo in Ogg pages", 44100, 2, 16, " --ogg", false},
      {"24-bit mono in Ogg pages", 48000, 1, 24, " --ogg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = source("src.wav", c.rate, c.channels, c.bits);
    const std::string flac = path("x.flac");
    ASSERT_EQ(shell("flac -s -f" + std::string(c.flags) + " -o " + flac + " " + wav).status, 0);
    const std::vector<int16_t> ours = quillonsamples(flac);
    ASSERT_EQ(ours.size(), static_cast<size_t>(c.rate * 13 / 10 * c.channels));
    std::vector<int16_t> expect;
    if (c.fromsource) {
      ASSERT_EQ(shell("sox " + wav + " -t s32 " + path("src.raw")).status, 0);
      const std::string b = slurp(path("src.raw"));
      for (size_t i = 0; i + 4 <= b.size(); i += 4)
        expect.push_back(
            static_cast<int16_t>(static_cast<uint8_t>(b[i + 2]) | static_cast<uint8_t>(b[i + 3]) << 8));
    } else {
      expect = ffmpegsamples(flac, c.channels);
    }
    EXPECT_EQ(maxdiff(ours, expect), 0);
    const Result info = quillon("info " + flac);
    EXPECT_NE(info.out.find("FLAC"), std::string::npos) << info.out;
  }
}

TEST_F(FlacOpusCli, FlacLayoutsBeyondTheUsualRead) {
  const std::string wav = source("src.wav", 44100, 2, 16);
  const std::string flac = path("x.flac");
  ASSERT_EQ(shell("flac -s -f -o " + flac + " " + wav).status, 0);
  const std::vector<int16_t> expect = ffmpegsamples(flac, 2);
  const std::string bytes = slurp(flac);

  // An ID3v2 tag before the marker, and a name that says nothing: found by content.
  std::string tag = "ID3\x03";
  tag += std::string("\0\0\0\0\x01\x00", 6);
  tag += std::string(128, '\0');
  std::ofstream(path("tagged.dat"), std::ios::binary) << tag << bytes;
  EXPECT_EQ(quillonsamples(path("tagged.dat")), expect);

  // A stream written to a pipe leaves STREAMINFO's sample count 0: the frames are counted.
  std::string open = bytes;
  const size_t total = 8 + 13;  // the 36-bit count starts in the low 4 bits of this byte
  open[total] = static_cast<char>(open[total] & 0xF0);
  for (size_t i = total + 1; i < total + 5; ++i) open[i] = 0;
  std::ofstream(path("open.flac"), std::ios::binary) << open;
  EXPECT_EQ(quillonsamples(path("open.flac")), expect);

  const Result import = quillon("import " + flac + " " + dir_.string());
  EXPECT_EQ(import.status, 0) << import.out;
  EXPECT_TRUE(std::filesystem::exists(path("x.asf")));
}

TEST_F(FlacOpusCli, OpusReadsAsFfmpegDecodesIt) {
  struct Case {
    const char* name;
    int rate, channels;
  };
  const Case cases[] = {
      {"mono 48 kHz", 48000, 1}, {"stereo 44.1 kHz", 44100, 2}, {"stereo 16 kHz", 16000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = source("src.wav", c.rate, c.channels, 16);
    const std::string opus = path("x.opus");
    ASSERT_EQ(shell("opusenc --quiet --bitrate 128 " + wav + " " + opus).status, 0);
    const std::vector<int16_t> ours = quillonsamples(opus);
    // Always 48 kHz; pre-skip and end trimming leave exactly the source's length.
    EXPECT_EQ(ours.size(), static_cast<size_t>(48000 * 13 / 10 * c.channels));
    const std::vector<int16_t> theirs = ffmpegsamples(opus, c.channels);
    ASSERT_EQ(ours.size(), theirs.size());
    // Two decoders of one stream differ only in rounding.
    EXPECT_GT(snr(theirs, ours), 50);
  }
}

// Sound of more channels than a sound keeps folds into stereo as ffmpeg folds it: every speaker to
// its side, the centre to both at -3 dB, the low-frequency channel left out, in whatever order the
// format keeps its speakers (FLAC as WAV does, or as its channel mask tag says; Vorbis and Opus
// centre second, LFE last).
TEST_F(FlacOpusCli, MultichannelFoldsAsFfmpegFoldsIt) {
  struct Case {
    const char* encode;  // makes $OUT from $IN
    const char* ext;
    int channels;
    // The largest difference allowed (ffmpeg mixes in fixed point, and decodes Vorbis with a decoder
    // of its own); 0: Opus, compared by signal-to-noise ratio.
    int most;
    const char* warning;
  };
  const char* const flac = "flac -s -f --channel-map=none -o $OUT $IN";
  const char* const vorbis = "oggenc -Q -q 8 -o $OUT $IN";
  const char* const opus = "opusenc --quiet --bitrate 384 $IN $OUT";
  const Case cases[] = {
      {flac, "flac", 3, 2, "The FLAC file has 3 channels: mixed down to stereo."},
      {flac, "flac", 4, 2, "The FLAC file has 4 channels: mixed down to stereo."},
      {flac, "flac", 5, 2, "The FLAC file has 5 channels: mixed down to stereo."},
      {flac, "flac", 6, 2, "The FLAC file has 6 channels: mixed down to stereo."},
      {flac, "flac", 7, 2, "The FLAC file has 7 channels: mixed down to stereo."},
      {flac, "flac", 8, 2, "The FLAC file has 8 channels: mixed down to stereo."},
      // A layout FLAC has no order for, named by ffmpeg's channel mask tag (3.1 rather than quad).
      {"ffmpeg -v error -y -i $IN -af 'channelmap=map=0|1|2|3:channel_layout=3.1' $OUT", "flac", 4, 2,
       "The FLAC file has 4 channels: mixed down to stereo."},
      {vorbis, "ogg", 3, 4, nullptr},
      {vorbis, "ogg", 4, 4, nullptr},
      {vorbis, "ogg", 5, 4, nullptr},
      {vorbis, "ogg", 6, 4, nullptr},
      {vorbis, "ogg", 7, 4, nullptr},
      {vorbis, "ogg", 8, 4, nullptr},
      {opus, "opus", 6, 0, "The Opus file has 6 channels: mixed down to stereo."},
      {opus, "opus", 8, 0, "The Opus file has 8 channels: mixed down to stereo."},
  };
  if (!havetool("oggenc")) GTEST_SKIP() << "needs oggenc";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + ", " + std::to_string(c.channels) + " channels");
    const std::string wav = source("many.wav", 48000, c.channels, 16),
                      packed = path(std::string("many.") + c.ext);
    std::string encode = c.encode;
    encode.replace(encode.find("$IN"), 3, wav);
    encode.replace(encode.find("$OUT"), 4, packed);
    ASSERT_EQ(shell(encode).status, 0);
    const Result r = quillon("convert " + packed + " " + path("back.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    if (c.warning) {
      EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
    }
    const std::vector<int16_t> ours = samplesof(path("back.wav")), theirs = ffmpegsamples(packed, 2);
    ASSERT_EQ(ours.size(), theirs.size());
    if (c.most > 0) {
      EXPECT_LE(maxdiff(ours, theirs), c.most);
    } else {
      for (int side = 0; side < 2; ++side)
        EXPECT_GT(snr(channel(theirs, 2, side), channel(ours, 2, side)), 30);
    }
  }
}

// A plain or segment import of a FLAC, Opus or MP3 file encodes while it decodes, and a segment import
// decodes little more than the segment; its stream must be the one the import of the same samples
// from a WAV makes, fades and all.
TEST_F(FlacOpusCli, ImportWhileDecodingEqualsTheImportOfTheDecodedSamples) {
  struct Case {
    const char* name;
    const char* encode;  // makes $OUT from $IN
    const char* ext;
    int channels;
    const char* options;
  };
  const Case cases[] = {
      {"FLAC, the usual fades", "flac -s -f -o $OUT $IN", "flac", 2, ""},
      {"Opus, the usual fades", "opusenc --quiet --bitrate 128 $IN $OUT", "opus", 2, ""},
      {"MP3, the usual fades", "lame --quiet -b 192 $IN $OUT", "mp3", 2, ""},
      {"Opus mono, no fades", "opusenc --quiet --bitrate 96 $IN $OUT", "opus", 1, "--fade-in 0 --fade-out 0"},
      {"FLAC, long fades", "flac -s -f -o $OUT $IN", "flac", 2, "--fade-in 2500 --fade-out 3000"},
      {"MP3, a fade-in into the fade-out", "lame --quiet -b 128 $IN $OUT", "mp3", 2, "--fade-in 5000"},
      // A segment's frames are encoded from where it lies in the read, then from the cut.
      {"MP3, a segment", "lame --quiet -b 192 $IN $OUT", "mp3", 2, "--start 2.5 --length 3"},
      {"FLAC, a segment to the end", "flac -s -f -o $OUT $IN", "flac", 2, "--start 1.25"},
      {"FLAC, a segment inside, sought", "flac -s -f -o $OUT $IN", "flac", 2, "--start 2.5 --length 2"},
      {"FLAC without a seek table, a segment inside", "flac -s -f --no-seektable -o $OUT $IN", "flac", 1,
       "--start 3.1 --end 4"},
      {"Opus, a segment from the start, long fades", "opusenc --quiet --bitrate 128 $IN $OUT", "opus", 2,
       "--end 4.5 --fade-in 1500 --fade-out 2000"},
      {"Opus, a segment inside", "opusenc --quiet --bitrate 96 $IN $OUT", "opus", 2,
       "--start 2 --length 2.5"},
      {"Ogg Vorbis, a segment inside", "oggenc -Q -q 4 $IN -o $OUT", "ogg", 2, "--start 3.2 --length 1.5"},
  };
  if (!havetool("lame")) GTEST_SKIP() << "needs lame";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = path("song.wav"), packed = path(std::string("song.") + c.ext);
    writemusic(wav, 6 * 44100, c.channels, 44100);
    std::string encode = c.encode;
    encode.replace(encode.find("$IN"), 3, wav);
    encode.replace(encode.find("$OUT"), 4, packed);
    ASSERT_EQ(shell(encode).status, 0);
    std::filesystem::create_directories(path("ahead"));
    std::filesystem::create_directories(path("plain"));
    ASSERT_EQ(quillon("convert " + packed + " " + path("decoded.wav")).status, 0);
    std::filesystem::rename(path("decoded.wav"), path("song.wav"));
    const Result a = quillon(std::string("import --force ") + c.options + " " + packed + " " + path("ahead"));
    ASSERT_EQ(a.status, 0) << a.out;
    const Result b = quillon(std::string("import --force ") + c.options + " " + wav + " " + path("plain"));
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string ahead = slurp(path("ahead/song.asf")), plain = slurp(path("plain/song.asf"));
    EXPECT_GT(plain.size(), 20000u);
    EXPECT_TRUE(ahead == plain);
  }
}

TEST_F(FlacOpusCli, DamagedFilesAreRefused) {
  const std::string wav = source("src.wav", 44100, 2, 16);
  ASSERT_EQ(shell("flac -s -f -o " + path("good.flac") + " " + wav).status, 0);
  ASSERT_EQ(shell("sox -R -n -r 44100 -b 16 -c 1 " + path("mono.wav") + " synth 0.5 sine 500").status, 0);
  ASSERT_EQ(
      shell("flac -s -f --no-padding --no-seektable -o " + path("mono.flac") + " " + path("mono.wav")).status,
      0);
  ASSERT_EQ(shell("opusenc --quiet " + wav + " " + path("good.opus")).status, 0);
  ASSERT_EQ(shell("flac -s -f --ogg -o " + path("good.oga") + " " + wav).status, 0);
  const std::string flac = slurp(path("good.flac"));
  const std::string oggflac = slurp(path("good.oga"));
  const std::string mono = slurp(path("mono.flac"));
  const std::string opus = slurp(path("good.opus"));

  std::string flipped = flac;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
  // STREAMINFO announces twice the samples the frames hold.
  std::string lying = flac;
  lying[8 + 17] = static_cast<char>(static_cast<uint8_t>(lying[8 + 17]) + 1);
  // A stereo stream whose second half is frames of a mono stream (the mono file minus its marker
  // and its one 34-byte STREAMINFO block).
  const size_t cut = flac.find("\xFF\xF8", flac.size() / 2);
  ASSERT_NE(cut, std::string::npos);
  const std::string changing = flac.substr(0, cut) + mono.substr(4 + 4 + 34);
  std::string oggflipped = oggflac;
  oggflipped[oggflipped.size() / 2] = static_cast<char>(oggflipped[oggflipped.size() / 2] ^ 0x5A);
  std::string opusflipped = opus;
  opusflipped[opusflipped.size() / 2] = static_cast<char>(opusflipped[opusflipped.size() / 2] ^ 0x5A);

  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
  };
  const std::vector<Case> cases = {
      {"FLAC cut in half", flac.substr(0, flac.size() / 2), "flac"},
      {"FLAC with a flipped byte", flipped, "flac"},
      {"FLAC announcing more samples", lying, "flac"},
      {"FLAC changing its channel count", changing, "flac"},
      {"FLAC with no frames", flac.substr(0, 8 + 34), "flac"},
      {"Ogg FLAC cut in half", oggflac.substr(0, oggflac.size() / 2), "oga"},
      {"Ogg FLAC with a flipped byte", oggflipped, "oga"},
      {"Opus cut in a page", opus.substr(0, opus.size() - 100), "opus"},
      {"Opus with a flipped byte", opusflipped, "opus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = path(std::string("bad.") + c.format);
    std::ofstream(in, std::ios::binary) << c.bytes;
    const Result r = quillon("convert " + in + " " + path("out.wav"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(std::filesystem::exists(path("out.wav")));
    const Result imp = quillon("import " + in + " " + dir_.string());
    EXPECT_EQ(imp.status, 1) << imp.out;
    EXPECT_FALSE(std::filesystem::exists(path("bad.asf")));
  }
  // A part of the song past the damage is found by seeking, and the damage still tells.
  std::ofstream(path("cut.flac"), std::ios::binary) << flac.substr(0, flac.size() / 2);
  std::ofstream(path("flipped.flac"), std::ios::binary) << flipped;
  for (const char* name : {"cut.flac", "flipped.flac"}) {
    SCOPED_TRACE(name);
    const Result imp = quillon("import --start 0.5 --length 0.7 " + path(name) + " " + dir_.string());
    EXPECT_EQ(imp.status, 1) << imp.out;
    EXPECT_NE(imp.out.find("Corrupt FLAC stream"), std::string::npos) << imp.out;
  }
}

}  // namespace
