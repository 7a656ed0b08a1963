#pragma once
// The host platform's worker threads: the FFT's parallel loops and the kernels'
// launchers run on them.
//
// A loop is a set of jobs that any worker may claim, and it ends when its last
// job is done, not when every worker has arrived: on a busy machine a worker that
// the system has put aside for another process holds nothing up, and the others
// take its share. Idle workers spin for a short while, then sleep.

#include <algorithm>
#include <type_traits>

// Runs body(context, i) for i in [0, count) on the pool, the calling thread taking
// part; returns when all are done. Called from inside a job, it runs them in turn.
// The pool has one loop at a time: only the program's own thread starts loops.
void host_parallel_for(int count, void (*body)(void*, int), void* context);

template <class F>
inline void host_parallel_for(int count, F&& f) {
  host_parallel_for(
      count, [](void* c, int i) { (*static_cast<std::remove_reference_t<F>*>(c))(i); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// Threads the pool runs a loop on, the caller included: OMP_NUM_THREADS, or
// omp_set_num_threads, or the processors this process may use.
int host_pool_threads();

// While on, waiting workers spin and never sleep (unless OMP_WAIT_POLICY=passive):
// FFT plans are measured so, since a late wake-up would be timed as the plan's.
void host_pool_spin(bool on);

// Runs body(first, last) over [0, total) cut into ranges of at least min_range,
// enough of them for a few per worker; with one worker or a total below
// min_range, on the calling thread as one range.
template <class F>
inline void host_parallel_ranges(long long total, long long min_range, F&& f) {
  const int threads = host_pool_threads();
  long long ranges = threads > 1 ? std::min<long long>(total / min_range, 4LL * threads) : 1;
  if (ranges <= 1) {
    if (total > 0) f(0LL, total);
    return;
  }
  const long long step = total / ranges, extra = total % ranges;
  host_parallel_for(int(ranges), [&](int r) {
    const long long first = r * step + std::min<long long>(r, extra);
    f(first, first + step + (r < extra ? 1 : 0));
  });
}
