// Format 28, "aac": an AAC stream in ADTS frames (.aac), as some rippers and downloaders save
// songs, read through the movie library binding as the QuickTime module reads (quicktime.cpp).
// Read only; at most two channels (more are mixed down).
#pragma once

#include "quillon/soundcore/aurex.h"

// Opened and closed by quicktime_open and quicktime_close.
SABOUT* aac_about();
int aac_identify(gfile* file);
int aac_info(SINSTANCE* inst, SINFO** out, int element);
int aac_read(SINSTANCE* inst, SINFO* info, int element);
