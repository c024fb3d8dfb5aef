/*
 * Lists the stream files of one folder: each entry whose extension lowers to ".asf" and that is a
 * regular file gets its path and stem, then readheader has the sound core identify, open and
 * describe it, filling in either the header facts or an error text. The entries are then sorted by
 * lowered name.
 */
#include "quillon/app/library.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/aurex.h"

namespace {

namespace fs = std::filesystem;

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fills the facts of `e` from the header of its file, or says why there are none.
void readheader(LibraryEntry& e) {
  gfile* f = gopen(e.file.c_str());
  if (!f) {
    e.error = "cannot be opened";
    return;
  }
  SINSTANCE* inst = nullptr;
  SINFO* info = nullptr;
  if (AUREX_identify(f) != AUREX_FORMAT_PCSTREAM) {
    e.error = "not a game stream";
  } else if (AUREX_open(f, &inst, AUREX_FORMAT_PCSTREAM) < 1 || !AUREX_info(inst, &info, 0)) {
    e.error = AUREX_lasterror();
  } else {
    // Only the first timbre's facts are kept.
    const STIMBRE& t = info->timbres[0];
    e.frames = t.numsamples;
    e.rate = t.samplerate;
    e.channels = t.numchannels;
    e.reverb = t.reverb;
    AUREX_freesinfo(info);
  }
  if (inst) AUREX_close(inst);
  gclose(f);
}

}  // namespace

std::vector<LibraryEntry> library_scan(const std::string& folder) {
  std::vector<LibraryEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (lowered(p.extension().string()) != ".asf" || !it->is_regular_file(ec)) continue;
    LibraryEntry e;
    e.file = p.string();
    e.name = p.stem().string();
    readheader(e);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const LibraryEntry& a, const LibraryEntry& b) {
    const std::string la = lowered(a.name), lb = lowered(b.name);
    // Names equal apart from case fall back to byte order, so "Anthem" sorts before "anthem" and
    // the result never depends on the order the folder was listed in.
    return la != lb ? la < lb : a.name < b.name;
  });
  return entries;
}
