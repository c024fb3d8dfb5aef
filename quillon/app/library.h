// What the ditty workshop lists of a situation: the stream files of one folder with the facts
// their headers give, read through the sound core without decoding a sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LibraryEntry {
  std::string file;  // the full path
  std::string name;  // the file name without its ".asf"
  int64_t frames = 0;
  int32_t rate = 0;
  int channels = 0;
  int reverb = 0;
  std::string error;  // why the file is no stream the game plays (then the facts are 0)
};

// Every "*.asf" of `folder` (the extension in any letter case), sorted by name without regard to
// letter case. Empty when the folder cannot be read.
std::vector<LibraryEntry> library_scan(const std::string& folder);
