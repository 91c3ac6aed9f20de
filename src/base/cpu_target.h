// Compiles every function between VARDELIX_TARGET_BEGIN("features") and
// VARDELIX_TARGET_END for those instruction-set extensions, lambdas and
// templates included: g++ by its target pragma, clang by a target attribute
// on every function of the region. Such code may run only after a run-time
// check that the processor has the features; the rest of the program stays
// portable.
#pragma once

#define VARDELIX_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define VARDELIX_TARGET_BEGIN(features) \
  VARDELIX_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define VARDELIX_TARGET_END VARDELIX_PRAGMA(clang attribute pop)
#else
#define VARDELIX_TARGET_BEGIN(features) VARDELIX_PRAGMA(GCC push_options) VARDELIX_PRAGMA(GCC target(features))
#define VARDELIX_TARGET_END VARDELIX_PRAGMA(GCC pop_options)
#endif
