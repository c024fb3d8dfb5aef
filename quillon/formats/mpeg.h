// Format 23, "mpeg": MPEG audio files (MP3, MP2, MP1), one sound per file. Reading finds the first
// run of chained frames (so leading tags and junk are skipped) and decodes through the sample
// import engine; writing encodes Layer 1 or Layer 2 through the sample export engine.
#pragma once

#include <cstdint>

#include "quillon/soundcore/aurex.h"
#include "quillon/soundcore/samples.h"

// Offset where the stream starts, or -1: right after the ID3v2 tags at the start of the file when
// frames follow them, else the first offset where mpeg_streamat finds a stream (seven chained
// frames, or an information frame and the frames after it to the end of the file).
int32_t mpeg_findstream(gfile* file);

SABOUT* mpeg_about();
// 75 when the file holds a stream: a module that knows the file by its header wins it.
constexpr int MPEG_IDENTIFYSCORE = 75;
int mpeg_identify(gfile* file);
int mpeg_open(SINSTANCE** out, gfile* file);
int mpeg_info(SINSTANCE* inst, SINFO** out, int element);
int mpeg_read(SINSTANCE* inst, SINFO* info, int element);
int mpeg_close(SINSTANCE* inst);
int mpeg_create(SINSTANCE** out, gfile* file);
int mpeg_write(SINSTANCE* inst, SINFO* info, int element);
int mpeg_wclose(SINSTANCE* inst);
