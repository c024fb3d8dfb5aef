// The Exif orientation reader of braxel on arbitrary bytes, read as a TIFF structure, an APP1
// segment body and a PNG file, and the turn it gives applied to a small picture.
#include <cstring>

#include "braxel/cli/console/console.h"
#include "braxel/image/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (console_init(), true);
  (void)ready;
  const int orientation = exif_orientation(data, size);
  exif_orientation_app1(data, size);
  exif_orientation_png(data, size);
  // A 3 x 2 picture with every plane, so that a wrong turn shows as a bad access.
  ShapeImage picture;
  picture.width = 3;
  picture.height = 2;
  picture.rgb = static_cast<std::uint8_t*>(console.allocate(18));
  picture.index = static_cast<std::uint8_t*>(console.allocate(6));
  picture.alpha = static_cast<std::uint8_t*>(console.allocate(6));
  std::memset(picture.rgb, 1, 18);
  std::memset(picture.index, 2, 6);
  std::memset(picture.alpha, 3, 6);
  exif_orient(&picture, orientation);
  shape_image_release(&picture);
  return 0;
}
