// The residue's conversions (record words, standard and balanced digits, the
// 64-bit residue of a shifted value) against GMP, and the engine's set-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "startup/device.hpp"
#include "support/run.hpp"

using engine_test::Mersenne;
using engine_test::word_start;
using engine_test::word_width;

namespace {

// The big-word bits for q and n from the definition of the word widths, in place of
// the engine's own table for the duration of a test.
class Widths {
 public:
  Widths(int q, int n) : flags_(size_t(n / 32), 0), saved_(engine.g_biglit_flags) {
    for (int i = 0; i < n; ++i) {
      if (word_width(i, q, n) == q / n + 1) flags_[size_t(i / 32)] |= int(1u << (i % 32));
    }
    engine.g_biglit_flags = flags_.data();
  }
  ~Widths() { engine.g_biglit_flags = saved_; }

 private:
  std::vector<int> flags_;
  int* saved_;
};

// The last one has words of 32 bits (b = 31), whose standard digits do not fit an int:
// they are held as the int with the same bits.
const int conversion_cases[][2] = {{9941, 1024}, {86243, 4096}, {86243, 10240}, {1257787, 65536}, {32749, 1024}};

long long width_mask(int i, int q, int n) { return (1LL << word_width(i, q, n)) - 1; }

std::vector<int> random_standard(int q, int n, std::mt19937& rng) {
  std::vector<int> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = int(unsigned(rng() & width_mask(i, q, n)));
  return x;
}

// Standard digits as the numbers they stand for.
std::vector<long long> standard_values(const std::vector<int>& x) {
  std::vector<long long> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = static_cast<unsigned>(x[i]);
  return v;
}

TEST(Residue, PackAndUnpackRoundTripThroughTheRecordWords) {
  std::mt19937 rng(1);
  for (const auto& c : conversion_cases) {
    const int q = c[0], n = c[1], words = (q + 31) / 32;
    Widths widths(q, n);
    std::vector<int> x = random_standard(q, n, rng);
    std::vector<unsigned> rec(size_t(words) + 10, 0xdeadbeefu);
    pack_residue(x.data(), rec.data(), q, n);
    for (int t = 0; t < 10; ++t) EXPECT_EQ(rec[size_t(words + t)], 0xdeadbeefu);  // trailer kept
    EXPECT_EQ(rec[size_t(words - 1)] >> (q % 32), 0u);  // nothing above bit q - 1

    mpz_t packed, value;
    mpz_inits(packed, value, nullptr);
    mpz_import(packed, size_t(words), -1, sizeof(unsigned), 0, 0, rec.data());
    engine_test::digits_value(value, standard_values(x).data(), q, n);
    EXPECT_EQ(mpz_cmp(packed, value), 0) << q << " " << n;
    mpz_clears(packed, value, nullptr);

    std::vector<int> back(static_cast<size_t>(n), -7);
    unpack_residue(back.data(), rec.data(), q, n);
    EXPECT_EQ(back, x) << q << " " << n;
  }
}

TEST(Residue, BalanceAndStandardizeKeepTheValue) {
  std::mt19937 rng(2);
  for (const auto& c : conversion_cases) {
    const int q = c[0], n = c[1];
    Widths widths(q, n);
    const std::vector<int> standard = random_standard(q, n, rng);
    std::vector<int> x = standard;
    balance_digits(x.data(), q, n);
    for (int i = 0; i < n; ++i) {
      const long long half = 1LL << (word_width(i, q, n) - 1);
      ASSERT_GE(x[i], -half) << i;
      ASSERT_LE(x[i], i == 0 ? half : half - 1) << i;
    }
    mpz_t a, b;
    mpz_inits(a, b, nullptr);
    engine_test::digits_value(a, standard_values(standard).data(), q, n);
    engine_test::digits_value(b, x.data(), q, n);
    EXPECT_EQ(mpz_cmp(a, b), 0);
    mpz_clears(a, b, nullptr);
    EXPECT_EQ(standardize_digits(x.data(), q, n), 0);
    EXPECT_EQ(x, standard) << q << " " << n;
  }
}

TEST(Residue, BalancingTheAllOnesValueGivesZero) {
  for (const auto& c : conversion_cases) {
    const int q = c[0], n = c[1];
    Widths widths(q, n);
    std::vector<int> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[i] = int(unsigned(width_mask(i, q, n)));
    balance_digits(x.data(), q, n);
    EXPECT_EQ(std::count(x.begin(), x.end(), 0), n) << q << " " << n;
  }
}

TEST(Residue, StandardizeOfZeroAndOfANegativeValue) {
  const int q = 86243, n = 4096;
  Widths widths(q, n);
  std::vector<int> x(static_cast<size_t>(n), 0);
  EXPECT_EQ(standardize_digits(x.data(), q, n), 1);
  EXPECT_EQ(std::count(x.begin(), x.end(), 0), n);

  // -5 + 3 * 2^start(7) - 2^start(4095): negative, so 2^q - 1 is added.
  x[0] = -5;
  x[7] = 3;
  x[n - 1] = -1;
  mpz_t want, got;
  mpz_inits(want, got, nullptr);
  engine_test::digits_value(want, x.data(), q, n);
  EXPECT_EQ(standardize_digits(x.data(), q, n), 0);
  for (int i = 0; i < n; ++i) {
    ASSERT_GE(x[i], 0);
    ASSERT_LT(x[i], 1 << word_width(i, q, n));
  }
  engine_test::digits_value(got, x.data(), q, n);
  EXPECT_EQ(mpz_cmp(want, got), 0);
  mpz_clears(want, got, nullptr);
}

// Low 64 bits of value * 2^-offset mod 2^q - 1.
uint64_t expected_res64(const int* x, int q, int n, int offset) {
  mpz_t v, r;
  mpz_inits(v, r, nullptr);
  engine_test::digits_value(v, x, q, n);
  engine_test::rotate(r, v, q, -(long long)offset);
  uint64_t out = engine_test::low64(r);
  mpz_clears(v, r, nullptr);
  return out;
}

TEST(Residue, Res64IsTheLowBitsOfTheUnshiftedValue) {
  std::mt19937 rng(3);
  for (const auto& c : conversion_cases) {
    const int q = c[0], n = c[1];
    Widths widths(q, n);
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<int> x = random_standard(q, n, rng);
      balance_digits(x.data(), q, n);
      if (trial == 1) x[n - 1] = int(-(1LL << (word_width(n - 1, q, n) - 1)));  // a negative value
      if (trial == 2) std::fill(x.begin() + n / 2, x.end(), 0);          // top digits zero
      if (trial == 3) std::fill(x.begin(), x.begin() + n / 2, 0);        // bottom digits zero
      if (trial == 4)  // device form: balanced plus a carry of one here and there
        for (int i = 1; i < n; i += 3) x[i] = int(unsigned(x[i]) + ((i & 4) ? 1u : ~0u));
      const int d = int(rng() % unsigned(n));
      const int offsets[] = {0, 1, q - 1, int(word_start(d, q, n)), int(word_start(d, q, n)) - 1,
                             int(rng() % unsigned(q))};
      for (int offset : offsets) {
        const uint64_t want = expected_res64(x.data(), q, n, offset);
        ASSERT_EQ(get_res64(x.data(), q, n, offset), want) << q << " " << n << " " << offset;
        ASSERT_EQ(get_res64_full(x.data(), q, n, offset), want) << q << " " << n << " " << offset;
      }
    }
  }
}

TEST(Residue, Res64OfSmallValues) {
  const int q = 86243, n = 4096;
  Widths widths(q, n);
  std::vector<int> x(static_cast<size_t>(n), 0);
  for (int offset : {0, 5, q - 1}) {
    EXPECT_EQ(get_res64(x.data(), q, n, offset), 0u);
    EXPECT_EQ(get_res64_full(x.data(), q, n, offset), 0u);
  }
  x[0] = 2;
  EXPECT_EQ(get_res64(x.data(), q, n, 0), 2u);
  EXPECT_EQ(get_res64_full(x.data(), q, n, 0), 2u);
  x[0] = -1;  // 2^q - 2
  EXPECT_EQ(get_res64(x.data(), q, n, 0), ~uint64_t(1));
}

TEST(Residue, FreshStartIsFourShiftedByTheOffset) {
  const int q = 86243, n = 4096, words = (q + 31) / 32;
  Widths widths(q, n);
  struct Case {
    int offset;
    int digit0;
  };
  const Case cases[] = {{q - 2, 1}, {q - 1, 2}, {0, 4}, {1000, -1}, {q / 2, -1}, {q - 3, -1}};
  for (const Case& c : cases) {
    std::vector<int> x(static_cast<size_t>(n), 99);
    std::vector<unsigned> rec(size_t(words) + 10, 0xffffffffu);
    make_start_value(x.data(), rec.data(), q, n, c.offset);
    if (c.digit0 >= 0) EXPECT_EQ(x[0], c.digit0) << c.offset;
    EXPECT_EQ(n - std::count(x.begin(), x.end(), 0), 1) << c.offset;
    EXPECT_EQ(get_res64(x.data(), q, n, c.offset), 4u) << c.offset;
    // the record holds the same single bit, with q and n
    const int pos = (c.offset + 2) % q;
    for (int w = 0; w < words; ++w) {
      ASSERT_EQ(rec[size_t(w)], w == pos / 32 ? 1u << (pos % 32) : 0u) << c.offset << " " << w;
    }
    EXPECT_EQ(rec[size_t(words)], unsigned(q));
    EXPECT_EQ(rec[size_t(words + 1)], unsigned(n));
    EXPECT_EQ(rec[size_t(words + 2)], 0xffffffffu);
  }
}

// With words of 32 bits the start bit can be a word's top bit, 2^31, which a balanced
// digit holds as -2^31 and a carry into the next word.
TEST(Residue, FreshStartAtTheTopBitOfA32BitWord) {
  const int q = 32749, n = 1024, words = (q + 31) / 32;
  Widths widths(q, n);
  std::vector<int> tops;  // the words of 32 bits
  for (int i = 0; i < n; ++i)
    if (word_width(i, q, n) == 32) tops.push_back(i);
  ASSERT_GT(tops.size(), 2u);
  for (int d : {tops[0], tops[1], tops[tops.size() / 2], tops.back()}) {
    const int pos = int(word_start(d, q, n)) + 31;
    const int offset = (pos - 2 + q) % q;
    std::vector<int> x(static_cast<size_t>(n), 99);
    std::vector<unsigned> rec(size_t(words) + 10, 0);
    make_start_value(x.data(), rec.data(), q, n, offset);
    EXPECT_EQ(get_res64(x.data(), q, n, offset), 4u) << d;
    EXPECT_EQ(get_res64_full(x.data(), q, n, offset), 4u) << d;
    EXPECT_EQ(rec[size_t(pos / 32)], 1u << (pos % 32)) << d;
  }
}

TEST(Residue, SubtractionPlaceAndDoubledShiftAreExactAtTheLargestSizes) {
  const int n = 65536 * 1024;
  std::mt19937 rng(4);
  for (int q : {2147483647, 2147483629, 1154107787}) {
    std::vector<int> positions = {0, 1, q - 1, q - 2};
    for (long long i : {1LL, 2LL, (long long)n / 2, (long long)n - 1}) {
      positions.push_back(int(word_start(i, q, n)));
      positions.push_back(int(word_start(i, q, n)) - 1);
    }
    for (int k = 0; k < 1000; ++k) positions.push_back(int(rng() % unsigned(q)));
    for (int pos : positions) {
      const BitPlace p = bit_place(q, n, pos);
      // the word that holds bit pos: found by search on the word starts
      long long lo = 0, hi = n;  // start(lo) <= pos < start(hi)
      while (hi - lo > 1) {
        const long long mid = (lo + hi) / 2;
        (word_start(mid, q, n) <= pos ? lo : hi) = mid;
      }
      ASSERT_EQ(p.digit, lo) << q << " " << pos;
      ASSERT_EQ(p.shift, pos - word_start(lo, q, n)) << q << " " << pos;
    }
    for (int offset : {0, 1, q / 2, q / 2 + 1, 1 << 30, (1 << 30) + 12345, q - 2, q - 1}) {
      ASSERT_EQ(double_offset(offset, q), int((2LL * offset) % q)) << q << " " << offset;
    }
  }
}

// The engine's set-up from a checkpoint record: a fresh start, a resumption at
// another length, and a restart before the first save.
class EngineSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    init_device(0);
    engine_test::engine_set_up_settings();
  }
  void TearDown() override {
    engine.fft_count = 0;
    settings.fft_length = 0;
  }
  void release(int* x) {
    free_gpu_mem(1);
    free(x);
    free(engine.g_biglit_flags);
    engine.g_biglit_flags = nullptr;
  }

  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
};

TEST_F(EngineSetUp, FreshStartThenResumeAtAnotherLength) {
  const int q = 86243, words = (q + 31) / 32;
  std::vector<unsigned> rec(size_t(words) + 10, 0);
  rec[size_t(words + 2)] = 1;
  rec[size_t(words + 3)] = 0xffffffffu;

  int n = 0, iter = 0, offset = 0, iter_adj = -1;
  uint64_t total_time = 1, time_adj = 1;
  int* x = init_device_state(rec.data(), q, &n, &iter, &offset, &total_time, &time_adj, &iter_adj);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(n, 4096);  // the smallest allowed length
  EXPECT_EQ(iter, 1);
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, q);
  EXPECT_EQ(rec[size_t(words)], unsigned(q));
  EXPECT_EQ(rec[size_t(words + 1)], 4096u);
  EXPECT_EQ(total_time, 0u);
  EXPECT_EQ(time_adj, 0u);  // the new length restarts the time basis, but not at iteration 1
  EXPECT_EQ(iter_adj, 0);
  EXPECT_EQ(get_res64(x, q, n, offset), 4u);
  std::vector<int> device(static_cast<size_t>(n));
  cudaMemcpy(device.data(), engine.g_xint, sizeof(int) * size_t(n), cudaMemcpyDeviceToHost);
  EXPECT_EQ(std::vector<int>(x, x + n), device);

  float maxerr = 0;
  for (int j = 1; j <= 500; ++j) ll_iteration(q, n, j, &offset, &maxerr, j == 500 ? 1 : 0);
  cudaMemcpy(x, engine.g_xint, sizeof(int) * size_t(n), cudaMemcpyDeviceToHost);
  standardize_digits(x, q, n);
  pack_residue(x, rec.data(), q, n);
  rec[size_t(words + 2)] = 501;
  rec[size_t(words + 3)] = unsigned(offset);
  rec[size_t(words + 4)] = 1000;
  rec[size_t(words + 5)] = 10;
  rec[size_t(words + 6)] = 3;
  release(x);

  // A key steps the length up by one index: the residue goes into 8K digits.
  settings.fft_length += 1;
  const int saved_offset = offset;
  x = init_device_state(rec.data(), q, &n, &iter, &offset, &total_time, &time_adj, &iter_adj);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(n, 8192);
  EXPECT_EQ(rec[size_t(words + 1)], 8192u);
  EXPECT_EQ(iter, 501);
  EXPECT_EQ(offset, saved_offset);
  EXPECT_EQ(total_time, uint64_t(1000) << 15);
  EXPECT_EQ(time_adj, total_time);  // the time estimate starts again
  EXPECT_EQ(iter_adj, 501);
  for (int j = 501; j <= 800; ++j) ll_iteration(q, n, j, &offset, &maxerr, j == 800 ? 1 : 0);
  cudaMemcpy(x, engine.g_xint, sizeof(int) * size_t(n), cudaMemcpyDeviceToHost);
  EXPECT_EQ(get_res64(x, q, n, offset), engine_test::gmp_ll_res64(q, 800));
  release(x);

  // The same length again keeps the time basis; the self-test passes no timing references.
  x = init_device_state(rec.data(), q, &n, &iter, &offset, &total_time, &time_adj, &iter_adj);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(time_adj, uint64_t(10) << 15);
  EXPECT_EQ(iter_adj, 3);
  release(x);
  x = init_device_state(rec.data(), q, &n, &iter, &offset, nullptr, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(get_res64(x, q, n, offset), engine_test::gmp_ll_res64(q, 500));
  release(x);

  // A stored length with a negative offset is a restart before the first save: afresh.
  rec[size_t(words + 3)] = 0xffffffffu;
  x = init_device_state(rec.data(), q, &n, &iter, &offset, nullptr, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_GE(offset, 0);
  EXPECT_EQ(get_res64(x, q, n, offset), 4u);
  release(x);
}

}  // namespace

namespace {

// A length that is not a multiple of 1024 would leave words that no kernel block covers:
// the set-up refuses it, however it reached the list.
TEST_F(EngineSetUp, LengthThatIsNotAMultipleOf1024IsRefused) {
  for (const auto& [q, length] : {std::pair{9689, 512}, std::pair{86243, 4608}}) {
    SCOPED_TRACE(length);
    engine_test::ChildResult r = engine_test::run_in_child([&] {
      const int words = (q + 31) / 32;
      std::vector<unsigned> rec(size_t(words) + 10, 0);
      rec[size_t(words + 2)] = 1;
      rec[size_t(words + 3)] = 0xffffffffu;
      engine.fft_count = 0;
      settings.fft_length = length;
      int n = 0, iter = 0, offset = 0;
      init_device_state(rec.data(), q, &n, &iter, &offset, nullptr, nullptr, nullptr);
      return 0;
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Cannot test M" + std::to_string(q) + " at the fft length " + std::to_string(length) +
                         ": it must be a multiple of 1024.\n"),
              std::string::npos)
        << r.err;
  }
}

// A record's shift is only checked for its sign, and 2^q = 1 modulo 2^q - 1: a shift
// of q or more is the same residue as that shift less q, and must not send the
// subtraction and the residue's digit index past the last word.
TEST_F(EngineSetUp, StoredShiftOfQOrMoreIsTakenModuloQ) {
  const int q = 86243, n = 4096, words = (q + 31) / 32;
  const int shift = 5000;
  mpz_t value, shifted;
  mpz_inits(value, shifted, nullptr);
  mpz_set_ui(value, 123456789);
  engine_test::rotate(shifted, value, q, shift);
  std::vector<unsigned> rec = engine_test::packed_record(shifted, q);
  mpz_clears(value, shifted, nullptr);
  rec[size_t(words)] = unsigned(q);
  rec[size_t(words + 1)] = unsigned(n);
  rec[size_t(words + 2)] = 100;
  for (long long stored : {(long long)q + shift, 2LL * q + shift}) {
    rec[size_t(words + 3)] = unsigned(stored);
    int got_n = 0, iter = 0, offset = -1;
    int* x = init_device_state(rec.data(), q, &got_n, &iter, &offset, nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(offset, shift) << stored;
    EXPECT_EQ(get_res64(x, q, got_n, offset), 123456789u) << stored;
    release(x);
  }
}

}  // namespace
