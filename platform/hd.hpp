#pragma once
// Qualifiers for arithmetic shared by the CUDA kernels and their CPU launchers.
#if defined(__CUDACC__)
#define PRY_HD __host__ __device__ __forceinline__
#define PRY_DEVICE_CODE 1
#else
#define PRY_HD inline
#define PRY_DEVICE_CODE 0
#endif
