// The kernels one by one: weighting, the squaring between the two transforms, and
// the carry kernels against the exact value of their input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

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
    int q, n, big_carry, magnitude_log2;
  };
  const Case cases[] = {
      {9941, 1024, 0, 17},    {9941, 1024, 1, 42},    // one section per block
      {86243, 10240, 0, 15},  {86243, 10240, 1, 44},  // two sections
      {500009, 49152, 0, 19}, {500009, 49152, 1, 44},  // four sections
      {1257787, 98304, 0, 23}, {1257787, 98304, 1, 44},  // eight sections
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
    const int bit = 1 << (b / 2);
    cudaMemset(engine.g_err, 0, sizeof(float));
    CarryRun out = run_carry(e, c.big_carry, 1, 1, digit, bit, 0.0f, engine.g_xint);
    SCOPED_TRACE(where(q, n) + " big_carry " + std::to_string(c.big_carry));

    // value(d) = value(r) - bit * 2^start(digit)
    engine_test::Mersenne mq(q);
    mpz_t want, got, term;
    mpz_inits(want, got, term, nullptr);
    engine_test::digits_value(want, r.data(), q, n);
    mpz_set_si(term, bit);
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

// The 64-bit kernels carry values that overflow 32 bits; the 32-bit ones wrap.
TEST(EngineKernels, WideCarriesNeedTheSixtyFourBitKernels) {
  const int q = 9941, n = 1024;
  std::vector<long long> r(static_cast<size_t>(n), 0);
  r[0] = 1LL << 44;  // far beyond 32 bits after one split
  mpz_t want, got;
  mpz_inits(want, got, nullptr);
  mpz_set_ui(want, 1);
  mpz_mul_2exp(want, want, 44);
  for (int big_carry : {1, 0}) {
    Engine e(q, n, big_carry);
    e.set_words(words_for(r, q, n));
    CarryRun out = run_carry(e, big_carry, 1, 1, 0, 0, 0.0f, engine.g_xint);
    engine_test::digits_value(got, out.digits.data(), q, n);
    if (big_carry)
      EXPECT_EQ(mpz_cmp(want, got), 0);
    else
      EXPECT_NE(mpz_cmp(want, got), 0);
  }
  mpz_clears(want, got, nullptr);
}

TEST(EngineKernels, ErrorMeasurementFollowsTheInstanceAndTheCallersMaximum) {
  const int q = 86243, n = 10240;
  Engine e(q, n);
  std::vector<long long> r(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) r[i] = (i * 37) % 101 - 50;
  std::vector<double> base = words_for(r, q, n);
  // Word 3000 lies 0.3125 off its integer.
  auto with_fraction = [&](int i, double frac) {
    std::vector<double> w = base;
    w[i] = double((r[i] + frac) * weight(i, q, n) * (n / 2) * ((i & 1) ? -1 : 1));
    return w;
  };
  struct Case {
    int check_err;
    float maxerr;
    double frac;
    float want_lo, want_hi;
  };
  const Case cases[] = {
      {1, 0.0f, 0.3125, 0.3124f, 0.3126f},  // measured and published
      {1, 0.35f, 0.3125, 0.0f, 0.0f},       // not above the caller's maximum
      {0, 0.0f, 0.45, 0.0f, 0.0f},          // no measurement at all
      {1, 0.0f, NAN, 0.0f, 1e-6f},          // a NaN word raises nothing
  };
  for (const Case& c : cases) {
    e.set_words(with_fraction(3000, c.frac));
    cudaMemset(engine.g_err, 0, sizeof(float));
    run_carry(e, 0, c.check_err, 0, 0, 0, c.maxerr, nullptr);
    EXPECT_GE(device_err(), c.want_lo) << c.check_err << " " << c.maxerr << " " << c.frac;
    EXPECT_LE(device_err(), c.want_hi) << c.check_err << " " << c.maxerr << " " << c.frac;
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
