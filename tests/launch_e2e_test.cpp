// A kernel launch that the device refuses (PRYMORA_FAULTS=launch=K) in every mode that
// launches kernels, through the real binary: a test goes back to its saved state and ends
// right, a self-test row has no residue, and a set-up, a benchmark or the memory test
// ends with the runtime report and status 255, without a result or a figure. Unchecked,
// each of these ran on with a residue or a pattern that had skipped a step.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/bench_support.hpp"

namespace {

using bench_test::fft_table_name;
using bench_test::threads_table_name;

const std::string any_time = "[0-9]+(:[0-9]{2})+";
const std::string prime_9689 = "\nM\\( 9689 \\)P, n = 1K, Prymora v2.06, estimated total time = " + any_time + "\n\n$";

int count_of(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(LaunchE2E, RefusedLaunchNeverEndsInAWrongResultOrFigure) {
  const std::string test_ini = "OutputHInterval=0\nRoundoffTest=0\n";
  const std::vector<std::string> test_args = {"-x", "1000", "-c", "1000", "9689"};
  // 86243, the first row, runs at 4K, two transforms an iteration; every transform after
  // it fails, so that each later row gives up at its first iteration. In the faulted run
  // 86243 stops at iteration 5000.
  const std::string self_test_faults = "launch=15001,exec=" + every_call_from(10001, 20);
  const std::vector<std::string> self_test_args = {"-r", "0"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string ini;
    std::string fft_table;
    const char* faults;
    // Status 0: what the output holds after the reset (a test) or at all (a self-test);
    // null: the mode ends with status 255.
    const char* recovered;
    const char* no_figure;  // absent from the output of the failed run
    const char* clean;      // a pattern that the clean run's output holds
    std::string clean_faults = "";  // the clean run's
  };
  // Launch 1 is the set-up's weighting; iteration j launches 3j - 1 (square), 3j (carry)
  // and 3j + 1 (splice), the careful test's iterations included. A benchmark iteration
  // is three launches too, 50 of them a measurement; the memory test makes its patterns
  // with launches 1 to 3, then a copy and a compare per cycle.
  const std::vector<Case> cases = {
      {"set-up", test_args, test_ini, "", "launch=1", nullptr, "M( 9689 )", "\nM\\( 9689 \\)P, n = 1K"},
      {"careful test", test_args, "OutputHInterval=0\nRoundoffTest=1\n", "", "launch=1501",
       "Starting M9689 fft length = 1K\nRunning careful round off test", "M( 9689 )C", prime_9689.c_str()},
      {"mid-test", test_args, test_ini, "", "launch=16501", "Continuing M9689 @ iteration 5001 with fft length 1K",
       "M( 9689 )C", prime_9689.c_str()},
      {"last iteration", test_args, test_ini, "", "launch=29061",
       "Continuing M9689 @ iteration 9001 with fft length 1K", "M( 9689 )C", prime_9689.c_str()},
      {"self-test row", self_test_args, "RoundoffTest=0\n", "", self_test_faults.c_str(),
       "Starting self test M86243 fft length = 4K\nNo residue for M86243: a call on the device failed.\n\n",
       "Iteration 10000 / 86243", "Iteration 10000 / 86243, 0x23992ccd735a03d9, 4K, .*\nThis residue is correct",
       "exec=" + every_call_from(20001, 20)},
      {"memory test pattern", {"-memtest", "1", "1"}, "", "", "launch=2", nullptr, "Position",
       "Test complete\\. Total errors: 0\\."},
      {"memory test compare", {"-memtest", "1", "1"}, "", "", "launch=5", nullptr, "Position",
       "Test complete\\. Total errors: 0\\."},
      {"FFT-length benchmark", {"-cufftbench", "1", "2", "1"}, "", "", "launch=100", nullptr, "fft size =",
       "fft size = 2K, ave time = "},
      {"thread benchmark", {"-threadbench", "1", "1", "1", "0"}, "", "", "launch=10", nullptr, "fft = 1K",
       "fft = 1K, min time = "},
      {"kernel timing mode", {"-threadbench", "0", "1", "1", "0"}, "", "", "launch=60", nullptr, "Total time",
       "FFTs: "},
  };
  const std::regex report("Prymora\\(\\d+\\) : cudaSafeCall\\(\\) Runtime API error 701: too many resources "
                          "requested for launch\\.\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.faults);
    TempDir dir;
    if (!c.ini.empty()) dir.write("Prymora.ini", c.ini);
    if (!c.fft_table.empty()) dir.write(fft_table_name(), c.fft_table);
    std::map<std::string, std::string> env = {{"PRYMORA_FAULTS", c.faults}, {"PRYMORA_MEMTEST_CYCLES", "10"}};
    const RunResult r = run_prymora(c.args, dir.path(), env);
    EXPECT_TRUE(std::regex_search(r.err, report)) << r.err;
    EXPECT_EQ(count_of(r.err, "Runtime API error"), 1) << r.err;
    EXPECT_EQ(r.out.find(c.no_figure), std::string::npos) << r.out;
    if (c.recovered) {
      EXPECT_EQ(r.status, 0) << r.err;
      const bool self_test = c.args[0] == "-r";
      const size_t reset = self_test ? 0 : r.out.find("Resetting device and restarting from last checkpoint.\n\n");
      EXPECT_NE(reset, std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.recovered, reset), std::string::npos) << r.out;
      if (!self_test) EXPECT_TRUE(std::regex_search(r.out, std::regex(prime_9689))) << r.out;
    } else {
      EXPECT_EQ(r.status, 255) << r.out;
      EXPECT_FALSE(dir.exists("results.txt"));
      EXPECT_FALSE(dir.exists(threads_table_name()));
      if (c.fft_table.empty()) EXPECT_FALSE(dir.exists(fft_table_name()));
    }

    env.erase("PRYMORA_FAULTS");
    if (!c.clean_faults.empty()) env["PRYMORA_FAULTS"] = c.clean_faults;
    const RunResult clean = run_prymora(c.args, dir.path(), env);
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(std::regex_search(clean.out, std::regex(c.clean))) << clean.out;
  }
}

}  // namespace
