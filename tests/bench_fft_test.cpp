// The FFT-length benchmark: which lengths it times, the largest exponent per length,
// the filter that keeps the fast ones, its lines, the per-device table with the backup
// of the old one, the recovery after a failed wait and the copy on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "bench/bench.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "tests/bench_support.hpp"

namespace {

using namespace bench_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(BenchFftPieces, ReasonableLengthsHaveNoPrimeFactorAbove7) {
  for (int k : {1, 2, 3, 5, 7, 1000, 1024, 2187, 3136, 8192, 65536}) EXPECT_TRUE(reasonable_length(k)) << k;
  for (int k : {0, -4, 11, 13, 1025, 1026, 2047, 65537}) EXPECT_FALSE(reasonable_length(k)) << k;
}

TEST(BenchFftPieces, MaxExponentWithBothConstantSets) {
  struct Case {
    int k, table, printed;
  };
  for (Case c : {Case{1, 22133, 22157}, Case{1024, 19535569, 19521373}, Case{4096, 75846319, 75771383}}) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(fft_max_exponent(c.k, true), c.table);
    EXPECT_EQ(fft_max_exponent(c.k, false), c.printed);
  }
  // 124818K is the last length whose value fits an int; past it the column shows
  // 2^31 - 1 (a prime) rather than an overflow.
  EXPECT_EQ(fft_max_exponent(124818, true), 2147481509);
  EXPECT_EQ(fft_max_exponent(124819, true), 2147483647);
  EXPECT_EQ(fft_max_exponent(2097151, false), 2147483647);
}

TEST(BenchFftPieces, OptimalFilterKeepsFasterLengthsAndAnchors) {
  struct Case {
    const char* what;
    int start;
    std::vector<float> totals, kept;
  };
  const std::vector<Case> cases = {
      {"longer is slower: all stay", 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"longer is faster: the longest and the anchors 4, 2, 1", 1, {8, 7, 6, 5, 4, 3, 2, 1},
       {8, 7, 0, 5, 0, 0, 0, 1}},
      {"equal totals and untimed lengths drop; the anchor 2 is below the range", 6, {3, 0, 2, 2},
       {0, 0, 0, 2}},
      {"one length, no anchor", 5, {7}, {7}},
      {"from 0: positions are the lengths, anchors 4, 2, 1", 0, {0, 5, 6, 1, 2}, {0, 5, 6, 1, 2}},
      {"an anchor that was not timed stays out", 1, {0, 9, 1, 2}, {0, 9, 1, 2}},
      {"a faster longer length drops a slower one between anchors", 1, {4, 3, 2, 6, 1}, {4, 3, 0, 6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> totals = c.totals;
    optimal_length_filter(totals.data(), c.start, static_cast<int>(totals.size()));
    EXPECT_EQ(totals, c.kept);
  }
  optimal_length_filter(nullptr, 5, 0);  // an empty range touches nothing
}

// The rows of a table file: K -> (max exp, ms/iter as printed).
struct Row {
  int max_exp;
  std::string ms;
};
std::map<int, Row> table_rows(const std::string& text) {
  std::map<int, Row> rows;
  for (const std::string& line : lines_of(text)) {
    int k, e;
    char ms[32];
    if (sscanf(line.c_str(), "%d %d %31s", &k, &e, ms) == 3) rows[k] = {e, ms};
  }
  return rows;
}

std::vector<std::string> table_head(const std::string& name) {
  return {"Device              " + literal(name), "Compatibility       7\\.5", "clockRate \\(MHz\\)     \\d+",
          "memClockRate \\(MHz\\)  0", "", "  fft    max exp  ms/iter"};
}

std::string size_line(int k) {
  return "fft size = " + std::to_string(k) + "K, ave time = " + decimal(4) + " msec, max-ave = " + decimal(5);
}

// The times each "fft size" line shows, by K.
std::map<int, std::string> averages(const std::string& out) {
  std::map<int, std::string> times;
  for (const std::string& line : lines_of(out)) {
    int k;
    char ms[32];
    if (sscanf(line.c_str(), "fft size = %dK, ave time = %31[^ ] msec", &k, ms) == 2) times[k] = ms;
  }
  return times;
}

TEST(BenchFftE2E, LinesTableAndBackup) {
  TempDir dir;
  const std::string table = fft_table_name();
  dir.write(table, "the old table\n");
  RunResult r = run_prymora({"-cufftbench", "1", "8", "2"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, no_ini);

  // The backup is named with the day, hour, minute and second of the move.
  std::string backup;
  for (const std::string& name : dir.list()) {
    if (name != table) backup = name;
  }
  ASSERT_EQ(dir.list().size(), 2u) << "no lock file is left behind";
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(backup, stamp, std::regex(literal(host_device_name()) + " fft(\\d{8})\\.txt")))
      << backup;
  const int day = std::stoi(stamp[1].str().substr(0, 2)), hour = std::stoi(stamp[1].str().substr(2, 2));
  EXPECT_TRUE(day >= 1 && day <= 31 && hour <= 23) << stamp[1];
  EXPECT_EQ(dir.read(backup), "the old table\n");

  std::vector<std::string> out = {"", "CUDA bench, testing reasonable fft sizes 1K to 8K, doing 2 passes\\."};
  for (int k = 1; k <= 8; ++k) out.push_back(size_line(k));
  out.push_back("Old " + literal(table) + " moved to " + literal(backup) + "\\.");
  out.push_back("Optimal fft lengths saved in " + literal(table) + "\\.");
  out.push_back("Please consider submitting a benchmark at https://prymora\\.org/prymora\\.php\\.");
  expect_lines(r.out, out);

  const std::string text = dir.read(table);
  std::vector<std::string> file = table_head(host_device_name());
  const std::map<int, Row> rows = table_rows(text);
  for (const auto& [k, row] : rows) {
    file.push_back(" *" + std::to_string(k) + " +" + std::to_string(fft_max_exponent(k, true)) + " +" +
                   decimal(4));
  }
  expect_lines(text, file);
  EXPECT_EQ(text.back(), '\n');
  for (const std::string& line : lines_of(text)) {
    int k;
    if (sscanf(line.c_str(), "%d", &k) == 1) EXPECT_EQ(line.size(), 25u) << "%5d %10d %8.4f: " << line;
  }

  // The row's time is the average that its line showed; the longest length and the
  // anchors stay whatever their times, and every other row is no slower than the
  // longer ones.
  const std::map<int, std::string> shown = averages(r.out);
  for (int k : {1, 2, 4, 8}) EXPECT_TRUE(rows.count(k)) << k;
  for (const auto& [k, row] : rows) {
    EXPECT_EQ(row.ms, shown.at(k)) << k;
    if (k == 1 || k == 2 || k == 4) continue;
    for (const auto& [longer, other] : rows) {
      if (longer > k) EXPECT_LE(std::stod(row.ms), std::stod(other.ms)) << k << " against " << longer;
    }
  }
}

TEST(BenchFftE2E, WarningAndRangeEdges) {
  struct Case {
    int start, end;
    bool warning;
    std::vector<int> timed;
    std::set<int> always_kept;
  };
  const std::vector<Case> cases = {
      {1, 2, false, {1, 2}, {1, 2}},
      {0, 2, true, {1, 2}, {1, 2}},  // 0 is skipped like every unreasonable length
      {3, 4, true, {3, 4}, {4}},
      {6, 6, true, {6}, {6}},
      {1025, 1026, true, {}, {}},  // neither length is reasonable
      {5, 4, true, {}, {}},        // an empty range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
    TempDir dir;
    const std::string table = fft_table_name();
    RunResult r = run_prymora({"-cufftbench", std::to_string(c.start), std::to_string(c.end), "1"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, no_ini);
    std::vector<std::string> out = {"", "CUDA bench, testing reasonable fft sizes " + std::to_string(c.start) +
                                            "K to " + std::to_string(c.end) + "K, doing 1 passes\\."};
    for (int k : c.timed) out.push_back(size_line(k));
    if (c.warning) {
      out.insert(out.end(), {"", "WARNING, the bounds were not both powers of two, results at either end may "
                                 "not be accurate\\.",
                             ""});
    }
    // Without an old table the move is reported all the same.
    out.push_back("Old " + literal(table) + " moved to " + literal(host_device_name()) + " fft\\d{8}\\.txt\\.");
    out.push_back("Optimal fft lengths saved in " + literal(table) + "\\.");
    out.push_back("Please consider submitting a benchmark at https://prymora\\.org/prymora\\.php\\.");
    expect_lines(r.out, out);
    EXPECT_EQ(dir.list(), std::vector<std::string>{table});

    const std::map<int, Row> rows = table_rows(dir.read(table));
    for (int k : c.always_kept) EXPECT_TRUE(rows.count(k)) << k;
    for (const auto& [k, row] : rows) {
      EXPECT_NE(std::find(c.timed.begin(), c.timed.end(), k), c.timed.end()) << k;
    }
    if (c.timed.empty()) EXPECT_EQ(lines_of(dir.read(table)).size(), 6u);
  }
}

// A failed wait for the stop event, or a failed transform, is no time: the device is reset
// and the length timed again from the start; a length that fails three times is given up.
TEST(BenchFftE2E, FailedTimingResetsAndTimesTheLengthAgain) {
  const std::string wait_report =
      "Prymora\\(\\d+\\) : cudaSafeCall\\(\\) Runtime API error 20000: injected fault \\(PRYMORA_FAULTS\\)\\.";
  const std::string transform_report = "Prymora\\(\\d+\\) : cufftSafeCall\\(\\) CUFFT error 6: CUFFT_EXEC_FAILED";
  struct Case {
    const char* faults;
    const std::string& report;
  };
  // A measurement is 50 iterations of two transforms: transform 150 is in 1K's second one.
  for (const Case c : {Case{"event_sync=2", wait_report}, Case{"exec=150", transform_report}}) {
    // The second measurement of 1K fails: 1K is timed again from the start, with both passes.
    SCOPED_TRACE(c.faults);
    TempDir dir;
    RunResult r = run_prymora({"-cufftbench", "1", "2", "2"}, dir.path(), {{"PRYMORA_FAULTS", c.faults}});
    EXPECT_EQ(r.status, 0);
    expect_lines(r.err, {literal(no_ini.substr(0, no_ini.size() - 1)), c.report});
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_GE(out.size(), 4u);
    EXPECT_TRUE(std::regex_match(out[2], std::regex(size_line(1)))) << out[2];
    EXPECT_TRUE(std::regex_match(out[3], std::regex(size_line(2)))) << out[3];
    EXPECT_EQ(averages(r.out).size(), 2u);
    const std::map<int, Row> rows = table_rows(dir.read(fft_table_name()));
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(1).ms, averages(r.out).at(1));
  }
  // Each attempt at 1K begins with a transform: 1, 2 and 3 are its three first ones.
  for (const Case c : {Case{"event_sync=1:2:3", wait_report}, Case{"exec=1:2:3", transform_report}}) {
    // A length whose timing fails three times running is given up; the next one is timed.
    SCOPED_TRACE(c.faults);
    TempDir dir;
    RunResult r = run_prymora({"-cufftbench", "1", "2", "1"}, dir.path(), {{"PRYMORA_FAULTS", c.faults}});
    EXPECT_EQ(r.status, 0);
    expect_lines(r.err, {literal(no_ini.substr(0, no_ini.size() - 1)), c.report, c.report, c.report,
                         "fft size = 1K could not be timed in 3 attempts, skipping it\\."});
    const std::map<int, std::string> shown = averages(r.out);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.count(2));
    // 1K is an anchor, but without a time it has no row.
    const std::map<int, Row> rows = table_rows(dir.read(fft_table_name()));
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.count(2));
  }
}

// When no length of the range gets a time the benchmark has failed: the table the next
// test reads stays as it was, rather than being moved aside for one with no length.
TEST(BenchFftE2E, NoLengthTimedLeavesTheOldTable) {
  std::string every_transform = "exec=1";
  for (int k = 2; k <= 200; ++k) every_transform += ":" + std::to_string(k);
  TempDir dir;
  const std::string table = fft_table_name();
  const std::string old = "Device              old\n\n  fft    max exp  ms/iter\n    4      84031   0.0100\n";
  dir.write(table, old);
  RunResult r = run_prymora({"-cufftbench", "1", "8", "1"}, dir.path(), {{"PRYMORA_FAULTS", every_transform}});
  EXPECT_EQ(r.status, 255);
  expect_lines(r.out, {"", "CUDA bench, testing reasonable fft sizes 1K to 8K, doing 1 passes\\."});
  const std::vector<std::string> err = lines_of(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "No fft length could be timed; " + table + " was left as it was.");
  const std::string last_given_up = "fft size = 8K could not be timed in 3 attempts, skipping it.";
  EXPECT_EQ(std::count(err.begin(), err.end(), last_given_up), 1) << r.err;
  EXPECT_EQ(dir.read(table), old);
  EXPECT_EQ(dir.list(), std::vector<std::string>{table});
}

class BenchFftInProcess : public InFolder {
 protected:
  void SetUp() override {
    InFolder::SetUp();
    saved_ = device.device_props;
    device.device_props.major = 8;
    device.device_props.minor = 6;
    device.device_props.clockRate = 1695000;
    device.device_props.memoryClockRate = 9501000;
  }
  void TearDown() override {
    device.device_props = saved_;
    engine.fft_count = 0;
    InFolder::TearDown();
  }
  DeviceProps saved_;
};

// The table the engine reads when it builds its list is the one the benchmark wrote.
TEST_F(BenchFftInProcess, TableRoundTripIntoTheLengthList) {
  const std::string name = host_device_name();
  RunResult r = run_prymora({"-cufftbench", "4", "16", "1"}, dir_.path());
  ASSERT_EQ(r.status, 0);
  const std::map<int, Row> rows = table_rows(dir_.read(name + " fft.txt"));
  ASSERT_TRUE(rows.count(16) && rows.count(8) && rows.count(4));

  snprintf(device.device_props.name, sizeof device.device_props.name, "%s", name.c_str());
  const int count = build_fft_list(0);
  std::vector<int> expected = {1024, 2048};  // the built-in lengths below the table
  for (const auto& [k, row] : rows) expected.push_back(k * 1024);
  for (int k : {18, 20, 32}) expected.push_back(k * 1024);  // and the first ones above it
  ASSERT_GE(count, static_cast<int>(expected.size()));
  EXPECT_EQ(std::vector<int>(engine.fft_list, engine.fft_list + expected.size()), expected);
}

// A device name of 243 characters makes the table's name too long to lock.
TEST_F(BenchFftInProcess, TableThatCannotBeOpenedGoesToStandardOutput) {
  const std::string name(243, 'g');
  snprintf(device.device_props.name, sizeof device.device_props.name, "%s", name.c_str());
  CaptureStdout();
  CaptureStderr();
  cufft_bench(1, 2, 1);
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Cannot open " + (name + " fft.txt").substr(0, 250) + ": Name too long.\n");
  const std::vector<std::string> expected = {
      "CUDA bench, testing reasonable fft sizes 1K to 2K, doing 1 passes\\.",
      size_line(1),
      size_line(2),
      "Cannot open " + name + " fft\\.txt\\.",
      "Device              " + name,
      "Compatibility       8\\.6",
      "clockRate \\(MHz\\)     1695",
      "memClockRate \\(MHz\\)  9501",
      "",
      "  fft    max exp  ms/iter",
      // the copy on standard output takes the other constants
      "    1      22157 +" + decimal(4),
      "    2 +" + std::to_string(fft_max_exponent(2, false)) + " +" + decimal(4),
  };
  expect_lines(out, expected);
  EXPECT_TRUE(dir_.list().empty());
}

// Runs the program with a limit on the size of the files it writes (its own output
// goes through pipes, which the limit does not touch).
RunResult run_with_file_limit(const std::vector<std::string>& args, const std::string& dir, rlim_t limit) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe failed"};
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of ending the process
    rlimit l = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &l);
    if (chdir(dir.c_str()) != 0) _exit(125);
    std::vector<char*> argv = {const_cast<char*>(prymora_binary())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prymora_binary(), argv.data());
    _exit(126);
  }
  close(out[1]);
  close(err[1]);
  RunResult r{0, "", ""};
  char buf[4096];
  ssize_t got;
  while ((got = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(got));
  while ((got = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(got));
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A table that opens but cannot be written (a full disk, here a file-size limit) is not
// reported as saved: the results come on standard output as for a table that cannot be
// opened. A threads table that cannot be written is reported.
TEST(BenchFftE2E, TableThatCannotBeWrittenIsNotReportedSaved) {
  TempDir dir;
  const std::string table = fft_table_name();
  RunResult r = run_with_file_limit({"-cufftbench", "1", "2", "1"}, dir.path(), 40);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, no_ini);
  std::vector<std::string> out = {"", "CUDA bench, testing reasonable fft sizes 1K to 2K, doing 1 passes\\.",
                                  size_line(1), size_line(2), "Cannot write " + literal(table) + "\\."};
  for (const std::string& line : table_head(host_device_name())) out.push_back(line);
  out.push_back("    1      22157 +" + decimal(4));
  out.push_back("    2 +" + std::to_string(fft_max_exponent(2, false)) + " +" + decimal(4));
  expect_lines(r.out, out);
  EXPECT_FALSE(dir.exists(table + ".lck"));

  r = run_with_file_limit({"-threadbench", "1", "1", "1", "8"}, dir.path(), 10);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, no_ini + "Cannot write " + threads_table_name() + ".\n");
  EXPECT_FALSE(dir.exists(threads_table_name() + ".lck"));
}

}  // namespace
