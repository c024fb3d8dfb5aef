// RIFF/WAVE reader and writer. The reader walks the chunks for both "fmt " and "data" (recorders put
// "JUNK" or "bext" first), so text inside other chunks never counts. Besides the 8-bit and 16-bit
// PCM the writer makes, it reads what players' files hold: PCM of 8 to 32 bits, 32/64-bit float,
// WAVE_FORMAT_EXTENSIBLE, G.711 µ-law and A-law, IMA and Microsoft ADPCM, big-endian RIFX files,
// RF64 files and files written to a pipe (no sizes), all converted to 16 bits as they are read.
// The speech and film codecs of other WAVE files are left to the movie libraries, when installed.
#include "quillon/formats/wave.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quillon/codecs/downmix.h"
#include "quillon/codecs/wavcodecs.h"
#include "quillon/formats/quicktime.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/ahead.h"
#include "quillon/soundcore/samples.h"
#include "quillon/soundcore/widepcm.h"

namespace {

// ---- on-disk facts ------------------------------------------------------------------------

constexpr int kHeaderSize = 20;      // "RIFF", size, "WAVE", "fmt ", body size
constexpr int kFormatBodySize = 16;  // tag, channels, rate, bytes per second, align, bits
constexpr int kExtensibleBodySize = 40;
constexpr int kMsAdpcmCoefsAt = 22;  // after cbSize, samples per block and the coefficient count
constexpr int kMaxCoefs = 256;
constexpr int kMaxBodySize = kMsAdpcmCoefsAt + 4 * kMaxCoefs;
constexpr int kChunkHeaderSize = 8;       // id and size
constexpr int kDs64Body = 24;             // RIFF size, data size, sample count (64 bits each)
constexpr uint32_t kNoSize = 0xFFFFFFFF;  // what pipes and RF64 files put in a size they don't know
constexpr int kMaxChannels = 8;           // mixed down to two when the sound cannot hold them

enum : uint32_t {
  kFormatPcm = 1,
  kFormatMsAdpcm = 2,
  kFormatFloat = 3,
  kFormatAlaw = 6,
  kFormatMulaw = 7,
  kFormatImaAdpcm = 0x11,
  kFormatExtensible = 0xFFFE,
};

// Codecs named when a file uses them, so that a player knows what to convert it from. Those
// marked are read through the movie libraries when they are installed.
struct CodecName {
  uint32_t tag;
  const char* name;
  bool movie = false;
};
constexpr CodecName kCodecNames[] = {
    {0x0031, "GSM 6.10", true},
    {0x0014, "G.723 ADPCM"},
    {0x0040, "G.721 ADPCM", true},
    {0x0045, "G.726 ADPCM", true},
    {0x0064, "G.726 ADPCM", true},
    {0x028F, "G.722 ADPCM", true},
    {0x0050, "MPEG audio"},
    {0x0055, "MPEG Layer 3"},
    {0x00FF, "AAC"},
    {0x1610, "AAC"},
    {0x2000, "AC-3", true},
    {0x2001, "DTS"},
    {0xF1AC, "FLAC"},
    {0x674F, "Vorbis"},
    {0x0010, "OKI ADPCM"},
    {0x0017, "OKI ADPCM"},
    {0x0020, "Yamaha ADPCM", true},
    {0x0200, "Creative ADPCM"},
    {0x0022, "DSP Group speech"},
};

// The sub-format GUID of an extensible body is a format tag followed by these 14 bytes.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr int kGuidOffset = 24;
constexpr int kMaskOffset = 20;

constexpr const char* kMsgRead = "Couldn't read from file.";
constexpr const char* kMsgTag = "Unrecognized wave format tag.";
constexpr const char* kMsgNoData = "Couldn't find data chunk.";

int fail(const char* message) {
  AUREX_seterror(message);
  return 0;
}

// ---- the file header and the chunks -------------------------------------------------------

struct Riff {
  bool big = false;   // RIFX: every number big-endian, the samples too
  bool rf64 = false;  // sizes of 0xFFFFFFFF stand for the 64-bit ones of the "ds64" chunk
  uint32_t size = 0;  // the RIFF size field
  int64_t ds64data = -1;

  int64_t num(const uint8_t* p, int n) const { return big ? ggetbe(p, n) : ggetle(p, n); }
};

bool readriff(gfile* file, Riff& r) {
  uint8_t h[12];
  if (!gseek(file, 0) || gread(file, h, 12) != 12 || std::memcmp(h + 8, "WAVE", 4) != 0) return false;
  r.big = std::memcmp(h, "RIFX", 4) == 0;
  r.rf64 = std::memcmp(h, "RF64", 4) == 0;
  if (!r.big && !r.rf64 && std::memcmp(h, "RIFF", 4) != 0) return false;
  r.size = static_cast<uint32_t>(r.num(h + 4, 4));
  return true;
}

bool ischunkid(const uint8_t* id) {
  return std::all_of(id, id + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// Offset of the chunk `id` from `from` on, with the file positioned at it; -1 when there is none.
// A walk that meets something that is no chunk header (a format chunk longer than its size says)
// falls back to looking for the four characters at every byte from there.
int64_t findchunk(gfile* file, const Riff& r, const char id[4], int64_t from = 12) {
  const int64_t size = gsize(file);
  int64_t at = from;
  uint8_t chunk[kChunkHeaderSize];
  while (at + kChunkHeaderSize <= size) {
    if (!gseek(file, static_cast<int32_t>(at)) || gread(file, chunk, kChunkHeaderSize) != kChunkHeaderSize)
      return -1;
    if (std::memcmp(chunk, id, 4) == 0) {
      gseek(file, static_cast<int32_t>(at));
      return at;
    }
    if (!ischunkid(chunk)) break;
    const int64_t body = r.num(chunk + 4, 4);
    at += kChunkHeaderSize + body + (body & 1);
  }
  // Looked for in windows that overlap by three bytes, so that a tag across two is still seen.
  constexpr int64_t kWindow = 65536;
  std::vector<uint8_t> window(static_cast<size_t>(kWindow));
  for (; at + kChunkHeaderSize <= size; at += kWindow - 3) {
    const auto n = static_cast<int32_t>(std::min(kWindow, size - at));
    if (!gseek(file, static_cast<int32_t>(at)) || gread(file, window.data(), n) != n) return -1;
    for (int32_t i = 0; i + 4 <= n; ++i) {
      if (std::memcmp(&window[static_cast<size_t>(i)], id, 4) == 0 && at + i + kChunkHeaderSize <= size) {
        gseek(file, static_cast<int32_t>(at + i));
        return at + i;
      }
    }
    if (at + n >= size) break;
  }
  return -1;
}

// ---- the format body ----------------------------------------------------------------------

struct Format {
  uint32_t tag = 0;  // the extensible sub-format resolved
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
  uint32_t align = 0;
  uint32_t mask = 0;  // speaker positions of an extensible file; 0 when not given
  bool extensible = false;
  bool big = false;
  int ncoefs = 0;  // Microsoft ADPCM predictor pairs
  int16_t coefs[kMaxCoefs][2] = {};

  bool adpcm() const { return tag == kFormatMsAdpcm || tag == kFormatImaAdpcm; }
  bool g711() const { return tag == kFormatAlaw || tag == kFormatMulaw; }
  // Bytes of one sample of the PCM, float and G.711 kinds.
  uint32_t width() const { return g711() ? 1 : (bits + 7) / 8; }
  uint32_t framebytes() const { return channels * width(); }
  int32_t blockframes() const {
    const auto bytes = static_cast<int32_t>(std::min<uint32_t>(align, INT32_MAX));
    const int ch = static_cast<int>(channels);
    return tag == kFormatImaAdpcm ? wavima_blockframes(bytes, ch) : wavms_blockframes(bytes, ch);
  }
  // Channels the timbre gets: up to four as they are, five to eight mixed down to two; an
  // extensible file of more keeps its first four, as it always did.
  int keep() const {
    if (channels >= 1 && channels <= STIMBRE_MAXCHANNELS) return static_cast<int>(channels);
    if (channels <= kMaxChannels) return channels ? 2 : 0;
    return extensible ? STIMBRE_MAXCHANNELS : 0;
  }
  bool mixdown() const { return channels > STIMBRE_MAXCHANNELS && channels <= kMaxChannels; }
  // What the sample engine reads itself; everything else is converted here as it is read.
  bool engine() const {
    return tag == kFormatPcm && !big && (bits == 8 || (bits > 8 && bits <= 16)) &&
           static_cast<int>(channels) == keep();
  }
  WIDEPCM_LAYOUT layout() const {
    const int companding = tag == kFormatMulaw  ? WIDEPCM_ULAW
                           : tag == kFormatAlaw ? WIDEPCM_ALAW
                                                : WIDEPCM_LINEAR;
    return {static_cast<int>(width()),  tag == kFormatFloat, big, width() == 1,
            static_cast<int>(channels), companding};
  }
};

// The format body, found by walking the chunks; null, or the message of what is wrong with it.
const char* readformat(gfile* file, const Riff& r, Format& f) {
  if (findchunk(file, r, "fmt ") < 0) return kMsgRead;
  uint8_t head[kChunkHeaderSize];
  if (gread(file, head, kChunkHeaderSize) != kChunkHeaderSize) return kMsgRead;
  const int64_t declared = r.num(head + 4, 4);
  const int64_t size = std::min<int64_t>({declared, kMaxBodySize, gsize(file) - gtell(file)});
  uint8_t body[kMaxBodySize] = {};
  if (size < kFormatBodySize || gread(file, body, static_cast<int32_t>(size)) != size) return kMsgRead;
  const auto num = [&r](const uint8_t* p, int n) { return static_cast<uint32_t>(r.num(p, n)); };
  f.tag = num(body, 2);
  f.channels = num(body + 2, 2);
  f.rate = num(body + 4, 4);
  f.align = num(body + 12, 2);
  f.bits = num(body + 14, 2);
  f.big = r.big;
  if (f.tag == kFormatExtensible) {
    if (size < kExtensibleBodySize || std::memcmp(body + kGuidOffset + 2, kGuidTail, sizeof kGuidTail) != 0)
      return kMsgTag;
    f.tag = num(body + kGuidOffset, 2);
    f.mask = num(body + kMaskOffset, 4);
    f.extensible = true;
  }
  if (f.tag == kFormatMsAdpcm) {
    // Files may carry their own predictor table; the standard one stands in when they do not.
    const int64_t count = size >= kMsAdpcmCoefsAt ? num(body + kMsAdpcmCoefsAt - 2, 2) : 0;
    if (count >= WAVMS_STANDARDCOEFS && kMsAdpcmCoefsAt + 4 * count <= size) {
      f.ncoefs = static_cast<int>(count);
      for (int i = 0; i < f.ncoefs; ++i)
        for (int k = 0; k < 2; ++k)
          f.coefs[i][k] = static_cast<int16_t>(num(body + kMsAdpcmCoefsAt + 4 * i + 2 * k, 2));
    } else {
      f.ncoefs = WAVMS_STANDARDCOEFS;
      std::memcpy(f.coefs, WAVMS_COEFS, sizeof WAVMS_COEFS);
    }
  }
  if (f.tag == 0) return kMsgTag;
  return nullptr;
}

bool isknown(uint32_t tag) {
  const uint32_t known[] = {kFormatPcm,   kFormatFloat,    kFormatAlaw,
                            kFormatMulaw, kFormatImaAdpcm, kFormatMsAdpcm};
  return std::find(std::begin(known), std::end(known), tag) != std::end(known);
}

const CodecName* codecnamed(uint32_t tag) {
  for (const CodecName& c : kCodecNames)
    if (c.tag == tag) return &c;
  return nullptr;
}

void nameunsupported(uint32_t tag, char (&buf)[96]) {
  if (const CodecName* c = codecnamed(tag))
    std::snprintf(buf, sizeof buf, "Unsupported WAV compression (%s)", c->name);
  else
    std::snprintf(buf, sizeof buf, "Unsupported WAV compression (format tag 0x%04X)", tag);
}

// What this module cannot read of a format body; null when it can read it all. The text lives
// in `buf` when it names a codec.
const char* unsupported(const Format& f, char (&buf)[96]) {
  if (!isknown(f.tag)) {
    nameunsupported(f.tag, buf);
    return buf;
  }
  if (f.keep() < 1) return "Unsupported number of channels in Wave importer.";
  bool bitsok;
  switch (f.tag) {
    case kFormatPcm:
      bitsok = f.bits >= 8 && f.bits <= 32;
      break;
    case kFormatFloat:
      bitsok = f.bits == 32 || f.bits == 64;
      break;
    case kFormatAlaw:
    case kFormatMulaw:
      bitsok = f.bits == 8;
      break;
    default:  // the ADPCM kinds: 4-bit codes in blocks that hold at least their headers
      bitsok = f.bits == 4 && f.blockframes() > 0;
      break;
  }
  if (!bitsok) return "Unsupported bits per sample in Wave importer.";
  if (!sinfo_rateinrange(f.rate)) return "Unsupported sample rate in Wave importer.";
  return nullptr;
}

// ---- the data chunk -----------------------------------------------------------------------

struct Data {
  int64_t start = 0;  // first sample byte
  int64_t bytes = 0;  // sample bytes present in the file
  bool cut = false;   // the header announced more than the file holds
  int64_t announced = 0;
  int64_t fact = -1;  // the frame count of a "fact" chunk: ADPCM encoders pad the last block
};

// The ds64 chunk's data size of an RF64 file.
void readds64(gfile* file, Riff& r) {
  if (!r.rf64 || findchunk(file, r, "ds64") < 0) return;
  uint8_t b[kChunkHeaderSize + kDs64Body];
  if (gread(file, b, sizeof b) == static_cast<int32_t>(sizeof b) && r.num(b + 4, 4) >= kDs64Body) {
    const uint64_t size = ggetle(b + 16, 4) | uint64_t{ggetle(b + 20, 4)} << 32;
    r.ds64data = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
  }
}

// Where the samples lie; false after reporting.
bool finddata(gfile* file, Riff& r, Data& d) {
  readds64(file, r);
  const int64_t at = findchunk(file, r, "data");
  uint8_t chunk[kChunkHeaderSize];
  if (at < 0) return fail(kMsgNoData);
  if (gread(file, chunk, kChunkHeaderSize) != kChunkHeaderSize) return fail(kMsgRead);
  d.start = at + kChunkHeaderSize;
  const int64_t available = gsize(file) - d.start;
  int64_t declared = r.num(chunk + 4, 4);
  if (declared == kNoSize && r.ds64data >= 0) declared = r.ds64data;
  // A file written to a pipe cannot go back to fill in its sizes: its sound runs to the end.
  const bool piped = declared == kNoSize ||
                     (declared == 0 && (r.size == 0 || r.size == kNoSize || r.size + int64_t{8} <= d.start));
  d.bytes = piped ? available : std::min(declared, available);
  d.cut = !piped && declared > available;
  d.announced = declared;
  return true;
}

int64_t framesof(const Format& f, int64_t bytes) {
  if (!f.adpcm()) return bytes / f.framebytes();
  // Whole blocks, and the frames a last short block still holds.
  const int64_t whole = bytes / f.align;
  const auto rest = static_cast<int32_t>(bytes % f.align);
  const int ch = static_cast<int>(f.channels);
  const int32_t last = f.tag == kFormatImaAdpcm ? wavima_blockframes(rest, ch) : wavms_blockframes(rest, ch);
  return whole * f.blockframes() + last;
}

// Frames the file holds: the ADPCM kinds stop where the encoder's count says, inside the last block.
int64_t present(const Format& f, const Data& d) {
  const int64_t frames = framesof(f, d.bytes);
  return f.adpcm() && d.fact >= 0 ? std::min(frames, d.fact) : frames;
}

// ---- channel mix-down ---------------------------------------------------------------------

static_assert(kMaxChannels <= DOWNMIX_MAXCHANNELS);

// Kept channels are copied, not mixed.
DOWNMIX mixof(const Format& f) {
  return f.mixdown() ? downmix_mask(f.mask, static_cast<int>(f.channels), 2) : DOWNMIX{};
}

// Puts `n` interleaved frames of the file's channels into the timbre from frame `at`.
void store(const int16_t* frames, int32_t n, const Format& f, const DOWNMIX& mix, STIMBRE& t, int32_t at) {
  const int ch = static_cast<int>(f.channels);
  for (int32_t k = 0; k < n; ++k) {
    const int16_t* in = frames + int64_t{k} * ch;
    if (!f.mixdown()) {
      for (int c = 0; c < t.numchannels; ++c) t.samples[c][at + k] = in[c];
      continue;
    }
    int32_t wide[DOWNMIX_MAXCHANNELS];
    std::copy(in, in + ch, wide);
    int16_t out[2];
    downmix_frame(mix, wide, out);
    t.samples[0][at + k] = out[0];
    t.samples[1][at + k] = out[1];
  }
}

// Reads and converts frames [0, numsamples) of every kind the engine does not read itself.
int convert(gfile* file, const Format& f, const Data& d, STIMBRE& t) {
  const DOWNMIX mix = mixof(f);
  const int ch = static_cast<int>(f.channels);
  const bool adpcm = f.adpcm();
  const int32_t perblock = adpcm ? f.blockframes() : 4096;
  const int64_t blockbytes = adpcm ? f.align : int64_t{perblock} * f.framebytes();
  std::vector<uint8_t> in(static_cast<size_t>(blockbytes));
  std::vector<int16_t> out(static_cast<size_t>(perblock) * static_cast<size_t>(ch));
  const WIDEPCM_LAYOUT layout = f.layout();
  for (int32_t done = 0; done < t.numsamples;) {
    int32_t n = std::min<int32_t>(perblock, t.numsamples - done);
    // A last short block holds fewer bytes than a whole one.
    const int64_t remaining = d.start + d.bytes - gtell(file);
    const auto bytes =
        static_cast<int32_t>(adpcm ? std::min(blockbytes, remaining) : int64_t{n} * f.framebytes());
    if (gread(file, in.data(), bytes) != bytes) return fail("Couldn't read samples from file.");
    if (f.tag == kFormatImaAdpcm) {
      n = std::min(n, wavima_blockframes(bytes, ch));
      wavima_decodeblock(in.data(), bytes, ch, out.data());
    } else if (f.tag == kFormatMsAdpcm) {
      n = std::min(n, wavms_blockframes(bytes, ch));
      if (!wavms_decodeblock(in.data(), bytes, ch, f.coefs, f.ncoefs, out.data()))
        return fail("Corrupt Microsoft ADPCM block in WAV file.");
    } else {
      const uint32_t w = f.width();
      for (int64_t i = 0; i < int64_t{n} * ch; ++i) {
        const uint8_t* p = in.data() + i * w;
        out[static_cast<size_t>(i)] = widepcm_sample(p, layout);
      }
    }
    if (n <= 0) return fail("Couldn't read samples from file.");
    store(out.data(), n, f, mix, t, done);
    done += n;
    AUREX_progress(static_cast<int>(int64_t{done} * 100 / t.numsamples));
  }
  return 1;
}

// The header, the format body and the data chunk; false after reporting.
bool readall(gfile* file, Riff& r, Format& f, Data& d) {
  if (!readriff(file, r)) return fail(kMsgRead);
  if (const char* message = readformat(file, r, f)) return fail(message);
  if (f.adpcm() && findchunk(file, r, "fact") >= 0) {
    uint8_t b[kChunkHeaderSize + 4];
    if (gread(file, b, sizeof b) == static_cast<int32_t>(sizeof b) && r.num(b + 4, 4) >= 4)
      d.fact = r.num(b + 8, 4);
  }
  if (!finddata(file, r, d)) return false;
  char buf[96];
  if (const char* message = unsupported(f, buf)) return fail(message);
  return true;
}

// A file of a codec left to the movie libraries: true, with the text that names the codec in
// `buf`.
bool bymovie(gfile* file, char (&buf)[96]) {
  Riff r;
  Format f;
  if (!readriff(file, r) || readformat(file, r, f) || isknown(f.tag)) return false;
  const CodecName* c = codecnamed(f.tag);
  if (!c || !c->movie) return false;
  nameunsupported(f.tag, buf);
  return true;
}

}  // namespace

int32_t wave_findchunk(gfile* file, const char id[4]) {
  const int64_t size = gsize(file);
  int64_t at = 12;
  uint8_t chunk[kChunkHeaderSize];
  while (at + kChunkHeaderSize <= size) {
    if (!gseek(file, at) || gread(file, chunk, kChunkHeaderSize) != kChunkHeaderSize) break;
    if (std::memcmp(chunk, id, 4) == 0) {
      gseek(file, at);
      return static_cast<int32_t>(at);
    }
    const int64_t body = ggetle(chunk + 4, 4);
    at += kChunkHeaderSize + body + (body & 1);
  }
  return -1;
}

SABOUT* wave_about() {
  SABOUT* a = AUREX_newabout();
  if (!a) return nullptr;
  const int8_t reps[] = {SREP_S16L_INT, SREP_U8_INT, -1};
  std::memcpy(a->importreps, reps, sizeof reps);
  std::memcpy(a->exportreps, reps, sizeof reps);
  a->elementlimit = 1;
  a->timbrelimit = 1;
  a->formatcode = 2;
  a->caps = SABOUT_CANREAD | SABOUT_CANWRITE;
  std::strcpy(a->shortname, "wave");
  std::strcpy(a->longname, "Microsoft Wave");
  return a;
}

// Every RIFF/WAVE file with a format body is ours, even one whose codec we cannot decode: info
// then names the codec instead of leaving the player with an unknown file. Such a file scores
// low, so that a module that reads what it wraps (MPEG audio in a RIFF, say) still wins it.
int wave_identify(gfile* file) {
  Riff r;
  Format f;
  if (!readriff(file, r) || readformat(file, r, f)) return 0;
  return isknown(f.tag) ? 100 : 1;
}

int wave_open(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int wave_info(SINSTANCE* inst, SINFO** out, int element) {
  *out = nullptr;
  if (element != 0) return fail("An attempt to get info from an element other than 0 was made.");
  if (char codec[96]; bymovie(inst->file, codec)) return quicktime_hostedinfo(inst, out, MOVIE_WAVE, codec);
  Riff r;
  Format f;
  Data d;
  if (!readall(inst->file, r, f, d)) return 0;
  SINFO* info = static_cast<SINFO*>(galloc(sizeof(SINFO)));
  if (!info) return fail("Couldn't allocate memory for an SINFO structure.");
  AUREX_initsinfo(info);
  STIMBRE& t = info->timbres[0];
  t.numchannels = static_cast<int8_t>(f.keep());
  t.samplerate = static_cast<int32_t>(f.rate);
  const int64_t frames = present(f, d);
  t.numsamples = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
  // Everything but 8-bit PCM arrives as 16 bits.
  t.samplerep = f.tag == kFormatPcm && f.bits == 8 && f.engine() ? SREP_U8_INT : SREP_S16L_INT;
  if (d.cut)
    AUREX_warn("The WAV file is cut short: reading the %d sample frames present of %lld announced.",
               t.numsamples, static_cast<long long>(framesof(f, d.announced)));
  if (f.mixdown()) AUREX_warn("The WAV file has %u channels: mixed down to stereo.", f.channels);
  *out = info;
  return 1;
}

int wave_read(SINSTANCE* inst, SINFO* info, int) {
  if (char codec[96]; bymovie(inst->file, codec)) return quicktime_hostedread(inst, info, MOVIE_WAVE, codec);
  STIMBRE& t = info->timbres[0];
  Riff r;
  Format f;
  Data d;
  if (!readall(inst->file, r, f, d)) return 0;
  // The caller's record must still describe this file; never allocate for more than it holds.
  const int64_t frames = present(f, d);
  const int width = f.engine() ? static_cast<int>(f.width()) : 0;
  if (t.numchannels != f.keep() || t.numsamples < 0 || t.numsamples > frames)
    return fail(width == 1   ? "Couldn't read 8-bit samples from file."
                : width == 2 ? "Couldn't read 16-bit samples from file."
                             : "Couldn't read samples from file.");
  AUREX_COMPSTATE* states[AUREX_NUMCOMPSTATES] = {};
  if (!AUREX_alloccompstates(states)) return 0;
  if (t.numsamples > 0 && AUREX_allocsamples(&t) != 0) {
    AUREX_freecompstates(states);
    return 0;
  }
  const int32_t positions[STIMBRE_MAXCHANNELS] = {};
  // A read of which the caller keeps a window reads only the window's bytes, where every frame
  // has the same size.
  int64_t first = 0, count = t.numsamples;
  if (const AUREX_READWINDOW w = aurex_readwindow();
      f.engine() && w.count > 0 && w.first >= 0 && w.first + w.count <= t.numsamples) {
    first = w.first;
    count = w.count;
  }
  int result = 1;
  if (t.numsamples == 0)
    result = 1;
  else if (!gseek(inst->file, d.start + first * f.framebytes()))
    result = fail(kMsgRead);
  else if (!f.engine())
    result = convert(inst->file, f, d, t);
  else
    result =
        isimportsamples(inst->file, positions, 0, static_cast<int32_t>(first), static_cast<int32_t>(count),
                        t.numchannels, width == 1 ? SREP_U8_INT : SREP_S16L_INT, states, t.samples);
  AUREX_freecompstates(states);
  return result;
}

// Releases what the movie libraries held for the instance, if they read it.
int wave_close(SINSTANCE* inst) {
  return quicktime_close(inst);
}

int wave_create(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  if (*out) (*out)->numelements = 0;
  return *out ? 1 : 0;
}

int wave_write(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("WAVE files can only contain element 0.");
  const STIMBRE& t = info->timbres[0];
  int bits;
  if (t.samplerep == SREP_S16L_INT)
    bits = 16;
  else if (t.samplerep == SREP_U8_INT)
    bits = 8;
  else
    return fail("Unsupported bits per sample in Wave exporter.");
  const uint32_t align = static_cast<uint32_t>(t.numchannels) * (bits / 8);
  uint8_t head[kHeaderSize + kFormatBodySize + kChunkHeaderSize] = {};
  // The RIFF size counts everything after its own field in 32 bits.
  if (int64_t{align} * t.numsamples + int64_t{sizeof head} - 8 > int64_t{UINT32_MAX})
    return fail("Sound is too large for this format.");
  AUREX_COMPSTATE* states[AUREX_NUMCOMPSTATES] = {};
  if (!AUREX_alloccompstates(states)) return 0;

  gfile* f = inst->file;
  uint8_t* body = head + kHeaderSize;
  gputle(body, kFormatPcm, 2);
  gputle(body + 2, static_cast<uint32_t>(t.numchannels), 2);
  gputle(body + 4, static_cast<uint32_t>(t.samplerate), 4);
  gputle(body + 8, align * static_cast<uint32_t>(t.samplerate), 4);
  gputle(body + 12, align, 2);
  gputle(body + 14, static_cast<uint32_t>(bits), 2);
  std::memcpy(body + kFormatBodySize, "data", 4);
  gputle(body + kFormatBodySize + 4, align * static_cast<uint32_t>(t.numsamples), 4);
  int result = gseek(f, 0) && gwrite(f, head, sizeof head) == static_cast<int32_t>(sizeof head);
  if (!result) {
    AUREX_seterror("Couldn't write to file stream.");
  } else {
    result = isexportsamples(f, nullptr, 0, t.numsamples, 0, states, nullptr, &t);
    if (result) {
      const int64_t size = gtell(f);
      std::memcpy(head, "RIFF", 4);
      gputle(head + 4, static_cast<uint32_t>(size - 8), 4);
      std::memcpy(head + 8, "WAVEfmt ", 8);
      gputle(head + 16, kFormatBodySize, 4);
      if (!gseek(f, 0) || gwrite(f, head, kHeaderSize) != kHeaderSize)
        result = fail("Couldn't write to file stream.");
      gseek(f, size);
    }
  }
  AUREX_freecompstates(states);
  return result;
}

int wave_wclose(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}
