// Sample-rate conversion of one channel of 16-bit PCM by bandlimited interpolation, in fixed
// point, over a windowed-sinc filter table.
#pragma once

#include <cstdint>
#include <functional>

// Converts `incount` samples of `in` to `outcount` samples of `out` at `factor` = new rate / old
// rate (outcount is normally trunc(factor x incount)). `interpolate` non-zero interpolates
// between neighbouring filter coefficients. Returns the number of samples written (samples the
// input cannot reach are left untouched), or 0 after storing the reason as the last error.
// Reports progress through AUREX_progress after each 4096-sample window. Never allocates: its
// window and tap layout (about 64 KB) live on the stack.
int32_t AUREX_resample(double factor, const int16_t* in, int32_t incount, int16_t* out, int32_t outcount,
                       int interpolate);

namespace aurex {

// AUREX_resample itself; with `report` false it neither reports progress nor stores a failure's
// reason, so that it may run on a thread of its own beside the caller's. `made`, when given, is
// called with the count of samples written so far after each window.
int32_t resamplechannel(double factor, const int16_t* in, int32_t incount, int16_t* out, int32_t outcount,
                        int interpolate, bool report, const std::function<void(int32_t)>& made = {});

// false keeps the converter to the paths a processor without AVX2 takes (SSE2, or plain code),
// which give the same samples; for tests of those paths on machines that have AVX2.
void resampleallowavx2(bool allowed);

// The filter's layout and fixed-point scaling.
inline constexpr int kResampleNwing = 8192;   // coefficients in the one stored wing
inline constexpr int kResampleNpc = 256;      // coefficients per zero crossing
inline constexpr int kResampleNmult = 65;     // zero crossings spanned by the whole filter
inline constexpr int kResampleLpScl = 14008;  // unity-gain scale of the table's coefficient sum

// One wing of the low-pass filter (kResampleNwing entries, peak 32767, last entry 0) and the
// differences of neighbouring coefficients (entry i = coefficient i+1 - coefficient i, last 0).
const int16_t* resamplefilter();
const int16_t* resamplefilterdeltas();

}  // namespace aurex
