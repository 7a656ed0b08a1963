// The ini readers, the interval rounding and the settings' precedence.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "startup/settings.hpp"
#include "startup/startup.hpp"
#include "tests/support/run.hpp"

namespace {

// A fresh settings state with the ini file in a temporary directory.
class IniTest : public testing::Test {
 protected:
  // A test starts with an ini file that exists but is empty. One that wants no file at all has to
  // ask for it with use_ini("", false).
  void SetUp() override { use_ini(""); }

  // Puts the global settings back to their unset state and points them at this test's own file.
  // Because of the reset, a test calls this before parse: options parsed earlier would be lost. It
  // may be called again within a test to start the next case.
  void use_ini(const std::string& content, bool create = true) {
    reset_settings();
    settings.threads[1] = 128;  // as in a fresh process
    std::string path = dir.file("Prymora.ini");
    // The length must be strictly below the buffer size to leave room for the terminator.
    // Otherwise snprintf would cut the path silently and the reader would look for a different
    // file. The assertion returns from this helper only, not from the calling test.
    ASSERT_LT(path.size(), size_t(setting_text_size));
    snprintf(settings.ini_file, sizeof settings.ini_file, "%s", path.c_str());
    // Without this, the file written by SetUp or by the previous case would still be there when
    // create is false.
    remove(path.c_str());
    if (create) dir.write("Prymora.ini", content);
  }

  // Feeds options through the real command line parser, with a program name in front as argv[0].
  // The pointers in argv refer to the strings in words, so words must not change once they are
  // taken. The five local results are dropped, as these tests look only at what the parser leaves
  // in the global settings.
  void parse(std::vector<std::string> words) {
    words.insert(words.begin(), "Prymora");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    int exponent = -1, start = 0, end = 0, passes = 0, mode = -1;
    parse_args(static_cast<int>(words.size()), argv.data(), &exponent, &start, &end, &passes, &mode);
  }

  // Runs read_ini_settings and returns what it printed on the two streams.
  void read_settings() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read_ini_settings();
    fflush(stdout);
    fflush(stderr);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }

  // A fresh fixture object is built for each test, so the directory is not shared between tests.
  // The two strings hold the output of the latest read_settings call only.
  TempDir dir;
  std::string out, err;
};

// A line counts only if it begins with the exact key directly followed by '='. A matching line
// without a number is passed over and the search goes on, so "abc" followed by 200 gives 200. The
// number may have leading spaces and a sign, ends at the first other character, and is held to the
// int limits when it is too large.
TEST_F(IniTest, IntReaderTakesTheFirstUsableLineOfTheKey) {
  struct Case {
    const char* content;
    const char* key;
    int found;
    int value;
  };
  const Case cases[] = {
      {"Polite=1\nPolite=0\n", "Polite", 1, 1},
      {"PoliteValue=5\n", "Polite", 0, -7},
      {"polite=1\n", "Polite", 0, -7},
      {"Polite =1\n", "Polite", 0, -7},
      {" Polite=1\n", "Polite", 0, -7},
      {"# Polite=1\n", "Polite", 0, -7},
      {"ErrorIterations=abc\nErrorIterations=200\n", "ErrorIterations", 1, 200},
      {"ErrorIterations=\nErrorIterations=300\n", "ErrorIterations", 1, 300},
      {"Other=1\r\nPolite=7\r\n", "Polite", 1, 7},
      {"Polite=  -12abc\n", "Polite", 1, -12},
      {"Polite=+3\n", "Polite", 1, 3},
      {"Polite=99999999999\n", "Polite", 1, INT_MAX},
      {"Polite=-99999999999\n", "Polite", 1, INT_MIN},
      {"\n\nPolite=3", "Polite", 1, 3},  // last line without a line feed
      {"", "Polite", 0, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    use_ini(c.content);
    // Neither a default nor a value in the table, so an output left unwritten would show up in the
    // comparison.
    int value = 12345;
    EXPECT_EQ(ini_get_int(c.key, &value, -7), c.found);
    EXPECT_EQ(value, c.value);
  }
  // A missing file gives the same answer as a missing key: 0, with the default stored.
  use_ini("", false);
  int value = 12345;
  EXPECT_EQ(ini_get_int("Polite", &value, -7), 0);
  EXPECT_EQ(value, -7);
}

// Both numbers must be on the same line with white space between them; with a comma or a single
// number the line is passed over and a later one may still match.
TEST_F(IniTest, ThreadsReaderNeedsTwoNumbers) {
  struct Case {
    const char* content;
    int found;
    int square, splice;
  };
  const Case cases[] = {
      {"Threads=512\n", 0, 256, 99},
      {"Threads=512 64\n", 1, 512, 64},
      {"Threads=  512\t 64 trailing\r\n", 1, 512, 64},
      {"Threads=512\nThreads=64 32\n", 1, 64, 32},
      {"Threads=512,64\n", 0, 256, 99},
      {"Threads=x 64\n", 0, 256, 99},
      {"", 0, 256, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    use_ini(c.content);
    // The two outputs behave differently on failure. The first is overwritten with 256, which is
    // why it starts at -1, while the second keeps what the caller put there, here 99.
    int square = -1, splice = 99;
    EXPECT_EQ(ini_get_threads(&square, &splice), c.found);
    EXPECT_EQ(square, c.square);
    EXPECT_EQ(splice, c.splice);
  }
}

TEST_F(IniTest, StringReaderDropsOnlyTheLineEnding) {
  struct Case {
    std::string content;
    int found;
    std::string value;
  };
  // Longer than one piece of 190 characters. "WorkFile=" takes 9 of the first piece, which leaves
  // 181 for the value; the other 19 x's arrive in the next piece, where no key is found.
  const std::string padding(200, 'x');
  const std::vector<Case> cases = {
      {"WorkFile=a.txt\n", 1, "a.txt"},
      {"WorkFile=\n", 0, "dflt"},
      {"WorkFile=\r\n", 0, "dflt"},
      {"WorkFile=\r\nWorkFile=b\r\n", 1, "b"},
      {"WorkFile= a b \r\n", 1, " a b "},
      {"WorkFile=abc", 1, "abc"},
      {"WorkFile=a\rb\n", 1, "a\rb"},
      {"workfile=a\n", 0, "dflt"},
      // A long line comes in pieces of 190 characters: the value is what its first holds.
      {"WorkFile=" + padding + "\n", 1, padding.substr(0, 190 - 9)},
      // ... and a later piece is looked at as a line of its own.
      {std::string(190, '#') + "WorkFile=tail\n", 1, "tail"},
      {std::string(189, '#') + "\nWorkFile=next\n", 1, "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    use_ini(c.content);
    char value[setting_text_size];
    EXPECT_EQ(ini_get_string("WorkFile", value, "dflt"), c.found);
    EXPECT_EQ(std::string(value), c.value);
  }
  // A default longer than a setting is cut to fit.
  use_ini("");
  // Of the 300 characters 191 are kept. The return value is still 0, since the text came from the
  // default and not from the file.
  char value[setting_text_size];
  std::string long_default(300, 'd');
  EXPECT_EQ(ini_get_string("WorkFile", value, long_default.c_str()), 0);
  EXPECT_EQ(std::string(value), long_default.substr(0, 191));
}

// The result is the nearest of 1, 2, 5 and 10 times the power of ten, and a value exactly halfway
// goes up. For two digits the halfway points are 15, 35 and 75: 15 gives 20, 25 is still below 35
// and gives 20, 74 gives 50 and 75 gives 100. Zero and negative input give 0.
TEST(RoundTo125, LeadingDigitGoesTo125) {
  struct Case {
    int x, rounded;
  };
  const Case cases[] = {
      {0, 0},         {-5, 0},       {1, 1},        {2, 2},          {3, 2},
      {4, 5},         {5, 5},        {7, 5},        {8, 10},         {9, 10},
      {10, 10},       {15, 20},      {25, 20},      {35, 50},        {74, 50},
      {75, 100},      {150, 200},    {250, 200},    {350, 500},      {30000, 20000},
      {100000, 100000}, {999999999, 1000000000},
      // Beyond the routine's range: limited to its largest result.
      {1000000000, 1000000000}, {1500000000, 1000000000}, {INT_MAX, 1000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_125(c.x), c.rounded) << c.x;
}

// A missing file gives one warning in place of one for each text option, and the texts still get
// their defaults and count as set.
TEST_F(IniTest, NoIniFileGivesDefaultsAndOneWarning) {
  use_ini("", false);
  read_settings();
  EXPECT_EQ(err, "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n");
  EXPECT_EQ(out, "");
  const Settings& s = settings;
  EXPECT_STREQ(s.work_file, "worktodo.txt");
  EXPECT_STREQ(s.results_file, "results.txt");
  EXPECT_STREQ(s.output_string.text, "0");
  EXPECT_STREQ(s.output_header.text, "0");
  EXPECT_TRUE(s.output_string.set && s.output_header.set && s.save_folder.set);
  EXPECT_STREQ(s.save_folder.text, "savefiles");
  EXPECT_EQ(s.output_h_interval, 15);
  EXPECT_EQ(s.polite_flag, 0);
  EXPECT_EQ(s.polite_value, 1);
  EXPECT_EQ(s.sleep_flag, 0);
  EXPECT_EQ(s.sleep_value, 100);
  // These two keep -1 when there is no file. With a file that merely lacks the keys they become 0
  // and 85, as the test of an ini without keys shows.
  EXPECT_EQ(s.roundoff_test_flag, -1);
  EXPECT_EQ(s.error_reset, -1);
  EXPECT_EQ(s.save_all_checkpoints, 0);
  EXPECT_EQ(s.interactive, 0);
  EXPECT_EQ(s.print_device_info, 0);
  EXPECT_EQ(s.device_number, 0);
  EXPECT_EQ(s.checkpoint_iter, 100000);
  EXPECT_EQ(s.report_iter, 10000);
  EXPECT_EQ(s.error_iter, 100);
  EXPECT_EQ(s.error_limit, 40);
  EXPECT_EQ(s.threads[0], 256);
  EXPECT_EQ(s.threads[1], 128);
  EXPECT_EQ(s.big_carry, 0);
  EXPECT_EQ(s.fft_length, 0);
  EXPECT_EQ(s.self_test_mode, -1);
}

// SetUp has left an existing ini file in place, so the single warning shows that the empty name
// given with -i replaced its path.
TEST_F(IniTest, EmptyIniNameCountsAsNoFile) {
  parse({"-i", ""});
  read_settings();
  EXPECT_EQ(err, "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n");
}

// SaveFolder also falls back to its default here, but silently.
TEST_F(IniTest, IniWithoutKeysWarnsForTheFourTexts) {
  use_ini("; nothing here\n");
  read_settings();
  EXPECT_EQ(err,
            "Warning: Couldn't parse ini file option WorkFile; using default \"worktodo.txt\"\n"
            "Warning: Couldn't parse ini file option ResultsFile; using default \"results.txt\"\n"
            "Warning: Couldn't parse ini file option OutputString; using default \"0\"\n"
            "Warning: Couldn't parse ini file option OutputHeader; using default \"0\"\n");
  EXPECT_EQ(out, "");
  // A missing key in an existing file does not give the same value as a missing file: this
  // interval is 0 here and 15 there.
  EXPECT_EQ(settings.output_h_interval, 0);
  EXPECT_EQ(settings.roundoff_test_flag, 0);
  EXPECT_EQ(settings.error_reset, 85);
  EXPECT_STREQ(settings.save_folder.text, "savefiles");
}

// The values checked here differ from the fallbacks, apart from RoundoffTest, so a key that was
// not read would be noticed. The intervals already have the form k*10^m, which keeps the output
// empty. 4M is 4 * 1048576 = 4194304.
TEST_F(IniTest, EveryKeyIsRead) {
  use_ini(
      "SaveAllCheckpoints=1\nInteractive=1\nRoundoffTest=0\nPrintDeviceInfo=1\nPolite=1\n"
      "PoliteValue=20\nSleep=1\nSleepValue=500\nDeviceNumber=0\nCheckpointIterations=50000\n"
      "ReportIterations=2000\nErrorIterations=10\nErrorLimit=35\nErrorReset=70\nThreads=512 256\n"
      "BigCarry=1\nFFTLength=4M\nWorkFile=todo.txt\nResultsFile=res.txt\nOutputString=%p %i\n"
      "OutputHeader=Head line\nOutputHInterval=20\nSaveFolder=keep\n");
  read_settings();
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
  const Settings& s = settings;
  EXPECT_EQ(s.save_all_checkpoints, 1);
  EXPECT_EQ(s.interactive, 1);
  EXPECT_EQ(s.roundoff_test_flag, 0);
  EXPECT_EQ(s.print_device_info, 1);
  EXPECT_EQ(s.polite_flag, 1);
  EXPECT_EQ(s.polite_value, 20);
  EXPECT_EQ(s.sleep_flag, 1);
  EXPECT_EQ(s.sleep_value, 500);
  EXPECT_EQ(s.checkpoint_iter, 50000);
  EXPECT_EQ(s.report_iter, 2000);
  EXPECT_EQ(s.error_iter, 10);
  EXPECT_EQ(s.error_limit, 35);
  EXPECT_EQ(s.error_reset, 70);
  EXPECT_EQ(s.threads[0], 512);
  EXPECT_EQ(s.threads[1], 256);
  EXPECT_EQ(s.big_carry, 1);
  EXPECT_EQ(s.fft_length, 4194304);
  EXPECT_STREQ(s.work_file, "todo.txt");
  EXPECT_STREQ(s.results_file, "res.txt");
  EXPECT_STREQ(s.output_string.text, "%p %i");
  EXPECT_STREQ(s.output_header.text, "Head line");
  EXPECT_EQ(s.output_h_interval, 20);
  EXPECT_STREQ(s.save_folder.text, "keep");
}

// The order is that of a real start: options are parsed first, then the ini file fills in what
// they left unset. The file holds 0 for SaveAllCheckpoints, Interactive and Polite, so the ones
// expected below can only come from the options. "-polite 5" sets both the flag and the value.
TEST_F(IniTest, CommandLineBeatsIniFile) {
  use_ini(
      "DeviceNumber=0\nThreads=512 256\nBigCarry=1\nFFTLength=4M\nSaveFolder=ini\nSaveAllCheckpoints=0\n"
      "ErrorLimit=10\nInteractive=0\nPolite=0\nPoliteValue=7\nWorkFile=ini.txt\n");
  parse({"-d", "1", "-threads", "64", "32", "-f", "8K", "-s", "cmd", "-e", "20", "-k", "-polite", "5",
         "cmd.txt"});
  read_settings();
  const Settings& s = settings;
  EXPECT_EQ(s.device_number, 1);
  EXPECT_EQ(s.threads[0], 64);
  EXPECT_EQ(s.threads[1], 32);
  EXPECT_EQ(s.big_carry, 0);  // not read when the thread counts came from the command line
  EXPECT_EQ(s.fft_length, 8192);
  EXPECT_STREQ(s.save_folder.text, "cmd");
  EXPECT_EQ(s.save_all_checkpoints, 1);
  EXPECT_EQ(s.error_limit, 20);
  EXPECT_EQ(s.interactive, 1);
  EXPECT_EQ(s.polite_flag, 1);
  EXPECT_EQ(s.polite_value, 5);
  EXPECT_STREQ(s.work_file, "cmd.txt");
}

// 150 lies exactly halfway between 100 and 200 and goes up, while 25000 is below the halfway point
// of 35000 and goes down to 20000.
TEST_F(IniTest, IntervalsAreRoundedWithANotice) {
  use_ini("CheckpointIterations=30000\nReportIterations=25000\nErrorIterations=150\nSleepValue=300\n");
  read_settings();
  EXPECT_EQ(out,
            "CheckpointIterations = 30000 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 20000.\n"
            "ReportIterations = 25000 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 20000.\n"
            "ErrorIterations = 150 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 200.\n"
            "sleep value = 300 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 200.\n");
  EXPECT_EQ(settings.checkpoint_iter, 20000);
  EXPECT_EQ(settings.report_iter, 20000);
  EXPECT_EQ(settings.error_iter, 200);
  EXPECT_EQ(settings.sleep_value, 200);

  // Values from the command line are rounded too, even with no ini file. 2000000000 already has
  // the form 2*10^9 but is beyond the largest result, so it is reduced with a notice as well.
  use_ini("", false);
  parse({"-c", "15", "-x", "2000000000"});
  read_settings();
  EXPECT_EQ(out,
            "CheckpointIterations = 15 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 20.\n"
            "ReportIterations = 2000000000 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 1000000000.\n");
  EXPECT_EQ(settings.checkpoint_iter, 20);
  EXPECT_EQ(settings.report_iter, 1000000000);
}

TEST_F(IniTest, ZeroIntervalsTakeTheirDefaults) {
  // The driver and the engine divide by these.
  use_ini("CheckpointIterations=0\nReportIterations=0\nErrorIterations=0\nPolite=1\nPoliteValue=0\n");
  // The zeros are replaced before any notice is due: rounding 0 would give 0 again, and the empty
  // output shows that the change is silent.
  read_settings();
  EXPECT_EQ(out, "");
  EXPECT_EQ(settings.checkpoint_iter, 100000);
  EXPECT_EQ(settings.report_iter, 10000);
  EXPECT_EQ(settings.error_iter, 100);
  EXPECT_EQ(settings.polite_flag, 1);
  EXPECT_EQ(settings.polite_value, 1);
}

// A negative number stands for "not set", so ErrorLimit=-5 gives the default 40 and is not clamped
// to 1, and OutputHInterval gets 15, not the 0 of an absent key. RoundoffTest is the exception and
// keeps its -2.
TEST_F(IniTest, NegativeValuesCountAsUnset) {
  use_ini("CheckpointIterations=-5\nErrorLimit=-5\nOutputHInterval=-3\nRoundoffTest=-2\nDeviceNumber=-1\n");
  read_settings();
  EXPECT_EQ(settings.checkpoint_iter, 100000);
  EXPECT_EQ(settings.error_limit, 40);
  EXPECT_EQ(settings.output_h_interval, 15);
  EXPECT_EQ(settings.roundoff_test_flag, -2);
  EXPECT_EQ(settings.device_number, 0);
}

// The accepted range is 1 to 47. Zero is a real value here and is raised to 1; it does not select
// the default 40.
TEST_F(IniTest, ErrorLimitIsClamped) {
  struct Case {
    const char* content;
    int limit;
  };
  const Case cases[] = {{"ErrorLimit=60\n", 47}, {"ErrorLimit=0\n", 1}, {"ErrorLimit=47\n", 47},
                        {"ErrorLimit=1\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    use_ini(c.content);
    read_settings();
    EXPECT_EQ(settings.error_limit, c.limit);
  }
}

// Above 100 the running maximum error would grow at every progress line until no error
// is seen: such a value is lowered to 100 with a notice; the rest stay as read.
TEST_F(IniTest, ErrorResetAboveAHundredIsLowered) {
  struct Case {
    const char* content;
    int reset;
    const char* notice;
  };
  const Case cases[] = {
      {"ErrorReset=101\n", 100, "ErrorReset = 101 from Prymora.ini must be at most 100.\nChanging to 100.\n"},
      {"ErrorReset=2147483647\n", 100,
       "ErrorReset = 2147483647 from Prymora.ini must be at most 100.\nChanging to 100.\n"},
      {"ErrorReset=100\n", 100, ""},
      {"ErrorReset=0\n", 0, ""},
      {"ErrorReset=-7\n", -7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    use_ini(c.content);
    read_settings();
    EXPECT_EQ(settings.error_reset, c.reset);
    EXPECT_EQ(out, c.notice);
  }
}

// The 256 is stored by the reader when it finds no usable line. The 128 is the value use_ini put
// there, which the reader leaves alone.
TEST_F(IniTest, ThreadsLineWithOneNumberKeepsTheDefaults) {
  use_ini("Threads=512\n");
  read_settings();
  EXPECT_EQ(settings.threads[0], 256);
  EXPECT_EQ(settings.threads[1], 128);
}

// An empty value counts as no value, with either line ending. A single character such as "x" is
// enough to be accepted without a warning.
TEST_F(IniTest, EmptyTextValuesFallBackWithWarnings) {
  use_ini("WorkFile=\nResultsFile=\r\nOutputString=\nOutputHeader=x\nSaveFolder=\n");
  read_settings();
  EXPECT_EQ(err,
            "Warning: Couldn't parse ini file option WorkFile; using default \"worktodo.txt\"\n"
            "Warning: Couldn't parse ini file option ResultsFile; using default \"results.txt\"\n"
            "Warning: Couldn't parse ini file option OutputString; using default \"0\"\n");
  EXPECT_STREQ(settings.work_file, "worktodo.txt");
  EXPECT_STREQ(settings.results_file, "results.txt");
  EXPECT_STREQ(settings.output_string.text, "0");
  EXPECT_STREQ(settings.output_header.text, "x");
  EXPECT_STREQ(settings.save_folder.text, "savefiles");
}

TEST_F(IniTest, CrLfFileReadsLikeLfFile) {
  const std::string lf = "Polite=1\nThreads=64 32\nWorkFile=w.txt\nCheckpointIterations=200\nSaveFolder=sf";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  use_ini(lf);
  read_settings();
  // This has to be a copy, because the next use_ini resets the global settings.
  const Settings from_lf = settings;
  use_ini(crlf);
  read_settings();
  EXPECT_EQ(settings.polite_flag, from_lf.polite_flag);
  EXPECT_EQ(settings.threads[0], 64);
  EXPECT_EQ(settings.threads[1], 32);
  EXPECT_STREQ(settings.work_file, from_lf.work_file);
  EXPECT_STREQ(settings.work_file, "w.txt");
  EXPECT_EQ(settings.checkpoint_iter, 200);
  EXPECT_STREQ(settings.save_folder.text, "sf");  // last line without a line feed
}

TEST_F(IniTest, FftLengthKey) {
  use_ini("FFTLength=\nFFTLength=4M\n");
  read_settings();
  EXPECT_EQ(settings.fft_length, 4194304);
  use_ini("FFTLength=4X\n");
  // A bad length ends the process with status 2, so the reader runs in the child process of the
  // death test. It is called directly, without the capturing helper, so that the message reaches
  // the stderr that the death test matches.
  EXPECT_EXIT(read_ini_settings(), testing::ExitedWithCode(2), "can't parse fft length \"4X\"");
  // With -f the key is not read, so a bad one does no harm.
  use_ini("FFTLength=4X\n");
  parse({"-f", "2K"});
  read_settings();
  EXPECT_EQ(settings.fft_length, 2048);
}

}  // namespace
