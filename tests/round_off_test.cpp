// The careful round-off test: its lines and verdicts for scripted errors, and on the
// engine a pass checked against GMP, a fail at a length too short for the exponent and
// a run in which every read-back fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "startup/settings.hpp"
#include "tests/engine_support.hpp"

namespace {

constexpr const char* header =
    "Running careful round off test for 1000 iterations.\n"
    "If average error > 0.25, or maximum error > 0.35,\n"
    "the test will restart with a longer FFT.\n";

// 2^k * offset mod q.
int shifted_offset(int offset, int q, int k) {
  long long o = offset;
  for (int i = 0; i < k; ++i) o = o * 2 % q;
  return static_cast<int>(o);
}

// ---- Scripted errors in place of the iteration

struct Script {
  float (*error)(int k);
  int first_iter;
  std::string misuse;  // what the careful test asked of the iteration that it should not
};
Script script;

float scripted_iteration(int q, int, int iter, int* offset, float* maxerr, int flags) {
  const int k = iter - script.first_iter;
  const int want_flags = k == 999 ? 1 : 2;
  if (flags != want_flags && script.misuse.empty()) {
    script.misuse = "flags " + std::to_string(flags) + " at k = " + std::to_string(k);
  }
  if (*maxerr != 0.0f && script.misuse.empty()) script.misuse = "working maximum not 0 at k = " + std::to_string(k);
  if (settings.error_iter != 1 && script.misuse.empty()) script.misuse = "ErrorIterations not 1";
  *offset = double_offset(*offset, q);
  const float e = script.error(k);
  if (e > *maxerr) *maxerr = e;
  return e;
}

const float nearest_035 = 0.35f;  // just below 0.35
const float above_035 = std::nextafter(0.35f, 1.0f);

float mixed(int k) {
  if (k == 10 || k == 20 || k == 250) return 0.0f;
  if (k == 150) return nearest_035;
  if (k > 200 && k <= 300) return 0.0f;
  if (k == 950) return 0.3f;
  return k % 100 == 0 ? 0.25f : 0.0625f;
}
float failed_read_back_at_250(int k) { return k == 250 ? -1.0f : mixed(k); }
float stop_at_300(int k) {
  if (k == 300) quitting = 1;
  return mixed(k);
}
float high_average(int k) { return k == 900 ? 0.34f : k == 990 ? 0.31f : 0.28f; }
float spike_at_500(int k) { return k == 500 ? above_035 : 0.125f; }
float quarter(int) { return 0.25f; }
float quarter_then_more(int k) { return k == 999 ? 0.2578125f : 0.25f; }

class RoundOffScripted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new engine_test::Engine(q, 4096); }  // reset_err needs g_err
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override { ll_iteration_hook = scripted_iteration; }
  void TearDown() override { ll_iteration_hook = ll_iteration; }

  static constexpr int q = 86243;
  static engine_test::Engine* engine_;
};
engine_test::Engine* RoundOffScripted::engine_ = nullptr;

TEST_F(RoundOffScripted, LinesAndVerdicts) {
  struct Case {
    const char* name;
    float (*error)(int k);
    int result;
    const char* lines;
  };
  const Case cases[] = {
      // The float nearest 0.35 passes; each window starts afresh; the end line shows the
      // maximum of all 1000.
      {"mixed", mixed, 0,
       "Iteration  100, average error = 0.06562, max error = 0.25000\n"
       "Iteration  200, average error = 0.06644, max error = 0.35000\n"
       "Iteration  300, average error = 0.04429, max error = 0.00000\n"
       "Iteration  400, average error = 0.04931, max error = 0.25000\n"
       "Iteration  500, average error = 0.05232, max error = 0.25000\n"
       "Iteration  600, average error = 0.05433, max error = 0.25000\n"
       "Iteration  700, average error = 0.05577, max error = 0.25000\n"
       "Iteration  800, average error = 0.05684, max error = 0.25000\n"
       "Iteration  900, average error = 0.05768, max error = 0.25000\n"
       "Iteration 1000, average error = 0.05834 <= 0.25 (max error = 0.35000), continuing test.\n"},
      // A failed read-back is a device failure: the test ends there, with nothing more printed.
      {"failed read-back", failed_read_back_at_250, 2,
       "Iteration  100, average error = 0.06562, max error = 0.25000\n"
       "Iteration  200, average error = 0.06644, max error = 0.35000\n"},
      // A stop ends the test at the iteration that sees it.
      {"stop", stop_at_300, 3,
       "Iteration  100, average error = 0.06562, max error = 0.25000\n"
       "Iteration  200, average error = 0.06644, max error = 0.35000\n"},
      // Too high an average: the end line shows the maximum of k = 901..999 only.
      {"high average", high_average, 1,
       "Iteration  100, average error = 0.28280, max error = 0.28000\n"
       "Iteration  200, average error = 0.28140, max error = 0.28000\n"
       "Iteration  300, average error = 0.28093, max error = 0.28000\n"
       "Iteration  400, average error = 0.28070, max error = 0.28000\n"
       "Iteration  500, average error = 0.28056, max error = 0.28000\n"
       "Iteration  600, average error = 0.28047, max error = 0.28000\n"
       "Iteration  700, average error = 0.28040, max error = 0.28000\n"
       "Iteration  800, average error = 0.28035, max error = 0.28000\n"
       "Iteration  900, average error = 0.28038, max error = 0.34000\n"
       "Iteration 1000, average error = 0.28009 > 0.25 (max error = 0.31000), increasing FFT length and "
       "restarting\n"},
      // The next float above 0.35 fails at once, and its k prints no window line.
      {"spike at 500", spike_at_500, 1,
       "Iteration  100, average error = 0.12625, max error = 0.12500\n"
       "Iteration  200, average error = 0.12562, max error = 0.12500\n"
       "Iteration  300, average error = 0.12542, max error = 0.12500\n"
       "Iteration  400, average error = 0.12531, max error = 0.12500\n"
       "Iteration = 500 < 1000 && err = 0.35000 > 0.35, increasing n from 4K\n"},
      // The windows divide k + 1 errors by k; an average of exactly 0.25 passes...
      {"quarter", quarter, 0,
       "Iteration  100, average error = 0.25250, max error = 0.25000\n"
       "Iteration  200, average error = 0.25125, max error = 0.25000\n"
       "Iteration  300, average error = 0.25083, max error = 0.25000\n"
       "Iteration  400, average error = 0.25063, max error = 0.25000\n"
       "Iteration  500, average error = 0.25050, max error = 0.25000\n"
       "Iteration  600, average error = 0.25042, max error = 0.25000\n"
       "Iteration  700, average error = 0.25036, max error = 0.25000\n"
       "Iteration  800, average error = 0.25031, max error = 0.25000\n"
       "Iteration  900, average error = 0.25028, max error = 0.25000\n"
       "Iteration 1000, average error = 0.25000 <= 0.25 (max error = 0.25000), continuing test.\n"},
      // ...and one a little above it fails, by its last iteration alone.
      {"quarter then more", quarter_then_more, 1,
       "Iteration  100, average error = 0.25250, max error = 0.25000\n"
       "Iteration  200, average error = 0.25125, max error = 0.25000\n"
       "Iteration  300, average error = 0.25083, max error = 0.25000\n"
       "Iteration  400, average error = 0.25063, max error = 0.25000\n"
       "Iteration  500, average error = 0.25050, max error = 0.25000\n"
       "Iteration  600, average error = 0.25042, max error = 0.25000\n"
       "Iteration  700, average error = 0.25036, max error = 0.25000\n"
       "Iteration  800, average error = 0.25031, max error = 0.25000\n"
       "Iteration  900, average error = 0.25028, max error = 0.25000\n"
       "Iteration 1000, average error = 0.25001 > 0.25 (max error = 0.25781), increasing FFT length and "
       "restarting\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script{c.error, 1, ""};
    quitting = 0;
    settings.error_iter = 100;
    settings.fft_length = 7;
    int iter = 1, offset = 4321;
    testing::internal::CaptureStdout();
    const int result = round_off_test(q, 4096, &iter, &offset);
    const std::string out = testing::internal::GetCapturedStdout();
    quitting = 0;

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, std::string(header) + c.lines);
    EXPECT_EQ(script.misuse, "");
    EXPECT_EQ(settings.error_iter, 100);
    // Only a pass moves the caller on; only a length too short raises the length.
    EXPECT_EQ(iter, c.result == 0 ? 1001 : 1);
    EXPECT_EQ(offset, c.result == 0 ? shifted_offset(4321, q, 1000) : 4321);
    EXPECT_EQ(settings.fft_length, c.result == 1 ? 8 : 7);
  }
}

// ---- On the engine

const std::regex window_line(R"(Iteration  ([1-9])00, average error = 0\.\d{5}, max error = 0\.\d{5}\n)");
const std::regex pass_line(
    R"(Iteration 1000, average error = 0\.\d{5} <= 0\.25 \(max error = 0\.\d{5}\), continuing test\.\n)");
const std::regex fail_line(R"(Iteration = (\d+) < 1000 && err = 0\.\d{5} > 0\.35, increasing n from 4K\n)");

// Splits after each line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// A fresh start of q at n with the given shift, then the careful test at iteration 1, with
// ErrorIterations 100 and the FFT length index 2.
struct EngineRun {
  int result;
  int iter;
  int offset;
  std::string out;
};
EngineRun run_fresh(engine_test::Engine& e, int start_offset) {
  e.load_ui(4, start_offset);
  settings.error_iter = 100;
  settings.fft_length = 2;
  EngineRun r{-1, 1, start_offset, ""};
  testing::internal::CaptureStdout();
  r.result = round_off_test(e.q(), e.n(), &r.iter, &r.offset);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

TEST(RoundOffEngine, PassLeavesTheThousandthResidueAndShift) {
  const int q = 86243, n = 4096, start_offset = 777;
  engine_test::Engine e(q, n);
  const auto [result, iter, offset, out] = run_fresh(e, start_offset);

  ASSERT_EQ(result, 0) << out;
  EXPECT_EQ(iter, 1001);
  EXPECT_EQ(offset, shifted_offset(start_offset, q, 1000));
  EXPECT_EQ(settings.error_iter, 100);
  EXPECT_EQ(settings.fft_length, 2);
  // The 1000th iteration was an output iteration: its digits are on the device.
  std::vector<int> digits = e.digits();
  EXPECT_EQ(get_res64(digits.data(), q, n, offset), engine_test::gmp_ll_res64(q, 1000));

  ASSERT_EQ(out.substr(0, strlen(header)), header);
  const std::vector<std::string> lines = lines_of(out.substr(strlen(header)));
  ASSERT_EQ(lines.size(), 10u) << out;
  for (int w = 0; w < 9; ++w) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[size_t(w)], m, window_line)) << lines[size_t(w)];
    EXPECT_EQ(m[1].str(), std::to_string(w + 1));
  }
  EXPECT_TRUE(std::regex_match(lines[9], pass_line)) << lines[9];
}

TEST(RoundOffEngine, LengthTooShortRaisesTheIndexAndKeepsTheCallersState) {
  // 27 bits a word at 4K: far more than 110503 may have.
  const int q = 110503, n = 4096, start_offset = 1234;
  engine_test::Engine e(q, n);
  const auto [result, iter, offset, out] = run_fresh(e, start_offset);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(iter, 1);
  EXPECT_EQ(offset, start_offset);
  EXPECT_EQ(settings.fft_length, 3);
  EXPECT_EQ(settings.error_iter, 100);
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 4u) << out;  // fails before the first window
  EXPECT_TRUE(std::regex_match(lines[3], fail_line)) << lines[3];
}

// 32-bit words (b = 31): the products of a full residue are far beyond double precision,
// so no word keeps a fraction to measure. Such words count as the largest error, and the
// test fails at its first iteration rather than passing on errors of 0.
TEST(RoundOffEngine, WordsBeyondDoublePrecisionFailAtOnce) {
  const int q = 32749, n = 1024;
  engine_test::Mersenne mq(q);
  gmp_randstate_t rs;
  gmp_randinit_default(rs);
  gmp_randseed_ui(rs, 31);
  mpz_t value;
  mpz_init(value);
  mpz_urandomm(value, rs, mq.m);
  for (int big_carry : {0, 1}) {
    engine_test::Engine e(q, n, big_carry);
    e.load(value, 100);
    settings.error_iter = 100;
    settings.fft_length = 2;
    int iter = 1, offset = 100;
    testing::internal::CaptureStdout();
    const int result = round_off_test(q, n, &iter, &offset);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1) << out;
    EXPECT_EQ(out, std::string(header) + "Iteration = 0 < 1000 && err = 0.50000 > 0.35, increasing n from 1K\n");
  }
  mpz_clear(value);
  gmp_randclear(rs);
}

int count_of(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A failed error read-back on the device ends the careful test as a device failure,
// with the runtime's report of the copy, so that its caller goes back to its start.
TEST(RoundOffEngine, FailedReadBackEndsItAsADeviceFailure) {
  const int q = 86243, n = 4096;
  engine_test::ChildResult r = engine_test::run_in_child([&] {
    engine_test::Engine e(q, n);
    e.load_ui(4, 0);
    settings.error_iter = 100;
    setenv("PRYMORA_FAULTS", "d2h=500", 1);
    host_platform_reload_faults();
    int iter = 1, offset = 0;
    const int result = round_off_test(q, n, &iter, &offset);
    return result == 2 && iter == 1 && offset == 0 && settings.error_iter == 100 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_of(r.err, "cudaSafeCall() Runtime API error"), 1) << r.err;
}

}  // namespace
