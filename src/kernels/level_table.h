// The kernel levels of this processor, and the one way a kernel operation is
// dispatched on them: a LevelTable holds the form of the operation written
// out for every level, and is lowered once, when it is built, to the level
// the processor supports, so that a call pays only the look-up of its form.
#pragma once
#include <cstddef>
#include <vector>

#include "base/tuning.h"

namespace vardelix {

// The best level this processor supports (detected once, on first use, so
// that tables built before main may ask for it).
KernelLevel detected_kernel_level();
// The level run when `asked` is asked for: lowered to the detected one.
KernelLevel usable_kernel_level(KernelLevel asked);
// "portable", "popcnt", "avx2", "avx512".
const char* kernel_level_name(KernelLevel level);
// The level of that name; false for a name of no level.
bool kernel_level_named(const char* name, KernelLevel* level);

// One form of an operation: the function and its name. A form's name ends
// in the level whose features it needs ("lanes_avx2"), which the tests read.
template <class Fn>
struct LevelForm {
  Fn* fn;
  const char* name;
};

// A form of the function `fn`, named after it.
#define VARDELIX_LEVEL_FORM(fn) \
  { fn, #fn }

// The names of one table, for the tests: the operation and the form written
// out for each level.
struct LevelTableNames {
  const char* operation;
  const char* form[kKernelLevelCount];
  const LevelTableNames* next;  // the table registered before this one
};

// Every table built in this process so far (each registers itself, without
// allocating: tables are built before main, where an allocation that fails
// under a tight memory limit could not even be reported).
std::vector<const LevelTableNames*> level_tables();
void register_level_table(LevelTableNames* names);

// One operation's forms by level. Built from exactly one form per level,
// lowest level first; a level that has no form of its own names the one it
// runs. A list of another length does not compile, so a new level cannot
// silently run another level's form.
template <class Fn>
class LevelTable {
 public:
  template <size_t kForms>
  LevelTable(const char* operation, const LevelForm<Fn> (&forms)[kForms]) {
    static_assert(kForms == kKernelLevelCount, "a LevelTable needs one form for every kernel level");
    const int top = static_cast<int>(detected_kernel_level());
    names_.operation = operation;
    for (int l = 0; l < kKernelLevelCount; ++l) {
      names_.form[l] = forms[l].name;
      lowered_[l] = forms[l < top ? l : top].fn;
    }
    register_level_table(&names_);
  }
  LevelTable(const LevelTable&) = delete;
  LevelTable& operator=(const LevelTable&) = delete;

  // The form run when `asked` is asked for.
  Fn* operator[](KernelLevel asked) const { return lowered_[static_cast<int>(asked)]; }

 private:
  Fn* lowered_[kKernelLevelCount];
  LevelTableNames names_;
};

}  // namespace vardelix
