// The memory test: five patterns made by the engine's own weighting, transform and
// squaring are copied block to block through a test area, and every copy is compared
// with its source on the device.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bench/bench.hpp"
#include "bench/memtest_kernels.hpp"
#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "engine/kernels.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"

namespace {

constexpr long long block_doubles = memtest_block_doubles;
constexpr unsigned long long block_bytes = block_doubles * sizeof(double);  // 26214400
constexpr int pattern_count = 5;
constexpr int pattern_exponent = 60000091;
constexpr int copy_blocks = 6400, copy_threads = 512;  // one thread per double of a block

template <class T>
T* host_buffer(size_t count) {
  T* p = static_cast<T*>(malloc(count * sizeof(T)));
  if (!p) {
    fprintf(stderr, "Cannot allocate %zu bytes of host memory for the memory test.\n", count * sizeof(T));
    exit(2);
  }
  return p;
}

// Every call of the test is checked, and a failure ends it (status -1): after one, a
// pattern or a count may be missing, and a total would claim more than was tested.
void keep_pattern(double* store, int type) {
  cudaSafeCall(cudaMemcpy(store + type * block_doubles, engine.g_x, block_bytes, cudaMemcpyDeviceToHost));
}

void transform_patterns() {
  auto* data = reinterpret_cast<cufftDoubleComplex*>(engine.g_x);
  cufftSafeCall(cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE), __LINE__);
}

// The weighted words of a 3200K test of 60000091 with all digits 1, with random
// digits, and those again after a transform, the squaring, and a second transform.
double* make_patterns() {
  const int n = memtest_block_doubles;
  double* store = host_buffer<double>(pattern_count * block_doubles);
  int* digits = host_buffer<int>(n);
  alloc_gpu_mem(n);
  init_ttp_tables(pattern_exponent, n);
  srand(static_cast<unsigned>(time(nullptr)));

  for (int j = 0; j < n; ++j) digits[j] = 1;
  cudaSafeCall(cudaMemcpy(engine.g_xint, digits, sizeof(int) * n, cudaMemcpyHostToDevice));
  launch_apply_weights(n / 1024, 128, engine.g_x, engine.g_xint, engine.g_ittp, engine.g_s);
  cudaSafeCall(cudaGetLastError());
  keep_pattern(store, 0);

  for (int j = 0; j < n; ++j) digits[j] = rand() % 262144 - 131072;
  cudaSafeCall(cudaMemcpy(engine.g_xint, digits, sizeof(int) * n, cudaMemcpyHostToDevice));
  launch_apply_weights(n / 1024, 128, engine.g_x, engine.g_xint, engine.g_ittp, engine.g_s);
  cudaSafeCall(cudaGetLastError());
  keep_pattern(store, 1);

  transform_patterns();
  keep_pattern(store, 2);

  // threads[0] is used as start-up left it, unfitted; a count the device cannot
  // launch (0 from the ini file, say) takes the default instead.
  int square_threads = settings.threads[0];
  if (square_threads < 1 || square_threads > device.device_props.maxThreadsPerBlock) square_threads = 256;
  launch_square(n / (4 * square_threads), square_threads, n, engine.g_x, engine.g_ct);
  cudaSafeCall(cudaGetLastError());
  keep_pattern(store, 3);

  transform_patterns();
  keep_pattern(store, 4);

  free(digits);
  free(engine.g_biglit_flags);
  engine.g_biglit_flags = nullptr;
  free_gpu_mem(1);
  return store;
}

}  // namespace

void memory_test(int size, int passes) {
  size_t free_bytes = 0, total_bytes = 0;
  cudaSafeCall(cudaMemGetInfo(&free_bytes, &total_bytes));
  printf("CUDA reports %lluM of %lluM GPU memory free.\n", static_cast<unsigned long long>(free_bytes) >> 20,
         static_cast<unsigned long long>(total_bytes) >> 20);
  const unsigned long long budget = memtest_area_budget(free_bytes, pattern_count * block_bytes);
  if (static_cast<unsigned long long>(static_cast<long long>(size) * static_cast<long long>(block_bytes)) >
      budget) {
    const unsigned long long fits = (budget >> 20) / 25;
    size = fits > INT_MAX ? INT_MAX : static_cast<int>(fits);
    printf("Reducing size to %d\n", size);
  }
  printf("\nInitializing memory test using %0.0fMB of memory on device %d...\n",
         size * 3200.0 * (1.0 / 1024) * 8.0, settings.device_number);

  double* patterns = make_patterns();

  // The counter is 64-bit, so that a memory that fails everywhere cannot wrap it.
  unsigned long long* counter = nullptr;
  double* area = nullptr;
  cudaSafeCall(cudaMalloc(&counter, sizeof *counter));
  cudaSafeCall(cudaMemset(counter, 0, sizeof *counter));
  cudaSafeCall(cudaMalloc(&area, static_cast<size_t>(size) * block_bytes));

  const int cycles = memtest_cycles_per_report();
  const long long cycles_per_type = static_cast<long long>(passes) * cycles;
  const long long reports_total = static_cast<long long>(size) * passes * pattern_count;
  // Bytes written per report interval, in units of 2^30 per second once divided by
  // the interval in microseconds (244140625 for 10000 cycles).
  const double written_per_report = cycles * (block_bytes * 1e6 / 1073741824.0);
  long long reports = 0;
  unsigned long long errors = 0;
  uint64_t elapsed = 0;
  printf("Beginning test.\n\n");
  fflush(nullptr);
  int before[2];
  get_time_of_day(before);

  for (int p = 0; p < size; ++p) {
    const int next = (p + 1) % size;
    double* source = area + p * block_doubles;
    double* copy = area + next * block_doubles;
    for (int type = 0; type < pattern_count; ++type) {
      cudaSafeCall(cudaMemcpy(source, patterns + type * block_doubles, block_bytes, cudaMemcpyHostToDevice));
      for (long long k = 1; k <= cycles_per_type; ++k) {
        launch_copy_kernel(copy_blocks, copy_threads, area, memtest_block_doubles, p, next);
        launch_compare_kernel(copy_blocks, copy_threads, copy, source, counter);
        cudaSafeCall(cudaGetLastError());  // a host-side read: the copies stay queued
        if (k % 100 == 0) {
          const int sync_line = __LINE__ + 1;
          const cudaError_t synced = cudaDeviceSynchronize();
          if (synced != cudaSuccess) {
            report_sync_failure(synced, sync_line);
            exit(-1);
          }
        }
        if (k % cycles != 0) continue;

        unsigned long long e = 0;
        cudaSafeCall(cudaMemcpy(&e, counter, sizeof e, cudaMemcpyDeviceToHost));
        cudaSafeCall(cudaMemset(counter, 0, sizeof *counter));
        ++reports;
        errors += e;
        int now[2];
        get_time_of_day(now);
        const int64_t dt = (static_cast<int64_t>(now[0]) - before[0]) * 1000000 - before[1] + now[1];
        elapsed += dt;
        before[0] = now[0];
        before[1] = now[1];
        const double written = written_per_report / static_cast<double>(static_cast<uint64_t>(dt));
        printf("Position %d, Data Type %d, Iteration %lld, Errors: %llu, completed %2.2f%%, Read %0.2fGB/s, "
               "Write %0.2fGB/s, ETA ",
               p, type, reports * 100000, errors,
               static_cast<float>(reports * 100) / static_cast<float>(reports_total), 3 * written, written);
        const uint64_t left = static_cast<uint64_t>(reports_total - reports);
        print_time(static_cast<unsigned>(left * elapsed / static_cast<uint64_t>(reports) / 1000000), nullptr,
                   0);
        printf(")\n");
        fflush(nullptr);
      }
    }
  }

  printf("Test complete. Total errors: %llu.\n", errors);
  fflush(stdout);
  cudaSafeCall(cudaFree(area));
  cudaSafeCall(cudaFree(counter));
  free(patterns);
}
