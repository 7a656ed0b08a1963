// The tables fixed by an exponent and a length, checked against the definitions of
// word widths and weights, and the failure reports of the set-up calls.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine_support.hpp"

using engine_test::Engine;

extern double g_ttpinc[3];  // the host variant's constant memory
extern int g_qn[2];

namespace {

// count is in elements, not bytes, and the device buffer must hold at least that many.
template <class T>
std::vector<T> read_back(const T* device, size_t count) {
  std::vector<T> v(count);
  cudaMemcpy(v.data(), device, sizeof(T) * count, cudaMemcpyDeviceToHost);
  return v;
}

TEST(EngineTables, WordsPerCarryBlockByLength) {
  // The result is the base-2 logarithm of the block size, so 7 means 128 words. The lengths pair
  // up on both sides of each class change: 9216 and 10240, 46080 and 49152, 92160 and 98304.
  const int cases[][2] = {{1024, 7},  {9216, 7},  {10240, 8},  {46080, 8},       {49152, 9},
                          {92160, 9}, {98304, 10}, {3211264, 10}, {67108864, 10}};
  for (const auto& c : cases) EXPECT_EQ(words_log2(c[0]), c[1]) << c[0];
}

TEST(EngineTables, WidthsWeightsAndStepsMatchTheirDefinitions) {
  // the memory test's pair, small lengths, and each carry-block class
  const int cases[][2] = {{60000091, 3276800}, {9941, 1024}, {86243, 4096},
                          {86243, 10240},      {500009, 49152}, {1257787, 122880}};
  for (const auto& c : cases) {
    const int q = c[0], n = c[1], b = q / n;
    SCOPED_TRACE("q " + std::to_string(q) + " n " + std::to_string(n));
    Engine e(q, n);
    // 32 column pairs (weight, inverse) come first, then one such pair for each group of 32 words.
    // For n = 1024 that is 64 + 2 * 32 = 128 doubles, which is n / 16 + 64.
    const std::vector<double> ittp = read_back(engine.g_ittp, size_t(n / 16 + 64));
    // Two masks for each group of 32 words: the even entry marks the big words, the odd one those
    // whose weight is halved.
    const std::vector<unsigned> s = read_back(engine.g_s, size_t(n / 16));
    EXPECT_EQ(g_qn[0], b);

    long long big_count = 0;
    for (int i = 0; i < n; ++i) {
      const int j = i / 32, k = i % 32;
      const bool big = (s[2 * j] >> k) & 1;
      const bool halving = (s[2 * j + 1] >> k) & 1;
      ASSERT_EQ(big, engine_test::word_width(i, q, n) == b + 1) << "word " << i;
      ASSERT_EQ(big, ((engine.g_biglit_flags[j] >> k) & 1) != 0) << "word " << i;
      big_count += big;
      // The weight the kernels form: group times column, halved by the halving bit.
      const double col = halving ? 0.5 * ittp[2 * k] : ittp[2 * k];
      // The inverse has to double where the weight halves, or their product would change.
      const double inv_col = halving ? 2.0 * ittp[2 * k + 1] : ittp[2 * k + 1];
      const double w = col * ittp[64 + 2 * j];
      const double inv = inv_col * ittp[65 + 2 * j];
      // The exponent is -i * (q mod n) reduced to 0..n-1; the second % is needed because C++ gives
      // a negative remainder here. For q = 9941, n = 1024, word 1: -725 becomes 299, so the weight
      // is 2^(299/1024), about 1.224. The product is formed in long long because it passes 32 bits
      // at the largest length.
      const long long ex = ((-(long long)i * (q % n)) % n + n) % n;
      const long double want = exp2l((long double)ex / n);
      ASSERT_LE(fabsl(w - want), 8e-16L * want) << "word " << i;
      ASSERT_GE(w, 1.0) << "word " << i;
      ASSERT_LT(w, 2.0) << "word " << i;
      // The stored inverse also carries the factor 2 / n and a minus sign at odd positions, so
      // both are taken out before comparing with 1.
      const long double scaled = inv * want * n / 2 * ((k & 1) ? -1 : 1);  // 1 when inv is right
      ASSERT_LE(fabsl(scaled - 1), 2e-15L) << "word " << i;
    }
    // The widths must add up to q: for 9941 at 1024, 725 words of 10 bits and 299 of 9 give 7250 +
    // 2691 = 9941.
    EXPECT_EQ(big_count, q % n);
    EXPECT_EQ(s[0] & 1, 1u);        // word 0 big
    EXPECT_EQ(s[1] & 1, 0u);        // with weight 1 and no halving
    EXPECT_EQ(ittp[0] * ittp[64], 1.0);
    EXPECT_EQ((s[size_t(n / 16 - 2)] >> 31) & 1, 0u);  // word n - 1 little

    // Weight steps after a big and after a little word.
    for (int i = 0; i + 1 < n; i += n / 64 + 1) {
      // Only two ratios can occur: 2^(1 - r/n) after a big word and 2^(-r/n) after a little one,
      // with r = q mod n. For 9941 at 1024 they are about 1.224 and 0.612.
      const long double ratio = exp2l(((-(long long)(i + 1) * (q % n)) % n + n) % n / (long double)n) /
                                exp2l(((-(long long)i * (q % n)) % n + n) % n / (long double)n);
      const bool big = engine_test::word_width(i, q, n) == b + 1;
      EXPECT_LE(fabsl(g_ttpinc[big ? 0 : 1] - ratio), 4e-16L) << "word " << i;
    }

    // The splice weight of each carry block's first word, signed by its bigness.
    const int block_words = 1 << words_log2(n);
    const std::vector<double> levels = read_back(engine.g_ttp1_levels, size_t(n / 32));
    // g_ttp1 points into the levels buffer, so the difference is an index, and one weight per
    // block must fit behind it.
    const long long start = engine.g_ttp1 - engine.g_ttp1_levels;
    ASSERT_GE(start, 0);
    ASSERT_LE(start + n / block_words, n / 32);
    for (int m = 0; m < n / block_words; ++m) {
      const int i = m * block_words;
      const double w = levels[size_t(start + m)];
      const bool big = engine_test::word_width(i, q, n) == b + 1;
      const long long ex = ((-(long long)i * (q % n)) % n + n) % n;
      // Weights are at least 1, which leaves the sign to carry bigness. Block 0 starts with a big
      // word of weight 1 and so holds -1.
      EXPECT_EQ(w < 0, big) << "block " << m;
      EXPECT_LE(fabsl(fabs(w) - exp2l((long double)ex / n)), 4e-16L) << "block " << m;
    }

    // Cosine table: a quarter period of 0.5 cos(2 pi i / n).
    const std::vector<double> ct = read_back(engine.g_ct, size_t(n / 4));
    for (int i = 1; i < n / 4; ++i) {
      const long double want = 0.5L * cosl(2 * 3.14159265358979323846264338327950288L * i / n);
      ASSERT_LE(fabsl(ct[i] - want), 1.2e-16L) << "entry " << i;
    }
  }
}

TEST(EngineTables, SmallestLengthPlacesTheSpliceWeightsAtLevelOne) {
  Engine e(9941, 1024);
  // Level 0 has one entry per 64 words, 16 in all, so level 1, one per 128-word block, starts at
  // index 16.
  EXPECT_EQ(engine.g_ttp1 - engine.g_ttp1_levels, 16);
  const std::vector<double> levels = read_back(engine.g_ttp1_levels, 32);
  // level 1 is every second entry of level 0
  for (int m = 0; m < 8; ++m) EXPECT_EQ(levels[16 + m], levels[2 * m]) << m;
  // Each later level halves the one before it and follows it directly: entries 24 to 27, then 28
  // and 29, then 30. The one index rule covers them all, and makes entry 31 equal entry 30.
  for (int m = 0; m < 8; ++m) EXPECT_EQ(levels[24 + m], levels[16 + 2 * m]) << m;
}

TEST(EngineTables, CufftReportNamesTheCodeWithoutANewlineExceptUnknownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {7, "Prymora(321) : cufftSafeCall() CUFFT error 7: CUFFT_SETUP_FAILED"},
      {1, "Prymora(321) : cufftSafeCall() CUFFT error 1: CUFFT_INVALID_PLAN"},
      {9, "Prymora(321) : cufftSafeCall() CUFFT error 9: CUFFT_UNALIGNED_DATA"},
      {10, "Prymora(321) : cufftSafeCall() CUFFT error 10: CUFFT Unknown error code\n"},
  };
  for (const auto& c : cases) {
    // A non-zero code ends the process, so each call needs its own child; reaching the return
    // would give status 0 and fail the check for 255.
    engine_test::ChildResult r = engine_test::run_in_child([&] {
      cufftSafeCall(c.code, 321);
      return 0;
    });
    EXPECT_EQ(r.status, 255) << c.code;
    EXPECT_EQ(r.err, c.text);
  }
  // Code 0 must return to the caller: status 3 can only come from the statement after the call.
  EXPECT_EQ(engine_test::run_in_child([] {
              cufftSafeCall(0, 1);
              return 3;
            }).status,
            3);
}

TEST(EngineTables, FailedSetUpCallsEndTheProcessWithTheirReports) {
  const struct {
    const char* faults;
    int step;  // 0 allocate, 1 tables, 2 release
    const char* report;
  } cases[] = {
      {"malloc=4", 0, ") : cudaSafeCall() Runtime API error "},
      {"memset=1", 0, ") : cudaSafeCall() Runtime API error "},
      {"plan=1", 1, ") : cufftSafeCall() CUFFT error 7: CUFFT_SETUP_FAILED"},
      {"free=2", 2, ") : cudaSafeCall() Runtime API error "},
  };
  for (const auto& c : cases) {
    engine_test::ChildResult r = engine_test::run_in_child([&] {
      // Set in the child only, so the fault cannot reach other tests; the reload has to follow it.
      setenv("PRYMORA_FAULTS", c.faults, 1);
      host_platform_reload_faults();
      // The calls run in set-up order, up to the step expected to fail. Status 1 means that step
      // came back instead of ending the process.
      alloc_gpu_mem(1024);
      if (c.step == 0) return 1;
      init_ttp_tables(9941, 1024);
      if (c.step == 1) return 1;
      free_gpu_mem(1);
      return 1;
    });
    EXPECT_EQ(r.status, 255) << c.faults;
    // rfind from position 0 is a prefix test. The line number after the prefix is not fixed, so
    // the rest of the report is searched for from the closing bracket on.
    EXPECT_EQ(r.err.rfind("Prymora(", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << c.faults << ": " << r.err;
  }
}

}  // namespace
