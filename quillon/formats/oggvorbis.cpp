// The Ogg Vorbis module over the codec's probe, scan, decoder and encoder. Info finds the facts
// itself rather than through state left behind by identify, so a file opened by its format
// number reads the same as an identified one.
#include "quillon/formats/oggvorbis.h"

#include <cstring>

#include "quillon/codecs/oggvorbis.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/samples.h"

namespace {

// Sets the last error and returns 0, so each failing step can report its reason and leave in one
// return.
int fail(const char* message) {
  AUREX_seterror(message);
  return 0;
}

}  // namespace

SABOUT* oggvorbis_about() {
  SABOUT* a = AUREX_newabout();
  if (!a) return nullptr;
  // The -1 ends the list, and import and export both offer only the Ogg representation.
  const int8_t reps[] = {SREP_OGG, -1};
  std::memcpy(a->importreps, reps, sizeof reps);
  std::memcpy(a->exportreps, reps, sizeof reps);
  a->elementlimit = 1;
  a->timbrelimit = 1;
  a->formatcode = 2;
  a->caps = SABOUT_CANREAD | SABOUT_CANWRITE;
  std::strcpy(a->shortname, "oggvorbis");
  std::strcpy(a->longname, "Ogg Vorbis");
  return a;
}

// Scores 100 when the codec's probe accepts the file, else 0; nothing the probe finds is kept for
// info.
int oggvorbis_identify(gfile* file) {
  return oggvorbis_probe(file, nullptr) ? 100 : 0;
}

int oggvorbis_open(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

// Scans the file afresh and checks channels, rate and length before any SINFO is allocated, so on
// any failure *out stays null and the last error holds the reason.
int oggvorbis_info(SINSTANCE* inst, SINFO** out, int element) {
  *out = nullptr;
  if (element != 0) return fail("An attempt to get info from a patch element other than 0 was made.");
  OGGVORBIS_FACTS facts{};
  const char* message = nullptr;
  if (!oggvorbis_scan(inst->file, &facts, &message)) return fail(message);
  if (facts.channels < 1) return fail("Unsupported number of channels in Ogg Vorbis importer.");
  if (!sinfo_rateinrange(facts.rate)) return fail("Unsupported sample rate in Ogg Vorbis importer.");
  // The length must fit the int32 sample count and be nonzero: for example, 2^31 samples fails
  // here as too long.
  if (facts.samples > INT32_MAX) return fail("The Ogg Vorbis bitstream is too long.");
  if (facts.samples == 0) return fail("The Ogg Vorbis bitstream holds no audio data.");
  SINFO* info = AUREX_newsinfo();
  if (!info) return fail("Couldn't allocate memory for an SINFO structure.");
  STIMBRE& t = info->timbres[0];
  t.numchannels = static_cast<int8_t>(facts.channels);
  t.samplerate = facts.rate;
  t.numsamples = static_cast<int32_t>(facts.samples);
  t.samplerep = SREP_OGG;
  *out = info;
  return 1;
}

int oggvorbis_read(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("An attempt to read from a patch element other than 0 was made.");
  STIMBRE& t = info->timbres[0];
  // Allocates only for a nonzero length, and a nonzero return from the allocator ends the read
  // with 0.
  if (t.numsamples > 0 && AUREX_allocsamples(&t) != 0) return 0;
  // Every channel starts at position 0, and the decoding fills t.samples directly.
  const int32_t positions[STIMBRE_MAXCHANNELS] = {};
  return isimportsamples(inst->file, positions, 0, 0, t.numsamples, t.numchannels, SREP_OGG, nullptr,
                         t.samples);
}

int oggvorbis_close(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}

int oggvorbis_create(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int oggvorbis_write(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("Ogg Vorbis files can only contain element 0.");
  STIMBRE t = info->timbres[0];  // a flat copy: the caller's record stays as it was
  // Only OGGVORBIS_WRITERATE is accepted; any other rate is refused rather than resampled.
  if (t.samplerate != OGGVORBIS_WRITERATE)
    return fail(
        "Cannot convert audio data with this samplerate to ogg vorbis format.  Please re-sample input data "
        "to "
        "44.1kHz");
  // Set on the copy only, so the caller's samplerep is left untouched.
  t.samplerep = SREP_OGG;
  return isexportsamples(inst->file, nullptr, 0, t.numsamples, 0, nullptr, nullptr, &t);
}

int oggvorbis_wclose(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}
