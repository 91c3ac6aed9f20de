// Exact correlation at FFT speed: every value is (m - C(s)) / 2, where C is
// the +-1 cross-correlation of stream 1's m ring bits from its start with
// stream 2's ring from its start. The FFT gives C for all shifts at once in
// O(N log N); the values are then rounded, and a run whose values are not
// all within a quarter of an integer falls back to the bit-parallel path.
#pragma once
#include <cstdint>

namespace vardelix {

enum class CorrelationMethod { kBitParallel, kFft };

// Tests may force a method; kAuto lets the cost model decide.
enum class MethodChoice { kAuto, kBitParallel, kFft };
extern MethodChoice method_choice;
// Largest distance from an integer a value may have before rounding (tests
// lower it to force the fallback).
extern double fft_exactness_limit;
// Transforms of more points than this run in a helper process, so that a
// signal is not held up by them (tests lower it to run that path).
extern uint64_t fft_helper_above;
// The method that produced the last run's values.
extern CorrelationMethod last_correlation_method;

// The cheaper exact method for the settings m, l, i and `cores` processes
// counting in parallel. Reads f1 and f2 (ring lengths, start positions).
CorrelationMethod choose_correlation_method(unsigned cores);

// Computes every value by FFT. Returns false, having emitted nothing and
// released everything, when the transform would be too large or a value is
// not close enough to an integer; then the caller runs the bit-parallel path.
bool prepare_fft_values();

// Emits the shifts 0, i, 2i, ... below l in order, with the values of
// prepare_fft_values, and releases them.
void emit_fft_values();

}  // namespace vardelix
