#include "quillon/app/import.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "quillon/app/cliutil.h"
#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/ahead.h"
#include "quillon/soundcore/aurex.h"
#include "quillon/soundcore/filters.h"
#include "quillon/soundcore/shaping.h"

namespace {

IMPORT_STATUSFN g_status = nullptr;
// The temporary file of the running job, for import_discard.
std::string g_pending;

void status(const char* text) {
  if (g_status) g_status(text);
}

}  // namespace

void import_setstatus(IMPORT_STATUSFN fn) {
  g_status = fn;
}

namespace {

// What a job holds while it runs; finish() releases it in the documented order.
struct Job {
  gfile* in = nullptr;
  SINSTANCE* ininst = nullptr;
  SINSTANCE* outinst = nullptr;
  SINFO* info = nullptr;
  AUREX_AHEAD* ahead = nullptr;
  std::unique_ptr<AtomicOutput> out;

  int run(const char* input, const char* output, int reverb, int crop, const IMPORT_SHAPING& shape) {
    status("Opening...");
    in = gopen(input);
    if (!in) return IMPORT_CANTOPENINPUT;
    const int format = AUREX_identify(in);
    if (format < 0) return IMPORT_UNKNOWNFORMAT;
    if (AUREX_open(in, &ininst, format) != 1) return IMPORT_MULTIPLEELEMENTS;
    AUREX_info(ininst, &info, 0);
    if (!info) {
      status("Done");
      return IMPORT_INVALIDDATA;
    }
    // An import that only cuts a segment and fades it can encode its QV-XA frames on a second
    // thread while a reader that reports its finished samples goes on decoding, or, for a sound
    // above the engine's rates and no segment, while the rate change goes on.
    const bool segment = shape.startms > 0 || shape.endms >= 0;
    const bool fadesonly = !shape.trim && !shape.loudness && !crop;
    const bool plain = !segment && fadesonly;
    if (const STIMBRE& t = info->timbres[0]; plain && import_targetrate(t.samplerate) == t.samplerate)
      ahead = AUREX_aheadbegin({t.samplerate, t.numsamples, t.numchannels, shape.fadeinms, shape.fadeoutms});
    // A segment is cut right after the read: a reader need not decode the rest.
    if (const STIMBRE& t = info->timbres[0]; segment) {
      const int64_t start = AUREX_msframe(std::max<int64_t>(shape.startms, 0), t.samplerate);
      const int64_t end = std::min<int64_t>(
          shape.endms < 0 ? t.numsamples : AUREX_msframe(shape.endms, t.samplerate), t.numsamples);
      if (start < end) AUREX_setreadwindow(start, end - start);
      if (start < end && fadesonly && import_targetrate(t.samplerate) == t.samplerate)
        ahead = AUREX_aheadbegin({t.samplerate, static_cast<int32_t>(end - start), t.numchannels,
                                  shape.fadeinms, shape.fadeoutms, static_cast<int32_t>(start)});
    }
    status("Reading...");
    const int read = AUREX_read(ininst, info, 0);
    AUREX_setreadwindow(0, 0);
    if (!read) return IMPORT_READFAILED;
    AUREX_aheadsettle(ahead);
    gclose(in);
    in = nullptr;
    AUREX_close(ininst);
    ininst = nullptr;

    if (const int r = cut(shape); r != IMPORT_OK) return r;
    if (shape.trim) {
      status("Trimming...");
      if (!AUREX_filtertrimsilencesinfo(info, IMPORT_TRIMDB, IMPORT_TRIMKEEPMS)) return IMPORT_READFAILED;
    }
    // The engine steps through a source at most four times its output rate: anything faster
    // would play slow and low, so such a sound is brought down here, before the fades.
    if (const int32_t rate = info->timbres[0].samplerate; import_targetrate(rate) != rate) {
      const int32_t target = import_targetrate(rate);
      char text[80];
      std::snprintf(text, sizeof text, "Resampling %d Hz to %d Hz...", static_cast<int>(rate),
                    static_cast<int>(target));
      status(text);
      if (const STIMBRE& t = info->timbres[0]; plain && info->numtimbres == 1) {
        const auto frames = static_cast<int32_t>(static_cast<double>(target) / rate * t.numsamples);
        ahead = AUREX_aheadbegin({target, frames, t.numchannels, shape.fadeinms, shape.fadeoutms});
      }
      const int resampled = AUREX_filterresamplesinfo(info, target);
      AUREX_aheadsettle(ahead);
      if (!resampled) return IMPORT_READFAILED;
    }

    const STIMBRE& first = info->timbres[0];
    if (crop && first.numchannels > 0) {
      // The readers refuse such rates; a module that did not would otherwise ask for a length
      // the clip filter cannot hold.
      if (!sinfo_rateinrange(first.samplerate)) {
        AUREX_seterror("Unsupported sample rate.");
        return IMPORT_READFAILED;
      }
      status("Cropping...");
      const int64_t length = int64_t{first.samplerate} / first.numchannels * IMPORT_CROPFACTOR;
      // Crop only shortens: padding a short piece with silence would leave its fade-out on the
      // silence and cut the music off.
      if (first.numsamples > length) AUREX_filterclipsinfo(info, 0, static_cast<int32_t>(length));
    }
    status("Fading...");
    AUREX_filterfadeinsinfo(info, shape.fadeinms);
    AUREX_filterfadeoutsinfo(info, shape.fadeoutms);
    if (shape.loudness) {
      status("Levelling...");
      // Levelling writes the final samples front to back: the encoder can follow it.
      const STIMBRE& t = info->timbres[0];
      ahead = AUREX_aheadbegin({t.samplerate, t.numsamples, t.numchannels, 0, 0});
      AUREX_LEVELLING done;
      const int levelled = AUREX_filterloudnesssound(&info->timbres[0], shape.lufs, shape.peakdb, &done);
      AUREX_aheadsettle(ahead);
      if (!levelled) return IMPORT_READFAILED;
      char text[160];
      if (done.levelled && std::fabs(done.after - shape.lufs) > 0.5)
        std::snprintf(
            text, sizeof text,
            "Loudness %.1f LUFS, gain %+.1f dB, limiter %.1f dB at most (the peak ceiling allows %.1f LUFS)",
            done.before, done.gain, done.limited, done.after);
      else if (done.levelled)
        std::snprintf(text, sizeof text, "Loudness %.1f LUFS, gain %+.1f dB, limiter %.1f dB at most",
                      done.before, done.gain, done.limited);
      else if (!AUREX_loudnessmeasurable(t.numsamples, t.samplerate))
        std::snprintf(text, sizeof text, "Too short to measure its loudness (under 0.4 s): left as it is");
      else
        std::snprintf(text, sizeof text, "Loudness below %.0f LUFS: left as it is", AUREX_LOUDNESS_FLOOR);
      status(text);
    }
    info->timbres[0].samplerep = SREP_QVXA_BLK;
    info->timbres[0].reverb = static_cast<int8_t>(reverb);
    // A ditty plays once through: a sustain loop of the source (AIFF, banks) has no place in it.
    for (int i = 0; i < info->numtimbres && i < SINFO_MAXTIMBRES; ++i)
      info->timbres[i].loopstart = info->timbres[i].loopend = -1;

    AUREX_aheadfinish(ahead, &info->timbres[0]);
    status("Writing...");
    out = std::make_unique<AtomicOutput>(output);
    if (!out->file()) return IMPORT_CANTOPENOUTPUT;
    g_pending = out->temporary();
    AUREX_create(out->file(), &outinst, AUREX_FORMAT_PCSTREAM);
    if (!AUREX_write(outinst, info, 0)) return writefailed();
    status("Done");
    return IMPORT_OK;
  }

  // The system's reason is clearer than the writer's when the file itself refused the bytes.
  int writefailed() {
    if (out && out->writeerror()) AUREX_seterror(out->reason().c_str());
    return IMPORT_WRITEFAILED;
  }

  // Cuts the segment out of every timbre, exact to the frame of the input's rate.
  int cut(const IMPORT_SHAPING& shape) {
    if (shape.startms <= 0 && shape.endms < 0) return IMPORT_OK;
    status("Cutting...");
    const STIMBRE& t = info->timbres[0];
    const int64_t start = AUREX_msframe(std::max<int64_t>(shape.startms, 0), t.samplerate);
    int64_t end = shape.endms < 0 ? t.numsamples : AUREX_msframe(shape.endms, t.samplerate);
    end = std::min<int64_t>(end, t.numsamples);
    if (start >= end) return IMPORT_BADSEGMENT;
    if (!AUREX_filterclipsinfo(info, static_cast<int32_t>(start), static_cast<int32_t>(end - start)))
      return IMPORT_READFAILED;
    return IMPORT_OK;
  }

  // Only a stream that wclose finished replaces the output; on every other path the temporary
  // file goes, so the output folder never holds a partial stream.
  int finish(int result) {
    AUREX_aheadfree(ahead);
    AUREX_freesinfo(info);
    if (outinst && !AUREX_wclose(outinst) && result == IMPORT_OK) result = writefailed();
    if (ininst) AUREX_close(ininst);
    if (in) gclose(in);
    g_pending.clear();
    if (result == IMPORT_OK && !out->commit()) {
      // Bytes that never reached the file fail the write; a stream that cannot be moved into
      // place is an output that could not be made.
      if (out->datalost()) {
        AUREX_seterror((out->error() + ".").c_str());
        result = IMPORT_WRITEFAILED;
      } else {
        result = IMPORT_CANTOPENOUTPUT;
      }
    }
    out.reset();
    return result;
  }
};

}  // namespace

int import_ditty(const char* input, const char* output, int reverb, int crop) {
  return import_shapeditty(input, output, reverb, crop, IMPORT_SHAPING{});
}

int import_shapeditty(const char* input, const char* output, int reverb, int crop,
                      const IMPORT_SHAPING& shaping) {
  Job job;
  return job.finish(job.run(input, output, reverb, crop, shaping));
}

int import_targetrate(int rate) {
  if (rate <= IMPORT_MAXRATE) return rate;
  return rate % 11025 == 0 ? 44100 : 48000;
}

void import_discard() {
  if (!g_pending.empty()) std::remove(g_pending.c_str());
  g_pending.clear();
}

std::string import_message(int code, const std::string& input, const std::string& output) {
  switch (code) {
    case IMPORT_OK:
      return {};
    case IMPORT_CANTOPENINPUT:
      return "Could not open " + input + " for reading";
    case IMPORT_UNKNOWNFORMAT:
      return "Unknown file format in " + input;
    case IMPORT_MULTIPLEELEMENTS:
      return input + " contains multiple audio elements";
    case IMPORT_READFAILED:
      return "Failed to read " + input + ": " + AUREX_lasterror();
    case IMPORT_CANTOPENOUTPUT:
      return "Could not open " + output + " for writing";
    case IMPORT_WRITEFAILED:
      return "Write failed for " + output + ": " + AUREX_lasterror();
    case IMPORT_INVALIDDATA:
      return input + " contains invalid data: " + AUREX_lasterror();
    case IMPORT_BADSEGMENT:
      return "--start lies at or past the end of " + input;
    default:
      return "Unknown error code: " + std::to_string(code);
  }
}

std::string import_basename(const std::string& input) {
  const size_t slash = input.find_last_of('/');
  const std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string import_outputpath(const std::string& folder, const std::string& input) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + import_basename(input) + ".asf";
}
