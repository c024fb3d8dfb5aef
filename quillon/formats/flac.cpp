// The FLAC module: libFLAC's stream decoder over the buffered file. Identification looks at the
// content (an ID3v2 tag may stand before the "fLaC" marker; libFLAC steps over it too); FLAC in
// Ogg pages (.oga), which libFLAC reads as well, is recognised by its first packet. Every
// frame must keep the stream's channel count, sample size and rate, and a stream must hold
// exactly the samples its STREAMINFO announces: anything else is damage, reported as such, never
// a sound with a gap or with samples of another layout.
#include "quillon/formats/flac.h"

#include <FLAC/stream_decoder.h>

#include <strings.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillon/codecs/downmix.h"
#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/ahead.h"
#include "quillon/soundcore/samples.h"

namespace {

constexpr uint8_t kMarker[4] = {'f', 'L', 'a', 'C'};
constexpr int kID3HeaderBytes = 10;
constexpr int kMaxChannels = 2;  // what a sound keeps; more are mixed down
// Frames decoded between two reports of finished samples.
constexpr uint64_t kTellFrames = 16384;

int fail(const char* message) {
  AUREX_seterror(message);
  return 0;
}

// Whether the file is FLAC in Ogg pages: the first page opens a stream (the "beginning of stream"
// flag) whose first packet is the FLAC mapping's header, 0x7F "FLAC" in mapping version 1, which
// carries the "fLaC" marker and the STREAMINFO block.
bool isogg(gfile* file) {
  constexpr int kPageHeader = 27;
  uint8_t page[kPageHeader + 255];
  if (!gseek(file, 0) || gread(file, page, kPageHeader) != kPageHeader) return false;
  if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0 || !(page[5] & 0x02)) return false;
  const int segments = page[26];
  uint8_t packet[13];
  return gread(file, page + kPageHeader, segments) == segments && segments > 0 &&
         gread(file, packet, sizeof packet) == static_cast<int32_t>(sizeof packet) &&
         std::memcmp(packet,
                     "\x7F"
                     "FLAC",
                     5) == 0 &&
         packet[5] == 1 && std::memcmp(packet + 9, kMarker, 4) == 0;
}

// Where the "fLaC" marker stands: after an ID3v2 tag when the file starts with one, else at 0.
int32_t markeroffset(gfile* file) {
  uint8_t h[kID3HeaderBytes];
  if (!gseek(file, 0) || gread(file, h, kID3HeaderBytes) != kID3HeaderBytes) return 0;
  if (std::memcmp(h, "ID3", 3) != 0) return 0;
  // The tag's size is synch-safe: seven bits a byte, a set top bit makes it no tag at all.
  if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return 0;
  const int32_t size = (h[6] << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
  const bool footer = h[5] & 0x10;
  return kID3HeaderBytes + size + (footer ? kID3HeaderBytes : 0);
}

struct Decode {
  gfile* file = nullptr;
  // From STREAMINFO; `announced` is 0 when the encoder did not know the length.
  unsigned channels = 0, bits = 0, rate = 0;
  uint64_t announced = 0;
  uint32_t mask = 0;   // the speakers a tag names, as a WAV channel mask; 0: FLAC's own order
  uint64_t total = 0;  // what the read must deliver
  // The frames the caller keeps: all of them, or a window of them (frames before it are never
  // decoded, and the read ends after it).
  uint64_t from = 0, end = 0;
  // The read: null buffers only count the samples.
  int16_t** buffers = nullptr;
  int keep = 0;
  DOWNMIX mix;  // when the stream has more channels than are kept
  uint64_t done = 0;
  uint64_t told = 0;  // samples reported finished
  int percent = -1;
  const char* error = nullptr;
};

FLAC__StreamDecoderReadStatus onread(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                     void* d) {
  auto* s = static_cast<Decode*>(d);
  const auto want = static_cast<int32_t>(std::min<size_t>(*bytes, 1 << 20));
  const int32_t got = gread(s->file, buffer, want);
  *bytes = got > 0 ? static_cast<size_t>(got) : 0;
  return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// The speakers of a stream whose layout FLAC has no order for, as ffmpeg tags them.
uint32_t taggedmask(const FLAC__StreamMetadata_VorbisComment& vc) {
  static constexpr char kField[] = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=";
  constexpr size_t kLength = sizeof kField - 1;
  for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
    const FLAC__StreamMetadata_VorbisComment_Entry& e = vc.comments[i];
    if (!e.entry || e.length <= kLength || e.length > kLength + 16) continue;
    const std::string text(reinterpret_cast<const char*>(e.entry), e.length);
    if (strncasecmp(text.c_str(), kField, kLength) != 0) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str() + kLength, &end, 0);
    if (*end == '\0' && v <= UINT32_MAX) return static_cast<uint32_t>(v);
  }
  return 0;
}

void onmetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* d) {
  auto* s = static_cast<Decode*>(d);
  if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
    s->mask = taggedmask(m->data.vorbis_comment);
    return;
  }
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  s->channels = m->data.stream_info.channels;
  s->bits = m->data.stream_info.bits_per_sample;
  s->rate = m->data.stream_info.sample_rate;
  s->announced = m->data.stream_info.total_samples;
}

void onerror(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* d) {
  auto* s = static_cast<Decode*>(d);
  if (s->error) return;
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      s->error = "Corrupt FLAC stream: lost sync.";
      break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      s->error = "Corrupt FLAC stream: bad frame header.";
      break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      s->error = "Corrupt FLAC stream: frame CRC mismatch.";
      break;
    default:
      s->error = "Corrupt FLAC stream.";
      break;
  }
}

FLAC__StreamDecoderWriteStatus onwrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* d) {
  auto* s = static_cast<Decode*>(d);
  const FLAC__FrameHeader& h = frame->header;
  if (h.channels != s->channels || h.bits_per_sample != s->bits || h.sample_rate != s->rate) {
    s->error = "Corrupt FLAC stream: a frame changes the channel count, sample size or rate.";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (s->error) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const uint64_t n = h.blocksize;
  if (s->buffers) {
    if (s->done + n > s->total) {
      s->error = "Corrupt FLAC stream: it holds more samples than it announces.";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const int shift = static_cast<int>(s->bits) - 16;
    int32_t in[DOWNMIX_MAXCHANNELS];
    int16_t out[kMaxChannels];
    const bool mixing = s->channels > static_cast<unsigned>(s->keep);
    const uint64_t kept = std::min(n, s->end - std::min(s->end, s->done));
    for (uint64_t i = 0; i < kept; ++i) {
      for (unsigned c = 0; c < s->channels; ++c) {
        const FLAC__int32 v = buffer[c][i];
        // Wider samples keep their top 16 bits (rounded toward minus infinity), narrower ones
        // are scaled up: the values a 16-bit conversion of the stream gives.
        in[c] = shift >= 0 ? v >> shift : static_cast<int32_t>(static_cast<uint32_t>(v) << -shift);
      }
      if (mixing) {
        downmix_frame(s->mix, in, out);
        for (int c = 0; c < s->keep; ++c) s->buffers[c][s->done + i] = out[c];
      } else {
        for (int c = 0; c < s->keep; ++c) s->buffers[c][s->done + i] = static_cast<int16_t>(in[c]);
      }
    }
    const int percent = static_cast<int>((s->done + kept - s->from) * 100 / (s->end - s->from));
    if (percent != s->percent) AUREX_progress(s->percent = percent);
  }
  s->done += n;
  // An import may encode what is finished while the rest decodes.
  if (s->buffers && (s->done - s->told >= kTellFrames || s->done >= s->end)) {
    AUREX_samplesready(s->buffers, s->keep, static_cast<int32_t>(std::min(s->done, s->end)));
    s->told = s->done;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// The file positions libFLAC asks for when it seeks.
FLAC__StreamDecoderSeekStatus onseek(const FLAC__StreamDecoder*, FLAC__uint64 at, void* d) {
  auto* s = static_cast<Decode*>(d);
  return at <= INT64_MAX && gseek(s->file, static_cast<int64_t>(at)) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                                     : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus ontell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* d) {
  *at = static_cast<FLAC__uint64>(gtell(static_cast<Decode*>(d)->file));
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus onlength(const FLAC__StreamDecoder*, FLAC__uint64* length, void* d) {
  *length = static_cast<FLAC__uint64>(gsize(static_cast<Decode*>(d)->file));
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool oneof(const FLAC__StreamDecoder*, void* d) {
  gfile* file = static_cast<Decode*>(d)->file;
  return gtell(file) >= gsize(file);
}

// Runs a decoder over the file: the metadata only, or (`whole`) every frame up to the end of the
// window. 1, or 0 with the last error set.
int run(Decode& s, bool whole) {
  const bool ogg = isogg(s.file);
  // A window inside the stream is reached by seeking; not in Ogg pages, where only a decoding
  // from the start can check the samples' signature.
  const bool seek = whole && !ogg && s.from > 0;
  const auto init = ogg ? FLAC__stream_decoder_init_ogg_stream : FLAC__stream_decoder_init_stream;
  if (!gseek(s.file, 0)) return fail("Couldn't read from file.");
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  if (!dec) return fail("Couldn't allocate memory for a FLAC decoder.");
  FLAC__stream_decoder_set_metadata_respond(dec, FLAC__METADATA_TYPE_VORBIS_COMMENT);
  // A damaged Ogg page is dropped whole, and the decoder fills the frames it held with silence
  // without a word: only the signature of the samples tells.
  if (ogg && whole) FLAC__stream_decoder_set_md5_checking(dec, true);
  int ok =
      init(dec, onread, seek ? onseek : nullptr, seek ? ontell : nullptr, seek ? onlength : nullptr,
           seek ? oneof : nullptr, onwrite, onmetadata, onerror, &s) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  if (ok && seek) {
    // The seek hands the frame that holds the window's first sample to the write callback, from
    // that sample on.
    s.done = s.told = s.from;
    ok = FLAC__stream_decoder_seek_absolute(dec, s.from);
    if (!ok && !s.error) s.error = "Corrupt FLAC stream: the part asked for cannot be found.";
  }
  if (ok && whole && s.end < s.total) {
    while (ok && s.done < s.end && FLAC__stream_decoder_get_state(dec) != FLAC__STREAM_DECODER_END_OF_STREAM)
      ok = FLAC__stream_decoder_process_single(dec);
  } else if (ok) {
    ok = whole ? FLAC__stream_decoder_process_until_end_of_stream(dec)
               : FLAC__stream_decoder_process_until_end_of_metadata(dec);
    if (FLAC__stream_decoder_get_state(dec) == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR)
      s.error = "Couldn't allocate memory for a FLAC decoder.";
    if (ok && ogg && whole && !FLAC__stream_decoder_finish(dec) && !s.error)
      s.error = "Corrupt FLAC stream: its samples do not match its MD5 signature.";
  }
  FLAC__stream_decoder_delete(dec);
  if (s.error) return fail(s.error);
  if (!ok || s.channels == 0) return fail("Corrupt FLAC stream: no stream information.");
  return 1;
}

// The facts of the stream: from STREAMINFO, counting the frames when it leaves the length open.
int facts(gfile* file, Decode& s) {
  s.file = file;
  if (!run(s, false)) return 0;
  if (s.channels < 1 || s.channels > 8 || s.bits < 4 || s.bits > 32)
    return fail("Unsupported number of channels or sample size in FLAC file.");
  if (!sinfo_rateinrange(s.rate)) return fail("Unsupported sample rate in FLAC file.");
  s.total = s.announced;
  if (s.total == 0) {
    if (!run(s, true)) return 0;
    s.total = s.done;
  }
  if (s.total > INT32_MAX) return fail("The FLAC stream is too long.");
  if (s.total == 0) return fail("The FLAC stream holds no audio data.");
  return 1;
}

}  // namespace

SABOUT* flac_about() {
  SABOUT* a = AUREX_newabout();
  if (!a) return nullptr;
  const int8_t reps[] = {SREP_S16L_INT, -1};
  std::memcpy(a->importreps, reps, sizeof reps);
  a->exportreps[0] = -1;
  a->elementlimit = 1;
  a->timbrelimit = 1;
  a->formatcode = 2;
  a->caps = SABOUT_CANREAD;
  std::strcpy(a->shortname, "flac");
  std::strcpy(a->longname, "FLAC");
  return a;
}

int flac_identify(gfile* file) {
  if (isogg(file)) return 100;
  const int32_t at = markeroffset(file);
  uint8_t h[8];
  if (!gseek(file, at) || gread(file, h, 8) != 8) return 0;
  // The marker, then the STREAMINFO block that must come first (type 0, 34 bytes).
  return std::memcmp(h, kMarker, 4) == 0 && (h[4] & 0x7F) == 0 && h[5] == 0 && h[6] == 0 && h[7] == 34 ? 100
                                                                                                       : 0;
}

int flac_open(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int flac_info(SINSTANCE* inst, SINFO** out, int element) {
  *out = nullptr;
  if (element != 0) return fail("An attempt to get info from an element other than 0 was made.");
  Decode s;
  if (!facts(inst->file, s)) return 0;
  SINFO* info = AUREX_newsinfo();
  if (!info) return fail("Couldn't allocate memory for an SINFO structure.");
  STIMBRE& t = info->timbres[0];
  t.numchannels = static_cast<int8_t>(std::min<unsigned>(s.channels, kMaxChannels));
  t.samplerate = static_cast<int32_t>(s.rate);
  t.numsamples = static_cast<int32_t>(s.total);
  t.samplerep = SREP_S16L_INT;
  *out = info;
  return 1;
}

int flac_read(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("An attempt to read from an element other than 0 was made.");
  STIMBRE& t = info->timbres[0];
  Decode s;
  s.file = inst->file;
  if (!run(s, false)) return 0;
  if ((s.announced != 0 && s.announced != static_cast<uint64_t>(t.numsamples)) ||
      std::min<unsigned>(s.channels, kMaxChannels) != static_cast<unsigned>(t.numchannels) ||
      t.numsamples <= 0)
    return fail("The FLAC file changed since its description was read.");
  s.total = s.end = static_cast<uint64_t>(t.numsamples);
  // An import that keeps only a part of the song needs only that part decoded.
  if (const AUREX_READWINDOW w = aurex_readwindow();
      w.count > 0 && w.first >= 0 && w.first + w.count <= t.numsamples) {
    s.from = static_cast<uint64_t>(w.first);
    s.end = static_cast<uint64_t>(w.first + w.count);
  }
  if (AUREX_allocsamples(&t) != 0) return 0;
  s.buffers = t.samples;
  s.keep = t.numchannels;
  // FLAC fixes the speakers of every channel count, the usual WAV layouts; a tag may name others.
  if (s.channels > static_cast<unsigned>(s.keep)) {
    s.mix = downmix_mask(s.mask, static_cast<int>(s.channels), s.keep);
    AUREX_warn("The FLAC file has %u channels: mixed down to stereo.", s.channels);
  }
  if (!run(s, true)) return 0;
  if (s.done < s.end) return fail("The FLAC stream is cut short: it ends before its last sample.");
  return 1;
}

int flac_close(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}
