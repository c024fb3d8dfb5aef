// Sound shaping: silence trimming, loudness measurement and levelling over the 16-bit channel
// buffers of a timbre. The meter is libebur128; levelling works on a floating-point copy and
// writes the 16-bit result back only when everything succeeded.
#include "quillon/soundcore/shaping.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "quillon/soundcore/ahead.h"
#include "quillon/soundcore/filters.h"

namespace {

constexpr double kFullScale = 32768.0;
// The limiter's look-ahead (its attack) and release times.
constexpr double kLookaheadMs = 5.0;
constexpr double kReleaseMs = 80.0;
// Rounds of gain correction for what the limiter took, and when to stop early.
constexpr int kLevelRounds = 5;
constexpr double kLevelTolerance = 0.02;
// The most the gain may rise above the first estimate to make up for the limiter.
constexpr double kMostExtraGain = 12.0;

int channels(const STIMBRE& t) {
  return std::clamp<int>(t.numchannels, 0, STIMBRE_MAXCHANNELS);
}
int32_t frames(const STIMBRE& t) {
  return std::max<int32_t>(t.numsamples, 0);
}

double todb(double ratio) {
  return ratio > 0 ? 20 * std::log10(ratio) : -HUGE_VAL;
}

struct MeterDeleter {
  void operator()(ebur128_state* st) const {
    if (st) ebur128_destroy(&st);
  }
};
using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

// A meter for `count` channels at `rate`: 1 to 3 channels are left, right and centre; four are
// left, right and two surround channels (see channelweight).
Meter makemeter(int count, int32_t rate, int mode) {
  // Every new meter sets the library's shared tables again, so meters are made one at a time.
  static std::mutex making;
  std::lock_guard lock(making);
  return Meter(ebur128_init(static_cast<unsigned>(count), static_cast<unsigned long>(rate), mode));
}

// The gain (at most 1) that keeps every frame of the timbre x `gain` at or below `ceiling` (in
// full-scale units), rising back smoothly after each peak; empty when no frame needs holding down
// (a sound turned down, or with room below the ceiling). The gain at a frame is the mean over the
// look-ahead of a running minimum that already holds the lowest requirement of the look-ahead
// ahead of it, so it reaches what a peak needs by the peak's frame and is never above that.
std::vector<float> limitergain(const STIMBRE& t, double gain, double ceiling) {
  const size_t n = static_cast<size_t>(frames(t));
  const int count = channels(t);
  const int32_t rate = t.samplerate;
  const size_t ahead = std::max<size_t>(1, static_cast<size_t>(rate * kLookaheadMs / 1000));
  int loudest = 0;
  for (int c = 0; c < count; ++c)
    if (const int16_t* s = t.samples[c])
      for (size_t i = 0; i < n; ++i) loudest = std::max(loudest, std::abs(static_cast<int>(s[i])));
  if (loudest / kFullScale * gain <= ceiling) return {};
  std::vector<float> need(n);
  for (size_t i = 0; i < n; ++i) {
    int peak = 0;
    for (int c = 0; c < count; ++c)
      if (t.samples[c]) peak = std::max(peak, std::abs(static_cast<int>(t.samples[c][i])));
    const double level = peak / kFullScale * gain;
    need[i] = level > ceiling ? static_cast<float>(ceiling / level) : 1.0f;
  }
  // Lowest requirement over frames i..i+ahead-1 (a monotonic queue of candidates).
  std::vector<float> held(n);
  std::deque<size_t> q;
  for (size_t j = 0, i = 0; i < n; ++i) {
    for (; j < std::min(n, i + ahead); ++j) {
      while (!q.empty() && need[q.back()] >= need[j]) q.pop_back();
      q.push_back(j);
    }
    while (q.front() < i) q.pop_front();
    held[i] = need[q.front()];
  }
  // Release: recover towards 1 with a one-pole curve, never above what is held.
  const double release = 1 - std::exp(-1.0 / (rate * kReleaseMs / 1000));
  double level = 1;
  for (size_t i = 0; i < n; ++i) {
    level = std::min<double>(held[i], level + (1 - level) * release);
    held[i] = static_cast<float>(level);
  }
  // Attack: the mean of the last `ahead` values, which is at most the lowest among them; the
  // frames before the first count as unlimited. Written over `need`, read once per frame.
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += held[i];
    if (i >= ahead) sum -= held[i - ahead];
    const size_t filled = std::min(i + 1, ahead);
    const double mean = (sum + static_cast<double>(ahead - filled)) / static_cast<double>(ahead);
    need[i] = std::min(static_cast<float>(mean), need[i]);
  }
  return need;
}

// A sample after gain and limiter, in sample units, held to `top` (the ceiling in sample units).
double levelled(int16_t sample, double gain, float lim, double top) {
  return std::clamp(sample * gain * lim, -top, top);
}

// Rounds half away from zero, as std::lround does, for values well inside the int32_t range,
// without a branch (the halves fall at random in sound).
int32_t roundhalfout(double v) {
  const int32_t r = static_cast<int32_t>(v);
  const double fraction = v - r;
  return r + (fraction >= 0.5) - (fraction <= -0.5);
}

// Below this many frames a thread costs more than it saves.
constexpr int32_t kThreadFrames = 1 << 16;

// Runs job(0) .. job(count - 1), each but the first on a thread of its own when `threads` is set
// (the first on the calling thread, and any that found no thread after it); true when all of
// them returned true.
template <typename Job>
bool eachonathread(int count, bool threads, const Job& job) {
  if (count < 1) return true;
  std::vector<char> ok(static_cast<size_t>(count), 0);
  std::vector<std::thread> others;
  int firstinline = threads ? count : 1;
  for (int i = 1; i < firstinline; ++i) {
    try {
      others.emplace_back([&ok, &job, i] { ok[static_cast<size_t>(i)] = job(i); });
    } catch (const std::system_error&) {
      firstinline = i;
    }
  }
  ok[0] = job(0);
  for (int i = firstinline; i < count; ++i) ok[static_cast<size_t>(i)] = job(i);
  for (std::thread& th : others) th.join();
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

// The meter's step: 100 ms, rounded as the meter rounds it.
int32_t meterstep(int32_t rate) {
  return std::max<int32_t>(1, (rate + 5) / 10);
}

// The weight of channel c of `count` in the meter's sum: a surround channel counts 1.41 times.
double channelweight(int c, int count) {
  return count == 4 && c >= 2 ? 1.41 : 1.0;
}

// The energy of every gating block of the timbre (400 ms at steps of 100 ms, as the meter steps),
// its channels weighted and summed as the meter sums them; `fill(c, at, len, out)` gives frames
// at..at+len-1 of channel c in full-scale units. The meter filters its channels one after the
// other, so each channel gets a one-channel meter of its own, read at every step, on a thread of
// its own.
template <typename Fill>
bool blockenergies(const STIMBRE& t, const Fill& fill, std::vector<double>* blocks) {
  const int count = channels(t);
  const int32_t n = frames(t);
  const int32_t step = meterstep(t.samplerate);
  const size_t nblocks = n / step >= 4 ? static_cast<size_t>(n / step - 3) : 0;
  std::vector<double> perchannel[STIMBRE_MAXCHANNELS];
  const auto measure = [&](int c) {
    Meter m = makemeter(1, t.samplerate, EBUR128_MODE_M);
    if (!m) return false;
    std::vector<double>& out = perchannel[c];
    out.reserve(nblocks);
    std::vector<float> chunk(static_cast<size_t>(step));
    for (int32_t at = 0; at < n; at += step) {
      const int32_t len = std::min(step, n - at);
      fill(c, at, len, chunk.data());
      if (ebur128_add_frames_float(m.get(), chunk.data(), static_cast<size_t>(len)) != EBUR128_SUCCESS)
        return false;
      // A block ends at every whole step from the fourth on.
      if (len < step || at / step < 3) continue;
      double v;
      if (ebur128_loudness_momentary(m.get(), &v) != EBUR128_SUCCESS) return false;
      out.push_back(std::isfinite(v) ? std::exp((v + 0.691) / 10 * std::log(10.0)) : 0.0);
    }
    return true;
  };
  if (!eachonathread(count, n >= kThreadFrames, measure)) return false;
  blocks->assign(nblocks, 0.0);
  for (int c = 0; c < count; ++c)
    for (size_t b = 0; b < nblocks; ++b) (*blocks)[b] += perchannel[c][b] * channelweight(c, count);
  return true;
}

// The integrated loudness of blocks of these energies, each scaled by `scale`: the meter's
// absolute gate at -70 LUFS, then its relative gate 10 LU below the mean of what passed it.
double gatedloudness(const std::vector<double>& blocks, double scale) {
  const double absolute = std::pow(10.0, (-70.0 + 0.691) / 10.0);
  double sum = 0;
  size_t passed = 0;
  for (double e : blocks)
    if (e * scale >= absolute) sum += e * scale, ++passed;
  if (!passed) return -HUGE_VAL;
  const double relative = sum / static_cast<double>(passed) * std::pow(10.0, -10.0 / 10.0);
  double gated = 0;
  size_t kept = 0;
  for (double e : blocks)
    if (e * scale >= absolute && e * scale >= relative) gated += e * scale, ++kept;
  if (!kept) return -HUGE_VAL;
  return 10 * (std::log(gated / static_cast<double>(kept)) / std::log(10.0)) - 0.691;
}

// The gating blocks of the timbre as it stands.
bool measureblocks(const STIMBRE& t, std::vector<double>* blocks) {
  return blockenergies(
      t,
      [&t](int c, int32_t at, int32_t len, float* out) {
        for (int32_t i = 0; i < len; ++i) out[i] = t.samples[c] ? t.samples[c][at + i] / 32768.0f : 0.0f;
      },
      blocks);
}

// Integrated loudness of the timbre after gain and limiter, without keeping the result.
bool measurelevelled(const STIMBRE& t, double gain, const std::vector<float>& lim, double ceiling,
                     double* lufs) {
  const double top = ceiling * kFullScale;
  std::vector<double> blocks;
  if (!blockenergies(
          t,
          [&](int c, int32_t at, int32_t len, float* out) {
            const int16_t* in = t.samples[c];
            for (int32_t i = 0; i < len; ++i)
              out[i] =
                  in ? static_cast<float>(levelled(in[at + i], gain, lim[at + i], top) / kFullScale) : 0.0f;
          },
          &blocks))
    return false;
  *lufs = gatedloudness(blocks, 1.0);
  return true;
}

}  // namespace

bool AUREX_loudnessmeasurable(int64_t frames, int32_t rate) {
  return rate > 0 && frames >= int64_t{4} * meterstep(rate);
}

int64_t AUREX_msframe(int64_t ms, int32_t rate) {
  return (ms * rate + 500) / 1000;
}

int AUREX_filtertrimsilencesound(STIMBRE* t, double thresholddb, int32_t keepms, int32_t* dropped) {
  if (dropped) *dropped = 0;
  if (!t) return 0;
  if (t->encoded[0]) return 1;
  const int count = channels(*t);
  const int32_t n = frames(*t);
  const double limit = kFullScale * std::pow(10.0, thresholddb / 20);
  auto loud = [&](int32_t i) {
    for (int c = 0; c < count; ++c)
      if (t->samples[c] && std::abs(static_cast<int>(t->samples[c][i])) >= limit) return true;
    return false;
  };
  int32_t first = 0;
  while (first < n && !loud(first)) ++first;
  if (first == n) return 1;
  int32_t last = n - 1;
  while (last > first && !loud(last)) --last;
  const int32_t keep = static_cast<int32_t>(std::min<int64_t>(AUREX_msframe(keepms, t->samplerate), first));
  const int32_t start = first - keep;
  const int32_t length = last + 1 - start;
  if (start == 0 && length == n) return 1;
  if (!AUREX_filterclipsound(t, start, length)) return 0;
  if (dropped) *dropped = start;
  return 1;
}

int AUREX_filtertrimsilencesinfo(SINFO* info, double thresholddb, int32_t keepms) {
  if (!info) return 0;
  const int count = std::min<int>(info->numtimbres, SINFO_MAXTIMBRES);
  for (int i = 0; i < count; ++i)
    if (!AUREX_filtertrimsilencesound(&info->timbres[i], thresholddb, keepms, nullptr)) return 0;
  return 1;
}

int AUREX_measureloudness(const STIMBRE* t, AUREX_LOUDNESS* out) {
  if (!t || !out) return 0;
  const int count = channels(*t);
  if (count < 1 || t->samplerate <= 0) {
    AUREX_seterror("Can't measure the loudness of a sound without channels or sample rate.");
    return 0;
  }
  // The true-peak meter's oversampling is most of the work and goes channel by channel, so each
  // channel gets a peak meter of its own beside the meter of loudness and range, each on a thread.
  Meter meters[1 + STIMBRE_MAXCHANNELS];
  meters[0] = makemeter(count, t->samplerate, EBUR128_MODE_I | EBUR128_MODE_LRA);
  for (int c = 0; c < count; ++c) meters[1 + c] = makemeter(1, t->samplerate, EBUR128_MODE_TRUE_PEAK);
  if (!std::all_of(meters, meters + 1 + count, [](const Meter& m) { return m != nullptr; })) {
    AUREX_seterror("Couldn't set up the loudness meter.");
    return 0;
  }
  const int32_t n = frames(*t);
  // Meter 0 takes every channel, meter 1 + c channel c alone.
  const auto measure = [&](int k) {
    const int first = k == 0 ? 0 : k - 1, width = k == 0 ? count : 1;
    constexpr int32_t kBlock = 8192;
    std::vector<short> inter(static_cast<size_t>(kBlock) * width);
    for (int32_t at = 0; at < n; at += kBlock) {
      const int32_t len = std::min(kBlock, n - at);
      for (int32_t i = 0; i < len; ++i)
        for (int c = 0; c < width; ++c) {
          const int16_t* s = t->samples[first + c];
          inter[i * width + c] = s ? s[at + i] : 0;
        }
      if (ebur128_add_frames_short(meters[k].get(), inter.data(), static_cast<size_t>(len)) != EBUR128_SUCCESS)
        return false;
    }
    return true;
  };
  if (!eachonathread(1 + count, n >= kThreadFrames, measure)) {
    AUREX_seterror("Couldn't measure the loudness.");
    return 0;
  }
  double sp = 0, tp = 0;
  for (int c = 0; c < count; ++c) {
    double v = 0;
    if (ebur128_sample_peak(meters[1 + c].get(), 0, &v) == EBUR128_SUCCESS) sp = std::max(sp, v);
    if (ebur128_true_peak(meters[1 + c].get(), 0, &v) == EBUR128_SUCCESS) tp = std::max(tp, v);
  }
  out->integrated = -HUGE_VAL;
  out->range = 0;
  ebur128_loudness_global(meters[0].get(), &out->integrated);
  ebur128_loudness_range(meters[0].get(), &out->range);
  out->samplepeak = todb(sp);
  out->truepeak = todb(tp);
  return 1;
}

int AUREX_filterloudnesssound(STIMBRE* t, double lufs, double peakdb, AUREX_LEVELLING* report) {
  AUREX_LEVELLING r{-HUGE_VAL, 0, 0, -HUGE_VAL, 0};
  if (report) *report = r;
  if (!t) return 0;
  const int count = channels(*t);
  const int32_t n = frames(*t);
  if (t->encoded[0] || count < 1 || n == 0) return 1;
  if (t->samplerate <= 0) {
    AUREX_seterror("Can't measure the loudness of a sound without channels or sample rate.");
    return 0;
  }
  std::vector<double> blocks;
  if (!measureblocks(*t, &blocks)) {
    AUREX_seterror("Couldn't set up the loudness meter.");
    return 0;
  }
  r.before = gatedloudness(blocks, 1.0);
  if (!(r.before >= AUREX_LOUDNESS_FLOOR)) {
    if (report) *report = r;
    return 1;
  }
  // The ceiling sits half a step below the limit so that rounding to 16 bits cannot pass it.
  const double ceiling = std::pow(10.0, peakdb / 20) - 0.5 / kFullScale;
  // The limiter takes some of the loudness back: the gain is raised by what is missing, until
  // the target is met or the limiter eats most of any further gain (a target the ceiling does
  // not allow); the round that came closest wins.
  const double first = lufs - r.before;
  double gain = first, best = first, bestmiss = HUGE_VAL, bestnow = r.before, lastgain = 0, lastnow = 0;
  std::vector<float> bestlim;
  bool bestmeasured = false;
  for (int round = 0; round < kLevelRounds; ++round) {
    std::vector<float> lim = limitergain(*t, std::pow(10.0, gain / 20), ceiling);
    double now;
    // Where the limiter takes nothing the sound is only scaled, and so is every block.
    if (lim.empty()) {
      now = gatedloudness(blocks, std::pow(10.0, gain / 10));
    } else if (!measurelevelled(*t, std::pow(10.0, gain / 20), lim, ceiling, &now)) {
      AUREX_seterror("Couldn't measure the loudness.");
      return 0;
    }
    if (!std::isfinite(now)) break;
    if (std::fabs(lufs - now) < bestmiss) {
      bestmiss = std::fabs(lufs - now);
      best = gain;
      bestnow = now;
      bestlim = std::move(lim);
      bestmeasured = true;
    }
    if (bestmiss < kLevelTolerance) break;
    if (round > 0 && now - lastnow < 0.25 * (gain - lastgain)) break;
    lastgain = gain;
    lastnow = now;
    gain = std::min(gain + (lufs - now), first + kMostExtraGain);
    if (gain <= lastgain) break;
  }
  gain = best;
  const double g = std::pow(10.0, gain / 20), top = ceiling * kFullScale;
  const std::vector<float> lim = bestmeasured ? std::move(bestlim) : limitergain(*t, g, ceiling);
  const float* held = lim.empty() ? nullptr : lim.data();
  float least = 1;
  for (float v : lim) least = std::min(least, v);
  // Front to back, telling an encoder that follows how far the samples are final.
  constexpr int32_t kChunk = 8192;
  for (int32_t at = 0; at < n; at += kChunk) {
    const int32_t end = std::min(n, at + kChunk);
    for (int c = 0; c < count; ++c) {
      int16_t* s = t->samples[c];
      if (!s) continue;
      for (int32_t i = at; i < end; ++i)
        s[i] = static_cast<int16_t>(
            roundhalfout(std::clamp(levelled(s[i], g, held ? held[i] : 1.0f, top), -32768.0, 32767.0)));
    }
    AUREX_samplesready(t->samples, count, end);
  }
  r.gain = gain;
  r.after = bestnow;
  r.limited = least < 1 ? -todb(least) : 0;
  r.levelled = 1;
  if (report) *report = r;
  return 1;
}
