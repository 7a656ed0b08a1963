// The iteration the FFT-length and thread benchmarks time, and one measurement of it.
#include <cstdio>
#include <cstdlib>

#include "bench/bench.hpp"
#include "engine/engine.hpp"
#include "engine/kernels.hpp"

namespace {

// One pair of events brackets this many iterations and the elapsed time is divided by the same
// count, so the reported time is a mean: 250 ms measured gives 5 ms.
constexpr int iterations_per_measurement = 50;

}  // namespace

void refuse_overlong_bench_length(int k) {
  if (k <= bench_longest_k) return;
  fprintf(stderr, "The fft length %dK is too long to benchmark: at most %dK.\n", k, bench_longest_k);
  exit(2);
}

// Needs n set as the transform length in doubles. The clears come after alloc_gpu_mem because they
// write through the engine's buffer pointers; all-zero bytes read back as 0.0.
void alloc_bench_buffers(int n) {
  alloc_gpu_mem(n);
  const size_t count = static_cast<size_t>(n);
  cudaSafeCall(cudaMemset(engine.g_x, 0, sizeof(double) * count));
  cudaSafeCall(cudaMemset(engine.g_ct, 0, sizeof(double) * (count / 4)));
  cudaSafeCall(cudaMemset(engine.g_ittp, 0, sizeof(double) * (count / 16 + 64)));
  cudaSafeCall(cudaMemset(engine.g_ttp1_levels, 0, sizeof(double) * (count / 32)));
  cudaSafeCall(cudaMemset(engine.g_s, 0, sizeof(unsigned) * (count / 16)));
  cudaSafeCall(cudaMemset(engine.g_splice_data, 0, sizeof(int) * (count / 64)));
  cudaSafeCall(cudaMemset(engine.g_carry, 0, sizeof(int) * (count / 128)));
  const double ttpinc[2] = {1.0, 1.0};
  upload_kernel_constants(ttpinc, 20);
}

void create_bench_events(BenchEvents& events) {
  cudaSafeCall(cudaEventCreate(&events.start));
  // measure_bench_iterations waits on this event, and the blocking flag lets the host thread sleep
  // instead of spinning. The start event is never waited on.
  cudaSafeCall(cudaEventCreateWithFlags(&events.stop, cudaEventBlockingSync));
}

void destroy_bench_events(BenchEvents& events) {
  cudaSafeCall(cudaEventDestroy(events.start));
  cudaSafeCall(cudaEventDestroy(events.stop));
}

// Success means the work is queued, not finished. Before each transform, line gets the number of
// the source line right below the assignment, so the two must stay adjacent.
cufftResult queue_bench_iteration(int n, int square_threads, int splice_threads, int* line) {
  auto* data = reinterpret_cast<cufftDoubleComplex*>(engine.g_x);
  const int carry_blocks = n / 1024;
  *line = __LINE__ + 1;
  cufftResult result = cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE);
  if (result != CUFFT_SUCCESS) return result;
  launch_square(n / (4 * square_threads), square_threads, n, engine.g_x, engine.g_ct);
  *line = __LINE__ + 1;
  result = cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE);
  if (result != CUFFT_SUCCESS) return result;
  launch_rcb(10, 0, 0, carry_blocks, engine.g_x, nullptr, engine.g_splice_data, engine.g_ittp,
             engine.g_s, engine.g_carry, engine.g_err, 0.5f, 0, 0);
  // The block count rounds up: 1440 carry blocks with 256 splice threads need 6 blocks, where
  // plain division would give 5 and cover only 1280.
  launch_splice(0, (carry_blocks + splice_threads - 1) / splice_threads, splice_threads, engine.g_x,
                nullptr, n, 512, engine.g_splice_data, engine.g_carry, engine.g_ttp1_levels);
  // A launch the device refuses fails again after a reset: no time of this length, and no retry.
  cudaSafeCall(cudaGetLastError());
  return CUFFT_SUCCESS;
}

void report_bench_failure(const BenchFailure& failure) {
  // At most one of the two codes is set, since a failed transform ends the measurement before the
  // wait.
  if (failure.transform != CUFFT_SUCCESS) {
    report_cufft_failure(static_cast<int>(failure.transform), failure.line);
  } else {
    report_runtime_failure(failure.waited, failure.line);
  }
}

// Writes ms only when it returns true; otherwise failure holds the code and its line.
bool measure_bench_iterations(BenchEvents& events, int n, int square_threads, int splice_threads,
                              float* ms, BenchFailure* failure) {
  *failure = BenchFailure{cudaSuccess, CUFFT_SUCCESS, 0};
  cudaSafeCall(cudaEventRecord(events.start, 0));
  for (int i = 0; i < iterations_per_measurement; ++i) {
    // A time of transforms that did not run is no time of this length.
    failure->transform = queue_bench_iteration(n, square_threads, splice_threads, &failure->line);
    if (failure->transform != CUFFT_SUCCESS) return false;
  }
  cudaSafeCall(cudaEventRecord(events.stop, 0));
  failure->line = __LINE__ + 1;
  failure->waited = cudaEventSynchronize(events.stop);
  if (failure->waited != cudaSuccess) return false;
  float elapsed = 0.0f;
  // Both events have completed by now: the start was recorded earlier in the same stream as the
  // awaited stop.
  cudaSafeCall(cudaEventElapsedTime(&elapsed, events.start, events.stop));
  *ms = elapsed / static_cast<float>(iterations_per_measurement);
  return true;
}
