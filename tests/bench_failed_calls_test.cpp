// Failed calls of the memory test and the kernel timing mode, through the real binary:
// each ends the mode with its report and status 255, and nothing is printed after the
// report, so no rate, total or time claims more than was measured.
#include "tests/bench_support.hpp"

namespace {

using namespace bench_test;

TEST(BenchFailedCallsE2E, FailedCallEndsTheModeWithNoFigureAfterIt) {
  const std::string runtime =
      "Prymora\\(\\d+\\) : cudaSafeCall\\(\\) Runtime API error 20000: injected fault \\(PRYMORA_FAULTS\\)\\.";
  const std::string transform = "Prymora\\(\\d+\\) : cufftSafeCall\\(\\) CUFFT error 6: CUFFT_EXEC_FAILED";
  const std::string wait =
      "Prymora\\(\\d+\\) : cudaDeviceSynchronize\\(\\) Runtime API error 20000: injected fault \\(PRYMORA_FAULTS\\)\\.";
  const std::vector<std::string> memtest = {"-memtest", "1", "1"};
  const std::string patterns_made_from = "Initializing memory test using 25MB of memory on device 0\\.\\.\\.\n$";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* cycles;  // copy-and-compare cycles per report of the memory test
    const char* faults;
    const std::string& report;
    std::string out_end;  // what standard output ends with
  };
  // The memory test makes its patterns with uploads 7 and 8 (1 to 6 are the tables), read-backs
  // 1 to 5 and transforms 1 and 2, then waits every 100 cycles. The timed endless form waits
  // after each transform but every tenth, which prints its line instead (mode 11).
  const std::vector<Case> cases = {
      {"memory test: upload of the random digits", memtest, "10", "h2d=8", runtime, patterns_made_from},
      {"memory test: read-back of a pattern", memtest, "10", "d2h=3", runtime, patterns_made_from},
      {"memory test: first transform", memtest, "10", "exec=1", transform, patterns_made_from},
      {"memory test: second transform", memtest, "10", "exec=2", transform, patterns_made_from},
      {"memory test: the wait after the first report", memtest, "200", "sync=3", wait,
       "Beginning test\\.\n\nPosition 0, Data Type 0, [^\n]*\\)\n$"},
      {"kernel timing mode, endless and timed: the wait after the first line", {"-threadbench", "0", "1", "0", "11"},
       "10", "sync=12", wait, "\n\\S+ \\S+ Iteration 10, Average iteration time = [^\n]*\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const RunResult r =
        run_prymora(c.args, dir.path(), {{"PRYMORA_FAULTS", c.faults}, {"PRYMORA_MEMTEST_CYCLES", c.cycles}});
    EXPECT_EQ(r.status, 255);
    expect_lines(r.err, {literal(no_ini.substr(0, no_ini.size() - 1)), c.report});
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out_end))) << r.out;
    EXPECT_TRUE(dir.list().empty());
  }
}

}  // namespace
