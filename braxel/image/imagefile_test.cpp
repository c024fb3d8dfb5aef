// Tests of the image file readers, writers and finishing: round trips in memory, hand-made files
// for the cases the writers never produce, unsupported variants, damaged input and the file-level
// helpers' fatal errors.
#include "braxel/image/imagefile.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "braxel/image/imagetest.h"

using namespace imagetest;

namespace {

// Calls console_init once while this file's statics are set up, before any test runs, since the
// planes and buffers come from the console services' blocks. The comma operator turns the call
// into a constant true, which the round-trip test asserts so the initializer stays referenced.
const bool kConsoleReady = (console_init(), true);

// Maps a format code to a short name for test names. The table follows the ImageFormat values 0 to
// 6 in order, and any other code gives "?".
const char* format_name(int f) {
  // Order must match the enum: bmp 0, gif 1, ilbm 2, jpeg 3, pcx 4, png 5, pel 6.
  static const char* names[] = {"bmp", "gif", "ilbm", "jpeg", "pcx", "png", "pel"};
  return f >= 0 && f <= 6 ? names[f] : "?";
}

// The order matters because round_trip_name indexes its kinds table by this value.
enum class Kind { kIndexed, kTrueColour, kTrueColourAlpha };

// One round-trip case: the writer to use, the kind of source picture, and its size.
struct RoundTrip {
  int format;
  Kind kind;
  int width, height;
};

// Builds a unique gtest name such as "pcx_rgba_67x13" for {kImagePcx, kTrueColourAlpha, 67, 13}.
// It uses only letters, digits and underscores, as parameter names require.
std::string round_trip_name(const ::testing::TestParamInfo<RoundTrip>& info) {
  const RoundTrip& c = info.param;
  static const char* kinds[] = {"indexed", "rgb", "rgba"};
  return std::string(format_name(c.format)) + "_" + kinds[static_cast<int>(c.kind)] + "_" +
         std::to_string(c.width) + "x" + std::to_string(c.height);
}

class CodecRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// What each writer stores reads back unchanged: indices and palette of an indexed picture; the
// exact colours of a true-colour one in BMP and PNG (with alpha in PNG); and in PCX and GIF the
// quantized picture that finishing would make.
TEST_P(CodecRoundTrip, ReadsBackWhatWasWritten) {
  ASSERT_TRUE(kConsoleReady);
  const RoundTrip& c = GetParam();
  Picture source;
  // Seeds come from the size so each case gets different content. For example, an indexed 3 x 5
  // picture uses seed 3 * 31 + 5 = 98, and a true-colour 3 x 5 one uses 8.
  if (c.kind == Kind::kIndexed)
    make_indexed(&source, c.width, c.height, c.width * 31 + c.height);
  else
    make_truecolour(&source, c.width, c.height, c.kind == Kind::kTrueColourAlpha, c.width + c.height);
  // An empty result means the writer refused the picture.
  const auto bytes = encode(c.format, source.image);
  ASSERT_FALSE(bytes.empty());
  // The reader's kind detection must recognise each writer's output from its first bytes alone.
  EXPECT_EQ(image_identify(bytes.data(), bytes.size()), c.format);
  Picture back;
  std::string message;
  ASSERT_EQ(decode(bytes, &back, &message), ImageStatus::kOk) << message;
  ASSERT_EQ(back.image.width, c.width);
  ASSERT_EQ(back.image.height, c.height);

  // Only BMP and PNG keep true colour exactly. PCX and GIF quantize true colour first, so their
  // output is compared against the quantized copy instead.
  const bool lossless_rgb = c.format == kImageBmp || c.format == kImagePng;
  if (c.kind == Kind::kIndexed || !lossless_rgb) {
    Picture expected;
    const ShapeImage* want = &source.image;
    if (c.kind != Kind::kIndexed) {
      // This works only because the quantizer is deterministic: the copy made here must give the
      // same indices and palette as the encoder's own quantizing.
      ASSERT_TRUE(image_quantized_copy(source.image, &expected.image));
      want = &expected.image;
    }
    ASSERT_NE(back.image.index, nullptr);
    // Indices are compared byte for byte. For the palette, only red, green and blue are compared;
    // palette alpha is not checked here.
    EXPECT_EQ(0, std::memcmp(back.image.index, want->index, source.pixels()));
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k) ASSERT_EQ(back.image.palette[i][k], want->palette[i][k]) << i;
  } else {
    ASSERT_NE(back.image.rgb, nullptr);
    EXPECT_EQ(0, std::memcmp(back.image.rgb, source.image.rgb, source.pixels() * 3));
    // Alpha is checked only for PNG with an alpha source; for BMP only the colours are compared.
    if (c.format == kImagePng && source.image.alpha) {
      ASSERT_NE(back.image.alpha, nullptr);
      EXPECT_EQ(0, std::memcmp(back.image.alpha, source.image.alpha, source.pixels()));
    }
  }
}

// 4 writers times 3 kinds times 4 sizes gives 48 cases. 1 x 1 is the smallest picture, the odd
// widths 3 and 67 exercise row padding and line codes, and 300 x 220 is large enough for long code
// streams.
std::vector<RoundTrip> round_trips() {
  std::vector<RoundTrip> out;
  for (int format : {kImageBmp, kImagePcx, kImageGif, kImagePng})
    for (Kind kind : {Kind::kIndexed, Kind::kTrueColour, Kind::kTrueColourAlpha})
      for (auto [w, h] : {std::pair{1, 1}, {3, 5}, {67, 13}, {300, 220}}) out.push_back({format, kind, w, h});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, CodecRoundTrip, ::testing::ValuesIn(round_trips()), round_trip_name);

// ---- PCX ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> pcx_file(int w, int h, int bits, int planes, int bytes_per_line,
                                   const std::vector<std::uint8_t>& data, bool palette = true) {
  // Builds a 128-byte PCX header: byte 0 is 0x0A, then version 5, coding 1 (runs), and the bits
  // per pixel. Width and height are stored as size minus one, little-endian, at 8 and 10, so for
  // width 8 byte 8 holds 7. Planes go at 65, and only the low byte of bytes per line goes at 66,
  // so that value must stay below 256.
  std::vector<std::uint8_t> f(128);
  f[0] = 0x0A, f[1] = 5, f[2] = 1, f[3] = static_cast<std::uint8_t>(bits);
  f[8] = static_cast<std::uint8_t>(w - 1), f[9] = static_cast<std::uint8_t>((w - 1) >> 8);
  f[10] = static_cast<std::uint8_t>(h - 1), f[11] = static_cast<std::uint8_t>((h - 1) >> 8);
  f[65] = static_cast<std::uint8_t>(planes);
  f[66] = static_cast<std::uint8_t>(bytes_per_line);
  f.insert(f.end(), data.begin(), data.end());
  // The optional 769-byte VGA palette is a 0x0C marker followed by 768 bytes. Byte i holds i / 3,
  // so every entry n is grey (n, n, n).
  if (palette) {
    f.push_back(0x0C);
    for (int i = 0; i < 768; ++i) f.push_back(static_cast<std::uint8_t>(i / 3));
  }
  return f;
}

// A run of 5 at the start of a line fills pixels 0 to 4; a run longer than the rest of a line
// stops at the line's end and the next line starts with the next code.
TEST(Pcx, RunsFillFromTheLineStartAndStopAtItsEnd) {
  const auto file = pcx_file(8, 2, 8, 1, 8, {0xC5, 7, 1, 0xC5, 9, /* line 1 */ 0xC1, 0xC9, 0xC7, 4});
  Picture p;
  ASSERT_EQ(decode(file, &p), ImageStatus::kOk);
  const std::uint8_t want[16] = {7, 7, 7, 7, 7, 1, 9, 9, 0xC9, 4, 4, 4, 4, 4, 4, 4};
  EXPECT_EQ(0, std::memcmp(p.image.index, want, 16));
  // Entry 5 is (5, 5, 5) from pcx_file's grey palette.
  EXPECT_EQ(p.image.palette[5][0], 5);
}

TEST(Pcx, WriterRunsFollowTheRules) {
  Picture p;
  make_indexed(&p, 4, 1, 1);
  // Two 9s are only a pair, so they are written as plain literals. Each 0xC7 has its top two bits
  // set, so as a literal it needs the C1 prefix. The expected output shows that a pair of C7 is
  // also written as two escaped literals, not as a run.
  const std::uint8_t row[4] = {9, 9, 0xC7, 0xC7};  // no run of three: literals, C1-escaped
  std::memcpy(p.image.index, row, 4);
  auto file = encode(kImagePcx, p.image);
  // The coded rows sit between the 128-byte header and the 769-byte palette that ends the file.
  ASSERT_GT(file.size(), 128u + 769u);
  const std::vector<std::uint8_t> coded(file.begin() + 128, file.end() - 769);
  EXPECT_EQ(coded, (std::vector<std::uint8_t>{9, 9, 0xC1, 0xC7, 0xC1, 0xC7}));
  // Four equal bytes become the single run code C4 followed by 5.
  std::memset(p.image.index, 5, 4);  // a run of four
  file = encode(kImagePcx, p.image);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 128, file.end() - 769),
            (std::vector<std::uint8_t>{0xC4, 5}));
}

// ---- GIF ---------------------------------------------------------------------------------------

TEST(Gif, OnePixelFileHasTheExactLayout) {
  Picture p;
  make_indexed(&p, 1, 1, 3);
  p.image.index[0] = 0x41;
  // Entry 7 is made partly transparent, and entries 9 and 12 fully transparent. GIF can mark only
  // one index transparent, and the writer picks 9: the lowest alpha, and the first of the tied
  // entries.
  p.image.palette[7][3] = 100;
  p.image.palette[9][3] = 0;
  p.image.palette[12][3] = 0;
  const auto file = encode(kImageGif, p.image);
  // 13 bytes of signature and screen descriptor, 768 for a full 256-entry global table, 8 for the
  // control extension, and 10 for the image descriptor. Then 1 for the LZW size, 6 for the data
  // sub-block (length byte, 4 code bytes and terminator), and 1 for the trailer.
  ASSERT_EQ(file.size(), 13u + 768 + 8 + 10 + 1 + 6 + 1);
  // Screen flags F7 mean a global table of 2^(7+1) = 256 entries with 8 bits per colour. The
  // background and aspect bytes are zero.
  EXPECT_EQ(0, std::memcmp(file.data(), "GIF89a\x01\x00\x01\x00\xF7\x00\x00", 13));
  // Entry 9's green byte sits at 13 + 3 * 9 + 1 in the global table.
  EXPECT_EQ(file[13 + 3 * 9 + 1], p.image.palette[9][1]);
  // The four code bytes come from 256 | 0x41 << 9 | 257 << 18 = 0x4048300, written least
  // significant byte first as 00 83 04 04.
  const std::vector<std::uint8_t> tail(file.begin() + 13 + 768, file.end());
  // Control extension with transparent entry 9 (lowest alpha, first on ties); descriptor; LZW
  // size 8; codes 256, 41, 257 in 9 bits; terminator; trailer.
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x21, 0xF9, 4, 1, 0, 0, 9, 0,    ',',  0,    0,    0, 0,
                                             1,    0,    1, 0, 0, 8, 4, 0x00, 0x83, 0x04, 0x04, 0, ';'}));
  Picture back;
  ASSERT_EQ(decode(file, &back), ImageStatus::kOk);
  // Entry 9 reads back fully transparent. Entry 7's partial alpha of 100 is lost, because GIF
  // stores only one transparent index, so it reads back opaque.
  EXPECT_EQ(back.image.palette[9][3], 0);
  EXPECT_EQ(back.image.palette[7][3], 255);
}

// Code size 2, a local table, interlaced rows and a code reused as soon as it is defined.
TEST(Gif, ReadsSmallCodesLocalTablesAndInterlace) {
  // 1 x 5 picture, interlaced: stored rows 0, 4, 2, 1, 3 hold values 0, 1, 1, 1, 2.
  // LZW (min size 2): clear 4, then 0, 1, 7 (defined by its own use: 1 1), then at 4 bits 2
  // and the end code 5.
  std::vector<std::uint8_t> f = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 5, 0, 0x80, 0, 0};
  // The global table has 2 entries (flags 0x80, size bits 0). It is filled with EE and never used,
  // because the local table overrides it.
  for (int i = 0; i < 2 * 3; ++i) f.push_back(0xEE);  // global table of 2, not used
  // Descriptor flags: 0x80 for a local table, 0x40 for interlace, and size bits 1, which gives a
  // table of 2^(1+1) = 4 entries.
  f.insert(f.end(), {',', 0, 0, 0, 0, 1, 0, 5, 0, 0x80 | 0x40 | 1});
  // Local entry i has red i * 10, so entry 2 has red 20, which the last check reads.
  for (int i = 0; i < 4; ++i) f.insert(f.end(), {static_cast<std::uint8_t>(i * 10), 0, 0});
  // Minimum code size 2 makes clear 4, end 5, first free code 6, and a starting width of 3 bits.
  f.push_back(2);
  // Code 1 defines 6 = "0 1". Code 7 is used before it exists, so it decodes as "1 1". That
  // defines 7 and makes 8 the next free code, which no longer fits in 3 bits, so code 2 is read
  // with 4 bits at bit 12, and the end code at bit 16. The 20 bits fill 3 bytes.
  const std::uint32_t bits = 4 | (0 << 3) | (1 << 6) | (7 << 9) | (2 << 12) | (5 << 16);
  f.insert(f.end(), {3, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                     static_cast<std::uint8_t>(bits >> 16), 0, ';'});
  Picture p;
  std::string message;
  ASSERT_EQ(decode(f, &p, &message), ImageStatus::kOk) << message;
  // The decoded values 0, 1, 1, 1, 2 fill rows in interlace order 0, 4, 2, 1, 3. Rows 0 to 4
  // therefore hold 0, 1, 1, 2, 1.
  const std::uint8_t want[5] = {0, 1, 1, 2, 1};  // rows 0..4
  EXPECT_EQ(0, std::memcmp(p.image.index, want, 5));
  EXPECT_EQ(p.image.palette[2][0], 20);
}

// Code size 1 (two colours): clear 2 and end 3 in 2 bits, and the codes widen to 3 bits right
// after the first one, since code 4 is the next to be defined.
TEST(Gif, ReadsCodeSizeOne) {
  // Flags 0x80 give a 2-entry global table: entry 0 is (200, 0, 0) and entry 1 is (0, 0, 200),
  // hence blue 200 for entry 1.
  std::vector<std::uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 1, 0, 0x80, 0, 0, 200, 0, 0, 0, 0, 200};
  // A 4 x 1 image with no local table and LZW size 1, so clear is 2, end is 3, and the next free
  // code is 4.
  f.insert(f.end(), {',', 0, 0, 0, 0, 4, 0, 1, 0, 0, 1});
  // clear, 0 in 2 bits; 1, 1, 0 and end in 3 bits.
  const std::uint32_t bits = 2 | (0 << 2) | (1 << 4) | (1 << 7) | (0 << 10) | (3 << 13);
  f.insert(f.end(), {2, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), 0, ';'});
  Picture p;
  std::string message;
  ASSERT_EQ(decode(f, &p, &message), ImageStatus::kOk) << message;
  const std::uint8_t want[4] = {0, 1, 1, 0};
  EXPECT_EQ(0, std::memcmp(p.image.index, want, 4));
  EXPECT_EQ(p.image.palette[1][2], 200);
}

// Pictures long enough to fill the 4096-entry table several times need clear codes.
TEST(Gif, LongNoisyPicturesRestartTheTable) {
  Picture p;
  p.image.width = 400;
  p.image.height = 300;
  // Only indices are set; the palette stays zero, since only indices are compared.
  p.image.index = block(p.pixels());
  std::mt19937 rng(5);
  // Random indices give few repeated strings, so each code of the 120000 pixels adds a table
  // entry. The 4096-entry table then fills many times over, and both writer and reader must handle
  // the clear codes.
  for (std::size_t i = 0; i < p.pixels(); ++i) p.image.index[i] = static_cast<std::uint8_t>(rng());
  const auto file = encode(kImageGif, p.image);
  Picture back;
  ASSERT_EQ(decode(file, &back), ImageStatus::kOk);
  EXPECT_EQ(0, std::memcmp(back.image.index, p.image.index, p.pixels()));
}

// ---- ILBM and PEL ------------------------------------------------------------------------------

std::vector<std::uint8_t> grey_cmap(int n) {
  // Entry i is (i * 4, i * 2, 255 - i), each cut to 8 bits. Entry 1 is (4, 2, 254) and entry 3 is
  // (12, 6, 252).
  std::vector<std::uint8_t> c;
  for (int i = 0; i < n; ++i)
    c.insert(c.end(), {static_cast<std::uint8_t>(i * 4), static_cast<std::uint8_t>(i * 2),
                       static_cast<std::uint8_t>(255 - i)});
  return c;
}

// One IFF indexed case: the plane count, whether rows are compressed and a mask plane is added,
// the form type, and, for PBM only, whether chunky rows are padded.
struct IlbmCase {
  const char* name;
  int planes;
  bool compress, mask;
  const char* form = "ILBM";
  bool pad_chunky_rows = true;
};

class IlbmIndexed : public ::testing::TestWithParam<IlbmCase> {};

TEST_P(IlbmIndexed, DecodesPlanesToIndices) {
  const IlbmCase& c = GetParam();
  IlbmSpec s;
  s.form = c.form;
  s.pad_chunky_rows = c.pad_chunky_rows;
  // A width of 37 is neither even nor a multiple of 16, so rows need padding in both planar and
  // chunky layouts.
  s.width = 37, s.height = 9, s.planes = c.planes, s.compress = c.compress, s.mask = c.mask;
  s.cmap = grey_cmap(1 << c.planes);
  std::vector<std::uint8_t> values(37 * 9);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::uint8_t>((i / 5 * 7) & ((1 << c.planes) - 1));
  Picture p;
  std::string message;
  ASSERT_EQ(decode(make_ilbm(s, values), &p, &message), ImageStatus::kOk) << message;
  ASSERT_NE(p.image.index, nullptr);
  EXPECT_EQ(0, std::memcmp(p.image.index, values.data(), values.size()));
  EXPECT_EQ(p.image.palette[1][0], 4);
  // The reader derives colours 32 to 63 from 0 to 31 rather than using the map's own entries. Map
  // entry 35 would have red 140, but halving entry 3's red of 12 gives 6.
  if (c.planes == 6) {
    // Extra-half-brite: colours 32..63 are 0..31 halved.
    EXPECT_EQ(p.image.palette[32 + 3][0], 6);
    EXPECT_EQ(p.image.palette[32 + 3][2], (255 - 3) / 2);
  }
}

// Covers one, four, six and eight bit planes; raw and compressed rows; mask planes; PBM chunky
// rows with and without padding; and ACBM contiguous planes. Each case is named by its first
// field.
INSTANTIATE_TEST_SUITE_P(Planes, IlbmIndexed,
                         ::testing::Values(IlbmCase{"one_raw", 1, false, false},
                                           IlbmCase{"four_rle", 4, true, false},
                                           IlbmCase{"ehb_rle", 6, true, false},
                                           IlbmCase{"eight_masked", 8, false, true},
                                           IlbmCase{"eight_rle_masked", 8, true, true},
                                           IlbmCase{"chunky_raw", 8, false, false, "PBM "},
                                           IlbmCase{"chunky_rle", 8, true, false, "PBM "},
                                           IlbmCase{"chunky_raw_unpadded", 8, false, false, "PBM ", false},
                                           IlbmCase{"chunky_rle_unpadded", 8, true, false, "PBM ", false},
                                           IlbmCase{"contiguous_five", 5, false, false, "ACBM"},
                                           IlbmCase{"contiguous_masked", 8, false, true, "ACBM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hold-and-modify: control 0 takes a palette colour, 1 changes blue, 2 red, 3 green; the data
// bits fill the component from the top (4 bits times 17, or 6 bits with their top two repeated).
TEST(Ilbm, HoldAndModifyGivesTrueColour) {
  struct HamCase {
    int planes;
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> rgb;
  } cases[] = {
      {6, {0x02, 0x20 | 15, 0x30 | 0, 0x10 | 8}, {8, 4, 253, 255, 4, 253, 255, 0, 253, 255, 0, 136}},
      {8, {0x03, 0x80 | 63, 0xC0 | 1, 0x40 | 32}, {12, 6, 252, 255, 6, 252, 255, 4, 252, 255, 4, 130}},
  };
  for (const HamCase& c : cases) {
    IlbmSpec s;
    // camg 0x800 marks hold-and-modify. Six planes leave 4 data bits and a 16-colour map; eight
    // planes leave 6 data bits and a 64-colour map.
    s.width = 4, s.height = 1, s.planes = c.planes, s.camg = 0x800, s.compress = c.planes == 8;
    s.cmap = grey_cmap(c.planes == 6 ? 16 : 64);
    Picture p;
    ASSERT_EQ(decode(make_ilbm(s, c.values), &p), ImageStatus::kOk) << c.planes;
    // Hold-and-modify pixels are not palette indices, so the result is true colour only.
    ASSERT_EQ(p.image.index, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(p.image.rgb, p.image.rgb + 12), c.rgb) << c.planes;
  }
}

// Deep pictures: 24 planes hold red, green and blue from the lowest plane up; 8 more planes hold
// alpha, and a mask plane makes its clear pixels transparent.
TEST(Ilbm, DeepPlanesGiveTrueColour) {
  struct DeepCase {
    const char* name;
    int planes;
    bool compress, mask;
    const char* form;
  } cases[] = {{"24_raw", 24, false, false, "ILBM"},
               {"24_rle", 24, true, false, "ILBM"},
               {"24_mask", 24, true, true, "ILBM"},
               {"32_rle", 32, true, false, "ILBM"},
               {"24_contiguous", 24, false, false, "ACBM"}};
  const int w = 19, h = 3;
  std::vector<std::uint32_t> values(w * h);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::uint32_t>(i * 0x010305 + 0x80) | static_cast<std::uint32_t>(i * 13) << 24;
  for (const DeepCase& c : cases) {
    IlbmSpec s;
    s.form = c.form;
    s.width = w, s.height = h, s.planes = c.planes, s.compress = c.compress, s.mask = c.mask;
    Picture p;
    std::string message;
    ASSERT_EQ(decode(make_iff(s, values), &p, &message), ImageStatus::kOk) << c.name << ": " << message;
    ASSERT_EQ(p.image.index, nullptr) << c.name;
    // An alpha plane appears exactly when there are 32 planes or a mask plane.
    ASSERT_EQ(p.image.alpha != nullptr, c.planes == 32 || c.mask) << c.name;
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(p.image.rgb[i * 3 + k], (values[i] >> (8 * k)) & 0xFF) << c.name << " " << i;
      if (c.planes == 32) {
        ASSERT_EQ(p.image.alpha[i], values[i] >> 24) << c.name << " " << i;
      }
      if (c.mask) {
        // The assertion expects the mask that make_iff writes to clear even columns and set odd
        // ones.
        ASSERT_EQ(p.image.alpha[i], (i % w) & 1 ? 255 : 0) << c.name << " " << i;
      }
    }
  }
}

// RGB8 and RGBN runs go on from row to row; a count of 0 is followed by a byte count, and a byte
// count of 0 by a 16-bit one. One pixel short of the picture is a damaged file.
TEST(Ilbm, ColourRunsFillRowAfterRow) {
  std::vector<std::uint8_t> bmhd;
  // BMHD: width 150, height 2, and a zero origin. Then 25 planes, no masking, compression 4, a
  // zero pad and transparent colour, aspect 1:1, and a page of 150 x 2.
  put_be16(&bmhd, 150), put_be16(&bmhd, 2), put_be32(&bmhd, 0);
  bmhd.insert(bmhd.end(), {25, 0, 4, 0, 0, 0, 1, 1, 0, 150, 0, 2});
  struct Case {
    const char* form;
    std::vector<std::uint8_t> body;  // 2 pixels of one colour, 20 (byte count), 278 (16-bit count)
    std::uint8_t first[3], last[3];
  } cases[] = {
      {"RGB8", {1, 2, 3, 2, 4, 5, 6, 0, 20, 7, 8, 9, 0x80, 0, 1, 22}, {1, 2, 3}, {7, 8, 9}},
      {"RGBN", {0x12, 0x32, 0x45, 0x60, 20, 0xF0, 0xF8, 0, 1, 22}, {0x11, 0x22, 0x33}, {0xFF, 0, 0xFF}},
  };
  for (const Case& c : cases) {
    for (const bool whole : {true, false}) {
      std::vector<std::uint8_t> body = c.body;
      // A last byte of 21 makes the 16-bit count 277, one pixel short of the picture.
      if (!whole) body.back() = 21;
      std::vector<std::uint8_t> form(c.form, c.form + 4);
      put_chunk(&form, "BMHD", bmhd);
      put_chunk(&form, "BODY", body);
      std::vector<std::uint8_t> file{'F', 'O', 'R', 'M'};
      put_be32(&file, static_cast<std::uint32_t>(form.size()));
      file.insert(file.end(), form.begin(), form.end());
      Picture p;
      std::string message;
      if (!whole) {
        EXPECT_EQ(decode(file, &p, &message), ImageStatus::kCorrupt) << c.form;
        continue;
      }
      ASSERT_EQ(decode(file, &p, &message), ImageStatus::kOk) << c.form << ": " << message;
      ASSERT_EQ(p.image.width, 150);
      ASSERT_EQ(p.image.height, 2);
      EXPECT_EQ(0, std::memcmp(p.image.rgb + 1 * 3, c.first, 3)) << c.form;
      // The 20-pixel run covers pixels 2 to 21. Pixel 22 starts the long run, which crosses from
      // row 0 into row 1 at pixel 150 and ends at pixel 299.
      EXPECT_EQ(0, std::memcmp(p.image.rgb + 21 * 3, p.image.rgb + 2 * 3, 3)) << c.form;
      EXPECT_NE(0, std::memcmp(p.image.rgb + 22 * 3, p.image.rgb + 21 * 3, 3)) << c.form;
      EXPECT_EQ(0, std::memcmp(p.image.rgb + 299 * 3, c.last, 3)) << c.form;
    }
  }
}

TEST(Ilbm, LinePalettesChangeColoursFromTheirLine) {
  IlbmSpec s;
  // Two columns: column 0 uses colour 1 and column 1 uses colour 0 on every line.
  s.width = 2, s.height = 3, s.planes = 2;
  s.cmap = grey_cmap(4);
  // Small changes from line 1: register 1 becomes 12-bit F80.
  std::vector<std::uint8_t> pchg;
  put_be16(&pchg, 0), put_be16(&pchg, 1), put_be16(&pchg, 1),
      put_be16(&pchg, 1);  // comp, flags, start, count
  put_be16(&pchg, 1), put_be16(&pchg, 0), put_be16(&pchg, 1),
      put_be16(&pchg, 1);  // changed, min, max, maxchg
  put_be32(&pchg, 1);
  put_be32(&pchg, 0x80000000u);  // line 1 changes
  pchg.insert(pchg.end(), {1, 0});
  // Register 1 in the top nibble, then 12-bit F80. As nibbles times 17 that is red 255, green 136,
  // blue 0.
  put_be16(&pchg, 0x1F80);
  s.pchg = pchg;
  Picture p;
  std::string message;
  ASSERT_EQ(decode(make_ilbm(s, {1, 0, 1, 0, 1, 0}), &p, &message), ImageStatus::kOk) << message;
  ASSERT_NE(p.image.rgb, nullptr);
  EXPECT_EQ(p.image.rgb[0], 4);    // line 0: base colour 1
  EXPECT_EQ(p.image.rgb[6], 255);  // line 1: changed
  EXPECT_EQ(p.image.rgb[7], 136);
  EXPECT_EQ(p.image.rgb[12], 255);  // line 2 keeps the change
  EXPECT_EQ(p.image.rgb[15], 0);    // colour 0 unchanged
}

TEST(Pel, ReadsBottomUpRowsAndColourCount) {
  Picture source;
  make_indexed(&source, 5, 3, 9);
  // A count of 0 gives the full 256 colours, so entry 200 matches the source. A count of 16 leaves
  // entry 200 zero.
  for (int count : {0, 16}) {
    Picture p;
    ASSERT_EQ(decode(make_pel(5, 3, count, source.image), &p), ImageStatus::kOk);
    EXPECT_EQ(0, std::memcmp(p.image.index, source.image.index, 15));
    EXPECT_EQ(p.image.palette[15][0], source.image.palette[15][0]);
    EXPECT_EQ(p.image.palette[200][0], count == 0 ? source.image.palette[200][0] : 0);
  }
}

// ---- finishing ---------------------------------------------------------------------------------

// A 24-bit PNG becomes indices 1..255 with entry 0 left free as transparent black.
TEST(Finish, TrueColourLeavesIndexZeroFree) {
  Picture source;
  make_truecolour(&source, 120, 90, false, 4);
  Picture p;
  ASSERT_EQ(decode(encode(kImagePng, source.image), &p), ImageStatus::kOk);
  // The PNG decodes to true colour without alpha, so finishing must quantize it.
  ASSERT_TRUE(image_finish(&p.image));
  for (std::size_t i = 0; i < p.pixels(); ++i) ASSERT_GE(p.image.index[i], 1);
  EXPECT_EQ(p.image.palette[0][0] | p.image.palette[0][1] | p.image.palette[0][2] | p.image.palette[0][3], 0);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(p.image.palette[i][3], 255);
  ASSERT_NE(p.image.alpha, nullptr);
  // With no alpha in the source, the new alpha plane is opaque.
  EXPECT_EQ(p.image.alpha[0], 255);
}

TEST(Finish, IndexedGetsColoursAndPaletteAlphas) {
  for (bool transparent : {false, true}) {
    Picture p;
    make_indexed(&p, 10, 4, 2);
    // Makes the first pixel's palette entry transparent, so its alpha must reach the alpha plane
    // through the index.
    if (transparent) p.image.palette[p.image.index[0]][3] = 0;
    ASSERT_TRUE(image_finish(&p.image));
    for (std::size_t i = 0; i < p.pixels(); ++i) {
      ASSERT_EQ(0, std::memcmp(p.image.rgb + i * 3, p.image.palette[p.image.index[i]], 3));
      ASSERT_EQ(p.image.alpha[i], transparent ? p.image.palette[p.image.index[i]][3] : 255);
    }
  }
}

// ---- unsupported and damaged input ---------------------------------------------------------------

std::vector<std::uint8_t> bmp_with(int bits, int compression) {
  // Encodes a small 4 x 4 indexed BMP as a base whose header fields are then patched.
  Picture p;
  make_indexed(&p, 4, 4, 1);
  auto f = encode(kImageBmp, p.image);
  // Offsets 28 and 30 are the bit count and compression fields (14 bytes of file header plus 14
  // and 16 into the info header). Only their low bytes change.
  f[28] = static_cast<std::uint8_t>(bits);
  f[30] = static_cast<std::uint8_t>(compression);
  return f;
}

// Appends the low `bytes` bytes of x, least significant first.
void put_le(std::vector<std::uint8_t>* v, std::uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v->push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A BMP file with an info header of `header` bytes (a shorter one than 40 bytes is cut): the masks
// go into a header of 52 bytes or more, or after a 40-byte one; then `colours` grey palette entries and the
// pixel bytes as given.
std::vector<std::uint8_t> bmp_file(std::uint32_t header, int w, int h, int bits, int compression,
                                   const std::vector<std::uint32_t>& masks, int colours,
                                   const std::vector<std::uint8_t>& pixels) {
  std::vector<std::uint8_t> info;
  put_le(&info, header, 4);
  put_le(&info, static_cast<std::uint32_t>(w), 4);
  put_le(&info, static_cast<std::uint32_t>(h), 4);
  put_le(&info, 1, 2);
  put_le(&info, static_cast<std::uint32_t>(bits), 2);
  put_le(&info, static_cast<std::uint32_t>(compression), 4);
  put_le(&info, static_cast<std::uint32_t>(pixels.size()), 4);
  put_le(&info, 0, 8);
  put_le(&info, static_cast<std::uint32_t>(colours), 4);
  put_le(&info, 0, 4);
  for (std::uint32_t m : masks) put_le(&info, m, 4);
  // A header under 40 bytes is cut to its size: 16 keeps the size, width, height, planes and bit
  // count. A larger size keeps any masks and pads with zeros to the stated size.
  info.resize(header < 40 ? header : std::max<std::size_t>(info.size(), header), 0);
  for (int i = 0; i < colours; ++i)
    info.insert(info.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0});
  std::vector<std::uint8_t> f{'B', 'M'};
  put_le(&f, static_cast<std::uint32_t>(14 + info.size() + pixels.size()), 4);
  put_le(&f, 0, 4);
  // The pixels start right after the headers and palette. A 40-byte header with 256 colours puts
  // them at 14 + 40 + 1024 = 1078.
  put_le(&f, static_cast<std::uint32_t>(14 + info.size()), 4);
  f.insert(f.end(), info.begin(), info.end());
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

std::vector<std::uint8_t> rle8(int w, int h, const std::vector<std::uint8_t>& codes) {
  // A 40-byte header, 8 bits, compression 1, and 256 grey entries, so each index shows as its own
  // grey level.
  return bmp_file(40, w, h, 8, 1, {}, 256, codes);
}

void put_png_chunk(std::vector<std::uint8_t>* f, const char* id, const std::vector<std::uint8_t>& body) {
  put_be32(f, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = f->size();
  f->insert(f->end(), id, id + 4);
  f->insert(f->end(), body.begin(), body.end());
  // zlib's crc32 starting from 0, over the chunk type and data but not the length, as PNG
  // requires.
  put_be32(f, static_cast<std::uint32_t>(crc32(0, f->data() + start, static_cast<uInt>(f->size() - start))));
}

// A PNG file whose header states the given size and kind, over the given filtered rows.
std::vector<std::uint8_t> png_file(int w, int h, int depth, int type, const std::vector<std::uint8_t>& rows,
                                   const std::vector<std::uint8_t>& trns = {}) {
  std::vector<std::uint8_t> f{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  put_be32(&ihdr, static_cast<std::uint32_t>(w));
  put_be32(&ihdr, static_cast<std::uint32_t>(h));
  ihdr.insert(ihdr.end(), {std::uint8_t(depth), std::uint8_t(type), 0, 0, 0});
  put_png_chunk(&f, "IHDR", ihdr);
  if (!trns.empty()) put_png_chunk(&f, "tRNS", trns);
  std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf n = static_cast<uLongf>(packed.size());
  // The buffer is sized by compressBound, so the single IDAT always fits the compressed rows.
  compress(packed.data(), &n, rows.data(), static_cast<uLong>(rows.size()));
  packed.resize(n);
  put_png_chunk(&f, "IDAT", packed);
  put_png_chunk(&f, "IEND", {});
  return f;
}

// ---- variants editors write, decoded exactly ---------------------------------------------------

// A 1 x 1 BMP of one pixel value under the given masks (red, green, blue, alpha).
std::vector<std::uint8_t> bmp_masked(int bits, const std::vector<std::uint32_t>& masks, std::uint32_t pixel) {
  std::vector<std::uint8_t> px;
  put_le(&px, pixel, 4);
  // A 124-byte header with compression 3; the masks follow the first 40 bytes inside it. For 16
  // bits, the last two of the four pixel bytes are row padding.
  return bmp_file(124, 1, 1, bits, 3, masks, 0, px);
}

// Fields narrower than 8 bits repeat their bits, so that every field's top value is 255 (an
// opaque 1-bit alpha is opaque); wider fields keep their top 8 bits.
TEST(Bmp, MaskFieldsSpanTheFullRange) {
  struct Case {
    int bits;
    std::vector<std::uint32_t> masks;
    std::uint32_t pixel;
    std::uint8_t want[4];
  } cases[] = {
      {16, {0xF800, 0x7E0, 0x1F}, 0xFFFF, {255, 255, 255, 255}},
      {16, {0xF800, 0x7E0, 0x1F}, 0x0821, {8, 4, 8, 255}},
      {16, {0x7C00, 0x3E0, 0x1F, 0x8000}, 0x8000 | (31 << 10), {255, 0, 0, 255}},
      {16, {0x7C00, 0x3E0, 0x1F, 0x8000}, 0x7FFF, {255, 255, 255, 0}},
      {16, {0xF00, 0xF0, 0xF, 0xF000}, 0x1234, {0x22, 0x33, 0x44, 0x11}},
      {16, {0xF00, 0xF0, 0xF, 0xF000}, 0xFFFF, {255, 255, 255, 255}},
      {32,
       {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
       0x80000000 | (0x200u << 20) | 0x3FF,
       {0x80, 0, 255, 0xAA}},
      {32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 0x04030201, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Picture p;
    std::string message;
    ASSERT_EQ(decode(bmp_masked(c.bits, c.masks, c.pixel), &p, &message), ImageStatus::kOk) << message;
    ASSERT_NE(p.image.rgb, nullptr);
    EXPECT_EQ(0, std::memcmp(p.image.rgb, c.want, 3)) << std::hex << c.pixel;
    // A missing alpha plane counts as opaque.
    EXPECT_EQ(p.image.alpha ? p.image.alpha[0] : 255, c.want[3]) << std::hex << c.pixel;
  }
}

// Runs, literals (padded to even bytes), end of line, offsets and end of picture; runs may fill
// the padding of the stored row.
TEST(Bmp, RunLengthCodesPlaceTheirPixels) {
  struct Case {
    std::vector<std::uint8_t> file;
    int width, height;
    std::vector<std::uint8_t> want;  // top row first
  } cases[] = {
      {rle8(6, 3, {3, 7, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 2, 1, 2, 9, 0, 1}),
       6,
       3,
       {0, 0, 9, 9, 0, 0, /**/ 0, 0, 0, 0, 0, 0, /**/ 7, 7, 7, 1, 2, 3}},
      {rle8(3, 1, {4, 5}), 3, 1, {5, 5, 5}},
      {bmp_file(40, 5, 1, 4, 2, {}, 16, {0, 3, 0x12, 0x30, 2, 0x45, 0, 1}), 5, 1, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Picture p;
    std::string message;
    ASSERT_EQ(decode(c.file, &p, &message), ImageStatus::kOk) << message;
    ASSERT_EQ(p.image.width, c.width);
    ASSERT_EQ(p.image.height, c.height);
    EXPECT_EQ(std::vector<std::uint8_t>(p.image.index, p.image.index + p.pixels()), c.want);
  }
}

// Every header size: OS/2 2.x headers cut anywhere from 16 bytes on (fields left out are 0, so the
// palette is full), the 52- and 56-byte headers with the masks inside them, a 40-byte header with
// four masks after it, and sizes between the named ones.
TEST(Bmp, EveryHeaderSizeFindsItsFieldsAndMasks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"os2_16", bmp_file(16, 2, 1, 8, 0, {}, 256, {7, 200, 0, 0}), {7, 7, 7, 255, 200, 200, 200, 255}},
      {"os2_20", bmp_file(20, 1, 1, 24, 0, {}, 0, {1, 2, 3, 0}), {3, 2, 1, 255}},
      {"os2_64", bmp_file(64, 2, 1, 8, 0, {}, 2, {1, 0, 0, 0}), {1, 1, 1, 255, 0, 0, 0, 255}},
      {"info_52", bmp_file(52, 1, 1, 16, 3, {0xF800, 0x7E0, 0x1F}, 0, {0x21, 0x08, 0, 0}), {8, 4, 8, 255}},
      {"info_56",
       bmp_file(56, 1, 1, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 0, {1, 2, 3, 4}),
       {3, 2, 1, 4}},
      {"info_40_four_masks",
       bmp_file(40, 1, 1, 32, 6, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 0, {1, 2, 3, 4}),
       {1, 2, 3, 4}},
      {"info_100",
       bmp_file(100, 1, 1, 16, 3, {0x1F, 0x7E0, 0xF800, 0}, 0, {0x1F, 0, 0, 0}),
       {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    Picture p;
    std::string message;
    ASSERT_EQ(decode(c.file, &p, &message), ImageStatus::kOk) << c.name << ": " << message;
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < p.pixels(); ++i) {
      rgba.insert(rgba.end(), p.colour(i), p.colour(i) + 3);
      rgba.push_back(p.image.index   ? p.image.palette[p.image.index[i]][3]
                     : p.image.alpha ? p.image.alpha[i]
                                     : 255);
    }
    EXPECT_EQ(rgba, c.rgba) << c.name;
  }
}

std::vector<std::uint8_t> with_header_palette(std::vector<std::uint8_t> f,
                                              const std::vector<std::uint8_t>& rgb) {
  // Offset 16 is the header's 16-colour palette of 48 bytes.
  std::copy(rgb.begin(), rgb.end(), f.begin() + 16);
  return f;
}

std::vector<std::uint8_t> with_version(std::vector<std::uint8_t> f, std::uint8_t version) {
  // Byte 1 is the PCX version.
  f[1] = version;
  return f;
}

// Bit planes, bit pairs and nibbles take the header's colours, a 1-bit file without them is black
// and white, and files with no colours (version 3, or an empty palette) take the display's default
// ones; 8-bit planes give true colour (and alpha), with runs that cross from plane to plane, and a
// single 8-bit plane without a palette is grey.
TEST(Pcx, PlanesOfEveryDepth) {
  const std::vector<std::uint8_t> red_blue{255, 0, 0, 0, 0, 255};
  const std::vector<std::uint8_t> ega{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> rgb, alpha;
  } cases[] = {
      {"mono",
       pcx_file(4, 1, 1, 1, 2, {0xA0, 0}, false),
       {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0},
       {}},
      {"mono_palette",
       with_header_palette(pcx_file(4, 1, 1, 1, 2, {0xA0, 0}, false), red_blue),
       {0, 0, 255, 255, 0, 0, 0, 0, 255, 255, 0, 0},
       {}},
      {"ega",
       with_header_palette(pcx_file(2, 1, 1, 4, 2, {0x80, 0, 0x40, 0, 0xC1, 0xC0, 0, 0, 0}, false), ega),
       {5, 5, 5, 6, 6, 6},
       {}},
      {"nibbles",
       with_header_palette(pcx_file(3, 1, 4, 1, 2, {0x12, 0x30}, false), ega),
       {1, 1, 1, 2, 2, 2, 3, 3, 3},
       {}},
      {"rgb", pcx_file(2, 1, 8, 3, 2, {0xC3, 10, 20, 30, 40}, false), {10, 10, 30, 10, 20, 40}, {}},
      {"rgba", pcx_file(1, 1, 8, 4, 1, {1, 2, 3, 4}, false), {1, 2, 3}, {4}},
      {"grey",
       pcx_file(3, 1, 8, 1, 4, {0, 0x80, 0xC1, 0xFF, 0}, false),
       {0, 0, 0, 128, 128, 128, 255, 255, 255},
       {}},
      {"cga",
       with_header_palette(pcx_file(5, 1, 2, 1, 2, {0x1B, 0x40}, false),
                           {10, 20, 30, 200, 0, 0, 0, 200, 0, 0, 0, 200}),
       {10, 20, 30, 200, 0, 0, 0, 200, 0, 0, 0, 200, 200, 0, 0},
       {}},
      {"cga_version_3",
       with_version(with_header_palette(pcx_file(5, 1, 2, 1, 2, {0x1B, 0x40}, false), {1, 2, 3, 4, 5, 6}), 3),
       {0, 0, 0, 85, 255, 255, 255, 85, 255, 255, 255, 255, 85, 255, 255},
       {}},
      {"ega_version_3",
       with_version(
           with_header_palette(pcx_file(2, 1, 1, 4, 2, {0x80, 0, 0x40, 0, 0xC1, 0xC0, 0, 0, 0}, false), ega),
           3),
       {170, 0, 170, 170, 85, 0},
       {}},
      {"ega_all_zero_palette",
       pcx_file(2, 1, 1, 4, 2, {0x80, 0, 0x40, 0, 0xC1, 0xC0, 0, 0, 0}, false),
       {170, 0, 170, 170, 85, 0},
       {}},
  };
  for (const Case& c : cases) {
    Picture p;
    std::string message;
    ASSERT_EQ(decode(c.file, &p, &message), ImageStatus::kOk) << c.name << ": " << message;
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < p.pixels(); ++i) rgb.insert(rgb.end(), p.colour(i), p.colour(i) + 3);
    EXPECT_EQ(rgb, c.rgb) << c.name;
    if (c.alpha.empty()) {
      EXPECT_EQ(p.image.alpha, nullptr) << c.name;
    } else {
      ASSERT_NE(p.image.alpha, nullptr) << c.name;
      EXPECT_EQ(std::vector<std::uint8_t>(p.image.alpha, p.image.alpha + p.pixels()), c.alpha) << c.name;
    }
  }
}

// Grey below 16 bits becomes indexed over its levels with the transparent level's alpha 0; 16-bit
// grey with a transparent level and RGB with one become true colour with alpha.
TEST(Png, GreyLevelsAndTransparentColours) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    bool indexed;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"grey2_trns",
       png_file(4, 1, 2, 0, {0, 0x1B}, {0, 2}),
       true,
       {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 0, 255, 255, 255, 255}},
      {"grey1", png_file(2, 1, 1, 0, {0, 0x40}), true, {0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey16",
       png_file(2, 1, 16, 0, {0, 0x12, 0x34, 0xFF, 0xFF}),
       true,
       {18, 18, 18, 255, 255, 255, 255, 255}},
      {"grey16_trns",
       png_file(2, 1, 16, 0, {0, 0x12, 0x34, 0x12, 0x35}, {0x12, 0x34}),
       false,
       {18, 18, 18, 0, 18, 18, 18, 255}},
      {"grey_alpha16", png_file(1, 1, 16, 4, {0, 0x80, 0x00, 0x40, 0x00}), false, {127, 127, 127, 63}},
      {"rgb_trns",
       png_file(2, 1, 8, 2, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 0, 2, 0, 3}),
       false,
       {1, 2, 3, 0, 4, 5, 6, 255}},
  };
  for (const Case& c : cases) {
    Picture p;
    std::string message;
    ASSERT_EQ(decode(c.file, &p, &message), ImageStatus::kOk) << c.name << ": " << message;
    EXPECT_EQ(p.image.index != nullptr, c.indexed) << c.name;
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < p.pixels(); ++i) {
      rgba.insert(rgba.end(), p.colour(i), p.colour(i) + 3);
      rgba.push_back(p.image.index   ? p.image.palette[p.image.index[i]][3]
                     : p.image.alpha ? p.image.alpha[i]
                                     : 255);
    }
    EXPECT_EQ(rgba, c.rgba) << c.name;
  }
}

struct BadCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  ImageStatus status;
};

// Declared but never instantiated; the bad cases run in the plain tests below.
class Unsupported : public ::testing::TestWithParam<int> {};

// Variants no editor writes, and damaged or hostile files of the kinds that are read.
std::vector<BadCase> bad_cases() {
  constexpr auto kUnsupported = ImageStatus::kUnsupported;
  constexpr auto kCorrupt = ImageStatus::kCorrupt;
  std::vector<BadCase> out;
  out.push_back({"bmp_2bit", bmp_file(40, 4, 1, 2, 0, {}, 4, {0, 0, 0, 0}), kUnsupported});
  out.push_back({"bmp_embedded_jpeg", bmp_with(24, 4), kUnsupported});
  out.push_back({"bmp_embedded_png", bmp_with(24, 5), kUnsupported});
  out.push_back({"bmp_rle8_at_24bit", bmp_with(24, 1), kUnsupported});
  // A run of 5 in a width of 4 is longer than the row and its padding together.
  out.push_back({"bmp_rle8_run_past_row", rle8(4, 2, {5, 1, 0, 1}), kCorrupt});
  out.push_back({"bmp_rle8_literal_past_row", rle8(4, 2, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}), kCorrupt});
  // Two end-of-line codes fill both rows, so the run of 2 threes would start a third row.
  out.push_back({"bmp_rle8_past_picture", rle8(4, 2, {4, 1, 0, 0, 4, 1, 0, 0, 2, 3, 0, 1}), kCorrupt});
  // The offset moves up 3 rows in a picture of 2.
  out.push_back({"bmp_rle8_delta_past_picture", rle8(4, 2, {0, 2, 1, 3, 0, 1}), kCorrupt});
  out.push_back({"bmp_rle8_literal_truncated", rle8(4, 2, {0, 4, 1, 2}), kCorrupt});
  out.push_back({"bmp_rle4_run_past_row", bmp_file(40, 4, 1, 4, 2, {}, 16, {9, 0x12, 0, 1}), kCorrupt});
  // A negative height means top-down rows, which run-length BMPs cannot have.
  out.push_back({"bmp_rle_top_down", rle8(4, -2, {4, 1, 0, 1}), kCorrupt});
  const std::vector<std::uint8_t> px16(8);
  out.push_back({"bmp_mask_zero", bmp_file(40, 2, 2, 16, 3, {0, 0x3E0, 0x1F}, 0, px16), kCorrupt});
  // Green 0xFE0 shares bit 11 with red 0xF800.
  out.push_back({"bmp_masks_overlap", bmp_file(40, 2, 2, 16, 3, {0xF800, 0xFE0, 0x1F}, 0, px16), kCorrupt});
  out.push_back({"bmp_alpha_mask_overlaps",
                 bmp_file(124, 1, 1, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF}, 0, {1, 2, 3, 4}), kCorrupt});
  // 0xF00F is not one contiguous run of bits.
  out.push_back({"bmp_mask_split", bmp_file(40, 2, 2, 16, 3, {0xF00F, 0x7E0, 0x10}, 0, px16), kCorrupt});
  out.push_back(
      {"bmp_mask_beyond_pixel", bmp_file(40, 2, 2, 16, 3, {0x1F0000, 0x7E0, 0x1F}, 0, px16), kCorrupt});
  out.push_back({"bmp_header_of_125_bytes", bmp_file(125, 1, 1, 24, 0, {}, 0, {1, 2, 3, 0}), kUnsupported});
  out.push_back({"bmp_header_of_11_bytes", bmp_file(11, 1, 1, 24, 0, {}, 0, {1, 2, 3, 0}), kUnsupported});
  // OS/2 headers give code 3 to a Huffman coding, not to colour masks.
  out.push_back({"bmp_os2_huffman", bmp_file(64, 2, 2, 16, 3, {0xF800, 0x7E0, 0x1F}, 0, px16), kUnsupported});
  auto masks_cut = bmp_file(124, 1, 1, 16, 3, {}, 0, {});
  // The file ends 44 bytes into the 124-byte header, inside the mask fields.
  masks_cut.resize(14 + 44);
  out.push_back({"bmp_masks_truncated", masks_cut, kCorrupt});
  out.push_back({"pcx_2bit_in_2_planes", pcx_file(8, 1, 2, 2, 2, {0x11, 0x11, 0x11, 0x11}), kUnsupported});
  // A run of 63 ones and the palette bytes read as pixels fall far short of 64 x 64.
  out.push_back({"pcx_truncated", pcx_file(64, 64, 8, 1, 64, {0xFF, 1}), kCorrupt});
  out.push_back({"pcx_24bit_truncated", pcx_file(64, 64, 8, 3, 64, {0xFF, 1}, false), kCorrupt});
  // Bytes per line of 4 cannot hold 8 pixels of 8 bits.
  out.push_back({"pcx_planes_short_of_row", pcx_file(8, 1, 8, 3, 4, std::vector<std::uint8_t>(12, 1), false),
                 kCorrupt});
  // 20 one-bit pixels need 3 bytes per plane, but only 2 are given.
  out.push_back({"pcx_bit_planes_short_of_row",
                 pcx_file(20, 1, 1, 4, 2, std::vector<std::uint8_t>(8, 1), false), kCorrupt});
  out.push_back(
      {"gif_code_size_12",
       {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 12, 1, 0, 0, ';'},
       kUnsupported});
  out.push_back({"gif_no_image", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}, kCorrupt});
  // The descriptor states 32767 x 32767 with a single code byte.
  out.push_back({"gif_huge",
                 {'G', 'I', 'F', '8', '9',  'a',  1,    0,    1, 0, 0, 0, 0, ',',
                  0,   0,   0,   0,   0xFF, 0x7F, 0xFF, 0x7F, 0, 8, 1, 0, 0, ';'},
                 kCorrupt});
  IlbmSpec none;
  none.width = 4, none.height = 4, none.planes = 0;
  out.push_back({"ilbm_no_planes", make_ilbm(none, std::vector<std::uint8_t>(16)), kUnsupported});
  // Headers claiming 16-bit grey over rows of 8-bit grey: the data runs out, or could never
  // hold a picture of the stated size.
  const std::vector<std::uint8_t> rows8(8 * 9, 0);
  out.push_back({"png_16bit_lying_header", png_file(8, 8, 16, 0, rows8), kCorrupt});
  out.push_back({"png_16bit_huge_lying_header", png_file(4000, 4000, 16, 4, rows8), kCorrupt});
  out.push_back({"not_an_image", {'X', 'Y', 'Z'}, ImageStatus::kNotImage});
  IlbmSpec deep16;
  deep16.width = 4, deep16.height = 1, deep16.planes = 16;
  out.push_back({"ilbm_16_planes", make_ilbm(deep16, std::vector<std::uint8_t>(4)), kUnsupported});
  IlbmSpec pbm24 = deep16;
  pbm24.form = "PBM ", pbm24.planes = 24;
  out.push_back({"pbm_24_planes", make_ilbm(pbm24, std::vector<std::uint8_t>(4)), kUnsupported});
  IlbmSpec acbm = deep16;
  acbm.form = "ACBM", acbm.planes = 8, acbm.height = 2;
  auto acbm_cut = make_ilbm(acbm, std::vector<std::uint8_t>(8));
  // Dropping the last byte leaves the final plane one byte short.
  acbm_cut.resize(acbm_cut.size() - 1);
  out.push_back({"acbm_planes_truncated", acbm_cut, kCorrupt});
  // Six data planes of HAM leave four bits; only six and eight planes can hold HAM.
  IlbmSpec ham5;
  ham5.width = 4, ham5.height = 1, ham5.planes = 5, ham5.camg = 0x800;
  out.push_back({"ilbm_ham5", make_ilbm(ham5, std::vector<std::uint8_t>(4)), kUnsupported});
  return out;
}

TEST(BadInput, UnsupportedVariantsAndCorruptFilesAreRefused) {
  // Each case must give its stated status with a message, and leave the picture without planes, as
  // image_decode promises.
  for (const BadCase& c : bad_cases()) {
    Picture p;
    std::string message;
    const ImageStatus s = decode(c.bytes, &p, &message);
    EXPECT_EQ(s, c.status) << c.name << ": " << message;
    EXPECT_FALSE(message.empty()) << c.name;
    EXPECT_EQ(p.image.index, nullptr);
    EXPECT_EQ(p.image.rgb, nullptr);
  }
}

// Every prefix and many single-byte changes of valid files of each kind decode or give an error;
// under the sanitizers this also shows that no reader reads outside its buffer.
TEST(BadInput, TruncatedAndAlteredFilesNeverCrash) {
  std::vector<std::vector<std::uint8_t>> files;
  Picture indexed, rgb;
  make_indexed(&indexed, 23, 7, 8);
  make_truecolour(&rgb, 23, 7, true, 8);
  for (int format : {kImageBmp, kImagePcx, kImageGif, kImagePng}) {
    files.push_back(encode(format, indexed.image));
    files.push_back(encode(format, rgb.image));
  }
  IlbmSpec s;
  s.width = 23, s.height = 7, s.planes = 8, s.compress = true;
  s.cmap = grey_cmap(256);
  files.push_back(make_ilbm(s, std::vector<std::uint8_t>(indexed.image.index, indexed.image.index + 161)));
  files.push_back(make_pel(23, 7, 0, indexed.image));
  // The variants editors write, with every kind of code or field each reader has for them.
  std::vector<std::uint8_t> rle;
  // Each row: a run of 5, a literal of 4, an offset of 3 to the right, and end of line. That
  // covers 12 of 23 pixels, and 0 1 ends the picture.
  for (int y = 0; y < 7; ++y) rle.insert(rle.end(), {5, 1, 0, 4, 1, 2, 3, 4, 0, 2, 3, 0, 0, 0});
  rle.insert(rle.end(), {0, 1});
  files.push_back(rle8(23, 7, rle));
  // RLE4 with a run, a literal of 3 nibbles in 2 bytes, a one-up offset, end of line and end of
  // picture.
  files.push_back(bmp_file(40, 9, 3, 4, 2, {}, 16, {3, 0x12, 0, 3, 0x45, 0x60, 0, 2, 1, 1, 0, 0, 0, 1}));
  files.push_back(
      bmp_file(124, 5, 3, 16, 3, {0xF00, 0xF0, 0xF, 0xF000}, 0, std::vector<std::uint8_t>(36, 0x5A)));
  files.push_back(bmp_file(124, 5, -3, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 0,
                           std::vector<std::uint8_t>(60, 0x77)));
  files.push_back(bmp_file(40, 23, 7, 1, 0, {}, 2, std::vector<std::uint8_t>(28, 0x96)));
  files.push_back(png_file(4, 2, 2, 0, {0, 0x1B, 1, 0x1B}, {0, 2}));
  files.push_back(png_file(2, 2, 16, 0, {0, 1, 2, 3, 4, 0, 5, 6, 7, 8}, {1, 2}));
  files.push_back(png_file(2, 2, 16, 2, std::vector<std::uint8_t>(26, 0), {0, 0, 0, 0, 0, 0}));
  files.push_back(pcx_file(23, 7, 8, 3, 24, std::vector<std::uint8_t>(7 * 72, 0x33), false));
  files.push_back(pcx_file(23, 7, 8, 4, 24, std::vector<std::uint8_t>(7 * 48, 0xC2), false));
  files.push_back(pcx_file(23, 7, 1, 4, 4, std::vector<std::uint8_t>(7 * 16, 0x5A), false));
  // A fixed seed makes the altered files the same on every run.
  std::mt19937 rng(1);
  for (const auto& file : files) {
    // Every prefix up to 200 bytes, then every seventh length, keeping large files quick. Results
    // are ignored; only a crash or a sanitizer report fails the test.
    for (std::size_t n = 0; n < file.size(); n += (n < 200 ? 1 : 7)) {
      Picture p;
      decode(std::vector<std::uint8_t>(file.begin(), file.begin() + n), &p);
    }
    for (int k = 0; k < 300; ++k) {
      auto altered = file;
      // Changes one random byte to a random value, in each of 300 copies.
      altered[rng() % altered.size()] = static_cast<std::uint8_t>(rng());
      Picture p;
      decode(altered, &p);
    }
  }
  // Guards against the file list shrinking: the list above has 21 files.
  EXPECT_GT(files.size(), 20u);
}

// ---- file-level helpers ------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/braximage_XXXXXX";
    // mkdtemp fills the X's in place and returns the array, whose text path_ copies before the
    // array goes out of scope.
    path_ = mkdtemp(name);
  }
  // Removes the directory with everything the test wrote into it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Binary mode keeps the bytes exactly as given.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ImageFileDeathTest, UnsupportedVariantsEndTheRunBeforeAnythingIsWritten) {
  // The threadsafe style runs each death test in a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  for (const BadCase& c : bad_cases()) {
    const std::string path = dir.file(c.name);
    write_bytes(path, c.bytes);
    // Unsupported PCX variants print the PCX line and three further lines before the fatal error,
    // and the regex matches them in that order.
    const std::string pcx = std::string(c.name).starts_with("pcx_") && c.status == ImageStatus::kUnsupported
                                ? "\\*\\* unsupported PCX format! \\*\\*\n[^\n]*\n[^\n]*\n[^\n]*\n"
                                : "";
    // dup2 sends standard output to standard error, which is the only stream EXPECT_EXIT matches.
    // The exit(0) after the load makes a load that returns fail the exit-code check.
    EXPECT_EXIT(
        {
          dup2(2, 1);
          ShapeImage p;
          image_load_file(path.c_str(), &p);
          std::exit(0);
        },
        ::testing::ExitedWithCode(kExitFailure),
        pcx + "-- unsupported or corrupt image '[^']*/" + c.name + "' \\(")
        << c.name;
  }
}

TEST(ImageFile, LoadsAndFinishesAFile) {
  TempDir dir;
  Picture source;
  make_truecolour(&source, 16, 16, false, 2);
  write_bytes(dir.file("a.png"), encode(kImagePng, source.image));
  Picture p;
  image_load_file(dir.file("a.png").c_str(), &p.image);
  ASSERT_NE(p.image.index, nullptr);
  // Finishing a true-colour PNG leaves entry 0 transparent.
  EXPECT_EQ(p.image.palette[0][3], 0);
}

TEST(ImageFile, WriterNamesFiles) {
  TempDir dir;
  Picture p;
  make_indexed(&p, 5, 5, 1);
  struct NameCase {
    int format;
    const char* base;
    const char* written;
  } cases[] = {{kImageBmp, "a", "a.bmp"},     {kImageBmp, "b.BMP", "b.BMP"},     {kImagePcx, "c", "c.pcx"},
               {kImagePng, "d.png", "d.png"}, {kImageGif, "e.gif", "e.gif.gif"}, {kImageGif, "f", "f.gif"}};
  for (const NameCase& c : cases) {
    char written[256];
    image_write_file(c.format, dir.file(c.base).c_str(), p.image, written, sizeof written);
    EXPECT_EQ(std::string(written), dir.file(c.written));
    std::ifstream in(dir.file(c.written), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // The file on disk must equal the in-memory encoding of the same picture.
    EXPECT_EQ(bytes, encode(c.format, p.image)) << c.written;
    // No file with the written name plus ".tmp" may be left behind after the rename.
    EXPECT_FALSE(std::filesystem::exists(dir.file(c.written) + ".tmp"));
  }
}

TEST(ImageFileDeathTest, JpegAndUnknownFormatsCannotBeWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  Picture p;
  make_indexed(&p, 2, 2, 1);
  const std::string base = dir.file("x");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        image_write_file(kImageJpeg, base.c_str(), p.image);
      },
      ::testing::ExitedWithCode(kExitFailure), "-- No JPEG write support");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        image_write_file(9, base.c_str(), p.image);
      },
      ::testing::ExitedWithCode(kExitFailure), "-- unknown format 9");
  // The JPEG attempt ended before writing anything, so no file with a JPEG name exists.
  EXPECT_FALSE(std::filesystem::exists(base + ".jpg"));
}

}  // namespace
