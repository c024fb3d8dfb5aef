// End-to-end tests of the importers of standard formats against general tools: files made by
// sox and ffmpeg from a 16-bit original read back through quillon as that original.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"

namespace {

using namespace apptest;

// The CRC of an Ogg page (polynomial 0x04C11DB7, not reflected, over the page with its CRC
// field zero), so that a test can change a page and keep it valid.
void fixoggcrc(std::string& file, size_t page) {
  // Byte 26 of an Ogg page header holds the number of segments, and the lacing table follows the
  // 27-byte header. The page length is the header plus the table plus the sum of the lacing
  // values: three segments of 255, 255 and 10 give 27 + 3 + 520 = 550 bytes.
  const size_t segments = static_cast<uint8_t>(file[page + 26]);
  size_t size = 27 + segments;
  for (size_t i = 0; i < segments; ++i) size += static_cast<uint8_t>(file[page + 27 + i]);
  // The CRC field at bytes 22 to 25 must be zero while the sum is taken, or the old value would be
  // folded into the new one.
  for (int i = 0; i < 4; ++i) file[page + 22 + i] = 0;
  uint32_t crc = 0;
  // The CRC is taken most significant bit first, starting from 0 with no final inversion, one byte
  // at a time over the whole page, segment data included.
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(static_cast<uint8_t>(file[page + i])) << 24;
    for (int k = 0; k < 8; ++k) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  // The CRC is stored little-endian, with its low byte at offset 22.
  for (int i = 0; i < 4; ++i) file[page + 22 + i] = static_cast<char>(crc >> (8 * i));
}

// Tests here rely on the fixture's path(), dir_, shell() and quillon() helpers; maxdiff is the
// only thing the fixture adds.
class FormatsCli : public ScratchTest {
 protected:
  // The largest difference between the samples of two 16-bit WAVs this program or sox wrote.
  static int maxdiff(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    // 65536 is more than any two int16 values can differ (at most 32767 - (-32768) = 65535), so a
    // length mismatch fails every tolerance check below.
    if (a.size() != b.size()) return 65536;
    int most = 0;
    // The subtraction is done in int, so it cannot overflow: 32767 and -32768 give 65535.
    for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
  }
};

// Each case writes x.wav with sox or ffmpeg from a 16-bit source, converts it back through
// quillon, and must come within 1 of the source. Importing the same file must also succeed.
TEST_F(FormatsCli, WaveVariantsOfEditorsReadAsTheOriginal) {
  if (!havetool("sox") || !havetool("ffmpeg")) GTEST_SKIP() << "needs sox and ffmpeg";
  writemusic(path("src.wav"), 4410, 2, 44100);
  // The three-channel source exists only for the ffmpeg_3ch_extensible case, which compares
  // against it instead of src.wav.
  writemusic(path("src3.wav"), 4410, 3, 44100);
  const std::string ff = "ffmpeg -y -loglevel error -i ";
  struct Case {
    const char* name;
    std::string make;
    const char* source;
  };
  const std::vector<Case> cases = {
      {"sox_s24_extensible", "sox " + path("src.wav") + " -b 24 " + path("x.wav"), "src.wav"},
      {"sox_s32", "sox " + path("src.wav") + " -b 32 " + path("x.wav"), "src.wav"},
      {"sox_float", "sox " + path("src.wav") + " -e floating-point -b 32 " + path("x.wav"), "src.wav"},
      {"sox_double", "sox " + path("src.wav") + " -e floating-point -b 64 " + path("x.wav"), "src.wav"},
      {"ffmpeg_s24_junk", ff + path("src.wav") + " -c:a pcm_s24le -rf64 auto " + path("x.wav"), "src.wav"},
      {"ffmpeg_f32_junk", ff + path("src.wav") + " -c:a pcm_f32le -rf64 auto " + path("x.wav"), "src.wav"},
      {"ffmpeg_s32", ff + path("src.wav") + " -c:a pcm_s32le " + path("x.wav"), "src.wav"},
      {"ffmpeg_3ch_extensible", ff + path("src3.wav") + " -c:a pcm_s24le " + path("x.wav"), "src3.wav"},
  };
  // Every case overwrites x.wav and back.wav, so one case's file never reaches the next.
  // SCOPED_TRACE names the failing case, and each ASSERT stops the whole test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell(c.make).status, 0);
    const Result r = quillon("convert " + path("x.wav") + " " + path("back.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    // A difference of 1 allows for rounding when 24-bit, 32-bit and float samples are brought back
    // to 16 bits.
    EXPECT_LE(maxdiff(samplesof(path(c.source)), samplesof(path("back.wav"))), 1);
    // The same x.wav is imported into the one scratch folder on every pass, with --force each
    // time.
    EXPECT_EQ(quillon("import --force " + path("x.wav") + " " + dir_.string()).status, 0);
  }
}

// The AIFF cases carry their own tolerance. 8-bit samples keep only the top 8 of 16 bits, so they
// may differ by up to 256. sox's -D turns off dither so the loss is plain truncation.
TEST_F(FormatsCli, AiffVariantsOfEditorsReadAsTheOriginal) {
  if (!havetool("sox") || !havetool("ffmpeg")) GTEST_SKIP() << "needs sox and ffmpeg";
  writemusic(path("src.wav"), 4410, 2, 44100);
  const std::string src = path("src.wav");
  const std::string ff = "ffmpeg -y -loglevel error -i " + src + " -f aiff ";
  struct Case {
    const char* name;
    std::string make;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"sox_s16", "sox " + src + " " + path("x.aiff"), 0},
      {"sox_s24", "sox " + src + " -b 24 " + path("x.aiff"), 1},
      {"sox_s32", "sox " + src + " -b 32 " + path("x.aiff"), 1},
      {"sox_s8", "sox " + src + " -D -b 8 " + path("x.aiff"), 256},
      {"ffmpeg_sowt", ff + "-c:a pcm_s16le " + path("x.aiff"), 0},
      {"ffmpeg_fl32", ff + "-c:a pcm_f32be " + path("x.aiff"), 1},
      {"ffmpeg_s24", ff + "-c:a pcm_s24be " + path("x.aiff"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell(c.make).status, 0);
    // The s16l_int representation gives back.wav the same 16-bit samples as the source, so maxdiff
    // compares like with like.
    const Result r = quillon("convert --rep s16l_int " + path("x.aiff") + " " + path("back.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_LE(maxdiff(samplesof(src), samplesof(path("back.wav"))), c.tolerance);
    EXPECT_EQ(quillon("import --force " + path("x.aiff") + " " + dir_.string()).status, 0);
  }
  // What quillon writes, sox reads as the original.
  ASSERT_EQ(quillon("convert " + src + " " + path("out.aiff")).status, 0);
  ASSERT_EQ(shell("sox " + path("out.aiff") + " " + path("sox.wav")).status, 0);
  EXPECT_EQ(maxdiff(samplesof(src), samplesof(path("sox.wav"))), 0);
}

// quillon keeps the Part's conversion (x 32767, truncated) where oggdec rounds x 32768: the two
// differ by at most 2.
TEST_F(FormatsCli, OggVorbisReadsAsOggdecDoes) {
  if (!havetool("oggenc") || !havetool("oggdec") || !havetool("sox")) GTEST_SKIP() << "needs vorbis-tools";
  // The two lengths, 30000 and 12345 frames, add up to the 42345 frames expected of the chained
  // file below.
  writemusic(path("a.wav"), 30000, 2, 44100);
  writemusic(path("b.wav"), 12345, 2, 44100);
  // Each input is encoded with oggenc and decoded again with oggdec, and that decoding is the
  // reference quillon is held to.
  for (const char* n : {"a", "b"}) {
    ASSERT_EQ(
        shell("oggenc -Q " + path(std::string(n) + ".wav") + " -o " + path(std::string(n) + ".ogg")).status,
        0);
    ASSERT_EQ(shell("oggdec -Q " + path(std::string(n) + ".ogg") + " -o " + path(std::string(n) + "_ref.wav"))
                  .status,
              0);
  }
  Result r = quillon("convert " + path("a.ogg") + " " + path("a_back.wav"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_LE(maxdiff(samplesof(path("a_ref.wav")), samplesof(path("a_back.wav"))), 2);

  // Two chained streams are one sound: the first's samples, then the second's.
  ASSERT_EQ(shell("cat " + path("a.ogg") + " " + path("b.ogg") + " > " + path("ab.ogg")).status, 0);
  r = quillon("info " + path("ab.ogg"));
  // 30000 + 12345 = 42345: info must report the length of the whole chain, not just the first
  // stream.
  EXPECT_NE(r.out.find("2 channels, 44100 Hz, 42345 frames, ogg"), std::string::npos) << r.out;
  ASSERT_EQ(quillon("convert " + path("ab.ogg") + " " + path("ab.wav")).status, 0);
  // The expected samples are a_ref's followed by b_ref's, so a gap or overlap at the join changes
  // the length and fails maxdiff.
  std::vector<int16_t> ab = samplesof(path("ab.wav")), both = samplesof(path("a_ref.wav"));
  const std::vector<int16_t> b = samplesof(path("b_ref.wav"));
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_LE(maxdiff(both, ab), 2);

  // The chained file must also import with --crop.
  EXPECT_EQ(quillon("import --crop " + path("ab.ogg") + " " + dir_.string()).status, 0);
}

// Only 44100 Hz input may be written as Ogg Vorbis. A 22050 Hz file is refused with status 1 and
// the message below.
TEST_F(FormatsCli, OggVorbisWritesAt44100HzOnly) {
  if (!havetool("oggdec") || !havetool("vorbiscomment")) GTEST_SKIP() << "needs vorbis-tools";
  writemusic(path("low.wav"), 2205, 1, 22050);
  Result r = quillon("convert " + path("low.wav") + " " + path("low.ogg"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("Cannot convert audio data with this samplerate to ogg vorbis format.  Please re-sample "
                 "input data to 44.1kHz"),
      std::string::npos)
      << r.out;
  // A refused conversion must leave no partial output file behind.
  EXPECT_FALSE(std::filesystem::exists(path("low.ogg")));
  writemusic(path("cd.wav"), 44100, 2, 44100);
  ASSERT_EQ(quillon("convert " + path("cd.wav") + " " + path("cd.ogg")).status, 0);
  // The written stream must carry exactly one comment line, the one shown.
  EXPECT_EQ(shell("vorbiscomment -l " + path("cd.ogg")).out, "Track encoded by AUREX\n");
  ASSERT_EQ(shell("oggdec -Q " + path("cd.ogg") + " -o " + path("cd_dec.wav")).status, 0);
  const std::vector<int16_t> in = samplesof(path("cd.wav")), out = samplesof(path("cd_dec.wav"));
  // Decoding must give back the same number of samples, so encoder delay and padding are not left
  // in.
  ASSERT_EQ(in.size(), out.size());
  // Vorbis is lossy, so the decoded sound is only required to stay above an SNR of 20.
  EXPECT_GT(snr(in, out), 20.0);
}

TEST_F(FormatsCli, DamagedOggVorbisFails) {
  if (!havetool("oggenc")) GTEST_SKIP() << "needs vorbis-tools";
  writemusic(path("a.wav"), 30000, 2, 44100);
  ASSERT_EQ(shell("oggenc -Q " + path("a.wav") + " -o " + path("a.ogg")).status, 0);
  const std::string good = slurp(path("a.ogg"));
  std::vector<size_t> pages;
  // Pages are found by their "OggS" capture pattern. The test needs at least four: the
  // identification, comment and setup headers and some audio.
  for (size_t at = good.find("OggS"); at != std::string::npos; at = good.find("OggS", at + 1))
    pages.push_back(at);
  ASSERT_GE(pages.size(), 4u);
  std::string badcrc = good;
  // One byte inside page 3 is flipped and its CRC is left as it was, so only the checksum is
  // wrong.
  badcrc[pages[3] + 40] ^= 0x55;
  std::string rate = good;  // identification header: "\x01vorbis", version, channels, rate
  // Page 0 carries a 27-byte header and a one-entry lacing table, so the packet starts at 28. Type
  // byte, "vorbis", a 4-byte version and the channel byte put the rate at +12, little-endian.
  // 44100 is stored as 44 AC 00 00 and becomes 01 00 00 00, a rate of 1 Hz.
  rate[pages[0] + 28 + 12] = 1, rate[pages[0] + 28 + 13] = 0, rate[pages[0] + 28 + 14] = 0;
  // The CRC is recomputed so the page stays valid and only the rate is wrong.
  fixoggcrc(rate, pages[0]);
  std::string length = good;  // the last page's granule position
  // The granule position is 8 little-endian bytes at offset 6. Setting byte 10, bits 32 to 39, to
  // 0x40 adds 2^38 = 274877906944 frames to a length that fit in 32 bits.
  length[pages.back() + 6 + 4] = 0x40;
  // With a valid CRC, only the impossible length can make the file fail.
  fixoggcrc(length, pages.back());
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  // The first case cuts the file 10 bytes into page 2, before any audio page, so no length can be
  // read.
  const Case cases[] = {
      {"cut before any audio page", good.substr(0, pages[2] + 10),
       "Could not find the length of the Ogg Vorbis bitstream."},
      {"bad checksum", badcrc, "Corrupt Ogg Vorbis bitstream."},
      {"lying rate", rate, "Unsupported sample rate in Ogg Vorbis importer."},
      {"lying length", length, "Corrupt Ogg Vorbis bitstream."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary ofstream is destroyed at the end of the statement, so the file is written and
    // closed before quillon reads it.
    std::ofstream(path("bad.ogg"), std::ios::binary) << c.file;
    // Each damaged file must fail the same way under info, convert and import.
    for (const char* command : {"info ", "convert ", "import "}) {
      // convert takes an output file and import a folder, while info takes no second argument.
      const std::string target = std::string(command) == "convert "  ? " " + path("bad.wav")
                                 : std::string(command) == "import " ? " " + dir_.string()
                                                                     : "";
      const Result r = quillon(command + path("bad.ogg") + target);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << command << r.out;
    }
  }
}

// The movie readers decode with the same libraries as ffmpeg, so they give ffmpeg's own samples:
// QuickTime and MP4 movies (old ones too), the WebM and Matroska files of video sites, Windows Media
// Audio, AAC in ADTS frames (with a tag before them, as taggers write it), and the WAVE files of
// speech and film codecs that the Wave module leaves to the same libraries.
TEST_F(FormatsCli, MovieSoundTracksReadAsFfmpegDecodesThem) {
  if (!havetool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  writemusic(path("src.wav"), 8820, 2, 44100);
  writemusic(path("src6.wav"), 9600, 6, 48000);
  writemusic(path("src8k.wav"), 4000, 1, 8000);
  struct Case {
    const char* name;
    const char* source;
    std::string options;
    const char* file;
    // Cases without a fifth field expect the QuickTime format line from info.
    const char* format = "format 21: quicktime";
  };
  const char* const webm = "format 26: webm";
  const char* const wma = "format 27: wma";
  const char* const aac = "format 28: aac";
  const char* const wave = "format 1: wave";
  const std::vector<Case> cases = {
      {"aac_m4a", "src.wav", "-c:a aac -b:a 128k -f ipod", "x.m4a"},
      {"alac_m4a", "src.wav", "-c:a alac -f ipod", "x.m4a"},
      {"mp3_mp4", "src.wav", "-c:a libmp3lame -f mp4", "x.mp4"},
      {"aac_mp4_six_channels", "src6.wav", "-c:a aac -f mp4", "x.mp4"},
      {"twos_mov", "src.wav", "-c:a pcm_s16be -f mov", "x.mov"},
      {"sowt_mov", "src.wav", "-c:a pcm_s16le -f mov", "x.mov"},
      {"in24_mov", "src.wav", "-c:a pcm_s24be -f mov", "x.mov"},
      {"fl32_mov", "src.wav", "-c:a pcm_f32be -f mov", "x.mov"},
      {"raw_mov", "src.wav", "-c:a pcm_u8 -f mov", "x.mov"},
      {"ima4_mov", "src.wav", "-c:a adpcm_ima_qt -f mov", "x.mov"},
      {"ulaw_mov", "src.wav", "-c:a pcm_mulaw -f mov", "x.mov"},
      {"alaw_mov", "src.wav", "-c:a pcm_alaw -f mov", "x.mov"},
      {"mp2_mov", "src.wav", "-c:a mp2 -f mov", "x.mov"},
      {"eac3_mp4_six_channels", "src6.wav", "-c:a eac3 -f mp4", "x.mp4"},
      {"ac3_mkv_six_channels", "src6.wav", "-c:a ac3 -f matroska", "x.mkv", webm},
      {"opus_webm", "src.wav", "-c:a libopus -f webm", "x.webm", webm},
      {"vorbis_webm", "src.wav", "-c:a libvorbis -f webm", "x.webm", webm},
      {"flac_mka_six_channels", "src6.wav", "-c:a flac -f matroska", "x.mka", webm},
      {"aac_mkv", "src.wav", "-c:a aac -f matroska", "x.mkv", webm},
      {"wmav2", "src.wav", "-c:a wmav2 -b:a 128k -f asf", "x.wma", wma},
      {"wmav1", "src.wav", "-c:a wmav1 -f asf", "x.wma", wma},
      {"aac_adts", "src.wav", "-c:a aac -f adts", "x.aac", aac},
      {"aac_adts_six_channels_tagged", "src6.wav", "-c:a aac -f adts -write_id3v2 1 -metadata title=Anthem",
       "x.aac", aac},
      {"gsm_wav", "src8k.wav", "-c:a libgsm_ms", "x.wav", wave},
      {"yamaha_wav", "src8k.wav", "-c:a adpcm_yamaha", "x.wav", wave},
      {"g726_wav", "src8k.wav", "-c:a g726", "x.wav", wave},
      {"g722_wav", "src8k.wav", "-c:a g722 -ar 16000", "x.wav", wave},
      {"ac3_wav", "src.wav", "-c:a ac3", "x.wav", wave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.file);
    // The 8 kHz source serves the speech codecs. The g722 case resamples to 16000 Hz as well.
    ASSERT_EQ(shell("ffmpeg -y -loglevel error -i " + path(c.source) + " " + c.options + " " + file).status,
              0);
    // Six-channel files are folded to stereo for the reference. maxdiff fails on any size
    // mismatch, so quillon's back.wav must have the stereo reference's sample count.
    const std::string fold = std::string(c.source) == "src6.wav" ? " -ac 2" : "";
    ASSERT_EQ(
        shell("ffmpeg -y -loglevel error -i " + file + fold + " -c:a pcm_s16le " + path("ref.wav")).status,
        0);
    Result r = quillon("info " + file);
    // info must name the reader that handles the file, by its format number and name.
    EXPECT_NE(r.out.find(c.format), std::string::npos) << r.out;
    r = quillon("convert " + file + " " + path("back.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    // ffmpeg's WAVE header may carry a LIST chunk: compare the data as sox reads it.
    ASSERT_EQ(shell("sox " + path("ref.wav") + " " + path("ref16.wav")).status, 0);
    // A difference of 1 allows for rounding between the two decodings.
    EXPECT_LE(maxdiff(samplesof(path("ref16.wav")), samplesof(path("back.wav"))), 1);
  }
  // After the loop, x.m4a holds the last m4a case (ALAC) and x.webm the last webm case (Vorbis).
  // The second import goes into the same folder, with --force.
  EXPECT_EQ(quillon("import " + path("x.m4a") + " " + dir_.string()).status, 0);
  EXPECT_EQ(quillon("import --force " + path("x.webm") + " " + dir_.string()).status, 0);
}

// The frames `quillon info` announces for a file, or -1.
long infoframes(const std::string& out) {
  const size_t at = out.find(" frames, ");
  if (at == std::string::npos) return -1;
  const size_t start = out.rfind(' ', at - 1);
  return std::stol(out.substr(start + 1, at - start - 1));
}

// A movie's length is what decodes: info and convert agree whatever priming and padding the
// container counts, a fragmented movie reads whole, a cut one reads as far as it goes and says so,
// and one without a single sample is refused by every command.
TEST_F(FormatsCli, MovieLengthIsWhatDecodes) {
  if (!havetool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  // 66150 frames is 1.5 s of stereo at 44100 Hz.
  writemusic(path("src.wav"), 66150, 2, 44100);
  const auto make = [&](const std::string& options, const std::string& name) {
    return shell("ffmpeg -y -loglevel error -i " + path("src.wav") + " " + options + " " + path(name))
               .status == 0;
  };
  ASSERT_TRUE(make("-c:a aac -b:a 128k -f ipod", "aac.m4a"));
  ASSERT_TRUE(make("-c:a aac -f mp4 -movflags frag_keyframe+empty_moov", "frag.mp4"));
  // faststart puts the moov header before the mdat data, so cutting into the data leaves the
  // header whole.
  ASSERT_TRUE(make("-c:a pcm_s16be -f mov -movflags faststart", "fast.mov"));
  const std::string fast = slurp(path("fast.mov"));
  const size_t mdat = fast.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // The file is kept up to the "mdat" tag plus half of everything after it, so roughly half the
  // samples remain (about 33075 of 66150), inside the 30000 to 36000 expected below.
  std::ofstream(path("cut.mov"), std::ios::binary) << fast.substr(0, mdat + 4 + (fast.size() - mdat) / 2);
  // Ending right after the "mdat" tag leaves a complete header and no sample data.
  std::ofstream(path("empty.mov"), std::ios::binary) << fast.substr(0, mdat + 4);
  struct Case {
    const char* name;
    const char* file;
    long least, most;  // frames; 0: refused
    bool warned;
  } cases[] = {
      {"AAC with priming", "aac.m4a", 66150 - 1024, 66150 + 2048, false},
      {"fragmented", "frag.mp4", 66150 - 1024, 66150 + 2048, false},
      {"cut in its data", "cut.mov", 30000, 36000, true},
      {"header only", "empty.mov", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result info = quillon(std::string("info ") + path(c.file));
    const Result convert = quillon(std::string("convert ") + path(c.file) + " " + path("back.wav"));
    // A refused file fails info, convert and import alike with "no audio data", and import must
    // leave nothing behind.
    if (c.most == 0) {
      const Result import = quillon(std::string("import ") + path(c.file) + " " + dir_.string());
      for (const Result* r : {&info, &convert, &import}) {
        EXPECT_EQ(r->status, 1) << r->out;
        EXPECT_NE(r->out.find("no audio data"), std::string::npos) << r->out;
      }
      EXPECT_FALSE(std::filesystem::exists(dir_ / "empty.asf"));
      continue;
    }
    ASSERT_EQ(info.status, 0) << info.out;
    ASSERT_EQ(convert.status, 0) << convert.out;
    // back.wav is stereo, so its frame count is half its sample count.
    const long frames = static_cast<long>(samplesof(path("back.wav")).size() / 2);
    // The length info announces must equal what convert actually decodes.
    EXPECT_EQ(infoframes(info.out), frames) << info.out;
    EXPECT_GE(frames, c.least);
    EXPECT_LE(frames, c.most);
    // Only the cut movie must warn that it decodes fewer frames than it announces.
    EXPECT_EQ(convert.out.find("frames it announces") != std::string::npos, c.warned) << convert.out;
  }
}

TEST_F(FormatsCli, MovieFailures) {
  if (!havetool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  writemusic(path("src.wav"), 4410, 1, 44100);
  ASSERT_EQ(
      shell("ffmpeg -y -loglevel error -i " + path("src.wav") + " -c:a pcm_s16be -f mov " + path("pcm.mov"))
          .status,
      0);
  // A black 0.2 s video with no audio stream exercises the missing-sound-track message.
  ASSERT_EQ(shell("ffmpeg -y -loglevel error -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v mpeg4 -f mp4 " +
                  path("silent.mp4"))
                .status,
            0);
  ASSERT_EQ(
      shell("ffmpeg -y -loglevel error -i " + path("src.wav") + " -c:a adpcm_swf -f mov " + path("swf.mov"))
          .status,
      0);
  ASSERT_EQ(
      shell("ffmpeg -y -loglevel error -i " + path("src.wav") + " -ar 8000 -c:a libgsm_ms " + path("gsm.wav"))
          .status,
      0);
  // Stereo ADTS frames followed by mono ones, as two recordings put one after the other.
  for (const char* layout : {"stereo", "mono"})
    ASSERT_EQ(
        shell("ffmpeg -y -loglevel error -i " + path("src.wav") + " -ac " +
              (std::string(layout) == "stereo" ? "2" : "1") + " -c:a aac -f adts " + path(layout) + ".aac")
            .status,
        0);
  // The two ADTS streams are concatenated, so the channel count changes from 2 to 1 partway
  // through.
  std::ofstream(path("changing.aac"), std::ios::binary)
      << slurp(path("stereo.aac")) << slurp(path("mono.aac"));
  const std::string gsm = slurp(path("gsm.wav"));
  const size_t data = gsm.find("data");
  ASSERT_NE(data, std::string::npos);
  // Keeping the "data" tag and its 4-byte size, and nothing after them, gives a GSM WAVE header
  // without samples.
  std::ofstream(path("gsmheader.wav"), std::ios::binary) << gsm.substr(0, data + 8);
  std::string unknown = slurp(path("pcm.mov"));
  const size_t at = unknown.find("twos");
  ASSERT_NE(at, std::string::npos);
  // The first "twos", the QuickTime code for big-endian 16-bit PCM written for pcm_s16be, is
  // replaced by a code no reader knows.
  unknown.replace(at, 4, "zzzz");
  std::ofstream(path("unknown.mov"), std::ios::binary) << unknown;
  // The private temporary folder is a fresh one here, so that what is left in it can be seen.
  const std::filesystem::path runtime = dir_ / "run";
  std::filesystem::create_directories(runtime);
  // owner_all leaves the folder readable, writable and searchable by its owner alone.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Every run below sets XDG_RUNTIME_DIR to this folder, so that temporary files go into it.
  const std::string env = "XDG_RUNTIME_DIR=" + runtime.string() + " ";
  struct Case {
    const char* name;
    std::string command;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no sound track", "info " + path("silent.mp4"), "Could not find audio info in Quicktime movie"},
      {"unknown codec", "info " + path("unknown.mov"), "Unrecognized audio format in Quicktime Movie"},
      // The library decodes it, but the binding does not serve it.
      {"codec not served", "convert " + path("swf.mov") + " " + path("swf.wav"),
       "Unrecognized audio format in Quicktime Movie"},
      {"no libraries", "info " + path("pcm.mov"), "The movie library could not be initialised."},
      {"no libraries for a WAVE codec", "convert " + path("gsm.wav") + " " + path("back.wav"),
       "Unsupported WAV compression (GSM 6.10): it is read through the movie run-time libraries, which "
       "could not be loaded"},
      {"WAVE header only", "import " + path("gsmheader.wav") + " " + dir_.string(), "no audio data"},
      {"channels change midway", "convert " + path("changing.aac") + " " + path("changing.wav"),
       "The sound track changes its channel count, sample format or rate midway."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases named "no libraries..." point QUILLON_MOVIELIBS at a path that does not exist, so
    // loading the movie libraries fails. shell() is used instead of quillon() so these variables
    // can go in front of the command.
    const std::string prefix =
        std::string(c.name).starts_with("no libraries") ? "QUILLON_MOVIELIBS=/nonexistent " : "";
    const Result r = shell(prefix + env + QUILLON_EXE + " " + c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Each failure must come from the movie reader, not from the generic "Unknown file format"
    // path.
    EXPECT_EQ(r.out.find("Unknown file format"), std::string::npos) << r.out;  // identified as a movie
  }
  // A successful read leaves nothing in the private folder, and nothing in the current one.
  ASSERT_EQ(shell("cd " + dir_.string() + " && " + env + QUILLON_EXE + " convert pcm.mov back.wav").status,
            0);
  // is_empty requires the quillon folder under the runtime folder to exist; it must hold nothing
  // once the read has finished.
  EXPECT_TRUE(std::filesystem::is_empty(runtime / "quillon"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "arxqtime.tmp"));
  // The folder quillon makes for itself must also be owner-only.
  EXPECT_EQ((std::filesystem::status(runtime / "quillon").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
}

}  // namespace
