// Sound shaping beyond the basic filters: cutting a segment by time, trimming leading and
// trailing silence, measuring loudness (ITU-R BS.1770-4 / EBU R128 with its gating) and
// levelling a sound to a loudness target under a look-ahead peak limiter. Like the other filters
// they work on the 16-bit channel buffers of a timbre and return 1, or 0 after storing the
// reason as the last error; a filter that fails leaves its timbre as it was.
#pragma once

#include <cstdint>

#include "quillon/soundcore/sinfo.h"

// The frame at `ms` milliseconds of a sound at `rate` frames per second, rounded to the nearest.
int64_t AUREX_msframe(int64_t ms, int32_t rate);

// Drops the leading and trailing frames in which every channel stays below `thresholddb` dBFS,
// keeping `keepms` milliseconds of them before the first sound. A sound that is silent all
// through is left as it is. `*dropped` (may be null) receives the frames removed in front.
int AUREX_filtertrimsilencesound(STIMBRE* timbre, double thresholddb, int32_t keepms, int32_t* dropped);
int AUREX_filtertrimsilencesinfo(SINFO* info, double thresholddb, int32_t keepms);

// What the meter found. Loudness in LUFS, range in LU, peaks in dBFS (true peak: dBTP). A sound
// too quiet for the gate has an integrated loudness of -HUGE_VAL.
struct AUREX_LOUDNESS {
  double integrated;
  double range;
  double samplepeak;
  double truepeak;
};

// Measures one timbre: 1 to 3 channels are taken as left, right and centre, 4 as left, right and
// two surround channels.
int AUREX_measureloudness(const STIMBRE* timbre, AUREX_LOUDNESS* out);

// Whether a sound of `frames` frames at `rate` holds one of the meter's gating blocks (400 ms, four
// of its steps of (rate + 5) / 10 frames): a shorter one has no integrated loudness at all.
bool AUREX_loudnessmeasurable(int64_t frames, int32_t rate);

// Loudness below this is taken as silence and never levelled.
inline constexpr double AUREX_LOUDNESS_FLOOR = -70.0;

// What levelling did: the loudness before, the gain applied and the most the limiter took
// (all in dB); `levelled` is 0 when the sound was too quiet or too short to level and was left as
// it is.
struct AUREX_LEVELLING {
  double before;
  double gain;
  double limited;
  double after;  // the loudness reached (short of the target when the ceiling does not allow it)
  int levelled;
};

// Brings the timbre's integrated loudness to `lufs`, its samples never above `peakdb` dBFS: the
// gain is applied in floating point and the peaks are held down by a limiter that looks 5 ms
// ahead and releases smoothly, the gain being corrected for what the limiter took. The result is
// written front to back and reported to an encoder that follows the calling thread (ahead.h).
int AUREX_filterloudnesssound(STIMBRE* timbre, double lufs, double peakdb, AUREX_LEVELLING* report);
