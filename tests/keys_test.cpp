// The interactive keys in-process: the 1-2-5 ladder, every key of the table with its
// limits, notices and action bits, the output-format reload, the status list, and the
// handling of standard input (a pipe here): what is left after a key, and its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"
#include "tests/support/run.hpp"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Expected steps are written out by hand. Twice a power of ten goes up by a factor of 2.5 and five
// times a power of ten goes down by 2.5; other positive values double, or halve with truncation:
// 20 gives 50 and 10, 25 gives 50 and 12. Halving 1 would give 0, so it stays 1.
TEST(KeyLadder, StepsAlongOneTwoFive) {
  struct Case {
    int value, up, down;
  };
  // The int limit falls between two neighbours in the table: 1073741823 doubles to 2147483646,
  // which still fits, while 1073741824 would double to 2147483648 and so stays put.
  const Case cases[] = {
      {1, 2, 1},
      {2, 5, 1},
      {5, 10, 2},
      {10, 20, 5},
      {20, 50, 10},
      {50, 100, 20},
      {100, 200, 50},
      {100000, 200000, 50000},
      {200000, 500000, 100000},
      {500000, 1000000, 200000},
      // Off the ladder the same rules apply.
      {3, 6, 1},
      {7, 14, 3},
      {15, 30, 7},
      {25, 50, 12},
      {250, 500, 125},
      {30000, 60000, 15000},
      // The top of the int range: a step that would leave it stays.
      {200000000, 500000000, 100000000},
      {1000000000, 2000000000, 500000000},
      {2000000000, 2000000000, 1000000000},
      {1073741823, 2147483646, 536870911},
      {1073741824, 1073741824, 536870912},
      {INT_MAX, INT_MAX, 1073741823},
      // Zero and below (only from the ini file): up starts the ladder, down stays.
      {0, 1, 0},
      {-1, 1, -1},
      {INT_MIN, 1, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ladder_up(c.value), c.up);
    EXPECT_EQ(ladder_down(c.value), c.down);
  }
}

// Checks the round trip on ladder values, where it is exact. Off the ladder it need not be: 25
// goes up to 50, but 50 goes down to 20.
TEST(KeyLadder, DownUndoesUpOnTheWholeLadder) {
  int steps = 0;
  // The loop ends at the value that ladder_up returns unchanged, so it relies on the top of the
  // ladder being a fixed point.
  for (int v = 1; ladder_up(v) != v; v = ladder_up(v), ++steps) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ladder_down(ladder_up(v)), v);
  }
  // Nine decades of three steps reach 1000000000, and one more step reaches 2000000000. The count
  // catches a ladder that stops early, which the round trip inside the loop would not notice.
  EXPECT_EQ(steps, 28);  // 1 ... 2000000000, three steps per decade
}

// Standard input is a pipe the test writes into; settings, device and engine are put
// in a known state and given back afterwards.
class Keys : public testing::Test {
 protected:
  // Globals and standard input are saved before anything is changed, because TearDown restores
  // from these copies. The original descriptor 0 has to be duplicated before dup2 replaces it.
  void SetUp() override {
    saved_settings = settings;
    saved_device = device;
    saved_engine = engine;
    saved_stdin = dup(STDIN_FILENO);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
    // Descriptor 0 now refers to the same read end, so this one is surplus. The write end stays in
    // writer, and closing that is what gives the reader an end of input.
    close(fds[0]);
    writer = fds[1];
    prepare();
  }

  // The state every case starts from, as start-up and the engine's set-up leave it.
  void prepare() {
    // Runs from SetUp and again before each case of the key table, so cases do not depend on each
    // other's settings, device limits or lengths. It does not empty the pipe; a test has to leave
    // no byte behind itself.
    reset_settings();
    Settings& s = settings;
    s.save_all_checkpoints = 0;
    s.interactive = 1;
    s.polite_flag = 0;
    s.polite_value = 1;
    s.sleep_flag = 0;
    s.sleep_value = 100;
    s.device_number = 0;
    s.checkpoint_iter = 100000;
    s.report_iter = 10000;
    s.error_iter = 100;
    s.error_limit = 40;
    s.error_reset = 85;
    s.threads[0] = 256;
    s.threads[1] = 128;
    s.big_carry = 0;
    s.output_h_interval = 15;
    // The full path leads into the temporary directory, so the reload key reads the file this test
    // wrote and not one in the working directory.
    snprintf(s.ini_file, sizeof s.ini_file, "%s", dir.file("Prymora.ini").c_str());
    strcpy(s.work_file, "worktodo.txt");
    strcpy(s.results_file, "results.txt");
    strcpy(s.save_folder.text, "savefiles");
    s.save_folder.set = true;
    // "0" is also the text a reload leaves when the ini file is absent or the value is empty.
    strcpy(s.output_string.text, "0");
    s.output_string.set = true;
    strcpy(s.output_header.text, "0");
    s.output_header.set = true;

    // The block limit of 1024 is the ceiling the W and E cases run into. The grid limit is large
    // enough not to matter until a case lowers it.
    device.device_props.maxThreadsPerBlock = 1024;
    device.device_props.maxGridSize[0] = 2147483647;

    // 1K, 2K, 4K, 8K, 10K, 14K with 4K to 10K allowed, as for exponent 86243.
    const int lengths[] = {1, 2, 4, 8, 10, 14};
    engine.fft_count = 6;
    for (int i = 0; i < 6; ++i) engine.fft_list[i] = lengths[i] * 1024;
    engine.fft_min_index = 2;
    engine.fft_max_index = 4;
    // An index into fft_list, not a length: 2 selects 4K, the smallest length allowed here.
    s.fft_length = 2;

    // Called once descriptor 0 is already the pipe and the settings, interactive included, are in
    // place.
    keys_begin();
  }

  // keys_end runs while descriptor 0 is still the pipe. The dup2 that follows closes that read end
  // and puts the original input back, and the globals are restored last.
  void TearDown() override {
    keys_end();
    if (writer >= 0) close(writer);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    settings = saved_settings;
    device = saved_device;
    engine = saved_engine;
  }

  // An empty string writes nothing, which lets press("") handle a key left over from an earlier
  // send.
  void send(const std::string& bytes) {
    if (bytes.empty()) return;
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Closing the write end makes the reader meet the end of input after the bytes already sent. The
  // -1 tells TearDown that there is nothing left to close.
  void close_writer() {
    close(writer);
    writer = -1;
  }

  struct Press {
    int action;
    std::string out;
  };

  // As the test loop does it: a key is handled only when one is waiting.
  Press press(const std::string& bytes, int n = 4096 * 1024) {
    send(bytes);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(key_waiting(), 1);
    CaptureStdout();
    const int action = handle_key(n);
    // The capture works on the descriptor, so text still in the stdio buffer is pushed out before
    // the capture is read.
    fflush(stdout);
    return {action, GetCapturedStdout()};
  }

  TempDir dir;
  int writer = -1;

 private:
  Settings saved_settings;
  DeviceState saved_device;
  EngineState saved_engine;
  int saved_stdin = -1;
};

// Each key is sent with a second byte behind it: after a key whose result is 0 that byte
// is gone, after any other it is still waiting.
TEST_F(Keys, EveryKeyOfTheTable) {
  Settings& s = settings;
  constexpr int K = 1024;
  // The pointer goes into the global settings object, whose address stays the same when prepare()
  // rewrites its values. The defaults, a length of 4096K and an empty setup, serve the cases that
  // need no special limit.
  struct Case {
    char key;
    int* setting;  // the one value the key may change
    int before, after;
    const char* message;
    int action;
    int n = 4096 * K;
    std::function<void()> setup = [] {};
  };
  // Notices give the value after the key even when a limit held it: W at 1024 still says
  // "increased to 1024". The limit for W depends on the length too: 256 becomes 512 at n = 2048
  // but stays at n = 1024. With 768 threads per block, 512 stays because 1024 would exceed it. R
  // moves by 5 and is cut at 100, so 97 gives 100.
  const Case cases[] = {
      {'F', &s.fft_length, 2, 3, " -- Increasing fft length.\n", 1},
      {'f', &s.fft_length, 2, 1, " -- Decreasing fft length.\n", 1},
      // No bound here: the restart's length choice clamps the index.
      {'F', &s.fft_length, 5, 6, " -- Increasing fft length.\n", 1},
      {'f', &s.fft_length, 0, -1, " -- Decreasing fft length.\n", 1},

      {'W', &s.threads[0], 256, 512, " -- square threads increased to 512\n", 0, 2048},
      {'W', &s.threads[0], 256, 256, " -- square threads increased to 256\n", 0, 1024},
      {'W', &s.threads[0], 512, 1024, " -- square threads increased to 1024\n", 0},
      {'W', &s.threads[0], 1024, 1024, " -- square threads increased to 1024\n", 0},
      {'W', &s.threads[0], 512, 512, " -- square threads increased to 512\n", 0, 4096 * K,
       [] { device.device_props.maxThreadsPerBlock = 768; }},
      {'w', &s.threads[0], 256, 128, " -- square threads decreased to 128\n", 0},
      {'w', &s.threads[0], 32, 32, " -- square threads decreased to 32\n", 0},
      // Halving would need a grid of n / 256 = 16384 blocks.
      {'w', &s.threads[0], 128, 128, " -- square threads decreased to 128\n", 0, 4096 * K,
       [] { device.device_props.maxGridSize[0] = 16383; }},
      {'w', &s.threads[0], 128, 64, " -- square threads decreased to 64\n", 0, 4096 * K,
       [] { device.device_props.maxGridSize[0] = 16384; }},

      {'E', &s.threads[1], 128, 256, " -- splice threads increased to 256\n", 0},
      {'E', &s.threads[1], 1024, 1024, " -- splice threads increased to 1024\n", 0},
      {'E', &s.threads[1], 512, 512, " -- splice threads increased to 512\n", 0, 4096 * K,
       [] { device.device_props.maxThreadsPerBlock = 768; }},
      {'e', &s.threads[1], 128, 64, " -- splice threads decreased to 64\n", 0},
      {'e', &s.threads[1], 32, 32, " -- splice threads decreased to 32\n", 0},

      {'T', &s.checkpoint_iter, 100000, 200000, " -- checkpoint_iter increased to 200000\n", 0},
      {'T', &s.checkpoint_iter, 200000, 500000, " -- checkpoint_iter increased to 500000\n", 0},
      {'T', &s.checkpoint_iter, 500000, 1000000, " -- checkpoint_iter increased to 1000000\n", 0},
      {'t', &s.checkpoint_iter, 100000, 50000, " -- checkpoint_iter decreased to 50000\n", 0},
      {'t', &s.checkpoint_iter, 50000, 20000, " -- checkpoint_iter decreased to 20000\n", 0},
      {'t', &s.checkpoint_iter, 20000, 10000, " -- checkpoint_iter decreased to 10000\n", 0},
      {'t', &s.checkpoint_iter, 1, 1, " -- checkpoint_iter decreased to 1\n", 0},
      {'Y', &s.report_iter, 10000, 20000, " -- report_iter increased to 20000\n", 0},
      {'y', &s.report_iter, 10000, 5000, " -- report_iter decreased to 5000\n", 0},
      {'U', &s.error_iter, 100, 200, " -- error_iter increased to 200\n", 4},
      {'u', &s.error_iter, 100, 50, " -- error_iter decreased to 50\n", 4},
      {'Q', &s.sleep_value, 100, 200, " -- sleep value increased to 200\n", 0},
      {'q', &s.sleep_value, 100, 50, " -- sleep value decreased to 50\n", 0},

      {'I', &s.error_limit, 40, 41, " -- error_limit increased to 41\n", 4},
      {'I', &s.error_limit, 47, 47, " -- error_limit is already 47. Larger values are not allowed.\n", 4},
      {'I', &s.error_limit, 5, 6, " -- error_limit increased to 6\n", 4},
      {'i', &s.error_limit, 21, 20, " -- error_limit decreased to 20.\n", 4},
      {'i', &s.error_limit, 20, 20, " -- error_limit is already 20. Smaller values are not allowed.\n", 4},
      {'i', &s.error_limit, 5, 5, " -- error_limit is already 20. Smaller values are not allowed.\n", 4},

      {'R', &s.error_reset, 85, 90, " -- error_reset increased to 90\n", 0},
      {'R', &s.error_reset, 100, 100, " -- error_reset increased to 100\n", 0},
      {'R', &s.error_reset, 97, 100, " -- error_reset increased to 100\n", 0},
      {'r', &s.error_reset, 85, 80, " -- error_reset decreased to 80\n", 0},
      {'r', &s.error_reset, 0, 0, " -- error_reset decreased to 0\n", 0},

      {'O', &s.polite_value, 50, 100, " -- polite interval increased to 100\n", 0},
      {'O', &s.polite_value, 100, 1, " -- polite interval cycled back to 1\n", 0},
      {'O', &s.polite_value, 1, 2, " -- polite interval increased to 2\n", 0},
      {'o', &s.polite_value, 1, 100, " -- polite interval cycled back to 100\n", 0},
      {'o', &s.polite_value, 100, 50, " -- polite interval decreased to 50\n", 0},
      {'o', &s.polite_value, 2, 1, " -- polite interval decreased to 1\n", 0},

      {'p', &s.polite_flag, 0, 1, " -- polite = 10\n", 0, 4096 * K, [] { settings.polite_value = 10; }},
      {'p', &s.polite_flag, 1, 0, " -- polite = 0\n", 0, 4096 * K, [] { settings.polite_value = 10; }},
      // Any non-zero flag is on, so the key switches it off.
      {'p', &s.polite_flag, 2, 0, " -- polite = 0\n", 0},
      {'x', &s.sleep_flag, 0, 1, " -- sleep = 100\n", 0},
      {'x', &s.sleep_flag, 1, 0, " -- sleep = 0\n", 0},
      {'b', &s.big_carry, 0, 1, " -- Using 64 bit rcb and splice kernels.\n", 0},
      {'b', &s.big_carry, 1, 0, " -- Using 32 bit rcb and splice kernels.\n", 0},
      {'b', &s.big_carry, 3, 0, " -- Using 32 bit rcb and splice kernels.\n", 0},
      {'s', &s.save_all_checkpoints, 0, 1, " -- enabling -s.\n", 0},
      {'s', &s.save_all_checkpoints, 1, 0, " -- disabling -s.\n", 0},
      {'s', &s.save_all_checkpoints, 2, 0, " -- disabling -s.\n", 0},

      {'n', &s.report_iter, 10000, 10000, " -- resetting timer.\n", 2},
      // Keys outside the table, case included, do nothing at all.
      {'a', &s.report_iter, 10000, 10000, "", 0},
      {'P', &s.polite_flag, 0, 0, "", 0},
      {'\n', &s.report_iter, 10000, 10000, "", 0},
      {'\x7f', &s.report_iter, 10000, 10000, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key + " from " + std::to_string(c.before));
    prepare();
    // The case's own set-up comes second, since prepare() would overwrite the device limits or
    // polite value it changes.
    c.setup();
    // The settings as they must be afterwards: only the case's own value differs.
    *c.setting = c.after;
    Settings expected_rest;
    // memcpy takes the padding bytes along as well, which a plain assignment need not do, so the
    // byte comparison below cannot fail on padding.
    memcpy(&expected_rest, &settings, sizeof settings);
    *c.setting = c.before;
    // The byte 1 is no key of the table. If it is left waiting, it can be handled later without
    // changing a setting.
    const Press p = press(std::string(1, c.key) + "\x01", c.n);
    EXPECT_EQ(p.out, c.message);
    EXPECT_EQ(p.action, c.action);
    EXPECT_EQ(*c.setting, c.after);
    EXPECT_EQ(memcmp(&settings, &expected_rest, sizeof settings), 0) << "another setting changed";
    if (c.action == 0) {
      EXPECT_EQ(key_waiting(), 0) << "the byte behind the key was not discarded";
    } else {
      ASSERT_EQ(key_waiting(), 1) << "the byte behind the key was lost";
      // Takes the leftover byte out of the pipe; otherwise the next case would read it in place of
      // its own key.
      EXPECT_EQ(handle_key(c.n), 0);
    }
  }
}

// Going up, the value is checked before each press, so 14 presses end back at 1. Going down, it is
// checked after each press: the first o wraps from 1 to 100, the last entry of the cycle.
TEST_F(Keys, PoliteIntervalCyclesBothWays) {
  const int cycle[] = {1, 2, 5, 10, 20, 50, 100};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(settings.polite_value, cycle[i]);
      press("O");
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 6; i >= 0; --i) {
      press("o");
      EXPECT_EQ(settings.polite_value, cycle[i]);
    }
  }
}

TEST_F(Keys, StatusListsTheSettingsInTwentyTwoLines) {
  Settings& s = settings;
  // The values set here all differ from those prepare() left, so a line showing a stale or fixed
  // value fails the comparison.
  s.fft_length = 3;
  s.threads[0] = 512;
  s.threads[1] = 64;
  s.checkpoint_iter = 20000;
  s.report_iter = 5000;
  s.error_iter = 200;
  s.error_reset = -1;
  s.error_limit = 33;
  s.polite_flag = 1;
  s.polite_value = 50;
  s.sleep_flag = 1;
  s.sleep_value = 20;
  s.big_carry = 1;
  s.save_all_checkpoints = 1;
  s.device_number = 3;
  strcpy(s.save_folder.text, "saved here");
  strcpy(s.ini_file, "other.ini");
  strcpy(s.work_file, "work.txt");
  strcpy(s.results_file, "res.txt");
  // 9215 / 1024 is 8 in integer division, so the list shows 8K and not a rounded 9K.
  engine.fft_list[3] = 8 * 1024 + 1023;  // K values truncate
  const std::string expected =
      "  -- fft count                      6\n"
      "  -- current fft                    8K\n"
      "  -- smallest fft for this exponent 4K\n"
      "  -- largest fft for this exponent  10K\n"
      "  -- square threads                 512\n"
      "  -- splice threads                 64\n"
      "  -- checkpoint interval            20000\n"
      "  -- report interval                5000\n"
      "  -- error check interval           200\n"
      "  -- error reset percent            -1\n"
      "  -- error limit                    33\n"
      "  -- polite flag                    1\n"
      "  -- polite value                   50\n"
      "  -- sleep flag                     1\n"
      "  -- sleep value                    20\n"
      "  -- 64 bit carry flag              1\n"
      "  -- save all checkpoints flag      1\n"
      "  -- device number                  3\n"
      "  -- savefile folder                saved here\n"
      "  -- ini file                       other.ini\n"
      "  -- input file                     work.txt\n"
      "  -- results file                   res.txt\n";
  // The status key has result 0, so the second z is discarded and the list appears once.
  const Press p = press("zz");
  EXPECT_EQ(p.out, expected);
  EXPECT_EQ(p.action, 0);
  EXPECT_EQ(key_waiting(), 0);
}

TEST_F(Keys, StatusOfAnIndexAKeyMovedPastTheList) {
  // Between the key and the restart the index may name no entry: the nearest end is shown.
  for (int index : {6, -1}) {
    SCOPED_TRACE(index);
    // F at the last entry and f at the first produce just these indices, 6 and -1, as the key
    // table shows.
    settings.fft_length = index;
    const std::string out = press("z").out;
    EXPECT_NE(out.find(index < 0 ? "  -- current fft                    1K\n" : "  -- current fft                    14K\n"),
              std::string::npos)
        << out;
  }
}

TEST_F(Keys, ReloadTakesTheOutputFormatFromTheIniFile) {
  struct Case {
    const char* name;
    const char* ini;  // null: no ini file
    const char* output_string;
    const char* output_header;
    int interval;
  };
  // A line missing from the file does not keep the old value: the interval falls to 0, not to the
  // earlier 15. An empty value, even one followed by a carriage return, becomes "0".
  const Case cases[] = {
      {"no interval line", "OutputString=%i %x3\nOutputHeader=iteration error\n", "%i %x3", "iteration error", 0},
      {"all three", "OutputHInterval=3\nOutputString=%p|%r\nOutputHeader=head\n", "%p|%r", "head", 3},
      {"no ini file", nullptr, "0", "0", 0},
      {"empty values", "OutputString=\nOutputHeader=\r\nOutputHInterval=7\n", "0", "0", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that the case without an ini file really has none. In
    // the first case there is nothing to remove and the failure is ignored.
    remove(dir.file("Prymora.ini").c_str());
    if (c.ini) dir.write("Prymora.ini", c.ini);
    // The starting values match no expected result, so a field the reload left untouched is
    // noticed.
    settings.output_h_interval = 15;
    strcpy(settings.output_string.text, "before");
    strcpy(settings.output_header.text, "before");
    progress.header_countdown = 5;
    const Press p = press("mm");
    EXPECT_EQ(p.out, " -- refreshing output format options.\n");
    EXPECT_EQ(p.action, 0);
    EXPECT_EQ(key_waiting(), 0);
    EXPECT_STREQ(settings.output_string.text, c.output_string);
    EXPECT_STREQ(settings.output_header.text, c.output_header);
    EXPECT_EQ(settings.output_h_interval, c.interval);
    EXPECT_EQ(progress.header_countdown, 5) << "the header countdown is not reset";
  }
}

TEST_F(Keys, ReloadCompilesTheNewFormat) {
  dir.write("Prymora.ini", "OutputString=%i/%p %x3\nOutputHInterval=1\n");
  press("m");
  // Iteration, a literal "/", exponent, a literal " ", the error trimmed to three decimals.
  ASSERT_EQ(progress.tokens[0], 12);
  EXPECT_STREQ(progress.slots[progress.tokens[1]], "/");
  EXPECT_EQ(progress.tokens[2], 8);
  EXPECT_STREQ(progress.slots[progress.tokens[3]], " ");
  EXPECT_EQ(progress.tokens[4], 25);
  // The error takes two entries, its code and then a number derived from the digit: the 3 of %x3
  // is stored as 2. The -1 after them ends the list.
  EXPECT_EQ(progress.tokens[5], 2);
  EXPECT_EQ(progress.tokens[6], -1);
}

// The write end stays open here, so an empty pipe means no key yet, not the end of input. Asking
// has to return at once and leave later keys readable.
TEST_F(Keys, NothingWaitingWhileThePipeIsEmpty) {
  EXPECT_EQ(key_waiting(), 0);
  EXPECT_EQ(key_waiting(), 0);
  send("n");
  EXPECT_EQ(key_waiting(), 1);
  EXPECT_EQ(key_waiting(), 1) << "asking again must not lose the key";
  CaptureStdout();
  EXPECT_EQ(handle_key(4096 * 1024), 2);
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), " -- resetting timer.\n");
  EXPECT_EQ(key_waiting(), 0);
}

TEST_F(Keys, KeysAfterKeysWithAResultAreKeptInOrder) {
  // Only the first press sends bytes; the empty ones take the remaining keys one by one. n gives
  // 2, U and u give 4, F gives 1, and z comes last because its result 0 would discard anything
  // behind it.
  EXPECT_EQ(press("nUuFz").action, 2);
  EXPECT_EQ(press("").action, 4);
  EXPECT_EQ(settings.error_iter, 200);
  EXPECT_EQ(press("").action, 4);
  EXPECT_EQ(settings.error_iter, 100);
  EXPECT_EQ(press("").action, 1);
  const Press z = press("");
  EXPECT_EQ(z.out.substr(0, z.out.find('\n') + 1), "  -- fft count                      6\n");
  EXPECT_EQ(key_waiting(), 0);
}

TEST_F(Keys, TheEndOfTheInputIsNoKey) {
  send("Tn");
  close_writer();
  // The writer is already closed, but bytes sent before that are still delivered, so T works as
  // usual.
  EXPECT_EQ(press("").out, " -- checkpoint_iter increased to 200000\n");
  // The 0 result discarded the n and met the end.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(key_waiting(), 0);
  // A call without a waiting key at the end neither blocks nor changes anything.
  CaptureStdout();
  EXPECT_EQ(handle_key(4096 * 1024), 0);
  fflush(stdout);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(Keys, TheEndIsSeenByThePollToo) {
  send("n");
  close_writer();
  // The result 2 discards nothing, so handle_key stops short of the end and key_waiting is the
  // first to meet it. A pipe without a writer polls as ready, which must not be taken for a key,
  // however often it is asked.
  EXPECT_EQ(press("").action, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(key_waiting(), 0);
}

TEST_F(Keys, DiscardTakesEverythingWaiting) {
  // More than one read's worth behind a key whose result is 0.
  std::string bytes = "e" + std::string(20000, 'z');
  // Writer and reader share one thread, so the 20001 bytes must fit into the pipe at once or the
  // write would block. The default Linux capacity of 65536 bytes holds them.
  send(bytes);
  ASSERT_EQ(key_waiting(), 1);
  CaptureStdout();
  EXPECT_EQ(handle_key(4096 * 1024), 0);
  fflush(stdout);
  // The exact match also shows that none of the z bytes was handled as a key, since one would have
  // printed the status list.
  EXPECT_EQ(GetCapturedStdout(), " -- splice threads decreased to 64\n");
  EXPECT_EQ(key_waiting(), 0);
}

}  // namespace
