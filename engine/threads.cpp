// The block sizes of the square and splice kernels for one FFT length.
#include <cstdio>
#include <cstdlib>

#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"
#include "workfile/lock_files.hpp"

namespace {

// The counts the thread benchmark measured for n; the last line for n wins.
void read_threads_table(int n) {
  char name[sizeof device.device_props.name + 16];
  snprintf(name, sizeof name, "%.255s threads.txt", device.device_props.name);
  FILE* f = lock_and_fopen(name, "r");
  if (!f) return;
  char line[192];
  while (fgets(line, sizeof line, f)) {
    int k, square, splice;
    // A line without the three leading numbers is not one of the benchmark's: skip it.
    if (sscanf(line, "%d %d %d", &k, &square, &splice) != 3) continue;
    if ((long long)k * 1024 == n) {
      settings.threads[0] = square;
      settings.threads[1] = splice;
    }
  }
  unlock_and_fclose(f);
}

}  // namespace

void init_threads(int n) {
  int* threads = settings.threads;
  if (settings.threads_from_cmdline < 0) read_threads_table(n);

  const DeviceProps& props = device.device_props;
  int max_block = 1;  // M, the largest power of two the device allows per block
  int max_block_log2 = 0;
  while (max_block <= props.maxThreadsPerBlock / 2) {
    max_block *= 2;
    max_block_log2++;
  }
  int v = 0;  // 2^v is the largest power of two dividing n
  unsigned un = (unsigned)n;
  if (un != 0) {
    while ((un & 1) == 0) {
      un >>= 1;
      v++;
    }
  }
  long long grid = props.maxGridSize[0];
  int g = 0;  // the smallest k with n / 2^k blocks fitting in one grid
  while (g < 62 && ((long long)n >> g) > grid) g++;
  if (g < 7) g = 7;

  if (max_block_log2 < g - 2 || g > 10) {
    fprintf(stderr, "The fft %dK is too big for this device.\n", n / 1024);
    exit(2);
  }
  if (v < g) {
    fprintf(stderr, "An fft of that size must be divisible by %d\n", 1 << g);
    exit(2);
  }

  int most = 1 << (v - 2);   // largest power of two with n divisible by 4 times it
  int least = 1 << (g - 2);  // smallest square count whose grid fits the device
  if (threads[0] > most) {
    fprintf(stderr, "fft length %d must be divisible by 4 * threads[0] = %lld\n", n, 4LL * threads[0]);
    fprintf(stderr, "Decreasing threads[0] to %d\n", most);
    threads[0] = most;
  }
  if (threads[0] < least) {
    // A count of 0 has no quotient; show the one of a single thread instead.
    long long divisor = threads[0] != 0 ? 4LL * threads[0] : 4;
    fprintf(stderr, "fft length / (4 * threads[0]) = %lld must be less than the max block size = %d\n",
            n / divisor, props.maxGridSize[0]);
    fprintf(stderr, "Increasing threads[0] to %d\n", least);
    threads[0] = least;
  }

  for (int j = 0; j < 2; j++) {
    int t = threads[j];
    if (t < 32) {
      fprintf(stderr, "threads[%d] = %d must be at least 32, changing to %d.\n", j, t, 32);
      t = 32;
    }
    if (t > max_block) {
      fprintf(stderr, "threads[%d] = %d must be no more than %d, changing to %d.\n", j, t, max_block, max_block);
      t = max_block;
    }
    int p = 1;
    while (p < t) p *= 2;
    if (p != t) {
      // Round up unless that adds more than a quarter.
      if (p - t > p / 4) p /= 2;
      fprintf(stderr, "threads[%d] = %d must be a power of two, changing to %d.\n", j, t, p);
      t = p;
    }
    threads[j] = t;
  }

  printf("Using threads: square %d, splice %d.\n", threads[0], threads[1]);
}
