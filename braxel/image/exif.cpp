// Exif orientation: the TIFF directory reader and the plane transforms.
#include "braxel/image/exif.h"

#include <cstring>
#include <utility>

#include "braxel/image/imageio.h"

using namespace imageio;

namespace {

constexpr std::uint16_t kTiffMagic = 42;
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::size_t kEntrySize = 12;
constexpr std::uint8_t kApp1Magic[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Reads TIFF fields in the byte order the structure declares.
struct TiffReader {
  ByteReader in;
  bool big_endian;
  std::uint16_t u16() { return big_endian ? in.be16() : in.le16(); }
  std::uint32_t u32() { return big_endian ? in.be32() : in.le32(); }
};

}  // namespace

int exif_orientation(const std::uint8_t* tiff, std::size_t size) {
  if (size < 8) return kOrientUpright;
  bool big_endian;
  if (tiff[0] == 'I' && tiff[1] == 'I')
    big_endian = false;
  else if (tiff[0] == 'M' && tiff[1] == 'M')
    big_endian = true;
  else
    return kOrientUpright;
  TiffReader t{ByteReader(tiff, size), big_endian};
  t.in.skip(2);
  if (t.u16() != kTiffMagic) return kOrientUpright;
  const std::uint32_t directory = t.u32();
  // The directory's entries must lie inside the data; seek checks the start, the count the rest.
  if (directory < 8 || directory > size - 2) return kOrientUpright;
  t.in.seek(directory);
  const std::uint16_t count = t.u16();
  if (std::size_t{count} * kEntrySize > t.in.remaining()) return kOrientUpright;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t tag = t.u16(), type = t.u16();
    const std::uint32_t values = t.u32();
    // A single SHORT sits in the first two bytes of the four-byte value field.
    const std::uint16_t value = t.u16();
    t.u16();
    if (tag != kOrientationTag) continue;
    if (type != kTypeShort || values != 1 || value < kOrientUpright || value > kOrientTurnedRight)
      return kOrientUpright;
    return value;
  }
  return kOrientUpright;
}

int exif_orientation_app1(const std::uint8_t* body, std::size_t size) {
  if (size < sizeof kApp1Magic || std::memcmp(body, kApp1Magic, sizeof kApp1Magic) != 0)
    return kOrientUpright;
  return exif_orientation(body + sizeof kApp1Magic, size - sizeof kApp1Magic);
}

int exif_orientation_png(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0)
    return kOrientUpright;
  ByteReader in(data, size);
  in.seek(sizeof kPngSignature);
  for (;;) {
    const std::uint32_t length = in.be32();
    const std::uint8_t* type = in.bytes(4);
    if (type == nullptr) return kOrientUpright;
    const std::uint8_t* body = in.bytes(length);
    in.skip(4);  // CRC, checked by the decoder for the chunks it reads
    if (body == nullptr) return kOrientUpright;
    if (std::memcmp(type, "eXIf", 4) == 0) return exif_orientation(body, length);
    if (std::memcmp(type, "IEND", 4) == 0) return kOrientUpright;
  }
}

namespace {

// Where the stored pixel (x, y) of a w x h picture lands in the upright picture (whose rows are
// h pixels long for orientations 5 to 8).
std::size_t target(int orientation, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  switch (orientation) {
    case kOrientMirrored:
      return y * w + (w - 1 - x);
    case kOrientUpsideDown:
      return (h - 1 - y) * w + (w - 1 - x);
    case kOrientFlipped:
      return (h - 1 - y) * w + x;
    case kOrientTransposed:  // upright width h: (x, y) goes to (y, x)
      return x * h + y;
    case kOrientTurnedLeft:  // turned clockwise: (x, y) goes to (h - 1 - y, x)
      return x * h + (h - 1 - y);
    case kOrientTransverse:
      return (w - 1 - x) * h + (h - 1 - y);
    case kOrientTurnedRight:  // turned counter-clockwise: (x, y) goes to (y, w - 1 - x)
      return (w - 1 - x) * h + y;
    default:
      return y * w + x;
  }
}

void transform_plane(std::uint8_t** plane, std::size_t bytes_per_pixel, int orientation, std::size_t w,
                     std::size_t h) {
  if (*plane == nullptr) return;
  auto* out = static_cast<std::uint8_t*>(console.allocate(w * h * bytes_per_pixel));
  const std::uint8_t* in = *plane;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      std::memcpy(out + target(orientation, x, y, w, h) * bytes_per_pixel, in + (y * w + x) * bytes_per_pixel,
                  bytes_per_pixel);
  console.release(*plane);
  *plane = out;
}

}  // namespace

void exif_orient(ShapeImage* picture, int orientation) {
  if (orientation <= kOrientUpright || orientation > kOrientTurnedRight) return;
  const std::size_t w = static_cast<std::size_t>(picture->width),
                    h = static_cast<std::size_t>(picture->height);
  transform_plane(&picture->rgb, 3, orientation, w, h);
  transform_plane(&picture->index, 1, orientation, w, h);
  transform_plane(&picture->alpha, 1, orientation, w, h);
  if (orientation >= kOrientTransposed) std::swap(picture->width, picture->height);
}
