// Feeds arbitrary bytes to the WAV block ADPCM decoders (IMA and Microsoft) with a channel count
// and block size taken from the input, and to the G.711 tables; every block is decoded into a
// buffer of exactly the frames the block size promises, so a read or write past either traps.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quillon/codecs/wavcodecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int channels = 1 + data[0] % 8;
  const int32_t block = 1 + (data[1] | data[2] << 8) % 4096;
  data += 3;
  size -= 3;
  int16_t coefs[16][2];
  for (int i = 0; i < 16; ++i)
    for (int k = 0; k < 2; ++k) coefs[i][k] = static_cast<int16_t>(i * 97 - k * 300);
  for (size_t at = 0; at < size; at += static_cast<size_t>(block)) {
    const auto bytes = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), size - at));
    const std::vector<uint8_t> in(data + at, data + at + bytes);
    std::vector<int16_t> out(static_cast<size_t>(wavima_blockframes(bytes, channels)) * channels);
    wavima_decodeblock(in.data(), bytes, channels, out.data());
    out.assign(static_cast<size_t>(wavms_blockframes(bytes, channels)) * channels, 0);
    wavms_decodeblock(in.data(), bytes, channels, WAVMS_COEFS, WAVMS_STANDARDCOEFS, out.data());
    wavms_decodeblock(in.data(), bytes, channels, coefs, 16, out.data());
  }
  for (size_t i = 0; i < size; ++i)
    if (g711_ulaw(data[i]) == INT16_MIN || g711_alaw(data[i]) == INT16_MIN) std::abort();
  return 0;
}
