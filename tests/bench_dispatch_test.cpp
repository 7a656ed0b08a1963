// Start-up's choice among the benchmarks and the memory test: the values that
// -cufftbench, -threadbench and -memtest share decide, not which option set them.
#include "tests/bench_support.hpp"

namespace {

using namespace bench_test;

TEST(BenchDispatchE2E, ModesChosenByTheSharedValues) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::string memtest_25 = "CUDA reports \\d+M of \\d+M GPU memory free\\.\n\nInitializing memory test using 25MB";
  const std::vector<Case> cases = {
      {{"-threadbench", "1", "1", "1", "8"}, "Thread bench, testing various thread sizes for fft 1K, doing 1 passes\\."},
      {{"-threadbench", "0", "1", "1", "0"}, "Using threads: square 256, splice 128\\."},
      // -threadbench wins over -cufftbench and -memtest, whose values it then takes
      {{"-threadbench", "1", "1", "1", "8", "-cufftbench", "2", "2", "1"},
       "Thread bench, testing various thread sizes for fft 2K, doing 1 passes\\."},
      {{"-memtest", "3", "3", "-threadbench", "2", "2", "1", "8"},
       "Thread bench, testing various thread sizes for fft 2K, doing 1 passes\\."},
      {{"-cufftbench", "1", "1", "1"}, "CUDA bench, testing reasonable fft sizes 1K to 1K, doing 1 passes\\."},
      {{"-memtest", "1", "1", "-cufftbench", "2", "2", "1"},
       "CUDA bench, testing reasonable fft sizes 2K to 2K, doing 1 passes\\."},
      {{"-memtest", "1", "1"}, memtest_25},
      {{"-memtest", "1", "1", "7500"}, memtest_25},
      // passes 0: the start and end of -cufftbench are the memory test's size and passes
      {{"-cufftbench", "2", "1", "0"}, "CUDA reports \\d+M of \\d+M GPU memory free\\.\n\nInitializing memory test using 50MB"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& w : c.args) words += " " + w;
    SCOPED_TRACE(words);
    TempDir dir;
    RunResult r = run_prymora(c.args, dir.path(), {{"PRYMORA_MEMTEST_CYCLES", "10"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, no_ini);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\n" + c.first_line))) << r.out;
  }
}

}  // namespace
