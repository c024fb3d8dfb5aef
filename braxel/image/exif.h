// Exif orientation of photos: a small reader of the TIFF directory that camera and phone photos
// carry (a JPEG APP1 segment, a PNG eXIf chunk) and the turn or mirror that shows the picture
// upright. Readers apply it before anything else sees the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "braxel/image/imagefile.h"

// Orientation codes of the Exif tag: how the stored rows and columns map onto the upright picture.
enum ExifOrientation : int {
  kOrientUpright = 1,
  kOrientMirrored = 2,     // mirrored left to right
  kOrientUpsideDown = 3,   // turned by 180 degrees
  kOrientFlipped = 4,      // mirrored top to bottom
  kOrientTransposed = 5,   // mirrored along the main diagonal
  kOrientTurnedLeft = 6,   // shown turned 90 degrees clockwise
  kOrientTransverse = 7,   // mirrored along the other diagonal
  kOrientTurnedRight = 8,  // shown turned 90 degrees counter-clockwise
};

// The orientation stored in a TIFF structure (byte order mark, 42, first directory offset): the
// value of tag 0112 hex in the first directory, or kOrientUpright when there is none, it is out
// of range or the structure is damaged.
int exif_orientation(const std::uint8_t* tiff, std::size_t size);

// The same from an APP1 segment's body, which starts with "Exif\0\0"; other bodies give upright.
int exif_orientation_app1(const std::uint8_t* body, std::size_t size);

// The orientation of a PNG file from its eXIf chunk (the chunks are walked up to IEND or the end
// of the data); upright when there is none.
int exif_orientation_png(const std::uint8_t* data, std::size_t size);

// Turns or mirrors every plane of a decoded picture (true colour, indices, alpha) so that it is
// upright; width and height change places for orientations 5 to 8.
void exif_orient(ShapeImage* picture, int orientation);
