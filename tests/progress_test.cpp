// Durations, the compiled OutputString format and the progress line with its header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "startup/settings.hpp"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string time_on_stdout(unsigned seconds, int mode) {
  CaptureStdout();
  print_time(seconds, nullptr, mode);
  fflush(stdout);
  return GetCapturedStdout();
}

TEST(PrintTime, FormsByLargestUnitOnStdoutAndRightAlignedInASlot) {
  struct Case {
    unsigned seconds;
    int mode;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0:00"},
      {59, 0, "0:59"},
      {60, 0, "1:00"},
      {3599, 0, "59:59"},
      {3600, 0, "1:00:00"},
      {86399, 2, "23:59:59"},
      {86400, 2, "1:00:00:00"},
      {90061, 0, "25:01:01"},
      {90061, 2, "1:01:01:01"},
      {4294967295u, 0, "1193046:28:15"},
      {4294967295u, 2, "49710:06:28:15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(time_on_stdout(c.seconds, c.mode), c.text);

    char slot[output_slot_size];
    memset(slot, '#', sizeof slot);
    print_time(c.seconds, slot, c.mode);
    std::string expected = std::string(strlen(c.text) < 12 ? 12 - strlen(c.text) : 0, ' ') + c.text;
    EXPECT_EQ(std::string(slot), expected);
    // The longest text fills the 15 bytes a destination is promised, and no more.
    for (size_t i = expected.size() + 1; i < sizeof slot; ++i) EXPECT_EQ(slot[i], '#') << i;
  }
}

// The values of a typical report.
struct Values {
  int q = 100002;
  int n = 5120 * 1024;
  int iteration = 25000;
  int offset = 12345;
  int last_report = 15000;
  float max_err = 0.1875f;
  uint64_t res64 = 0x0123456789abcdefull;
  unsigned interval_seconds = 12;
  uint64_t interval_us = 12500000;
  unsigned eta = 90061;
};

// The progress state as at program start, and the settings restored afterwards.
class Progress : public testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_progress_ = progress;
    progress = ProgressFormat{};
    settings.output_h_interval = -1;  // no header unless a test asks for one
    set_text(settings.output_header, "HEADER");
  }
  void TearDown() override {
    settings = saved_settings_;
    progress = saved_progress_;
  }

  static void set_text(TextSetting& setting, const std::string& text) {
    snprintf(setting.text, sizeof setting.text, "%s", text.c_str());
    setting.set = true;
  }

  static std::vector<int> parse(const std::string& format) {
    set_text(settings.output_string, format);
    parse_output_string();
    std::vector<int> tokens;
    for (int t : progress.tokens) {
      tokens.push_back(t);
      if (t < 0) break;
    }
    return tokens;
  }

  static std::string print(const Values& v = Values()) {
    CaptureStdout();
    print_progress(v.q, v.n, v.iteration, v.offset, v.last_report, v.max_err, v.res64, v.interval_seconds,
                   v.interval_us, v.eta);
    fflush(stdout);
    return GetCapturedStdout();
  }

  static std::string line(const std::string& format, const Values& v = Values()) {
    parse(format);
    return print(v);
  }

  Settings saved_settings_;
  ProgressFormat saved_progress_;
};

TEST_F(Progress, ParserTokenLists) {
  struct Case {
    const char* format;
    std::vector<int> tokens;
  };
  const Case cases[] = {
      {"%i/%p %x3", {12, 30, 8, 31, 25, 2, -1}},
      {"%a%M%D%h%m%s%y%z%p%P%f%F%i%o%r%R%C%T%N%%",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, -1}},
      {"%x0%x1%x2%x3%x4%x5%x6%x9%xa", {25, 6, 25, 4, 25, 3, 25, 2, 25, 1, 25, 0, 25, 0, 25, 0, 25, 0, -1}},
      {"%q3%c2%Q1%d0", {26, 2, 27, 3, 28, 4, 29, 6, -1}},
      {"%x%i", {25, 0, 30, -1}},     // the percent sign is the trim character
      {"%x ms", {25, 0, 30, -1}},    // the blank is consumed
      {"ab%", {30, -1}},             // a final percent sign adds nothing
      {"%i%x", {12, 25, 0, -1}},     // a final trimming letter trims nothing
      {"%Z%i%-%", {12, -1}},         // no field letters
      {"a%ia%ib", {30, 12, 30, 12, 31, -1}},
      {"ab%ia%iabc", {30, 12, 31, 12, 32, -1}},  // a prefix is another text
      {"", {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    progress = ProgressFormat{};
    EXPECT_EQ(parse(c.format), c.tokens);
  }
  progress = ProgressFormat{};
  parse("%i/%p %x3");
  EXPECT_STREQ(progress.slots[30], "/");
  EXPECT_STREQ(progress.slots[31], " ");
  parse("%x ms");
  EXPECT_STREQ(progress.slots[32], "ms");
}

TEST_F(Progress, EveryFieldByteForByte) {
  EXPECT_EQ(line("%p|%P|%f|%F|%i|%o|%r|%R|%C|%T|%N|%%|%x5|%q5|%c5|%Q5|%d5"),
            "   100002|   M100002| 5120K| 5242880|    25000|    12345|0x0123456789abcdef|0x0123456789ABCDEF|"
            "        0:12|  1:01:01:01|Prymora v2.06|%|0.18750|  1.25000|  12.50000| 800.00000|  25.00000\n");
}

TEST_F(Progress, TrimsCutTheirOwnFieldWithoutRounding) {
  Values v;
  v.max_err = 0.1234567f;
  EXPECT_EQ(line("%x0|%x1|%x2|%x3|%x4|%x5", v), "0|0.1|0.12|0.123|0.1234|0.12346\n");
  // q - 2 = 10^7, so the percentage is 12.34567.
  v.q = 10000002;
  v.iteration = 1234567;
  EXPECT_EQ(line("[%d0]", v), "[  12]\n");
  EXPECT_EQ(line("%i/%p %x3", v), "  1234567/ 10000002 0.123\n");
  EXPECT_EQ(line("%x ms", v), "0.12346ms\n");
  EXPECT_EQ(line("%x%i", v), "0.12346i\n");
}

TEST_F(Progress, NonFiniteRatesKeepTheirWordThroughATrim) {
  struct Case {
    int last_report;
    uint64_t interval_us;
    const char* text;
  };
  // Iteration 25000; the fields are [%q5][%Q5][%q2][%Q0].
  const Case cases[] = {
      {25000, 0, "[nan      ][ nan      ][nan   ][ nan]"},
      {25000, 5000000, "[inf      ][   0.00000][inf   ][   0]"},
      {15000, 0, "[  0.00000][ inf      ][  0.00][ inf]"},
      {35000, 0, "[ -0.00000][-inf      ][ -0.00][-inf]"},
      {35000, 5000000, "[ -0.50000][-2000.00000][ -0.50][-2000]"},
  };
  for (const Case& c : cases) {
    Values v;
    v.last_report = c.last_report;
    v.interval_us = c.interval_us;
    EXPECT_EQ(line("[%q5][%Q5][%q2][%Q0]", v), std::string(c.text) + "\n") << c.last_report << " " << c.interval_us;
  }
}

TEST_F(Progress, DateAndTimeFieldsFromTheLocalClock) {
  const std::string text = line("%a|%M|%D|%h%m%s|%y|%z");
  const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun)\\|(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\\|"
      "[0-3][0-9]\\|[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\|[0-9][0-9]\\|[A-Za-z0-9+-]+\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(Progress, LiteralSlotsAreSharedAndRunOut) {
  // Twenty different texts take slots 30 to 49.
  std::string format;
  for (int i = 0; i < 20; ++i) format += "<" + std::to_string(i) + ">%i";
  std::vector<int> tokens = parse(format);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tokens[2 * i], 30 + i);

  // A later parse finds the old texts in their slots; a new one has no room and is dropped.
  EXPECT_EQ(parse("<7>%p<new>%Z<19>"), (std::vector<int>{37, 8, 49, -1}));
  EXPECT_EQ(print(), "<7>   100002<19>\n");
}

TEST_F(Progress, LiteralBeyondASlotIsCutToOneSlot) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(parse(text + "%i"), (std::vector<int>{30, 12, -1}));
  EXPECT_EQ(std::string(progress.slots[30]), text.substr(0, 31));
  EXPECT_EQ(print(), text.substr(0, 31) + "    25000\n");
  // The same long text again shares its slot, so long texts leave the other 19 free.
  EXPECT_EQ(parse(text + "%p" + text + "%i<2>"), (std::vector<int>{30, 8, 30, 12, 31, -1}));
  EXPECT_STREQ(progress.slots[31], "<2>");
  EXPECT_EQ(progress.slots[32][0], '\0');
}

TEST_F(Progress, FormatBeyondTheTokenListIsCutAtAWholeToken) {
  std::string format;
  for (int i = 0; i < 60; ++i) format += "%f";
  std::vector<int> tokens = parse(format);
  EXPECT_EQ(tokens.size(), 50u);
  EXPECT_EQ(tokens.back(), -1);

  // A trimming field needs two entries: with one left it is not added halfway.
  format.clear();
  for (int i = 0; i < 48; ++i) format += "%f";
  tokens = parse(format + "%x3tail");
  EXPECT_EQ(tokens.size(), 49u);
  EXPECT_EQ(tokens.back(), -1);
  // A literal run that does not fit takes no slot either.
  EXPECT_EQ(progress.slots[30][0], '\0');
}

TEST_F(Progress, LineIsCutAt191Characters) {
  std::string format;
  for (int i = 0; i < 40; ++i) format += "%r";
  std::string full;
  for (int i = 0; i < 40; ++i) full += "0x0123456789abcdef";
  EXPECT_EQ(line(format), full.substr(0, 191) + "\n");
  EXPECT_EQ(line(""), "\n");
}

TEST_F(Progress, HeaderCountdown) {
  struct Case {
    int interval;
    const char* pattern;  // the lines printed: H the header, L a progress line
  };
  const Case cases[] = {
      {3, "HLLHLLHLL"},  // header before lines 1, 3, 5, ...
      {2, "HLHLHL"},
      {1, "HLLLL"},
      {0, "LLLL"},
      {-1, "LLLL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    progress.header_countdown = 0;
    settings.output_h_interval = c.interval;
    parse("x");
    std::string expected, got;
    for (const char* p = c.pattern; *p; ++p) {
      if (*p == 'H') {
        expected += "HEADER\n";
      } else {
        expected += "x\n";
        got += print();
      }
    }
    EXPECT_EQ(got, expected);
  }

  // H = 15: before the 1st, the 15th and the 29th line.
  progress.header_countdown = 0;
  settings.output_h_interval = 15;
  parse("x");
  std::string got;
  for (int i = 0; i < 29; ++i) got += print();
  std::string expected;
  for (int i = 1; i <= 29; ++i) expected += (i == 1 || i == 15 || i == 29 ? "HEADER\nx\n" : "x\n");
  EXPECT_EQ(got, expected);

  // The countdown runs on with every line, header or not, and a reload does not bring
  // it back once it is below zero.
  for (int first : {1, 0, -1}) {
    SCOPED_TRACE(first);
    progress.header_countdown = 0;
    settings.output_h_interval = first;
    parse("x");
    print();
    settings.output_h_interval = 3;
    parse("x");
    EXPECT_EQ(print() + print() + print(), "x\nx\nx\n");
  }
}

}  // namespace
