// The kernel timing mode: the transform without end with a report line every
// interval transforms, or one iteration timed stage by stage.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bench/bench.hpp"
#include "engine/engine.hpp"
#include "engine/kernels.hpp"
#include "startup/settings.hpp"

namespace {

// Iterations queued between the two events of one pass; run_stages divides the elapsed time by it,
// so each pass adds a time in ms per iteration.
constexpr int iterations_per_measurement = 50;

// Never returns: the loop has no break, so only the end of the process stops it. kernel_bench
// relies on this, because the code after the call divides by a pass count that is 0 here. The
// interval must not be 0, since g is taken modulo it.
void run_endless_transform(int interval, bool timed, BenchEvents& events) {
  auto* data = reinterpret_cast<cufftDoubleComplex*>(engine.g_x);
  // Recorded once and never again, so every report covers the whole run, including the host's
  // waits and printing.
  if (timed) cudaSafeCall(cudaEventRecord(events.start, 0));
  // 64 bits: at a few microseconds a transform, 2^31 of them come within days.
  for (long long g = 1;; ++g) {
    // A transform that did not run is no transform to count or time.
    cufftSafeCall(cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE), __LINE__);
    if (g % interval == 0) {
      char stamp[64];
      const time_t now = time(nullptr);
      strftime(stamp, sizeof stamp, "%D %T ", localtime(&now));
      printf("%s", stamp);
      float average = 0.0f;
      if (timed) {
        cudaSafeCall(cudaEventRecord(events.stop, 0));
        cudaSafeCall(cudaEventSynchronize(events.stop));
        float elapsed = 0.0f;
        cudaSafeCall(cudaEventElapsedTime(&elapsed, events.start, events.stop));
        // Divided by g, not by interval: with an interval of 500, the second report spreads its
        // time over 1000 transforms.
        average = elapsed / static_cast<float>(g);
      }
      printf("Iteration %lld", g);
      if (timed) {
        printf(", Average iteration time =  %0.5f, Total time = %0.1f\n", average,
               static_cast<float>(g) * average);
      } else {
        printf("\n");
      }
      fflush(stdout);
    } else if (timed && g % 100 != 0) {
      // After a failed wait the times say nothing: the mode ends, as at any failed call.
      const int sync_line = __LINE__ + 1;
      const cudaError_t synced = cudaDeviceSynchronize();
      if (synced != cudaSuccess) {
        report_sync_failure(synced, sync_line);
        exit(-1);
      }
    }
  }
}

// Stages add one step each: rcb; + splice; square (on the splice block size) first;
// the full iteration with both transforms.
void queue_stage(int stage, int n) {
  auto* data = reinterpret_cast<cufftDoubleComplex*>(engine.g_x);
  const int* threads = settings.threads;
  // One block per K of length: 3200K gives 3200.
  const int carry_blocks = n / 1024;
  if (stage == 3) {
    cufftSafeCall(cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE), __LINE__);
    launch_square(n / (4 * threads[0]), threads[0], n, engine.g_x, engine.g_ct);
    cufftSafeCall(cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE), __LINE__);
  } else if (stage == 2) {
    launch_square(n / (4 * threads[1]), threads[1], n, engine.g_x, engine.g_ct);
  }
  launch_rcb(10, 0, 0, carry_blocks, engine.g_x, nullptr, engine.g_splice_data, engine.g_ittp,
             engine.g_s, engine.g_carry, engine.g_err, 0.0f, 0, 0);
  if (stage >= 1) {
    // Rounded up so that a partly filled last block is still launched: with 128 threads, 3200
    // carry blocks need 25 blocks and 3201 need 26.
    launch_splice(0, (carry_blocks + threads[1] - 1) / threads[1], threads[1], engine.g_x, nullptr, n,
                  512, engine.g_splice_data, engine.g_carry, engine.g_ttp1_levels);
  }
  // A stage whose launch was refused has no time.
  cudaSafeCall(cudaGetLastError());
}

// Adds to sums without clearing them, so the caller passes zeroed arrays and divides by passes
// itself.
void run_stages(int n, int passes, BenchEvents& events, float sums[4]) {
  for (int stage = 0; stage < 4; ++stage) {
    for (int pass = 0; pass < passes; ++pass) {
      cudaSafeCall(cudaEventRecord(events.start, 0));
      for (int i = 0; i < iterations_per_measurement; ++i) queue_stage(stage, n);
      cudaSafeCall(cudaEventRecord(events.stop, 0));
      // The stop event must have completed before the elapsed time can be read.
      cudaSafeCall(cudaEventSynchronize(events.stop));
      float elapsed = 0.0f;
      cudaSafeCall(cudaEventElapsedTime(&elapsed, events.start, events.stop));
      sums[stage] += elapsed / static_cast<float>(iterations_per_measurement);
    }
  }
}

double percent(float part, float whole) { return static_cast<double>(part / whole) * 100; }

}  // namespace

// An odd mode asks for timed lines and its interval is one less: 1001 reports every 1000
// transforms with times, 1000 does so without. With passes other than 0, mode has no further
// effect.
void kernel_bench(int fft_k, int passes, int mode) {
  const bool timed = mode % 2 != 0;
  const int interval = timed ? mode - 1 : mode;
  if (passes == 0 && interval <= 0) {
    fprintf(stderr,
            "The kernel timing mode cannot run the transform without end with mode %d: its report "
            "interval is 0. Give an even mode of 2 or more, plus 1 for timed lines.\n",
            mode);
    exit(2);
  }
  refuse_overlong_bench_length(fft_k);
  const int n = fft_k * 1024;
  alloc_bench_buffers(n);
  BenchEvents events;
  create_bench_events(events);
  // Half the length, because the n doubles are transformed as n/2 complex pairs.
  cufftSafeCall(cufftPlan1d(&engine.g_plan, n / 2, CUFFT_Z2Z, 1), __LINE__);
  if (passes == 0) run_endless_transform(interval, timed, events);

  init_threads(n);
  // Two full runs, printed side by side to show how far the times repeat; the percentages come
  // from the first alone.
  float a[4] = {}, b[4] = {};
  run_stages(n, passes, events, a);
  run_stages(n, passes, events, b);
  destroy_bench_events(events);
  free_gpu_mem(1);

  const float p = static_cast<float>(passes);
  printf("Total time: %11.5f, %8.5f, %6.2f\n", a[3] / p, b[3] / p, 100.0);
  printf("RCB Kernel: %11.5f, %8.5f, %6.2f\n", a[0] / p, b[0] / p, percent(a[0], a[3]));
  // A kernel's time is the difference between neighbouring stages. With sums of 2, 3, 4 and 10
  // over 2 passes, splice shows 0.5 ms and 10%.
  printf("Splice Kernel: %8.5f, %8.5f, %6.2f\n", (a[1] - a[0]) / p, (b[1] - b[0]) / p,
         percent(a[1] - a[0], a[3]));
  printf("Mult Kernel: %10.5f, %8.5f, %6.2f\n", (a[2] - a[1]) / p, (b[2] - b[1]) / p,
         percent(a[2] - a[1], a[3]));
  // Stage 2 squares with threads[1] and stage 3 with threads[0], so when these differ this figure
  // also holds the gap between the two squarings.
  printf("FFTs: %17.5f, %8.5f, %6.2f\n", (a[3] - a[2]) / p, (b[3] - b[2]) / p,
         percent(a[3] - a[2], a[3]));
  fflush(stdout);
}
