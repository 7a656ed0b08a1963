// The self-test: table rows against their stored residues on the engine, wrong expected
// residues, restarts one length up, exponents with no longer length left, and the real
// program's -r runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"
#include "tests/engine_support.hpp"
#include "tests/support/run.hpp"

namespace {

std::string hex16(uint64_t v) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// The result line with the time masked: q, residue and length exact.
std::string result_pattern(int q, uint64_t res, int k) {
  return "Iteration 10000 / " + std::to_string(q) + ", 0x" + hex16(res) + ", " + std::to_string(k) +
         "K, Prymora v2\\.06, error = \\d\\.\\d{5}, real: \\d+:\\d\\d, \\d+\\.\\d{4} ms/iter\n";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string start_line(int q, int k) {
  return "Starting self test M" + std::to_string(q) + " fft length = " + std::to_string(k) + "K\n";
}

const char* const no_residue_format =
    "No residue for M%d: the round off error is too large even at %dK, the largest fft length allowed for it.\n\n";
std::string no_residue_line(int q, int k) {
  char text[256];
  snprintf(text, sizeof text, no_residue_format, q, k);
  return text;
}

// Index of a length in the engine's list.
int index_of(int n) {
  for (int i = 0; i < engine.fft_count; ++i) {
    if (engine.fft_list[i] == n) return i;
  }
  return -1;
}

// In a directory of its own (no per-device tables, no checkpoint files), with the
// settings of a fresh -r run; the table and the iteration come back afterwards.
class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_device(0);
    settings.self_test_mode = 0;
    settings.roundoff_test_flag = 0;
    engine_test::engine_set_up_settings();
    for (int r = 0; r < self_test_row_count; ++r) saved_table_[r] = self_test_table[r];
  }
  // Settings as they were before the test, so that no other test sees -r mode.
  Settings saved_settings_ = settings;
  void TearDown() override {
    for (int r = 0; r < self_test_row_count; ++r) self_test_table[r] = saved_table_[r];
    ll_iteration_hook = ll_iteration;
    engine.fft_count = 0;
    settings = saved_settings_;
  }

  void run_rows(int first, int last) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string thrown;
    try {
      self_test_rows(first, last);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    if (!thrown.empty()) ADD_FAILURE() << thrown;
  }

  void write_fft_table(const std::string& content) {
    dir_.write(std::string(device.device_props.name) + " fft.txt", content);
  }

  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
  SelfTestRow saved_table_[self_test_row_count];
  std::string out_, err_;
};

// ---- Table rows on the engine

struct Row {
  int row;
  int k;  // the FFT length the set-up takes, in K
};
void PrintTo(const Row& r, std::ostream* os) { *os << "row " << r.row << " (" << r.k << "K)"; }

class SelfTestTableRow : public SelfTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SelfTestTableRow, ResidueIsCorrect) {
  const Row r = GetParam();
  const int q = self_test_table[r.row].exponent;
  // Estimated FFTW plans are poor at some large lengths (1152K runs at a fifth of the
  // speed); a measured plan costs seconds and saves minutes there.
  const char* planner = getenv("PRYMORA_FFTW_PLANNER");
  const std::string saved_planner = planner ? planner : "";
  if (r.k >= 128) setenv("PRYMORA_FFTW_PLANNER", "measure", 1);
  const auto begin = std::chrono::steady_clock::now();
  run_rows(r.row, r.row + 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (planner) {
    setenv("PRYMORA_FFTW_PLANNER", saved_planner.c_str(), 1);
  } else {
    unsetenv("PRYMORA_FFTW_PLANNER");
  }
  RecordProperty("seconds", std::to_string(seconds));
  EXPECT_EQ(err_, "");
  // The set-up's length first; an error above 0.4 at an unlucky random offset may move the
  // row one length up, and the result line then names the length of the last start.
  ASSERT_EQ(out_.find(start_line(q, r.k)), out_.find("Starting self test")) << out_;
  const size_t last = out_.rfind("Starting self test");
  const size_t line_end = out_.find('\n', last);
  ASSERT_NE(line_end, std::string::npos) << out_;
  const std::string last_start = out_.substr(last, line_end + 1 - last);
  const int k = std::atoi(last_start.substr(last_start.rfind('=') + 2).c_str());
  EXPECT_TRUE(k == r.k || count_of(out_, "Starting self test") > 1) << out_;
  const std::string rest = out_.substr(line_end + 1);
  const std::string verdict = "This residue is correct.\n\n";
  ASSERT_GE(rest.size(), verdict.size()) << out_;
  EXPECT_TRUE(std::regex_match(rest.substr(0, rest.size() - verdict.size()),
                               std::regex(result_pattern(q, self_test_table[r.row].residue, k))))
      << out_;
  EXPECT_EQ(rest.substr(rest.size() - verdict.size()), verdict);
  EXPECT_EQ(settings.error_iter, 1);
}

// Sub-table 0 up to 1152K in the default run; beyond it each row takes minutes on the CPU.
INSTANTIATE_TEST_SUITE_P(Table0, SelfTestTableRow,
                         ::testing::Values(Row{0, 4}, Row{1, 8}, Row{2, 14}, Row{3, 42}, Row{4, 42}, Row{5, 64},
                                           Row{6, 70}, Row{7, 160}, Row{8, 160}, Row{9, 360}, Row{10, 720},
                                           Row{11, 1152}));
INSTANTIATE_TEST_SUITE_P(Table0Long, SelfTestTableRow,
                         ::testing::Values(Row{12, 1280}, Row{13, 1440}, Row{14, 1600}, Row{15, 1728},
                                           Row{16, 2048}, Row{17, 2304}, Row{18, 2304}, Row{19, 3136}));
// Sub-table 1 up to 1152K.
INSTANTIATE_TEST_SUITE_P(Table1Long, SelfTestTableRow,
                         ::testing::Values(Row{20, 1}, Row{21, 2}, Row{22, 4}, Row{23, 8}, Row{24, 10}, Row{25, 10},
                                           Row{26, 14}, Row{27, 16}, Row{28, 18}, Row{29, 32}, Row{30, 32}, Row{31, 36},
                                           Row{32, 42}, Row{33, 48}, Row{34, 56}, Row{35, 60}, Row{36, 64}, Row{37, 70},
                                           Row{38, 80}, Row{39, 96}, Row{40, 112}, Row{41, 120}, Row{42, 128},
                                           Row{43, 144}, Row{44, 160}, Row{45, 162}, Row{46, 168}, Row{47, 180},
                                           Row{48, 192}, Row{49, 224}, Row{50, 224}, Row{51, 224}, Row{52, 256},
                                           Row{53, 256}, Row{54, 288}, Row{55, 320}, Row{56, 324}, Row{57, 336},
                                           Row{58, 360}, Row{59, 384}, Row{60, 392}, Row{61, 400}, Row{62, 448},
                                           Row{63, 512}, Row{64, 576}, Row{65, 640}, Row{66, 648}, Row{67, 672},
                                           Row{68, 720}, Row{69, 768}, Row{70, 784}, Row{71, 800}, Row{72, 864},
                                           Row{73, 896}, Row{74, 896}, Row{75, 1024}, Row{76, 1152}));

// ---- Verdicts and the summary

TEST_F(SelfTest, WrongExpectedResiduesAreCountedAndSummarised) {
  // Rows 20 to 22: 22133, 43633 and 85933 at 1K, 2K and 4K.
  struct Case {
    std::vector<int> wrong;
    const char* summary;
  };
  const Case cases[] = {
      {{21}, "Error: There was a bad selftest!\n"},
      {{20, 21, 22}, "Error: There were 3 bad selftests!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    for (int r = 20; r <= 22; ++r) self_test_table[r] = saved_table_[r];
    for (int r : c.wrong) self_test_table[r].residue ^= 0x8000000000000001ull;
    engine.fft_count = 0;
    run_rows(20, 23);
    EXPECT_EQ(err_, c.summary);
    for (int r = 20; r <= 22; ++r) {
      const SelfTestRow& expected = self_test_table[r];
      const SelfTestRow& actual = saved_table_[r];
      const bool wrong = expected.residue != actual.residue;
      const std::string verdict = wrong ? "Expected residue [" + hex16(expected.residue) +
                                              "] does not match actual residue [" + hex16(actual.residue) + "]\n\n"
                                        : "This residue is correct.\n\n";
      // Each row's verdict follows its result line, and the next row starts after it.
      const std::regex row("(^|\n)Iteration 10000 / " + std::to_string(actual.exponent) + ", 0x" +
                           hex16(actual.residue) + ",[^\n]*\n" +
                           std::regex_replace(verdict, std::regex(R"([\[\]])"), "\\$&"));
      EXPECT_TRUE(std::regex_search(out_, row)) << out_;
    }
    EXPECT_EQ(count_of(out_, "Starting self test"), 3u);
  }
}

// ---- Restarts one length up

// The real iteration, with scripted errors for the first length of the run.
struct Script {
  int first_n;
  int iteration;
  float error;
};
Script script;

float scripted_iteration(int q, int n, int iter, int* offset, float* maxerr, int flags) {
  float e = ll_iteration(q, n, iter, offset, maxerr, flags);
  if (script.first_n == 0) script.first_n = n;
  if (n == script.first_n && iter == script.iteration) {
    e = script.error;
    if (e > *maxerr) *maxerr = e;
  }
  return e;
}

TEST_F(SelfTest, ErrorAboveLimitRestartsOneLengthUp) {
  const int q = 86243;  // 4K, then 8K
  struct Case {
    const char* name;
    int roundoff_test;
    int iteration;
    float error;
    bool restart;
  };
  const float nearest_04 = 0.4f;  // just above 0.4
  const Case cases[] = {
      {"nearest float to 0.4", 0, 500, nearest_04, true},
      {"next float below it", 0, 500, std::nextafter(nearest_04, 0.0f), false},
      {"after the first 1000", 0, 9900, nearest_04, true},
      {"careful test fails", 1, 5, 0.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script{0, c.iteration, c.error};
    ll_iteration_hook = scripted_iteration;
    settings.roundoff_test_flag = c.roundoff_test;
    settings.error_iter = 100;
    engine.fft_count = 0;
    run_rows(0, 1);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(count_of(out_, "Iteration 10000 /"), 1u) << out_;
    EXPECT_EQ(count_of(out_, "This residue is correct.\n\n"), 1u) << out_;
    const int k = c.restart ? 8 : 4;
    EXPECT_EQ(count_of(out_, start_line(q, 4)), 1u) << out_;
    EXPECT_EQ(count_of(out_, start_line(q, 8)), c.restart ? 1u : 0u) << out_;
    EXPECT_EQ(count_of(out_, "Running careful round off test"), c.roundoff_test ? (c.restart ? 2u : 1u) : 0u);
    EXPECT_NE(out_.find("/ 86243, 0x23992ccd735a03d9, " + std::to_string(k) + "K,"), std::string::npos) << out_;
    EXPECT_EQ(settings.fft_length, index_of(k * 1024));
    EXPECT_EQ(settings.error_iter, 1);
  }
}

// The real iteration, with an error of 0.125 at every read-back but one of 0.3 at a chosen
// iteration of one exponent: the error line then shows how the running maximum was scaled
// and raised.
struct Spike {
  int q;
  int iteration;
};
Spike spike;

float fixed_error_iteration(int q, int n, int iter, int* offset, float* maxerr, int flags) {
  float real = *maxerr;
  ll_iteration(q, n, iter, offset, &real, flags);
  if (!(flags & 3)) return 0.0f;
  const float e = q == spike.q && iter == spike.iteration ? 0.3f : 0.125f;
  if (e > *maxerr) *maxerr = e;
  return e;
}

TEST_F(SelfTest, ResultLineShowsTheRunningMaximumOfTheWholeRun) {
  // Rows 20 and 21: 22133 and 43633 at 1K and 2K.
  struct Case {
    const char* name;
    int roundoff_test;
    int spike_iteration;  // in the first row
    const char* first_error;
    const char* second_error;
  };
  const Case cases[] = {
      // 0.25 scaled by 0.75 at 100, 200, ..., 1000, raised to 0.125 at every read-back.
      {"scaled in the first 1000", 0, 0, "0.12500", "0.12500"},
      // After a careful test the iterations start at 1001: nothing scales 0.25.
      {"careful test first", 1, 0, "0.25000", "0.25000"},
      // The maximum is not reset from one exponent to the next.
      {"carried to the next row", 1, 5000, "0.30000", "0.30000"},
      // Raised at 1000, then scaled there, and carried into the next row's scaling.
      {"spike at 1000", 0, 1000, "0.22500", "0.12500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spike = Spike{22133, c.spike_iteration};
    ll_iteration_hook = fixed_error_iteration;
    settings.roundoff_test_flag = c.roundoff_test;
    engine.fft_count = 0;
    run_rows(20, 22);
    EXPECT_EQ(err_, "");
    EXPECT_NE(out_.find("/ 22133, 0xb3ed67a5d4be2a9f, 1K, Prymora v2.06, error = " + std::string(c.first_error)),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("/ 43633, 0xa3f3e669e061bfbe, 2K, Prymora v2.06, error = " + std::string(c.second_error)),
              std::string::npos)
        << out_;
  }
}

// ---- No longer length left

// The real iteration, with a bound on the run's iterations: a self-test that restarts
// without end fails instead of hanging. 110503 reads back an error above every limit.
long long iteration_calls;
float bounded_iteration(int q, int n, int iter, int* offset, float* maxerr, int flags) {
  if (++iteration_calls > 100000) throw std::runtime_error("the self-test restarts without end");
  const float err = ll_iteration(q, n, iter, offset, maxerr, flags);
  return q == 110503 && flags != 0 ? 0.45f : err;
}

TEST_F(SelfTest, ExponentWithNoLargerLengthIsBadAndTheNextRowRuns) {
  // A table of 8K and 65536K: 110503 is allowed 8K alone, and its errors there are too
  // large; no restart can take a longer length. 86243 fits 4K.
  write_fft_table("8\n65536\n");
  self_test_table[20] = {110503, 0};
  self_test_table[21] = saved_table_[0];
  for (int roundoff_test : {0, 1}) {
    SCOPED_TRACE(roundoff_test);
    settings.roundoff_test_flag = roundoff_test;
    engine.fft_count = 0;
    iteration_calls = 0;
    ll_iteration_hook = bounded_iteration;
    run_rows(20, 22);
    EXPECT_EQ(err_, "Error: There was a bad selftest!\n");
    const std::string give_up = start_line(110503, 8);
    const size_t at = out_.find(give_up);
    ASSERT_NE(at, std::string::npos) << out_;
    EXPECT_EQ(count_of(out_, "Starting self test M110503"), 1u) << out_;
    EXPECT_NE(out_.find(roundoff_test ? "increasing n from 8K\n" + no_residue_line(110503, 8)
                                      : give_up + no_residue_line(110503, 8)),
              std::string::npos)
        << out_;
    EXPECT_EQ(count_of(out_, "Iteration 10000 / 110503"), 0u);
    const size_t next = out_.find(start_line(86243, 4));
    ASSERT_NE(next, std::string::npos) << out_;
    EXPECT_GT(next, at);
    EXPECT_NE(out_.find("This residue is correct.\n\n", next), std::string::npos) << out_;
  }
}

// ---- Failed copies from the device

TEST_F(SelfTest, FailedReadBacksCarryOnAndAFailedDigitCopyEnds) {
  // Every device-to-host copy fails: the read-backs at each hundredth iteration are reported
  // and the run goes on at the same length; the copy of the digits ends the program.
  engine_test::ChildResult r = engine_test::run_in_child([&] {
    std::string faults = "d2h=1";
    for (int k = 2; k <= 300; ++k) faults += ":" + std::to_string(k);
    setenv("PRYMORA_FAULTS", faults.c_str(), 1);
    host_platform_reload_faults();
    self_test_rows(20, 21);
    return 0;
  });
  EXPECT_EQ(r.status, 255);
  const std::string report = R"(Prymora\(\d+\) : cudaSafeCall\(\) Runtime API error 20000: [^\n]*\.\n)";
  EXPECT_TRUE(std::regex_match(r.err, std::regex("(" + report + "){101}"))) << r.err;
  // The copy names its own line, not the read-back's.
  const std::string first = r.err.substr(0, r.err.find('\n') + 1);
  const size_t last_start = r.err.rfind('\n', r.err.size() - 2) + 1;
  EXPECT_NE(r.err.substr(last_start), first);
}

// A failed transform leaves no residue to compare: the row is bad, whatever the careful test
// did, and the next row runs on the device reset and selected again.
TEST_F(SelfTest, FailedTransformFailsTheRowAndTheNextRowRuns) {
  // Rows 20 and 21: 22133 and 43633 at 1K and 2K. Transform 3 is in iteration 2, in the
  // careful test when it runs.
  for (int careful : {0, 1}) {
    SCOPED_TRACE(careful);
    const engine_test::ChildResult r = engine_test::run_in_child([&] {
      if (!freopen("out.txt", "w", stdout)) return 1;
      setenv("PRYMORA_FAULTS", "exec=3", 1);
      host_platform_reload_faults();
      settings.roundoff_test_flag = careful;
      self_test_rows(20, 22);
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    const std::string out = dir_.read("out.txt");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(Prymora\(\d+\) : cufftSafeCall\(\) CUFFT error 6: CUFFT_EXEC_FAILED\n)"
                                                   "Error: There was a bad selftest!\n")))
        << r.err;
    const std::string lost = "Using threads: square 256, splice 128.\n" + start_line(22133, 1) + (careful ? "Running careful round off test for 1000 iterations.\n"
                                                               "If average error > 0.25, or maximum error > 0.35,\n"
                                                               "the test will restart with a longer FFT.\n"
                                                             : "") +
                             "No residue for M22133: a call on the device failed.\n\n";
    EXPECT_EQ(out.find(lost), 0u) << out;
    EXPECT_EQ(count_of(out, "Iteration 10000 / 22133"), 0u) << out;
    const size_t next = out.find(start_line(43633, 2));
    ASSERT_NE(next, std::string::npos) << out;
    EXPECT_NE(out.find("This residue is correct.\n\n", next), std::string::npos) << out;
  }
}

// ---- The program

TEST(SelfTestProgram, RunsTheSubTableAndLeavesCheckpointsAlone) {
  // 22133, 43633, 85933 and 86243 run through, two transforms an iteration; every transform
  // after theirs fails, so that each later row gives up at its first iteration.
  struct Case {
    std::vector<std::string> args;
    const char* ini;
    bool careful;
    int rows;
    std::vector<int> correct;
    std::vector<int> correct_k;
  };
  const Case cases[] = {
      {{"-r"}, nullptr, true, 20, {86243}, {4}},
      {{"-r", "0"}, "RoundoffTest=0\n", false, 20, {86243}, {4}},
      {{"-r", "1"}, "RoundoffTest=1\n", true, 92, {22133, 43633, 85933}, {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir dir;
    const int transforms_a_row = 2 * 10000;
    const std::string faults =
        "exec=" + every_call_from(transforms_a_row * static_cast<int>(c.correct.size()) + 1, c.rows);
    if (c.ini) dir.write("Prymora.ini", c.ini);
    // Checkpoint files of table exponents are neither read nor changed.
    const std::string c_file = "c86243 holds no record", t_file(10824, '\0');
    dir.write("c86243", c_file);
    dir.write("t86243", t_file);
    dir.write("c22133", c_file);
    const std::vector<std::string> before = dir.list();

    RunResult r = run_prymora(c.args, dir.path(), {{"PRYMORA_FAULTS", faults}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.list(), before);
    EXPECT_EQ(dir.read("c86243"), c_file);
    EXPECT_EQ(dir.read("t86243"), t_file);
    EXPECT_EQ(dir.read("c22133"), c_file);

    const int bad = c.rows - static_cast<int>(c.correct.size());
    // Before the summary there are only the ini file's warnings and the failed transforms'
    // reports.
    const std::string summary = "Error: There were " + std::to_string(bad) + " bad selftests!\n";
    ASSERT_GE(r.err.size(), summary.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - summary.size()), summary);
    EXPECT_EQ(count_of(r.err, "Error"), 1u) << r.err;
    EXPECT_EQ(count_of(r.out, "Starting self test M"), size_t(c.rows));
    EXPECT_EQ(count_of(r.out, "\nNo residue for M"), size_t(bad));
    EXPECT_EQ(count_of(r.out, "Iteration 10000 /"), c.correct.size());
    EXPECT_EQ(count_of(r.out, "Running careful round off test"), c.careful ? size_t(c.rows) : 0u);
    for (size_t i = 0; i < c.correct.size(); ++i) {
      const int q = c.correct[i];
      uint64_t res = 0;
      for (const SelfTestRow& row : self_test_table) {
        if (row.exponent == q) res = row.residue;
      }
      // Its start line, then (after the careful test's lines) its result line and verdict.
      const size_t at = r.out.find(start_line(q, c.correct_k[i]));
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string rest = r.out.substr(at);
      const std::regex result("\n" + result_pattern(q, res, c.correct_k[i]) + "This residue is correct\\.\n\n");
      EXPECT_TRUE(std::regex_search(rest, result)) << rest.substr(0, 2000);
    }
  }
}

}  // namespace
