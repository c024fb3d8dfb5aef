// Format 24, "flac": FLAC files read through libFLAC, one sound per file, 8 to 32 bits brought to
// 16, at most two channels (more are mixed down as the Ogg Vorbis module mixes them). Read only.
#pragma once

#include "quillon/soundcore/aurex.h"

SABOUT* flac_about();
int flac_identify(gfile* file);
int flac_open(SINSTANCE** out, gfile* file);
int flac_info(SINSTANCE* inst, SINFO** out, int element);
int flac_read(SINSTANCE* inst, SINFO* info, int element);
int flac_close(SINSTANCE* inst);
