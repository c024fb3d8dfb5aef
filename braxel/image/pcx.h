// PCX files: run-length coded pictures of 2 to 16 colours, 256 colours or grey levels, and true
// colour (declared in imagefile.h: pcx_identify, pcx_read, pcx_encode).
#pragma once

#include "braxel/image/imagefile.h"
