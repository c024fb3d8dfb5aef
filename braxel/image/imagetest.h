// Test helpers for the image file codecs: pictures made from known pixels, encoding and decoding
// in memory, and small builders of ILBM and PEL files.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "braxel/cli/console/console.h"
#include "braxel/image/imagefile.h"

namespace imagetest {

// A picture that releases its planes.
struct Picture {
  // Owned picture data, released by the destructor through shape_image_release.
  ShapeImage image;
  Picture() = default;
  // Copying is deleted because both copies would run the destructor's release on the same image.
  Picture(const Picture&) = delete;
  ~Picture() { shape_image_release(&image); }
  std::size_t pixels() const { return static_cast<std::size_t>(image.width) * image.height; }
  // Red, green, blue of pixel i, from the palette when indexed.
  const std::uint8_t* colour(std::size_t i) const {
    // A non-null index plane selects palette lookup; otherwise pixel i is read as three
    // consecutive bytes of rgb.
    return image.index ? image.palette[image.index[i]] : image.rgb + i * 3;
  }
};

inline std::uint8_t* block(std::size_t n) {
  // Raw n-byte blocks from the console allocator, used for the picture planes that the destructor
  // later releases.
  return static_cast<std::uint8_t*>(console.allocate(n));
}

// Indices drawn from `colours` palette entries with a random palette of opaque colours.
inline void make_indexed(Picture* p, int w, int h, unsigned seed, int colours = 256) {
  // A fixed seed makes the picture repeatable, so an encode and decode round trip can be checked
  // against the same pixels.
  std::mt19937 rng(seed);
  p->image.width = static_cast<std::int16_t>(w);
  p->image.height = static_cast<std::int16_t>(h);
  p->image.index = block(static_cast<std::size_t>(w) * h);
  // All 256 palette entries are filled whatever `colours` is, each with its fourth byte set to
  // 255.
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < 3; ++k) p->image.palette[i][k] = static_cast<std::uint8_t>(rng());
    p->image.palette[i][3] = 255;
  }
  // Runs of equal indices as well as noise, so that run-length and LZW coding get both.
  for (std::size_t i = 0; i < p->pixels(); ++i)
    p->image.index[i] = static_cast<std::uint8_t>(
        (rng() % 4 == 0 && i > 0) ? rng() % colours : (i > 0 ? p->image.index[i - 1] : 0));
}

// Red ramps from 0 to 255 across columns and green down rows, while blue and the optional alpha
// plane are random; with w = 5, column 2 gets red 2 * 255 / 4 = 127. A width or height of 1
// divides by 1 instead of 0.
inline void make_truecolour(Picture* p, int w, int h, bool alpha, unsigned seed) {
  std::mt19937 rng(seed);
  p->image.width = static_cast<std::int16_t>(w);
  p->image.height = static_cast<std::int16_t>(h);
  p->image.rgb = block(p->pixels() * 3);
  if (alpha) p->image.alpha = block(p->pixels());
  for (std::size_t i = 0; i < p->pixels(); ++i) {
    const std::size_t x = i % w, y = i / w;
    p->image.rgb[i * 3] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
    p->image.rgb[i * 3 + 1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
    p->image.rgb[i * 3 + 2] = static_cast<std::uint8_t>(rng());
    if (alpha) p->image.alpha[i] = static_cast<std::uint8_t>(rng());
  }
}

// Unknown formats and encoder failures both yield an empty vector, and the encoder's buffer is
// released either way after being copied out.
inline std::vector<std::uint8_t> encode(int format, const ShapeImage& image) {
  ImageBytes bytes;
  ImageError error;
  bool ok = false;
  switch (format) {
    case kImageBmp:
      ok = bmp_encode(image, &bytes, &error);
      break;
    case kImagePcx:
      ok = pcx_encode(image, &bytes, &error);
      break;
    case kImageGif:
      ok = gif_encode(image, &bytes, &error);
      break;
    case kImagePng:
      ok = png_encode(image, &bytes, &error);
      break;
    default:
      break;
  }
  std::vector<std::uint8_t> out;
  if (ok) out.assign(bytes.data, bytes.data + bytes.size);
  image_bytes_release(&bytes);
  return out;
}

inline ImageStatus decode(const std::vector<std::uint8_t>& bytes, Picture* p,
                          std::string* message = nullptr) {
  ImageError error;
  // The decoded planes land in the Picture, so its destructor frees them.
  const ImageStatus s = image_decode(bytes.data(), bytes.size(), &p->image, &error);
  // The error message is copied whatever the status.
  if (message) *message = error.message;
  return s;
}

// Writes the low 16 bits big-endian: 0x1234 gives 0x12 then 0x34.
inline void put_be16(std::vector<std::uint8_t>* v, unsigned x) {
  v->push_back(static_cast<std::uint8_t>(x >> 8));
  v->push_back(static_cast<std::uint8_t>(x));
}
inline void put_be32(std::vector<std::uint8_t>* v, std::uint32_t x) {
  put_be16(v, x >> 16);
  put_be16(v, x & 0xffff);
}
// Writes the four-byte id, the unpadded body length and the body, then one pad byte when the
// length is odd so the next chunk starts at an even offset; a 5-byte body takes 4 + 4 + 5 + 1 = 14
// bytes.
inline void put_chunk(std::vector<std::uint8_t>* v, const char* id, const std::vector<std::uint8_t>& body) {
  v->insert(v->end(), id, id + 4);
  put_be32(v, static_cast<std::uint32_t>(body.size()));
  v->insert(v->end(), body.begin(), body.end());
  if (body.size() & 1) v->push_back(0);
}

// Describes the IFF file that make_iff builds; a mask adds one stored plane after the colour
// planes.
struct IlbmSpec {
  const char* form = "ILBM";  // or "PBM " (chunky) or "ACBM" (contiguous planes)
  int width = 0, height = 0, planes = 0;
  bool compress = false;
  bool mask = false;
  bool pad_chunky_rows = true;  // PBM rows of an odd width padded to an even length
  std::uint32_t camg = 0;       // 0: no CAMG chunk
  std::vector<std::uint8_t> cmap;
  std::vector<std::uint8_t> pchg;  // raw PCHG chunk body, empty for none
};

// ByteRun1: repeats of three or more equal bytes, literals otherwise.
inline void byterun1(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>* out) {
  // Runs are capped at 128 bytes and coded as 257 - run followed by the byte; a run of 3 gives
  // 254. Literals stop before any three equal bytes or at 128 and are coded as count - 1 then the
  // bytes, so 1,1,1,2 becomes 254,1,0,2.
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
    if (run >= 3) {
      out->push_back(static_cast<std::uint8_t>(257 - run));
      out->push_back(p[i]);
      i += run;
      continue;
    }
    std::size_t lit = 0;
    while (i + lit < n && lit < 128) {
      if (i + lit + 2 < n && p[i + lit] == p[i + lit + 1] && p[i + lit] == p[i + lit + 2]) break;
      ++lit;
    }
    out->push_back(static_cast<std::uint8_t>(lit - 1));
    out->insert(out->end(), p + i, p + i + lit);
    i += lit;
  }
}

// An IFF picture of the given pixel values (up to `planes` bits of each used; a mask plane, when
// asked for, is set on odd columns).
inline std::vector<std::uint8_t> make_iff(const IlbmSpec& s, const std::vector<std::uint32_t>& values) {
  const std::string form_type = s.form;
  // "PBM " stores one byte per pixel; "ACBM" stores planes one after another; any other form type
  // gets interleaved bitplanes.
  const bool chunky = form_type == "PBM ", contiguous = form_type == "ACBM";
  std::vector<std::uint8_t> bmhd;
  // BMHD holds width, height, a zero origin, plane count, mask and compression flags, a pad byte,
  // a zero transparent colour, the bytes 10 and 11, then the width and height again.
  put_be16(&bmhd, s.width);
  put_be16(&bmhd, s.height);
  put_be32(&bmhd, 0);
  bmhd.push_back(static_cast<std::uint8_t>(s.planes));
  bmhd.push_back(s.mask ? 1 : 0);
  bmhd.push_back(s.compress ? 1 : 0);
  bmhd.push_back(0);
  put_be16(&bmhd, 0);
  bmhd.push_back(10);
  bmhd.push_back(11);
  put_be16(&bmhd, s.width);
  put_be16(&bmhd, s.height);
  // Each plane row is padded to whole 16-bit words: width 20 gives (20 + 15) / 16 * 2 = 4 bytes.
  const std::size_t plane_bytes = (s.width + 15) / 16 * 2;
  const int stored = s.planes + (s.mask ? 1 : 0);
  std::vector<std::uint8_t> body;
  std::vector<std::vector<std::uint8_t>> rows;
  for (int y = 0; y < s.height; ++y) {
    std::vector<std::uint8_t> row;
    if (chunky) {
      // With padding a chunky row of width 5 takes 6 bytes, the extra one left zero.
      row.assign(s.pad_chunky_rows ? (s.width + 1) / 2 * 2 : s.width, 0);
      for (int x = 0; x < s.width; ++x) row[x] = static_cast<std::uint8_t>(values[y * s.width + x]);
    } else {
      row.assign(plane_bytes * stored, 0);
      for (int plane = 0; plane < stored; ++plane)
        for (int x = 0; x < s.width; ++x) {
          // Planes below `planes` take that bit of the pixel value; the extra mask plane is set on
          // odd columns. Bits fill each byte from its high bit, so x = 9 sets 0x40 in byte 1.
          const bool bit = plane < s.planes ? (values[y * s.width + x] >> plane) & 1 : (x & 1);
          if (bit) row[plane * plane_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }
    rows.push_back(row);
  }
  // ACBM regroups the rows so every row of plane 0 comes first, then plane 1, and is written
  // uncompressed whatever `compress` says.
  if (contiguous) {
    for (int plane = 0; plane < stored; ++plane)
      for (const auto& row : rows)
        body.insert(body.end(), row.begin() + plane * plane_bytes, row.begin() + (plane + 1) * plane_bytes);
  } else {
    // Other forms keep each row's planes together and, when asked, ByteRun1-code each row
    // separately.
    for (const auto& row : rows) {
      if (s.compress)
        byterun1(row.data(), row.size(), &body);
      else
        body.insert(body.end(), row.begin(), row.end());
    }
  }
  // The FORM body begins with the form type, then BMHD, optional CMAP, CAMG and PCHG, and the
  // pixel chunk last.
  std::vector<std::uint8_t> form(form_type.begin(), form_type.end());
  put_chunk(&form, "BMHD", bmhd);
  if (!s.cmap.empty()) put_chunk(&form, "CMAP", s.cmap);
  if (s.camg) {
    std::vector<std::uint8_t> camg;
    put_be32(&camg, s.camg);
    put_chunk(&form, "CAMG", camg);
  }
  if (!s.pchg.empty()) put_chunk(&form, "PCHG", s.pchg);
  put_chunk(&form, contiguous ? "ABIT" : "BODY", body);
  std::vector<std::uint8_t> file{'F', 'O', 'R', 'M'};
  // The FORM length counts the form type and all chunks, including their pad bytes.
  put_be32(&file, static_cast<std::uint32_t>(form.size()));
  file.insert(file.end(), form.begin(), form.end());
  return file;
}

inline std::vector<std::uint8_t> make_ilbm(const IlbmSpec& s, const std::vector<std::uint8_t>& values) {
  // Widens byte values so 8-bit tests share the IFF builder.
  return make_iff(s, std::vector<std::uint32_t>(values.begin(), values.end()));
}

// A PEL file: palette entries (blue, green, red, 0) and rows bottom-up.
inline std::vector<std::uint8_t> make_pel(int w, int h, int count_byte, const ShapeImage& indexed) {
  // A 1078-byte header is followed by w * h index bytes, with no padding at the end of a row.
  std::vector<std::uint8_t> f(1078 + static_cast<std::size_t>(w) * h);
  f[0] = 'P';
  f[1] = 'L';
  // Width and height are written little-endian at offsets 18 and 22, and the caller's count byte
  // at offset 50.
  f[18] = static_cast<std::uint8_t>(w), f[19] = static_cast<std::uint8_t>(w >> 8);
  f[22] = static_cast<std::uint8_t>(h), f[23] = static_cast<std::uint8_t>(h >> 8);
  f[50] = static_cast<std::uint8_t>(count_byte);
  for (int i = 0; i < 256; ++i) {
    // Palette entries start at offset 54, four bytes each, with the fourth byte left zero.
    f[54 + i * 4] = indexed.palette[i][2];
    f[54 + i * 4 + 1] = indexed.palette[i][1];
    f[54 + i * 4 + 2] = indexed.palette[i][0];
  }
  // Image row y is copied to file row h - 1 - y, so the top row comes last.
  for (int y = 0; y < h; ++y) std::memcpy(&f[1078 + (h - 1 - y) * w], indexed.index + y * w, w);
  return f;
}

}  // namespace imagetest
