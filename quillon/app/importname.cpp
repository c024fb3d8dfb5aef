#include "quillon/app/importname.h"

#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string import_keepbothpath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = path.substr(folder.size());
  // A name that only starts with '.' has no extension: ".asf" gives ".asf (2)".
  const size_t dot = name.rfind('.');
  const bool hasext = dot != std::string::npos && dot > 0;
  const std::string stem = hasext ? name.substr(0, dot) : name;
  const std::string ext = hasext ? name.substr(dot) : std::string();

  // The folder is read once: the numbers tried then stop within its count of entries.
  std::set<std::string> taken;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec), end;
       !ec && it != end; it.increment(ec))
    taken.insert(lowered(it->path().filename().string()));
  for (unsigned long n = 2;; ++n) {
    const std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (taken.count(lowered(candidate))) continue;
    // An entry made since the folder was read (or one a folder we cannot list hides) is still
    // never chosen.
    if (fs::symlink_status(folder + candidate, ec).type() != fs::file_type::not_found) continue;
    return folder + candidate;
  }
}
