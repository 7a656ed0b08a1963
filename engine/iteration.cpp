// One Lucas-Lehmer iteration on the device: x <- x^2 - 2 mod 2^q - 1, with the
// residue shifted by offset bits.
#include "engine/engine.hpp"
#include "engine/kernels.hpp"
#include "startup/settings.hpp"

namespace {

// A call or a launch of the iteration that failed: after it the device no longer holds
// the test's residue (or its error), so the iteration fails as a failed read-back does
// and its caller goes back to a saved state; nothing more of it is queued.
float fail_iteration() {
  engine.residue_lost = true;
  return -1.0f;
}

// One in-place transform of g_x; false, after its report, when it did not run.
bool transform(int line) {
  auto* data = reinterpret_cast<cufftDoubleComplex*>(engine.g_x);
  const cufftResult result = cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE);
  if (result == CUFFT_SUCCESS) return true;
  report_cufft_failure(static_cast<int>(result), line);
  return false;
}

}  // namespace

float ll_iteration(int q, int n, int iter, int* offset, float* maxerr, int flags) {
  const int log2_words = words_log2(n);
  const int block_words = 1 << log2_words;

  // The residue is now x^2 * 2^(2 offset): the 2 to subtract sits at bit 2 offset + 1.
  *offset = double_offset(*offset, q);
  const int pos = *offset == q - 1 ? 0 : *offset + 1;
  const BitPlace place = bit_place(q, n, pos);
  // Up to 2^31 (the top bit of a 32-bit word): the kernels read the int's bits unsigned.
  const int bit = static_cast<int>(1u << (place.shift < 31 ? place.shift : 31));

  // Settings may change between iterations (keys); a zero interval counts as 1.
  const int error_iter = settings.error_iter > 0 ? settings.error_iter : 1;
  const int polite_value = settings.polite_value > 0 ? settings.polite_value : 1;
  const int square_threads = settings.threads[0];
  const int splice_threads = settings.threads[1];

  if (!transform(__LINE__)) return fail_iteration();
  launch_square(n / (4 * square_threads), square_threads, n, engine.g_x, engine.g_ct);
  if (!transform(__LINE__)) return fail_iteration();

  const int output = flags & 1;
  const int check = output || iter % error_iter == 0;
  const int blocks = n / block_words;
  const int splice_blocks = (blocks + splice_threads - 1) / splice_threads;
  if (settings.big_carry) {
    launch_rcbl(log2_words, check, output, blocks, engine.g_x, engine.g_xint, engine.g_splice_data,
                engine.g_ittp, engine.g_s, engine.g_carryl, engine.g_err, *maxerr, place.digit, bit);
    launch_splicel(output, splice_blocks, splice_threads, engine.g_x, engine.g_xint, n,
                   block_words / 2, engine.g_splice_data, engine.g_carryl, engine.g_ttp1);
  } else {
    launch_rcb(log2_words, check, output, blocks, engine.g_x, engine.g_xint, engine.g_splice_data,
               engine.g_ittp, engine.g_s, engine.g_carry, engine.g_err, *maxerr, place.digit, bit);
    launch_splice(output, splice_blocks, splice_threads, engine.g_x, engine.g_xint, n,
                  block_words / 2, engine.g_splice_data, engine.g_carry, engine.g_ttp1);
  }
  // A launch the device refused ran nothing, and no later call says so: the residue has
  // skipped a step. A host-side read, so the loop does not wait for the device here.
  const int launch_line = __LINE__ + 1;
  const cudaError_t launched = cudaGetLastError();
  if (launched != cudaSuccess) {
    report_runtime_failure(launched, launch_line);
    return fail_iteration();
  }
  if (check && words_too_wide(q, n)) {
    // Words beyond a digit's 32 bits: whatever the kernels measured, nothing here is right.
    const float largest = 0.5f;
    const int upload_line = __LINE__ + 1;
    const cudaError_t result = cudaMemcpy(engine.g_err, &largest, sizeof largest, cudaMemcpyHostToDevice);
    if (result != cudaSuccess) {
      report_runtime_failure(result, upload_line);
      return fail_iteration();
    }
  }

  if (flags & 3) {
    float e = 0.0f;
    const int copy_line = __LINE__ + 1;  // the report names the line of the copy
    const cudaError_t result = cudaMemcpy(&e, engine.g_err, sizeof e, cudaMemcpyDeviceToHost);
    if (result != cudaSuccess) {
      report_runtime_failure(result, copy_line);
      return -1.0f;
    }
    // The kernels publish no NaN; should the word read as one, it is the largest error,
    // so that every caller's limit check sees it.
    if (e != e) e = 0.5f;
    if (e > *maxerr) *maxerr = e;
    return e;
  }
  if (settings.polite_flag && iter % polite_value == 0) {
    const int sync_line = __LINE__ + 1;
    const cudaError_t result = cudaDeviceSynchronize();
    if (result != cudaSuccess) {
      report_sync_failure(result, sync_line);
      return -1.0f;
    }
  }
  return 0.0f;
}

void reset_err(float* maxerr, float factor) {
  cudaSafeCall(cudaMemset(engine.g_err, 0, sizeof(float)));
  *maxerr = factor * *maxerr;
}
