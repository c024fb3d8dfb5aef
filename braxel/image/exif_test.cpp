// Tests of the Exif orientation: the TIFF directory reader on well-formed and damaged data, and
// the PNG and JPEG readers turning their pictures upright.
#include "braxel/image/exif.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

// libjpeg's header needs the standard I/O declarations first.
#include <jpeglib.h>
#include <cstdio>

#include "braxel/image/imagetest.h"

using namespace imagetest;

namespace {

// Runs console_init during static initialisation, before any test; the decoding tests assert the
// flag so that they depend on it, since the decoders and exif_orient allocate through console.
const bool kConsoleReady = (console_init(), true);

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v, high byte first when big is set: 0x0112 gives 01 12 big-endian and
// 12 01 little-endian.
void put16(Bytes* b, unsigned v, bool big) {
  if (big) {
    b->push_back(static_cast<std::uint8_t>(v >> 8));
    b->push_back(static_cast<std::uint8_t>(v));
  } else {
    b->push_back(static_cast<std::uint8_t>(v));
    b->push_back(static_cast<std::uint8_t>(v >> 8));
  }
}
// Writes the halves in the requested order: 0x12345678 gives 12 34 56 78 big-endian and 78 56 34
// 12 little-endian.
void put32(Bytes* b, std::uint32_t v, bool big) {
  put16(b, big ? v >> 16 : v & 0xFFFF, big);
  put16(b, big ? v & 0xFFFF : v >> 16, big);
}

// One directory entry as the tests write it: tag, field type, value count and the value kept in
// the four-byte value field.
struct Entry {
  unsigned tag, type;
  std::uint32_t count, value;
};

// A TIFF structure with one directory of the given entries (values stored in place).
Bytes tiff(bool big, const std::vector<Entry>& entries, std::uint32_t directory = 8) {
  Bytes b{static_cast<std::uint8_t>(big ? 'M' : 'I'), static_cast<std::uint8_t>(big ? 'M' : 'I')};
  put16(&b, 42, big);
  put32(&b, directory, big);
  // Pads with zeros up to the directory offset: offset 40 leaves 32 zero bytes after the 8-byte
  // header, while the default 8 pads nothing.
  b.resize(std::max<std::size_t>(b.size(), directory), 0);
  put16(&b, static_cast<unsigned>(entries.size()), big);
  for (const Entry& e : entries) {
    put16(&b, e.tag, big);
    put16(&b, e.type, big);
    put32(&b, e.count, big);
    // A SHORT value sits in the first two bytes of the value field.
    put16(&b, e.type == 3 ? e.value : e.value & 0xFFFF, big);
    put16(&b, e.type == 3 ? 0 : e.value >> 16, big);
  }
  // Zero next-directory offset; with one entry the whole structure is 8 + 2 + 12 + 4 = 26 bytes.
  put32(&b, 0, big);
  return b;
}

TEST(Exif, OrientationTagOfTheFirstDirectory) {
  const Entry width{0x100, 3, 1, 640}, make{0x10F, 2, 4, 0};
  Bytes too_many = tiff(false, {{0x112, 3, 1, 6}});
  // Byte 8 is the low byte of the little-endian entry count, so the count becomes 200; 200 * 12
  // bytes exceed the 16 left after it, and the reader gives upright.
  too_many[8] = 200;  // more entries than the data holds
  Bytes cut = tiff(true, {width, {0x112, 3, 1, 3}});
  // 28 bytes keep the header, the count, the whole width entry and 6 of the orientation entry's
  // 12, so two entries need 24 bytes where only 18 remain.
  cut.resize(8 + 2 + 12 + 6);
  struct Case {
    const char* name;
    Bytes data;
    int want;
  } cases[] = {
      {"little_endian", tiff(false, {{0x112, 3, 1, 6}}), 6},
      {"big_endian", tiff(true, {{0x112, 3, 1, 8}}), 8},
      {"after_other_tags", tiff(true, {width, make, {0x112, 3, 1, 5}}), 5},
      {"directory_further_on", tiff(false, {make, {0x112, 3, 1, 2}}, 40), 2},
      {"no_orientation", tiff(false, {width, make}), 1},
      {"value_0", tiff(false, {{0x112, 3, 1, 0}}), 1},
      {"value_9", tiff(false, {{0x112, 3, 1, 9}}), 1},
      {"not_a_short", tiff(false, {{0x112, 4, 1, 6}}), 1},
      {"two_values", tiff(false, {{0x112, 3, 2, 6}}), 1},
      {"entries_past_the_end", too_many, 1},
      {"cut_in_the_orientation_entry", cut, 1},
      {"bad_byte_order", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}, 1},
      {"bad_magic", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, 1},
      {"empty", Bytes{}, 1},
  };
  // Every damaged or out-of-range case must come out as 1, kOrientUpright; the case name is
  // reported on a mismatch.
  for (const Case& c : cases) EXPECT_EQ(exif_orientation(c.data.data(), c.data.size()), c.want) << c.name;

  Bytes offset_beyond = tiff(false, {{0x112, 3, 1, 6}});
  // Bytes 4 to 7 hold the little-endian directory offset, now 0x7F0000F0, far past the 26 bytes of
  // data, so the offset check turns it away.
  offset_beyond[4] = 0xF0, offset_beyond[7] = 0x7F;
  EXPECT_EQ(exif_orientation(offset_beyond.data(), offset_beyond.size()), 1);

  Bytes app1{'E', 'x', 'i', 'f', 0, 0};
  const Bytes body = tiff(true, {{0x112, 3, 1, 7}});
  app1.insert(app1.end(), body.begin(), body.end());
  EXPECT_EQ(exif_orientation_app1(app1.data(), app1.size()), 7);
  // Byte 4 was the first zero of the Exif prefix; once it differs the prefix no longer matches and
  // the TIFF data is never looked at.
  app1[4] = 1;
  EXPECT_EQ(exif_orientation_app1(app1.data(), app1.size()), 1);
}

void put_png_chunk(Bytes* f, const char* id, const Bytes& body) {
  // A PNG chunk: big-endian body length, four-byte type, body, then the CRC-32 of type and body
  // only, which is why start is taken after the length.
  put32(f, static_cast<std::uint32_t>(body.size()), true);
  const std::size_t start = f->size();
  f->insert(f->end(), id, id + 4);
  f->insert(f->end(), body.begin(), body.end());
  put32(f, static_cast<std::uint32_t>(crc32(0, f->data() + start, static_cast<uInt>(f->size() - start))),
        true);
}

// A 3 x 2 PNG (grey levels 0..5, or RGBA with alpha 10 times the level) with an eXIf chunk before
// or after the pixels.
Bytes png_with_exif(int orientation, bool rgba, bool exif_after_pixels) {
  Bytes f{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  // IHDR body: width 3, height 2, bit depth 8, colour type 6 (RGBA) or 0 (grey), then zero
  // compression, filter and interlace methods.
  put32(&ihdr, 3, true);
  put32(&ihdr, 2, true);
  ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(rgba ? 6 : 0), 0, 0, 0});
  put_png_chunk(&f, "IHDR", ihdr);
  const Bytes exif = tiff(false, {{0x112, 3, 1, static_cast<std::uint32_t>(orientation)}});
  // The eXIf chunk goes before IDAT or after it; exif_orientation_png walks the chunks up to IEND,
  // so both places must turn the picture.
  if (!exif_after_pixels) put_png_chunk(&f, "eXIf", exif);
  Bytes rows;
  for (int y = 0; y < 2; ++y) {
    // Each row starts with filter type 0, so the stored bytes are the levels themselves: row 0
    // holds 0 1 2, row 1 holds 3 4 5.
    rows.push_back(0);
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t v = static_cast<std::uint8_t>(y * 3 + x);
      if (rgba)
        rows.insert(rows.end(), {v, v, v, static_cast<std::uint8_t>(v * 10)});
      else
        rows.push_back(v);
    }
  }
  // compress fills a buffer of compressBound size and sets n to the bytes used, which trims the
  // buffer to the IDAT body.
  Bytes packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf n = static_cast<uLongf>(packed.size());
  compress(packed.data(), &n, rows.data(), static_cast<uLong>(rows.size()));
  packed.resize(n);
  put_png_chunk(&f, "IDAT", packed);
  if (exif_after_pixels) put_png_chunk(&f, "eXIf", exif);
  put_png_chunk(&f, "IEND", {});
  return f;
}

// The stored picture   0 1 2   shown upright for each orientation.
//                      3 4 5
struct Upright {
  int width;
  std::vector<std::uint8_t> levels;
};
// Indexed by orientation, entry 0 unused. For 6, stored (0, 0) lands at x * h + (h - 1 - y) = 1
// and stored (0, 1) at 0, so the upright first row reads 3 0; heights follow as 6 / width.
const Upright kUpright[9] = {
    {},
    {3, {0, 1, 2, 3, 4, 5}},
    {3, {2, 1, 0, 5, 4, 3}},
    {3, {5, 4, 3, 2, 1, 0}},
    {3, {3, 4, 5, 0, 1, 2}},
    {2, {0, 3, 1, 4, 2, 5}},
    {2, {3, 0, 4, 1, 5, 2}},
    {2, {5, 2, 4, 1, 3, 0}},
    {2, {2, 5, 1, 4, 0, 3}},
};

TEST(Exif, PngPicturesAreTurnedUpright) {
  ASSERT_TRUE(kConsoleReady);
  // Every orientation against grey and RGBA and both eXIf places: 32 decodes, each compared pixel
  // by pixel, with alpha checked as ten times the level.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (const bool rgba : {false, true}) {
      for (const bool after : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "orientation " << orientation << (rgba ? " rgba" : " grey")
                                          << (after ? " eXIf after IDAT" : ""));
        Picture p;
        std::string message;
        ASSERT_EQ(decode(png_with_exif(orientation, rgba, after), &p, &message), ImageStatus::kOk) << message;
        const Upright& want = kUpright[orientation];
        ASSERT_EQ(p.image.width, want.width);
        ASSERT_EQ(p.image.height, 6 / want.width);
        for (std::size_t i = 0; i < 6; ++i) {
          ASSERT_EQ(p.colour(i)[0], want.levels[i]) << "pixel " << i;
          if (rgba) {
            ASSERT_EQ(p.image.alpha[i], want.levels[i] * 10) << "pixel " << i;
          }
        }
      }
    }
  }
}

// A 3 x 2 JPEG of far-apart grey levels (so that decoding keeps them apart) with an Exif segment.
Bytes jpeg_with_exif(int orientation) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates the output buffer itself; after jpeg_finish_compress the bytes are
  // copied out and the buffer is given back with free.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = 3;
  c.image_height = 2;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  // Quality 100 and levels 50 apart (0 to 250) keep the decoded values within the tolerance of 12
  // that the test allows.
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  Bytes app1{'E', 'x', 'i', 'f', 0, 0};
  // The width tag comes first, so the reader has to pass over an entry before it reaches the
  // orientation.
  const Bytes body = tiff(true, {{0x100, 3, 1, 3}, {0x112, 3, 1, static_cast<std::uint32_t>(orientation)}});
  app1.insert(app1.end(), body.begin(), body.end());
  // libjpeg takes markers only between jpeg_start_compress and the first scanline; the APP1
  // segment carries the Exif prefix and the TIFF directory.
  jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  for (int y = 0; y < 2; ++y) {
    std::uint8_t row[3];
    for (int x = 0; x < 3; ++x) row[x] = static_cast<std::uint8_t>((y * 3 + x) * 50);
    JSAMPROW r = row;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  jpeg_destroy_compress(&c);
  return out;
}

TEST(Exif, JpegPicturesAreTurnedUpright) {
  ASSERT_TRUE(kConsoleReady);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(::testing::Message() << "orientation " << orientation);
    Picture p;
    std::string message;
    ASSERT_EQ(decode(jpeg_with_exif(orientation), &p, &message), ImageStatus::kOk) << message;
    const Upright& want = kUpright[orientation];
    ASSERT_EQ(p.image.width, want.width);
    ASSERT_EQ(p.image.height, 6 / want.width);
    for (std::size_t i = 0; i < 6; ++i) ASSERT_NEAR(p.colour(i)[0], want.levels[i] * 50, 12) << "pixel " << i;
  }
}

}  // namespace
