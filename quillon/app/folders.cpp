/*
 * Builds the game's user folder tree under a documents folder, reusing any folder of the tree that
 * already exists in another letter case. folders_child finds a sub-folder in two steps: first by
 * its exact name, then by a case-insensitive scan of the parent that keeps the lowest-sorting
 * match. folders_create walks down through it, from the root to USER, then menu tunes, then
 * ditties, then each ditty folder, calling mkdir at each level. Only the documents folder's own
 * creation can fail the call; failures further down are ignored.
 */
#include "quillon/app/folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

// The count of 41 must match the header's declaration of the array.
const std::string_view FOLDERS_DITTIES[41] = {
    "ANA",
    "ATL",
    "BOS",
    "BUF",
    "CAR",
    "CBJ",
    "CGY",
    "CHI",
    "COL",
    "CUP_PRESENTATION",
    "DAL",
    "DET",
    "EDM",
    "END_OF_PERIOD",
    "FIGHT",
    "FLO",
    "GOAL_AWAY",
    "GENERIC",
    "GOAL_HOME",
    "LOS",
    "MON",
    "MSW",
    "NAS",
    "NJD",
    "NYI",
    "NYR",
    "OTT",
    "PEN_AWAY",
    "PHI",
    "PEN_HOME",
    "PHX",
    "PIT",
    "PLAYOFF_SERIES_WIN",
    "PUCK_OVER",
    "SAN",
    "STL",
    "TAM",
    "TOR",
    "TIME_RUNNING_OUT",
    "VAN",
    "WAS",
};

namespace {

bool makefolder(const std::string& path) {
  // EEXIST counts as success, so an existing folder is left alone.
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

bool sameletters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string folders_child(const std::string& parent, std::string_view name) {
  std::string base = parent;
  if (!base.empty() && base.back() != '/') base += '/';
  std::string exact = base + std::string(name);
  struct stat st {};
  if (stat(exact.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return exact;
  // An empty parent scans the current folder, and base stays empty, so candidates are bare names.
  DIR* dir = opendir(parent.empty() ? "." : parent.c_str());
  if (!dir) return exact;
  std::string found;
  while (const dirent* e = readdir(dir)) {
    if (!sameletters(e->d_name, name)) continue;
    const std::string candidate = base + e->d_name;
    // The first in the folder's order when several spellings exist, so that every call agrees.
    if (stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (found.empty() || candidate < found))
      found = candidate;
  }
  closedir(dir);
  // With no match the exact spelling is returned, so the caller's mkdir creates it.
  return found.empty() ? exact : found;
}

std::string folders_create(const std::string& documents) {
  // mkdir makes only the last component, so documents fails here when its parent is missing;
  // failures further down are ignored.
  if (documents.empty() || !makefolder(documents)) return {};
  // A folder already there in another letter case is the game's own (its file system ignores
  // case): making the usual spelling beside it would split the tree in two.
  const std::string root = folders_child(documents, "KRV 2003");
  makefolder(root);
  const std::string user = folders_child(root, "USER");
  makefolder(user);
  makefolder(folders_child(user, "menu tunes"));
  const std::string ditties = folders_child(user, "ditties");
  makefolder(ditties);
  for (std::string_view name : FOLDERS_DITTIES) makefolder(folders_child(ditties, name));
  // The trailing '/' lets callers append a file name directly.
  return ditties + "/";
}
