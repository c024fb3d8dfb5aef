// Pieces shared by quillon's commands, its import job and its window: the terminal progress bar,
// writing a file under a temporary name beside its target, and reading element 0 of any
// identifiable file.
#pragma once

#include <cstdint>
#include <string>

#include "quillon/app/import.h"

struct SINFO;
struct SINSTANCE;
struct gfile;

// Installs a progress bar on standard error while it lives (only when that is a terminal).
class ProgressBar {
 public:
  ProgressBar();
  ~ProgressBar();
  // What draws the bar (for progress other than the sound core's), or null without a terminal.
  void (*drawer() const)(int percent);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
};

// A file written under a temporary name in the target's folder and renamed over the target by
// commit(); destroyed without commit() it removes the temporary file, leaving the target as it
// was. The path "con:" (standard output) is written directly.
class AtomicOutput {
 public:
  explicit AtomicOutput(std::string target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // The open file, or null when it could not be created.
  gfile* file() const { return file_; }
  // The temporary name ("" when written directly or once committed).
  const std::string& temporary() const { return temp_; }
  // Closes the file and moves it into place; false (with the target untouched) on failure.
  // A write that did not reach the file, even one the writer never noticed, fails it too.
  bool commit();
  // Why commit() failed: the system's reason when data did not reach the file, else "could not
  // move it into place".
  const std::string& error() const { return error_; }
  // The system error of the first write that failed so far (0 for none).
  int writeerror() const;
  // Why a write failed, for the user: the system's reason when the file refused bytes, else the
  // sound core's last error.
  std::string reason() const;
  // Whether commit() failed because written data did not all reach the file.
  bool datalost() const { return lost_; }

 private:
  std::string target_;
  std::string temp_;
  std::string error_;
  bool lost_ = false;
  gfile* file_ = nullptr;
  int fd_ = -1;  // the temporary file's descriptor, owned by file_
};

// The name of the temporary file for a target named `name` (no folder): ".NAME.XXXXXX" for
// mkstemp, with NAME shortened at a character boundary so that it fits in one folder entry.
std::string atomic_tempname(const std::string& name);

// Reads element `element` of `path` with whichever module identifies it. Returns the SINFO
// (caller frees with AUREX_freesinfo) and the format index, or null with a message for the user
// in `error`.
SINFO* cli_load(const std::string& path, int* format, std::string* error, int element = 0);

// A path the user gave ('/' separates folders; '\' is part of a name). When it does not exist as
// written, each missing
// component is looked up in its folder without regard to letter case (names from the game's
// Windows world); what cannot be found is left as written.
std::string cli_resolvepath(const std::string& path);

// A reverb amount 0..127 from a command line word; false after printing that it is not one.
bool cli_parsereverb(const char* word, int* reverb);

// An element number 0..511 (the most a bank holds) from a command line word; false otherwise.
bool cli_parseelement(const char* word, int* element);

// The format whose short name is `name` (case-insensitive), or -1.
int cli_formatbyname(const std::string& name);

// The representation named by --rep into *rep (SREP_NONE when no name was given); false after
// printing that the name is unknown.
bool cli_repbyname(const std::string& name, int* rep);

// A time given as SS, SS.mmm, MM:SS[.mmm] or HH:MM:SS[.mmm] (up to three decimals, at most 24
// hours) in milliseconds; false when the word is not one.
bool cli_parsetime(const char* word, int64_t* ms);

// The shaping options of import and preview as they are met on the command line.
struct CLI_SHAPING {
  IMPORT_SHAPING shape;
  bool start = false, end = false, length = false;
  int64_t lengthms = 0;
};

// Takes the shaping option at argv[*i] and its value: 1 when taken (*i then on the value), 0
// when argv[*i] is none of them, -1 after printing what is wrong with the value.
int cli_shapingoption(int argc, char** argv, int* i, CLI_SHAPING* s);

// Checks how the options combine and settles the segment's end; false after printing why not.
bool cli_shapingsettle(CLI_SHAPING* s);

// The fastest source the game's engine plays at the right pitch: it steps through a source at
// most four times its 22050 Hz output rate.
constexpr int CLI_ENGINEMAXRATE = 4 * 22050;

// Sets the representation every timbre of `info` is written in: `rep`, or with SREP_NONE the one
// of format `format` closest to each timbre's own. False when a timbre has none.
bool cli_setsamplereps(SINFO* info, int rep, int format);

// Ends a command's write of `output` into `out` through `inst` (null when none was made): closes
// the writer and, when all went well, moves the file into place, printing "Write failed for ..."
// with the reason otherwise. Returns whether the file is in place (never when `ok` is false).
bool cli_finishwrite(SINSTANCE* inst, AtomicOutput& out, const std::string& output, bool ok);

// True when format `format` is one of the game's streams, banks or patches and `rate` is too
// fast for the engine; then prints a warning naming `path` and the limit on standard error.
bool cli_warnenginerate(int format, int rate, const std::string& path);
