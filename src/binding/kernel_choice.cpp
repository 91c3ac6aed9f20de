#include "binding/kernel_choice.h"

#include <cstdlib>

#include "kernels/popcount_kernels.h"

namespace vardelix {

KernelChoice choose_kernel_level(const char* name, const char* what) {
  KernelChoice choice;
  const KernelLevel best = detected_kernel_level();
  choice.level = best;
  std::string source = std::string(what) + "=";
  if (name == nullptr) {
    name = getenv("VARDELIX_KERNELS");
    source = "VARDELIX_KERNELS=";
    if (name == nullptr || *name == '\0') return choice;
  }
  KernelLevel level;
  if (!kernel_level_named(name, &level)) {
    choice.error = source + name + " names no kernel level; accepted values: portable, popcnt, avx2, avx512";
    return choice;
  }
  if (level > best) {
    choice.error = source + name + ": this processor's kernels go up to " + kernel_level_name(best);
    return choice;
  }
  choice.level = level;
  return choice;
}

}  // namespace vardelix
