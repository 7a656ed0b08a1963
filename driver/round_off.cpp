// The careful round-off test: the first 1000 iterations of a fresh test with the error
// read back after every one of them, to see whether the FFT length is long enough.
#include <cstdio>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "startup/settings.hpp"

float (*ll_iteration_hook)(int q, int n, int iter, int* offset, float* maxerr, int flags) = ll_iteration;

int round_off_test(int q, int n, int* iter, int* offset) {
  printf("Running careful round off test for 1000 iterations.\n");
  printf("If average error > 0.25, or maximum error > 0.35,\n");
  printf("the test will restart with a longer FFT.\n");
  fflush(nullptr);

  const int saved_error_iter = settings.error_iter;
  settings.error_iter = 1;

  // The iterations run on a copy of the offset: after a fail the caller restarts from its own.
  int trial_offset = *offset;
  float maxerr = 0.0f;
  float sum = 0.0f;
  float window_max = 0.0f;
  float overall_max = 0.0f;

  for (int k = 0; k < 1000; ++k) {
    const float err = ll_iteration_hook(q, n, *iter + k, &trial_offset, &maxerr, k == 999 ? 1 : 2);
    if (engine.residue_lost || err < 0) {
      // A failed transform, launch or read-back: the errors from here on say nothing of
      // the length.
      settings.error_iter = saved_error_iter;
      return 2;
    }
    // Its state is no checkpoint: a test resumed from it would skip the rest of this check.
    if (quitting) {
      settings.error_iter = saved_error_iter;
      return 3;
    }
    if (err > window_max) window_max = err;
    if (err > overall_max) overall_max = err;
    sum += err;
    // A working maximum of 0 makes the kernels publish every positive error of the next iteration.
    reset_err(&maxerr, 0.0f);
    if (static_cast<double>(err) > 0.35) {
      printf("Iteration = %d < 1000 && err = %5.5f > 0.35, increasing n from %dK\n", k, err, n / 1024);
      settings.fft_length += 1;
      settings.error_iter = saved_error_iter;
      return 1;
    }
    if (k > 0 && k % 100 == 0) {
      // The sum holds k + 1 errors here; the division by k is what the line has always shown.
      printf("Iteration  %d, average error = %5.5f, max error = %5.5f\n", k, sum / static_cast<float>(k),
             window_max);
      window_max = 0.0f;
    }
  }

  const float average = static_cast<float>(static_cast<double>(sum) / 1000.0);
  if (average > 0.25f) {
    printf("Iteration 1000, average error = %5.5f > 0.25 (max error = %5.5f), increasing FFT length and "
           "restarting\n",
           average, window_max);
    settings.fft_length += 1;
    settings.error_iter = saved_error_iter;
    return 1;
  }
  printf("Iteration 1000, average error = %5.5f <= 0.25 (max error = %5.5f), continuing test.\n", average,
         overall_max);
  *iter += 1000;
  *offset = trial_offset;
  settings.error_iter = saved_error_iter;
  return 0;
}
