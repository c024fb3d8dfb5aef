// quillon info FILE: the identified format, the element count and the fields of each timbre.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "quillon/app/cli/cli.h"
#include "quillon/app/cliutil.h"
#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/aurex.h"
#include "quillon/soundcore/shaping.h"

namespace {

// AUREX_lasterror is compared with this exact text to tell an unused bank slot from a damaged
// element, so the two must stay word for word the same.
constexpr std::string_view kEmptyElement = "Can't read empty bank element.";

void printtimbre(int index, const STIMBRE& t) {
  std::printf("  timbre %d: %d channel%s, %d Hz, %d frames, %s (%s)\n", index, t.numchannels,
              t.numchannels == 1 ? "" : "s", t.samplerate, t.numsamples,
              AUREX_samplerepshortname(t.samplerep), AUREX_samplerepname(t.samplerep));
  // A loop is shown only when its end is positive and its start is not negative: a start of -1, or
  // an end of 0, prints "no loop".
  if (t.loopend > 0 && t.loopstart >= 0)
    std::printf("    loop %d..%d\n", t.loopstart, t.loopend);
  else
    std::printf("    no loop\n");
  std::printf("    reverb %d, pan %d, volume %d\n", t.reverb, t.pan, t.volume);
}

// info --loudness: the meter's readings of element 0 and its duration.
int loudness(const std::string& path) {
  int format = -1;
  std::string error;
  SINFO* info = cli_load(path, &format, &error);
  if (!info) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return CLI_FAILED;
  }
  // Only the first timbre of element 0 is measured.
  const STIMBRE& t = info->timbres[0];
  AUREX_LOUDNESS l;
  const bool measured = AUREX_measureloudness(&t, &l);
  if (measured) {
    // The frame count is clamped at 0 and widened to 64 bits before the multiply by 1000, so long
    // files do not overflow; 88200 frames at 44100 Hz give 2000 ms, printed "0:02.000". A rate of
    // 0 gives 0.
    const int64_t ms = t.samplerate > 0 ? int64_t{std::max(t.numsamples, 0)} * 1000 / t.samplerate : 0;
    std::printf("%s\n", path.c_str());
    // A non-finite reading means either the sound is shorter than one gating block or every block
    // fell below the gate; the length test tells the two apart.
    if (std::isfinite(l.integrated))
      std::printf("integrated loudness: %.1f LUFS\n", l.integrated);
    else if (!AUREX_loudnessmeasurable(t.numsamples, t.samplerate))
      std::printf("integrated loudness: too short to measure (under 0.4 s)\n");
    else
      std::printf("integrated loudness: silent (below the meter's gate)\n");
    std::printf("loudness range: %.1f LU\n", l.range);
    // Peaks are floored at -999, so a silent sound whose peak is negative infinity prints as
    // -999.0 rather than as an infinity.
    std::printf("sample peak: %.1f dBFS\ntrue peak: %.1f dBTP\n", std::max(l.samplepeak, -999.0),
                std::max(l.truepeak, -999.0));
    std::printf("duration: %d:%02d.%03d\n", static_cast<int>(ms / 60000), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  } else {
    std::fprintf(stderr, "Failed to measure %s: %s\n", path.c_str(), AUREX_lasterror());
  }
  AUREX_freesinfo(info);
  return measured ? CLI_OK : CLI_FAILED;
}

}  // namespace

int cmd_info(int argc, char** argv) {
  // --loudness is accepted only as the sole option, directly before one path.
  if (argc == 3 && std::string_view(argv[1]) == "--loudness") return loudness(argv[2]);
  if (argc != 2) {
    cli_usage(stderr);
    return CLI_USAGE;
  }
  const char* path = argv[1];
  gfile* f = gopen(path);
  if (!f) {
    std::fprintf(stderr, "Could not open %s for reading\n", path);
    return CLI_FAILED;
  }
  int status = CLI_OK;
  int fastest = 0;
  SINSTANCE* inst = nullptr;
  const int format = AUREX_identify(f);
  // The file is opened as a sound only once a format has been identified; the open returns the
  // element count, and fewer than 1 is a read failure.
  const int elements = format < 0 ? 0 : AUREX_open(f, &inst, format);
  if (format < 0) {
    std::fprintf(stderr, "Unknown file format in %s\n", path);
    status = CLI_FAILED;
  } else if (elements < 1) {
    std::fprintf(stderr, "Failed to read %s: %s\n", path, AUREX_lasterror());
    status = CLI_FAILED;
  } else {
    std::printf("%s\nformat %d: %s (%s)\nelements: %d\n", path, format, AUREX_formats[format].shortname,
                AUREX_formats[format].longname, elements);
    for (int e = 0; e < elements; ++e) {
      SINFO* info = nullptr;
      // An empty slot is reported and skipped; any other error ends the listing but still falls
      // through to close the file.
      if (!AUREX_info(inst, &info, e)) {
        // Banks may leave slots between their elements unused.
        if (std::string_view(AUREX_lasterror()) == kEmptyElement) {
          std::printf("element %d: empty\n", e);
          continue;
        }
        std::fprintf(stderr, "%s contains invalid data: element %d: %s\n", path, e, AUREX_lasterror());
        status = CLI_FAILED;
        break;
      }
      std::printf("element %d: %d timbre%s\n", e, info->numtimbres, info->numtimbres == 1 ? "" : "s");
      for (int i = 0; i < info->numtimbres && i < SINFO_MAXTIMBRES; ++i) {
        printtimbre(i, info->timbres[i]);
        // The highest rate is gathered over every element and timbre listed, and is passed to the
        // engine-rate warning even when the listing failed.
        fastest = std::max<int>(fastest, info->timbres[i].samplerate);
      }
      // A header can promise more than the file holds: the data is read to find out (N64 data
      // has no decoder, so there is nothing to read it with).
      if (info->timbres[0].samplerep != SREP_N64_BLK && !AUREX_read(inst, info, e)) {
        std::printf("  sample data: short or unreadable (%s)\n", AUREX_lasterror());
        std::fprintf(stderr, "Failed to read %s: %s\n", path, AUREX_lasterror());
        status = CLI_FAILED;
      }
      AUREX_freesinfo(info);
    }
  }
  // inst is set only by a successful open, while f was opened on every path that reaches here.
  if (inst) AUREX_close(inst);
  gclose(f);
  cli_warnenginerate(format, fastest, path);
  return status;
}
