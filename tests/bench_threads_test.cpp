// The thread benchmark: the block sizes each sweep tries, the choice of the fastest
// pair, the lines, the rows appended to the per-device threads table and read back by
// the engine, and the lengths it visits with and without the list of allowed lengths.
#include <cstdio>

#include "tests/bench_support.hpp"

namespace {

using namespace bench_test;

struct Timed {
  int k, square, splice;
  std::string ms;
};

// The "ave time" lines and the "min time" lines of a run.
struct Sweeps {
  std::vector<Timed> tried, best;
};
Sweeps sweeps_of(const std::string& out) {
  Sweeps s;
  for (const std::string& line : lines_of(out)) {
    Timed t;
    char kind[8], ms[32];
    if (sscanf(line.c_str(), "fft = %dK, %7s time = %31[^ ] ms, square: %d, splice: %d", &t.k, kind, ms, &t.square,
               &t.splice) == 5) {
      t.ms = ms;
      (std::string(kind) == "min" ? s.best : s.tried).push_back(t);
    }
  }
  return s;
}

std::string timed_line(const char* kind, int k, int square, int splice) {
  char tail[64];
  snprintf(tail, sizeof tail, " ms, square: %4d, splice: %4d", square, splice);
  return "fft = " + std::to_string(k) + "K, " + kind + " time = +" + decimal(4) + tail;
}

TEST(BenchThreadsE2E, SweepsLinesAndChoice) {
  struct Case {
    const char* what;
    int k, mode;
    std::vector<int> squares;
  };
  const std::vector<Case> cases = {
      {"every candidate that divides", 4, 0, {32, 64, 128, 256, 512, 1024}},
      {"from 64", 4, 2, {64, 128, 256, 512, 1024}},
      {"below the largest", 4, 4, {32, 64, 128, 256, 512}},
      {"from 64, below the largest", 4, 6, {64, 128, 256, 512}},
      {"an odd K: 4 x 512 does not divide n", 3, 0, {32, 64, 128, 256}},
      {"1K takes at most 256", 1, 0, {32, 64, 128, 256}},
  };
  const std::vector<int> splices = {32, 64, 128, 256, 512, 1024};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string k = std::to_string(c.k);
    RunResult r = run_prymora({"-threadbench", k, k, "1", std::to_string(c.mode)}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, no_ini);
    const Sweeps s = sweeps_of(r.out);
    ASSERT_EQ(s.best.size(), 1u) << r.out;
    ASSERT_EQ(s.tried.size(), c.squares.size() + splices.size()) << r.out;
    const int square = s.best[0].square, splice = s.best[0].splice;

    std::vector<std::string> out = {"", "Thread bench, testing various thread sizes for fft " + k + "K, doing 1 passes\\."};
    for (int sq : c.squares) out.push_back(timed_line("ave", c.k, sq, 128));
    for (int sp : splices) out.push_back(timed_line("ave", c.k, square, sp));
    out.push_back(timed_line("min", c.k, square, splice));
    out.push_back("");
    expect_lines(r.out, out);

    // The chosen sizes have the smallest times of their sweeps, and the best time is
    // the one the chosen splice size showed.
    for (size_t i = 0; i < s.tried.size(); ++i) {
      const bool square_sweep = i < c.squares.size();
      const Timed& t = s.tried[i];
      const int chosen = square_sweep ? square : splice;
      for (const Timed& other : s.tried) {
        const bool same_sweep = (&other - s.tried.data() < static_cast<long>(c.squares.size())) == square_sweep;
        if (same_sweep && (square_sweep ? t.square : t.splice) == chosen) {
          EXPECT_LE(std::stod(t.ms), std::stod(other.ms));
        }
      }
      if (!square_sweep && t.splice == splice) EXPECT_EQ(t.ms, s.best[0].ms);
    }

    // One row for the length, the best pair and its time to five decimals.
    const std::string table = dir.read(threads_table_name());
    char row[64];
    snprintf(row, sizeof row, "%5d %4d %4d ", c.k, square, splice);
    expect_lines(table, {literal(row) + " +" + decimal(5)});
    EXPECT_EQ(lines_of(table)[0].size(), 26u);
    EXPECT_NEAR(std::stod(lines_of(table)[0].substr(16)), std::stod(s.best[0].ms), 0.00006);
  }
}

TEST(BenchThreadsE2E, QuietModeKeepsTheHeadingAndBestLines) {
  TempDir dir;
  RunResult r = run_prymora({"-threadbench", "1", "2", "1", "8"}, dir.path());
  EXPECT_EQ(r.status, 0);
  const Sweeps s = sweeps_of(r.out);
  ASSERT_EQ(s.best.size(), 2u);
  expect_lines(r.out, {"", "Thread bench, testing various thread sizes for ffts 1K to 2K, doing 1 passes\\.",
                       timed_line("min", 1, s.best[0].square, s.best[0].splice),
                       timed_line("min", 2, s.best[1].square, s.best[1].splice)});
}

// Rows are appended; the engine takes the last row of a length, and the kernel timing
// mode (which prepares the engine's counts for its length) shows them. It reads back 4K,
// the shortest length whose squaring stage has a block for every splice size the sweep
// may pick (n / (4 x 1024) is 0 below it, a launch that ends the mode).
TEST(BenchThreadsE2E, RowsAppendedAndReadBackByTheEngine) {
  TempDir dir;
  const std::string table = threads_table_name();
  dir.write(table, "    4   64   64    9.00000\n");
  RunResult r = run_prymora({"-threadbench", "2", "4", "1", "8"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const Sweeps s = sweeps_of(r.out);
  ASSERT_EQ(s.best.size(), 3u);
  const std::vector<std::string> rows = lines_of(dir.read(table));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "    4   64   64    9.00000");
  for (int i = 0; i < 3; ++i) {
    int k, square, splice;
    ASSERT_EQ(sscanf(rows[i + 1].c_str(), "%d %d %d", &k, &square, &splice), 3);
    EXPECT_EQ(k, s.best[i].k);
    EXPECT_EQ(square, s.best[i].square);
    EXPECT_EQ(splice, s.best[i].splice);
  }
  EXPECT_EQ(dir.list(), std::vector<std::string>{table});

  r = run_prymora({"-threadbench", "0", "4", "1", "0"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(1), "Using threads: square " + std::to_string(s.best[2].square) + ", splice " +
                                       std::to_string(s.best[2].splice) + ".");
}

// With the list bit the lengths are those of the list of allowed lengths, which the
// per-device FFT table shapes; without it every multiple of 1024 whose prime factors
// are at most 7.
TEST(BenchThreadsE2E, LengthsVisitedWithAndWithoutTheList) {
  TempDir dir;
  dir.write(host_device_name() + " fft.txt", "header\n    3      64879   0.0300\n    9 1 1\n   11 1 1\n   12 1 1\n");
  struct Case {
    int start, end, mode;
    std::vector<int> lengths;
  };
  // The list holds the built-in lengths below the table, the start where it falls
  // between two rows, the rows, and the built-in lengths above the last row.
  const std::vector<Case> cases = {
      {1, 13, 9, {1, 3, 9, 12}},       // 1K 3K 9K 11K 12K 14K ...: 11K has a factor above 7
      {4, 14, 9, {4, 9, 12, 14}},      // 1K 2K 3K 4K 9K 11K 12K 14K ...
      {2, 12, 8, {2, 3, 4, 5, 6, 7, 8, 9, 10, 12}},
      {10, 12, 8, {10, 12}},
      {13, 12, 8, {}},                 // the first length, 14K, is beyond the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end) + ", mode " + std::to_string(c.mode));
    dir.write(threads_table_name(), "");
    RunResult r = run_prymora({"-threadbench", std::to_string(c.start), std::to_string(c.end), "1",
                               std::to_string(c.mode)},
                              dir.path());
    EXPECT_EQ(r.status, 0);
    std::vector<int> visited;
    for (const Timed& t : sweeps_of(r.out).best) visited.push_back(t.k);
    EXPECT_EQ(visited, c.lengths);
    EXPECT_EQ(lines_of(dir.read(threads_table_name())).size(), c.lengths.size());
  }
}

// When no entry of the list is as long as the start, the steps of 1024 begin at the
// start itself, and the list has nothing to visit. A list of 256 entries that ends at
// 288K: lengths 1K to 254K from the table, then 256K and 288K built in.
TEST(BenchThreadsE2E, StartBeyondTheList) {
  TempDir dir;
  std::string fft_table;
  for (int k = 1; k <= 254; ++k) fft_table += std::to_string(k) + "\n";
  dir.write(host_device_name() + " fft.txt", fft_table);
  RunResult r = run_prymora({"-threadbench", "289", "294", "1", "9"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nThread bench, testing various thread sizes for ffts 289K to 294K, doing 1 passes.\n");
  EXPECT_EQ(dir.read(threads_table_name()), "");

  r = run_prymora({"-threadbench", "289", "294", "1", "8"}, dir.path());
  EXPECT_EQ(r.status, 0);
  std::vector<int> visited;
  for (const Timed& t : sweeps_of(r.out).best) visited.push_back(t.k);
  EXPECT_EQ(visited, std::vector<int>{294});  // 294 = 2 * 3 * 7 * 7; 289 to 293 are not
}

// A failed transform ends the run like every other failed call of the thread benchmark:
// no time is shown for it and no row is appended.
TEST(BenchThreadsE2E, FailedTransformEndsTheRunWithoutARow) {
  TempDir dir;
  RunResult r = run_prymora({"-threadbench", "1", "1", "1", "0"}, dir.path(), {{"PRYMORA_FAULTS", "exec=150"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nPrymora\\(\\d+\\) : cufftSafeCall\\(\\) CUFFT error 6: "
                                                    "CUFFT_EXEC_FAILED\n$")))
      << r.err;
  // Transform 150 is in the second of the timings of 1K (each of 100 transforms).
  const size_t timed = r.out.find("fft = 1K, ave time = ");
  ASSERT_NE(timed, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("fft = 1K, ave time = ", timed + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("min time"), std::string::npos) << r.out;
  EXPECT_TRUE(dir.list().empty());
}

TEST(BenchThreadsE2E, RefusedRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-threadbench", "1", "2", "0", "0"}, "The thread benchmark needs at least 1 pass, not 0.\n"},
      {{"-threadbench", "1", "2097152", "1", "0"},
       "The fft length 2097152K is too long to benchmark: at most 2097151K.\n"},
      {{"-cufftbench", "1", "2097152", "1"}, "The fft length 2097152K is too long to benchmark: at most 2097151K.\n"},
      {{"-threadbench", "0", "2097152", "1", "0"},
       "The fft length 2097152K is too long to benchmark: at most 2097151K.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    TempDir dir;
    RunResult r = run_prymora(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, no_ini + c.err);
    EXPECT_TRUE(dir.list().empty());
  }
}

}  // namespace
