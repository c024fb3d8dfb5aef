// The waveform summary reader on arbitrary bytes, whole and in two pieces: both ways give the
// same answer, and a summary it accepts is one the panel can draw without reading past its peaks.
#include <cstdint>
#include <cstdlib>

#include "quillon/app/waveform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  waveform_reader whole;
  whole.feed(bytes, size);
  const auto state = whole.finish();

  waveform_reader split;
  const size_t half = size > 0 ? data[0] % size : 0;
  split.feed(bytes, half);
  split.feed(bytes + half, size - half);
  if (split.finish() != state) std::abort();
  if (state != waveform_reader::State::Done) return 0;

  const WAVEFORM& w = whole.summary();
  if (w.channels < 1 || w.channels > 4 || w.block < 1 || w.rate < 1) std::abort();
  if (w.blocks() != static_cast<size_t>((w.frames + w.block - 1) / w.block)) std::abort();
  if (w.peaks.size() != w.blocks() * static_cast<size_t>(w.channels) * 2) std::abort();
  if (w.soundstartms < 0 || w.soundstartms > w.soundendms || w.soundendms > w.lengthms) std::abort();
  if (split.summary().peaks != w.peaks) std::abort();
  return 0;
}
