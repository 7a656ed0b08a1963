// The square and splice block sizes for an FFT length: the per-device threads table,
// the fitting to the length and the device limits, and the lengths a device cannot run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"
#include "tests/support/run.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Drives init_threads with chosen counts, lengths and device limits, then checks the two counts it
// leaves in settings.threads and the text it prints. The fixture resets the global settings and
// device before each test and works in a temporary directory, where a test may place a threads
// table. Most tests go through run(), which sets the counts, captures both output streams around
// the call and returns the outcome. Lengths that end the process cannot return that way, so they
// are checked in a child process.
constexpr int K = 1024;

class Threads : public testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary anew for each death test and runs the test again
    // up to that statement, so everything before it must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The device name is the first part of the table's file name, "Test GPU threads.txt"; the
    // tests that write a table depend on this exact text.
    strcpy(device.device_props.name, "Test GPU");
    device.device_props.maxThreadsPerBlock = 1024;
    // The largest int, so the grid sets no bound on the block count unless a test lowers it.
    device.device_props.maxGridSize[0] = 2147483647;
    settings.threads[0] = 256;
    settings.threads[1] = 128;
    // -1 lets the table be consulted; 0 stands for counts given on the command line and skips it.
    settings.threads_from_cmdline = -1;
  }

  struct Result {
    int square, splice;
    std::string out, err;
  };
  // The counts are both input and output: init_threads replaces them in settings.threads, so they
  // are read back only after the call. Both captures must be ended before the next run can start
  // new ones.
  Result run(int n, int square, int splice) {
    settings.threads[0] = square;
    settings.threads[1] = splice;
    CaptureStdout();
    CaptureStderr();
    init_threads(n);
    std::string out = GetCapturedStdout();
    return {settings.threads[0], settings.threads[1], out, GetCapturedStderr()};
  }

  static std::string using_line(int square, int splice) {
    return "Using threads: square " + std::to_string(square) + ", splice " + std::to_string(splice) + ".\n";
  }

  // Declaration order matters: in_dir_ is built from the path of dir_, and is destroyed before it.
  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
};

// Columns are the length in K, the square count, the splice count and a time. The two complete
// 4096 lines differ in both counts, so a result of 512 and 256 can only come from the later one.
// The text line and the line with too few columns must not disturb the reading.
const char* const threads_table =
    " 2048   64  256    1.50000\n"
    " 4096  128   64    3.10000\n"
    "not a line of the benchmark\n"
    " 4096 1024\n"
    " 8192  256  128    6.00000\n"
    " 4096  512  256    2.90000\n";

TEST_F(Threads, LastTableLineForTheLengthWins) {
  dir_.write("Test GPU threads.txt", threads_table);
  Result r = run(4096 * K, 256, 128);
  EXPECT_EQ(r.square, 512);
  EXPECT_EQ(r.splice, 256);
  EXPECT_EQ(r.out, using_line(512, 256));
  EXPECT_EQ(r.err, "");
  // The lock file taken for the table must be gone again after reading.
  EXPECT_FALSE(dir_.exists("Test GPU threads.txt.lck"));

  // A length without a line keeps the counts it is given.
  r = run(1024 * K, 64, 32);
  EXPECT_EQ(r.square, 64);
  EXPECT_EQ(r.splice, 32);
  EXPECT_EQ(r.err, "");
}

TEST_F(Threads, CountsFromTheCommandLineSkipTheTable) {
  dir_.write("Test GPU threads.txt", threads_table);
  settings.threads_from_cmdline = 0;
  Result r = run(4096 * K, 256, 128);
  EXPECT_EQ(r.square, 256);
  EXPECT_EQ(r.splice, 128);
  EXPECT_EQ(r.out, using_line(256, 128));
}

TEST_F(Threads, NoTableKeepsTheCounts) {
  Result r = run(4096 * K, 1024, 32);
  EXPECT_EQ(r.square, 1024);
  EXPECT_EQ(r.splice, 32);
  EXPECT_EQ(r.out, using_line(1024, 32));
  EXPECT_EQ(r.err, "");
  // Looking for a missing table must create neither the table nor a leftover lock file.
  EXPECT_TRUE(dir_.list().empty());
}

TEST_F(Threads, PowerOfTwoRounding) {
  struct Case {
    int count, rounded;
  };
  // The nearest power of two wins, and a count exactly halfway goes up: 96 lies between 64 and 128
  // and becomes 128, while 80 is nearer to 64.
  for (Case c : {Case{96, 128}, Case{80, 64}, Case{48, 64}, Case{33, 32}, Case{600, 512}, Case{1000, 1024}}) {
    SCOPED_TRACE(c.count);
    Result r = run(4096 * K, 256, c.count);
    EXPECT_EQ(r.splice, c.rounded);
    EXPECT_EQ(r.err, "threads[1] = " + std::to_string(c.count) + " must be a power of two, changing to " +
                         std::to_string(c.rounded) + ".\n");
    EXPECT_EQ(r.out, using_line(256, c.rounded));
  }
  Result r = run(4096 * K, 300, 128);
  EXPECT_EQ(r.square, 256);
  EXPECT_EQ(r.err, "threads[0] = 300 must be a power of two, changing to 256.\n");
}

TEST_F(Threads, CountsAreFittedToTheLengthAndDevice) {
  struct Case {
    const char* what;
    int n, square, splice, max_threads;
    int want_square, want_splice;
    std::string err;
  };
  // A square count of 0 is treated as 1 in the division, hence 4194304 / 4 = 1048576 in its
  // message. For length 1024, 4 * 512 = 2048 does not divide it but 4 * 256 does. A device limit
  // of 768 first drops to the power of two below it, 512, and both counts are held to that. Where
  // both counts change, the square message comes first.
  const Case cases[] = {
      {"square below the grid bound", 4096 * K, 16, 128, 1024, 32, 128,
       "fft length / (4 * threads[0]) = 65536 must be less than the max block size = 2147483647\n"
       "Increasing threads[0] to 32\n"},
      {"square 0", 4096 * K, 0, 128, 1024, 32, 128,
       "fft length / (4 * threads[0]) = 1048576 must be less than the max block size = 2147483647\n"
       "Increasing threads[0] to 32\n"},
      {"splice below 32", 4096 * K, 256, 16, 1024, 256, 32, "threads[1] = 16 must be at least 32, changing to 32.\n"},
      {"splice above the device", 4096 * K, 256, 2048, 1024, 256, 1024,
       "threads[1] = 2048 must be no more than 1024, changing to 1024.\n"},
      {"square too big for a short length", 1024, 512, 128, 1024, 256, 128,
       "fft length 1024 must be divisible by 4 * threads[0] = 2048\nDecreasing threads[0] to 256\n"},
      {"device limit not a power of two", 4096 * K, 1024, 700, 768, 512, 512,
       "threads[0] = 1024 must be no more than 512, changing to 512.\n"
       "threads[1] = 700 must be no more than 512, changing to 512.\n"},
      {"both counts over and odd", 4096 * K, 2000, 40, 1024, 1024, 32,
       "threads[0] = 2000 must be no more than 1024, changing to 1024.\n"
       "threads[1] = 40 must be a power of two, changing to 32.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.device_props.maxThreadsPerBlock = c.max_threads;
    Result r = run(c.n, c.square, c.splice);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.square, c.want_square);
    EXPECT_EQ(r.splice, c.want_splice);
    EXPECT_EQ(r.out, using_line(c.want_square, c.want_splice));
  }
}

TEST_F(Threads, SmallGridRaisesTheSquareCount) {
  device.device_props.maxGridSize[0] = 65535;
  // 2^26 / 2^k fits 65535 blocks from k = 11: too big; 2^22 needs k = 7.
  Result r = run(4096 * K, 32, 128);
  // 4 * 32 = 128 words per block give 4194304 / 128 = 32768 blocks, within 65535, so nothing
  // changes.
  EXPECT_EQ(r.square, 32);
  EXPECT_EQ(r.err, "");
  // 40960K needs 2^10 = 1024 words per block: square count 256 at least.
  r = run(40960 * K, 64, 128);
  // 41943040 / 512 = 81920 is still over 65535, and 41943040 / 1024 = 40960 fits, so the count
  // goes from 64 past 128 to 256 with a single message.
  EXPECT_EQ(r.square, 256);
  EXPECT_EQ(r.err,
            "fft length / (4 * threads[0]) = 163840 must be less than the max block size = 65535\n"
            "Increasing threads[0] to 256\n");
}

TEST_F(Threads, LengthsTheDeviceCannotRun) {
  struct Case {
    const char* what;
    int n, max_threads, grid;
    const char* err;
  };
  // 65536K in blocks of 1024 words makes 65536 blocks, one over the grid, and 2048 words exceed
  // the thread limit. 192 is a multiple of 64 but not of 128. In the last case 256256 / 256 = 1001
  // blocks exceed the grid of 1000, and 512, the next power of two, does not divide the length.
  const Case cases[] = {
      {"grid too small", 65536 * K, 1024, 65535, "The fft 65536K is too big for this device.\n"},
      {"blocks too small", 8192 * K, 32, 65535, "The fft 8192K is too big for this device.\n"},
      {"odd", 4097, 1024, 2147483647, "An fft of that size must be divisible by 128\n"},
      {"not a multiple of 128", 192, 1024, 2147483647, "An fft of that size must be divisible by 128\n"},
      {"needs a larger power of two", 256 * 1001, 1024, 1000, "An fft of that size must be divisible by 512\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.device_props.maxThreadsPerBlock = c.max_threads;
    device.device_props.maxGridSize[0] = c.grid;
    // Exactly the message: a Matcher made from a text compares for equality.
    EXPECT_EXIT(init_threads(c.n), testing::ExitedWithCode(2), testing::Matcher<const std::string&>(std::string(c.err)));
  }
}

}  // namespace
