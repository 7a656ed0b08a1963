#pragma once
#include "platform/gpu.hpp"

// Failure reports for runtime and cuFFT calls whose results are tested. Each call
// site names its own source line.
inline constexpr const char* source_name = "Prymora";

void cuda_safe_call(cudaError_t result, int line);       // reports and ends with status -1
// The two reports that let the process go on also clear the runtime's last error.
void report_runtime_failure(cudaError_t result, int line);  // reports only
void report_sync_failure(cudaError_t result, int line);     // cudaDeviceSynchronize() form, reports only
void cufftSafeCall(int result, int line);                 // reports and ends with status -1
void report_cufft_failure(int result, int line);          // the same report, ended by a newline

#define cudaSafeCall(call) cuda_safe_call((call), __LINE__)
