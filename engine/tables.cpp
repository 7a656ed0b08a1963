// Device buffers, the tables fixed by one exponent and FFT length, and the plan.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/engine.hpp"
#include "engine/kernels.hpp"

namespace {

// cos(pi x) with the argument reduced exactly to |r| <= 1/4 first.
double cospi(double x) {
  int k = 0;
  // The remainder is exact and k keeps the quotient's low bits, so k & 3 picks the quadrant: x =
  // 0.75 gives k = 2 and r = -0.25, hence -cos(-pi/4), about -0.707.
  const double r = remquo(x, 0.5, &k);
  const double a = r * M_PI;
  double c;
  switch (k & 3) {
    case 0:
      c = cos(a);
      break;
    case 1:
      c = -sin(a);
      break;
    case 2:
      c = -cos(a);
      break;
    default:
      c = sin(a);
      break;
  }
  // At x = 0.5 the result is -sin(0) = -0.0; this makes it plain zero.
  return c == 0.0 ? 0.0 : c;
}

template <class T>
T* host_table(size_t count) {
  T* p = static_cast<T*>(malloc(count * sizeof(T)));
  if (!p) {
    fprintf(stderr, "Cannot allocate %zu bytes of host memory for the FFT tables.\n", count * sizeof(T));
    exit(2);
  }
  return p;
}

}  // namespace

void alloc_gpu_mem(int n) {
  cudaSafeCall(cudaMalloc(&engine.g_x, sizeof(double) * n));
  cudaSafeCall(cudaMalloc(&engine.g_ct, sizeof(double) * (n / 4)));
  cudaSafeCall(cudaMalloc(&engine.g_ittp, sizeof(double) * (n / 16 + 64)));
  cudaSafeCall(cudaMalloc(&engine.g_ttp1_levels, sizeof(double) * (n / 32)));
  cudaSafeCall(cudaMalloc(&engine.g_xint, sizeof(int) * n));
  cudaSafeCall(cudaMalloc(&engine.g_s, sizeof(unsigned) * (n / 16)));
  cudaSafeCall(cudaMalloc(&engine.g_splice_data, sizeof(int) * (n / 64)));
  // One carry per block at the smallest block size, 128 words; larger blocks are fewer and fit as
  // well.
  cudaSafeCall(cudaMalloc(&engine.g_carry, sizeof(int) * (n / 128)));
  cudaSafeCall(cudaMalloc(&engine.g_carryl, sizeof(long long) * (n / 128)));
  cudaSafeCall(cudaMalloc(&engine.g_err, sizeof(float)));
  // The rcb kernel only ever raises this value, so it must start at zero.
  cudaSafeCall(cudaMemset(engine.g_err, 0, sizeof(float)));
}

void init_ttp_tables(int q, int n) {
  const double inv_n = (2.0 / n) * 0.5;
  const int b = q / n;
  const int c = q % n;
  const int groups = n / 32;

  // Cosine table, a quarter period; entry 0 is never read.
  double* ct = host_table<double>(n / 4);
  ct[0] = 0.0;
  for (int i = n / 4 - 1; i >= 1; --i) ct[i] = 0.5 * cospi(i * (2.0 / n));
  cudaSafeCall(cudaMemcpy(engine.g_ct, ct, sizeof(double) * (n / 4), cudaMemcpyHostToDevice));

  // Column weights and their inverses (with the transforms' 2/n and the odd words' sign).
  double col[32], inv_col[32];
  // e is -k * c mod n, kept in [0, n). With n = 1024 and c = 300 it runs 0, 724, 424, 124, 848. As
  // c < n, one addition of n is enough.
  int e = 0;
  for (int k = 0; k < 32; ++k) {
    col[k] = pow(2.0, e * inv_n);
    inv_col[k] = pow(2.0, -e * inv_n) * 2.0 * inv_n;
    if (k & 1) inv_col[k] = -inv_col[k];
    e -= c;
    if (e < 0) e += n;
  }

  // Group weights, interleaved with the columns into the layout of g_ittp.
  double* grp = host_table<double>(groups);
  double* ittp = host_table<double>(n / 16 + 64);
  for (int k = 0; k < 32; ++k) {
    ittp[2 * k] = col[k];
    ittp[2 * k + 1] = inv_col[k];
  }
  long long g = 0;
  for (int j = 0; j < groups; ++j) {
    grp[j] = pow(2.0, g * inv_n);
    ittp[64 + 2 * j] = grp[j];
    ittp[65 + 2 * j] = pow(2.0, -g * inv_n);
    // 32 * c can exceed n many times over, so this reduction needs a loop.
    g -= 32LL * c;
    while (g < 0) g += n;
  }
  cudaSafeCall(cudaMemcpy(engine.g_ittp, ittp, sizeof(double) * (n / 16 + 64), cudaMemcpyHostToDevice));

  // A big word has exponent below c, so the step to the next word wraps and adds n - c; after a
  // little word it just subtracts c.
  const double ttpinc[2] = {pow(2.0, (n - c) * inv_n), pow(2.0, (-c) * inv_n)};
  upload_kernel_constants(ttpinc, b);

  // Big and halving bits; the tolerance keeps word n - 1 (exponent exactly c/n) little.
  const double o = pow(2.0, c * inv_n);
  const double lo = o - 1e-9;
  const double hi = 2.0 * lo;
  unsigned* s = host_table<unsigned>(n / 16);
  engine.g_biglit_flags = host_table<int>(groups);
  for (int j = 0; j < groups; ++j) {
    unsigned big = 0, halving = 0;
    for (int k = 31; k >= 0; --k) {
      // Both exponents are below n, so p lies in [1, 4). From 2 up the sum has wrapped and the
      // true weight is p / 2, hence the doubled bound. Counting k down leaves word 32j + k in bit
      // k.
      const double p = grp[j] * col[k];
      const bool halve = p >= 2.0;
      const bool is_big = halve ? p < hi : p < lo;
      big = (big << 1) | (is_big ? 1u : 0u);
      halving = (halving << 1) | (halve ? 1u : 0u);
    }
    engine.g_biglit_flags[j] = static_cast<int>(big);
    s[2 * j] = big;
    s[2 * j + 1] = halving;
  }
  cudaSafeCall(cudaMemcpy(engine.g_s, s, sizeof(unsigned) * (n / 16), cudaMemcpyHostToDevice));

  // Splice weights: the signed weights of words 64m, then every second entry per level.
  const int level0 = n / 64;
  double* levels = host_table<double>(n / 32);
  for (int j = 0; j < groups; j += 2) {
    levels[j / 2] = (engine.g_biglit_flags[j] & 1) ? -grp[j] : grp[j];
  }
  // Each level halves the one before: for n = 1024, entries 0..15 are followed by 8, 4, 2 and 1
  // more, and the last slot repeats entry 30.
  for (int r = 0, w = level0; r < w; r += 2, ++w) levels[w] = levels[r];
  cudaSafeCall(cudaMemcpy(engine.g_ttp1_levels, levels, sizeof(double) * (n / 32), cudaMemcpyHostToDevice));

  const int h = 1 << (words_log2(n) - 1);
  // Selects the level with one weight per block of 2h words. For h = 512 it starts at 15n/512,
  // after four levels of n/64, n/128, n/256 and n/512 entries.
  engine.g_ttp1 = engine.g_ttp1_levels + static_cast<long long>(h / 32 - 1) * n / h;

  cufftSafeCall(cufftPlan1d(&engine.g_plan, n / 2, CUFFT_Z2Z, 1), __LINE__);

  free(ct);
  free(grp);
  free(ittp);
  free(s);
  free(levels);
}

void free_gpu_mem(int destroy_plan) {
  if (destroy_plan) cufftSafeCall(cufftDestroy(engine.g_plan), __LINE__);
  cudaSafeCall(cudaFree(engine.g_x));
  // g_ttp1 points into g_ttp1_levels, so it must not be freed itself.
  cudaSafeCall(cudaFree(engine.g_ct));
  cudaSafeCall(cudaFree(engine.g_ttp1_levels));
  cudaSafeCall(cudaFree(engine.g_ittp));
  cudaSafeCall(cudaFree(engine.g_s));
  cudaSafeCall(cudaFree(engine.g_xint));
  cudaSafeCall(cudaFree(engine.g_splice_data));
  cudaSafeCall(cudaFree(engine.g_carry));
  cudaSafeCall(cudaFree(engine.g_carryl));
  cudaSafeCall(cudaFree(engine.g_err));
}
