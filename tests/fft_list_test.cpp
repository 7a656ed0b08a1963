// The list of allowed FFT lengths (built-in lengths, per-device table, request) and the
// choice of a length for an exponent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "tests/support/run.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr int K = 1024;

// The built-in lengths in K, as published.
const char* const builtin_text =
    "1 2 4 8 10 14 16 18 20 32 36 42 48 50 56 60 64 70 80 84 96 112 120 126 128 144 160 162 168 180 192 224 "
    "256 288 320 324 336 360 384 392 400 448 512 576 640 648 672 720 768 784 800 864 896 900 1024 1152 1176 "
    "1280 1296 1344 1440 1568 1600 1728 1792 2048 2160 2304 2352 2592 2688 2880 3024 3136 3200 3584 3600 4096 "
    "4320 4608 4704 5120 5184 5600 5760 6048 6144 6272 6400 6480 7168 7200 7776 8064 8192 8640 9216 9408 10240 "
    "10368 10584 10800 11200 11520 12096 12288 12544 12960 13824 14336 14400 16384 17496 18144 19208 19600 20000 "
    "20250 21952 23328 23814 24300 24500 25088 25600 26244 27000 27216 28000 28672 31104 31250 32000 32400 32768 "
    "33614 34992 36000 36288 38416 39200 39366 40500 41472 42336 43200 43904 47628 49000 50000 50176 51200 52488 "
    "54432 55296 56000 57344 60750 62500 64000 64800 65536";

std::vector<int> builtin_lengths() {
  std::istringstream in(builtin_text);
  std::vector<int> lengths;
  for (int k; in >> k;) lengths.push_back(k * K);
  return lengths;
}

// Built-in lengths in [from, to), in elements.
std::vector<int> builtin_between(long long from, long long to) {
  std::vector<int> out;
  for (int n : builtin_lengths())
    if (n >= from && n < to) out.push_back(n);
  return out;
}

std::vector<int> concat(std::vector<std::vector<int>> parts) {
  std::vector<int> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs in a fresh directory with a device called "Test GPU" and an empty engine list.
class FftList : public testing::Test {
 protected:
  void SetUp() override {
    strcpy(device.device_props.name, "Test GPU");
    // Entries past the count hold a mark that would show in any notice that read them.
    for (int& n : engine.fft_list) n = -7 * K;
    engine.fft_count = 0;
    engine.fft_min_index = 0;
    engine.fft_max_index = fft_list_capacity;
  }

  void write_table(const std::string& content) { dir_.write("Test GPU fft.txt", content); }

  // Builds the list for a request, checking that it prints nothing and leaves no lock behind.
  std::vector<int> build(int request) {
    CaptureStdout();
    CaptureStderr();
    engine.fft_count = build_fft_list(request);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(dir_.exists("Test GPU fft.txt.lck"));
    return std::vector<int>(engine.fft_list, engine.fft_list + engine.fft_count);
  }

  // One choice: the length, the index written back, and what it printed on standard output.
  struct Choice {
    int length;
    int index;
    std::string out;
  };
  Choice choose(int q, int request) {
    CaptureStdout();
    CaptureStderr();
    int x = request;
    int length = choose_fft_length(q, x);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(), "");
    return {length, x, out};
  }

  int index_of(int length) {
    for (int i = 0; i < engine.fft_count; i++)
      if (engine.fft_list[i] == length) return i;
    return -1;
  }

  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
};

// The header the FFT-length benchmark writes above its rows.
const char* const table_header =
    "Device              Test GPU\n"
    "Compatibility       8.6\n"
    "clockRate (MHz)     1695\n"
    "memClockRate (MHz)  9501\n"
    "\n"
    "  fft    max exp  ms/iter\n";

TEST_F(FftList, WithoutTableTheBuiltInLengthsAndTheRequestInItsPlace) {
  std::vector<int> builtin = builtin_lengths();
  ASSERT_EQ(builtin.size(), 162u);
  EXPECT_EQ(build(0), builtin);

  // A request that is not a built-in length joins the list in order.
  EXPECT_EQ(build(3000 * K), concat({builtin_between(0, 3000 * K), {3000 * K}, builtin_between(3000 * K, 1LL << 40)}));
  EXPECT_EQ(engine.fft_count, 163);
  EXPECT_EQ(engine.fft_list[index_of(3000 * K) - 1], 2880 * K);
  EXPECT_EQ(engine.fft_list[index_of(3000 * K) + 1], 3024 * K);

  // One that is adds nothing; neither does one above every length.
  EXPECT_EQ(build(3136 * K), builtin);
  EXPECT_EQ(build(70000 * K).back(), 70000 * K);
  EXPECT_EQ(engine.fft_count, 163);
}

TEST_F(FftList, TableLengthsReplaceTheBuiltInOnesBetweenThem) {
  write_table(std::string(table_header) +
              " 2048   38000000   3.1000\n"
              "\n"
              " 3136   57000000   4.2000\n"
              " 4096   74000000   5.3000\n");
  std::vector<int> below = builtin_between(0, 2048 * K);
  std::vector<int> above = builtin_between(4096 * K + 1, 1LL << 40);

  EXPECT_EQ(build(3000 * K), concat({below, {2048 * K, 3000 * K, 3136 * K, 4096 * K}, above}));
  EXPECT_EQ(build(1000 * K), concat({builtin_between(0, 1000 * K), {1000 * K, 2048 * K, 3136 * K, 4096 * K}, above}));
  EXPECT_EQ(build(0), concat({below, {2048 * K, 3136 * K, 4096 * K}, above}));
  // Equal to a table length, or above the last one: not placed.
  EXPECT_EQ(build(3136 * K), concat({below, {2048 * K, 3136 * K, 4096 * K}, above}));
  EXPECT_EQ(build(5000 * K), concat({below, {2048 * K, 3136 * K, 4096 * K}, above}));
  Choice c = choose(0, 5000 * K);
  EXPECT_EQ(c.length, 5120 * K);  // the first entry at or above the request
  EXPECT_EQ(engine.fft_list[c.index], 5120 * K);
}

TEST_F(FftList, TableIsUsedAsWritten) {
  // Unsorted and with a duplicate: nothing reorders it; a sign is read, zero is skipped.
  write_table("junk\n0 is not a length\n  +4096 a\n3000\n3000\n\t 0\n");
  EXPECT_EQ(build(0), concat({builtin_between(0, 4096 * K), {4096 * K, 3000 * K, 3000 * K},
                              builtin_between(3000 * K + 1, 1LL << 40)}));
}

TEST_F(FftList, TableWithoutLengthsGivesTheBuiltInListAndNoRequest) {
  write_table(table_header);
  EXPECT_EQ(build(3000 * K), builtin_lengths());
  // Rows whose number is no length count as rows without one.
  write_table(std::string(table_header) + "   -1 x\n0\n-5\n-2097152\n 2097152\n99999999999999999999\n");
  EXPECT_EQ(build(3000 * K), builtin_lengths());
}

TEST_F(FftList, RowsOfZeroOrBelowAreSkipped) {
  write_table(std::string(table_header) +
              "   -1   1 1\n"
              " 2048   38000000   3.1000\n"
              "    0   1 1\n"
              "   -5   1 1\n"
              " 4096   74000000   5.3000\n"
              "-2097151\n");
  const std::vector<int> want = concat({builtin_between(0, 2048 * K), {2048 * K, 3000 * K, 4096 * K},
                                        builtin_between(4096 * K + 1, 1LL << 40)});
  EXPECT_EQ(build(3000 * K), want);
  // The choice keeps to real lengths: the first one at or above the lower bound, and
  // notices that name real lengths.
  Choice c = choose(57885161, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.length, 4096 * K);
  c = choose(57885161, 1);
  EXPECT_EQ(c.out, "The fft length 2K is too small for exponent 57885161, increasing to 4096K\n");
  c = choose(57885161, 8192 * K);
  EXPECT_EQ(c.out, "The fft length 8192K is too large for exponent 57885161, decreasing to 4320K\n");
}

TEST_F(FftList, ReadingStopsAt254LengthsAndTheListAt256) {
  std::string table;
  for (int k = 1; k <= 300; k++) table += std::to_string(k) + "\n";
  write_table(table);

  std::vector<int> lengths = build(0);
  ASSERT_EQ(lengths.size(), 256u);
  EXPECT_EQ(lengths[253], 254 * K);  // the 254th table length, the last one read
  EXPECT_EQ(lengths[254], 256 * K);  // then the built-in lengths above it, until the list is full
  EXPECT_EQ(lengths[255], 288 * K);

  // A request placed by the 254th line makes 255 table entries.
  lengths = build(253 * K + 512);
  ASSERT_EQ(lengths.size(), 256u);
  EXPECT_EQ(lengths[252], 253 * K);
  EXPECT_EQ(lengths[253], 253 * K + 512);
  EXPECT_EQ(lengths[254], 254 * K);
  EXPECT_EQ(lengths[255], 256 * K);

  // Built-in lengths below the table count towards the 256 too.
  table.clear();
  for (int k = 10; k <= 309; k++) table += std::to_string(k) + "\n";
  write_table(table);
  lengths = build(0);
  ASSERT_EQ(lengths.size(), 256u);
  EXPECT_EQ(lengths[0], 1 * K);
  EXPECT_EQ(lengths[4], 10 * K);
  EXPECT_EQ(lengths[255], 261 * K);
}

TEST_F(FftList, LinesOver191CharactersAreReadInPieces) {
  std::string first = "3000";
  first.resize(191, ' ');
  write_table(first + "5000 rest of the line\n" + std::string(191, 'x') + "6000\n");
  EXPECT_EQ(build(0), concat({builtin_between(0, 3000 * K), {3000 * K, 5000 * K, 6000 * K},
                              builtin_between(6000 * K + 1, 1LL << 40)}));
}

TEST_F(FftList, UnreadableTableIsTreatedAsNone) {
  // A device name that makes the table name too long to lock: the built-in list, with
  // only lock_and_fopen's own refusal on standard error.
  memset(device.device_props.name, 'g', 255);
  device.device_props.name[255] = '\0';
  CaptureStderr();
  engine.fft_count = build_fft_list(3000 * K);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Cannot open " + std::string(250, 'g') + ": Name too long.\n");
  EXPECT_EQ(engine.fft_count, 163);
}

// The bounds and the automatic choice for the published examples, built-in list alone.
TEST_F(FftList, ChoiceForExponentsWithTheBuiltInList) {
  struct Case {
    int q, min_k, max_k;
  };
  const Case cases[] = {
      {7500, 1, 1},
      {86243, 4, 10},
      {1257787, 64, 120},
      {57885161, 3136, 4320},
      {149447533, 8192, 10368},
      {1154107769, 65536, 65536},  // the largest exponent whose lower bound is still in the list
  };
  build(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    Choice choice = choose(c.q, 0);
    EXPECT_EQ(choice.out, "");
    EXPECT_EQ(choice.length, c.min_k * K);
    EXPECT_EQ(choice.index, index_of(c.min_k * K));
    EXPECT_EQ(engine.fft_min_index, index_of(c.min_k * K));
    EXPECT_EQ(engine.fft_max_index, index_of(c.max_k * K));
  }
}

TEST_F(FftList, RequestsOutsideTheBoundsAreClampedWithANotice) {
  build(0);
  const int q = 57885161;
  const int min = index_of(3136 * K), max = index_of(4320 * K);
  struct Case {
    const char* what;
    int request;
    int length;
    std::string out;
  };
  const std::string small = "The fft length %dK is too small for exponent 57885161, increasing to 3136K\n";
  const Case cases[] = {
      {"length above", 4608 * K, 4320 * K,
       "The fft length 4608K is too large for exponent 57885161, decreasing to 4320K\n"},
      {"length below", 2048 * K, 3136 * K,
       "The fft length 2048K is too small for exponent 57885161, increasing to 3136K\n"},
      {"length inside, not in list", 4000 * K, 4096 * K, ""},
      {"length above every entry", 70000 * K, 4320 * K,
       "The fft length 65536K is too large for exponent 57885161, decreasing to 4320K\n"},
      {"index below", 5, 3136 * K, "The fft length 14K is too small for exponent 57885161, increasing to 3136K\n"},
      {"index inside", min + 2, engine.fft_list[min + 2], ""},
      {"index above", max + 1, 4320 * K,
       "The fft length 4608K is too large for exponent 57885161, decreasing to 4320K\n"},
      // The down key at index 0: the notice names the first entry.
      {"index -1", -1, 3136 * K, "The fft length 1K is too small for exponent 57885161, increasing to 3136K\n"},
      // The up key at the last entry: read as a length of 162 elements, so index 0.
      {"index fft_count", 162, 3136 * K,
       "The fft length 1K is too small for exponent 57885161, increasing to 3136K\n"},
      {"none", 0, 3136 * K, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Choice choice = choose(q, c.request);
    EXPECT_EQ(choice.out, c.out);
    EXPECT_EQ(choice.length, c.length);
    EXPECT_EQ(engine.fft_list[choice.index], c.length);
    EXPECT_GE(choice.index, min);
    EXPECT_LE(choice.index, max);
  }
}

TEST_F(FftList, ExponentZeroKeepsTheBounds) {
  build(0);
  // Before any choice with an exponent nothing is clamped.
  Choice c = choose(0, 0);
  EXPECT_EQ(c.length, 1 * K);
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.out, "");
  c = choose(0, 3000 * K);  // first entry at or above
  EXPECT_EQ(c.length, 3024 * K);
  EXPECT_EQ(c.out, "");
  // Above every length with nothing to lower it: the last entry, a real index.
  c = choose(0, 70000 * K);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.length, 65536 * K);
  EXPECT_EQ(c.index, 161);

  // After a choice for an exponent, exponent 0 clamps into that exponent's bounds.
  choose(86243, 0);
  c = choose(0, 2 * K);
  EXPECT_EQ(c.length, 4 * K);
  EXPECT_EQ(c.out, "The fft length 2K is too small for exponent 0, increasing to 4K\n");
}

// No length is long enough: the largest is taken, whatever the request, with one notice
// that says so.
TEST_F(FftList, ExponentBeyondTheLargestLength) {
  build(0);
  struct Case {
    int q, request;
  };
  const Case cases[] = {
      {1154107770, 0}, {2000000000, 4096 * K}, {2147483647, 65536 * K}, {2147483647, 161}, {2147483647, 5},
      {2147483647, -1}, {2147483647, 162},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.q) + " " + std::to_string(k.request));
    Choice c = choose(k.q, k.request);
    EXPECT_EQ(engine.fft_min_index, 162);
    EXPECT_EQ(engine.fft_max_index, 161);
    EXPECT_EQ(c.length, 65536 * K);
    EXPECT_EQ(c.index, 161);
    EXPECT_EQ(c.out, "No allowed fft length is long enough for exponent " + std::to_string(k.q) +
                         ", using the largest, 65536K\n");
  }
  // With a longer length requested, that one serves the exponent 1154107770.
  build(70000 * K);
  Choice c = choose(1154107770, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.length, 70000 * K);
}

// A sparse table with no length between the bounds: the first length at or above the
// lower bound is the only one allowed, whatever was asked for; nothing shorter is taken
// while it is in the list.
TEST_F(FftList, SparseTableWithNoLengthBetweenTheBounds) {
  struct Case {
    const char* table;
    int q;
    int allowed;  // the only length, in K
    std::vector<std::pair<int, std::string>> requests;  // a request (a length, or an index when below the count) and its notice
  };
  const std::string q57 = " for exponent 57885161, ";
  const std::string q22 = " for exponent 22817, ";
  const Case cases[] = {
      {" 1024 1 1\n 8192 1 1\n", 57885161, 8192,
       {{0, ""},
        {1 * K, "The fft length 1K is too small" + q57 + "increasing to 8192K\n"},
        {1024 * K, "The fft length 1024K is too small" + q57 + "increasing to 8192K\n"},
        {8192 * K, ""},
        {16384 * K, "The fft length 16384K is too large" + q57 + "decreasing to 8192K\n"}}},
      // The rows a benchmark leaves when the lengths between could not be timed.
      {"    1      22133   0.0100\n    4      85933   0.0200\n", 22817, 4,
       {{0, ""},
        {1 * K, "The fft length 1K is too small" + q22 + "increasing to 4K\n"},
        {2 * K, ""},
        {8 * K, "The fft length 8K is too large" + q22 + "decreasing to 4K\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    write_table(std::string(table_header) + c.table);
    build(0);
    for (const auto& [request, notice] : c.requests) {
      SCOPED_TRACE(request);
      Choice choice = choose(c.q, request);
      const int at = index_of(c.allowed * K);
      EXPECT_EQ(engine.fft_min_index, at);
      EXPECT_EQ(engine.fft_max_index, at);
      EXPECT_EQ(choice.out, notice);
      EXPECT_EQ(choice.length, c.allowed * K);
      EXPECT_EQ(choice.index, at);
    }
    // The length keys step the index by one either way; the next choice brings it back
    // (with no notice from index 0, which is also no request).
    const int at = index_of(c.allowed * K);
    const std::string for_q = " for exponent " + std::to_string(c.q) + ", ";
    const std::string allowed = std::to_string(c.allowed) + "K\n";
    for (const auto& [index, notice] :
         {std::pair{at - 1, at - 1 == 0 ? std::string() : "The fft length " + std::to_string(engine.fft_list[at - 1] / K) + "K is too small" + for_q +
                                "increasing to " + allowed},
          std::pair{at + 1, "The fft length " + std::to_string(engine.fft_list[at + 1] / K) + "K is too large" + for_q +
                                "decreasing to " + allowed}}) {
      SCOPED_TRACE(index);
      Choice choice = choose(c.q, index);
      EXPECT_EQ(choice.length, c.allowed * K);
      EXPECT_EQ(choice.index, at);
      EXPECT_EQ(choice.out, notice);
    }
  }
}

}  // namespace
