/*
 * Turns a sound file into per-block peaks for drawing and carries them between processes as a
 * stream. waveform_make reads the first element through the sound core and re-samples it when the
 * import's target rate differs. It then keeps each channel's lowest and highest sample per block
 * and notes where the silence trim would cut. The writer functions emit a header, progress or
 * error lines, and a summary line followed by raw peaks. waveform_reader rebuilds the WAVEFORM
 * from chunks of any size.
 */
#include "quillon/app/waveform.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "quillon/app/import.h"
#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/aurex.h"
#include "quillon/soundcore/filters.h"
#include "quillon/soundcore/shaping.h"

namespace {

constexpr const char* kHeader = "quillon-waveform 1";
// No block count or line of a well-formed stream comes near these.
constexpr int64_t kMaxBlocks = int64_t{1} << 20;
// A partial line longer than this with no newline fails the reader, which bounds what it buffers.
constexpr size_t kMaxLine = 65536;

// Converts frames to milliseconds, rounded up or to the nearest value: 1 frame at 44100 Hz gives 1
// rounded up and 0 to the nearest. A rate of zero or less gives 0.
int64_t framesms(int64_t frames, int64_t rate, bool roundup) {
  if (rate <= 0) return 0;
  return roundup ? (frames * 1000 + rate - 1) / rate : (frames * 1000 + rate / 2) / rate;
}

// The decode reports 0..100 more than once (reading, then re-sampling); each stage gets its own
// share of the bar.
struct Stage {
  void (*out)(int) = nullptr;
  int from = 0, span = 100;
  int last = -1;
} g_stage;

// Maps a stage's 0..100 into from..from+span, and sends a repeated value only once: with from 80
// and span 15, 50 becomes 80 + 50*15/100 = 87.
void stageprogress(int percent) {
  if (!g_stage.out) return;
  const int p = g_stage.from + std::clamp(percent, 0, 100) * g_stage.span / 100;
  if (p == g_stage.last) return;
  g_stage.last = p;
  g_stage.out(p);
}

void setstage(int from, int span) {
  g_stage.from = from;
  g_stage.span = span;
}

// What a summary is made from: element 0 of the input, read as the import job reads it.
struct Source {
  gfile* file = nullptr;
  SINSTANCE* inst = nullptr;
  SINFO* info = nullptr;
  ~Source() {
    AUREX_freesinfo(info);
    if (inst) AUREX_close(inst);
    if (file) gclose(file);
  }

  // Each step needs the one before, and the first that fails decides the import code. An open that
  // returns anything but 1 counts as several elements.
  int read(const char* path) {
    file = gopen(path);
    if (!file) return IMPORT_CANTOPENINPUT;
    const int format = AUREX_identify(file);
    if (format < 0) return IMPORT_UNKNOWNFORMAT;
    if (AUREX_open(file, &inst, format) != 1) return IMPORT_MULTIPLEELEMENTS;
    AUREX_info(inst, &info, 0);
    if (!info) return IMPORT_INVALIDDATA;
    if (!AUREX_read(inst, info, 0)) return IMPORT_READFAILED;
    return IMPORT_OK;
  }
};

// Peaks hold a low and a high value per channel per block, with channels interleaved inside each
// block. With two channels, block 3 of channel 1 sits at (3*2+1)*2 = 14 and 15. The last block may
// be shorter, and zero frames give empty peaks.
void summarise(const STIMBRE& t, WAVEFORM* w) {
  const int64_t frames = std::max(t.numsamples, 0);
  w->block = waveform_blockframes(frames);
  const int64_t blocks = (frames + w->block - 1) / w->block;
  w->peaks.assign(static_cast<size_t>(blocks) * w->channels * 2, 0);
  for (int c = 0; c < w->channels; ++c) {
    const int16_t* s = t.samples[c];
    if (!s) continue;  // a channel without data stays flat
    for (int64_t b = 0; b < blocks; ++b) {
      const int64_t from = b * w->block, to = std::min(frames, from + w->block);
      int16_t lo = s[from], hi = s[from];
      for (int64_t i = from + 1; i < to; ++i) {
        lo = std::min(lo, s[i]);
        hi = std::max(hi, s[i]);
      }
      const size_t at = (static_cast<size_t>(b) * w->channels + c) * 2;
      w->peaks[at] = lo;
      w->peaks[at + 1] = hi;
    }
  }
}

// Where --trim would cut the whole input, from the sound core's own trim of a timbre at the
// input's rate (the job trims before it re-samples). The timbre is trimmed in place.
bool findsound(STIMBRE* t, WAVEFORM* w) {
  // dropped is what the trim removed from the front, and after is what remains. When nothing was
  // cut from the end, the end is lengthms itself. At 44100 Hz, 88200 frames with 4410 dropped and
  // 44100 kept give 100 ms and 1100 ms.
  const int64_t before = std::max(t->numsamples, 0);
  int32_t dropped = 0;
  if (!AUREX_filtertrimsilencesound(t, IMPORT_TRIMDB, IMPORT_TRIMKEEPMS, &dropped)) return false;
  const int64_t after = std::max(t->numsamples, 0);
  w->soundstartms = dropped == 0 ? 0 : framesms(dropped, t->samplerate, false);
  w->soundendms = dropped + after >= before ? w->lengthms : framesms(dropped + after, t->samplerate, false);
  return true;
}

void put16(std::string* b, int16_t v) {
  b->push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xFF));
  b->push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
}

}  // namespace

// Uses at least 256 frames a block and at most 2^17 blocks. 44100 frames give blocks of 256 (173
// blocks); 100,000,000 frames give (100000000+131071)/131072 = 763.
int32_t waveform_blockframes(int64_t frames) {
  constexpr int64_t kBlock = 256, kMost = 1 << 17;
  return static_cast<int32_t>(std::max(kBlock, (frames + kMost - 1) / kMost));
}

// Integer division by the channels comes first, so 11025 Hz stereo counts 5512 frames per factor
// unit, not 5512.5.
int64_t waveform_cropms(const WAVEFORM& w) {
  if (w.rate <= 0 || w.channels <= 0) return 0;
  // As the job computes it: the rate divided by the channels before the factor.
  const int64_t frames = int64_t{w.rate} / w.channels * IMPORT_CROPFACTOR;
  return frames * 1000 / w.rate;
}

// out is cleared first, so a failure leaves an empty summary. Restore unhooks the progress
// callback and clears g_stage on every return. Reading fills 0 to 80 of the bar and re-sampling
// fills 80 to 95.
bool waveform_make(const std::string& path, WAVEFORM* out, std::string* error, void (*progress)(int)) {
  *out = WAVEFORM{};
  g_stage = Stage{progress};
  AUREX_setprogress(stageprogress);
  struct Restore {
    ~Restore() {
      AUREX_setprogress(nullptr);
      g_stage = Stage{};
    }
  } restore;

  Source src;
  setstage(0, 80);
  if (const int r = src.read(path.c_str()); r != IMPORT_OK) {
    *error = import_message(r, path, "");
    return false;
  }
  STIMBRE& t = src.info->timbres[0];
  if (t.numchannels < 1 || t.numchannels > STIMBRE_MAXCHANNELS || !sinfo_rateinrange(t.samplerate)) {
    AUREX_seterror("The sound has no channels or an unsupported sample rate.");
    *error = import_message(IMPORT_READFAILED, path, "");
    return false;
  }
  WAVEFORM w;
  w.inputrate = t.samplerate;
  w.channels = t.numchannels;
  w.lengthms = framesms(std::max(t.numsamples, 0), t.samplerate, true);

  // At the same rate, the peaks are taken before findsound, because the trim shortens t in place.
  const int32_t target = import_targetrate(t.samplerate);
  if (target == t.samplerate) {
    w.rate = t.samplerate;
    w.frames = std::max(t.numsamples, 0);
    summarise(t, &w);
    if (!findsound(&t, &w)) {
      *error = import_message(IMPORT_READFAILED, path, "");
      return false;
    }
  } else {
    // The silence is found at the input's rate, the peaks drawn from the sound the job keeps.
    SINFO* copy = AUREX_newsinfo();
    // The trim runs on a copy so that t is re-sampled untrimmed. The copy is freed either way, and
    // the re-sample is skipped when the silence could not be found.
    const bool copied = copy && AUREX_copysinfo(copy, src.info);
    const bool found = copied && findsound(&copy->timbres[0], &w);
    AUREX_freesinfo(copy);
    setstage(80, 15);
    if (!found || !AUREX_filterresamplesound(&t, target)) {
      *error = import_message(IMPORT_READFAILED, path, "");
      return false;
    }
    w.rate = t.samplerate;
    w.frames = std::max(t.numsamples, 0);
    summarise(t, &w);
  }
  setstage(0, 100);
  stageprogress(100);
  *out = std::move(w);
  return true;
}

std::string waveform_header() {
  return std::string(kHeader) + "\n";
}

std::string waveform_progressline(int percent) {
  return "progress " + std::to_string(std::clamp(percent, 0, 100)) + "\n";
}

// The reader splits on newlines, so "a\nb" is sent as "error a b".
std::string waveform_errorline(const std::string& text) {
  std::string one = text;
  std::replace(one.begin(), one.end(), '\n', ' ');
  return "error " + one + "\n";
}

// Nine numbers end the summary line, then the peaks follow as raw little-endian pairs with no
// terminator. The reader sizes them from blocks and channels.
std::string waveform_encode(const WAVEFORM& w) {
  char line[256];
  std::snprintf(line, sizeof line,
                "summary %" PRId32 " %" PRId32 " %d %" PRId64 " %" PRId64 " %" PRId32 " %zu %" PRId64
                " %" PRId64 "\n",
                w.rate, w.inputrate, w.channels, w.frames, w.lengthms, w.block, w.blocks(), w.soundstartms,
                w.soundendms);
  std::string b = line;
  b.reserve(b.size() + w.peaks.size() * 2);
  for (int16_t v : w.peaks) put16(&b, v);
  return b;
}

// Only the first failure is kept; Done and Failed are never overwritten.
waveform_reader::State waveform_reader::fail(std::string why) {
  if (state_ == State::Running) {
    state_ = State::Failed;
    error_ = std::move(why);
  }
  return state_;
}

// A Done reader that gets more bytes is set back to Running only so that fail records it.
waveform_reader::State waveform_reader::feed(const char* data, size_t size) {
  if (state_ == State::Done && size > 0) {
    state_ = State::Running;
    return fail("The waveform summary has bytes after its end.");
  }
  if (state_ != State::Running) return state_;
  pending_.append(data, size);
  size_t at = 0;
  // Lines are consumed until a summary line switches to the payload; the rest of pending_ is then
  // binary. An incomplete line waits for the next feed.
  while (state_ == State::Running && !payload_) {
    const size_t nl = pending_.find('\n', at);
    if (nl == std::string::npos) {
      if (pending_.size() - at > kMaxLine) fail("The waveform summary has a line too long.");
      break;
    }
    const std::string text = pending_.substr(at, nl - at);
    at = nl + 1;
    line(text);
  }
  pending_.erase(0, at);
  // The payload must arrive exactly: fewer bytes wait and more bytes fail. With zero blocks, want_
  // is 0 and the reader is Done at the summary line.
  if (state_ != State::Running || !payload_ || pending_.size() < want_) return state_;
  if (pending_.size() > want_) return fail("The waveform summary has bytes after its end.");
  for (size_t i = 0; i < summary_.peaks.size(); ++i)
    summary_.peaks[i] = static_cast<int16_t>(static_cast<uint8_t>(pending_[2 * i]) |
                                             static_cast<uint8_t>(pending_[2 * i + 1]) << 8);
  pending_.clear();
  payload_ = false;
  state_ = State::Done;
  return state_;
}

// At the end of input, a reader still Running has missed part of the stream.
waveform_reader::State waveform_reader::finish() {
  if (state_ == State::Running)
    fail(header_ ? "The waveform summary ended early." : "The waveform program wrote no summary.");
  return state_;
}

bool waveform_reader::line(const std::string& text) {
  if (!header_) {
    if (text != kHeader) {
      fail("The waveform program wrote something other than a summary.");
      return false;
    }
    header_ = true;
    return true;
  }
  if (text.rfind("progress ", 0) == 0) {
    char* end = nullptr;
    const long p = std::strtol(text.c_str() + 9, &end, 10);
    // The percentage must be the whole rest of the line, within 0..100.
    if (end == text.c_str() + 9 || *end != '\0' || p < 0 || p > 100) {
      fail("The waveform summary has a bad progress line.");
      return false;
    }
    progress_ = static_cast<int>(p);
    return true;
  }
  if (text.rfind("error ", 0) == 0) {
    fail(text.substr(6));
    return false;
  }
  if (text.rfind("summary ", 0) != 0) {
    fail("The waveform summary has an unknown line.");
    return false;
  }
  int64_t v[9];
  const char* p = text.c_str() + 8;
  for (int64_t& x : v) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || (*end != ' ' && *end != '\0')) {
      fail("The waveform summary has a bad summary line.");
      return false;
    }
    x = n;
    p = *end ? end + 1 : end;
  }
  // frames stays in the int32 range, so frames*1000 cannot overflow. lengthms may exceed the
  // output's length by up to a second. blocks must be ceil(frames/block), so 44100 frames in
  // blocks of 256 need 173.
  WAVEFORM& w = summary_;
  const int64_t rate = v[0], inputrate = v[1], channels = v[2], frames = v[3], lengthms = v[4], block = v[5],
                blocks = v[6], start = v[7], endms = v[8];
  // Every number is checked against the others before any of it sizes an allocation.
  const bool ok =
      *p == '\0' && rate >= 1 && rate <= std::numeric_limits<int32_t>::max() && inputrate >= 1 &&
      inputrate <= std::numeric_limits<int32_t>::max() && channels >= 1 && channels <= STIMBRE_MAXCHANNELS &&
      frames >= 0 && frames <= std::numeric_limits<int32_t>::max() && block >= 1 &&
      block <= std::numeric_limits<int32_t>::max() && blocks >= 0 && blocks <= kMaxBlocks &&
      blocks == (frames + block - 1) / block && lengthms >= 0 && lengthms <= frames * 1000 / rate + 1000 &&
      start >= 0 && start <= endms && endms <= lengthms;
  if (!ok) {
    fail("The waveform summary has numbers that do not fit together.");
    return false;
  }
  w.rate = static_cast<int32_t>(rate);
  w.inputrate = static_cast<int32_t>(inputrate);
  w.channels = static_cast<int>(channels);
  w.frames = frames;
  w.lengthms = lengthms;
  w.block = static_cast<int32_t>(block);
  w.soundstartms = start;
  w.soundendms = endms;
  // The allocation is sized only after the check, to at most 2^20 blocks times channels times two
  // values. want_ counts two bytes per value.
  w.peaks.assign(static_cast<size_t>(blocks) * static_cast<size_t>(channels) * 2, 0);
  want_ = w.peaks.size() * 2;
  payload_ = true;
  return true;
}
