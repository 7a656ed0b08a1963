// The thread benchmark: for each FFT length of a range, the fastest block sizes of
// the square and splice kernels, appended to the per-device threads table.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "workfile/lock_files.hpp"

namespace {

enum ThreadBenchMode {
  mode_fft_list = 1,          // the lengths of fft_list instead of steps of 1024
  mode_square_from_64 = 2,    // the square sweep leaves out 32
  mode_square_below_max = 4,  // the square sweep leaves out the largest candidate
  mode_quiet = 8,             // only the best pair of each length
};

constexpr int record_capacity = 512;
constexpr int max_candidates = 10;

struct ThreadRecord {
  int k;  // 0: empty
  int square;
  int splice;
  float ms;
};

bool seven_smooth(long long n) {
  if (n < 1) return false;
  for (int p : {2, 3, 5, 7}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// Position of the smallest positive total (the first of equal ones); keeps best when
// none is positive. Clears the totals for the next sweep.
float pick_fastest(float* total, int count, int& best) {
  float b = 1000000.0f;
  for (int k = 0; k < count; ++k) {
    if (total[k] < b && total[k] > 0) {
      b = total[k];
      best = k;
    }
  }
  for (int k = 0; k < count; ++k) total[k] = 0.0f;
  return b;
}

// Unlike the FFT-length benchmark, a failed wait or transform ends the program here, as
// every other tested call does.
float measure(BenchEvents& events, int n, int square_threads, int splice_threads) {
  float t = 0.0f;
  BenchFailure failure;
  if (!measure_bench_iterations(events, n, square_threads, splice_threads, &t, &failure)) {
    report_bench_failure(failure);
    exit(-1);
  }
  return t;
}

void append_threads_table(const std::vector<ThreadRecord>& records) {
  char table[sizeof device.device_props.name + 16];
  snprintf(table, sizeof table, "%.255s threads.txt", device.device_props.name);
  FILE* f = lock_and_fopen(table, "a+");
  if (!f) return;
  for (const ThreadRecord& r : records) {
    if (r.k != 0) fprintf(f, "%5d %4d %4d %10.5f\n", r.k, r.square, r.splice, r.ms);
  }
  const bool written = ferror(f) == 0;
  if (unlock_and_fclose(f) != 0 || !written) fprintf(stderr, "Cannot write %s.\n", table);
}

}  // namespace

void thread_bench(int start, int end, int passes, int mode) {
  if (start == 0) {
    kernel_bench(end, passes, mode);
    return;
  }
  refuse_overlong_bench_length(start);
  refuse_overlong_bench_length(end);
  // Without a measurement no pair has a time, and the table would get rows of nothing.
  if (passes < 1) {
    fprintf(stderr, "The thread benchmark needs at least 1 pass, not %d.\n", passes);
    exit(2);
  }
  if (start == end) {
    printf("Thread bench, testing various thread sizes for fft %dK, doing %d passes.\n", end, passes);
  } else {
    printf("Thread bench, testing various thread sizes for ffts %dK to %dK, doing %d passes.\n", start,
           end, passes);
  }
  fflush(stdout);

  const long long last = static_cast<long long>(end) * 1024;
  alloc_bench_buffers(end > 0 ? end * 1024 : 0);
  BenchEvents events;
  create_bench_events(events);

  const DeviceProps& props = device.device_props;
  const long long max_grid = props.maxGridSize[0];
  int candidate[max_candidates];
  int count = max_candidates;
  candidate[0] = 32;
  for (int k = 1; k < max_candidates; ++k) {
    candidate[k] = 2 * candidate[k - 1];
    if (candidate[k] > props.maxThreadsPerBlock) {
      count = k;
      break;
    }
  }
  const int square_first = mode & mode_square_from_64 ? 1 : 0;
  const int square_end = mode & mode_square_below_max ? count - 1 : count;
  const bool list_mode = mode & mode_fft_list;
  const bool quiet = mode & mode_quiet;

  std::vector<ThreadRecord> records(record_capacity, ThreadRecord{0, 0, 0, 0.0f});
  engine.fft_count = build_fft_list(start * 1024);
  int p = start * 1024;
  long long n = choose_fft_length(0, p);
  if (n < static_cast<long long>(start) * 1024) {
    // No entry of the list is that long: steps of 1024 begin at the start itself, and
    // the list has nothing to visit.
    n = list_mode ? last + 1 : static_cast<long long>(start) * 1024;
    p = engine.fft_count;
  }

  float total[max_candidates] = {};
  int best_square = 0, best_splice = 0;
  while (n <= last) {
    const long long k = n / 1024;
    if (seven_smooth(n) && k <= max_grid && n % 1024 == 0) {
      if (p >= record_capacity) {
        printf("The record table is full (%d lengths): %lldK and longer are not timed.\n",
               record_capacity, k);
        break;
      }
      const int length = static_cast<int>(n);
      cufftSafeCall(cufftPlan1d(&engine.g_plan, length / 2, CUFFT_Z2Z, 1), __LINE__);
      for (int c = square_first; c < square_end; ++c) {
        const long long quad = 4LL * candidate[c];
        if (n % quad != 0 || n / quad > max_grid) continue;
        for (int pass = 0; pass < passes; ++pass) {
          total[c] += measure(events, length, candidate[c], 128);
        }
        if (!quiet) {
          printf("fft = %lldK, ave time = %7.4f ms, square: %4d, splice: %4d\n", k, total[c] / passes,
                 candidate[c], 128);
        }
        fflush(stdout);
      }
      pick_fastest(total, count, best_square);
      for (int c = 0; c < count; ++c) {
        for (int pass = 0; pass < passes; ++pass) {
          total[c] += measure(events, length, candidate[best_square], candidate[c]);
        }
        if (!quiet) {
          printf("fft = %lldK, ave time = %7.4f ms, square: %4d, splice: %4d\n", k, total[c] / passes,
                 candidate[best_square], candidate[c]);
        }
        fflush(stdout);
      }
      const float b = pick_fastest(total, count, best_splice);
      cufftSafeCall(cufftDestroy(engine.g_plan), __LINE__);
      const float ms = b / passes;
      printf("fft = %lldK, min time = %7.4f ms, square: %4d, splice: %4d\n", k, ms,
             candidate[best_square], candidate[best_splice]);
      if (!quiet) printf("\n");
      fflush(stdout);
      records[p] = {static_cast<int>(k), candidate[best_square], candidate[best_splice], ms};
      ++p;
    } else if (list_mode) {
      ++p;
    }
    if (list_mode) {
      if (p >= engine.fft_count) break;
      n = engine.fft_list[p];
    } else {
      n += 1024;
    }
  }

  free_gpu_mem(0);
  destroy_bench_events(events);
  append_threads_table(records);
}
