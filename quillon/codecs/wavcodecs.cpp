/*
 * Turns the compressed codings of WAV and AIFC files into 16-bit samples: G.711 bytes one at a
 * time, and IMA, ima4 and Microsoft ADPCM blocks into interleaved frames. A caller sizes its
 * output with the matching blockframes function before decoding a block. The two IMA decoders step
 * through the shared DVI_STATE with dvi_decode_nibble; in qtima_decodepackets that state outlives
 * the call. Microsoft ADPCM keeps its history only within one block.
 */
#include "quillon/codecs/wavcodecs.h"

#include <algorithm>
#include <cstdlib>

#include "quillon/codecs/dvi.h"

namespace {

constexpr int kImaHeader = 4;  // per channel
constexpr int kImaGroup = 4;   // bytes per channel and group: 8 samples
constexpr int kMsHeader = 7;   // per channel
constexpr int kMsMinDelta = 16;
// Keeps delta x 768 (the largest adaptation step) inside 32 bits whatever a hostile file holds.
constexpr int64_t kMsMaxDelta = INT32_MAX / 768;
constexpr int kMsAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

int16_t le16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

int16_t clip16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

}  // namespace

const int16_t WAVMS_COEFS[WAVMS_STANDARDCOEFS][2] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                                     {240, 0}, {460, -208}, {392, -232}};

// Works on the complemented code with a 0x84 bias: code 0xFF gives u = 0, t = 0x84, and the sample
// 0.
int16_t g711_ulaw(uint8_t code) {
  const int u = ~code & 0xFF;
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return static_cast<int16_t>(u & 0x80 ? 0x84 - t : t - 0x84);
}

// Segment 0 is linear with a half-step offset: code 0x55 gives a = 0, t = 8, and with the sign bit
// clear the sample -8.
int16_t g711_alaw(uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0)
    t += 8;
  else
    t = (t + 0x108) << (segment - 1);
  return static_cast<int16_t>(a & 0x80 ? t : -t);
}

int32_t wavima_blockframes(int32_t bytes, int channels) {
  if (channels < 1 || bytes < kImaHeader * channels) return 0;
  // The header sample is one frame and each group of 4 bytes per channel gives 8 more; bytes short
  // of a whole group are ignored. Example: stereo, 2048 bytes: (2048 - 8) / 8 = 255 groups, 1 +
  // 255 * 8 = 2041 frames.
  return 1 + (bytes - kImaHeader * channels) / (kImaGroup * channels) * 8;
}

void wavima_decodeblock(const uint8_t* in, int32_t bytes, int channels, int16_t* out) {
  const int32_t frames = wavima_blockframes(bytes, channels);
  if (frames == 0) return;
  DVI_STATE states[8];
  for (int c = 0; c < channels && c < 8; ++c) {
    const uint8_t* h = in + kImaHeader * c;
    // An index past the table is the file's fault; the table's ends are the nearest steps.
    states[c] = {le16(h), std::clamp<int32_t>(h[2], 0, 88)};
    out[c] = static_cast<int16_t>(states[c].predictor);
  }
  const uint8_t* p = in + kImaHeader * channels;
  for (int32_t group = 0; 1 + group * 8 < frames; ++group) {
    for (int c = 0; c < channels; ++c, p += kImaGroup) {
      // Frame 0 holds the header samples, so group g fills frames 1 + 8g through 8 + 8g.
      int16_t* dst = out + (1 + group * 8) * channels + c;
      for (int k = 0; k < kImaGroup; ++k) {
        dst[(2 * k) * channels] = dvi_decode_nibble(&states[c], p[k] & 15);
        dst[(2 * k + 1) * channels] = dvi_decode_nibble(&states[c], p[k] >> 4);
      }
    }
  }
}

void qtima_decodepackets(const uint8_t* in, int channels, DVI_STATE* states, int16_t* out) {
  for (int c = 0; c < channels; ++c, in += QTIMA_PACKETBYTES) {
    DVI_STATE& s = states[c];
    const auto header = static_cast<int16_t>(static_cast<uint16_t>(in[0] << 8 | in[1]));
    // The header is read as signed, so the predictor keeps its sign while its low seven bits are
    // cleared.
    const int32_t predictor = header & ~0x7F, index = header & 0x7F;
    // An index past the table is the file's fault; the table's ends are the nearest steps.
    if (index != s.index || std::abs(predictor - s.predictor) > 0x7F)
      s = {predictor, std::min<int32_t>(index, 88)};
    int16_t* dst = out + c;
    for (int k = 0; k < QTIMA_PACKETFRAMES / 2; ++k) {
      dst[(2 * k) * channels] = dvi_decode_nibble(&s, in[2 + k] & 15);
      dst[(2 * k + 1) * channels] = dvi_decode_nibble(&s, in[2 + k] >> 4);
    }
  }
}

int32_t wavms_blockframes(int32_t bytes, int channels) {
  if (channels < 1 || bytes < kMsHeader * channels) return 0;
  // Two header samples, then two nibbles a byte shared among the channels. Example: stereo, 512
  // bytes: 2 + (512 - 14) * 2 / 2 = 500 frames.
  return 2 + (bytes - kMsHeader * channels) * 2 / channels;
}

bool wavms_decodeblock(const uint8_t* in, int32_t bytes, int channels, const int16_t (*coefs)[2], int ncoefs,
                       int16_t* out) {
  const int32_t frames = wavms_blockframes(bytes, channels);
  if (frames == 0) return true;
  int64_t c1[8], c2[8], delta[8], s1[8], s2[8];
  for (int c = 0; c < channels && c < 8; ++c) {
    const int predictor = in[c];
    if (predictor >= ncoefs) return false;
    c1[c] = coefs[predictor][0];
    c2[c] = coefs[predictor][1];
    delta[c] = le16(in + channels + 2 * c);
    s1[c] = le16(in + 3 * channels + 2 * c);
    s2[c] = le16(in + 5 * channels + 2 * c);
    out[c] = static_cast<int16_t>(s2[c]);
    out[channels + c] = static_cast<int16_t>(s1[c]);
  }
  const uint8_t* p = in + kMsHeader * channels;
  const int64_t nibbles = int64_t{frames - 2} * channels;
  for (int64_t i = 0; i < nibbles; ++i) {
    const int c = static_cast<int>(i % channels);
    const int code = i & 1 ? p[i / 2] & 15 : p[i / 2] >> 4;
    // The coefficients are 8.8 fixed point: {256, 0} predicts the previous sample itself.
    const int64_t predicted = (s1[c] * c1[c] + s2[c] * c2[c]) / 256;
    const int16_t s = clip16(predicted + (code >= 8 ? code - 16 : code) * delta[c]);
    out[2 * channels + i] = s;
    s2[c] = s1[c];
    s1[c] = s;
    // The step adapts by the raw 4-bit code: with delta 16 and code 0, 230 * 16 >> 8 = 14, which
    // the floor raises back to 16.
    delta[c] = std::clamp<int64_t>((kMsAdapt[code] * delta[c]) >> 8, kMsMinDelta, kMsMaxDelta);
  }
  return true;
}
