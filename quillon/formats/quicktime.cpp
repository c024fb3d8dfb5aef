// The QuickTime module, and the WebM/Matroska, Windows Media and AAC modules that read the same way,
// as do the Wave and AIFF modules for the codecs they leave to the movie libraries.
// The movie's sound goes through a temporary WAVE file, as the QuickTime module always worked, but
// that file lives in the user's private temporary folder under a fresh name and is removed as soon
// as it is open, on every path.
#include "quillon/formats/quicktime.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "quillon/formats/aac.h"
#include "quillon/formats/moviebind.h"
#include "quillon/formats/wave.h"
#include "quillon/formats/webm.h"
#include "quillon/formats/wma.h"
#include "quillon/platform/tempfolder.h"
#include "quillon/runtime/diag.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/samples.h"

namespace {

// SINSTANCE::priv slots: the binding is held by this instance; the decoded sound (an open, already
// removed WAVE file) and its frames.
enum : int { kPrivInitialised = 0, kPrivWave = 1, kPrivFrames = 2 };
// A decoded sound this much shorter than the container announces was cut short: more than any
// codec's priming and padding.
constexpr int64_t kShortFrames = 4096;
constexpr const char* kMsgInit =
    "The movie library could not be initialised. Please install the movie run-time libraries (the "
    "Debian packages libavformat59, libavcodec59 and libswresample4, which come with ffmpeg).";

int fail(const char* message) {
  AUREX_seterror(message);
  return 0;
}

// What differs between the modules: the container and the texts that name it.
struct Kind {
  MOVIE_CONTAINER container;
  const char* load;
  const char* codec;
  const char* noinfo;
  const char* rate;
  const char* notracks;
  const char* shortened = "The movie's sound track ends after %lld of the %lld frames it announces.";
};
constexpr Kind kQuicktime = {MOVIE_QUICKTIME,
                             "Could not load Quicktime movie data",
                             "Unrecognized audio format in Quicktime Movie",
                             "Could not find audio info in Quicktime movie",
                             "Unsupported sample rate in Quicktime importer.",
                             "Could not read tracks from Quicktime movie"};
constexpr Kind kMatroska = {MOVIE_MATROSKA,
                            "Could not load WebM/Matroska data",
                            "Unrecognized audio format in WebM/Matroska file",
                            "Could not find audio info in WebM/Matroska file",
                            "Unsupported sample rate in WebM/Matroska importer.",
                            "Could not read tracks from WebM/Matroska file"};
constexpr Kind kWindowsMedia = {MOVIE_WINDOWSMEDIA,
                                "Could not load Windows Media data",
                                "Unrecognized audio format in Windows Media file",
                                "Could not find audio info in Windows Media file",
                                "Unsupported sample rate in Windows Media importer.",
                                "Could not read tracks from Windows Media file"};
constexpr Kind kAdts = {MOVIE_ADTS,
                        "Could not load AAC data",
                        "Unrecognized audio format in AAC file",
                        "Could not find audio info in AAC file",
                        "Unsupported sample rate in AAC importer.",
                        "Could not read tracks from AAC file"};

bool atomis(const uint8_t* atom, const char* type) {
  return std::memcmp(atom + 4, type, 4) == 0;
}

// A WAVE or AIFC file of a codec its own module leaves to the binding; `codec` names it.
Kind hostedkind(MOVIE_CONTAINER container, const char* codec) {
  if (container == MOVIE_AIFF)
    return {MOVIE_AIFF,
            "Corrupt AIFF file.",
            codec,
            "Couldn't find the COMM chunk.",
            "Unsupported sample rate in AIFF importer.",
            "Couldn't find the SSND chunk.",
            "The AIFF file is cut short: reading the %lld sample frames present of %lld announced."};
  return {MOVIE_WAVE,
          "Couldn't read from file.",
          codec,
          "Could not find audio info in WAV file",
          "Unsupported sample rate in Wave importer.",
          "Couldn't find data chunk.",
          "The WAV file is cut short: reading the %lld sample frames present of %lld announced."};
}

// The binding, opened once per instance and released by close.
bool initialise(SINSTANCE* inst) {
  if (inst->priv[kPrivInitialised]) return true;
  if (movie_init() != MOVIE_OK) return false;
  inst->priv[kPrivInitialised] = 1;
  return true;
}

// An open movie for the length of one call.
struct Movie {
  MOVIE* m = nullptr;
  ~Movie() { movie_close(m); }
};

// Decodes the movie's sound once per instance into a WAVE file in the user's private temporary
// folder, removed as soon as it is open. A sound shorter than announced is read as far as it goes,
// and said so. False with the last error set.
bool decoded(SINSTANCE* inst, MOVIE* movie, const MOVIE_SOUND& sound, const Kind& kind) {
  if (inst->priv[kPrivWave]) return true;
  const std::string folder = platform_privatetempfolder();
  std::string name = folder + "arxqtime.XXXXXX";
  const int fd = folder.empty() ? -1 : mkstemp(name.data());
  if (fd < 0) return fail("could not obtain sound media");
  int64_t frames = 0;
  const int converted = movie_towave(movie, fd, &frames);
  close(fd);
  gfile* wave = converted == MOVIE_OK ? gopen(name.c_str()) : nullptr;
  unlink(name.c_str());  // the open file stays readable; nothing is left behind
  if (!wave) {
    AUREX_seterror(converted == MOVIE_ERR_CHANGES
                       ? "The sound track changes its channel count, sample format or rate midway."
                       : "could not obtain sound media");
    return false;
  }
  if (frames > 0 && frames < sound.frames - kShortFrames)
    AUREX_warn(kind.shortened, static_cast<long long>(frames), static_cast<long long>(sound.frames));
  inst->priv[kPrivWave] = reinterpret_cast<intptr_t>(wave);
  inst->priv[kPrivFrames] = static_cast<intptr_t>(frames);
  return true;
}

// A WAVE or AIFC file of a codec left to the binding: without the libraries it stays a codec this
// program does not read, named with what would read it.
bool hostedinitialise(SINSTANCE* inst, const char* codec) {
  if (initialise(inst)) return true;
  AUREX_seterrorf(
      "%s: it is read through the movie run-time libraries, which could not be loaded (the "
      "Debian packages libavformat59, libavcodec59 and libswresample4, which come with ffmpeg).",
      codec);
  return false;
}

int movieinfo(SINSTANCE* inst, SINFO** out, int element, const Kind& kind);
int movieread(SINSTANCE* inst, SINFO* info, int element, const Kind& kind);

}  // namespace

SABOUT* quicktime_about() {
  SABOUT* a = AUREX_newabout();
  if (!a) return nullptr;
  a->exportreps[0] = -1;
  const int8_t reps[] = {SREP_S16B_INT, SREP_S8_INT, SREP_S16L_INT, -1};
  std::memcpy(a->importreps, reps, sizeof reps);
  a->elementlimit = 1;
  a->timbrelimit = 1;
  a->formatcode = 2;
  a->caps = SABOUT_CANREAD;
  std::strcpy(a->shortname, "quicktime");
  std::strcpy(a->longname, "Quicktime Movie");
  return a;
}

// The movie's first atom must be its data or its description. Beyond the old rule (one "wide"
// atom may come first), the leading atoms of today's files ("ftyp", "free", "skip") are stepped
// over too, as every .mp4 and .m4a begins with "ftyp".
int quicktime_identify(gfile* file) {
  constexpr int kMaxLeadingAtoms = 8;
  const int64_t size = gsize(file);
  int64_t at = 0;
  for (int i = 0; i < kMaxLeadingAtoms && at + 8 <= size; ++i) {
    uint8_t atom[8];
    if (!gseek(file, at) || gread(file, atom, 8) != 8) return 0;
    if (atomis(atom, "mdat") || atomis(atom, "moov")) return 100;
    const bool leading =
        atomis(atom, "ftyp") || atomis(atom, "wide") || atomis(atom, "free") || atomis(atom, "skip");
    const int64_t length = ggetbe(atom, 4);
    if (!leading || length < 8) return 0;
    at += length;
  }
  return 0;
}

int quicktime_open(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int quicktime_info(SINSTANCE* inst, SINFO** out, int element) {
  return movieinfo(inst, out, element, kQuicktime);
}

int quicktime_read(SINSTANCE* inst, SINFO* info, int element) {
  return movieread(inst, info, element, kQuicktime);
}

int quicktime_close(SINSTANCE* inst) {
  if (inst && inst->priv[kPrivWave]) gclose(reinterpret_cast<gfile*>(inst->priv[kPrivWave]));
  if (inst && inst->priv[kPrivInitialised]) movie_release();
  return AUREX_freeinstance(inst);
}

SABOUT* webm_about() {
  SABOUT* a = quicktime_about();
  if (!a) return nullptr;
  std::strcpy(a->shortname, "webm");
  std::strcpy(a->longname, "WebM/Matroska audio");
  return a;
}

// An EBML header that names its document type: "webm" or "matroska".
int webm_identify(gfile* file) {
  constexpr uint8_t kEbml[4] = {0x1A, 0x45, 0xDF, 0xA3};
  uint8_t head[64] = {};
  const int32_t n = gseek(file, 0) ? gread(file, head, sizeof head) : 0;
  if (n < 8 || std::memcmp(head, kEbml, 4) != 0) return 0;
  // The DocType element: its ID, a one-byte size and the name.
  for (int32_t i = 4; i + 3 <= n; ++i) {
    if (head[i] != 0x42 || head[i + 1] != 0x82) continue;
    const int32_t length = head[i + 2] & 0x7F, at = i + 3;
    if (!(head[i + 2] & 0x80) || at + length > n) return 0;
    const std::string type(reinterpret_cast<const char*>(head + at), static_cast<size_t>(length));
    return type == "webm" || type == "matroska" ? 100 : 0;
  }
  return 0;
}

int webm_info(SINSTANCE* inst, SINFO** out, int element) {
  return movieinfo(inst, out, element, kMatroska);
}

int webm_read(SINSTANCE* inst, SINFO* info, int element) {
  return movieread(inst, info, element, kMatroska);
}

SABOUT* wma_about() {
  SABOUT* a = quicktime_about();
  if (!a) return nullptr;
  std::strcpy(a->shortname, "wma");
  std::strcpy(a->longname, "Windows Media Audio");
  return a;
}

// The header object's identifier opens every Windows Media file.
int wma_identify(gfile* file) {
  constexpr uint8_t kHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  uint8_t head[16];
  return gseek(file, 0) && gread(file, head, 16) == 16 && std::memcmp(head, kHeader, 16) == 0 ? 100 : 0;
}

int wma_info(SINSTANCE* inst, SINFO** out, int element) {
  return movieinfo(inst, out, element, kWindowsMedia);
}

int wma_read(SINSTANCE* inst, SINFO* info, int element) {
  return movieread(inst, info, element, kWindowsMedia);
}

SABOUT* aac_about() {
  SABOUT* a = quicktime_about();
  if (!a) return nullptr;
  std::strcpy(a->shortname, "aac");
  std::strcpy(a->longname, "ADTS AAC");
  return a;
}

// Three ADTS frames in a row, of one rate and channel layout, each starting where the one before
// says it ends; an ID3v2 tag may come first.
int aac_identify(gfile* file) {
  constexpr int kFrames = 3;
  constexpr int kId3Header = 10;
  constexpr int kAdtsHeader = 7;
  uint8_t h[kId3Header];
  int64_t at = 0;
  if (gseek(file, 0) && gread(file, h, kId3Header) == kId3Header && std::memcmp(h, "ID3", 3) == 0)
    at = kId3Header + ((h[6] & 0x7F) << 21 | (h[7] & 0x7F) << 14 | (h[8] & 0x7F) << 7 | (h[9] & 0x7F)) +
         (h[5] & 0x10 ? kId3Header : 0);
  int layout = -1;
  for (int i = 0; i < kFrames; ++i) {
    uint8_t f[kAdtsHeader];
    if (!gseek(file, at) || gread(file, f, kAdtsHeader) != kAdtsHeader) return 0;
    // Sync, layer 0, a rate index below 13, and a length that holds the header.
    if (f[0] != 0xFF || (f[1] & 0xF6) != 0xF0 || ((f[2] >> 2) & 0x0F) >= 13) return 0;
    const int here = (f[2] & 0x3C) << 8 | (f[2] & 0x01) << 2 | f[3] >> 6;
    const int length = (f[3] & 0x03) << 11 | f[4] << 3 | f[5] >> 5;
    if (length < kAdtsHeader || (layout >= 0 && here != layout)) return 0;
    layout = here;
    at += length;
  }
  return 100;
}

int aac_info(SINSTANCE* inst, SINFO** out, int element) {
  return movieinfo(inst, out, element, kAdts);
}

int aac_read(SINSTANCE* inst, SINFO* info, int element) {
  return movieread(inst, info, element, kAdts);
}

int quicktime_hostedinfo(SINSTANCE* inst, SINFO** out, MOVIE_CONTAINER container, const char* codec) {
  *out = nullptr;
  return hostedinitialise(inst, codec) ? movieinfo(inst, out, 0, hostedkind(container, codec)) : 0;
}

int quicktime_hostedread(SINSTANCE* inst, SINFO* info, MOVIE_CONTAINER container, const char* codec) {
  return hostedinitialise(inst, codec) ? movieread(inst, info, 0, hostedkind(container, codec)) : 0;
}

namespace {

int movieinfo(SINSTANCE* inst, SINFO** out, int element, const Kind& kind) {
  *out = nullptr;
  if (element != 0) return fail("An attempt to get info from a patch element other than 0 was made.");
  if (!initialise(inst)) return fail(kMsgInit);
  Movie movie;
  if (movie_open(inst->file, kind.container, &movie.m) != MOVIE_OK) return fail(kind.load);
  MOVIE_SOUND sound{};
  const int r = movie_sound(movie.m, &sound);
  if (r == MOVIE_ERR_CODEC) return fail(kind.codec);
  if (r != MOVIE_OK) return fail(kind.noinfo);
  if (sound.channels < 1) return fail("Could not parse sound header");
  if (!sinfo_rateinrange(sound.rate)) return fail(kind.rate);
  // The length is what decodes: the container's figure counts an encoder's priming and padding, and
  // a cut or empty movie announces sound it does not hold. The decoded sound waits for the read.
  if (!decoded(inst, movie.m, sound, kind)) return 0;
  const int64_t frames = inst->priv[kPrivFrames];
  if (frames == 0) return fail("no audio data");
  SINFO* info = AUREX_newsinfo();
  if (!info) return fail("Couldn't allocate memory for an SINFO structure.");
  STIMBRE& t = info->timbres[0];
  t.numchannels = static_cast<int8_t>(sound.channels);
  t.samplerate = sound.rate;
  t.numsamples = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
  t.samplerep = SREP_S16L_INT;  // what the temporary WAVE file holds
  *out = info;
  return 1;
}

int movieread(SINSTANCE* inst, SINFO* info, int element, const Kind& kind) {
  if (element != 0) return fail("An attempt to read from a patch element other than 0 was made.");
  if (!initialise(inst)) return fail(kMsgInit);
  MOVIE_SOUND sound{};
  if (!inst->priv[kPrivWave]) {
    Movie movie;
    if (movie_open(inst->file, kind.container, &movie.m) != MOVIE_OK) return fail(kind.load);
    const int r = movie_sound(movie.m, &sound);
    if (r == MOVIE_ERR_NOTRACKS) return fail(kind.notracks);
    if (r == MOVIE_ERR_NOSOUND) return fail("could not find any sound tracks");
    if (r != MOVIE_OK) return fail(kind.codec);
    if (!decoded(inst, movie.m, sound, kind)) return 0;
  }
  gfile* wave = reinterpret_cast<gfile*>(inst->priv[kPrivWave]);
  const int64_t frames = inst->priv[kPrivFrames];
  if (frames == 0) return fail("no audio data");
  if (frames > INT32_MAX) return fail("could not obtain sound media");
  // The channel count is that of the WAVE file: the movie's, at most two.
  uint8_t fmt[2] = {};
  if (gseek(wave, 22) != 1 || gread(wave, fmt, 2) != 2 || fmt[0] < 1 || fmt[0] > 2)
    return fail("Couldn't read from file.");
  const int channels = fmt[0];
  if (wave_findchunk(wave, "data") < 0) return fail("Coudn't find data chunk.");
  if (uint8_t head[8]; gread(wave, head, 8) != 8) return fail("Couldn't read from file.");
  STIMBRE& t = info->timbres[0];
  for (int c = 0; c < STIMBRE_MAXCHANNELS; ++c) {
    if (t.samples[c]) gfree(t.samples[c]);
    t.samples[c] = nullptr;
  }
  t.numchannels = static_cast<int8_t>(channels);
  t.numsamples = static_cast<int32_t>(frames);
  t.samplerep = SREP_S16L_INT;
  const int32_t positions[STIMBRE_MAXCHANNELS] = {};
  return AUREX_allocsamples(&t) == 0 && isimportsamples(wave, positions, 0, 0, t.numsamples, t.numchannels,
                                                        SREP_S16L_INT, nullptr, t.samples);
}

}  // namespace
