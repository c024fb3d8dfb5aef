// Format 27, "wma": the first sound track of a Windows Media file (.wma), as older music collections
// hold them, read through the movie library binding as the QuickTime module reads (quicktime.cpp).
// Read only; at most two channels (more are mixed down).
#pragma once

#include "quillon/soundcore/aurex.h"

// Opened and closed by quicktime_open and quicktime_close.
SABOUT* wma_about();
int wma_identify(gfile* file);
int wma_info(SINSTANCE* inst, SINFO** out, int element);
int wma_read(SINSTANCE* inst, SINFO* info, int element);
