#pragma once
// Launch functions of the memory test's kernels: memtest_cuda.cu for the GPU,
// memtest_host.cpp for the CPU, both over the arithmetic of memtest_math.hpp.

inline constexpr int memtest_block_doubles = 3276800;  // 25 MiB, the signal of a 3200K FFT

// in[s n + i] = in[pos n + i] for each of the blocks x threads threads i.
void launch_copy_kernel(int blocks, int threads, double* in, int n, int pos, int s);
// Adds to *compare the number of threads i for which in1[i] and in2[i] differ.
void launch_compare_kernel(int blocks, int threads, const double* in1, const double* in2,
                           unsigned long long* compare);

// Copy-and-compare cycles between two reports: 10000 on the GPU. The host variant
// takes another count from PRYMORA_MEMTEST_CYCLES, so that tests end in seconds.
int memtest_cycles_per_report();

// How much of the free device memory the test area may take. On the host the area,
// the patterns and the rest of the system share the same memory.
unsigned long long memtest_area_budget(unsigned long long free_bytes, unsigned long long pattern_bytes);
