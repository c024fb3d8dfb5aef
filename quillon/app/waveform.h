// The waveform summary the ditty workshop draws: an input decoded as the import job decodes it
// (same readers, same rates) and boiled down to the lowest and highest sample of each channel in
// small blocks of frames, with where its sound starts and ends by the import's silence rule.
//
// Making one decodes the whole input through the sound core, whose state (progress callback,
// last error) is process-wide and belongs to the window's thread. The window therefore has the
// summary made by a child process (`quillon waveform-summary INPUT`), which writes it to its
// standard output in the stream form below; waveform_reader takes that stream apart again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct WAVEFORM {
  int32_t rate = 0;       // frames per second of the sound as the job imports it
  int32_t inputrate = 0;  // of the file itself (above 48 kHz the job brings the sound down)
  int channels = 0;       // 1..4
  int64_t frames = 0;     // at `rate`
  int64_t lengthms = 0;   // the whole input, rounded up: a segment ending here keeps every frame
  int32_t block = 0;      // frames summed up by one entry of `peaks`
  // For each block, for each channel: lowest and highest sample.
  std::vector<int16_t> peaks;
  // The part `--trim` keeps, in the input's time; the whole input when it is silent throughout.
  int64_t soundstartms = 0;
  int64_t soundendms = 0;

  size_t blocks() const { return channels > 0 ? peaks.size() / (2 * static_cast<size_t>(channels)) : 0; }
};

// Decodes `path` and makes its summary. `progress` (may be null) receives 0..100 as the decode
// goes. False with the window's message for the failure in `error`.
bool waveform_make(const std::string& path, WAVEFORM* out, std::string* error, void (*progress)(int percent));

// The frames per block for a sound of `frames` frames: small enough to draw a few minutes
// sharply at any width a screen has, large enough to keep an hour's summary to a few MB.
int32_t waveform_blockframes(int64_t frames);

// The crop limit of the import job for this sound: how far from a segment's start Crop keeps
// the sound, in milliseconds (0 for a summary without sound).
int64_t waveform_cropms(const WAVEFORM& w);

// The stream form, one header line, then any number of lines "progress N", then either
// "error TEXT" or "summary" with its numbers and the peaks (16-bit little-endian).
std::string waveform_header();
std::string waveform_progressline(int percent);
std::string waveform_errorline(const std::string& text);
std::string waveform_encode(const WAVEFORM& w);

// Takes the stream apart as its bytes arrive. Everything read is checked: a stream that is not
// what a summary looks like ends in Failed with a reason, never in a crash or a huge allocation.
class waveform_reader {
 public:
  enum class State { Running, Done, Failed };

  // Takes the next bytes; returns the state after them.
  State feed(const char* data, size_t size);
  // The stream ended (the child exited): a summary not complete by now fails.
  State finish();

  State state() const { return state_; }
  int progress() const { return progress_; }
  // Why the summary failed (the child's own message, or what was wrong with the stream).
  const std::string& error() const { return error_; }
  // The summary once Done.
  const WAVEFORM& summary() const { return summary_; }
  WAVEFORM take() { return std::move(summary_); }

 private:
  State fail(std::string why);
  bool line(const std::string& text);

  State state_ = State::Running;
  bool header_ = false;
  bool payload_ = false;  // the summary line was read; its peaks are coming
  size_t want_ = 0;       // bytes of peaks the summary line announced
  int progress_ = 0;
  std::string pending_;
  std::string error_;
  WAVEFORM summary_;
};
