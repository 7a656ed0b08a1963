#include "engine/safe_call.hpp"

#include <cstdio>
#include <cstdlib>

// A failed call leaves its error as the runtime's last error too; once reported it is
// taken from there, so that the next launch check does not report it again.
void report_runtime_failure(cudaError_t result, int line) {
  fprintf(stderr, "%s(%i) : cudaSafeCall() Runtime API error %d: %s.\n", source_name, line,
          static_cast<int>(result), cudaGetErrorString(result));
  cudaGetLastError();
}

void report_sync_failure(cudaError_t result, int line) {
  fprintf(stderr, "%s(%i) : cudaDeviceSynchronize() Runtime API error %d: %s.\n", source_name, line,
          static_cast<int>(result), cudaGetErrorString(result));
  cudaGetLastError();
}

void cuda_safe_call(cudaError_t result, int line) {
  if (result == cudaSuccess) return;
  report_runtime_failure(result, line);
  exit(-1);
}

namespace {

void print_cufft_failure(int result, int line) {
  fprintf(stderr, "%s(%i) : cufftSafeCall() CUFFT error %d: ", source_name, line, result);
  // Code 1 is names[0], so the index is result - 1 and the range test must match the nine entries.
  static const char* const names[] = {
      "CUFFT_INVALID_PLAN",   "CUFFT_ALLOC_FAILED", "CUFFT_INVALID_TYPE",
      "CUFFT_INVALID_VALUE",  "CUFFT_INTERNAL_ERROR", "CUFFT_EXEC_FAILED",
      "CUFFT_SETUP_FAILED",   "CUFFT_INVALID_SIZE", "CUFFT_UNALIGNED_DATA",
  };
  if (result >= 1 && result <= 9) {
    fputs(names[result - 1], stderr);
  } else {
    fputs("CUFFT Unknown error code\n", stderr);
  }
}

}  // namespace

void cufftSafeCall(int result, int line) {
  if (result == 0) return;
  print_cufft_failure(result, line);
  exit(-1);
}

// The process goes on, so the line is ended for whatever stderr gets next.
void report_cufft_failure(int result, int line) {
  print_cufft_failure(result, line);
  // The text for an unknown code brings its own newline; the names do not.
  if (result >= 1 && result <= 9) fputc('\n', stderr);
}
