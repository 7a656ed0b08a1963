#pragma once
// Per-thread arithmetic of the engine's kernels, written once for the GPU and its
// CPU launchers. Each function is the work of one thread between two barriers;
// block-shared arrays come in by reference, and so do the values a thread keeps
// from one piece to the next.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/hd.hpp"

// Signed arithmetic with two's-complement wrap, as the GPU's integer units do it.
PRY_HD int wrap_add(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }
PRY_HD int wrap_sub(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b)); }
PRY_HD long long wrap_add(long long a, long long b) {
  return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}
PRY_HD long long wrap_sub(long long a, long long b) {
  return static_cast<long long>(static_cast<unsigned long long>(a) - static_cast<unsigned long long>(b));
}
// The width b of a little word as the carry kernels use it, kept in [1, 31] so that every
// shift below is by 0 to 32 bits: the benchmarks run the kernels before any table is
// built (b = 0), and a length whose words exceed 32 bits has nothing to keep anyway (see
// words_too_wide in engine.hpp).
PRY_HD int carry_width(int b) { return b < 1 ? 1 : b > 31 ? 31 : b; }

// 2^k in the carry type, 0 <= k < its width (k may reach the sign bit). The 64-bit one
// shifts (k >= 0), which is 1, because a compiler vectorises a shift of a variable by a
// variable but not of the constant 1.
template <class C>
PRY_HD C power_of_two(int k) {
  if constexpr (sizeof(C) == 4) {
    return static_cast<C>(1u << k);
  } else {
    return static_cast<C>(static_cast<unsigned long long>(k >= 0) << k);
  }
}
// -2^k in the carry type, the mask that keeps everything above the low k bits; 1 <= k <= 32.
// For 32-bit carries k = 32 gives 0 (2^32 wraps to 0), by two shifts that stay below 32.
template <class C>
PRY_HD C minus_power_of_two(int k) {
  if constexpr (sizeof(C) == 4) {
    return static_cast<C>(0u - ((1u << (k - 1)) << 1));
  } else {
    return static_cast<C>(0ULL - (static_cast<unsigned long long>(k >= 0) << k));
  }
}

// A carry-type value as a double, correctly rounded. The 64-bit one is put
// together from its two 32-bit halves (both exact, one rounding in the sum), which
// vector units without a 64-bit conversion can do.
template <class C>
PRY_HD double carry_to_double(C v) {
  if constexpr (sizeof(C) == 4) {
    return static_cast<double>(v);
  } else {
    const double high = static_cast<double>(static_cast<int>(v >> 32)) * 4294967296.0;
    const double low =
        static_cast<double>(static_cast<int>(static_cast<unsigned>(v) ^ 0x80000000u)) + 2147483648.0;
    return high + low;
  }
}

// A rounded double as a 64-bit integer, saturating and with NaN as 0 like the
// GPU's conversion, so that no input is undefined on the CPU.
PRY_HD long long rounded_to_ll(double r) {
  if (r != r) return 0;
  if (r >= 9223372036854775807.0) return 9223372036854775807LL;
  if (r <= -9223372036854775807.0) return -9223372036854775807LL - 1;
  return static_cast<long long>(r);
}

// ---- apply_weights: digits -> weighted words ---------------------------------

struct ApplyWeightsShared {
  double ttp_col[64];  // column weights, then the same halved
  double ttp_grp[32];  // group weights of the block's 32 groups
  unsigned biglit1_flags[32];  // halving bits of those groups
};

// Before the barrier: warp 0 loads the column weights, warp 1 the block's groups.
PRY_HD void apply_weights_load(int t, int u, const double* ittp, const unsigned* s,
                               ApplyWeightsShared& sh) {
  const int k = t & 31;
  const int v = t >> 5;
  if (v == 0) {
    sh.ttp_col[k] = ittp[2 * k];
    sh.ttp_col[k + 32] = 0.5 * ittp[2 * k];
  } else if (v == 1) {
    const int group = 32 * u + k;
    sh.ttp_grp[k] = ittp[64 + 2 * group];
    sh.biglit1_flags[k] = s[2 * group + 1];
  }
}

// After the barrier: the thread's words of the block's 1024.
PRY_HD void apply_weights_words(int t, int block_dim, int u, double* out, const int* in,
                                const ApplyWeightsShared& sh) {
  const int k = t & 31;
  for (int g = t >> 5; g < 32; g += block_dim >> 5) {
    const int i = 1024 * u + 32 * g + k;
    const int col = k + (((sh.biglit1_flags[g] >> k) & 1) << 5);
    out[i] = (static_cast<double>(in[i]) * sh.ttp_grp[g]) * sh.ttp_col[col];
  }
}

// ---- square: the pointwise squaring between the two transforms ---------------

// Thread t handles the mirror points t and n/2 - t (t = 0: points 0 and n/4).
PRY_HD void square_point(int t, int n, double* a, const double* ct) {
  if (t != 0) {
    const double wr = 0.5 - ct[n / 4 - t];
    const double wi = ct[t];
    const double ar = a[2 * t], ai = a[2 * t + 1];
    const double br = a[n - 2 * t], bi = a[n - 2 * t + 1];
    const double ur = wr * (ar - br) - wi * (ai + bi);
    const double ui = wi * (ar - br) + wr * (ai + bi);
    const double pr = ar - ur, pi = ai - ui;
    const double qr = br + ur, qi = bi - ui;
    const double p2r = (pr - pi) * (pr + pi), p2i = pi * (pr + pr);
    const double q2r = (qr - qi) * (qr + qi), q2i = qi * (qr + qr);
    const double rr = p2r - q2r, ri = p2i + q2i;
    const double cr = wr * rr + wi * ri, ci = wr * ri - wi * rr;
    a[2 * t] = p2r - cr;
    a[2 * t + 1] = ci - p2i;
    a[n - 2 * t] = q2r + cr;
    a[n - 2 * t + 1] = ci - q2i;
  } else {
    const double re = a[0], im = a[1];
    const double s = (re + im) * (re + im);
    const double d = (re - im) * (re - im);
    const double h = (d - s) * 0.5;
    a[0] = s + h;
    a[1] = h;
    const double mr = a[n / 2], mi = a[n / 2 + 1];
    a[n / 2] = (mr + mi) * (mr - mi);
    a[n / 2 + 1] = (mr * -2.0) * mi;
  }
}

// ---- rcb / rcbl: round, subtract, carry and re-weight one carry block --------
// C is the carry type: int for rcb, long long for rcbl.

template <class C>
struct RcbShared {
  double ttp_col[64];   // column weights, then halved
  double ttmp_col[64];  // inverse column weights, then doubled
  double ttp_grp[32];
  double ttmp_grp[32];
  unsigned biglit_flags[32];
  unsigned biglit1_flags[32];
  C carry[257];
  C carry_for_next_section;
};

// Before the first barrier.
template <int words_log2, class C>
PRY_HD void rcb_load(int t, int m, const double* ittp, const unsigned* s, RcbShared<C>& sh) {
  const int k = t & 31;
  const int w = t >> 5;
  if (w == 0) {
    sh.ttp_col[k] = ittp[2 * k];
    sh.ttp_col[k + 32] = 0.5 * ittp[2 * k];
    sh.ttmp_col[k] = ittp[2 * k + 1];
    sh.ttmp_col[k + 32] = 2.0 * ittp[2 * k + 1];
  } else if (w == 1 && k < (1 << (words_log2 - 5))) {
    const int group = (m << (words_log2 - 5)) + k;
    sh.ttp_grp[k] = ittp[64 + 2 * group];
    sh.ttmp_grp[k] = ittp[65 + 2 * group];
    sh.biglit_flags[k] = s[2 * group];
    sh.biglit1_flags[k] = s[2 * group + 1];
  }
  if (t == 0) sh.carry_for_next_section = 0;
}

// 2^k as a double, from its bit pattern (-1022 <= k <= 1023).
PRY_HD double power_of_two_double(int k) {
  const long long pattern = static_cast<long long>(1023 + k) << 52;
  double d;
  memcpy(&d, &pattern, sizeof d);
  return d;
}

// An integral double below 2^51 in magnitude as a 64-bit integer, read from the bits
// of d + 1.5 * 2^52 (vector units without a double-to-int64 conversion can do this).
PRY_HD long long small_integral_to_ll(double d) {
  const double magic = 6755399441055744.0;
  const double shifted = d + magic;
  long long a, m;
  memcpy(&a, &shifted, sizeof a);
  memcpy(&m, &magic, sizeof m);
  return a - m;
}

template <class C>
PRY_HD C integral_to_carry(double d) {
  if constexpr (sizeof(C) == 4) {
    return static_cast<C>(d);
  } else {
    return small_integral_to_ll(d);
  }
}

// Arithmetic shift right by 1 <= k <= 32. The 32-bit one in two steps, so that k = 32
// (words of 32 bits) leaves the sign and is defined; the 64-bit one by way of a logical
// shift, which more vector units have.
template <class C>
PRY_HD C shift_right(C u, int k) {
  if constexpr (sizeof(C) == 4) {
    return (u >> (k - 1)) >> 1;
  } else {
    const unsigned long long sign = u < 0 ? ~0ULL : 0ULL;
    return static_cast<C>(((static_cast<unsigned long long>(u) ^ sign) >> k) ^ sign);
  }
}

// The round-off error of a word v rounded to r. From 2^52 on every double is an
// integer and the distance is 0 whatever went wrong: such a word, like one that is not
// a number, counts as the largest distance there is, 0.5, above every error limit.
PRY_HD float rounding_error(double v, double r) {
  return fabs(v) < 4503599627370496.0 ? static_cast<float>(fabs(v - r)) : 0.5f;
}

// The value subtracted at word digit: bit is a power of two up to 2^31 (the top bit of a
// 32-bit word), which an int holds with the same bits.
PRY_HD double subtracted_value(int bit) { return static_cast<double>(static_cast<unsigned>(bit)); }

// Below this magnitude rcb_split_at's double-precision steps are exact and their high
// and low parts fit the carry type: 2^51, and for 32-bit carries 2^(b + 31) when that
// is less. A word of 32 bits (b = 31) has a low part beyond an int: no range there.
template <class C>
PRY_HD double split_limit(int b) {
  const double two51 = 2251799813685248.0;
  if constexpr (sizeof(C) == 4) {
    if (b >= 31) return 0.0;
    return b + 31 < 51 ? static_cast<double>(1LL << (b + 31)) : two51;
  } else {
    return two51;
  }
}

// Steps up to the split: unweight, round, measure, subtract, split off the high part.
// Keeps lo, bits and wt for the later pieces and raises e_t.
//
// The integer steps are done here in double precision, which is exact within
// split_limit; the result then equals the 64-bit integer steps bit for bit. Returns
// false when a value is outside that range: the caller then runs rcb_split_exact for
// this thread, which rewrites everything this piece wrote.
template <bool check_err, class C>
PRY_HD bool rcb_split_at(int t, int k, int g, int i, const double* in, int b, int digit, int bit,
                         RcbShared<C>& sh, C& lo, int& bits, double& wt, float& e_t) {
  const bool big = (sh.biglit_flags[g] >> k) & 1;
  const bool halve = (sh.biglit1_flags[g] >> k) & 1;
  bits = b + (big ? 1 : 0);
  wt = (halve ? sh.ttp_col[k + 32] : sh.ttp_col[k]) * sh.ttp_grp[g];
  const double v = in[i] * ((halve ? sh.ttmp_col[k + 32] : sh.ttmp_col[k]) * sh.ttmp_grp[g]);
  const double r = rint(v);
  if (check_err) {
    const float e = rounding_error(v, r);
    e_t = e > e_t ? e : e_t;
  }
  const double limit = split_limit<C>(b);
  const double incoming = t == 0 ? carry_to_double(sh.carry_for_next_section) : 0.0;
  const double x = r - (i == digit ? subtracted_value(bit) : 0.0) + incoming;
  // & rather than &&: no branches, so the CPU launcher's loop stays vectorisable
  const bool exact = (fabs(r) < limit) & (fabs(x) < limit) & (fabs(incoming) < limit);
  const double down = big ? 0.5 * power_of_two_double(-b) : power_of_two_double(-b);
  const double up = big ? 2.0 * power_of_two_double(b) : power_of_two_double(b);
  const double hi = exact ? floor(x * down) : 0.0;
  const double low = exact ? x - hi * up : 0.0;
  sh.carry[t + 1] = integral_to_carry<C>(hi);
  lo = integral_to_carry<C>(low);
  return exact;
}

// Thread t of block m in the given section: lane k, group g = 4 section + warp, word i.
template <int words_log2, bool check_err, class C>
PRY_HD bool rcb_split(int t, int m, int section, const double* in, int b, int digit, int bit,
                      RcbShared<C>& sh, C& lo, int& bits, double& wt, float& e_t) {
  return rcb_split_at<check_err>(t, t & 31, 4 * section + (t >> 5),
                                 (m << words_log2) + 128 * section + t, in, b, digit, bit, sh, lo,
                                 bits, wt, e_t);
}

// The same steps in 64-bit integers, for any input (a NaN rounds to 0, huge values
// saturate as the GPU's conversion does).
template <int words_log2, bool check_err, class C>
PRY_HD void rcb_split_exact(int t, int m, int section, const double* in, int b, int digit, int bit,
                            RcbShared<C>& sh, C& lo, int& bits, double& wt, float& e_t) {
  const int k = t & 31;
  const int g = 4 * section + (t >> 5);
  const int i = (m << words_log2) + 128 * section + t;
  const int col = k + static_cast<int>(((sh.biglit1_flags[g] >> k) & 1) << 5);
  bits = b + static_cast<int>((sh.biglit_flags[g] >> k) & 1);
  wt = sh.ttp_col[col] * sh.ttp_grp[g];
  const double v = in[i] * (sh.ttmp_col[col] * sh.ttmp_grp[g]);
  const double r = rint(v);
  if (check_err) {
    const float e = rounding_error(v, r);
    if (e > e_t) e_t = e;
  }
  long long x = rounded_to_ll(r);
  if (i == digit) x = wrap_sub(x, static_cast<long long>(static_cast<unsigned>(bit)));
  if (t == 0) x = wrap_add(x, static_cast<long long>(sh.carry_for_next_section));
  sh.carry[t + 1] = static_cast<C>(x >> bits);
  lo = static_cast<C>(x & static_cast<long long>((static_cast<unsigned long long>(1) << bits) - 1));
}

// Balance: add the high part of the previous word, then bring lo into
// [-2^(bits-1), 2^(bits-1)) and leave the balance carry in carry[t].
template <class C>
PRY_HD void rcb_balance(int t, RcbShared<C>& sh, C& lo, int bits) {
  if (t != 0) lo = wrap_add(lo, sh.carry[t]);
  const C u = wrap_add(lo, power_of_two<C>(bits - 1));
  sh.carry[t] = shift_right(u, bits);
  lo = wrap_sub(lo, u & minus_power_of_two<C>(bits));
}

// Settle and write: add the previous word's balance carry (lo keeps the sum) and
// store the word and, when asked, the digit.
template <int words_log2, bool write_xint, class C>
PRY_HD void rcb_write(int t, int m, int section, double* in, int* xint, const RcbShared<C>& sh,
                      C& lo, double wt) {
  const int i = (m << words_log2) + 128 * section + t;
  if (t != 0) lo = wrap_add(lo, sh.carry[t - 1]);
  in[i] = wt * carry_to_double(lo);
  if (write_xint) xint[i] = static_cast<int>(lo);
}

// In the same phase as rcb_write: the block's first two digits go to splice, and
// thread 0 passes the section's carry on.
template <class C>
PRY_HD void rcb_keep_first_words(int t, int m, int section, int* data, C lo) {
  if (section == 0 && t < 2) data[2 * m + t] = static_cast<int>(lo);
}
template <class C>
PRY_HD void rcb_pass_section_carry(int t, RcbShared<C>& sh) {
  if (t == 0) sh.carry_for_next_section = wrap_add(sh.carry[127], sh.carry[128]);
}

// After the last section: the block's outgoing carry goes to the next block
// (the last block's to block 0).
template <class C>
PRY_HD void rcb_carry_out(int t, int m, int blocks, const RcbShared<C>& sh, C* carry_out) {
  if (t == 127) carry_out[m + 1 == blocks ? 0 : m + 1] = sh.carry_for_next_section;
}

// ---- splice / splicel: fold each block's incoming carry into its first words --

template <bool write_xint, class C>
PRY_HD void splice_thread(long long m, double* out, int* xint, int n, int threads, const int* data,
                          const C* carry_in, const double* ttp1, int b, double step_after_big,
                          double step_after_little) {
  const long long j = 2LL * threads * m;
  if (j >= n) return;
  C d0 = wrap_add(static_cast<C>(data[2 * m]), carry_in[m]);
  double w0 = ttp1[m];
  int bits = b;
  if (w0 < 0) {
    bits = b + 1;
    w0 = -w0;
  }
  const C u = wrap_add(d0, power_of_two<C>(bits - 1));
  d0 = wrap_sub(d0, u & minus_power_of_two<C>(bits));
  const C c = shift_right(u, bits);
  const C d1 = wrap_add(static_cast<C>(data[2 * m + 1]), c);
  const double step = bits == b ? step_after_little : step_after_big;
  out[j] = w0 * static_cast<double>(d0);
  out[j + 1] = (w0 * step) * static_cast<double>(d1);
  if (write_xint) {
    xint[j] = static_cast<int>(d0);
    xint[j + 1] = static_cast<int>(d1);
  }
}
