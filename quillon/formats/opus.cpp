// The Opus module: libopusfile over the buffered file. Opus always decodes at 48000 Hz; the length
// is what the library counts from the granule positions (pre-skip and end trimming applied), and
// a read must deliver exactly that many samples. A missing or damaged page, or a last page cut
// short, is damage, reported as such.
#include "quillon/formats/opus.h"

#include <opus/opusfile.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quillon/codecs/downmix.h"
#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/ahead.h"
#include "quillon/soundcore/samples.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int kMaxChannels = 2;      // what a sound keeps; more are mixed down
constexpr int kMaxLinkChannels = 8;  // what the library decodes for a mapping family
constexpr int kPageHeaderBytes = 27;
constexpr int kProbeBytes = 4096;
constexpr int32_t kMaxPageBytes = kPageHeaderBytes + 255 + 255 * 255;
// The largest Opus packet lasts 120 ms: the library wants room for that much in one call.
constexpr int kReadFrames = 5760;
// Frames decoded between two reports of finished samples.
constexpr int64_t kTellFrames = 16384;

int fail(const char* message) {
  AUREX_seterror(message);
  return 0;
}

int onread(void* f, unsigned char* p, int n) {
  return gread(static_cast<gfile*>(f), p, n);
}

int onseek(void* f, opus_int64 offset, int whence) {
  auto* file = static_cast<gfile*>(f);
  const opus_int64 base = whence == SEEK_CUR ? gtell(file) : whence == SEEK_END ? gsize(file) : 0;
  const opus_int64 to = base + offset;
  if (to < 0 || to > gsize(file)) return -1;
  return gseek(file, to) ? 0 : -1;
}

opus_int64 ontell(void* f) {
  return gtell(static_cast<gfile*>(f));
}

const OpusFileCallbacks kCallbacks = {onread, onseek, ontell, nullptr};

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, over the page with its
// checksum field zero.
uint32_t pagecrc(const uint8_t* p, size_t n, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ p[i]];
  return crc;
}

// Walks the file page by page from its start. The library steps over a damaged page (or ends the
// stream there) without a word, so this is where damage is found: every page must follow the one
// before and pass its checksum, and the last must end inside the file. Bytes after the last page
// that hold no page at all (a tag, padding) are left alone. 1, or 0 with the last error set.
int checkpages(gfile* file) {
  const int64_t size = gsize(file);
  std::vector<uint8_t> page(kMaxPageBytes);
  int64_t at = 0;
  if (!gseek(file, 0)) return fail("Couldn't read from file.");
  while (at < size) {
    const auto header = static_cast<int32_t>(std::min<int64_t>(kPageHeaderBytes, size - at));
    if (gread(file, page.data(), header) != header) return fail("Couldn't read from file.");
    if (header < kPageHeaderBytes || std::memcmp(page.data(), "OggS", 4) != 0) {
      // No page here: what is left (a tag, padding: never a page's worth) must hold none either.
      if (size - at > kMaxPageBytes) return fail("Corrupt Opus stream: damaged data between pages.");
      const auto left = static_cast<int32_t>(size - at);
      std::vector<uint8_t> rest(static_cast<size_t>(left));
      if (!gseek(file, at) || gread(file, rest.data(), left) != left) return fail("Couldn't read from file.");
      for (size_t i = 0; i + 4 <= rest.size(); ++i)
        if (std::memcmp(&rest[i], "OggS", 4) == 0)
          return fail("Corrupt Opus stream: damaged data between pages.");
      return 1;
    }
    const int segments = page[26];
    if (gread(file, page.data() + kPageHeaderBytes, segments) != segments)
      return fail("The Opus stream is cut short: its last page is incomplete.");
    int32_t body = 0;
    for (int i = 0; i < segments; ++i) body += page[kPageHeaderBytes + i];
    const int32_t length = kPageHeaderBytes + segments + body;
    if (length > size - at || gread(file, page.data() + kPageHeaderBytes + segments, body) != body)
      return fail("The Opus stream is cut short: its last page is incomplete.");
    const uint32_t stored = page[22] | page[23] << 8 | page[24] << 16 | static_cast<uint32_t>(page[25]) << 24;
    std::memset(&page[22], 0, 4);
    if (page[4] != 0 || pagecrc(page.data(), static_cast<size_t>(length), 0) != stored)
      return fail("Corrupt Opus stream: a page fails its checksum.");
    at += length;
  }
  return 1;
}

bool g_singlestream = true;

// The decoding of a one-link mono or stereo file (mapping family 0: one Opus stream), packet by
// packet with a plain decoder instead of the library's multistream one. The samples are the same,
// but the multistream decoder looks up the processor's features on every packet, which costs a
// trap to the host on a virtual machine: a quarter of the whole import. The library resets its own
// decoder only on a seek or a new link, and a read never seeks and has one link here.
struct SingleStream {
  OggOpusFile* of = nullptr;
  OpusDecoder* decoder = nullptr;
  ~SingleStream() {
    if (decoder) opus_decoder_destroy(decoder);
  }

  static int decode(void* ctx, OpusMSDecoder*, void* pcm, const ogg_packet* op, int nsamples, int nchannels,
                    int format, int link) {
    auto* s = static_cast<SingleStream*>(ctx);
    const OpusHead* head = op_head(s->of, link);
    if (format != OP_DEC_FORMAT_FLOAT || link != 0 || !head || head->mapping_family != 0 ||
        head->channel_count != nchannels || op_link_count(s->of) != 1)
      return OP_DEC_USE_DEFAULT;
    if (!s->decoder) {
      int error = 0;
      s->decoder = opus_decoder_create(kRate, nchannels, &error);
      if (!s->decoder) return error < 0 ? error : OPUS_ALLOC_FAIL;
      // The library's gain: the header's, with no offset asked for.
      opus_decoder_ctl(s->decoder, OPUS_SET_GAIN(std::clamp(head->output_gain, -32768, 32767)));
    }
    const int n = opus_decode_float(s->decoder, op->packet, static_cast<opus_int32>(op->bytes),
                                    static_cast<float*>(pcm), nsamples, 0);
    if (n < 0) return n;
    return n == nsamples ? 0 : OPUS_INVALID_PACKET;
  }
};

struct Opened {
  OggOpusFile* of = nullptr;
  SingleStream single;
  ~Opened() {
    if (of) op_free(of);
  }
  // Sets up the decoding of a read. The library's 16-bit samples are rounded, not dithered: the
  // QV-XA quantizer's steps are far coarser than any dither, which would cost a tenth of the import.
  void readsetup() {
    op_set_dither_enabled(of, 0);
    single.of = of;
    if (g_singlestream) op_set_decode_callback(of, SingleStream::decode, &single);
  }
};

// Opens the library on the file and finds its facts. 1, or 0 with the last error set.
int openfile(gfile* file, Opened& o, int* channels, int64_t* total) {
  if (!checkpages(file) || !gseek(file, 0)) return 0;
  int error = 0;
  o.of = op_open_callbacks(file, &kCallbacks, nullptr, 0, &error);
  if (!o.of)
    return fail(error == OP_EFAULT ? "Couldn't allocate memory for an Opus decoder."
                                   : "Corrupt Opus stream.");
  const int have = op_channel_count(o.of, 0);
  if (have < 1 || have > kMaxLinkChannels) return fail("Unsupported number of channels in Opus file.");
  *channels = std::min(have, kMaxChannels);
  *total = op_pcm_total(o.of, -1);
  if (*total < 0) return fail("Corrupt Opus stream: its length cannot be found.");
  if (*total == 0) return fail("The Opus stream holds no audio data.");
  if (*total > INT32_MAX) return fail("The Opus stream is too long.");
  return 1;
}

}  // namespace

SABOUT* opus_about() {
  SABOUT* a = AUREX_newabout();
  if (!a) return nullptr;
  const int8_t reps[] = {SREP_S16L_INT, -1};
  std::memcpy(a->importreps, reps, sizeof reps);
  a->exportreps[0] = -1;
  a->elementlimit = 1;
  a->timbrelimit = 1;
  a->formatcode = 2;
  a->caps = SABOUT_CANREAD;
  std::strcpy(a->shortname, "opus");
  std::strcpy(a->longname, "Ogg Opus");
  return a;
}

int opus_identify(gfile* file) {
  uint8_t h[kProbeBytes];
  if (!gseek(file, 0)) return 0;
  const int32_t n = gread(file, h, kProbeBytes);
  // The first page of the file, beginning a stream, whose first packet is the Opus head.
  if (n < kPageHeaderBytes || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0 || !(h[5] & 0x02)) return 0;
  const int32_t body = kPageHeaderBytes + h[26];
  return body + 8 <= n && std::memcmp(h + body, "OpusHead", 8) == 0 ? 100 : 0;
}

int opus_open(SINSTANCE** out, gfile* file) {
  *out = AUREX_newinstance(file);
  return *out ? 1 : 0;
}

int opus_info(SINSTANCE* inst, SINFO** out, int element) {
  *out = nullptr;
  if (element != 0) return fail("An attempt to get info from an element other than 0 was made.");
  Opened o;
  int channels = 0;
  int64_t total = 0;
  if (!openfile(inst->file, o, &channels, &total)) return 0;
  SINFO* info = AUREX_newsinfo();
  if (!info) return fail("Couldn't allocate memory for an SINFO structure.");
  STIMBRE& t = info->timbres[0];
  t.numchannels = static_cast<int8_t>(channels);
  t.samplerate = kRate;
  t.numsamples = static_cast<int32_t>(total);
  t.samplerep = SREP_S16L_INT;
  *out = info;
  return 1;
}

int opus_read(SINSTANCE* inst, SINFO* info, int element) {
  if (element != 0) return fail("An attempt to read from an element other than 0 was made.");
  STIMBRE& t = info->timbres[0];
  Opened o;
  int channels = 0;
  int64_t total = 0;
  if (!openfile(inst->file, o, &channels, &total)) return 0;
  o.readsetup();
  if (total != t.numsamples || channels != t.numchannels)
    return fail("The Opus file changed since its description was read.");
  // An import that keeps only a part of the song stores only that part and stops after it. The
  // decoding still starts at the stream's start: a decoder that starts later, after the seek's
  // pre-roll, gives samples close to these but not the same.
  int64_t from = 0, end = total;
  if (const AUREX_READWINDOW w = aurex_readwindow();
      w.count > 0 && w.first >= 0 && w.first + w.count <= total) {
    from = w.first;
    end = w.first + w.count;
  }
  if (AUREX_allocsamples(&t) != 0) return 0;
  std::vector<opus_int16> pcm(static_cast<size_t>(kReadFrames) * kMaxLinkChannels);
  int64_t done = 0, told = 0;
  int percent = -1;
  DOWNMIX mix;
  int mixlink = -1;
  bool warned = false;
  for (;;) {
    int link = 0;
    const int n = op_read(o.of, pcm.data(), static_cast<int>(pcm.size()), &link);
    if (n == 0) break;
    if (n < 0)
      return fail(n == OP_HOLE ? "Corrupt Opus stream: a page is missing or damaged."
                               : "Corrupt Opus stream.");
    const int have = op_channel_count(o.of, link);
    if (have < 1 || have > kMaxLinkChannels) return fail("Unsupported number of channels in Opus file.");
    if (done + n > total) return fail("Corrupt Opus stream: it holds more samples than it announces.");
    const opus_int16* frames = pcm.data();
    // The frames of this piece that lie in the part kept.
    const auto lo = static_cast<int>(std::clamp<int64_t>(from - done, 0, n));
    const auto hi = static_cast<int>(std::clamp<int64_t>(end - done, 0, n));
    if (have == channels) {
      for (int i = lo; i < hi; ++i)
        for (int c = 0; c < channels; ++c) t.samples[c][done + i] = frames[i * have + c];
    } else if (have == 1) {
      for (int i = lo; i < hi; ++i) t.samples[0][done + i] = t.samples[1][done + i] = frames[i];
    } else {
      if (link != mixlink) {
        // Mapping family 1 places its channels as Vorbis does; the others place them nowhere.
        const OpusHead* head = op_head(o.of, link);
        mix = head && head->mapping_family == 1 ? downmix_vorbisorder(have, channels)
                                                : downmix_anywhere(have, channels);
        mixlink = link;
        if (!warned && have > kMaxChannels) {
          AUREX_warn("The Opus file has %d channels: mixed down to stereo.", have);
          warned = true;
        }
      }
      int32_t in[kMaxLinkChannels];
      int16_t out[kMaxChannels];
      for (int i = lo; i < hi; ++i) {
        for (int c = 0; c < have; ++c) in[c] = frames[i * have + c];
        downmix_frame(mix, in, out);
        for (int c = 0; c < channels; ++c) t.samples[c][done + i] = out[c];
      }
    }
    done += n;
    // An import may encode what is finished while the rest decodes.
    if (done > from && (done - told >= kTellFrames || done >= end)) {
      AUREX_samplesready(t.samples, channels, static_cast<int32_t>(std::min(done, end)));
      told = done;
    }
    const int now = static_cast<int>(std::min(done, end) * 100 / end);
    if (now != percent) AUREX_progress(percent = now);
    if (done >= end) break;
  }
  if (done < end) return fail("The Opus stream is cut short: it ends before its last sample.");
  return 1;
}

void aurex::opusallowsinglestream(bool allowed) {
  g_singlestream = allowed;
}

int opus_close(SINSTANCE* inst) {
  return AUREX_freeinstance(inst);
}
