// Encoding a sound's QV-XA blocks while its reader is still decoding it. A plain import hands the
// encoding to a second thread that follows the reader, so that decoding and encoding share the two
// cores; the stream writer then takes the finished frames instead of encoding them. The frames are
// the ones the writer would make itself, byte for byte: the same whole frames from sample 0, the
// same encoder history carried from frame to frame, and the caller's fades applied the way the fade
// filters apply them.
#pragma once

#include <cstdint>

#include "quillon/soundcore/sinfo.h"

struct AUREX_AHEAD;

// What the caller will do to the sound once it is read: nothing but a fade-in and a fade-out of
// these lengths (the fade filters' arithmetic), on a sound of `frames` frames at `rate`. With a
// `segment` of 0 or more, the sound is frames segment..segment+frames-1 of the read, which the
// caller cuts out into buffers of its own before the fades.
struct AUREX_AHEADPLAN {
  int32_t rate;
  int32_t frames;
  int channels;
  int32_t fadeinms;
  int32_t fadeoutms;
  int32_t segment = -1;
};

// Starts following the reads of the calling thread. Null when there is nothing to gain (no second
// core, a sound too short, no memory): the caller then goes the ordinary way.
AUREX_AHEAD* AUREX_aheadbegin(const AUREX_AHEADPLAN& plan);

// For readers: samples 0..frames-1 of each of `channels` buffers hold their final values and stay
// where they are until the sound is freed (a read that keeps only its window need not have set
// the samples before it). Does nothing unless the calling thread follows a read.
void AUREX_samplesready(int16_t* const* buffers, int channels, int32_t frames);

// Whether an encoder follows the reads of the calling thread: a reader that would otherwise take
// the second core for itself leaves it to the encoder.
bool aurex_following();

// The read is over: ends the following and waits until the encoder is past the fade-in, which the
// caller is about to apply in place. From here on the caller may change only the fade regions.
// For a segment, waits until the encoder has done all it can before the fade-out: the caller may
// then cut the segment out and free the read's buffers.
void AUREX_aheadsettle(AUREX_AHEAD* ahead);

// The fades are applied and `t` is the sound to be written. When it is still the sound that was
// followed (same buffers, or for a segment the buffers it was cut into; same length, rate and
// channels), the encoder goes on to its end and the QV-XA writer on this thread takes its frames:
// 1. Otherwise 0, and the writer encodes as always.
int AUREX_aheadfinish(AUREX_AHEAD* ahead, const STIMBRE* t);

// Stops the encoder and frees what it holds. Call before the sound's buffers are freed or changed
// in any other way. Null is allowed.
void AUREX_aheadfree(AUREX_AHEAD* ahead);

// A read of which the caller keeps only frames first..first+count-1, cutting the rest away at
// once: a reader that can decodes only those and leaves the other samples unset. Holds for the
// reads of the calling thread until a count of 0 clears it.
struct AUREX_READWINDOW {
  int64_t first;
  int64_t count;
};
void AUREX_setreadwindow(int64_t first, int64_t count);
AUREX_READWINDOW aurex_readwindow();

// For the QV-XA block writer: the frames of each channel from `first` for an export of `count`
// frames of `t`, waiting for the encoder as needed. 1: frames[c] holds them; 0: the writer encodes
// them itself; -1: the frames were asked for out of order (the last error is set).
int aurex_aheadframes(const STIMBRE* t, int32_t first, int32_t count, const uint8_t* frames[]);
