// The import job: one user's sound file becomes a game stream (.asf) with crop, fades and the
// user's reverb, reporting status texts and progress through two plain callbacks.
#pragma once

#include <string>

// Result codes of import_ditty.
enum : int {
  IMPORT_OK = 0,
  IMPORT_CANTOPENINPUT = -1,
  IMPORT_UNKNOWNFORMAT = -2,
  IMPORT_MULTIPLEELEMENTS = -3,
  IMPORT_READFAILED = -4,
  IMPORT_CANTOPENOUTPUT = -5,
  IMPORT_WRITEFAILED = -6,
  IMPORT_INVALIDDATA = -7,
  IMPORT_BADSEGMENT = -8,  // the segment asked for starts at or past the end of the sound
};

constexpr int IMPORT_CROPFACTOR = 140;
constexpr int IMPORT_FADEINMS = 500;
constexpr int IMPORT_FADEOUTMS = 1500;
// The highest rate a ditty keeps; above it the job brings the sound down to 44100 Hz (multiples
// of 11025 Hz) or 48000 Hz.
constexpr int IMPORT_MAXRATE = 48000;
// Trimmed silence: below this on every channel, with a little of it kept before the first sound.
constexpr double IMPORT_TRIMDB = -60.0;
constexpr int IMPORT_TRIMKEEPMS = 5;

// How the job shapes the sound beyond crop and reverb. The defaults give the plain import.
struct IMPORT_SHAPING {
  int64_t startms = 0;  // segment: from here (in the input's time)
  int64_t endms = -1;   // to here (-1: the end of the input)
  int32_t fadeinms = IMPORT_FADEINMS;
  int32_t fadeoutms = IMPORT_FADEOUTMS;
  bool trim = false;      // drop leading and trailing silence of the segment
  bool loudness = false;  // level to `lufs` under a limiter at `peakdb`
  double lufs = -16.0;
  double peakdb = -1.0;
};

using IMPORT_STATUSFN = void (*)(const char* text);

// Installs the status text callback used by later jobs (null for none).
void import_setstatus(IMPORT_STATUSFN fn);

// Converts `input` into the stream file `output`. The output appears only when the whole job
// succeeded; a file already there is replaced then and left untouched otherwise.
int import_ditty(const char* input, const char* output, int reverb, int crop);
// The same with the sound cut, trimmed, faded and levelled as `shaping` asks.
int import_shapeditty(const char* input, const char* output, int reverb, int crop,
                      const IMPORT_SHAPING& shaping);

// The rate the job gives a sound of `rate` frames per second.
int import_targetrate(int rate);

// Removes the partly written output of the job that is running (for a process that ends inside
// the job's callbacks, which never returns to the job's own clean-up).
void import_discard();

// The message the window shows for a result code (empty for success).
std::string import_message(int code, const std::string& input, const std::string& output);

// The output name for an input path: the part after the last '/', without its last extension
// ("01. Intro.mp3" gives "01. Intro"; a name that only starts with '.' keeps it). A '\' is an
// ordinary character of a name here ("AC\DC - Thunder.mp3" gives "AC\DC - Thunder").
std::string import_basename(const std::string& input);

// The output path of `input` in `folder`: folder/<base name>.asf.
std::string import_outputpath(const std::string& folder, const std::string& input);
