// The kernel level of a call from Python: asked for by name, or else by the
// environment variable VARDELIX_KERNELS as the tool reads it (unset or empty:
// the best level this processor has). A name of no level, or of a level this
// processor lacks, is refused with the tool's wording, never quietly lowered.
#pragma once
#include <string>

#include "base/tuning.h"

namespace vardelix {

struct KernelChoice {
  KernelLevel level = KernelLevel::kPortable;
  std::string error;  // empty when the level was chosen
};

// `name` null: the environment decides. `what` names the source of the name
// in the message (such as "kernels").
KernelChoice choose_kernel_level(const char* name, const char* what);

}  // namespace vardelix
