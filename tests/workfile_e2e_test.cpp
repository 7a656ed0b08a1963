// The work-file loop and the command-line exponent through the real binary: assignments
// worked through to their result lines, what an interrupt or an edit during a test does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine_support.hpp"
#include "platform/gpu.hpp"
#include "tests/support/run.hpp"

namespace {

// Runs the real binary in temporary directories and judges it by exit status, output streams and
// the files left behind. The tests follow assignments from the work file to the results file, then
// interrupt a run or edit the work file while a test is under way. To act at the right moment they
// wait for the line that announces the exponent before sending a signal or rewriting the file.
// None of the directories has an .ini file, so this warning opens the expected stderr text.
const std::string no_ini = "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n";

// Sixteen digits with leading zeros, so a residue with a small top part still matches the
// program's text. With "0x" and the final NUL that takes 19 of the 24 bytes.
std::string hex64(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(WorkFileE2E, ThreeAssignmentsToThreeResultLines) {
  TempDir dir;
  dir.write("worktodo.txt",
            "# Prymora work\n"
            "Test=12345\n"
            "\n"
            "// a known prime, with a length too large for it\n"
            "Test=9689,8K\n"
            "// a double check with an AID\n"
            "DoubleCheck=0123456789ABCDEF0123456789ABCDEF,9941,70,1\n"
            "\\\\ a composite; N/A is no AID\n"
            "Test=N/A,11351\n");
  // The requested 4K applies to lines without a length of their own. The status is 2 even after
  // three finished tests, because the loop ends when a search finds nothing valid.
  RunResult r = run_prymora({"-f", "4K"}, dir.path());
  EXPECT_EQ(r.status, 2);

  // The invalid line is reported at each of the four searches, and stays.
  std::string err = no_ini;
  // Three searches find an assignment and the fourth finds none. Each text ends after "Reason: "
  // without a line end because the reason itself goes to stdout, where it is counted below.
  for (int i = 0; i < 4; i++) {
    err += "Warning: exponent is not prime!\n"
           "Warning: ignoring line 2: \"Test=12345\" in \"worktodo.txt\". Reason: ";
  }
  EXPECT_EQ(r.err, err + "No valid assignment found.\n\n");
  EXPECT_EQ(count_of(r.out, "invalid data.\n"), 4);
  // The comments and the blank line above each finished assignment go with it, back to the
  // Test=12345 line, which is kept although it is invalid.
  EXPECT_EQ(dir.read("worktodo.txt"), "# Prymora work\nTest=12345\n");

  // A length on a line replaces the requested one for that assignment only.
  EXPECT_NE(r.out.find("The fft length 8K is too large for exponent 9689"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The fft length 4K is too large for exponent 9941"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The fft length 4K is too large for exponent 11351"), std::string::npos) << r.out;
  // A Lucas-Lehmer test of exponent p takes p - 2 steps, so 11351 needs 11349. The parentheses are
  // escaped because this text becomes part of regular expressions.
  const std::string composite = "M\\( 11351 \\)C, " + hex64(engine_test::gmp_ll_res64(11351, 11349));
  // "[^]*" also matches line ends, which "." does not, so the three results may lie far apart but
  // must come in this order.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("M\\( 9689 \\)P, n = [0-9]+K, Prymora v2\\.06, estimated total time"
                                                  "[^]*M\\( 9941 \\)P, n = [0-9]+K, Prymora v2\\.06, estimated total time"
                                                  "[^]*" + composite + ", [0-9]+K, Prymora v2\\.06, estimated total time")))
      << r.out;
  // regex_match must cover the whole file: three lines and no more, with an AID on the second
  // only. The offset and the length are left open.
  EXPECT_TRUE(std::regex_match(dir.read("results.txt"),
                               std::regex("M\\( 9689 \\)P, offset = [0-9]+, n = [0-9]+K, Prymora v2\\.06\n"
                                          "M\\( 9941 \\)P, offset = [0-9]+, n = [0-9]+K, Prymora v2\\.06, "
                                          "AID: 0123456789ABCDEF0123456789ABCDEF\n" +
                                          composite + ", offset = [0-9]+, n = [0-9]+K, Prymora v2\\.06\n")))
      << dir.read("results.txt");
  // No checkpoint and no temporary work file may remain after the tests finish.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"results.txt", "worktodo.txt"}));
}

TEST(WorkFileE2E, InterruptedAssignmentStaysAndResumes) {
  TempDir dir;
  const std::string work = "# the long one\nTest=44497\nTest=9689\n";
  dir.write("worktodo.txt", work);
  {
    Process p(prymora_binary(), {}, dir.path());
    // After the careful round-off test, whose state is never a checkpoint.
    ASSERT_TRUE(p.wait_for_output("continuing test.\n"));
    p.signal(SIGINT);
    RunResult r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\tSIGINT caught, writing checkpoint."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("M9689"), std::string::npos);
    EXPECT_EQ(dir.read("worktodo.txt"), work);
    EXPECT_TRUE(dir.exists("c44497"));
    EXPECT_FALSE(dir.exists("results.txt"));
  }
  RunResult r = run_prymora({}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Continuing M44497 @ iteration"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_match(dir.read("results.txt"),
                               std::regex("M\\( 44497 \\)P, offset = [0-9]+, n = [0-9]+K, Prymora v2\\.06\n"
                                          "M\\( 9689 \\)P, offset = [0-9]+, n = [0-9]+K, Prymora v2\\.06\n")))
      << dir.read("results.txt");
  EXPECT_EQ(dir.read("worktodo.txt"), "# the long one\n");
}

// The work file is read afresh for each assignment: a line added during a test runs
// next; an assignment removed by hand during its test ends the loop.
TEST(WorkFileE2E, EditsDuringATestAreSeen) {
  TempDir dir;
  dir.write("worktodo.txt", "Test=44497\n");
  {
    Process p(prymora_binary(), {}, dir.path());
    ASSERT_TRUE(p.wait_for_output("Starting M44497"));
    // Written while M44497 runs, so the second assignment is found only if the file is read again
    // after that test.
    dir.write("worktodo.txt", "Test=44497\nTest=9689\n");
    RunResult r = p.finish();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, no_ini + "No valid assignment found.\n\n");
    EXPECT_NE(r.out.find("M( 9689 )P"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("worktodo.txt"), "");
  }
  dir.write("worktodo.txt", "Test=44497\nTest=9689\n");
  // Otherwise the first half's lines would still be in the file, and the match of the whole file
  // against one line would fail.
  remove(dir.file("results.txt").c_str());
  Process p(prymora_binary(), {}, dir.path());
  // "Starting" rather than "Continuing" also shows that the finished test above left no checkpoint
  // to resume.
  ASSERT_TRUE(p.wait_for_output("Starting M44497"));
  dir.write("worktodo.txt", "Test=9689\n");
  RunResult r = p.finish();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, no_ini + "Assignment M44497 completed but not found in workfile\n\n");
  EXPECT_EQ(r.out.find("M9689"), std::string::npos) << r.out;
  // The result is recorded even though its assignment can no longer be cleared from the work file.
  EXPECT_TRUE(std::regex_match(dir.read("results.txt"), std::regex("M\\( 44497 \\)P, [^\n]*\n")));
  EXPECT_EQ(dir.read("worktodo.txt"), "Test=9689\n");
}

TEST(WorkFileE2E, CommandLineExponent) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string result;  // the start of the results-file line, empty when no test ran
  };
  // 7499 is prime but below the limit. 9690 is replaced by the next prime, 9697, whose residue is
  // taken after 9697 - 2 = 9695 steps. A finished test exits with 0 here, unlike the work-file
  // loop, which goes on until it runs out of assignments.
  const std::vector<Case> cases = {
      {{"7499"}, 2, "Warning: exponents < 7500 are not supported!\n", ""},
      {{"-f", "1000", "9689"}, 2,
       "Warning: FFT length 1000 is invalid, it must be a multiple of 1024. See Prymora.ini for more details about "
       "good lengths.\n",
       ""},
      {{"9690"}, 0, "Warning: exponent is not prime!\nUsing 9697 instead.\n",
       "M( 9697 )C, " + hex64(engine_test::gmp_ll_res64(9697, 9695)) + ", offset = "},
      {{"9689"}, 0, "", "M( 9689 )P, offset = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    dir.write("worktodo.txt", "Test=9941\n");  // not looked at
    RunResult r = run_prymora(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, no_ini + c.err);
    EXPECT_EQ(dir.read("worktodo.txt"), "Test=9941\n");
    if (c.result.empty()) {
      // A rejected exponent or length must stop the program before any test output appears.
      EXPECT_EQ(r.out, "\n");
      EXPECT_FALSE(dir.exists("results.txt"));
    } else {
      // rfind with position 0 can match only at the start, so this compares the beginning of the
      // file and leaves the varying rest open.
      EXPECT_EQ(dir.read("results.txt").rfind(c.result, 0), 0u) << dir.read("results.txt");
    }
  }
}

// In the work-file loop the length the test would run at (the line's own, else the one
// asked for) is checked as on the command line: a length that is not a multiple of 1024
// starts no test and leaves the line in place. At 512 the prime 9689 used to come out as
// composite.
TEST(WorkFileE2E, RequestedLengthIsCheckedAsOnTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ini;  // nullptr: no ini file
    const char* work;
    int length;
  };
  const Case cases[] = {
      {"FFTLength=512, a prime", {}, "FFTLength=512\n", "Test=9689\n", 512},
      {"-f 4608", {"-f", "4608"}, nullptr, "Test=86243\n", 4608},
      {"FFTLength=1536, a double check", {}, "FFTLength=1536\n", "DoubleCheck=N/A,9941,70,1\n", 1536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.ini) dir.write("Prymora.ini", std::string(c.ini) + "RoundoffTest=0\n");
    dir.write("worktodo.txt", c.work);
    const RunResult r = run_prymora(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << r.out;
    std::string line = c.work;
    line.pop_back();
    EXPECT_NE(r.err.find("Warning: FFT length " + std::to_string(c.length) +
                         " is invalid, it must be a multiple of 1024. See Prymora.ini for more details about good "
                         "lengths.\nWarning: ignoring line 1: \"" + line + "\" in \"worktodo.txt\". Reason: "
                         "No valid assignment found.\n\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("invalid data.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting M"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("results.txt"));
    EXPECT_EQ(dir.read("worktodo.txt"), c.work);
  }
}

const std::string fixed_no_careful = "OutputHInterval=0\nRoundoffTest=0\n";

std::string result_line(int q) {
  return "M( " + std::to_string(q) + " )C, " + hex64(engine_test::gmp_ll_res64(q, q - 2)) + ", offset = ";
}

// Each results-file line of q, counted.
int results_of(const std::string& results, int q) {
  return count_of(results, "M( " + std::to_string(q) + " )");
}

// A stop asked for while the result waits for the results file's lock ends the process
// within a second, with nothing written and the assignment in place; the next run writes
// the result once and removes the assignment.
TEST(WorkFileE2E, StopWhileTheResultWaitsForItsLock) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    dir.write("Prymora.ini", fixed_no_careful);
    dir.write("worktodo.txt", "Test=7507\nTest=10007\n");
    dir.write("results.txt.lck", "");
    Process p(prymora_binary(), {}, dir.path());
    ASSERT_TRUE(p.wait_for_error_output("results.txt is locked, waiting ...\n", 60)) << p.output();
    double seconds = 0;
    RunResult r = p.stop(signal, &seconds);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds, 1.0);
    EXPECT_NE(r.out.find(" caught, writing checkpoint.\nStopped while waiting for results.txt; nothing was written to "
                         "it.\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dir.read("worktodo.txt"), "Test=7507\nTest=10007\n");
    EXPECT_FALSE(dir.exists("results.txt"));

    remove(dir.file("results.txt.lck").c_str());
    RunResult again = run_prymora({}, dir.path());
    EXPECT_EQ(again.status, 2) << again.err;
    const std::string results = dir.read("results.txt");
    EXPECT_EQ(results_of(results, 7507), 1) << results;
    EXPECT_EQ(results_of(results, 10007), 1) << results;
    EXPECT_EQ(results.rfind(result_line(7507), 0), 0u) << results;
    EXPECT_NE(results.find(result_line(10007)), std::string::npos) << results;
    EXPECT_EQ(dir.read("worktodo.txt"), "");
  }
}

// The same for the wait on a per-device table's lock during a test's set-up.
TEST(WorkFileE2E, StopWhileTheSetUpWaitsForATableLock) {
  cudaDeviceProp props;
  cudaGetDeviceProperties(&props, 0);
  const std::string table = std::string(props.name) + " threads.txt";
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful);
  dir.write("worktodo.txt", "Test=7507\n");
  dir.write(table + ".lck", "");
  Process p(prymora_binary(), {}, dir.path());
  ASSERT_TRUE(p.wait_for_error_output(table + " is locked, waiting ...\n", 60)) << p.output();
  double seconds = 0;
  RunResult r = p.stop(SIGTERM, &seconds);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(seconds, 1.0);
  EXPECT_NE(r.out.find("Stopped while waiting for " + table + "; nothing was written to it.\n\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Starting M7507"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "Test=7507\n");
}

// A stop that lands after the result line went out: the assignment is removed all the
// same, so that the next run goes on with the next one and no test runs twice. The
// results file is a pipe here, which holds the process at its opening while the signal
// arrives.
TEST(WorkFileE2E, StopAfterTheResultLineRemovesTheAssignment) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful);
  dir.write("worktodo.txt", "Test=7507\nTest=10007\n");
  ASSERT_EQ(mkfifo(dir.file("results.txt").c_str(), 0600), 0);
  Process p(prymora_binary(), {}, dir.path());
  ASSERT_TRUE(p.wait_for_output("M( 7507 )C, ", 60)) << p.output();
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait_for_output("\tSIGINT caught, writing checkpoint.", 10)) << p.output();
  std::string written;
  const int fd = open(dir.file("results.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[512];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(got));
  close(fd);
  RunResult r = p.finish(20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(written.rfind(result_line(7507), 0), 0u) << written;
  EXPECT_EQ(dir.read("worktodo.txt"), "Test=10007\n");

  remove(dir.file("results.txt").c_str());
  RunResult again = run_prymora({}, dir.path());
  EXPECT_EQ(again.status, 2) << again.err;
  EXPECT_EQ(again.out.find("M7507"), std::string::npos) << again.out;
  const std::string results = dir.read("results.txt");
  EXPECT_EQ(results_of(results, 7507), 0) << results;
  EXPECT_EQ(results.rfind(result_line(10007), 0), 0u) << results;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// A failed call of the tear-down after the result ends the process, but only after the
// finished assignment is gone: each exponent has one result line, and the next run goes
// on with the next assignment.
TEST(WorkFileE2E, FailedTearDownAfterTheResultKeepsTheResultDone) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful);
  dir.write("worktodo.txt", "Test=20011\nTest=7517\n");
  RunResult r = run_prymora({}, dir.path(), {{"PRYMORA_FAULTS", "free=1"}});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.err.find("cudaSafeCall() Runtime API error 20000"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("worktodo.txt"), "Test=7517\n");
  EXPECT_EQ(dir.read("results.txt").rfind(result_line(20011), 0), 0u);

  RunResult again = run_prymora({}, dir.path());
  EXPECT_EQ(again.status, 2) << again.err;
  EXPECT_EQ(again.out.find("M20011"), std::string::npos) << again.out;
  const std::string results = dir.read("results.txt");
  EXPECT_EQ(results_of(results, 20011), 1) << results;
  EXPECT_EQ(results_of(results, 7517), 1) << results;
  EXPECT_NE(results.find(result_line(7517)), std::string::npos) << results;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// A composite's checkpoints stay until its assignment is gone. A folder in the place of
// the temporary work file makes the removal fail after the result line: the next run,
// with the folder gone, resumes near the end, writes the same line once more and clears
// the assignment.
TEST(WorkFileE2E, FailedRemovalAfterTheResultKeepsTheCheckpoints) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful + "CheckpointIterations=1000\nReportIterations=1000\n");
  dir.write("worktodo.txt", "Test=11351\n");
  ASSERT_EQ(mkdir(dir.file("__worktodo__.tmp").c_str(), 0700), 0);
  const RunResult r = run_prymora({}, dir.path());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("Can't open tmp workfile\n\n"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("worktodo.txt"), "Test=11351\n");
  EXPECT_TRUE(dir.exists("c11351"));
  EXPECT_TRUE(dir.exists("t11351"));
  const std::string first = dir.read("results.txt");
  EXPECT_EQ(first.rfind(result_line(11351), 0), 0u) << first;

  ASSERT_EQ(rmdir(dir.file("__worktodo__.tmp").c_str()), 0);
  const RunResult again = run_prymora({}, dir.path());
  EXPECT_EQ(again.status, 2) << again.err;
  EXPECT_NE(again.out.find("Continuing M11351 @ iteration 11001 "), std::string::npos) << again.out;
  EXPECT_EQ(dir.read("results.txt"), first + first);
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_FALSE(dir.exists("c11351"));
  EXPECT_FALSE(dir.exists("t11351"));
}

// An assignment taken out of the work file during its test is as gone as one removed
// after it: a composite's checkpoints go with its result (and the temporary file with the
// unchanged list), so that a later double-check of the exponent tests it from the start
// instead of copying the first test's iterations.
TEST(WorkFileE2E, AssignmentGoneDuringItsTestLeavesNoCheckpoints) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful + "CheckpointIterations=1000\nReportIterations=1000\n");
  dir.write("worktodo.txt", "Test=50021\n");
  {
    Process p(prymora_binary(), {}, dir.path());
    ASSERT_TRUE(p.wait_for_output("Starting M50021"));
    dir.write("worktodo.txt", "");
    const RunResult r = p.finish();
    EXPECT_EQ(r.status, 2) << r.out;
    const std::string missing = "\nAssignment M50021 completed but not found in workfile\n\n";
    EXPECT_EQ(r.err.find(missing), r.err.size() - missing.size()) << r.err;
  }
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"Prymora.ini", "results.txt", "worktodo.txt"}));
  const std::string first = dir.read("results.txt");
  EXPECT_EQ(first.rfind(result_line(50021), 0), 0u) << first;

  dir.write("worktodo.txt", "DoubleCheck=N/A,50021\n");
  const RunResult again = run_prymora({}, dir.path());
  EXPECT_EQ(again.status, 2) << again.err;
  EXPECT_NE(again.out.find("Starting M50021 fft length = "), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("Continuing M50021"), std::string::npos) << again.out;
  const std::string results = dir.read("results.txt");
  EXPECT_EQ(results_of(results, 50021), 2) << results;
  EXPECT_EQ(results.find(result_line(50021), first.size()), first.size()) << results;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"Prymora.ini", "results.txt", "worktodo.txt"}));
}

// Whatever sits at the temporary file's name is replaced, never written through: a link
// there to the results file leaves every line of that file, and the work file stays a
// plain file of its own.
TEST(WorkFileE2E, LinkAtTheTemporaryNameIsNeverWrittenThrough) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful);
  const std::string earlier = "M( 7507 )C, 0x0123456789abcdef, offset = 1, n = 1K, Prymora v2.06\n";
  dir.write("results.txt", earlier);
  dir.write("worktodo.txt", "Test=9689\nTest=9941\n");
  ASSERT_EQ(symlink("results.txt", dir.file("__worktodo__.tmp").c_str()), 0);
  const RunResult r = run_prymora({}, dir.path());
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string none = "\nNo valid assignment found.\n\n";
  EXPECT_EQ(r.err.find(none), r.err.size() - none.size()) << r.err;
  const std::string results = dir.read("results.txt");
  ASSERT_EQ(results.rfind(earlier, 0), 0u) << results;
  EXPECT_TRUE(std::regex_match(results.substr(earlier.size()),
                               std::regex("M\\( 9689 \\)P, offset = [0-9]+, n = [0-9]+K, Prymora v2\\.06\n"
                                          "M\\( 9941 \\)P, offset = [0-9]+, n = [0-9]+K, Prymora v2\\.06\n")))
      << results;
  struct stat st;
  ASSERT_EQ(lstat(dir.file("worktodo.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_NE(lstat(dir.file("__worktodo__.tmp").c_str(), &st), 0);
}

// A work file that is a symbolic link stays one while its assignments are worked through:
// the target loses them, the link is left in place.
TEST(WorkFileE2E, LinkedWorkFileStaysLinked) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful);
  ASSERT_EQ(mkdir(dir.file("lists").c_str(), 0755), 0);
  dir.write("lists/mine.txt", "Test=9689\nTest=9941\n");
  ASSERT_EQ(symlink("lists/mine.txt", dir.file("worktodo.txt").c_str()), 0);
  const RunResult r = run_prymora({}, dir.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("No valid assignment found.\n\n"), std::string::npos) << r.err;
  const std::string results = dir.read("results.txt");
  EXPECT_EQ(results_of(results, 9689), 1) << results;
  EXPECT_EQ(results_of(results, 9941), 1) << results;
  struct stat st;
  ASSERT_EQ(lstat(dir.file("worktodo.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.read("lists/mine.txt"), "");
  EXPECT_FALSE(dir.exists("__worktodo__.tmp"));
  EXPECT_FALSE(dir.exists("lists/__worktodo__.tmp"));
}

// A device that keeps failing ends the loop: the assignment stays for a device that works.
TEST(WorkFileE2E, DeviceThatKeepsFailingEndsTheLoop) {
  std::string faults = "exec=1";
  for (int k = 2; k <= 20000; ++k) faults += ":" + std::to_string(k);
  TempDir dir;
  dir.write("Prymora.ini", fixed_no_careful);
  dir.write("worktodo.txt", "Test=9689\nTest=7507\n");
  RunResult r = run_prymora({}, dir.path(), {{"PRYMORA_FAULTS", faults}});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.err.find("The device failed 5 times in a row"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("M7507"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "Test=9689\nTest=7507\n");
  EXPECT_FALSE(dir.exists("results.txt"));
}

}  // namespace
