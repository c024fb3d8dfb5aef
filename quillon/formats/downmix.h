// How the importers of multichannel formats fold a frame into the one or two channels a sound
// keeps, the same way for every such format: channel 0 is the left; the right is channel 1, or
// the mean of every channel after the first, or the only channel of a mono part of a stereo sound.
// A mono sound takes the mean of every channel.
#pragma once

#include <cstdint>

// `in` holds one frame of `have` channels as 16-bit values; `out` gets `channels` (1 or 2).
inline void downmix_frame(const int32_t* in, int have, int channels, int16_t* out) {
  if (channels == 1) {
    int64_t sum = 0;
    for (int c = 0; c < have; ++c) sum += in[c];
    out[0] = static_cast<int16_t>(sum / have);
    return;
  }
  out[0] = static_cast<int16_t>(in[0]);
  if (have == 1) {
    out[1] = static_cast<int16_t>(in[0]);
  } else {
    int64_t sum = 0;
    for (int c = 1; c < have; ++c) sum += in[c];
    out[1] = static_cast<int16_t>(sum / (have - 1));
  }
}
