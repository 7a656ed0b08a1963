// The work file: the line grammar, the exponent check, handing out the next assignment,
// and removing a finished one without ever losing or truncating the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "startup/settings.hpp"
#include "tests/support/run.hpp"
#include "workfile/workfile.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Each test works in a fresh directory of its own, with the default work-file name.
class WorkFile : public testing::Test {
 protected:
  void SetUp() override {
    snprintf(settings.work_file, sizeof settings.work_file, "worktodo.txt");
    settings.fft_length = 0;
    settings.assignment_key[0] = '\0';
  }

  // What one call printed on the two streams.
  struct Printed {
    int result;
    std::string out;
    std::string err;
  };
  template <class Call>
  static Printed printed(Call call) {
    CaptureStdout();
    CaptureStderr();
    int result = call();
    std::string out = GetCapturedStdout();
    return {result, out, GetCapturedStderr()};
  }

  static bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
};

// Makes a folder from the mkdtemp template; true when it lies on another file system than
// the working folder (else it is removed again).
bool folder_on_another_file_system(char* name_template) {
  struct stat here, there;
  if (!mkdtemp(name_template)) return false;
  if (stat(".", &here) == 0 && stat(name_template, &there) == 0 && here.st_dev != there.st_dev) return true;
  rmdir(name_template);
  return false;
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  const bool written = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && written;
}

// Every line of text through parse_work_line: its code and the text it handed back.
struct Parsed {
  int code;
  Assignment a;
  std::string line;
};

std::vector<Parsed> parse_all(const std::string& text) {
  std::vector<Parsed> lines;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  for (;;) {
    Parsed p;
    char line[work_line_size];
    memset(line, 'z', sizeof line);
    p.code = parse_work_line(f, &p.a, line);
    p.line = std::string(line, p.a.length);
    EXPECT_EQ(line[p.a.length], '\0');
    lines.push_back(p);
    if (p.code == work_line_end_of_file) break;
  }
  fclose(f);
  return lines;
}

TEST(WorkLine, GrammarAndCodes) {
  struct Case {
    std::string line;
    int code;
    unsigned exponent = 0;  // compared for code 0 only
    int fft_length = 0;
    std::string aid = "";
  };
  const std::vector<Case> cases = {
      {"test=57885161", 0, 57885161},
      {" \t TEST=57885161", 0, 57885161},
      {"doubleCHECK=  57885161", 0, 57885161},
      {"Test =57885161", 3},
      {"Tests=57885161", 3},
      {"DoubleCheck57885161", 3},
      {"/ not a comment", 3},
      {"\\ not a comment", 3},
      {"Test=", 4},
      {"Test=,57885161", 4},
      {"Test=57885161,", 4},
      {"Test=57885161,,1", 4},
      {"Test=xyz", 4},
      {"Test=1,2,3,4,5,57885161", 4},
      {"Test=1,2,3,4,57885161", 0, 57885161},
      {"Test=57885161,3136 K", 4},
      {"Test=57885161,K", 4},
      {"Test=57885161,junk", 4},  // the k of junk asks for a length
      {"Test=M57885161", 4},      // a leading M is a suffix without its number
      {"Test=57885161,1K", 5},
      {"Test=57885161,4K", 0, 57885161, 4096},
      {"Test=57885161,+4k", 0, 57885161, 4096},
      {"Test=57885161,3136K", 0, 57885161, 3211264},
      {"Test=57885161,2M", 0, 57885161, 2097152},
      {"Test=57885161,0K", 0, 57885161, 0},
      {"Test=57885161,-4K", 5},
      {"Test=57885161,2048M", 5},
      {"Test=57885161,4194304K", 5},
      {"Test=57885161,99999999999999999999K", 5},
      {"Test=4096K", 5},
      {"Test=4K,57885161,8K", 0, 57885161, 8192},  // a later length replaces an earlier one
      {"Test=99", 5},
      {"Test=100", 0, 100},
      {"Test=2147483647", 0, 2147483647u},
      {"Test=2147483648", 5},
      {"Test=-5,57885161", 5},
      {"Test=57885161xyz", 0, 57885161},
      {"Test=57885161 # 3136K, 4096K", 0, 57885161},
      {"Test=57885161 // 3136K, , , , ,", 0, 57885161},
      {"Test=57885161 \\\\ 3136K, , , , ,", 0, 57885161},
      {"Test=57885161 \\ 3136K", 4},  // one backslash starts no comment
      {"DoubleCheck=30402457,70,1,N/A// later", 0, 30402457, 0, "N/A"},
      {"DoubleCheck=N/A,30402457,70,1", 0, 30402457, 0, "N/A"},
      {"Test=0123456789ABCDEF0123456789ABCDEF,57885161", 0, 57885161, 0, "0123456789ABCDEF0123456789ABCDEF"},
      {"Test=  AID 1 \t,57885161", 0, 57885161, 0, "AID 1 \t"},
      {"Test=57885161,first-aid,second-aid", 0, 57885161, 0, "second-aid"},
      {"Test=12abc", 5},  // the field is an AID, so there is no exponent
      {"", 6},
      {" \t\v\f", 6},
      {"# comment", 7},
      {"  // comment", 7},
      {"\\\\ comment", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Parsed> p = parse_all(c.line + "\n");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].code, c.code);
    EXPECT_EQ(p[0].line, c.line);
    if (c.code == 0) {
      EXPECT_EQ(p[0].a.exponent, c.exponent);
      EXPECT_EQ(p[0].a.fft_length, c.fft_length);
      EXPECT_STREQ(p[0].a.aid, c.aid.c_str());
    }
    EXPECT_EQ(p[1].code, work_line_end_of_file);
  }
}

TEST(WorkLine, LineLengthsLineEndsAndBinaryBytes) {
  const std::string line190 = "Test=9689 #" + std::string(179, '-');
  ASSERT_EQ(line190.size(), 190u);
  const std::string line191 = line190 + "2";

  // 190 characters fit; 191 come back as a too-long piece, and the line feed after them
  // as a blank line of its own.
  std::vector<Parsed> p = parse_all(line190 + "\n" + line191 + "\nTest=9941");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].code, work_line_valid);
  EXPECT_EQ(p[0].line, line190);
  EXPECT_EQ(p[1].code, work_line_too_long);
  EXPECT_EQ(p[1].line, line191);
  EXPECT_EQ(p[2].code, work_line_blank);
  EXPECT_EQ(p[3].code, work_line_valid);  // no line end at the end of the file
  EXPECT_EQ(p[3].a.exponent, 9941u);
  EXPECT_EQ(p[4].code, work_line_end_of_file);

  // A longer line comes in pieces, each parsed as a line of its own.
  p = parse_all(std::string(191, 'x') + "Test=9941,4K\n");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].code, work_line_too_long);
  EXPECT_EQ(p[1].code, work_line_valid);
  EXPECT_EQ(p[1].a.fft_length, 4096);

  // CR LF is a line end, also where the buffer fills up between the two; the CR never
  // reaches the AID (and with it the results file).
  p = parse_all("Test=9689,ABC\r\n" + line190 + "\r\n# c\n");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].code, work_line_valid);
  EXPECT_STREQ(p[0].a.aid, "ABC");
  EXPECT_TRUE(p[0].a.crlf);
  EXPECT_EQ(p[1].code, work_line_valid);
  EXPECT_EQ(p[1].line, line190);
  EXPECT_TRUE(p[1].a.crlf);
  EXPECT_EQ(p[2].code, work_line_comment);
  EXPECT_FALSE(p[2].a.crlf);

  // A NUL byte ends the text that is parsed, but the line keeps its length.
  const std::string with_nul("Test=9689\0,junk\n", 16);
  p = parse_all(with_nul + "\xff\xfe\x01\x80Test=1\n");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].code, work_line_valid);
  EXPECT_EQ(p[0].a.length, 15);
  EXPECT_EQ(p[0].line, with_nul.substr(0, 15));
  EXPECT_EQ(p[1].code, work_line_not_assignment);
}

TEST_F(WorkFile, CheckAssignment) {
  const std::string small = "Warning: exponents < 7500 are not supported!\n";
  const std::string not_prime = "Warning: exponent is not prime!\n";
  auto bad_length = [](int n) {
    return "Warning: FFT length " + std::to_string(n) +
           " is invalid, it must be a multiple of 1024. See Prymora.ini for more details about good lengths.\n";
  };
  struct Case {
    int exponent;
    int fft_length;
    int result;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {7499, 0, 0, small},  // prime, but too small
      {-5, 0, 0, small},
      {7499, 1000, 0, small},  // the exponent is judged first
      {7507, 1000, 0, bad_length(1000)},
      {7508, 1000, 0, bad_length(1000)},  // the length before primality
      {7500, 0, -1, not_prime},
      {7507, 0, 1, ""},
      {7507, 4096, 1, ""},
      {57885161, 3211264, 1, ""},
      {57885163, 0, -1, not_prime},
      {46337 * 46337, 0, -1, not_prime},  // the divisor whose square is the exponent
      {46327 * 46337, 0, -1, not_prime},
      {2147483647, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.exponent) + " " + std::to_string(c.fft_length));
    Printed p = printed([&] { return check_assignment(c.exponent, c.fft_length); });
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, c.warning);
  }
}

TEST_F(WorkFile, NextAssignmentSkipsAndReportsWhatItCannotUse) {
  const std::string long_line(191, 'L');
  dir_.write("worktodo.txt",
             "# header\n"
             "\n"
             "Test=57885163\n"
             "Test=9689,3136 K\n"
             "Test=7499\n"
             "Tset=9689\n" +
                 long_line +
                 "\n"
                 "Test=4096,9690,1\n"  // 4096 is a number, not a length: the largest is the exponent
                 "DoubleCheck=0123abcd,9941,4K // first valid\n"
                 "Test=11213\n");
  settings.fft_length = 1024;
  int exponent = -1;
  Printed p = printed([&] { return get_next_assignment(&exponent); });
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(exponent, 9941);
  EXPECT_EQ(settings.fft_length, 4096);
  EXPECT_STREQ(settings.assignment_key, "0123abcd");
  const std::string in = "\" in \"worktodo.txt\". Reason: ";
  EXPECT_EQ(p.err,
            "Warning: exponent is not prime!\n"
            "Warning: ignoring line 3: \"Test=57885163" + in +
                "Warning: ignoring line 4: \"Test=9689,3136 K" + in +
                "Warning: exponents < 7500 are not supported!\n"
                "Warning: ignoring line 5: \"Test=7499" + in +
                "Warning: ignoring line 6: \"Tset=9689" + in +
                "Warning: ignoring line 7: \"" + long_line + in +
                "Warning: exponent is not prime!\n"
                "Warning: ignoring line 9: \"Test=4096,9690,1" + in);
  EXPECT_EQ(p.out,
            "invalid data.\n"
            "invalid format.\n"
            "invalid data.\n"
            "doesn't begin with Test= or DoubleCheck=.\n"
            "line is too long.\n"
            "invalid data.\n");

  // Without a length on the line the requested one stays; a line without an AID leaves
  // the key empty.
  dir_.write("worktodo.txt", "Test=11213\n");
  settings.fft_length = 1024;
  p = printed([&] { return get_next_assignment(&exponent); });
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(exponent, 11213);
  EXPECT_EQ(settings.fft_length, 1024);
  EXPECT_STREQ(settings.assignment_key, "");
  EXPECT_EQ(p.err, "");
}

TEST_F(WorkFile, NoAssignmentOrNoWorkFile) {
  int exponent = 7;
  dir_.write("worktodo.txt", "# nothing to do\n\nTest=100\n");
  Printed p = printed([&] { return get_next_assignment(&exponent); });
  EXPECT_EQ(p.result, 2);
  EXPECT_EQ(p.err,
            "Warning: exponents < 7500 are not supported!\n"
            "Warning: ignoring line 3: \"Test=100\" in \"worktodo.txt\". Reason: "
            "No valid assignment found.\n\n");
  EXPECT_EQ(p.out, "invalid data.\n");

  dir_.write("worktodo.txt", "");
  p = printed([&] { return get_next_assignment(&exponent); });
  EXPECT_EQ(p.result, 2);
  EXPECT_EQ(p.err, "No valid assignment found.\n\n");

  snprintf(settings.work_file, sizeof settings.work_file, "missing.txt");
  p = printed([&] { return get_next_assignment(&exponent); });
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.err, "Can't open workfile missing.txt\n\n");
  p = printed([&] { return clear_assignment(9689); });
  EXPECT_EQ(p.result, 3);
  EXPECT_EQ(p.err, "Can't open workfile missing.txt\n\n");

  // A work file that opens but cannot be read is no empty work file.
  ASSERT_EQ(mkdir("folder", 0755), 0);
  snprintf(settings.work_file, sizeof settings.work_file, "folder");
  p = printed([&] { return get_next_assignment(&exponent); });
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.err, "Can't read workfile folder\n\n");
  p = printed([&] { return clear_assignment(9689); });
  EXPECT_EQ(p.result, 3);
  EXPECT_EQ(p.err, "Can't read workfile folder\n\n");
  EXPECT_FALSE(exists(temporary_work_file));
  EXPECT_EQ(exponent, 7);
}

TEST_F(WorkFile, ClearingTakesTheLinesThatBelongToTheAssignment) {
  const std::string long_line = std::string(250, 'c') + " long comment";
  const std::string piece(191, 'x');
  struct Case {
    std::string name;
    std::string before;
    unsigned exponent;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"back to the last other assignment",
       "Test=10007\n# about 10009\n\nTest=10009\n# after it\n", 10009, "Test=10007\n# after it\n"},
      {"after the first blank line when no assignment is above",
       "# first\n\n# about 10009\nTest=10009\n", 10009, "# first\n\n"},
      {"only the line without blank line or assignment above",
       "# a\n# b\nTest=10009\n# c\n", 10009, "# a\n# b\n# c\n"},
      {"malformed lines above go too",
       "Test=10007\nTest=bad\n\n# c\nTest=10009,4K\nTest=10011\n", 10009, "Test=10007\nTest=10011\n"},
      {"a rejected assignment counts as an assignment",
       "# x\n\nTest=10001\n# y\nTest=10009\n", 10009, "# x\n\nTest=10001\n"},
      {"only the first of two with the exponent",
       "Test=10009,N/A\n\n# next\nTest=10009,ABC\n", 10009, "\n# next\nTest=10009,ABC\n"},
      {"CR LF stays", "Test=10007\r\n# c\r\nTest=10009\r\n# after\r\n\r\n", 10009, "Test=10007\r\n# after\r\n\r\n"},
      {"the last line gets its line end", "Test=10009\n# last", 10009, "# last\n"},
      {"NUL bytes stay", std::string("Test=10009\n#x\0y\n", 16), 10009, std::string("#x\0y\n", 5)},
      {"long lines stay whole",
       long_line + "\nTest=10007\nTest=10009\n" + long_line + "\n" + piece + "\n# end\n", 10009,
       long_line + "\nTest=10007\n" + long_line + "\n" + piece + "\n# end\n"},
      {"the piece before a finished assignment ends its line",
       piece + "Test=10009\nTest=10007\n", 10009, piece + "\nTest=10007\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("worktodo.txt", c.before);
    Printed p = printed([&] { return clear_assignment(c.exponent); });
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out + p.err, "");
    EXPECT_EQ(dir_.read("worktodo.txt"), c.after);
    EXPECT_FALSE(exists(temporary_work_file));
  }
}

TEST_F(WorkFile, RewritesKeepOverlongLinesAndLargeFiles) {
  // Each clearing rewrites the file; a line too long for the buffer must not gain a
  // blank line (or be split further) every time.
  const std::string long_line = std::string(400, '#');
  std::string text = long_line + "\n";
  for (int i = 0; i < 5000; i++) text += "# filler line " + std::to_string(i) + "\n";
  text += "Test=10007\nTest=10009\nTest=10037\n";
  dir_.write("worktodo.txt", text);
  int exponent = 0;
  for (int expected : {10007, 10009, 10037}) {
    Printed p = printed([&] { return get_next_assignment(&exponent); });
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(exponent, expected);
    EXPECT_EQ(p.err, "Warning: ignoring line 1: \"" + long_line.substr(0, 191) +
                         "\" in \"worktodo.txt\". Reason: Warning: ignoring line 2: \"" + long_line.substr(191, 191) +
                         "\" in \"worktodo.txt\". Reason: ");
    EXPECT_EQ(p.out, "line is too long.\nline is too long.\n");
    ASSERT_EQ(clear_assignment(exponent), 0);
  }
  EXPECT_EQ(dir_.read("worktodo.txt"), text.substr(0, text.size() - 33));
}

TEST_F(WorkFile, TheSameExponentTwiceIsHandedOutTwice) {
  dir_.write("worktodo.txt", "Test=10007,AAA1\nTest=10009\nTest=10007,AAA2\n");
  std::vector<std::string> handed_out;
  int exponent = 0;
  while (printed([&] { return get_next_assignment(&exponent); }).result == 0) {
    handed_out.push_back(std::to_string(exponent) + " " + settings.assignment_key);
    settings.assignment_key[0] = '\0';
    ASSERT_EQ(clear_assignment(exponent), 0);
  }
  EXPECT_EQ(handed_out, (std::vector<std::string>{"10007 AAA1", "10009 ", "10007 AAA2"}));
  EXPECT_EQ(dir_.read("worktodo.txt"), "");
}

TEST_F(WorkFile, AssignmentNotFoundLeavesTheWorkFile) {
  const std::string text = "# Test=10009\nTest=10007\nTest=100090\n";
  dir_.write("worktodo.txt", text);
  Printed p = printed([&] { return clear_assignment(10009); });
  EXPECT_EQ(p.result, 5);
  EXPECT_EQ(p.err, "Assignment M10009 completed but not found in workfile\n\n");
  EXPECT_EQ(dir_.read("worktodo.txt"), text);
  EXPECT_FALSE(exists(temporary_work_file));  // it held the same list
}

// The failures of the rewrite, each made to happen for real (also as root): the work
// file must stay as it was, or its new content must be complete in the temporary file.
TEST_F(WorkFile, FailedRewritesNeverLoseTheWorkFile) {
  const std::string text = "# c\nTest=10007\nTest=10009\n";

  // The temporary file cannot be opened: a folder is in its place.
  dir_.write("worktodo.txt", text);
  ASSERT_EQ(mkdir(temporary_work_file, 0755), 0);
  Printed p = printed([&] { return clear_assignment(10009); });
  EXPECT_EQ(p.result, 4);
  EXPECT_EQ(p.err, "Can't open tmp workfile\n\n");
  EXPECT_EQ(dir_.read("worktodo.txt"), text);
  ASSERT_EQ(rmdir(temporary_work_file), 0);

  // The temporary file opens but cannot be written: the file-size limit stops the rewrite
  // of a work file larger than it.
  const std::string large = std::string(8192, '#') + "\n" + text;
  dir_.write("worktodo.txt", large);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit small = {4096, limit.rlim_max};
  void (*disposition)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  p = printed([&] { return clear_assignment(10009); });
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, disposition);
  EXPECT_EQ(p.result, 4);
  EXPECT_EQ(p.err, "Can't write tmp workfile\n\n");
  EXPECT_EQ(dir_.read("worktodo.txt"), large);
  struct stat st;
  EXPECT_NE(lstat(temporary_work_file, &st), 0);
  dir_.write("worktodo.txt", text);

  // A work file named like the temporary file would be emptied by opening the latter.
  snprintf(settings.work_file, sizeof settings.work_file, "./%s", temporary_work_file);
  dir_.write(temporary_work_file, text);
  p = printed([&] { return clear_assignment(10009); });
  EXPECT_EQ(p.result, 4);
  EXPECT_EQ(p.err, "Can't open tmp workfile\n\n");
  EXPECT_EQ(dir_.read(temporary_work_file), text);
}

// The new list replaces the work file in one rename, so the old one is there until the
// new one takes its place: a rename that cannot happen (the work file lies on another
// file system than the working folder, where the temporary file is written) leaves it
// whole, with the new list in the temporary file.
TEST_F(WorkFile, TheOldWorkFileStaysUntilTheNewOneReplacesIt) {
  char shm_dir[] = "/dev/shm/prymora-workfile-XXXXXX";
  if (!folder_on_another_file_system(shm_dir)) GTEST_SKIP() << "no /dev/shm on another file system";
  const std::string work = std::string(shm_dir) + "/worktodo.txt";
  const std::string text = "Test=10007\nTest=10009\n";
  ASSERT_TRUE(write_file(work, text));
  snprintf(settings.work_file, sizeof settings.work_file, "%s", work.c_str());
  Printed p = printed([&] { return clear_assignment(10007); });
  EXPECT_EQ(p.result, 6);
  EXPECT_EQ(p.err, "Cannot move tmp workfile to regular workfile\n\n");
  EXPECT_EQ(dir_.read(temporary_work_file), "Test=10009\n");
  FILE* f = fopen(work.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char back[64] = {};
  EXPECT_EQ(fread(back, 1, sizeof back - 1, f), text.size());
  fclose(f);
  EXPECT_EQ(back, text);
  remove(work.c_str());
  rmdir(shm_dir);
}

// Whatever sits at the temporary file's name is removed and the file made anew, so
// nothing is written through it: not a link to another file, nor one to a device, nor a
// file left by an earlier run.
TEST_F(WorkFile, TemporaryFileIsAlwaysANewFileOfOurs) {
  struct Case {
    const char* name;
    void (*place)(const TempDir&);  // puts something at the temporary name
  };
  const Case cases[] = {
      {"link to the results file", [](const TempDir&) { symlink("results.txt", temporary_work_file); }},
      {"link to a missing file", [](const TempDir&) { symlink("missing.txt", temporary_work_file); }},
      {"link to a full device", [](const TempDir&) { symlink("/dev/full", temporary_work_file); }},
      {"left by an earlier run", [](const TempDir& d) { d.write(temporary_work_file, "Test=99991\nTest=99989\n"); }},
  };
  const std::string results = "M( 7507 )C, 0x0123456789abcdef, offset = 1, n = 1K, Prymora v2.06\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("results.txt", results);
    dir_.write("worktodo.txt", "Test=10007\nTest=10009\n");
    c.place(dir_);
    Printed p = printed([&] { return clear_assignment(10007); });
    EXPECT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(dir_.read("worktodo.txt"), "Test=10009\n");
    struct stat st;
    ASSERT_EQ(lstat("worktodo.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(lstat(temporary_work_file, &st), 0);
    EXPECT_FALSE(exists("missing.txt"));
    EXPECT_EQ(dir_.read("results.txt"), results);
  }
}

// The work file may hold assignment keys: the new one has the permission bits of the
// one it replaces, plain or as a link's target, whatever the umask.
TEST_F(WorkFile, RewrittenWorkFileKeepsItsPermissions) {
  const mode_t saved_umask = umask(022);
  ASSERT_EQ(symlink("kept.txt", "linked.txt"), 0);
  for (const mode_t mode : {0600, 0640, 0664}) {
    for (const char* name : {"plain.txt", "linked.txt"}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(mode));
      const char* file = std::string(name) == "linked.txt" ? "kept.txt" : name;
      dir_.write(file, "Test=10007\nTest=10009\n");
      ASSERT_EQ(chmod(file, mode), 0);
      snprintf(settings.work_file, sizeof settings.work_file, "%s", name);
      Printed p = printed([&] { return clear_assignment(10007); });
      EXPECT_EQ(p.result, 0) << p.err;
      EXPECT_EQ(dir_.read(file), "Test=10009\n");
      struct stat st;
      ASSERT_EQ(stat(file, &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
    }
  }
  umask(saved_umask);
}

// A linked work file's new list is made beside the link's target: with the target on
// another file system than the working folder, a list made in the working folder could
// not be renamed onto it.
TEST_F(WorkFile, LinkedWorkFileOnAnotherFileSystemIsRewrittenBesideItsTarget) {
  char shm_dir[] = "/dev/shm/prymora-linked-XXXXXX";
  if (!folder_on_another_file_system(shm_dir)) GTEST_SKIP() << "no /dev/shm on another file system";
  const std::string target = std::string(shm_dir) + "/mine.txt";
  ASSERT_TRUE(write_file(target, "Test=10007\nTest=10009\n"));
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), "worktodo.txt"), 0);
  Printed p = printed([&] { return clear_assignment(10007); });
  EXPECT_EQ(p.result, 0) << p.err;
  EXPECT_EQ(dir_.read("worktodo.txt"), "Test=10009\n");
  struct stat st;
  ASSERT_EQ(lstat("worktodo.txt", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(exists(temporary_work_file));
  EXPECT_FALSE(exists(std::string(shm_dir) + "/" + temporary_work_file));
  remove(target.c_str());
  rmdir(shm_dir);
}

// A work file that is a symbolic link stays one: the new list is made beside the link's
// target and replaces the target, also through a chain of links.
TEST_F(WorkFile, LinkedWorkFileStaysALink) {
  ASSERT_EQ(mkdir("lists", 0755), 0);
  dir_.write("lists/real.txt", "Test=10007\nTest=10009\n");
  ASSERT_EQ(symlink("real.txt", "lists/via.txt"), 0);
  ASSERT_EQ(symlink("lists/via.txt", "worktodo.txt"), 0);
  for (const auto& [link, exponent] : {std::pair{"lists/via.txt", 10007u}, std::pair{"worktodo.txt", 10009u}}) {
    SCOPED_TRACE(link);
    snprintf(settings.work_file, sizeof settings.work_file, "%s", link);
    Printed p = printed([&] { return clear_assignment(exponent); });
    EXPECT_EQ(p.result, 0) << p.err;
    struct stat st;
    ASSERT_EQ(lstat(link, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(exists(temporary_work_file));
    EXPECT_FALSE(exists(std::string("lists/") + temporary_work_file));
  }
  EXPECT_EQ(dir_.read("lists/real.txt"), "");
  struct stat st;
  ASSERT_EQ(lstat("lists/via.txt", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
