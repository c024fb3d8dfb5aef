// MPEG audio reader and writer. A file is taken to be MPEG audio from the first offset where seven
// frames chain header to header, or where a short stream is vouched for by a leading ID3v2 tag or
// an encoder's information frame; everything before it (tags, junk) is skipped. Damage or a tag
// inside the stream is stepped over to the next place where frames chain again, and an encoder's
// delay and padding are left out of the sound.
#include "quillon/formats/mpeg.h"

#include <algorithm>
#include <cstring>

#include "quillon/runtime/diag.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/samples.h"

namespace {

constexpr int kId3Header = 10;  // "ID3", version (2), flags, size (4 bytes of 7 bits)
constexpr int kId3Footer = 0x10;
constexpr int kId3MaxPadding = 4096;
constexpr int kFormatCode = 2;

// Instance words: where the stream starts once info has found it.
enum : int { kPrivStart = 0, kPrivFound = 1 };

int fail(const char* message) {
  AUREX_seterror(message);
  return 0;
}

// Where the ID3v2 tags at the start of the file end (0 when there is none), with the zero bytes some
// tag writers leave after a tag beyond its stated size.
int64_t id3end(gfile* file, int64_t size) {
  int64_t at = 0;
  for (;;) {
    uint8_t h[kId3Header];
    if (at + kId3Header > size || gseek(file, static_cast<int32_t>(at)) != 1 ||
        gread(file, h, kId3Header) != kId3Header || std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF ||
        h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80))
      break;
    const int64_t body = (int64_t{h[6]} << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
    at += kId3Header + body + ((h[5] & kId3Footer) ? kId3Header : 0);
    if (at > size || at > INT32_MAX) return 0;
  }
  // Padding is a few kilobytes at most; a longer run of zeros is left to the scan.
  uint8_t zeros[kId3MaxPadding];
  if (at == 0 || at >= size || gseek(file, static_cast<int32_t>(at)) != 1) return at;
  const auto n = static_cast<int32_t>(std::min<int64_t>(kId3MaxPadding, size - at));
  if (gread(file, zeros, n) != n) return 0;
  int32_t i = 0;
  while (i < n && zeros[i] == 0) ++i;
  return at + i;
}

// Where the stream starts: found by info, else searched again.
int32_t streamstart(SINSTANCE* inst) {
  if (inst->priv[kPrivFound]) return static_cast<int32_t>(inst->priv[kPrivStart]);
  return mpeg_findstream(inst->file);
}

}  // namespace

int32_t mpeg_findstream(gfile* file) {
  const int64_t size = gsize(file);
  if (size > INT32_MAX) return -1;
  // A file that says it begins with a tag may hold however few frames after it.
  if (const int64_t tagged = id3end(file, size); tagged > 0 && mpeg_streamat(file, tagged, size, true))
    return static_cast<int32_t>(tagged);
  const int64_t at = mpeg_nextstream(file, 0);
  return at >= 0 && at <= INT32_MAX ? static_cast<int32_t>(at) : -1;
}

SABOUT* mpeg_about() {
  SABOUT* a = AUREX_newabout();
  if (!a) return nullptr;
  const int8_t importreps[] = {SREP_LAYER1, SREP_LAYER2, SREP_LAYER3, -1};
  const int8_t exportreps[] = {SREP_LAYER1, SREP_LAYER2, -1};
  std::memcpy(a->importreps, importreps, sizeof importreps);
  std::memcpy(a->exportreps, exportreps, sizeof exportreps);
  a->elementlimit = 1;
  a->timbrelimit = 1;
  a->formatcode = kFormatCode;
  a->caps = SABOUT_CANREAD | SABOUT_CANWRITE;
  std::strcpy(a->shortname, "mpeg");
  std::strcpy(a->longname, "MPEG");
  return a;
}

int mpeg_identify(gfile* file) {
  return mpeg_findstream(file) >= 0 ? MPEG_IDENTIFYSCORE : 0;
}

int mpeg_open(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int mpeg_info(SINSTANCE* inst, SINFO** out, int element) {
  *out = nullptr;
  if (element != 0) return fail("An attempt to get info from an element other than 0 was made.");
  const int32_t start = mpeg_findstream(inst->file);
  if (start < 0) return fail("Couldn't find MPEG audio frames in the file.");
  const MPEG_WALK walk = mpeg_walk(inst->file, start, 0);
  if (walk.frames == 0) return fail("Couldn't find MPEG audio frames in the file.");
  if (walk.sound > INT32_MAX) return fail("The MPEG audio stream is too long.");
  // An information frame alone, or frames whose samples are all encoder delay and padding.
  if (walk.sound <= 0) return fail("The MPEG audio stream holds no audio data.");
  if (!sinfo_rateinrange(walk.last.samplerate)) return fail("Unsupported sample rate in MPEG importer.");
  SINFO* info = static_cast<SINFO*>(galloc(sizeof(SINFO)));
  if (!info) return fail("Couldn't allocate memory for an SINFO structure.");
  AUREX_initsinfo(info);
  STIMBRE& t = info->timbres[0];
  t.numchannels = static_cast<int8_t>(walk.last.channels);
  t.samplerate = walk.last.samplerate;
  t.numsamples = static_cast<int32_t>(walk.sound);
  t.samplerep = static_cast<int8_t>(SREP_LAYER1 + walk.last.layer - 1);
  inst->priv[kPrivStart] = start;
  inst->priv[kPrivFound] = 1;
  *out = info;
  return 1;
}

int mpeg_read(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("MPEG files can only contain element 0.");
  STIMBRE& t = info->timbres[0];
  if (t.samplerep != SREP_LAYER1 && t.samplerep != SREP_LAYER2 && t.samplerep != SREP_LAYER3)
    return fail("Unsupported sample import format.");
  if (t.numchannels < 1 || t.numchannels > STIMBRE_MAXCHANNELS || t.numsamples < 0)
    return fail("Unsupported sample import format.");
  const int32_t start = streamstart(inst);
  // The sample count is only a claim of the caller's record: the buffers are made for no more
  // samples than the frames in the file hold.
  const MPEG_WALK walk = start < 0 ? MPEG_WALK{} : mpeg_walk(inst->file, start, 0);
  if (start < 0 || walk.sound < t.numsamples) return fail("Couldn't read MPEG samples.");
  if (walk.skipped > 0)
    PRINT(PRINT_ALERT, "Skipped %lld bytes of damaged or foreign data between MPEG audio frames.\n",
          static_cast<long long>(walk.skipped));
  if (t.numsamples == 0) return 1;
  AUREX_COMPSTATE* states[AUREX_NUMCOMPSTATES] = {};
  if (!AUREX_alloccompstates(states)) return 0;
  if (AUREX_allocsamples(&t) != 0) {
    AUREX_freecompstates(states);
    return 0;
  }
  const int32_t positions[STIMBRE_MAXCHANNELS] = {start};
  // Position 0 means "from here", so the file must stand at the start as well.
  int result = gseek(inst->file, start) == 1;
  if (!result)
    AUREX_seterror("Couldn't read MPEG samples.");
  else
    result = isimportsamples(inst->file, positions, 0, 0, t.numsamples, t.numchannels, t.samplerep, states,
                             t.samples);
  AUREX_freecompstates(states);
  return result;
}

int mpeg_close(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}

int mpeg_create(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  if (*out) (*out)->numelements = 0;
  return *out ? 1 : 0;
}

int mpeg_write(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("MPEG files can only contain element 0.");
  const STIMBRE& t = info->timbres[0];
  AUREX_COMPSTATE* states[AUREX_NUMCOMPSTATES] = {};
  if (!AUREX_alloccompstates(states)) return 0;
  int result = gseek(inst->file, 0) == 1;
  if (!result)
    AUREX_seterror("Couldn't write to file stream.");
  else
    result = isexportsamples(inst->file, nullptr, 0, t.numsamples, 0, states, nullptr, &t);
  AUREX_freecompstates(states);
  return result;
}

int mpeg_wclose(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}
