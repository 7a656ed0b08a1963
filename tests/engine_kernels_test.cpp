// The kernels one by one: weighting, the squaring between the two transforms, and
// the carry kernels against the exact value of their input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "engine/kernel_math.hpp"
#include "engine/kernels.hpp"
#include "engine_support.hpp"

using engine_test::Engine;

namespace {

// Weight of word i, exactly from its definition.
long double weight(int i, int q, int n) {
  const long long c = q % n;
  const long long e = ((-(long long)i * c) % n + n) % n;
  return exp2l((long double)e / n);
}

std::string where(int q, int n) { return "q " + std::to_string(q) + " n " + std::to_string(n); }

// Two transforms with square between them give the cyclic square of the words,
// odd words negated and scaled by n/2.
TEST(EngineKernels, TransformsAndSquareGiveTheCyclicSquare) {
  for (int n : {1024, 10240, 98304}) {
    Engine e(86243, n);
    auto run = [&](std::vector<double> w) {
      e.set_words(w);
      auto* data = reinterpret_cast<cufftDoubleComplex*>(engine.g_x);
      cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE);
      launch_square(n / (4 * settings.threads[0]), settings.threads[0], n, engine.g_x, engine.g_ct);
      cufftExecZ2Z(engine.g_plan, data, data, CUFFT_INVERSE);
      return e.words();
    };
    std::vector<double> w(static_cast<size_t>(n), 0.0);
    std::vector<double> out = run(w);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], 0.0) << where(0, n) << " word " << i;

    w[0] = 1;
    out = run(w);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(out[i], i == 0 ? n / 2 : 0.0, 1e-9 * n) << n << " " << i;

    w[1] = 1;
    out = run(w);
    for (int i = 0; i < n; ++i) {
      const double want = i == 0 ? n / 2 : i == 1 ? -n : i == 2 ? n / 2 : 0.0;
      ASSERT_NEAR(out[i], want, 1e-9 * n) << n << " " << i;
    }

    // A general pair of words a, b at i, j: a^2 at 2i, 2ab at i + j (mod n), b^2 at 2j.
    std::fill(w.begin(), w.end(), 0.0);
    const int i = 5, j = n - 3;
    w[i] = 3;
    w[j] = -7;
    out = run(w);
    auto expect_word = [&](int k, double v) {
      const double sign = (k & 1) ? -1.0 : 1.0;
      EXPECT_NEAR(out[k], sign * v * n / 2, 1e-9 * n) << n << " word " << k;
    };
    expect_word(2 * i, 9);
    expect_word((i + j) % n, -42);
    expect_word((2 * j) % n, 49);
    EXPECT_NEAR(out[100], 0.0, 1e-9 * n);
  }
}

TEST(EngineKernels, ApplyWeightsMultipliesEachDigitByItsWeight) {
  std::mt19937 rng(7);
  const int cases[][2] = {{9941, 1024}, {86243, 10240}, {1257787, 98304}};
  for (const auto& c : cases) {
    const int q = c[0], n = c[1];
    Engine e(q, n);
    std::vector<int> x(static_cast<size_t>(n));
    for (int& d : x) d = int(rng() % 20001) - 10000;
    std::vector<unsigned> rec(size_t((q + 31) / 32) + 10, 0);
    int offset = 0;
    upload_residue(x.data(), rec.data(), q, n, &offset);
    EXPECT_EQ(e.digits(), x);
    std::vector<double> w = e.words();
    for (int i = 0; i < n; ++i) {
      const long double want = x[i] * weight(i, q, n);
      ASSERT_LE(fabsl(w[i] - want), 1e-15L * fabsl(want)) << where(q, n) << " word " << i;
    }
  }
}

// Input words that round to the integers r_i: r_i times the word's weight, with the
// transforms' scale and the odd words' sign.
std::vector<double> words_for(const std::vector<long long>& r, int q, int n) {
  std::vector<double> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    w[i] = double((long double)r[i] * weight(i, q, n) * (n / 2) * ((i & 1) ? -1 : 1));
  }
  return w;
}

struct CarryRun {
  std::vector<int> digits;
  std::vector<double> words;
};

CarryRun run_carry(Engine& e, int big_carry, int check_err, int write_xint, int digit, int bit,
                   float maxerr, int* xint) {
  const int n = e.n();
  const int T = words_log2(n);
  const int blocks = n >> T;
  const int splice_blocks = (blocks + 127) / 128;
  if (big_carry) {
    launch_rcbl(T, check_err, write_xint, blocks, engine.g_x, xint, engine.g_splice_data,
                engine.g_ittp, engine.g_s, engine.g_carryl, engine.g_err, maxerr, digit, bit);
    launch_splicel(write_xint, splice_blocks, 128, engine.g_x, xint, n, (1 << T) / 2,
                   engine.g_splice_data, engine.g_carryl, engine.g_ttp1);
  } else {
    launch_rcb(T, check_err, write_xint, blocks, engine.g_x, xint, engine.g_splice_data,
               engine.g_ittp, engine.g_s, engine.g_carry, engine.g_err, maxerr, digit, bit);
    launch_splice(write_xint, splice_blocks, 128, engine.g_x, xint, n, (1 << T) / 2,
                  engine.g_splice_data, engine.g_carry, engine.g_ttp1);
  }
  return {e.digits(), e.words()};
}

float device_err() {
  float v = 0;
  cudaMemcpy(&v, engine.g_err, sizeof v, cudaMemcpyDeviceToHost);
  return v;
}

// After rcb and splice the digits hold the input's value less bit at word digit,
// are (nearly) balanced, and the words are the digits times their weights.
TEST(EngineKernels, CarryKernelsKeepTheValueAndBalanceTheDigits) {
  struct Case {
    int q, n, big_carry, magnitude_log2, bit_log2;
  };
  const Case cases[] = {
      {9941, 1024, 0, 17, 4},    {9941, 1024, 1, 42, 4},    // one section per block
      {86243, 10240, 0, 15, 4},  {86243, 10240, 1, 44, 4},  // two sections
      {500009, 49152, 0, 19, 5}, {500009, 49152, 1, 44, 5},  // four sections
      {1257787, 98304, 0, 23, 6}, {1257787, 98304, 1, 44, 6},  // eight sections
      // words of 32 bits (b = 31), and 2^31, the top bit of such a word, subtracted
      {32749, 1024, 1, 44, 31},
  };
  std::mt19937_64 rng(99);
  for (const Case& c : cases) {
    const int q = c.q, n = c.n, b = q / n;
    const int block_words = 1 << words_log2(n);
    Engine e(q, n, c.big_carry);
    std::vector<long long> r(static_cast<size_t>(n));
    const long long span = 1LL << c.magnitude_log2;
    for (long long& v : r) v = (long long)(rng() % uint64_t(2 * span)) - span;
    // The top word at its extreme pushes a carry out of the last block into block 0.
    r[size_t(n - 1)] = span - 1;
    e.set_words(words_for(r, q, n));

    // Subtract at the first word of block 1: the value reaches splice's balancing.
    const int digit = block_words;
    ASSERT_LT(c.bit_log2, engine_test::word_width(digit, q, n));
    const int bit = static_cast<int>(1u << c.bit_log2);  // 2^31 goes as the int with its bits
    cudaMemset(engine.g_err, 0, sizeof(float));
    CarryRun out = run_carry(e, c.big_carry, 1, 1, digit, bit, 0.0f, engine.g_xint);
    SCOPED_TRACE(where(q, n) + " big_carry " + std::to_string(c.big_carry));

    // value(d) = value(r) - bit * 2^start(digit)
    engine_test::Mersenne mq(q);
    mpz_t want, got, term;
    mpz_inits(want, got, term, nullptr);
    engine_test::digits_value(want, r.data(), q, n);
    mpz_set_ui(term, static_cast<unsigned>(bit));
    mpz_mul_2exp(term, term, engine_test::word_start(digit, q, n));
    mpz_sub(want, want, term);
    mpz_mod(want, want, mq.m);
    engine_test::digits_value(got, out.digits.data(), q, n);
    EXPECT_EQ(mpz_cmp(want, got), 0);
    mpz_clears(want, got, term, nullptr);

    for (int i = 0; i < n; ++i) {
      const long long d = out.digits[i];
      const long double want_word = d * weight(i, q, n);
      ASSERT_LE(fabsl(out.words[i] - want_word), 8e-16L * fabsl(want_word)) << "word " << i;
      if (i % block_words == 1) continue;  // splice adds the first word's carry, unbalanced
      const long long half = 1LL << (engine_test::word_width(i, q, n) - 1);
      if (i % 128 == 0) {
        // first word of a section, and (after splice) of a block: balanced
        ASSERT_GE(d, -half) << "word " << i;
        ASSERT_LT(d, half) << "word " << i;
      } else if (c.magnitude_log2 < 2 * b) {
        // balanced plus the previous word's balance carry, which small inputs keep to +-1
        ASSERT_GE(d, -half - 1) << "word " << i;
        ASSERT_LE(d, half) << "word " << i;
      }
    }
    // Inputs were integers up to the doubles' precision: the error is small, and was published.
    EXPECT_GT(device_err(), 0.0f);
    EXPECT_LT(device_err(), 0.05f);
  }
}

// Carries beyond 32 bits: the 64-bit kernels keep them, the 32-bit ones keep their
// low 32 bits (as the GPU's integer units do), whichever way the CPU computes them.
TEST(EngineKernels, WideCarriesKeepTheirBitsOrWrapAsOnTheGpu) {
  const int q = 9941, n = 1024;  // word 0 has 10 bits
  const double two44 = 17592186044416.0, two53 = 9007199254740992.0;
  struct Case {
    int big_carry;
    double r0;             // the rounded value of word 0; every other word is 0
    long long expected;    // the value the digits hold, when it fits 64 bits
  };
  const Case cases[] = {
      {1, two44 + 5 * 1024 + 3, (1LL << 44) + 5 * 1024 + 3},
      {0, two44 + 5 * 1024 + 3, 5 * 1024 + 3},  // carry 2^34 + 5 keeps 5
      {1, -(two44 + 7), -(1LL << 44) - 7},
      {0, 1000.0 * (1 << 30), 1000LL << 30},    // 40 bits: carries fit 32 bits
      {1, two53, 1LL << 53},                    // beyond the double-precision shortcut
      {1, NAN, 0},                              // a NaN word becomes 0
      {0, NAN, 0},
  };
  mpz_t want, got;
  mpz_inits(want, got, nullptr);
  engine_test::Mersenne mq(q);
  for (const Case& c : cases) {
    Engine e(q, n, c.big_carry);
    std::vector<double> w(static_cast<size_t>(n), 0.0);
    w[0] = c.r0 * (n / 2);  // weight 1, and the transforms' scale
    e.set_words(w);
    CarryRun out = run_carry(e, c.big_carry, 1, 1, 0, 0, 0.0f, engine.g_xint);
    // A carry moves one word per pass, so a digit may outgrow the 32 bits of xint:
    // read the value from the weighted words.
    std::vector<long long> d(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) d[i] = llrintl(out.words[i] / weight(i, q, n));
    engine_test::digits_value(got, d.data(), q, n);
    mpz_set_si(want, long(c.expected));
    mpz_mod(want, want, mq.m);
    EXPECT_EQ(mpz_cmp(want, got), 0) << c.big_carry << " " << c.r0;
  }
  mpz_clears(want, got, nullptr);
}

// The CPU-friendly conversions equal the plain ones over their whole range.
TEST(EngineKernels, CarryConversionsEqualThePlainConversions) {
  std::mt19937_64 rng(5);
  std::vector<long long> values = {0, 1, -1, (1LL << 53) + 1, -(1LL << 53) - 1, (1LL << 62) + 1025,
                                   9223372036854775807LL, -9223372036854775807LL - 1,
                                   4294967295LL, -4294967296LL, 2147483648LL};
  for (int k = 0; k < 2000; ++k) values.push_back(static_cast<long long>(rng()) >> (rng() % 64));
  for (long long v : values) {
    ASSERT_EQ(carry_to_double<long long>(v), static_cast<double>(v)) << v;
    if (v > -(1LL << 51) && v < (1LL << 51)) {
      ASSERT_EQ(small_integral_to_ll(static_cast<double>(v)), v) << v;
    }
    ASSERT_EQ(shift_right<long long>(v, int(v & 63)), v >> (v & 63)) << v;
  }
  for (int k = 0; k < 64; ++k) {
    ASSERT_EQ(power_of_two<long long>(k), static_cast<long long>(1ULL << k)) << k;
    ASSERT_EQ(minus_power_of_two<long long>(k), static_cast<long long>(0ULL - (1ULL << k))) << k;
    ASSERT_EQ(power_of_two_double(k - 30), ldexp(1.0, k - 30)) << k;
  }
  // The 32-bit carries' shifts at every word width, 32 bits (b = 31) included: as the
  // same steps in 64 bits, cut to 32.
  for (int k = 1; k <= 32; ++k) {
    for (long long v : values) {
      const int u = static_cast<int>(v);
      ASSERT_EQ(shift_right<int>(u, k), static_cast<int>(static_cast<long long>(u) >> k)) << u << " " << k;
    }
    ASSERT_EQ(power_of_two<int>(k - 1), static_cast<int>(1LL << (k - 1))) << k;
    ASSERT_EQ(minus_power_of_two<int>(k), static_cast<int>(-(1LL << k))) << k;
  }
}

// The carry kernel as written for the GPU, one 64-bit integer split per thread,
// run block by block: the reference for the CPU launcher's double-precision split.
template <int T, class C>
void reference_rcb_blocks(int blocks, double* in, int* xint, int* data, const double* ittp,
                          const unsigned* s, C* carry_out, int b, int digit, int bit) {
  for (int m = 0; m < blocks; ++m) {
    RcbShared<C> sh;
    C lo[128];
    int bits[128];
    double wt[128];
    float e[128] = {};
    for (int t = 0; t < 128; ++t) rcb_load<T>(t, m, ittp, s, sh);
    for (int section = 0; section < 1 << (T - 7); ++section) {
      for (int t = 0; t < 128; ++t) {
        rcb_split_exact<T, true>(t, m, section, in, b, digit, bit, sh, lo[t], bits[t], wt[t], e[t]);
      }
      for (int t = 0; t < 128; ++t) rcb_balance(t, sh, lo[t], bits[t]);
      for (int t = 0; t < 128; ++t) {
        rcb_write<T, true>(t, m, section, in, xint, sh, lo[t], wt[t]);
        rcb_keep_first_words(t, m, section, data, lo[t]);
        rcb_pass_section_carry(t, sh);
      }
    }
    rcb_carry_out(127, m, blocks, sh, carry_out);
  }
}

template <class C>
void reference_rcb(int words_log2, int blocks, double* in, int* xint, int* data, const double* ittp,
                   const unsigned* s, C* carry_out, int b, int digit, int bit) {
  switch (words_log2) {
    case 10: return reference_rcb_blocks<10>(blocks, in, xint, data, ittp, s, carry_out, b, digit, bit);
    case 9: return reference_rcb_blocks<9>(blocks, in, xint, data, ittp, s, carry_out, b, digit, bit);
    case 8: return reference_rcb_blocks<8>(blocks, in, xint, data, ittp, s, carry_out, b, digit, bit);
    default: return reference_rcb_blocks<7>(blocks, in, xint, data, ittp, s, carry_out, b, digit, bit);
  }
}

TEST(EngineKernels, CpuSplitMatchesTheIntegerSplitAtEveryMagnitude) {
  std::mt19937_64 rng(11);
  // every block size; b = 21 puts the 32-bit shortcut's limit at 2^51 rather than 2^(b + 31);
  // b = 31 gives words of 32 bits, whose low part does not fit a 32-bit carry
  const int cases[][2] = {{9941, 1024}, {21701, 1024}, {86243, 10240}, {500009, 49152}, {1257787, 98304},
                          {32749, 1024}};
  for (const auto& c : cases) {
    const int q = c[0], n = c[1], b = q / n, T = words_log2(n), blocks = n >> T;
    for (int big_carry : {0, 1}) {
      Engine e(q, n, big_carry);
      // magnitudes from small to beyond 2^53, around the limits of the shortcut
      std::vector<double> input(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        const int magnitude = 8 + int(rng() % 50);
        const double r = ldexp(double(rng() % (1ULL << 20)), magnitude - 20) * ((rng() & 1) ? -1 : 1);
        input[i] = double((long double)rint(r) * weight(i, q, n) * (n / 2) * ((i & 1) ? -1 : 1));
      }
      const int digit = 300, bit = 1 << 5;
      std::vector<double> ref_words = input;
      std::vector<int> ref_xint(static_cast<size_t>(n)), ref_data(static_cast<size_t>(n / 64));
      std::vector<double> ittp(static_cast<size_t>(n / 16 + 64));
      std::vector<unsigned> s(static_cast<size_t>(n / 16));
      cudaMemcpy(ittp.data(), engine.g_ittp, sizeof(double) * ittp.size(), cudaMemcpyDeviceToHost);
      cudaMemcpy(s.data(), engine.g_s, sizeof(unsigned) * s.size(), cudaMemcpyDeviceToHost);
      std::vector<int> ref_carry(static_cast<size_t>(blocks)), dev_carry(static_cast<size_t>(blocks));
      std::vector<long long> ref_carryl(static_cast<size_t>(blocks)), dev_carryl(static_cast<size_t>(blocks));
      e.set_words(input);
      float no_err = 0;
      if (big_carry) {
        reference_rcb<long long>(T, blocks, ref_words.data(), ref_xint.data(), ref_data.data(),
                                 ittp.data(), s.data(), ref_carryl.data(), b, digit, bit);
        launch_rcbl(T, 1, 1, blocks, engine.g_x, engine.g_xint, engine.g_splice_data, engine.g_ittp,
                    engine.g_s, engine.g_carryl, &no_err, 0.5f, digit, bit);
        cudaMemcpy(dev_carryl.data(), engine.g_carryl, sizeof(long long) * blocks, cudaMemcpyDeviceToHost);
        EXPECT_EQ(dev_carryl, ref_carryl);
      } else {
        reference_rcb<int>(T, blocks, ref_words.data(), ref_xint.data(), ref_data.data(),
                           ittp.data(), s.data(), ref_carry.data(), b, digit, bit);
        launch_rcb(T, 1, 1, blocks, engine.g_x, engine.g_xint, engine.g_splice_data, engine.g_ittp,
                   engine.g_s, engine.g_carry, &no_err, 0.5f, digit, bit);
        cudaMemcpy(dev_carry.data(), engine.g_carry, sizeof(int) * blocks, cudaMemcpyDeviceToHost);
        EXPECT_EQ(dev_carry, ref_carry);
      }
      std::vector<int> dev_data(static_cast<size_t>(n / 64));
      cudaMemcpy(dev_data.data(), engine.g_splice_data, sizeof(int) * dev_data.size(), cudaMemcpyDeviceToHost);
      const std::vector<double> words = e.words();
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(words[i], ref_words[i]) << q << " " << big_carry << " word " << i;
      }
      const std::vector<int> digits = e.digits();
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(digits[i], ref_xint[i]) << q << " " << big_carry << " digit " << i;
      }
      dev_data.resize(size_t(2 * blocks));  // two entries a block
      ref_data.resize(size_t(2 * blocks));
      EXPECT_EQ(dev_data, ref_data) << q << " " << big_carry;
    }
  }
}

TEST(EngineKernels, ErrorMeasurementFollowsTheInstanceAndTheCallersMaximum) {
  const int q = 86243, n = 10240;
  Engine e(q, n);
  std::vector<long long> r(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) r[i] = (i * 37) % 101 - 50;
  std::vector<double> base = words_for(r, q, n);
  // Word 3000 holds value in place of its integer.
  auto with_value = [&](int i, double value) {
    std::vector<double> w = base;
    w[i] = double(value * weight(i, q, n) * (n / 2) * ((i & 1) ? -1 : 1));
    return w;
  };
  const double r3000 = double(r[3000]);
  struct Case {
    int check_err;
    float maxerr;
    double value;
    float want_lo, want_hi;
  };
  const Case cases[] = {
      {1, 0.0f, r3000 + 0.3125, 0.3124f, 0.3126f},    // measured and published
      {1, 0.35f, r3000 + 0.3125, 0.0f, 0.0f},         // not above the caller's maximum
      {0, 0.0f, r3000 + 0.45, 0.0f, 0.0f},            // no measurement at all
      {1, 0.0f, ldexp(1.0, 40) + 0.25, 0.249f, 0.251f},  // a large word is still measured
      // No distance to measure: the word counts as the largest, 0.5, above every limit.
      {1, 0.0f, NAN, 0.5f, 0.5f},
      {1, 0.45f, NAN, 0.5f, 0.5f},
      {1, 0.0f, INFINITY, 0.5f, 0.5f},
      {1, 0.0f, -INFINITY, 0.5f, 0.5f},
      {1, 0.0f, ldexp(1.0, 53), 0.5f, 0.5f},  // every double this large is an integer
      {1, 0.0f, -ldexp(3.0, 60), 0.5f, 0.5f},
      {0, 0.0f, NAN, 0.0f, 0.0f},
  };
  for (int big_carry : {0, 1}) {
    for (const Case& c : cases) {
      e.set_words(with_value(3000, c.value));
      cudaMemset(engine.g_err, 0, sizeof(float));
      run_carry(e, big_carry, c.check_err, 0, 0, 0, c.maxerr, nullptr);
      SCOPED_TRACE(std::to_string(big_carry) + " " + std::to_string(c.check_err) + " " +
                   std::to_string(c.maxerr) + " " + std::to_string(c.value));
      EXPECT_GE(device_err(), c.want_lo);
      EXPECT_LE(device_err(), c.want_hi);
    }
  }
}

// Without digit output neither kernel touches xint, yet data and the carries are
// written, so the words come out the same.
TEST(EngineKernels, WithoutDigitOutputXintIsUntouchedAndTheWordsAgree) {
  const int q = 500009, n = 49152;
  Engine e(q, n);
  std::mt19937 rng(3);
  std::vector<long long> r(static_cast<size_t>(n));
  for (long long& v : r) v = long(rng() % 2000001) - 1000000;
  const std::vector<double> input = words_for(r, q, n);
  for (int big_carry : {0, 1}) {
    e.set_words(input);
    CarryRun with = run_carry(e, big_carry, 1, 1, 17, 4, 0.0f, engine.g_xint);
    std::vector<int> sentinel(static_cast<size_t>(n), 0x5a5a5a5a);
    cudaMemcpy(engine.g_xint, sentinel.data(), sizeof(int) * n, cudaMemcpyHostToDevice);
    for (int check_err : {1, 0}) {
      e.set_words(input);
      CarryRun without = run_carry(e, big_carry, check_err, 0, 17, 4, 0.0f, engine.g_xint);
      EXPECT_EQ(without.digits, sentinel);
      EXPECT_EQ(without.words, with.words);
      e.set_words(input);
      EXPECT_EQ(run_carry(e, big_carry, check_err, 0, 17, 4, 0.0f, nullptr).words, with.words);
    }
  }
}

}  // namespace
