// The engine's GPU kernels and their launch functions. The arithmetic lives in
// kernel_math.hpp; here it is stitched together with the barriers.
#include "engine/kernel_math.hpp"
#include "engine/kernels.hpp"
#include "engine/safe_call.hpp"
#include "platform/gpu.hpp"

// The largest block of every current device, and so of the square and splice block sizes
// the settings accept: the bound keeps those kernels' registers within what such a block
// may use (64 a thread), so that no accepted size fails to launch on any device.
constexpr int largest_block = 1024;

__constant__ double g_ttpinc[3];  // weight step after a big word, after a little word
__constant__ int g_qn[2];         // b, the width of a little word

__global__ void apply_weights(double* out, int* in, double* ittp, unsigned* s) {
  __shared__ ApplyWeightsShared sh;
  apply_weights_load(threadIdx.x, blockIdx.x, ittp, s, sh);
  __syncthreads();
  apply_weights_words(threadIdx.x, blockDim.x, blockIdx.x, out, in, sh);
}

__global__ void __launch_bounds__(largest_block) square(int n, double* a, double* ct) {
  square_point(blockIdx.x * blockDim.x + threadIdx.x, n, a, ct);
}

template <int words_log2, int check_err, int write_xint, class C>
__device__ __forceinline__ void rcb_body(double* in, int* xint, int* data, double* ittp,
                                         unsigned* s, C* carry_out, volatile float* err,
                                         float maxerr, int digit, int bit) {
  __shared__ RcbShared<C> sh;
  const int t = threadIdx.x;
  const int m = blockIdx.x;
  C lo;
  int bits;
  double wt;
  float e = 0.0f;
  const int b = carry_width(g_qn[0]);
  rcb_load<words_log2>(t, m, ittp, s, sh);
  __syncthreads();
  for (int section = 0; section < (1 << (words_log2 - 7)); ++section) {
    if (!rcb_split<words_log2, check_err != 0>(t, m, section, in, b, digit, bit, sh, lo,
                                               bits, wt, e)) {
      rcb_split_exact<words_log2, check_err != 0>(t, m, section, in, b, digit, bit, sh, lo,
                                                  bits, wt, e);
    }
    __syncthreads();
    rcb_balance(t, sh, lo, bits);
    __syncthreads();
    rcb_write<words_log2, write_xint != 0>(t, m, section, in, xint, sh, lo, wt);
    rcb_keep_first_words(t, m, section, data, lo);
    rcb_pass_section_carry(t, sh);
    __syncthreads();
  }
  if (check_err && e > maxerr) atomicMax((int*)err, __float_as_int(e));
  rcb_carry_out(t, m, gridDim.x, sh, carry_out);
}

template <int words_log2, int check_err, int write_xint>
__global__ void rcb(double* in, int* xint, int* data, double* ittp, unsigned* s, int* carry_out,
                    volatile float* err, float maxerr, int digit, int bit) {
  rcb_body<words_log2, check_err, write_xint, int>(in, xint, data, ittp, s, carry_out, err, maxerr,
                                                   digit, bit);
}

template <int words_log2, int check_err, int write_xint>
__global__ void rcbl(double* in, int* xint, int* data, double* ittp, unsigned* s,
                     long long* carry_out, volatile float* err, float maxerr, int digit, int bit) {
  rcb_body<words_log2, check_err, write_xint, long long>(in, xint, data, ittp, s, carry_out, err,
                                                         maxerr, digit, bit);
}

template <int write_xint>
__global__ void __launch_bounds__(largest_block)
    splice(double* out, int* xint, int n, int threads, int* data, int* carry_in, double* ttp1) {
  splice_thread<write_xint != 0, int>(static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x,
                                      out, xint, n, threads, data, carry_in, ttp1,
                                      carry_width(g_qn[0]), g_ttpinc[0], g_ttpinc[1]);
}

template <int write_xint>
__global__ void __launch_bounds__(largest_block)
    splicel(double* out, int* xint, int n, int threads, int* data, long long* carry_in, double* ttp1) {
  splice_thread<write_xint != 0, long long>(
      static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x, out, xint, n, threads, data,
      carry_in, ttp1, carry_width(g_qn[0]), g_ttpinc[0], g_ttpinc[1]);
}

void upload_kernel_constants(const double ttpinc[2], int b) {
  cudaSafeCall(cudaMemcpyToSymbol(g_ttpinc, ttpinc, 2 * sizeof(double)));
  cudaSafeCall(cudaMemcpyToSymbol(g_qn, &b, sizeof(int)));
}

void launch_apply_weights(int blocks, int threads, double* out, const int* in, const double* ittp,
                          const unsigned* s) {
  apply_weights<<<blocks, threads>>>(out, const_cast<int*>(in), const_cast<double*>(ittp),
                                     const_cast<unsigned*>(s));
}

void launch_square(int blocks, int threads, int n, double* a, const double* ct) {
  square<<<blocks, threads>>>(n, a, const_cast<double*>(ct));
}

// The three instances per size: (1,1), (1,0), (0,0); digits imply the error check.
#define PRY_RCB_LAUNCH(kernel, T)                                                               \
  case T:                                                                                       \
    if (write_xint)                                                                             \
      kernel<T, 1, 1><<<blocks, 128>>>(in, xint, data, ittp_, s_, carry_out, err, maxerr, digit, bit); \
    else if (check_err)                                                                         \
      kernel<T, 1, 0><<<blocks, 128>>>(in, xint, data, ittp_, s_, carry_out, err, maxerr, digit, bit); \
    else                                                                                        \
      kernel<T, 0, 0><<<blocks, 128>>>(in, xint, data, ittp_, s_, carry_out, err, maxerr, digit, bit); \
    break;

void launch_rcb(int words_log2, int check_err, int write_xint, int blocks, double* in, int* xint,
                int* data, const double* ittp, const unsigned* s, int* carry_out, float* err,
                float maxerr, int digit, int bit) {
  double* ittp_ = const_cast<double*>(ittp);
  unsigned* s_ = const_cast<unsigned*>(s);
  switch (words_log2) {
    PRY_RCB_LAUNCH(rcb, 10)
    PRY_RCB_LAUNCH(rcb, 9)
    PRY_RCB_LAUNCH(rcb, 8)
    PRY_RCB_LAUNCH(rcb, 7)
    default:
      break;
  }
}

void launch_rcbl(int words_log2, int check_err, int write_xint, int blocks, double* in, int* xint,
                 int* data, const double* ittp, const unsigned* s, long long* carry_out, float* err,
                 float maxerr, int digit, int bit) {
  double* ittp_ = const_cast<double*>(ittp);
  unsigned* s_ = const_cast<unsigned*>(s);
  switch (words_log2) {
    PRY_RCB_LAUNCH(rcbl, 10)
    PRY_RCB_LAUNCH(rcbl, 9)
    PRY_RCB_LAUNCH(rcbl, 8)
    PRY_RCB_LAUNCH(rcbl, 7)
    default:
      break;
  }
}
#undef PRY_RCB_LAUNCH

void launch_splice(int write_xint, int blocks, int threads_per_block, double* out, int* xint, int n,
                   int threads, const int* data, const int* carry_in, const double* ttp1) {
  if (write_xint)
    splice<1><<<blocks, threads_per_block>>>(out, xint, n, threads, const_cast<int*>(data),
                                             const_cast<int*>(carry_in), const_cast<double*>(ttp1));
  else
    splice<0><<<blocks, threads_per_block>>>(out, xint, n, threads, const_cast<int*>(data),
                                             const_cast<int*>(carry_in), const_cast<double*>(ttp1));
}

void launch_splicel(int write_xint, int blocks, int threads_per_block, double* out, int* xint, int n,
                    int threads, const int* data, const long long* carry_in, const double* ttp1) {
  if (write_xint)
    splicel<1><<<blocks, threads_per_block>>>(out, xint, n, threads, const_cast<int*>(data),
                                              const_cast<long long*>(carry_in),
                                              const_cast<double*>(ttp1));
  else
    splicel<0><<<blocks, threads_per_block>>>(out, xint, n, threads, const_cast<int*>(data),
                                              const_cast<long long*>(carry_in),
                                              const_cast<double*>(ttp1));
}
