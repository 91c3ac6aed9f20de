#include "kernels/level_table.h"

#include <cstring>

namespace vardelix {

namespace {

KernelLevel detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx512bitalg"))
    return KernelLevel::kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
    return KernelLevel::kAvx2;
  if (__builtin_cpu_supports("popcnt")) return KernelLevel::kPopcnt;
  return KernelLevel::kPortable;
}

// The last table registered; each links to the one before.
const LevelTableNames*& last_table() {
  static const LevelTableNames* last = nullptr;
  return last;
}

}  // namespace

KernelLevel detected_kernel_level() {
  static const KernelLevel detected = detect();
  return detected;
}

KernelLevel usable_kernel_level(KernelLevel asked) {
  const KernelLevel detected = detected_kernel_level();
  return asked < detected ? asked : detected;
}

const char* kernel_level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return "avx512";
    case KernelLevel::kAvx2: return "avx2";
    case KernelLevel::kPopcnt: return "popcnt";
    case KernelLevel::kPortable: break;
  }
  return "portable";
}

bool kernel_level_named(const char* name, KernelLevel* level) {
  for (int l = 0; l < kKernelLevelCount; ++l) {
    if (strcmp(name, kernel_level_name(static_cast<KernelLevel>(l))) == 0) {
      *level = static_cast<KernelLevel>(l);
      return true;
    }
  }
  return false;
}

std::vector<const LevelTableNames*> level_tables() {
  std::vector<const LevelTableNames*> all;
  for (const LevelTableNames* t = last_table(); t != nullptr; t = t->next) all.push_back(t);
  return all;
}

void register_level_table(LevelTableNames* names) {
  names->next = last_table();
  last_table() = names;
}

}  // namespace vardelix
