// AIFF/AIFC reader and writer. Every chunk is found by walking the FORM's chunks; every size the
// file states is checked against the file before it is used. The GSM and MACE sound of AIFC files is
// left to the movie libraries, when installed.
#include "quillon/formats/aiff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quillon/codecs/wavcodecs.h"
#include "quillon/formats/quicktime.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/ahead.h"
#include "quillon/soundcore/samples.h"
#include "quillon/soundcore/widepcm.h"

namespace {

// ---- on-disk facts ------------------------------------------------------------------------

constexpr int kChunkHeader = 8;    // id and big-endian size
constexpr int kCommBody = 18;      // channels, frames, bits, 80-bit rate
constexpr int kAifcCommBody = 38;  // + compression type and the 16-byte name we write
constexpr int kInstBody = 20;      // notes, velocities, gain, sustain and release loops
constexpr int kMarkBody = 34;      // two markers of 8-character names
constexpr int kSsndPrefix = 8;     // offset and block size before the samples
constexpr int kIdentifyMinSize = 50;
constexpr int kPlayForward = 1;                // sustain loop play mode that makes a loop
constexpr char kDviName[] = "DVI 4:1 ADPCM ";  // 14 characters, written as a counted string

// AIFC compression types read; anything else is refused, by name when it is a known one.
enum class Coding { Pcm, PcmLittle, Unsigned, Float, Dvi, Ulaw, Alaw, Ima4 };
struct CompressionType {
  char id[5];
  Coding coding;
  int bits = 0;  // the sample size the type implies; 0: COMM's
};
constexpr CompressionType kCompressions[] = {
    {"NONE", Coding::Pcm},        {"twos", Coding::Pcm},     {"sowt", Coding::PcmLittle},
    {"fl32", Coding::Float},      {"FL32", Coding::Float},   {"fl64", Coding::Float},
    {"FL64", Coding::Float},      {"ADP4", Coding::Dvi},     {"ulaw", Coding::Ulaw},
    {"ULAW", Coding::Ulaw},       {"alaw", Coding::Alaw},    {"ALAW", Coding::Alaw},
    {"ima4", Coding::Ima4},       {"in24", Coding::Pcm, 24}, {"in32", Coding::Pcm, 32},
    {"raw ", Coding::Unsigned, 8}};
struct CompressionName {
  char id[5];
  const char* name;
  bool movie = false;  // read through the movie libraries when they are installed
};
constexpr CompressionName kCompressionNames[] = {{"GSM ", "GSM 6.10", true},  {"agsm", "GSM 6.10", true},
                                                 {"MAC3", "3:1 ADPCM", true}, {"MAC6", "6:1 ADPCM", true},
                                                 {"Qclp", "QCELP"},           {".mp3", "MPEG Layer 3"}};

constexpr const char* kMsgRead = "Couldn't read from file.";
constexpr const char* kMsgCorrupt = "Corrupt AIFF file.";

int fail(const char* message) {
  AUREX_seterror(message);
  return 0;
}

const CompressionType* findcompression(const uint8_t* id) {
  for (const CompressionType& c : kCompressions)
    if (std::memcmp(c.id, id, 4) == 0) return &c;
  return nullptr;
}

const CompressionName* findname(const uint8_t* id) {
  for (const CompressionName& n : kCompressionNames)
    if (std::memcmp(n.id, id, 4) == 0) return &n;
  return nullptr;
}

void nameunsupported(const uint8_t* id, char (&message)[64]) {
  char text[5] = {};
  for (int i = 0; i < 4; ++i) text[i] = id[i] >= 0x20 && id[i] <= 0x7E ? static_cast<char>(id[i]) : '?';
  const CompressionName* n = findname(id);
  std::snprintf(message, sizeof message, "Unsupported AIFC compression (%s)", n ? n->name : text);
}

// The integer part of an 80-bit extended value; -1 for negative values and for values that do not
// fit in 31 bits (no sample rate does).
int64_t extendedrate(const uint8_t* p) {
  const int exponent = static_cast<int>(ggetbe(p, 2) & 0x7FFF) - 16383;
  if ((p[0] & 0x80) || exponent < 0 || exponent > 30) return -1;
  return ggetbe(p + 2, 4) >> (31 - exponent);
}

void putextended(uint8_t* p, int32_t rate) {
  std::memset(p, 0, 10);
  if (rate <= 0) return;
  int k = 31;
  while (!(static_cast<uint32_t>(rate) >> k)) --k;
  gputbe(p, static_cast<uint32_t>(16383 + k), 2);
  gputbe(p + 2, static_cast<uint32_t>(rate) << (31 - k), 4);
}

// ---- reading ------------------------------------------------------------------------------

struct Comm {
  bool found = false;
  int channels = 0;
  uint32_t frames = 0;  // IMA packets: packets of each channel
  int bits = 0;
  int64_t rate = 0;
  Coding coding = Coding::Pcm;
};

// What a walk of the FORM found.
struct Scan {
  Scan(gfile* file, int64_t at) : f(file), base(at), filesize(gsize(file)) {}
  gfile* f;
  int64_t base;
  int64_t filesize;
  bool aifc = false;
  Comm comm;
  int64_t ssnd = -1;  // file offset of the SSND body
  int64_t ssndsize = 0;
  int sustainmode = 0, beginid = -1, endid = -1;
  std::vector<uint8_t> marks;

  bool readat(int64_t at, void* dst, int64_t n) {
    return at >= 0 && n >= 0 && at + n <= filesize && gseek(f, at) &&
           gread(f, dst, static_cast<int32_t>(n)) == n;
  }
};

bool parsecomm(Scan& s, int64_t at, int64_t size) {
  uint8_t b[kCommBody + 4];
  const int want = s.aifc ? kCommBody + 4 : kCommBody;
  if (size < want || !s.readat(at, b, want)) return fail(kMsgCorrupt);
  Comm& c = s.comm;
  c.found = true;
  c.channels = static_cast<int>(ggetbe(b, 2));
  c.frames = ggetbe(b + 2, 4);
  c.bits = static_cast<int>(ggetbe(b + 6, 2));
  c.rate = extendedrate(b + 8);
  if (s.aifc) {
    const CompressionType* type = findcompression(b + kCommBody);
    if (!type) {
      char message[64];
      nameunsupported(b + kCommBody, message);
      return fail(message);
    }
    c.coding = type->coding;
    if (type->bits) c.bits = type->bits;
  }
  return true;
}

// Walks the chunks of the FORM at s.base. With `info`, also takes in the user data, the sustain
// loop and the markers; otherwise stops at SSND.
bool walk(Scan& s, SINFO* info) {
  uint8_t h[12];
  if (!s.readat(s.base, h, 12)) return fail(kMsgRead);
  if (std::memcmp(h, "FORM", 4) != 0) return fail("Not an AIFF or AIFC file.");
  s.aifc = std::memcmp(h + 8, "AIFC", 4) == 0;
  if (!s.aifc && std::memcmp(h + 8, "AIFF", 4) != 0) return fail("Not an AIFF or AIFC file.");
  const int64_t formsize = ggetbe(h + 4, 4);
  for (int64_t consumed = 4; consumed < formsize;) {
    const int64_t at = s.base + kChunkHeader + consumed;
    uint8_t ch[kChunkHeader];
    if (!s.readat(at, ch, kChunkHeader)) break;  // a FORM size past the end: the chunks stop here
    const int64_t size = ggetbe(ch + 4, 4);
    const int64_t body = at + kChunkHeader;
    const bool inside = body + size <= s.filesize;
    if (size == 0) {
      // Tag writers leave empty chunks behind; they hold nothing, so they are passed over.
      consumed += kChunkHeader;
      continue;
    }
    if (std::memcmp(ch, "COMM", 4) == 0) {
      if (!inside) return fail(kMsgCorrupt);
      if (!parsecomm(s, body, size)) return false;
      if (!info && s.ssnd >= 0) return true;
    } else if (std::memcmp(ch, "SSND", 4) == 0) {
      // A file cut short keeps the sound it still holds.
      const int64_t held = std::min(size, s.filesize - body);
      if (held < kSsndPrefix) return fail(kMsgCorrupt);
      s.ssnd = body;
      s.ssndsize = held;
      if (!info && s.comm.found) return true;
    } else if (info && std::memcmp(ch, "APPL", 4) == 0) {
      if (!inside) return fail(kMsgCorrupt);
      if (size >= 4) {
        auto* data = static_cast<uint8_t*>(galloc(static_cast<int32_t>(size)));
        if (!data) return fail("Couldn't allocate memory for an application (user) chunk.");
        const bool ok = s.readat(body, data, size);
        if (ok && std::memcmp(data, "User", 4) == 0)
          AUREX_adduserdata(&info->timbres[0], static_cast<int32_t>(size), data);
        gfree(data);
        if (!ok) return fail(kMsgRead);
      }
    } else if (info && std::memcmp(ch, "INST", 4) == 0) {
      uint8_t b[kInstBody];
      if (size < kInstBody || !s.readat(body, b, kInstBody)) return fail(kMsgCorrupt);
      s.sustainmode = static_cast<int>(ggetbe(b + 8, 2));
      s.beginid = static_cast<int>(ggetbe(b + 10, 2));
      s.endid = static_cast<int>(ggetbe(b + 12, 2));
    } else if (info && std::memcmp(ch, "MARK", 4) == 0) {
      if (!inside) return fail(kMsgCorrupt);
      s.marks.resize(static_cast<size_t>(size));
      if (!s.readat(body, s.marks.data(), size)) return fail(kMsgRead);
    }
    consumed += kChunkHeader + size + (size & 1);
  }
  return true;
}

// The positions of the sustain loop's two markers, when the loop plays forward and both exist.
bool findloop(const Scan& s, int64_t& begin, int64_t& end) {
  if (s.marks.size() < 2 || s.sustainmode != kPlayForward) return false;
  const uint8_t* p = s.marks.data();
  const size_t size = s.marks.size();
  const size_t count = ggetbe(p, 2);
  bool hasbegin = false, hasend = false;
  size_t at = 2;
  for (size_t i = 0; i < count && at + 7 <= size; ++i) {
    const int id = static_cast<int>(ggetbe(p + at, 2));
    const int64_t pos = ggetbe(p + at + 2, 4);
    if (id == s.beginid && !hasbegin) begin = pos, hasbegin = true;
    if (id == s.endid && !hasend) end = pos, hasend = true;
    const size_t name = p[at + 6];
    at += 7 + name + (name % 2 == 0);  // each counted name takes an even number of bytes
  }
  return hasbegin && hasend;
}

// The representation the reader delivers, and how the file stores it.
struct Storage {
  int rep;
  bool engine;  // read by the sample engine as `rep`; otherwise converted as it is read
  WIDEPCM_LAYOUT layout;
  bool packets = false;  // IMA packets, decoded here
};

bool storage(const Comm& c, Storage& out) {
  if (c.coding == Coding::Dvi) {
    out = {SREP_DVI_INT, true, {}};
    return true;
  }
  if (c.coding == Coding::Ima4) {
    out = {SREP_S16B_INT, false, {}, true};
    return true;
  }
  if (c.coding == Coding::Ulaw || c.coding == Coding::Alaw) {
    // One byte a code, whatever the sample size field says.
    out.layout = {1, false, false, false, c.channels, c.coding == Coding::Ulaw ? WIDEPCM_ULAW : WIDEPCM_ALAW};
    out.engine = false;
    out.rep = SREP_S16B_INT;
    return true;
  }
  if (c.bits < 8 || c.bits > 32 || (c.coding == Coding::Float && c.bits != 32)) {
    if (!(c.coding == Coding::Float && c.bits == 64))
      return fail("Unsupported bitspersample in AIFF importer.");
  }
  const int width = (c.bits + 7) / 8;
  const bool little = c.coding == Coding::PcmLittle;
  const bool offset = c.coding == Coding::Unsigned;
  out.layout = {width, c.coding == Coding::Float, !little, offset, c.channels, WIDEPCM_LINEAR};
  out.engine = c.coding != Coding::Float && !offset && width <= 2;
  // Narrower samples sit in the top bits of their container, so a 12-bit file reads as 16 bits.
  out.rep = width == 1 ? SREP_S8_INT : little ? SREP_S16L_INT : SREP_S16B_INT;
  return true;
}

int64_t databytes(int rep, int64_t frames, int channels) {
  switch (rep) {
    case SREP_DVI_INT:
      return (frames * channels + 1) / 2;
    case SREP_S8_INT:
      return frames * channels;
    default:
      return frames * channels * 2;
  }
}

// Frames of the sound that COMM announces.
int64_t announced(const Comm& c) {
  return c.coding == Coding::Ima4 ? int64_t{c.frames} * QTIMA_PACKETFRAMES : c.frames;
}

// Frames that `bytes` of sample data hold for a timbre of `channels`.
int64_t heldframes(const Storage& st, int64_t bytes, int channels) {
  if (st.packets) return bytes / (int64_t{QTIMA_PACKETBYTES} * channels) * QTIMA_PACKETFRAMES;
  if (!st.engine) return bytes / (int64_t{st.layout.width} * st.layout.channels);
  if (st.rep == SREP_DVI_INT) return bytes * 2 / channels;
  return bytes / ((st.rep == SREP_S8_INT ? 1 : 2) * int64_t{channels});
}

// Decodes the IMA packets of `ch` channels at the file's position into every frame of the timbre.
bool readpackets(gfile* file, int ch, STIMBRE& t) {
  constexpr int32_t kPacketsAtOnce = 256;
  if (ch > STIMBRE_MAXCHANNELS) return fail("Unsupported number of channels in AIFF importer.");
  std::vector<uint8_t> in(static_cast<size_t>(kPacketsAtOnce) * QTIMA_PACKETBYTES * ch);
  int16_t out[QTIMA_PACKETFRAMES * STIMBRE_MAXCHANNELS];
  DVI_STATE states[STIMBRE_MAXCHANNELS] = {};
  for (int32_t done = 0; done < t.numsamples;) {
    const int32_t packets = std::min<int32_t>(
        kPacketsAtOnce, (t.numsamples - done + QTIMA_PACKETFRAMES - 1) / QTIMA_PACKETFRAMES);
    const int32_t bytes = packets * QTIMA_PACKETBYTES * ch;
    if (gread(file, in.data(), bytes) != bytes) return fail("Couldn't read samples from file.");
    for (int32_t p = 0; p < packets; ++p) {
      qtima_decodepackets(in.data() + static_cast<size_t>(p) * QTIMA_PACKETBYTES * ch, ch, states, out);
      const int32_t n = std::min(QTIMA_PACKETFRAMES, t.numsamples - done);
      for (int32_t i = 0; i < n; ++i)
        for (int c = 0; c < t.numchannels; ++c) t.samples[c][done + i] = out[i * ch + c];
      done += n;
    }
    AUREX_progress(static_cast<int>(int64_t{done} * 100 / t.numsamples));
  }
  return true;
}

// The compression type of an AIFC file's COMM chunk; false when the file is no AIFC file or has no
// such chunk.
bool aifctype(Scan& s, uint8_t (&type)[4]) {
  uint8_t h[12];
  if (!s.readat(0, h, 12) || std::memcmp(h, "FORM", 4) != 0 || std::memcmp(h + 8, "AIFC", 4) != 0)
    return false;
  const int64_t formsize = ggetbe(h + 4, 4);
  for (int64_t consumed = 4; consumed < formsize;) {
    const int64_t at = kChunkHeader + consumed;
    uint8_t ch[kChunkHeader];
    if (!s.readat(at, ch, kChunkHeader)) return false;
    const int64_t size = ggetbe(ch + 4, 4);
    if (std::memcmp(ch, "COMM", 4) == 0) return s.readat(at + kChunkHeader + kCommBody, type, 4);
    consumed += kChunkHeader + size + (size & 1);
  }
  return false;
}

// A file of a codec left to the movie libraries: true, with the text that names the codec.
bool bymovie(gfile* file, char (&message)[64]) {
  Scan s(file, 0);
  uint8_t type[4];
  if (!aifctype(s, type)) return false;
  const CompressionName* n = findname(type);
  if (!n || !n->movie) return false;
  nameunsupported(type, message);
  return true;
}

}  // namespace

int aiff_infoat(gfile* file, int32_t base, SINFO** out) {
  *out = nullptr;
  SINFO* info = AUREX_newsinfo();
  if (!info) return fail("Couldn't allocate memory for an SINFO structure.");
  Scan s(file, base);
  Storage st{};
  int64_t begin = 0, end = 0;
  const char* message = nullptr;
  if (!walk(s, info)) {
    message = "";
  } else if (!s.comm.found) {
    message = "Couldn't find the COMM chunk.";
  } else if (!storage(s.comm, st)) {
    message = "";
  } else if (s.comm.channels < 1 || s.comm.channels > STIMBRE_MAXCHANNELS) {
    message = "Unsupported number of channels in AIFF importer.";
  } else if (!sinfo_rateinrange(s.comm.rate)) {
    message = "Unsupported sample rate in AIFF importer.";
  } else if (announced(s.comm) > INT32_MAX) {
    message = kMsgCorrupt;
  } else if (findloop(s, begin, end) && end > begin && (begin < 0 || end > announced(s.comm))) {
    message = "AIFF loop marker lies outside the sound.";
  }
  if (message) {
    if (*message) AUREX_seterror(message);
    AUREX_freesinfo(info);
    return 0;
  }
  STIMBRE& t = info->timbres[0];
  t.numchannels = static_cast<int8_t>(s.comm.channels);
  t.numsamples = static_cast<int32_t>(announced(s.comm));
  t.samplerate = static_cast<int32_t>(s.comm.rate);
  t.samplerep = static_cast<int8_t>(st.rep);
  // An empty or backward loop plays nothing: the sound is read without it.
  if (findloop(s, begin, end) && end > begin) {
    t.loopstart = static_cast<int32_t>(begin);
    t.loopend = static_cast<int32_t>(end - 1);
  }
  if (s.ssnd >= 0) {
    const int64_t held = heldframes(st, s.ssndsize - kSsndPrefix, t.numchannels);
    if (held < t.numsamples) {
      AUREX_warn("The AIFF file is cut short: reading the %lld sample frames present of %d announced.",
                 static_cast<long long>(held), t.numsamples);
      t.numsamples = static_cast<int32_t>(held);
      if (t.loopstart >= t.numsamples) t.loopstart = t.loopend = -1;
      if (t.loopend >= t.numsamples) t.loopend = t.numsamples - 1;
    }
  }
  *out = info;
  return 1;
}

int aiff_readat(gfile* file, int32_t base, SINFO* info) {
  STIMBRE& t = info->timbres[0];
  Scan s(file, base);
  Storage st{};
  if (!walk(s, nullptr)) return 0;
  if (!s.comm.found) return fail("Couldn't find the COMM chunk.");
  if (!storage(s.comm, st)) return 0;
  if (s.ssnd < 0) return fail("Couldn't find the SSND chunk.");
  if (t.numchannels < 1 || t.numchannels > s.comm.channels || t.numsamples < 0)
    return fail("Unsupported sample import format.");
  // The sample count is only a claim: never allocate for more than the SSND chunk holds.
  const int64_t need = st.packets ? (int64_t{t.numsamples} + QTIMA_PACKETFRAMES - 1) / QTIMA_PACKETFRAMES *
                                        QTIMA_PACKETBYTES * s.comm.channels
                       : st.engine ? databytes(st.rep, t.numsamples, t.numchannels)
                                   : int64_t{t.numsamples} * st.layout.width * st.layout.channels;
  if (need > s.ssndsize - kSsndPrefix) {
    return fail(st.rep == SREP_DVI_INT  ? "Couldn't read DVI samples."
                : st.rep == SREP_S8_INT ? "Couldn't read 8-bit samples from file."
                                        : "Couldn't read 16-bit samples from file.");
  }
  AUREX_COMPSTATE* states[AUREX_NUMCOMPSTATES] = {};
  if (!AUREX_alloccompstates(states)) return 0;
  int ok = t.numsamples == 0 || AUREX_allocsamples(&t) == 0;
  if (ok && t.numsamples > 0) {
    const int32_t positions[STIMBRE_MAXCHANNELS] = {static_cast<int32_t>(s.ssnd + kSsndPrefix)};
    // A read of which the caller keeps a window reads only the window's bytes, where every frame has
    // the same size (the file alone: a bank's reads keep their sounds whole).
    const AUREX_READWINDOW w = base == 0 ? aurex_readwindow() : AUREX_READWINDOW{0, 0};
    const bool windowed = st.engine && st.rep != SREP_DVI_INT && w.count > 0 && w.first >= 0 &&
                          w.first + w.count <= t.numsamples;
    if (st.packets)
      ok = gseek(file, positions[0]) && readpackets(file, s.comm.channels, t);
    else if (windowed)
      ok = gseek(file, positions[0] + databytes(st.rep, w.first, t.numchannels)) &&
           isimportsamples(file, nullptr, 0, static_cast<int32_t>(w.first), static_cast<int32_t>(w.count),
                           t.numchannels, st.rep, states, t.samples);
    else if (st.engine)
      ok = isimportsamples(file, positions, 0, 0, t.numsamples, t.numchannels, st.rep, states, t.samples);
    else
      ok = gseek(file, positions[0]) && widepcm_read(file, st.layout, t);
  }
  AUREX_freecompstates(states);
  return ok;
}

SABOUT* aiff_about() {
  SABOUT* a = AUREX_newabout();
  if (!a) return nullptr;
  const int8_t importreps[] = {SREP_S16B_INT, SREP_S8_INT, SREP_DVI_INT, SREP_S16L_INT, -1};
  const int8_t exportreps[] = {SREP_S16B_INT, SREP_S8_INT, SREP_DVI_INT, -1};
  std::memcpy(a->importreps, importreps, sizeof importreps);
  std::memcpy(a->exportreps, exportreps, sizeof exportreps);
  a->elementlimit = 1;
  a->timbrelimit = 1;
  a->formatcode = 2;
  a->caps = 0x00422003;
  std::strcpy(a->shortname, "aiff");
  std::strcpy(a->longname, "Apple AIFF/AIFC");
  return a;
}

int aiff_identify(gfile* file) {
  Scan s(file, 0);
  uint8_t h[12];
  if (s.filesize < kIdentifyMinSize || !s.readat(0, h, 12) || std::memcmp(h, "FORM", 4) != 0) return 0;
  if (std::memcmp(h + 8, "AIFF", 4) == 0) return 100;
  uint8_t type[4];
  // Every compression type is AIFC, and info names the ones that cannot be read; those score low,
  // so that a module that reads them would still win the file.
  return aifctype(s, type) ? (findcompression(type) ? 100 : 1) : 0;
}

int aiff_open(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int aiff_info(SINSTANCE* inst, SINFO** out, int element) {
  *out = nullptr;
  if (element != 0) return fail("An attempt to get info from a patch element other than 0 was made.");
  if (char codec[64]; bymovie(inst->file, codec)) return quicktime_hostedinfo(inst, out, MOVIE_AIFF, codec);
  return aiff_infoat(inst->file, 0, out);
}

int aiff_read(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("An attempt to read from a patch element other than 0 was made.");
  if (char codec[64]; bymovie(inst->file, codec)) return quicktime_hostedread(inst, info, MOVIE_AIFF, codec);
  return aiff_readat(inst->file, 0, info);
}

// Releases what the movie libraries held for the instance, if they read it.
int aiff_close(SINSTANCE* inst) {
  return quicktime_close(inst);
}

int aiff_create(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int aiff_write(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("AIFF/C files can only contain element 0.");
  const STIMBRE& t = info->timbres[0];
  const int rep = t.samplerep;
  if (rep != SREP_S16B_INT && rep != SREP_S8_INT && rep != SREP_DVI_INT)
    return fail("Unsupported samplerep in AIFF exporter.");
  if (rep == SREP_DVI_INT && t.numchannels > 2) return fail("DVI exporter cannot handle this numchannels.");
  if (t.numsamples < 0 || t.numchannels < 1) return fail("Unsupported samplerep in AIFF exporter.");
  const bool aifc = rep == SREP_DVI_INT;
  // A loop reaching past the sound ends with it; one that starts past it is left out, so that
  // every file written here reads back.
  const int64_t loopend = std::min<int64_t>(t.loopend, int64_t{t.numsamples} - 1);
  const bool loop = t.loopstart >= 0 && t.loopend > 0 && t.loopstart <= loopend;
  const int64_t data = databytes(rep, t.numsamples, t.numchannels);
  const int64_t form = (aifc ? 94 : 74) + (loop ? kChunkHeader + kMarkBody : 0) + data + (data & 1);
  if (form > INT32_MAX) return fail("Sound is too large for this format.");

  std::vector<uint8_t> h;
  const auto text = [&h](const char* s, size_t n) { h.insert(h.end(), s, s + n); };
  const auto chunk = [&h, &text](const char* id, uint32_t size) {
    text(id, 4);
    h.resize(h.size() + 4);
    gputbe(&h[h.size() - 4], size, 4);
  };
  const auto be = [&h](uint32_t v, int n) {
    h.resize(h.size() + n);
    gputbe(&h[h.size() - n], v, n);
  };
  chunk("FORM", static_cast<uint32_t>(form));
  text(aifc ? "AIFC" : "AIFF", 4);
  chunk("COMM", aifc ? kAifcCommBody : kCommBody);
  be(static_cast<uint32_t>(t.numchannels), 2);
  be(static_cast<uint32_t>(t.numsamples), 4);
  be(rep == SREP_S8_INT ? 8 : 16, 2);
  h.resize(h.size() + 10);
  putextended(&h[h.size() - 10], t.samplerate);
  if (aifc) {
    text("ADP4", 4);
    h.push_back(static_cast<uint8_t>(sizeof kDviName - 1));
    text(kDviName, sizeof kDviName - 1);
    h.push_back(0);
  }
  chunk("INST", kInstBody);
  for (int8_t b :
       {t.rootnote, static_cast<int8_t>(t.detune), t.lownote, t.highnote, t.lowvelocity, t.highvelocity})
    h.push_back(static_cast<uint8_t>(b));
  be(0, 2);  // gain
  for (uint32_t v : {loop ? 1u : 0u, loop ? 1u : 0u, loop ? 2u : 0u, 0u, 0u, 0u}) be(v, 2);
  if (loop) {
    chunk("MARK", kMarkBody);
    be(2, 2);
    const std::pair<uint32_t, const char*> marks[] = {{static_cast<uint32_t>(t.loopstart), "beg loop"},
                                                      {static_cast<uint32_t>(loopend) + 1, "end loop"}};
    for (uint16_t id = 1; const auto& [pos, name] : marks) {
      be(id++, 2);
      be(pos, 4);
      h.push_back(8);
      text(name, 8);
      h.push_back(0);
    }
  }
  chunk("SSND", static_cast<uint32_t>(data + kSsndPrefix));
  be(0, 4);
  be(0, 4);

  gfile* f = inst->file;
  if (!gseek(f, 0) || gwrite(f, h.data(), static_cast<int32_t>(h.size())) != static_cast<int32_t>(h.size()))
    return fail("Couldn't write to file stream.");
  AUREX_COMPSTATE* states[AUREX_NUMCOMPSTATES] = {};
  if (!AUREX_alloccompstates(states)) return 0;
  int result = isexportsamples(f, nullptr, 0, t.numsamples, 0, states, nullptr, &t);
  AUREX_freecompstates(states);
  const uint8_t pad = 0;
  if (result && (data & 1) && gwrite(f, &pad, 1) != 1) result = fail("Couldn't write to file stream.");
  return result;
}

int aiff_wclose(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}
