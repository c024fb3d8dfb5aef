/*
 * Builds a table of left and right weights for each input channel, from a speaker list, a WAV
 * channel mask, the Vorbis order or no positions at all; the mask, Vorbis and anywhere builders
 * each call downmix_speakers. downmix_frame then folds one frame per call: each output side is a
 * weighted sum divided by that side's total weight.
 */
#include "quillon/codecs/downmix.h"

#include <algorithm>
#include <cmath>

namespace {

// Left and right weights by speaker position.
constexpr float kWeights[DOWNMIX_ANYWHERE + 1][2] = {
    {1, 0}, {0, 1}, {0.7071f, 0.7071f}, {0, 0},       {0.7071f, 0}, {0, 0.7071f},
    {1, 0}, {0, 1}, {0.5f, 0.5f},       {0.7071f, 0}, {0, 0.7071f}, {0.5f, 0.5f},
};

// The usual layouts by channel count: 3.0, quad, 5.0, 5.1, 6.1 and 7.1.
constexpr uint32_t kDefaultMasks[DOWNMIX_MAXCHANNELS + 1] = {0,    0x4,  0x3,   0x7,  0x33,
                                                             0x37, 0x3F, 0x70F, 0x63F};

// Rows are indexed by channel count, and row 0 is empty, so a clamped count indexes the table
// directly.
constexpr DOWNMIX_SPEAKER kVorbisOrder[DOWNMIX_MAXCHANNELS + 1][DOWNMIX_MAXCHANNELS] = {
    {},
    {DOWNMIX_FC},
    {DOWNMIX_FL, DOWNMIX_FR},
    {DOWNMIX_FL, DOWNMIX_FC, DOWNMIX_FR},
    {DOWNMIX_FL, DOWNMIX_FR, DOWNMIX_BL, DOWNMIX_BR},
    {DOWNMIX_FL, DOWNMIX_FC, DOWNMIX_FR, DOWNMIX_BL, DOWNMIX_BR},
    {DOWNMIX_FL, DOWNMIX_FC, DOWNMIX_FR, DOWNMIX_BL, DOWNMIX_BR, DOWNMIX_LFE},
    {DOWNMIX_FL, DOWNMIX_FC, DOWNMIX_FR, DOWNMIX_SL, DOWNMIX_SR, DOWNMIX_BC, DOWNMIX_LFE},
    {DOWNMIX_FL, DOWNMIX_FC, DOWNMIX_FR, DOWNMIX_SL, DOWNMIX_SR, DOWNMIX_BL, DOWNMIX_BR, DOWNMIX_LFE},
};

int clampcount(int have) {
  return std::clamp(have, 0, DOWNMIX_MAXCHANNELS);
}

}  // namespace

DOWNMIX downmix_speakers(const DOWNMIX_SPEAKER* speakers, int have, int channels) {
  DOWNMIX m;
  m.have = clampcount(have);
  // Any value other than 1, including 0, gives stereo.
  m.channels = channels == 1 ? 1 : 2;
  for (int c = 0; c < m.have; ++c) {
    // A position outside the table's range uses the ANYWHERE row, which is 0.5 on each side.
    const float* w = kWeights[std::clamp<int>(speakers[c], 0, DOWNMIX_ANYWHERE)];
    if (m.channels == 1) {
      // For mono the centre weighs 0.7071 + 0.7071 = 1.4142 and the LFE weighs 0.
      m.w[c][0] = w[0] + w[1];
    } else {
      m.w[c][0] = w[0];
      m.w[c][1] = w[1];
    }
    for (int side = 0; side < m.channels; ++side) m.sum[side] += m.w[c][side];
  }
  return m;
}

DOWNMIX downmix_mask(uint32_t mask, int have, int channels) {
  have = clampcount(have);
  if (mask == 0) mask = kDefaultMasks[have];
  DOWNMIX_SPEAKER speakers[DOWNMIX_MAXCHANNELS];
  for (int c = 0; c < have; ++c) {
    int bit = 0;
    while (bit < 32 && !(mask & (1u << bit))) ++bit;
    if (bit < 32) mask &= ~(1u << bit);
    speakers[c] = bit < DOWNMIX_ANYWHERE ? static_cast<DOWNMIX_SPEAKER>(bit) : DOWNMIX_ANYWHERE;
  }
  return downmix_speakers(speakers, have, channels);
}

DOWNMIX downmix_vorbisorder(int have, int channels) {
  have = clampcount(have);
  return downmix_speakers(kVorbisOrder[have], have, channels);
}

DOWNMIX downmix_anywhere(int have, int channels) {
  DOWNMIX_SPEAKER speakers[DOWNMIX_MAXCHANNELS];
  std::fill(speakers, speakers + DOWNMIX_MAXCHANNELS, DOWNMIX_ANYWHERE);
  return downmix_speakers(speakers, have, channels);
}

void downmix_frame(const DOWNMIX& m, const int32_t* in, int16_t* out) {
  for (int side = 0; side < m.channels; ++side) {
    float v = 0;
    for (int c = 0; c < m.have; ++c) v += m.w[c][side] * static_cast<float>(in[c]);
    // A side with a zero weight sum, such as a lone LFE channel, copies channel 0 rather than
    // dividing by zero.
    v = m.sum[side] > 0 ? v / m.sum[side] : static_cast<float>(in[0]);
    out[side] = static_cast<int16_t>(std::clamp(std::lrint(v), -32768L, 32767L));
  }
}

void downmix_frame(const DOWNMIX& m, const float* in, float* out) {
  for (int side = 0; side < m.channels; ++side) {
    float v = 0;
    for (int c = 0; c < m.have; ++c) v += m.w[c][side] * in[c];
    out[side] = m.sum[side] > 0 ? v / m.sum[side] : in[0];
  }
}
