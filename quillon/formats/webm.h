// Format 26, "webm": the first sound track of a WebM or Matroska file (.webm, .mka, .mkv), as
// players save songs from video sites, read through the movie library binding as the QuickTime
// module reads (quicktime.cpp). Read only; at most two channels (more are mixed down).
#pragma once

#include "quillon/soundcore/aurex.h"

// Opened and closed by quicktime_open and quicktime_close.
SABOUT* webm_about();
int webm_identify(gfile* file);
int webm_info(SINSTANCE* inst, SINFO** out, int element);
int webm_read(SINSTANCE* inst, SINFO* info, int element);
