// Device selection: the compute-capability refusals and the property record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gpu.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"

namespace {

// The refusal texts are compared in full, so the two trailing newlines and the uneven spacing
// around >= count: rewording either side alone fails the test.
const char* const need_13 = "A GPU with compute capability >= 1.3 is required for double precision arithmetic\n\n";
const char* const need_2x = "A GPU with compute capability >= 2.x is required for CUDA Versions >=7.0\n\n";
const char* const need_3x = "A GPU with compute capability >= 3.x is required for CUDA Versions >=9.0\n\n";

TEST(CapabilityRefusal, EveryRowForEveryToolkit) {
  struct Case {
    int major, minor, toolkit;
    const char* message;  // null: accepted
  };
  // Overlapping rows fix which refusal wins. 1.1 with toolkit 7000 expects need_13, not need_2x,
  // and 1.3 with 10010 expects need_2x, not need_3x, so the lowest unmet requirement is reported
  // first. 2.0 is accepted with 6050 although its minor number is below 3, so major must be
  // compared before minor.
  const Case cases[] = {
      // Below 1.3 is refused by every build, the host build (toolkit 0) included.
      {1, 0, 0, need_13},      {1, 1, 4000, need_13},  {1, 2, 6050, need_13},
      {1, 1, 7000, need_13},   {1, 2, 10010, need_13}, {0, 9, 0, need_13},
      // 1.3: accepted before 7.0, refused from 7.0 on.
      {1, 3, 0, nullptr},      {1, 3, 4000, nullptr},  {1, 3, 6050, nullptr},
      {1, 3, 7000, need_2x},   {1, 3, 8000, need_2x},  {1, 3, 10010, need_2x},
      // 2.x: accepted before 9.0, refused from 9.0 on.
      {2, 0, 6050, nullptr},   {2, 1, 8000, nullptr},  {2, 0, 9000, need_3x},
      {2, 1, 9020, need_3x},   {2, 0, 10010, need_3x}, {2, 0, 0, nullptr},
      // 3.0 and above: accepted everywhere.
      {3, 0, 10010, nullptr},  {3, 5, 9000, nullptr},  {7, 5, 10010, nullptr},
      {7, 5, 0, nullptr},      {9, 0, 13000, nullptr},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what identifies the failing row.
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " toolkit " +
                 std::to_string(c.toolkit));
    const char* message = capability_refusal(c.major, c.minor, c.toolkit);
    if (c.message) {
      ASSERT_NE(message, nullptr);
      EXPECT_STREQ(message, c.message);
    } else {
      EXPECT_EQ(message, nullptr);
    }
  }
}

TEST(InitDevice, SilentSelectionFillsTheRecord) {
  // The selection is pinned to index 0 because the direct CUDA queries below ask for device 0.
  settings.device_number = 0;
  testing::internal::CaptureStdout();
  init_device(0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // A reference into the global record, which holds the selected device's values only after
  // init_device has run.
  const DeviceProps& d = device.device_props;
  EXPECT_STREQ(d.name, p.name);
  EXPECT_EQ(d.major, p.major);
  EXPECT_EQ(d.minor, p.minor);
  EXPECT_EQ(d.totalGlobalMem, p.totalGlobalMem);
  EXPECT_EQ(d.sharedMemPerBlock, p.sharedMemPerBlock);
  EXPECT_EQ(d.maxThreadsPerBlock, p.maxThreadsPerBlock);
  EXPECT_EQ(d.maxGridSize[0], p.maxGridSize[0]);
  EXPECT_EQ(d.maxThreadsDim[2], p.maxThreadsDim[2]);
  EXPECT_EQ(d.multiProcessorCount, p.multiProcessorCount);
  EXPECT_EQ(d.l2CacheSize, p.l2CacheSize);
  // Overlap is checked against the attribute query rather than a field of p; -1 cannot be mistaken
  // for a 0 or 1 flag.
  int overlap = -1;
  ASSERT_EQ(cudaDeviceGetAttribute(&overlap, cudaDevAttrGpuOverlap, 0), cudaSuccess);
  EXPECT_EQ(d.deviceOverlap, overlap);
  EXPECT_GT(d.clockRate, 0);  // the CPU reports its clock
  int runtime = -1;
  cudaRuntimeGetVersion(&runtime);
  EXPECT_EQ(device.runtime_version, runtime);
}

// The label is padded to 27 columns, then thousands and remainder are printed without zero
// padding: 10020 gives 10020 / 1000 = 10 and 10020 % 100 = 20, hence 10.20, while 7000 gives 7.0.
TEST(VersionLine, SecondNumberIsTheRemainderBy100) {
  struct Case {
    const char* label;
    int version;
    // Printed after the line's own newline, so "\n" here yields a blank line.
    const char* ending;
    const char* line;
  };
  const Case cases[] = {
      {"CUDA runtime version", 10010, "", "CUDA runtime version       10.10\n"},
      {"CUDA driver version", 10020, "\n", "CUDA driver version        10.20\n\n"},
      {"binary compiled for CUDA", 9020, "", "binary compiled for CUDA   9.20\n"},
      {"CUDA runtime version", 6050, "", "CUDA runtime version       6.50\n"},
      {"CUDA runtime version", 7000, "", "CUDA runtime version       7.0\n"},
      {"CUDA runtime version", 4000, "", "CUDA runtime version       4.0\n"},
      {"binary compiled for CUDA", 0, "", "binary compiled for CUDA   0.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Each row needs its own capture, since reading the captured text also ends it.
    testing::internal::CaptureStdout();
    print_version_line(c.label, c.version, c.ending);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

}  // namespace
