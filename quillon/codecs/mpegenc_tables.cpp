// Constant tables of the MPEG Layer 1/2 encoder and the tables derived from them.
#include "quillon/codecs/mpegenc_tables.h"
#include "quillon/codecs/mpegwindow.h"

#include <cmath>

namespace mpegenc_tables {

// Indexed [MPEG-1 ? 1 : 0][layer - 1][bit-rate index]. Index 0 holds 0 for free format.
const int16_t kBitrateKbps[2][2][15] = {
    // lower sampling rates
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    // MPEG-1
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}},
};

// Indexed [MPEG-1 ? 1 : 0][rate index of the header].
const int32_t kSampleRate[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};

// The three grouped classes pair 3, 5 and 9 levels with 5, 7 and 10 bits, enough for three samples
// at once (27 ≤ 32, 125 ≤ 128, 729 ≤ 1024). Every other entry has 2^bits - 1 levels.
const QuantClass kQuantClass[kNumQuantClasses] = {
    {3, 1, 5},     {5, 1, 7},     {7, 0, 3},      {9, 1, 10},     {15, 0, 4},     {31, 0, 5},
    {63, 0, 6},    {127, 0, 7},   {255, 0, 8},    {511, 0, 9},    {1023, 0, 10},  {2047, 0, 11},
    {4095, 0, 12}, {8191, 0, 13}, {16383, 0, 14}, {32767, 0, 15}, {65535, 0, 16},
};

// One value per entry of kQuantClass, in the same order.
const float kClassSnrDb[kNumQuantClasses] = {7.00f,  11.00f, 16.00f, 20.84f, 25.28f, 31.59f,
                                             37.75f, 43.84f, 49.89f, 55.93f, 61.96f, 67.98f,
                                             74.01f, 80.03f, 86.05f, 92.01f, 98.01f};

// Layer 1 allocation codes 0 to 14: code 0 means no bits, and codes 1 to 14 take the values of the
// classes with 3, 7, 15, ..., 32767 levels, skipping the 5- and 9-level ones.
const float kLayer1SnrDb[15] = {0.00f,  7.00f,  16.00f, 25.28f, 31.59f, 37.75f, 43.84f, 49.89f,
                                55.93f, 61.96f, 67.98f, 74.01f, 80.03f, 86.05f, 92.01f};

// Upper band edges. The last edge of 1e9 puts every frequency above 15500 Hz into the final band,
// so every frequency lies below some edge.
const float kCriticalBandEdgeHz[kNumCriticalBands] = {100,  200,  300,  400,  510,   630,   770,  920,  1080,
                                                      1270, 1480, 1720, 2000, 2320,  2700,  3150, 3700, 4400,
                                                      5300, 6400, 7700, 9500, 12000, 15500, 1e9f};

namespace {

// Allocation classes of one subband row; -1 is "no bits".
constexpr int8_t kRowHigh[16] = {-1, 0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Adds the 5- and 9-level classes that kRowHigh skips, and ends with class 16 in place of 14 and
// 15.
constexpr int8_t kRowMid[16] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16};
constexpr int8_t kRowMid3[8] = {-1, 0, 1, 2, 3, 4, 5, 16};
// Two-bit row: none, 3 levels, 5 levels, or class 16 (65535 levels).
constexpr int8_t kRowTop2[4] = {-1, 0, 1, 16};
// Has no class 2 (7 levels).
constexpr int8_t kRowLow[16] = {-1, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int8_t kRowLow3[8] = {-1, 0, 1, 3, 4, 5, 6, 7};
constexpr int8_t kRowLow2[4] = {-1, 0, 1, 3};
// The lower rates' first subbands keep the 7-level class that the 32 kHz and up rows skip.
constexpr int8_t kRowLsf[16] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// One run of subbands that share an allocation row; row must hold 1 << nbal entries.
struct RowSpan {
  int first, last;  // subbands, inclusive
  int nbal;
  const int8_t* row;
};

// Built at compile time. Spans are clipped at sblimit, and subbands no span reaches keep nbal 0
// and zero classes. E.g. kTableA's limit of 27 cuts the last span to subbands 23 to 26.
constexpr AllocTable make_table(int sblimit, const RowSpan* spans, int nspans) {
  AllocTable t{};
  t.sblimit = sblimit;
  for (int s = 0; s < nspans; ++s) {
    for (int sb = spans[s].first; sb <= spans[s].last && sb < sblimit; ++sb) {
      t.nbal[sb] = static_cast<int8_t>(spans[s].nbal);
      for (int a = 0; a < (1 << spans[s].nbal); ++a) t.cls[sb][a] = spans[s].row[a];
    }
  }
  return t;
}

constexpr RowSpan kSpansHigh[] = {
    {0, 2, 4, kRowHigh}, {3, 10, 4, kRowMid}, {11, 22, 3, kRowMid3}, {23, 29, 2, kRowTop2}};
constexpr RowSpan kSpansLow[] = {{0, 1, 4, kRowLow}, {2, 11, 3, kRowLow3}};
constexpr RowSpan kSpansLsf[] = {{0, 3, 4, kRowLsf}, {4, 10, 3, kRowLow3}, {11, 29, 2, kRowLow2}};

constexpr AllocTable kTableA = make_table(27, kSpansHigh, 4);
constexpr AllocTable kTableB = make_table(30, kSpansHigh, 4);
// Limit 8 cuts the span 2 to 11 down to 2 to 7.
constexpr AllocTable kTableC = make_table(8, kSpansLow, 2);
constexpr AllocTable kTableD = make_table(12, kSpansLow, 2);
constexpr AllocTable kTableLsf = make_table(30, kSpansLsf, 3);

Derived build_derived() {
  Derived d{};
  // Scale factor i is 2 * 2^(-i/3): i = 0 gives 2.0 and i = 3 gives 1.0, each step dividing by
  // about 1.26.
  for (int i = 0; i < 63; ++i) d.scalefactor[i] = static_cast<float>(2.0 * std::pow(2.0, -i / 3.0));
  d.scalefactor[63] = 0.0f;
  for (int i = 0; i < 512; ++i) {
    // The table holds taps 0 to 256; later taps mirror it, so tap 512 - i has the magnitude of tap
    // i.
    const int32_t h = mpeg_window_prototype[i <= 256 ? i : 512 - i];
    // The sign flips every 64 taps: 0 to 63 positive, 64 to 127 negative, and so on.
    const double sign = ((i / 64) & 1) ? -1.0 : 1.0;
    d.window[i] = static_cast<float>(sign * h / 2097152.0);
  }
  const double pi = std::acos(-1.0);
  // matrix[m][i] holds cos((2i + 1) m π / 64); row m = 0 is all ones.
  for (int i = 0; i < 32; ++i)
    for (int m = 0; m < 32; ++m) d.matrix[m][i] = static_cast<float>(std::cos((2 * i + 1) * m * pi / 64.0));
  // The factor sqrt(8/3) keeps the window's power at one, so a spectrum line reads as the power of
  // the sine behind it.
  for (int i = 0; i < 1024; ++i)
    d.hann[i] = static_cast<float>(std::sqrt(8.0 / 3.0) * 0.5 * (1.0 - std::cos(2.0 * pi * i / 1024.0)));
  // Twiddles e^(-2πik/1024) for the first half of a 1024-point transform, with real and imaginary
  // parts kept apart.
  for (int k = 0; k < 512; ++k) {
    d.twiddle_re[k] = static_cast<float>(std::cos(2.0 * pi * k / 1024.0));
    d.twiddle_im[k] = static_cast<float>(-std::sin(2.0 * pi * k / 1024.0));
  }
  // Reverses the 10 bits of each index: 1 gives 512, 3 gives 768 and 6 gives 384.
  for (int i = 0; i < 1024; ++i) {
    int r = 0;
    for (int b = 0; b < 10; ++b) r |= ((i >> b) & 1) << (9 - b);
    d.bitrev[i] = static_cast<int16_t>(r);
  }
  return d;
}

}  // namespace

// Lower rates always get kTableLsf; otherwise the bit rate per channel (halved for stereo) picks a
// table in this order. E.g. 44100 Hz stereo at 192 is 96 per channel and gives B (30 subbands),
// 48000 Hz mono at 64 gives A (27), 44100 Hz stereo at 32 is 16 and gives C (8), and 32000 Hz
// stereo at 48 is 24 and gives D (12).
const AllocTable& layer2_alloc_table(bool lsf, int samplerate, int bitrate_kbps, int numchannels) {
  if (lsf) return kTableLsf;
  const int per_channel = bitrate_kbps / (numchannels > 1 ? 2 : 1);
  // 56 to 80 per channel picks A at any rate, and so does 56 and up at 48000 Hz, so 48 kHz never
  // reaches B.
  if ((samplerate == 48000 && per_channel >= 56) || (per_channel >= 56 && per_channel <= 80)) return kTableA;
  if (samplerate != 48000 && per_channel >= 96) return kTableB;
  // At 32000 Hz, low rates fall through to D.
  if (samplerate != 32000 && per_channel <= 48) return kTableC;
  return kTableD;
}

const Derived& derived() {
  // Built on the first call only; C++ runs the initialisation of a function-local static once,
  // also when callers arrive concurrently.
  static const Derived d = build_derived();
  return d;
}

}  // namespace mpegenc_tables
