#pragma once
#include "platform/host/runtime.hpp"

// Between the runtime and the FFT plans of the host platform.
void host_cufft_release_all();
void host_set_last_error(cudaError_t error);
