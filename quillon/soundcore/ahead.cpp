// The encoder that follows a read (see ahead.h). One worker thread encodes every channel pair in
// lockstep, as the QV-XA block writer does, into one frame buffer per channel; it never reads a
// sample the reader has not finished or the caller may still fade.
#include "quillon/soundcore/ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "quillon/codecs/qvxa.h"
#include "quillon/codecs/xa.h"
#include "quillon/runtime/gmem.h"
#include "quillon/soundcore/aurex.h"

namespace {

// Below this the thread costs more than it saves.
constexpr int32_t kMinFrames = 32768;
// Frames encoded between two looks at what the reader has finished.
constexpr int32_t kBatchFrames = 256;

// The fade filters' ramp length: `ms` at `rate`, at most the whole sound.
int32_t fadelength(int32_t rate, int32_t frames, int32_t ms) {
  const double n = static_cast<double>(rate) * ms * 0.001;
  if (!(n > 0)) return 0;
  return n >= frames ? frames : static_cast<int32_t>(n);
}

thread_local AUREX_AHEAD* t_following = nullptr;
thread_local AUREX_AHEAD* t_writing = nullptr;
thread_local AUREX_READWINDOW t_window{0, 0};

}  // namespace

struct AUREX_AHEAD {
  AUREX_AHEADPLAN plan{};
  int32_t fadein = 0;      // frames of the fade-in ramp
  int32_t allframes = 0;   // QV-XA frames of the whole sound
  int32_t holdframes = 0;  // whole QV-XA frames before the fade-out ramp
  int16_t* buffers[STIMBRE_MAXCHANNELS] = {};
  int32_t offset = 0;  // where the sound starts in the buffers
  uint8_t* out[STIMBRE_MAXCHANNELS] = {};
  XA_ENCSTATE states[STIMBRE_MAXCHANNELS] = {};

  std::mutex m;
  std::condition_variable cv;
  int32_t ready = 0;      // samples the reader has finished
  int32_t done = 0;       // frames encoded
  bool finished = false;  // the fades are applied: encode to the end
  bool stop = false;
  bool abandoned = false;  // nothing encoded here will be used
  std::thread worker;

  int32_t served = 0;  // samples handed to the writer (the writer's thread only)

  // The frame at `f` of every channel. The fade-in ramp and the zero-padded last frame are built
  // in a copy; the ramp is the fade-in filter's, sample for sample.
  void encodeframe(int32_t f) {
    const int32_t pos = f * XA_FRAMESAMPLES;
    const int32_t n = std::min<int32_t>(XA_FRAMESAMPLES, plan.frames - pos);
    for (int c = 0; c < plan.channels; c += 2) {
      const bool pair = c + 1 < plan.channels;
      int16_t copy[2][XA_FRAMESAMPLES];
      const int16_t* in[2] = {};
      uint8_t* dest[2] = {};
      XA_ENCSTATE* st[2] = {};
      for (int k = 0; k < (pair ? 2 : 1); ++k) {
        const int16_t* src = buffers[c + k] + offset + pos;
        in[k] = src;
        dest[k] = out[c + k] + int64_t{f} * QVXA_FRAMEBYTES;
        st[k] = &states[c + k];
        if (pos >= fadein && n == XA_FRAMESAMPLES) continue;
        std::memset(copy[k], 0, sizeof copy[k]);
        for (int32_t i = 0; i < n; ++i) {
          const int32_t at = pos + i;
          copy[k][i] = at < fadein ? static_cast<int16_t>(int64_t{src[i]} * at / fadein) : src[i];
        }
        in[k] = copy[k];
      }
      if (pair)
        xa_encode_frame_pair(in, dest, st, XA_VARIANT_QVXA, XA_FILTERS_QVXA);
      else
        xa_encode_frame(in[0], dest[0], st[0], XA_VARIANT_QVXA, XA_FILTERS_QVXA);
    }
  }

  void run() {
    std::unique_lock lock(m);
    for (;;) {
      if (stop) return;
      const int32_t target = finished ? allframes : std::min(ready / XA_FRAMESAMPLES, holdframes);
      if (done >= target) {
        if (finished) return;
        cv.wait(lock);
        continue;
      }
      const int32_t from = done, to = std::min(target, from + kBatchFrames);
      lock.unlock();
      for (int32_t f = from; f < to; ++f) encodeframe(f);
      lock.lock();
      done = to;
      cv.notify_all();
    }
  }

  // Ends the worker; what it encoded is dropped.
  void abandon() {
    {
      std::lock_guard lock(m);
      stop = true;
      abandoned = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
    if (t_writing == this) t_writing = nullptr;
  }
};

AUREX_AHEAD* AUREX_aheadbegin(const AUREX_AHEADPLAN& plan) {
  if (plan.channels < 1 || plan.channels > STIMBRE_MAXCHANNELS || plan.frames < kMinFrames ||
      plan.rate <= 0 || int64_t{std::max(plan.segment, 0)} + plan.frames > INT32_MAX)
    return nullptr;
  if (std::thread::hardware_concurrency() < 2) return nullptr;
  const int64_t bytes = int64_t{qvxa_frames(plan.frames)} * QVXA_FRAMEBYTES;
  if (bytes > INT32_MAX) return nullptr;
  auto* a = new (std::nothrow) AUREX_AHEAD;
  if (!a) return nullptr;
  a->plan = plan;
  a->offset = std::max(plan.segment, 0);
  a->fadein = fadelength(plan.rate, plan.frames, plan.fadeinms);
  a->allframes = qvxa_frames(plan.frames);
  a->holdframes = (plan.frames - fadelength(plan.rate, plan.frames, plan.fadeoutms)) / XA_FRAMESAMPLES;
  for (int c = 0; c < plan.channels; ++c) {
    a->out[c] = static_cast<uint8_t*>(galloc(static_cast<int32_t>(bytes)));
    if (!a->out[c]) {
      AUREX_aheadfree(a);
      return nullptr;
    }
  }
  t_following = a;
  return a;
}

void AUREX_samplesready(int16_t* const* buffers, int channels, int32_t frames) {
  AUREX_AHEAD* a = t_following;
  if (!a || a->abandoned) return;
  if (!a->worker.joinable()) {
    // The first report fixes the buffers; a reader of another shape is not followed.
    if (channels != a->plan.channels) return a->abandon();
    for (int c = 0; c < channels; ++c) {
      if (!buffers[c]) return a->abandon();
      a->buffers[c] = buffers[c];
    }
    try {
      a->worker = std::thread([a] { a->run(); });
    } catch (const std::system_error&) {
      return a->abandon();
    }
  } else {
    for (int c = 0; c < channels; ++c)
      if (c >= a->plan.channels || buffers[c] != a->buffers[c]) return a->abandon();
  }
  {
    std::lock_guard lock(a->m);
    a->ready = std::max(a->ready, std::clamp(frames - a->offset, 0, a->plan.frames));
  }
  a->cv.notify_all();
}

bool aurex_following() {
  return t_following && !t_following->abandoned;
}

void AUREX_aheadsettle(AUREX_AHEAD* a) {
  if (!a) return;
  if (t_following == a) t_following = nullptr;
  if (a->abandoned) return;
  if (!a->worker.joinable()) return a->abandon();
  const int32_t need =
      a->plan.segment >= 0 ? std::max(a->holdframes, qvxa_frames(a->fadein)) : qvxa_frames(a->fadein);
  bool past;
  {
    std::unique_lock lock(a->m);
    a->cv.wait(lock, [a, need] {
      return a->done >= need || a->done >= std::min(a->ready / XA_FRAMESAMPLES, a->holdframes);
    });
    past = a->done >= need;
  }
  // A sound whose fade-in reaches into its fade-out, or a read that stopped short: the frames
  // under the ramp cannot be encoded before the caller fades them.
  if (!past) a->abandon();
}

int AUREX_aheadfinish(AUREX_AHEAD* a, const STIMBRE* t) {
  if (!a || a->abandoned) return 0;
  if (t_following == a) AUREX_aheadsettle(a);
  if (a->abandoned) return 0;
  bool same = t && t->numchannels == a->plan.channels && t->numsamples == a->plan.frames &&
              t->samplerate == a->plan.rate;
  for (int c = 0; same && c < a->plan.channels; ++c)
    same = t->samples[c] && (a->plan.segment >= 0 || t->samples[c] == a->buffers[c]);
  if (!same) {
    a->abandon();
    return 0;
  }
  {
    // A segment's encoder waits before the fade-out (see settle): it goes on in the cut buffers.
    std::lock_guard lock(a->m);
    if (a->plan.segment >= 0) {
      for (int c = 0; c < a->plan.channels; ++c) a->buffers[c] = t->samples[c];
      a->offset = 0;
    }
    a->finished = true;
  }
  a->cv.notify_all();
  t_writing = a;
  return 1;
}

void AUREX_aheadfree(AUREX_AHEAD* a) {
  if (!a) return;
  if (t_following == a) t_following = nullptr;
  a->abandon();
  for (uint8_t* p : a->out)
    if (p) gfree(p);
  delete a;
}

int aurex_aheadframes(const STIMBRE* t, int32_t first, int32_t count, const uint8_t* frames[]) {
  AUREX_AHEAD* a = t_writing;
  if (!a || a->abandoned) return 0;
  bool same = t->numchannels == a->plan.channels && t->numsamples == a->plan.frames;
  for (int c = 0; same && c < a->plan.channels; ++c) same = t->samples[c] == a->buffers[c];
  if (!same) return 0;
  // The frames were encoded whole from sample 0 with one history per channel: an export that
  // does not continue the previous one where it ended would need another history.
  const bool inorder = first == a->served && first % XA_FRAMESAMPLES == 0 && count > 0 &&
                       (count % XA_FRAMESAMPLES == 0 || int64_t{first} + count == a->plan.frames);
  if (!inorder) {
    if (a->served == 0) return 0;
    AUREX_seterror("QV-XA frames were asked for out of order.");
    return -1;
  }
  const int32_t need = qvxa_frames(first + count);
  {
    std::unique_lock lock(a->m);
    a->cv.wait(lock, [a, need] { return a->done >= need || a->stop; });
    if (a->done < need) {
      if (a->served == 0) return 0;
      AUREX_seterror("The QV-XA encoder stopped early.");
      return -1;
    }
  }
  for (int c = 0; c < a->plan.channels; ++c)
    frames[c] = a->out[c] + int64_t{first / XA_FRAMESAMPLES} * QVXA_FRAMEBYTES;
  a->served = first + count;
  return 1;
}

void AUREX_setreadwindow(int64_t first, int64_t count) {
  t_window = count > 0 && first >= 0 ? AUREX_READWINDOW{first, count} : AUREX_READWINDOW{0, 0};
}

AUREX_READWINDOW aurex_readwindow() {
  return t_window;
}
