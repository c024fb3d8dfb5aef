/*
 * Converts samples from the file layouts that WIDEPCM_LAYOUT describes into 16-bit values and
 * fills a timbre's channel buffers with them. widepcm_read reads whole frames in runs that fit a
 * 16 KiB stack buffer, decodes each kept channel through widepcm_sample, and reports progress
 * after each run. Channels beyond the timbre's count are read but skipped.
 */
#include "quillon/soundcore/widepcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quillon/codecs/wavcodecs.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/aurex.h"

namespace {

int16_t clip16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

int16_t fromfloat(double x) {
  if (std::isnan(x)) return 0;
  // Scaling by 32768 turns +1.0 into 32768, which clip16 holds at 32767.
  return clip16(std::lrint(std::clamp(x, -1.0, 1.0) * 32768.0));
}

uint64_t word(const uint8_t* p, int width, bool bigendian) {
  uint64_t v = 0;
  // For big-endian, bytes are taken from the end; bytes 01 02 at width 2 give 0x0102.
  for (int i = 0; i < width; ++i) v |= uint64_t{p[bigendian ? width - 1 - i : i]} << (8 * i);
  return v;
}

}  // namespace

int16_t widepcm_sample(const uint8_t* p, const WIDEPCM_LAYOUT& l) {
  if (l.companding == WIDEPCM_ULAW) return g711_ulaw(*p);
  if (l.companding == WIDEPCM_ALAW) return g711_alaw(*p);
  const uint64_t v = word(p, l.width, l.bigendian);
  if (l.isfloat) {
    if (l.width == 4) {
      float x;
      const auto u = static_cast<uint32_t>(v);
      std::memcpy(&x, &u, 4);
      return fromfloat(x);
    }
    double x;
    std::memcpy(&x, &v, 8);
    return fromfloat(x);
  }
  if (l.width == 1 && l.unsigned8) return static_cast<int16_t>((static_cast<int32_t>(v) - 128) * 256);
  // Sign-extend, then round the bits below the top sixteen away.
  const int bits = 8 * l.width;
  // Shifting up and back with an arithmetic shift sign-extends: 24-bit 0xFFFFFF becomes -1.
  const int64_t s = static_cast<int64_t>(v << (64 - bits)) >> (64 - bits);
  if (bits <= 16) return static_cast<int16_t>(s << (16 - bits));
  const int drop = bits - 16;
  // Adding half of the dropped step rounds to the nearest value: 24-bit 0x7FFF80 gives 0x8000,
  // which is clipped to 32767.
  return clip16((s + (int64_t{1} << (drop - 1))) >> drop);
}

int widepcm_read(gfile* file, const WIDEPCM_LAYOUT& l, STIMBRE& t) {
  constexpr int32_t kRunBytes = 16384;
  uint8_t buf[kRunBytes];
  const int32_t framebytes = l.width * l.channels;
  // A frame must fit the buffer, and the file must hold every channel the timbre keeps.
  if (framebytes <= 0 || framebytes > kRunBytes || t.numchannels > l.channels) {
    AUREX_seterror("Couldn't read samples from file.");
    return 0;
  }
  // At 24-bit stereo (6 bytes per frame), a run is 2730 frames.
  const int32_t run = kRunBytes / framebytes;
  for (int32_t i = 0; i < t.numsamples;) {
    const int32_t n = std::min(run, t.numsamples - i);
    if (gread(file, buf, n * framebytes) != n * framebytes) {
      AUREX_seterror("Couldn't read samples from file.");
      return 0;
    }
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t* frame = buf + k * framebytes;
      for (int c = 0; c < t.numchannels; ++c) t.samples[c][i + k] = widepcm_sample(frame + c * l.width, l);
    }
    i += n;
    AUREX_progress(static_cast<int>(int64_t{i} * 100 / t.numsamples));
  }
  return 1;
}
