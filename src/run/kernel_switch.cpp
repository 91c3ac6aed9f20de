#include "run/kernel_switch.h"

#include <cstdlib>

#include "base/diagnostics.h"
#include "base/process_state.h"
#include "kernels/popcount_kernels.h"

namespace vardelix {

bool apply_kernel_switch() {
  const char* value = getenv("VARDELIX_KERNELS");
  if (value == nullptr || *value == '\0') return true;
  KernelLevel level;
  if (!kernel_level_named(value, &level)) {
    diagnostic("VARDELIX_KERNELS=%s names no kernel level; accepted values: portable, popcnt, avx2, avx512\n",
               value);
    return false;
  }
  const KernelLevel best = detected_kernel_level();
  if (level > best) {
    diagnostic("VARDELIX_KERNELS=%s: this processor's kernels go up to %s\n", value, kernel_level_name(best));
    return false;
  }
  tuning.kernel_level = level;
  return true;
}

}  // namespace vardelix
