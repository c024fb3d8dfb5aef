// Patch files: "-makepatch" compares modified game archives in the current folder with the base
// files they were made from and writes a BIGF archive of BIGF archives holding only what changed,
// with a message for the user.
#pragma once

#include <functional>
#include <string>
#include <vector>

// A parsed patch-information file: the joined message and the archives to compare.
struct PatchInfo {
  std::string message;
  std::vector<std::string> archives;
};

// Parses the text of a patch-information file. False when it ends before both "!message" lines.
bool parse_patch_info(const std::string& text, PatchInfo* info);

// One entry of a modified archive that goes into the patch: new (not in the base archive), changed
// (stored whole), or an image pack of which only the changed images are stored.
inline constexpr int kPatchNewEntry = 0;
inline constexpr int kPatchChangedEntry = 1;
inline constexpr int kPatchChangedImages = 2;

struct PatchDifference {
  std::string entry;
  long size = 0;  // bytes stored in the patch
  int kind = kPatchNewEntry;
};

// What the comparison of one modified archive with its base file found.
struct PatchComparison {
  std::string name;  // stored under this name in the patch file
  std::vector<PatchDifference> differences;
  std::string temp;  // the difference archive, when anything differs
  std::string note;  // why the archive was skipped (as printed), else empty
  bool cancelled = false;
};

struct PackEntry;

// Builds patch files: compares archives one after another, keeping each difference archive in a
// temporary file, then writes them with the message into the patch file. Errors that stop the whole
// patch are the console's fatal errors.
class PatchBuilder {
 public:
  // Temporary files go into work_folder, or, when it is empty, into the current folder under the
  // names of the archives and entries they hold.
  explicit PatchBuilder(std::string work_folder = {});

  // Asked before each entry of a modified archive (its index, the number of entries); false stops
  // the comparison of that archive with nothing collected.
  std::function<bool(int, int)> on_entry;

  // Compares the modified archive at `modified` with the base file at `base`.
  PatchComparison compare(const std::string& name, const std::string& modified, const std::string& base);
  // Writes the patch file from the comparisons that found differences and the message; nothing
  // when none did. The difference archives are removed once in place unless keep_temps.
  void write(const std::string& output, const std::vector<PatchComparison>& archives,
             const std::string& message, bool keep_temps);
  // Removes the difference archives of comparisons that were not written.
  void discard(std::vector<PatchComparison>* archives);
  // An archive was skipped or damaged.
  bool failed() const { return failed_; }

 private:
  std::string temp_path(const std::string& name) const;
  PatchComparison& skip(PatchComparison& result, const char* format, const std::string& path);
  void compare_roots(PackEntry* mod_root, PackEntry* base_root, const std::string& temp,
                     PatchComparison* result);
  void abandon(const std::vector<std::string>& temps, PatchComparison* result);

  std::string folder_;
  unsigned archive_counter_ = 0x1000;
  unsigned inner_counter_ = 0;
  bool failed_ = false;
};

// "-makepatch": ops[0] the information file, ops[1] the patch file to create, ops[2] the prefix
// of the base files. Gives the run's exit status.
int make_patch(char* const* ops);
