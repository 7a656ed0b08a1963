// CPU launchers of the engine's kernels. Blocks run in parallel; inside a block
// each barrier phase runs for every thread in turn, so the shared arrays see the
// same order of reads and writes as on the GPU.
// Floating-point exceptions are never enabled here, so the compiler may turn the
// per-thread selects into vector blends (results are unchanged).
#pragma GCC optimize("no-trapping-math")

#include <atomic>
#include <cstring>

#include "engine/kernel_math.hpp"
#include "engine/kernels.hpp"
#include "engine/safe_call.hpp"
#include "platform/gpu.hpp"
#include "platform/host/pool.hpp"

// The GPU's constant memory: the two weight steps of splice and the width b.
double g_ttpinc[3];
int g_qn[2];

namespace {

// Below this many words a launch runs on the calling thread: waking the pool
// costs more than the work.
constexpr long long parallel_words = 32768;

// Runs block(i) for i in [0, count), each i touching words_per_item words: on the
// pool in ranges that any free worker takes, so that a worker the system has put
// aside on a busy machine holds back no more than its current range.
template <class F>
void for_blocks(int count, long long words_per_item, const F& block) {
  if (static_cast<long long>(count) * words_per_item < parallel_words) {
    for (int i = 0; i < count; ++i) block(i);
    return;
  }
  const long long min_items = std::max(1LL, 8192 / words_per_item);
  host_parallel_ranges(count, min_items, [&](long long first, long long last) {
    for (int i = int(first); i < int(last); ++i) block(i);
  });
}

// The GPU's integer atomic maximum on the float's bits (non-negative floats
// order like their bit patterns).
void atomic_max_float_bits(float* err, float value) {
  int bits;
  memcpy(&bits, &value, sizeof bits);
  std::atomic_ref<int> target(*reinterpret_cast<int*>(err));
  int seen = target.load(std::memory_order_relaxed);
  while (seen < bits && !target.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

template <int words_log2, bool check_err, bool write_xint, class C>
void host_rcb(int blocks, double* in, int* xint, int* data, const double* ittp, const unsigned* s,
              C* carry_out, float* err, float maxerr, int digit, int bit) {
  constexpr int sections = 1 << (words_log2 - 7);
  const int b = carry_width(g_qn[0]);
  auto block = [&](int m) {
    RcbShared<C> sh;
    sh.carry_for_next_section = 0;  // thread 0's load sets it too; this is for the compiler
    C lo[128];
    int bits[128];
    double wt[128];
    float e[128];
    for (int t = 0; t < 128; ++t) {
      rcb_load<words_log2>(t, m, ittp, s, sh);
      e[t] = 0.0f;
    }
    for (int section = 0; section < sections; ++section) {
      // rcb_split for threads 0..127, with lane and group spelled out for the vectoriser;
      // a thread whose values leave the exact range runs rcb_split_exact instead. With
      // 64-bit carries thread 0, which takes the previous section's carry, goes first
      // and alone (the compiler vectorises the others only then); with 32-bit carries
      // the whole warp loop vectorises as it is, and faster.
      int exact[128];
      int inexact = 0;
      const int section_first = (m << words_log2) + 128 * section;
      constexpr int first_lane = sizeof(C) == 8 ? 1 : 0;
      if (first_lane == 1) {
        exact[0] = rcb_split_at<check_err>(0, 0, 4 * section, section_first, in, b, digit, bit,
                                           sh, lo[0], bits[0], wt[0], e[0]);
        inexact = exact[0] ^ 1;
      }
      for (int warp = 0; warp < 4; ++warp) {
        const int g = 4 * section + warp;
        const int first = section_first + 32 * warp;
        for (int k = warp == 0 ? first_lane : 0; k < 32; ++k) {
          const int t = 32 * warp + k;
          exact[t] = rcb_split_at<check_err>(t, k, g, first + k, in, b, digit, bit, sh, lo[t],
                                             bits[t], wt[t], e[t]);
          inexact |= exact[t] ^ 1;
        }
      }
      if (inexact) {
        for (int t = 0; t < 128; ++t) {
          if (!exact[t]) {
            rcb_split_exact<words_log2, check_err>(t, m, section, in, b, digit, bit, sh, lo[t],
                                                   bits[t], wt[t], e[t]);
          }
        }
      }
      rcb_balance(0, sh, lo[0], bits[0]);
      for (int t = 1; t < 128; ++t) rcb_balance(t, sh, lo[t], bits[t]);
      rcb_write<words_log2, write_xint>(0, m, section, in, xint, sh, lo[0], wt[0]);
      for (int t = 1; t < 128; ++t) {
        rcb_write<words_log2, write_xint>(t, m, section, in, xint, sh, lo[t], wt[t]);
      }
      rcb_keep_first_words(0, m, section, data, lo[0]);
      rcb_keep_first_words(1, m, section, data, lo[1]);
      rcb_pass_section_carry(0, sh);
    }
    if (check_err) {
      // One atomic for the block's largest error does what the threads' atomics do.
      float block_max = 0.0f;
      for (int t = 0; t < 128; ++t) block_max = e[t] > block_max ? e[t] : block_max;
      if (block_max > maxerr) atomic_max_float_bits(err, block_max);
    }
    rcb_carry_out(127, m, blocks, sh, carry_out);
  };
  for_blocks(blocks, 1LL << words_log2, block);
}

template <class C, bool write_xint>
void host_splice(int blocks, int threads_per_block, double* out, int* xint, int n, int threads,
                 const int* data, const C* carry_in, const double* ttp1) {
  const long long total = static_cast<long long>(blocks) * threads_per_block;
  const int b = carry_width(g_qn[0]);
  const double after_big = g_ttpinc[0], after_little = g_ttpinc[1];
  for (long long m = 0; m < total; ++m) {
    splice_thread<write_xint, C>(m, out, xint, n, threads, data, carry_in, ttp1, b, after_big,
                                 after_little);
  }
}

template <class C>
void dispatch_rcb(int words_log2, int check_err, int write_xint, int blocks, double* in, int* xint,
                  int* data, const double* ittp, const unsigned* s, C* carry_out, float* err,
                  float maxerr, int digit, int bit) {
  // The three instances per size: (1,1), (1,0), (0,0); digits imply the error check.
  const int kind = write_xint ? 2 : check_err ? 1 : 0;
#define PRY_RCB_CASE(T)                                                                           \
  case T:                                                                                         \
    if (kind == 2)                                                                                \
      host_rcb<T, true, true, C>(blocks, in, xint, data, ittp, s, carry_out, err, maxerr, digit, bit); \
    else if (kind == 1)                                                                           \
      host_rcb<T, true, false, C>(blocks, in, xint, data, ittp, s, carry_out, err, maxerr, digit, bit); \
    else                                                                                          \
      host_rcb<T, false, false, C>(blocks, in, xint, data, ittp, s, carry_out, err, maxerr, digit, bit); \
    break;
  switch (words_log2) {
    PRY_RCB_CASE(10)
    PRY_RCB_CASE(9)
    PRY_RCB_CASE(8)
    PRY_RCB_CASE(7)
    default:
      break;
  }
#undef PRY_RCB_CASE
}

}  // namespace

void upload_kernel_constants(const double ttpinc[2], int b) {
  cudaSafeCall(cudaMemcpyToSymbol(g_ttpinc, ttpinc, 2 * sizeof(double)));
  cudaSafeCall(cudaMemcpyToSymbol(g_qn, &b, sizeof(int)));
}

// Each launcher first asks whether the launch is to fail, for a shape no GPU takes or
// an injected fault (PRYMORA_FAULTS=launch=K): a refused launch runs nothing and leaves
// only the runtime's last error, as on a GPU.
void launch_apply_weights(int blocks, int threads, double* out, const int* in, const double* ittp,
                          const unsigned* s) {
  if (host_launch_refused(blocks, threads)) return;
  for_blocks(blocks, 1024, [&](int u) {
    ApplyWeightsShared sh;
    for (int t = 0; t < threads; ++t) apply_weights_load(t, u, ittp, s, sh);
    for (int t = 0; t < threads; ++t) apply_weights_words(t, threads, u, out, in, sh);
  });
}

void launch_square(int blocks, int threads, int n, double* a, const double* ct) {
  if (host_launch_refused(blocks, threads)) return;
  const int total = blocks * threads;
  // Thread 0 (the points 0 and n/4) apart, so that the mirror-pair loop has no branch.
  square_point(0, n, a, ct);
  for_blocks(total - 1, 4, [&](int t) { square_point(t + 1, n, a, ct); });
}

void launch_rcb(int words_log2, int check_err, int write_xint, int blocks, double* in, int* xint,
                int* data, const double* ittp, const unsigned* s, int* carry_out, float* err,
                float maxerr, int digit, int bit) {
  if (host_launch_refused(blocks, 128)) return;
  dispatch_rcb<int>(words_log2, check_err, write_xint, blocks, in, xint, data, ittp, s, carry_out,
                    err, maxerr, digit, bit);
}

void launch_rcbl(int words_log2, int check_err, int write_xint, int blocks, double* in, int* xint,
                 int* data, const double* ittp, const unsigned* s, long long* carry_out, float* err,
                 float maxerr, int digit, int bit) {
  if (host_launch_refused(blocks, 128)) return;
  dispatch_rcb<long long>(words_log2, check_err, write_xint, blocks, in, xint, data, ittp, s,
                          carry_out, err, maxerr, digit, bit);
}

void launch_splice(int write_xint, int blocks, int threads_per_block, double* out, int* xint, int n,
                   int threads, const int* data, const int* carry_in, const double* ttp1) {
  if (host_launch_refused(blocks, threads_per_block)) return;
  if (write_xint)
    host_splice<int, true>(blocks, threads_per_block, out, xint, n, threads, data, carry_in, ttp1);
  else
    host_splice<int, false>(blocks, threads_per_block, out, xint, n, threads, data, carry_in, ttp1);
}

void launch_splicel(int write_xint, int blocks, int threads_per_block, double* out, int* xint, int n,
                    int threads, const int* data, const long long* carry_in, const double* ttp1) {
  if (host_launch_refused(blocks, threads_per_block)) return;
  if (write_xint)
    host_splice<long long, true>(blocks, threads_per_block, out, xint, n, threads, data, carry_in,
                                 ttp1);
  else
    host_splice<long long, false>(blocks, threads_per_block, out, xint, n, threads, data, carry_in,
                                  ttp1);
}
