// Lucas-Lehmer iterations of the engine against GMP: every carry-block size, both
// carry widths, the bounds of the allowed lengths, random shifts, known primes.
#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <random>
#include <string>

#include "engine_support.hpp"

using engine_test::Engine;
using engine_test::gmp_ll_res64;

namespace {

struct LengthCase {
  int q;
  int n;
  int iterations;
};

// Smallest and largest allowed lengths of each exponent and both sides of every
// carry-block class boundary (10240, 49152, 98304). Some 25 iterations fill every
// word; a few more make the error measurable.
const LengthCase length_cases[] = {
    {9941, 1024, 60},      // only length allowed; 128-word blocks
    {86243, 4096, 60},     // smallest for q
    {86243, 10240, 60},    // largest for q; first length of 256-word blocks
    {132049, 8192, 60},    // last built-in length below 10240
    {132049, 14336, 60},   // largest for q
    {500009, 32768, 50},   // smallest for q
    {500009, 43008, 50},   // last below 49152
    {500009, 49152, 50},   // first of 512-word blocks
    {500009, 51200, 50},   // largest for q
    {1257787, 65536, 40},  // smallest for q
    {1257787, 86016, 40},  // last below 98304
    {1257787, 98304, 40},  // first of 1024-word blocks
    {1257787, 122880, 40}, // largest for q
    {2000003, 114688, 40}, // smallest for q
    {2000003, 184320, 40}, // largest for q
};

TEST(EngineLl, MatchesGmpForEveryLengthClassCarryWidthAndShift) {
  std::mt19937 rng(20240611);
  for (const LengthCase& c : length_cases) {
    const uint64_t expected = gmp_ll_res64(c.q, c.iterations);
    for (int big_carry : {0, 1}) {
      Engine e(c.q, c.n, big_carry);
      for (int trial = 0; trial < 2; ++trial) {
        const int offset = trial == 0 && big_carry == 0 ? 0 : int(rng() % unsigned(c.q));
        e.load_ui(4, offset);
        e.set_maxerr(0.0f);
        e.iterate(c.iterations);
        SCOPED_TRACE("q " + std::to_string(c.q) + " n " + std::to_string(c.n) + " big_carry " +
                     std::to_string(big_carry) + " start offset " + std::to_string(offset));
        EXPECT_EQ(e.res64(), expected);
        // The error was measured, and the length is not too short.
        EXPECT_GT(e.maxerr(), 0.0f);
        EXPECT_LT(e.maxerr(), 0.4f);
      }
    }
  }
}

// The iteration reads its settings at every call: carry width and block sizes may
// change between any two iterations.
TEST(EngineLl, SettingsChangedBetweenIterationsTakeEffectAtOnce) {
  const int q = 132049, n = 14336, k = 240;
  Engine e(q, n);
  e.load_ui(4, 12345);
  const int square_counts[] = {64, 128, 256, 512};
  const int splice_counts[] = {32, 64, 128, 256, 1024};
  int offset = e.offset();
  float maxerr = 0.0f;
  for (int j = 1; j <= k; ++j) {
    settings.big_carry = j % 3 == 0;
    settings.threads[0] = square_counts[j % 4];
    settings.threads[1] = splice_counts[j % 5];
    ASSERT_GE(ll_iteration(q, n, j, &offset, &maxerr, j == k ? 1 : 0), 0.0f);
  }
  std::vector<int> x = e.digits();
  EXPECT_EQ(get_res64(x.data(), q, n, offset), gmp_ll_res64(q, k));
}

TEST(EngineLl, FlagsDecideWhatIsMeasuredAndReadBack) {
  const int q = 86243, n = 4096;
  Engine e(q, n);
  e.load_ui(4, 777);
  int offset = e.offset();
  float maxerr = 0.0f;
  settings.error_iter = 100;

  // Neither bit and not polite: nothing read, offset doubled.
  const int before = offset;
  EXPECT_EQ(ll_iteration(q, n, 1, &offset, &maxerr, 0), 0.0f);
  EXPECT_EQ(offset, int((2LL * before) % q));
  EXPECT_EQ(maxerr, 0.0f);

  // Bit 1 off the error interval: the kernels measured nothing since the reset.
  reset_err(&maxerr, 0.0f);
  EXPECT_EQ(ll_iteration(q, n, 2, &offset, &maxerr, 2), 0.0f);

  // On the interval the error is measured and raises maxerr.
  const float e100 = ll_iteration(q, n, 100, &offset, &maxerr, 2);
  EXPECT_GT(e100, 0.0f);
  EXPECT_EQ(maxerr, e100);

  // Read back again without measuring: what the device still holds.
  EXPECT_EQ(ll_iteration(q, n, 101, &offset, &maxerr, 2), e100);

  // A caller's maximum above every error: nothing is published, the old word is
  // the result and maxerr keeps its value.
  maxerr = 0.49f;
  EXPECT_EQ(ll_iteration(q, n, 102, &offset, &maxerr, 1), e100);
  EXPECT_EQ(maxerr, 0.49f);

  reset_err(&maxerr, 0.5f);
  EXPECT_EQ(maxerr, 0.245f);
  EXPECT_EQ(ll_iteration(q, n, 103, &offset, &maxerr, 2), 0.0f);

  // An error interval or polite value below 1 is taken as 1: every iteration measures.
  settings.error_iter = 0;
  settings.polite_flag = 1;
  settings.polite_value = 0;
  reset_err(&maxerr, 0.0f);
  EXPECT_EQ(ll_iteration(q, n, 7, &offset, &maxerr, 0), 0.0f);
  EXPECT_GT(ll_iteration(q, n, 9, &offset, &maxerr, 2), 0.0f);
  settings.error_iter = -5;
  settings.polite_value = -3;
  EXPECT_EQ(ll_iteration(q, n, 11, &offset, &maxerr, 0), 0.0f);
}

// A word that is not a number spreads through the transforms to every word; the reading
// is then 0.5, above every limit, and never the NaN itself.
TEST(EngineLl, NotANumberInTheResidueReadsAsTheLargestError) {
  const int q = 86243, n = 4096;
  for (int big_carry : {0, 1}) {
    Engine e(q, n, big_carry);
    e.load_ui(4, 777);
    e.iterate(40);
    std::vector<double> w = e.words();
    w[1234] = NAN;
    e.set_words(w);
    int offset = e.offset();
    float maxerr = 0.0f;
    reset_err(&maxerr, 0.0f);
    EXPECT_EQ(ll_iteration(q, n, 100, &offset, &maxerr, 2), 0.5f) << big_carry;
    EXPECT_EQ(maxerr, 0.5f) << big_carry;
  }
}

// Words wider than a digit's 32 bits (132049 at 4K: b = 32) cannot hold the residue:
// every measured iteration reads as the largest error, from the first one on, and the
// conversions stay defined (the value they carry is of no use).
TEST(EngineLl, WordsWiderThan32BitsReadAsTheLargestError) {
  const int q = 132049, n = 4096, words = (q + 31) / 32;
  // A word of 33 bits, for start bits at its place 5 and at its top, place 32.
  int wide = 0;
  while (engine_test::word_width(wide, q, n) != 33) ++wide;
  const int first_bit = int(engine_test::word_start(wide, q, n));
  for (int big_carry : {0, 1}) {
    Engine e(q, n, big_carry);
    for (int start : {0, 1, 2}) {
      int offset = 0;
      if (start < 2) {
        // the fresh start value 4 * 2^offset
        offset = first_bit + (start == 0 ? 5 : 32) - 2;
        std::vector<int> x(static_cast<size_t>(n));
        std::vector<unsigned> rec(size_t(words) + 10, 0);
        make_start_value(x.data(), rec.data(), q, n, offset);
        upload_residue(x.data(), rec.data(), q, n, &offset);
      } else {
        // a resumed record, unpacked into the digits
        mpz_t v;
        mpz_init_set_ui(v, 1);
        mpz_mul_2exp(v, v, q - 1);
        mpz_sub_ui(v, v, 12345);
        e.load(v, 777);
        mpz_clear(v);
        offset = e.offset();
      }
      float maxerr = 0.0f;
      settings.error_iter = 1;
      for (int j = 1; j <= 5; ++j) {
        reset_err(&maxerr, 0.0f);
        EXPECT_EQ(ll_iteration(q, n, j, &offset, &maxerr, j == 5 ? 1 : 2), 0.5f) << big_carry << " " << start << " " << j;
      }
      // An iteration that measures nothing publishes nothing.
      settings.error_iter = 100;
      reset_err(&maxerr, 0.0f);
      EXPECT_EQ(ll_iteration(q, n, 6, &offset, &maxerr, 2), 0.0f);
      std::vector<int> x = e.digits();
      standardize_digits(x.data(), q, n);
      std::vector<unsigned> rec(size_t(words) + 10, 0xabababab);
      pack_residue(x.data(), rec.data(), q, n);
      EXPECT_EQ(rec[size_t(words)], 0xababababu);  // the trailer is left alone
    }
  }
}

TEST(EngineLl, FailedReadBackAndPoliteSyncReturnMinusOneWithTheirReports) {
  const int q = 9941, n = 1024;
  Engine e(q, n);
  e.load_ui(4, 100);
  const std::string fault_text = cudaGetErrorString(cudaErrorInjectedFault);

  engine_test::ChildResult copy = engine_test::run_in_child([&] {
    setenv("PRYMORA_FAULTS", "d2h=1", 1);
    host_platform_reload_faults();
    int offset = 100;
    float maxerr = 0.125f;
    float r = ll_iteration(q, n, 100, &offset, &maxerr, 2);
    // -1, offset doubled, maxerr untouched
    return r == -1.0f && offset == 200 && maxerr == 0.125f ? 0 : 1;
  });
  EXPECT_EQ(copy.status, 0);
  int line = 0;
  char tail[256] = {};
  ASSERT_EQ(sscanf(copy.err.c_str(), "Prymora(%d) : cudaSafeCall() Runtime API error 20000: %255[^\n]", &line, tail), 2)
      << copy.err;
  EXPECT_GT(line, 0);
  EXPECT_EQ(copy.err, "Prymora(" + std::to_string(line) + ") : cudaSafeCall() Runtime API error 20000: " +
                          fault_text + ".\n");

  engine_test::ChildResult sync = engine_test::run_in_child([&] {
    setenv("PRYMORA_FAULTS", "sync=2", 1);
    host_platform_reload_faults();
    settings.polite_flag = 1;
    settings.polite_value = 4;
    int offset = 100;
    float maxerr = 0.0f;
    // iterations 4 and 8 synchronise; the second of those fails
    if (ll_iteration(q, n, 4, &offset, &maxerr, 0) != 0.0f) return 1;
    if (ll_iteration(q, n, 5, &offset, &maxerr, 0) != 0.0f) return 2;
    if (ll_iteration(q, n, 8, &offset, &maxerr, 0) != -1.0f) return 3;
    return 0;
  });
  EXPECT_EQ(sync.status, 0);
  ASSERT_EQ(sscanf(sync.err.c_str(), "Prymora(%d) : cudaDeviceSynchronize() Runtime API error 20000: %255[^\n]", &line, tail), 2)
      << sync.err;
  EXPECT_EQ(sync.err, "Prymora(" + std::to_string(line) + ") : cudaDeviceSynchronize() Runtime API error 20000: " +
                          fault_text + ".\n");
}

TEST(EngineLl, FailedErrorResetEndsTheProcess) {
  Engine e(9941, 1024);
  engine_test::ChildResult r = engine_test::run_in_child([&] {
    setenv("PRYMORA_FAULTS", "memset=1", 1);
    host_platform_reload_faults();
    float maxerr = 0.0f;
    reset_err(&maxerr, 0.0f);
    return 0;
  });
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(") : cudaSafeCall() Runtime API error 20000: "), std::string::npos) << r.err;
}

// Full tests of known Mersenne primes (residue 0 after q - 2 iterations) and of a
// composite neighbour of each (GMP's residue), at the smallest allowed length.
struct FullTest {
  int q;
  int n;
  bool prime;
};

void PrintTo(const FullTest& c, std::ostream* os) { *os << "q " << c.q << ", n " << c.n; }

class EngineFullTest : public ::testing::TestWithParam<FullTest> {};

TEST_P(EngineFullTest, ResidueAfterAllIterations) {
  const FullTest c = GetParam();
  // GMP runs beside the engine, which at these lengths uses one core.
  std::future<uint64_t> oracle = std::async(std::launch::async, [c] {
    return c.prime ? uint64_t(0) : gmp_ll_res64(c.q, c.q - 2);
  });
  Engine e(c.q, c.n, c.q % 4 == 1);
  e.load_ui(4, int((2654435761u * unsigned(c.q)) % unsigned(c.q)));
  e.iterate(c.q - 2);
  EXPECT_EQ(e.res64(), oracle.get());
  EXPECT_LT(e.maxerr(), 0.4f);
}

std::string full_test_name(const ::testing::TestParamInfo<FullTest>& info) {
  return std::string(info.param.prime ? "prime_" : "composite_") + std::to_string(info.param.q);
}

INSTANTIATE_TEST_SUITE_P(
    KnownPrimesAndNeighbours, EngineFullTest,
    ::testing::Values(FullTest{9689, 1024, true}, FullTest{9697, 1024, false},
                      FullTest{9941, 1024, true}, FullTest{9949, 1024, false},
                      FullTest{11213, 1024, true}, FullTest{11239, 1024, false},
                      FullTest{19937, 1024, true}, FullTest{19949, 1024, false},
                      FullTest{21701, 1024, true}, FullTest{21713, 1024, false},
                      FullTest{23209, 2048, true}, FullTest{23227, 2048, false}),
    full_test_name);

// Seconds to tens of seconds each (GMP's residue of the composites most of all).
INSTANTIATE_TEST_SUITE_P(
    LargerKnownPrimesAndNeighbours, EngineFullTest,
    ::testing::Values(FullTest{44497, 4096, true}, FullTest{44501, 4096, false},
                      FullTest{86243, 4096, true}, FullTest{86249, 4096, false}),
    full_test_name);

// Larger Mersenne primes, minutes in all: ctest -L long.
INSTANTIATE_TEST_SUITE_P(
    LongKnownPrimes, EngineFullTest,
    ::testing::Values(FullTest{110503, 8192, true}, FullTest{132049, 8192, true},
                      FullTest{216091, 14336, true}),
    full_test_name);

}  // namespace
