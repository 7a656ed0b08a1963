// Placeholders for the benchmarks and the memory test until they are built.
#include <cstdio>
#include <cstdlib>

#include "bench/bench.hpp"

// Each entry point here prints its arguments to standard error and ends the process with status 2,
// so control does not return to the caller and no benchmark or test work is started.
void cufft_bench(int start, int end, int passes) {
  fprintf(stderr, "The FFT-length benchmark is not built into this version yet (%d %d %d).\n", start, end,
          passes);
  exit(2);
}

void thread_bench(int start, int end, int passes, int mode) {
  fprintf(stderr, "The thread benchmark is not built into this version yet (%d %d %d %d).\n", start, end,
          passes, mode);
  exit(2);
}

void memory_test(int size, int passes) {
  fprintf(stderr, "The memory test is not built into this version yet (%d %d).\n", size, passes);
  exit(2);
}
