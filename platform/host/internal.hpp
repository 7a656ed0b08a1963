#pragma once
#include <string>

#include "platform/host/runtime.hpp"

// Between the runtime and the FFT plans of the host platform.
void host_cufft_release_all();
void host_set_last_error(cudaError_t error);
// The device's name as the property record gives it, and the processor's feature flags.
std::string host_device_name();
std::string host_cpu_flags();
