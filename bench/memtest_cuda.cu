// The memory test's GPU kernels and their launch functions.
#include "bench/memtest_kernels.hpp"
#include "bench/memtest_math.hpp"
#include "platform/gpu.hpp"

__global__ void copy_kernel(double* in, int n, int pos, int s) {
  copy_element(static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x, in, n, pos, s);
}

__global__ void compare_kernel(double* in1, double* in2, volatile unsigned long long* compare) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (elements_differ(in1[i], in2[i])) atomicAdd(const_cast<unsigned long long*>(compare), 1ULL);
}

void launch_copy_kernel(int blocks, int threads, double* in, int n, int pos, int s) {
  copy_kernel<<<blocks, threads>>>(in, n, pos, s);
}

void launch_compare_kernel(int blocks, int threads, const double* in1, const double* in2,
                           unsigned long long* compare) {
  compare_kernel<<<blocks, threads>>>(const_cast<double*>(in1), const_cast<double*>(in2), compare);
}

int memtest_cycles_per_report() { return 10000; }

unsigned long long memtest_area_budget(unsigned long long free_bytes, unsigned long long) {
  return free_bytes;
}
