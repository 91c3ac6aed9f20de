// The kernel level of this run, from the environment variable
// VARDELIX_KERNELS: unset or empty, the best level the processor has;
// "portable", "popcnt", "avx2" or "avx512" forces that level, so that a user
// who suspects a kernel, and the tests, can run the whole tool on the plain
// one.
#pragma once

namespace vardelix {

// Sets the tuning's kernel level from VARDELIX_KERNELS. Returns false after
// a diagnostic when the value names no level, or a level this processor
// lacks (forcing it must not quietly run another one).
bool apply_kernel_switch();

}  // namespace vardelix
