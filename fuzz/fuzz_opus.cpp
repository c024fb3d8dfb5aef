// The Opus module on arbitrary files: identify, then info and read of element 0; then a read that
// keeps only a window picked by the input.
#include "fuzz/memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_format_and_window(data, size, 25);
  return 0;
}
