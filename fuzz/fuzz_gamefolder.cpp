// The user-dirs and Lutris game file readers on arbitrary bytes: they must stop at the end of
// their input and give either nothing or an absolute path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillon/app/gamefolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* home : {"/home/joe", "/home/joe/", "/"}) {
    const std::string docs = gamefolder_xdgdocuments(text, home);
    const std::string prefix = gamefolder_lutrisprefix(text, home);
    if (!docs.empty() && docs.front() != '/') std::abort();
    if (!prefix.empty() && prefix.front() != '/') std::abort();
  }
  return 0;
}
