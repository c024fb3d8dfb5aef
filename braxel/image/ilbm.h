// IFF pictures: ILBM planes (1 to 8, or 24 and 32 deep), PBM chunky pixels, ACBM contiguous
// planes and RGB8/RGBN colour runs, with ByteRun1 compression, extra-half-brite, HAM and per-line
// palettes (declared in imagefile.h: ilbm_read).
#pragma once

#include "braxel/image/imagefile.h"
