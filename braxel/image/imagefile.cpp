// Image file kinds, the decode dispatch, finishing of decoded pictures and the file-level helpers
// that read and write image files through the console services.
#include "braxel/image/imagefile.h"

#include <strings.h>

#include <cstring>

#include "braxel/image/imageio.h"
#include "braxel/image/quantize.h"

namespace {

// Only the first six bytes of the PNG signature are compared; image_identify tests them before any
// other kind.
constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A};
// quantize is asked for 255 colours and image_finish then adds one to every index, so the
// quantized colours land in palette entries 1 to 255.
constexpr int kQuantColours = 255;  // index 0 stays free for transparency

// Large enough for any real picture (8192 x 8192), small enough that a hostile header cannot
// make the program allocate gigabytes.
std::size_t g_pixel_limit = std::size_t{1} << 26;

}  // namespace

namespace imageio {

// Formats the message into error->message, cut to that buffer's size, and returns status
// unchanged, so callers can write `return fail(...)`; with a null error only the status comes
// back.
ImageStatus fail(ImageError* error, ImageStatus status, const char* format, ...) {
  if (error != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->message, sizeof error->message, format, args);
    va_end(args);
  }
  return status;
}

// Returns the pixel count, or 0 after recording the reason. A zero side is kUnsupported; a side
// over 32767 (the int16 width and height) or a product over the pixel limit is kCorrupt. The side
// checks run first, so the product stays below 2^30. With the default limit, 8192x8192 (exactly
// 2^26) passes and 8193x8192 fails.
std::size_t check_dimensions(std::uint64_t width, std::uint64_t height, ImageError* error, const char* kind) {
  if (width == 0 || height == 0) {
    fail(error, ImageStatus::kUnsupported, "%s image has no pixels (%llux%llu)", kind,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return 0;
  }
  if (width > 32767 || height > 32767 || width * height > g_pixel_limit) {
    fail(error, ImageStatus::kCorrupt, "%s image too large (%llux%llu)", kind,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return 0;
  }
  return static_cast<std::size_t>(width * height);
}

// Sets the size and allocates one index byte per pixel; the palette and the other buffers are left
// as they are.
void allocate_indexed(ShapeImage* picture, int width, int height) {
  picture->width = static_cast<std::int16_t>(width);
  picture->height = static_cast<std::int16_t>(height);
  picture->index = static_cast<std::uint8_t*>(console.allocate(static_cast<std::size_t>(width) * height));
}

// Allocates three bytes per pixel for red, green and blue, plus one alpha byte per pixel when
// asked. The sizes are stored as int16, so callers pass dimensions that check_dimensions has
// accepted.
void allocate_truecolour(ShapeImage* picture, int width, int height, bool alpha) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  picture->width = static_cast<std::int16_t>(width);
  picture->height = static_cast<std::int16_t>(height);
  picture->rgb = static_cast<std::uint8_t*>(console.allocate(pixels * 3));
  if (alpha) picture->alpha = static_cast<std::uint8_t*>(console.allocate(pixels));
}

// Every entry becomes opaque black: red, green and blue 0, alpha 255.
void reset_palette(ShapeImage* picture) {
  for (auto& entry : picture->palette) {
    entry[0] = entry[1] = entry[2] = 0;
    entry[3] = 255;
  }
}

// The format field is set to "----" whatever the text.
void set_description(ShapeImage* picture, const char* text) {
  std::snprintf(picture->description, sizeof picture->description, "%s", text);
  std::snprintf(picture->format, sizeof picture->format, "----");
}

}  // namespace imageio

using namespace imageio;

std::size_t image_pixel_limit() {
  return g_pixel_limit;
}
// Changes the bound used by every later check_dimensions call.
void image_set_pixel_limit(std::size_t pixels) {
  g_pixel_limit = pixels;
}

// The pointers are nulled after release, so image_finish and later releases see the buffers as
// absent.
void shape_image_release(ShapeImage* picture) {
  console.release(picture->rgb);
  console.release(picture->index);
  console.release(picture->alpha);
  picture->rgb = picture->index = picture->alpha = nullptr;
}

// Kinds are tested in a fixed order, and the first match wins; -1 means no kind matched. The
// lambda checks that at + n bytes exist before comparing, so short data is never read past its
// end.
int image_identify(const std::uint8_t* data, std::size_t size) {
  auto starts = [&](const void* magic, std::size_t n, std::size_t at = 0) {
    return size >= at + n && std::memcmp(data + at, magic, n) == 0;
  };
  if (starts(kPngMagic, sizeof kPngMagic)) return kImagePng;
  if (starts("BM", 2)) return kImageBmp;
  if (pcx_identify(data, size)) return kImagePcx;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return kImageGif;
  if (starts("\xFF\xD8", 2)) return kImageJpeg;
  // The interleaved planes of ILBM, the chunky pixels of PBM, the contiguous planes of ACBM and
  // the colour runs of RGB8 and RGBN.
  if (starts("FORM", 4) && (starts("ILBM", 4, 8) || starts("PBM ", 4, 8) || starts("ACBM", 4, 8) ||
                            starts("RGB8", 4, 8) || starts("RGBN", 4, 8)))
    return kImageIlbm;
  // Two letters alone mark a PEL file, so this test comes after all the others.
  if (starts("PL", 2)) return kImagePel;
  return -1;
}

// Dispatches on image_identify. When a decoder fails, whatever it allocated is released. Unknown
// data returns kNotImage without touching the picture.
ImageStatus image_decode(const std::uint8_t* data, std::size_t size, ShapeImage* picture, ImageError* error) {
  ImageStatus status;
  switch (image_identify(data, size)) {
    case kImageBmp:
      status = bmp_read(data, size, picture, error);
      break;
    case kImagePcx:
      status = pcx_read(data, size, picture, error);
      break;
    case kImageGif:
      status = gif_read(data, size, picture, error);
      break;
    case kImageIlbm:
      status = ilbm_read(data, size, picture, error);
      break;
    case kImagePel:
      status = pel_read(data, size, picture, error);
      break;
    case kImagePng:
      status = png_read(data, size, picture, error);
      break;
    case kImageJpeg:
      status = jpeg_read(data, size, picture, error);
      break;
    default:
      return fail(error, ImageStatus::kNotImage, "not a known image file");
  }
  // Partly filled buffers from a failed decoder must not reach the caller.
  if (status != ImageStatus::kOk) shape_image_release(picture);
  return status;
}

// Gives a picture both forms. A true-colour picture gets opaque alpha if it has none and is
// quantized into an index buffer. An indexed picture gets rgb and alpha built from its palette.
// Returns false when there are no pixels to work from or quantizing fails.
bool image_finish(ShapeImage* picture) {
  const std::size_t pixels = static_cast<std::size_t>(picture->width) * picture->height;
  if (picture->index == nullptr) {
    if (picture->rgb == nullptr || pixels == 0) return false;
    if (picture->alpha == nullptr) {
      picture->alpha = static_cast<std::uint8_t*>(console.allocate(pixels));
      std::memset(picture->alpha, 255, pixels);
    }
    Block index(pixels);
    QuantPalette quant;
    if (!quantize(picture->rgb, index.get(), picture->width, picture->height, kQuantColours, true, &quant))
      return false;
    std::uint8_t* p = index.get();
    // Shifts quantizer indices up by one: 0 becomes 1 and 254 becomes 255, matching quant.red[i -
    // 1] stored at entry i and leaving entry 0 as all-zero transparent.
    for (std::size_t i = 0; i < pixels; ++i) ++p[i];
    picture->palette[0][0] = picture->palette[0][1] = picture->palette[0][2] = picture->palette[0][3] = 0;
    for (int i = 1; i < 256; ++i) {
      picture->palette[i][0] = quant.red[i - 1];
      picture->palette[i][1] = quant.green[i - 1];
      picture->palette[i][2] = quant.blue[i - 1];
      picture->palette[i][3] = 255;
    }
    picture->index = index.take();
    return true;
  }
  // An existing rgb buffer is kept and overwritten from the palette below.
  if (picture->rgb == nullptr) picture->rgb = static_cast<std::uint8_t*>(console.allocate(pixels * 3));
  bool any_alpha = false;
  // Palette alpha is used only if some entry is not fully opaque; otherwise every pixel gets 255.
  for (const auto& entry : picture->palette) any_alpha |= entry[3] != 255;
  if (picture->alpha == nullptr) picture->alpha = static_cast<std::uint8_t*>(console.allocate(pixels));
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* c = picture->palette[picture->index[i]];
    picture->rgb[i * 3] = c[0];
    picture->rgb[i * 3 + 1] = c[1];
    picture->rgb[i * 3 + 2] = c[2];
    picture->alpha[i] = any_alpha ? c[3] : 255;
  }
  return true;
}

// Copies rgb and any alpha into a fresh picture and finishes it, which yields a quantized index
// buffer. On failure the copy's buffers are released and out holds none.
bool image_quantized_copy(const ShapeImage& picture, ShapeImage* out) {
  const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
  if (picture.rgb == nullptr || pixels == 0) return false;
  *out = ShapeImage{};
  allocate_truecolour(out, picture.width, picture.height, picture.alpha != nullptr);
  std::memcpy(out->rgb, picture.rgb, pixels * 3);
  if (picture.alpha) std::memcpy(out->alpha, picture.alpha, pixels);
  if (!image_finish(out)) {
    shape_image_release(out);
    return false;
  }
  return true;
}

// Growth starts from the current capacity, or 4096 when empty, and doubles until the data fits.
// Example: size 4000, capacity 4096, appending 200 gives 8192. The old bytes are copied and the
// old buffer released.
void image_bytes_append(ImageBytes* bytes, const void* data, std::size_t count) {
  if (count == 0) return;
  if (bytes->size + count > bytes->capacity) {
    std::size_t capacity = bytes->capacity ? bytes->capacity : 4096;
    while (capacity < bytes->size + count) capacity *= 2;
    auto* grown = static_cast<std::uint8_t*>(console.allocate(capacity));
    if (bytes->size) std::memcpy(grown, bytes->data, bytes->size);
    console.release(bytes->data);
    bytes->data = grown;
    bytes->capacity = capacity;
  }
  std::memcpy(bytes->data + bytes->size, data, count);
  bytes->size += count;
}

// Frees the data and returns the buffer to its empty state.
void image_bytes_release(ImageBytes* bytes) {
  console.release(bytes->data);
  *bytes = ImageBytes{};
}

// Reads the whole file, decodes it and finishes the picture. Open, size, read, decode and finish
// failures all end in console.fatal, with an extra line for an unsupported PCX.
void image_load_file(const char* path, ShapeImage* picture) {
  ConsoleFile* file = console.open(path, 0);
  if (file == nullptr) console.fatal("couldn't open %s '%s'\n", "image", path);
  const std::int64_t size = console.size(file);
  if (size < 0) console.fatal("couldn't open %s '%s'\n", "image", path);
  // The block holds one byte more than the file; only size bytes are read and decoded.
  Block data(static_cast<std::size_t>(size) + 1);
  const std::int64_t got = console.read(file, data.get(), size);
  console.close(file);
  if (got != size) console.fatal("couldn't open %s '%s'\n", "image", path);
  ImageError error;
  const ImageStatus status = image_decode(data.get(), static_cast<std::size_t>(size), picture, &error);
  if (status != ImageStatus::kOk) {
    if (error.pcx_unsupported) console.print("** unsupported PCX format! **\n");
    console.fatal("unsupported or corrupt image '%s' (%s)", path, error.message);
  }
  if (!image_finish(picture)) console.fatal("dl1quant failed");
}

namespace {

// Signatures long or specific enough that a data file does not start with them by chance. PEL's
// two letters and PCX's two bytes are not: those files count as pictures only when they decode.
bool strong_signature(int kind, const std::uint8_t* data, std::size_t size) {
  // A JPEG counts only if its third byte is also 0xFF. A BMP counts only if its header size is 12
  // or from 16 to 124.
  switch (kind) {
    case kImagePng:
    case kImageGif:
    case kImageIlbm:
      return true;
    case kImageJpeg:
      return size >= 3 && data[2] == 0xFF;
    case kImageBmp: {
      if (size < 18) return false;
      // The little-endian 32-bit header size that follows the 14-byte file header.
      const std::uint32_t header =
          data[14] | (data[15] << 8) | (std::uint32_t{data[16]} << 16) | (std::uint32_t{data[17]} << 24);
      return header == 12 || (header >= 16 && header <= 124);
    }
    default:
      return false;
  }
}

}  // namespace

// Reads the whole file; unreadable or empty files are not pictures. A strong signature is enough.
// Weak ones (PEL, PCX, an odd BMP or JPEG) must decode fully, and the decoded buffers are released
// at once.
bool image_file_is_picture(const char* path) {
  ConsoleFile* file = console.open(path, 0);
  if (file == nullptr) return false;
  const std::int64_t size = console.size(file);
  if (size <= 0) {
    console.close(file);
    return false;
  }
  Block data(static_cast<std::size_t>(size));
  const std::int64_t got = console.read(file, data.get(), size);
  console.close(file);
  if (got != size) return false;
  const std::size_t n = static_cast<std::size_t>(size);
  const int kind = image_identify(data.get(), n);
  if (kind < 0) return false;
  if (strong_signature(kind, data.get(), n)) return true;
  ShapeImage picture;
  ImageError error;
  const bool decodes = image_decode(data.get(), n, &picture, &error) == ImageStatus::kOk;
  shape_image_release(&picture);
  return decodes;
}

namespace {

// Case-insensitive suffix test, so "A.BMP" matches ".bmp".
bool has_extension(const char* name, const char* ext) {
  const std::size_t n = std::strlen(name), e = std::strlen(ext);
  return n >= e && strcasecmp(name + n - e, ext) == 0;
}

}  // namespace

// Picks the extension and encoder, encodes into memory and writes to the path with ".tmp" added.
// Only a complete write is renamed onto the final path, and that path is copied into written when
// given.
void image_write_file(int format, const char* base_name, const ShapeImage& picture, char* written,
                      std::size_t written_size) {
  const char* ext = nullptr;
  bool (*encode)(const ShapeImage&, ImageBytes*, ImageError*) = nullptr;
  switch (format) {
    case kImageBmp:
      ext = ".bmp", encode = bmp_encode;
      break;
    case kImagePcx:
      ext = ".pcx", encode = pcx_encode;
      break;
    case kImagePng:
      ext = ".png", encode = png_encode;
      break;
    case kImageGif:
      ext = ".gif", encode = gif_encode;
      break;
    case kImageJpeg:
      console.fatal("No JPEG write support");
    default:
      console.fatal("unknown format %d", format);
  }
  // Eight extra bytes hold a four-letter extension and the terminator; the temporary name adds
  // eight more for ".tmp". Example: "shot" gives a 12-byte buffer for "shot.png" (9 bytes with
  // terminator).
  const std::size_t name_size = std::strlen(base_name) + 8;
  Block name(name_size), temp(name_size + 8);
  char* path = reinterpret_cast<char*>(name.get());
  // A GIF always gets ".gif" appended, so "a.gif" becomes "a.gif.gif"; other formats keep a name
  // that already ends in their extension.
  if (format == kImageGif || !has_extension(base_name, ext))
    std::snprintf(path, name_size, "%s%s", base_name, ext);
  else
    std::snprintf(path, name_size, "%s", base_name);
  char* temp_path = reinterpret_cast<char*>(temp.get());
  std::snprintf(temp_path, name_size + 8, "%s.tmp", path);

  ImageBytes bytes;
  ImageError error;
  if (!encode(picture, &bytes, &error)) {
    image_bytes_release(&bytes);
    console.fatal("couldn't write '%s' (%s)", path, error.message);
  }
  ConsoleFile* file = console.open(temp_path, 1);
  if (file == nullptr) {
    image_bytes_release(&bytes);
    console.fatal("couldn't open '%s' for writing\n", temp_path);
  }
  const std::int64_t put = console.write(file, bytes.data, static_cast<std::int64_t>(bytes.size));
  console.close(file);
  const bool complete = put == static_cast<std::int64_t>(bytes.size);
  image_bytes_release(&bytes);
  // On a short write or failed rename the temporary file is removed, and the target is left as it
  // was.
  if (!complete || !console.rename(temp_path, path)) {
    console.remove(temp_path);
    console.fatal("couldn't write '%s'", path);
  }
  if (written != nullptr && written_size > 0) std::snprintf(written, written_size, "%s", path);
}
