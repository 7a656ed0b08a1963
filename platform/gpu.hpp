#pragma once
// The one header through which program code reaches the CUDA runtime and cuFFT.
// The cuda variant gets the toolkit; the host variant gets our CPU implementation
// of the same calls (platform/host/).
#if defined(PRYMORA_CUDA)
#include <cuda_runtime.h>
#include <cufft.h>
// Toolkit version of the build, in the runtime's encoding (1000 * major + 10 * minor).
inline constexpr int platform_toolkit_version = CUDART_VERSION;
inline constexpr bool platform_is_host = false;
#else
#include "platform/host/runtime.hpp"
inline constexpr int platform_toolkit_version = 0;
inline constexpr bool platform_is_host = true;
#endif
