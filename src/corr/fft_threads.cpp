/*
 * Picks 1 to 8 threads and, when built with VARDELIX_FFTW_THREADS, sets that count for FFTW plans
 * made afterwards.
 */
#include "corr/fft_threads.h"

#include <fftw3.h>
#include <sched.h>
#include <sys/resource.h>

namespace vardelix {

unsigned helper_threads() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // An unreadable affinity mask counts as one processor.
  const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return count < 1 ? 1 : count > 8 ? 8 : static_cast<unsigned>(count);
}

void plan_with_threads() {
#ifdef VARDELIX_FFTW_THREADS
  // Zero means FFTW's thread setup failed; the count is then left unset.
  if (fftw_init_threads() != 0) fftw_plan_with_nthreads(static_cast<int>(helper_threads()));
#endif
}

}  // namespace vardelix
