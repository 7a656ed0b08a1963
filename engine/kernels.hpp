#pragma once
// Launch functions of the engine's kernels. Host code never launches a kernel
// itself: the cuda variant implements these in kernels_cuda.cu, the host variant
// in kernels_host.cpp, both over the arithmetic of kernel_math.hpp.

// Writes g_ttpinc (the two weight steps) and g_qn (b, the width of a little word).
void upload_kernel_constants(const double ttpinc[2], int b);

void launch_apply_weights(int blocks, int threads, double* out, const int* in, const double* ittp,
                          const unsigned* s);
void launch_square(int blocks, int threads, int n, double* a, const double* ct);

// The instances (words_log2 10..7) x (check_err, write_xint) in {(1,1), (1,0), (0,0)}.
void launch_rcb(int words_log2, int check_err, int write_xint, int blocks, double* in, int* xint,
                int* data, const double* ittp, const unsigned* s, int* carry_out, float* err,
                float maxerr, int digit, int bit);
void launch_rcbl(int words_log2, int check_err, int write_xint, int blocks, double* in, int* xint,
                 int* data, const double* ittp, const unsigned* s, long long* carry_out, float* err,
                 float maxerr, int digit, int bit);
void launch_splice(int write_xint, int blocks, int threads_per_block, double* out, int* xint, int n,
                   int threads, const int* data, const int* carry_in, const double* ttp1);
void launch_splicel(int write_xint, int blocks, int threads_per_block, double* out, int* xint, int n,
                    int threads, const int* data, const long long* carry_in, const double* ttp1);
