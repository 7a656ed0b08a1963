// The memory test: the copy and compare kernels, and whole runs of the program with
// few cycles per report (PRYMORA_MEMTEST_CYCLES) and, where a failing memory is the
// point, copies that come out changed (PRYMORA_MEMTEST_CORRUPT).
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "bench/memtest_kernels.hpp"
#include "tests/bench_support.hpp"

namespace {

using namespace bench_test;

TEST(BenchMemtestKernels, CompareCountsEveryMismatch) {
  constexpr int blocks = 4, threads = 512, n = blocks * threads;
  double *a = nullptr, *b = nullptr;
  unsigned long long* counter = nullptr;
  ASSERT_EQ(cudaMalloc(&a, n * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, n * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&counter, sizeof *counter), cudaSuccess);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> in_a, in_b;
    unsigned long long mismatches;
  };
  const std::vector<Case> cases = {
      {"equal blocks", {}, {}, 0},
      {"three changed words, the first and the last among them", {{0, 1.5}, {700, -2.0}, {n - 1, 1e300}}, {}, 3},
      {"a NaN never equals itself", {{5, nan}}, {{5, nan}}, 1},
      {"a NaN on one side", {{9, nan}}, {}, 1},
      {"0 and -0 are equal", {{3, 0.0}}, {{3, -0.0}}, 0},
      {"the lowest bit of the mantissa", {{11, std::nextafter(0.25, 1.0)}}, {{11, 0.25}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < n; ++i) a[i] = b[i] = std::sin(i + 0.5) * 1e5;
    for (auto [i, v] : c.in_a) a[i] = v;
    for (auto [i, v] : c.in_b) b[i] = v;
    *counter = 7;  // the kernel adds to what the counter holds
    launch_compare_kernel(blocks, threads, a, b, counter);
    EXPECT_EQ(*counter, 7 + c.mismatches);
  }
  cudaFree(a);
  cudaFree(b);
  cudaFree(counter);
}

// Blocks beyond 655 lie past 2^31 doubles from the start of the area.
TEST(BenchMemtestKernels, CopyReachesBlocksBeyondTwoToThe31Doubles) {
  const size_t block = memtest_block_doubles;
  const size_t bytes = 702 * block * sizeof(double);
  void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) GTEST_SKIP() << "no room for 17 GiB of address space";
  double* d = static_cast<double*>(area);
  constexpr int threads = 512, blocks = 2;  // the first 1024 doubles of the block
  for (int i = 0; i < blocks * threads; ++i) d[699 * block + i] = i + 0.25;
  launch_copy_kernel(blocks, threads, d, memtest_block_doubles, 699, 700);
  for (int i = 0; i < blocks * threads; ++i) ASSERT_EQ(d[700 * block + i], i + 0.25) << i;
  EXPECT_EQ(d[700 * block + blocks * threads], 0.0);
  EXPECT_EQ(d[701 * block], 0.0);
  munmap(area, bytes);
}

const std::map<std::string, std::string> few_cycles = {{"PRYMORA_MEMTEST_CYCLES", "10"}};

struct Report {
  int position, type;
  long long iteration;
  unsigned long long errors;
  double completed, read, write;
  std::string eta;
};

std::vector<Report> reports_of(const std::string& out) {
  std::vector<Report> reports;
  const std::regex line(
      "Position (\\d+), Data Type (\\d), Iteration (\\d+), Errors: (\\d+), completed (\\d+\\.\\d\\d)%, "
      "Read (\\d+\\.\\d\\d)GB/s, Write (\\d+\\.\\d\\d)GB/s, ETA ((\\d+:)?\\d+:\\d\\d)\\)");
  for (const std::string& text : lines_of(out)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    reports.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoll(m[3]), std::stoull(m[4]), std::stod(m[5]),
                       std::stod(m[6]), std::stod(m[7]), m[8]});
  }
  return reports;
}

TEST(BenchMemtestE2E, SmallRunReportsNoErrors) {
  TempDir dir;
  RunResult r = run_prymora({"-memtest", "2", "1"}, dir.path(), few_cycles);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, no_ini);
  std::vector<std::string> out = {"",
                                  "CUDA reports \\d+M of \\d+M GPU memory free\\.",
                                  "",
                                  "Initializing memory test using 50MB of memory on device 0\\.\\.\\.",
                                  "Beginning test\\.",
                                  ""};
  for (int i = 0; i < 10; ++i) out.push_back("Position .*");
  out.push_back("Test complete\\. Total errors: 0\\.");
  expect_lines(r.out, out);

  // One report per position and data type, the iteration in steps of 100000 and the
  // completion in steps of a tenth; reads are three times the writes.
  const std::vector<Report> reports = reports_of(r.out);
  ASSERT_EQ(reports.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].position, i / 5);
    EXPECT_EQ(reports[i].type, i % 5);
    EXPECT_EQ(reports[i].iteration, 100000LL * (i + 1));
    EXPECT_EQ(reports[i].errors, 0u);
    EXPECT_DOUBLE_EQ(reports[i].completed, 10.0 * (i + 1));
    EXPECT_NEAR(reports[i].read, 3 * reports[i].write, 0.02);
    EXPECT_GT(reports[i].write, 0.0);
  }
  EXPECT_EQ(reports.back().eta, "0:00");
  EXPECT_TRUE(dir.list().empty());
}

// The errors shown are the running total; the counter is cleared at every report.
TEST(BenchMemtestE2E, ChangedCopiesAreCountedAsARunningTotal) {
  TempDir dir;
  std::map<std::string, std::string> env = few_cycles;
  env["PRYMORA_MEMTEST_CORRUPT"] = "10:15:16:100";  // copies 1 to 10 belong to the first report
  RunResult r = run_prymora({"-memtest", "2", "1"}, dir.path(), env);
  EXPECT_EQ(r.status, 0);
  const std::vector<Report> reports = reports_of(r.out);
  ASSERT_EQ(reports.size(), 10u);
  std::vector<unsigned long long> errors;
  for (const Report& report : reports) errors.push_back(report.errors);
  EXPECT_EQ(errors, (std::vector<unsigned long long>{1, 3, 3, 3, 3, 3, 3, 3, 3, 4}));
  EXPECT_EQ(lines_of(r.out).back(), "Test complete. Total errors: 4.");
}

// A block copied onto itself; a square block size of 0 from the ini file.
TEST(BenchMemtestE2E, OneBlockAndZeroThreads) {
  TempDir dir;
  dir.write("Prymora.ini", "Threads=0 128\nWorkFile=w\nResultsFile=r\nOutputString=o\nOutputHeader=h\n");
  RunResult r = run_prymora({"-memtest", "1", "1"}, dir.path(), few_cycles);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<Report> reports = reports_of(r.out);
  ASSERT_EQ(reports.size(), 5u);
  for (const Report& report : reports) EXPECT_EQ(report.position, 0);
  EXPECT_EQ(lines_of(r.out).back(), "Test complete. Total errors: 0.");
}

TEST(BenchMemtestE2E, FailedCounterReadEndsTheTest) {
  TempDir dir;
  // Five copies of patterns from the device come first.
  RunResult r = run_prymora({"-memtest", "1", "1"}, dir.path(),
                            {{"PRYMORA_MEMTEST_CYCLES", "10"}, {"PRYMORA_FAULTS", "d2h=6"}});
  EXPECT_EQ(r.status, 255);
  expect_lines(r.err, {literal(no_ini.substr(0, no_ini.size() - 1)),
                       "Prymora\\(\\d+\\) : cudaSafeCall\\(\\) Runtime API error 20000: injected fault "
                       "\\(PRYMORA_FAULTS\\)\\."});
  EXPECT_TRUE(r.out.ends_with("Beginning test.\n\n")) << r.out;
}

}  // namespace
