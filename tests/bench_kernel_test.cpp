// The kernel timing mode: the five lines of the staged form, the endless transform
// with and without timing, and the refusal of a report interval of 0.
#include <signal.h>

#include <ctime>

#include "tests/bench_support.hpp"

namespace {

using namespace bench_test;

std::string today() {
  char text[16];
  const time_t now = time(nullptr);
  strftime(text, sizeof text, "%D", localtime(&now));
  return text;
}

TEST(BenchKernelE2E, StagedFormPrintsTheSharesOfTheIteration) {
  TempDir dir;
  RunResult r = run_prymora({"-threadbench", "0", "2", "1", "0"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, no_ini);
  const std::string ms5 = " *" + decimal(5), pct = " *" + decimal(2);
  expect_lines(r.out, {"", "Using threads: square 256, splice 128\\.",
                       "Total time: " + ms5 + "," + ms5 + ", 100\\.00", "RCB Kernel: " + ms5 + "," + ms5 + "," + pct,
                       "Splice Kernel: " + ms5 + "," + ms5 + "," + pct, "Mult Kernel: " + ms5 + "," + ms5 + "," + pct,
                       "FFTs: " + ms5 + "," + ms5 + "," + pct});
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 7u);
  // The field widths put the columns under each other; the stages' shares add up to
  // the whole, in each series, and the percentages to 100.
  double sum[3] = {0, 0, 0}, whole[3] = {0, 0, 0};
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), 41u) << lines[i];
    const std::string values = lines[i].substr(lines[i].find(':') + 1);
    double v[3];
    ASSERT_EQ(sscanf(values.c_str(), "%lf, %lf, %lf", &v[0], &v[1], &v[2]), 3) << lines[i];
    for (int c = 0; c < 3; ++c) (i == 2 ? whole : sum)[c] += v[c];
  }
  EXPECT_NEAR(sum[0], whole[0], 0.00004);
  EXPECT_NEAR(sum[1], whole[1], 0.00004);
  EXPECT_NEAR(sum[2], 100.0, 0.03);
  EXPECT_TRUE(dir.list().empty());
}

// The squaring stage launches square on the splice block size: n / (4 x 1024) and
// n / (4 x 512) blocks are none at 1K, which a GPU refuses, so the mode ends before any
// figure; at 2K the same blocks of 512 make one block and the mode runs to its end.
TEST(BenchKernelE2E, StagedFormEndsAtASquaringStageOfNoBlock) {
  struct Case {
    const char* k;
    const char* splice;
    bool refused;
  };
  const std::regex report("Prymora\\(\\d+\\) : cudaSafeCall\\(\\) Runtime API error 9: invalid configuration argument\\.");
  for (const Case c : {Case{"1", "1024", true}, Case{"1", "512", true}, Case{"2", "512", false}}) {
    SCOPED_TRACE(std::string(c.k) + "K, splice " + c.splice);
    TempDir dir;
    dir.write("Prymora.ini", std::string("Threads=256 ") + c.splice + "\n");
    RunResult r = run_prymora({"-threadbench", "0", c.k, "1", "0"}, dir.path());
    const std::vector<std::string> out = lines_of(r.out), err = lines_of(r.err);
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(out[1], std::string("Using threads: square 256, splice ") + c.splice + ".");
    if (c.refused) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(out.size(), 2u) << "a figure after the refused launch:\n" << r.out;
      ASSERT_FALSE(err.empty());
      EXPECT_TRUE(std::regex_match(err.back(), report)) << r.err;
      EXPECT_EQ(r.err.find("Runtime API error"), r.err.rfind("Runtime API error")) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(out.size(), 7u) << r.out;
      EXPECT_EQ(out[5].rfind("Mult Kernel: ", 0), 0u) << out[5];
      EXPECT_EQ(r.err.find("Runtime API error"), std::string::npos) << r.err;
    }
  }
}

struct EndlessLine {
  std::string date;
  long long g;
  double average, total;
  int fields;
};

std::vector<EndlessLine> endless_lines(const std::string& out, const std::string& tail_pattern) {
  std::vector<EndlessLine> result;
  const std::regex line("(\\d\\d/\\d\\d/\\d\\d) \\d\\d:\\d\\d:\\d\\d Iteration (\\d+)" + tail_pattern);
  for (const std::string& text : lines_of(out)) {
    if (text.empty()) continue;
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "\"" << text << "\"";
      continue;
    }
    EndlessLine e{m[1], std::stoll(m[2]), 0, 0, static_cast<int>(m.size())};
    if (m.size() > 3) {
      e.average = std::stod(m[3]);
      e.total = std::stod(m[4]);
    }
    result.push_back(e);
  }
  return result;
}

// Without an end the mode prints until it is stopped; with no handler of its own a
// signal ends it at once (SIGTERM: a shell may start background jobs with SIGINT ignored).
TEST(BenchKernelE2E, EndlessTransformUntimed) {
  TempDir dir;
  const std::string before = today();
  Process p(prymora_binary(), {"-threadbench", "0", "1", "0", "200"}, dir.path());
  ASSERT_TRUE(p.wait_for_output("Iteration 1000\n"));
  p.signal(SIGTERM);
  RunResult r = p.finish();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, no_ini);
  ASSERT_EQ(r.out.substr(0, 1), "\n");
  // The last line may have been cut by the interrupt.
  const std::string out = r.out.substr(1, r.out.rfind('\n'));
  const std::vector<EndlessLine> lines = endless_lines(out, "");
  ASSERT_GE(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].g, 200 * static_cast<long long>(i + 1));
    EXPECT_TRUE(lines[i].date == before || lines[i].date == today()) << lines[i].date;
  }
  EXPECT_EQ(r.out.find("Using threads"), std::string::npos);
  EXPECT_TRUE(dir.list().empty());
}

// Timed: the average per transform and the total since the start.
TEST(BenchKernelE2E, EndlessTransformTimed) {
  TempDir dir;
  Process p(prymora_binary(), {"-threadbench", "0", "1", "0", "1001"}, dir.path());
  ASSERT_TRUE(p.wait_for_output("Iteration 3000,"));
  p.signal(SIGTERM);
  RunResult r = p.finish();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, no_ini);
  const std::string out = r.out.substr(1, r.out.rfind('\n'));
  const std::vector<EndlessLine> lines =
      endless_lines(out, ", Average iteration time =  (\\d+\\.\\d{5}), Total time = (\\d+\\.\\d)");
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].g, 1000 * static_cast<long long>(i + 1));
    // The total is g times the average (shown rounded to five decimals).
    EXPECT_NEAR(lines[i].total, lines[i].g * lines[i].average, 0.05 + lines[i].g * 0.000005);
    if (i > 0) EXPECT_GE(lines[i].total, lines[i - 1].total);
  }
}

// A transform that failed is not counted: the endless form ends as a failed tested call does.
TEST(BenchKernelE2E, EndlessTransformEndsAtAFailedTransform) {
  TempDir dir;
  RunResult r = run_prymora({"-threadbench", "0", "1", "0", "200"}, dir.path(), {{"PRYMORA_FAULTS", "exec=450"}});
  EXPECT_EQ(r.status, 255);
  expect_lines(r.err, {literal(no_ini.substr(0, no_ini.size() - 1)),
                       "Prymora\\(\\d+\\) : cufftSafeCall\\(\\) CUFFT error 6: CUFFT_EXEC_FAILED"});
  const std::vector<EndlessLine> lines = endless_lines(r.out.substr(1), "");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[1].g, 400);
}

TEST(BenchKernelE2E, EndlessFormRefusesAnIntervalOfZero) {
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    RunResult r = run_prymora({"-threadbench", "0", "1", "0", mode}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, no_ini + "The kernel timing mode cannot run the transform without end with mode " + mode +
                         ": its report interval is 0. Give an even mode of 2 or more, plus 1 for timed lines.\n");
  }
}

}  // namespace
