// The FFT-length benchmark: times every reasonable length of a range and writes the
// fastest ones, each with the largest exponent it serves, into the per-device FFT table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench/bench.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/startup.hpp"
#include "workfile/lock_files.hpp"

namespace {

constexpr const char* benchmark_page = "https://prymora.org/prymora.php";

// A device that fails every wait would otherwise be reset for ever on one length.
constexpr int attempts_per_length = 3;

// "<device name> fft.txt"; a device name can be 255 characters long.
using TableName = char[sizeof device.device_props.name + 16];
void name_fft_table(TableName& table) {
  snprintf(table, sizeof table, "%.255s fft.txt", device.device_props.name);
}

// The table: device lines, column header, one row per retained length.
bool print_fft_table(FILE* f, const float* total, int start, int count, int passes,
                     bool table_constants) {
  const DeviceProps& p = device.device_props;
  fprintf(f, "Device              %s\n", p.name);
  fprintf(f, "Compatibility       %d.%d\n", p.major, p.minor);
  fprintf(f, "clockRate (MHz)     %d\n", p.clockRate / 1000);
  fprintf(f, "memClockRate (MHz)  %d\n", p.memoryClockRate / 1000);
  fprintf(f, "\n  fft    max exp  ms/iter\n");
  for (int i = 0; i < count; ++i) {
    if (total[i] > 0) {
      fprintf(f, "%5d %10d %8.4f\n", start + i, fft_max_exponent(start + i, table_constants),
              total[i] / passes);
    }
  }
  return ferror(f) == 0;
}

// Moves the old table to a time-stamped backup and writes the new one; when it cannot
// be written the results go to standard output instead, so they are not lost.
void save_fft_table(const float* total, int start, int count, int passes, bool warning) {
  const char* name = device.device_props.name;
  TableName table;
  name_fft_table(table);
  char stamp[32];
  const time_t now = time(nullptr);
  strftime(stamp, sizeof stamp, "%d%H%M%S", localtime(&now));
  char backup[sizeof table + sizeof stamp];
  snprintf(backup, sizeof backup, "%.255s fft%s.txt", name, stamp);
  remove(backup);
  rename(table, backup);

  FILE* f = lock_and_fopen(table, "w");
  if (f) {
    const bool written = print_fft_table(f, total, start, count, passes, true);
    if (unlock_and_fclose(f) == 0 && written) {
      if (warning) {
        printf("\nWARNING, the bounds were not both powers of two, results at either end may not be "
               "accurate.\n\n");
      }
      printf("Old %s moved to %s.\n", table, backup);
      printf("Optimal fft lengths saved in %s.\nPlease consider submitting a benchmark at %s.\n", table,
             benchmark_page);
      return;
    }
    printf("Cannot write %s.\n", table);
  } else {
    printf("Cannot open %s.\n", table);
  }
  print_fft_table(stdout, total, start, count, passes, false);
}

}  // namespace

bool reasonable_length(int k) {
  if (k < 1) return false;
  for (int p : {2, 3, 5, 7}) {
    while (k % p == 0) k /= p;
  }
  return k == 1;
}

int fft_max_exponent(int k, bool table_constants) {
  const double c1 = table_constants ? 0.9784876919 : 0.9782989529;
  const double c2 = table_constants ? 22366.92473079 : 22379.9259682859;
  const double v = exp(log(static_cast<double>(k)) * c1) * c2 / 1.01;
  // From about 124819K on the value leaves the int range; 2^31 - 1 is prime.
  if (!(v < 2147483647.0)) return 2147483647;
  int e = static_cast<int>(v);
  if (e % 2 == 0) e -= 1;
  while (e > 2 && !is_prime(static_cast<unsigned>(e))) e -= 2;
  return e;
}

void optimal_length_filter(float* total, int start, int count) {
  if (count <= 0) return;
  long long p = 1;
  while (p < count) p *= 2;
  long long anchor = p / 2;
  long long a = anchor - start;
  float m = total[count - 1] + 1000000.0f;
  for (int i = count - 1; i >= 0; --i) {
    if (total[i] > 0 && total[i] < m) {
      m = total[i];
    } else if (i != a) {
      total[i] = 0;
    }
    if (i == a) {
      anchor /= 2;
      a = anchor - start;
    }
  }
}

void cufft_bench(int start, int end, int passes) {
  refuse_overlong_bench_length(end);
  printf("CUDA bench, testing reasonable fft sizes %dK to %dK, doing %d passes.\n", start, end, passes);

  long long c = 1, d;
  while (c < start) c *= 2;
  d = c;
  while (d < end) d *= 2;
  const bool warning = c > start || d > end;

  const int count = end >= start ? end - start + 1 : 0;
  std::vector<float> total(count, 0.0f), maximum(count, 0.0f);
  const int longest = end > 0 ? end * 1024 : 0;
  alloc_bench_buffers(longest);
  BenchEvents events;
  create_bench_events(events);

  bool tried = false, timed = false;
  for (int k = start; k <= end; ++k) {
    if (!reasonable_length(k)) continue;
    tried = true;
    const int i = k - start;
    const int n = k * 1024;
    for (int attempt = 1;; ++attempt) {
      cufftSafeCall(cufftPlan1d(&engine.g_plan, n / 2, CUFFT_Z2Z, 1), __LINE__);
      bool measured = true;
      BenchFailure failure;
      for (int pass = 0; pass < passes; ++pass) {
        float t = 0.0f;
        measured = measure_bench_iterations(events, n, 256, 128, &t, &failure);
        if (!measured) break;
        total[i] += t;
        if (t > maximum[i]) maximum[i] = t;
      }
      if (measured) {
        cufftSafeCall(cufftDestroy(engine.g_plan), __LINE__);
        const float average = total[i] / passes;
        printf("fft size = %dK, ave time = %6.4f msec, max-ave = %0.5f\n", k, average,
               maximum[i] - average);
        fflush(stdout);
        timed = true;
        break;
      }
      // The device failed (the wait or a transform): start afresh on new buffers, plan and
      // events; the old ones went with the reset.
      report_bench_failure(failure);
      total[i] = 0.0f;
      maximum[i] = 0.0f;
      cudaDeviceReset();
      init_device(0);
      alloc_bench_buffers(longest);
      create_bench_events(events);
      if (attempt == attempts_per_length) {
        fprintf(stderr, "fft size = %dK could not be timed in %d attempts, skipping it.\n", k,
                attempts_per_length);
        break;
      }
    }
  }

  free_gpu_mem(0);
  destroy_bench_events(events);
  if (tried && !timed) {
    // A table of no length would leave the next test only the built-in lengths, and the
    // old table would sit under a backup name: keep it, and say the benchmark failed.
    TableName table;
    name_fft_table(table);
    fflush(stdout);
    fprintf(stderr, "No fft length could be timed; %s was left as it was.\n", table);
    exit(-1);
  }
  optimal_length_filter(total.data(), start, count);
  save_fft_table(total.data(), start, count, passes, warning);
  fflush(stdout);
}
