// The work-file loop and the command-line exponent through the real binary: assignments
// worked through to their result lines, what an interrupt or an edit during a test does.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine_support.hpp"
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
    ASSERT_TRUE(p.wait_for_output("Starting M44497"));
    p.signal(SIGINT);
    RunResult r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\tSIGINT caught, writing checkpoint."), std::string::npos) << r.out;
    // The interrupt must end the whole loop, not just the current test, so the next assignment is
    // never started.
    EXPECT_EQ(r.out.find("M9689"), std::string::npos);
    // An interrupted assignment is not cleared; together with the checkpoint this lets the next
    // run take it up again.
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
  // With no blank line or other assignment above it, clearing M44497 removes only its own line and
  // leaves the comment.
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

}  // namespace
