// Format 25, "opus": Ogg Opus files read through libopusfile, one sound per file (chained streams
// are one sound), always 48000 Hz, at most two channels (more are mixed down as the Ogg Vorbis
// module mixes them). Read only.
#pragma once

#include "quillon/soundcore/aurex.h"

SABOUT* opus_about();
int opus_identify(gfile* file);
int opus_open(SINSTANCE** out, gfile* file);
int opus_info(SINSTANCE* inst, SINFO** out, int element);
int opus_read(SINSTANCE* inst, SINFO* info, int element);
int opus_close(SINSTANCE* inst);

namespace aurex {
// false leaves every packet to the library's own multistream decoder, which gives the same
// samples more slowly; for tests of that sameness.
void opusallowsinglestream(bool allowed);
}  // namespace aurex
