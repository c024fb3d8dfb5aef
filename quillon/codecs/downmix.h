// How the readers of multichannel sound fold it into the one or two channels a sound keeps. Every
// speaker goes to its own side, the centre to both at -3 dB and the low-frequency channel to
// neither; each side is divided by the sum of its weights, so that it never clips (a side that no
// speaker reaches takes the first channel). The weights are those of the usual stereo fold,
// whatever the format: only the order of the speakers differs.
#pragma once

#include <cstdint>

constexpr int DOWNMIX_MAXCHANNELS = 8;

// Speaker positions, numbered as the bits of a WAV channel mask; DOWNMIX_ANYWHERE is a channel of
// no known position, heard on both sides.
enum DOWNMIX_SPEAKER : int {
  DOWNMIX_FL,
  DOWNMIX_FR,
  DOWNMIX_FC,
  DOWNMIX_LFE,
  DOWNMIX_BL,
  DOWNMIX_BR,
  DOWNMIX_FLC,
  DOWNMIX_FRC,
  DOWNMIX_BC,
  DOWNMIX_SL,
  DOWNMIX_SR,
  DOWNMIX_ANYWHERE,
};

struct DOWNMIX {
  int have = 0;      // channels in
  int channels = 0;  // channels out: 1 or 2
  float w[DOWNMIX_MAXCHANNELS][2] = {};
  float sum[2] = {};
};

// The fold of `have` channels (1..DOWNMIX_MAXCHANNELS) at `speakers` into `channels` (1 or 2).
// A mono fold weighs every speaker by its left and right weights together.
DOWNMIX downmix_speakers(const DOWNMIX_SPEAKER* speakers, int have, int channels);

// Channels in the order of the bits of a WAV channel mask, as WAV and FLAC store them. A mask of 0
// is the usual layout of that many channels (FLAC's and WAV's defaults: 3.0, quad, 5.0, 5.1, 6.1,
// 7.1); a mask naming fewer positions than there are channels leaves the rest anywhere.
DOWNMIX downmix_mask(uint32_t mask, int have, int channels);

// Channels in the order Vorbis, and Opus's mapping family 1, store them.
DOWNMIX downmix_vorbisorder(int have, int channels);

// Channels of no defined position (Opus's other mapping families): every one on both sides.
DOWNMIX downmix_anywhere(int have, int channels);

// One frame of m.have channels of 16-bit values into m.channels values, rounded and clamped.
void downmix_frame(const DOWNMIX& m, const int32_t* in, int16_t* out);

// One frame of m.have float channels (nominally -1..1) into m.channels float values.
void downmix_frame(const DOWNMIX& m, const float* in, float* out);
