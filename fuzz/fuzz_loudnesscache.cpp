// The loudness cache file the workshop reads at start-up: any bytes give a cache of the lines that
// could be read, and what it writes back reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quillon/app/loudnesscache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoudnessCache cache("/nonexistent/loudness.cache");
  cache.parse(std::string(reinterpret_cast<const char*>(data), size));
  const std::string text = cache.text();
  LoudnessCache again("/nonexistent/loudness.cache");
  again.parse(text);
  if (again.text() != text) std::abort();
  double lufs = 0;
  loudness_frominfo(std::string(reinterpret_cast<const char*>(data), size), &lufs);
  return 0;
}
