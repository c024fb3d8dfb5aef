// The MPEG format module on whole files: identify, then info and read of element 0, which walk the
// frames and decode them through the sample import engine. A second read keeps only a window
// picked by the input, as a segment import does: the decoder then starts at a frame before it.
#include "fuzz/memfile.h"
#include "quillon/soundcore/ahead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_format(data, size, AUREX_FORMAT_MPEG);
  AUREX_setreadwindow(static_cast<int64_t>(size % 13) * 1000, 1 + static_cast<int64_t>(size % 7) * 3000);
  fuzz_format(data, size, AUREX_FORMAT_MPEG);
  AUREX_setreadwindow(0, 0);
  return 0;
}
