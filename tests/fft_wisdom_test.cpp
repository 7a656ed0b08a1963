// The device's FFTW wisdom file: a length is measured once per machine, a file that
// cannot be used is reported in one line and replaced, and the test goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/gpu.hpp"
#include "platform/host/pool.hpp"
#include "tests/support/run.hpp"

namespace {

std::string device_name() {
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, 0);
  return prop.name;
}

std::string wisdom_name() { return device_name() + " wisdom.txt"; }

const std::string no_ini = "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n";

// The file's checksum: FNV-1a (64 bits) of everything after the first line.
constexpr uint64_t fnv_offset_basis = 14695981039346656037ull;
uint64_t fnv1a(const std::string& s, uint64_t basis = fnv_offset_basis) {
  uint64_t h = basis;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string with_header(const std::string& rest, uint64_t basis = fnv_offset_basis) {
  char header[64];
  snprintf(header, sizeof header, "Prymora FFT wisdom %016llx\n", (unsigned long long)fnv1a(rest, basis));
  return header + rest;
}

// The published FNV-1a 64-bit values, so that the files are checked against the standard
// function and not against a copy of the program's.
TEST(FftWisdomChecksum, IsTheStandardFnv1a64) {
  EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a("foobar"), 0x85944171f73967e8ull);
}

bool sound(const std::string& text) {
  size_t eol = text.find('\n');
  return text.rfind("Prymora FFT wisdom ", 0) == 0 && eol != std::string::npos &&
         with_header(text.substr(eol + 1)) == text;
}

// Measured plans for the life of the object, and a planner that starts as a new process does.
class MeasuredPlans {
 public:
  MeasuredPlans() {
    const char* before = getenv("PRYMORA_FFTW_PLANNER");
    had_ = before != nullptr;
    if (had_) saved_ = before;
    setenv("PRYMORA_FFTW_PLANNER", "measure", 1);
    host_fft_forget_wisdom();
  }
  ~MeasuredPlans() {
    if (had_) {
      setenv("PRYMORA_FFTW_PLANNER", saved_.c_str(), 1);
    } else {
      unsetenv("PRYMORA_FFTW_PLANNER");
    }
    host_fft_forget_wisdom();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Plans nx, checks one inverse transform and destroys the plan; the measurements it cost.
long plan_and_check(int nx) {
  const long before = host_fft_measured_plans();
  cufftHandle plan;
  EXPECT_EQ(cufftPlan1d(&plan, nx, CUFFT_Z2Z, 1), CUFFT_SUCCESS) << nx;
  cufftDoubleComplex* a = nullptr;
  EXPECT_EQ(cudaMalloc(&a, sizeof(cufftDoubleComplex) * size_t(nx)), cudaSuccess);
  for (int k = 0; k < nx; k++) a[k] = {0, 0};
  a[1] = {1, 0};
  EXPECT_EQ(cufftExecZ2Z(plan, a, a, CUFFT_INVERSE), CUFFT_SUCCESS);
  for (int k : {0, 1, nx / 4, nx - 1}) {
    EXPECT_NEAR(a[k].x, std::cos(2 * M_PI * k / nx), 1e-12) << nx << " " << k;
    EXPECT_NEAR(a[k].y, std::sin(2 * M_PI * k / nx), 1e-12) << nx << " " << k;
  }
  cudaFree(a);
  cufftDestroy(plan);
  return host_fft_measured_plans() - before;
}

class FftWisdom : public ::testing::Test {
 protected:
  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
  MeasuredPlans measured_;
};

// 2048 plans on one thread, 32768 on the pool (its thread count is part of FFTW's key).
TEST_F(FftWisdom, ALengthIsMeasuredOncePerFolder) {
  for (int nx : {2048, 32768}) {
    EXPECT_EQ(plan_and_check(nx), 1) << nx;
    EXPECT_EQ(plan_and_check(nx), 0) << nx << ": the process keeps its plans";
    host_fft_forget_wisdom();  // as a new process
    EXPECT_EQ(plan_and_check(nx), 0) << nx << ": the file keeps them";
  }
  EXPECT_TRUE(sound(dir_.read(wisdom_name())));
  // The piece count chosen for the pooled length is kept beside FFTW's wisdom.
  const std::string pieces = "\npieces " + std::to_string(host_pool_threads()) + " 32768 ";
  if (host_pool_threads() > 1) EXPECT_NE(dir_.read(wisdom_name()).find(pieces), std::string::npos);
  EXPECT_EQ(dir_.list(), std::vector<std::string>{wisdom_name()});
  // Without the file a new process measures again.
  ASSERT_EQ(remove(wisdom_name().c_str()), 0);
  host_fft_forget_wisdom();
  EXPECT_EQ(plan_and_check(2048), 1);
}

TEST_F(FftWisdom, EstimatedPlansLeaveNoFile) {
  setenv("PRYMORA_FFTW_PLANNER", "estimate", 1);
  EXPECT_EQ(plan_and_check(2048), 0);
  EXPECT_TRUE(dir_.list().empty());
}

// A file that cannot be used is named in one line on standard error, planning goes on
// and the file is written anew.
TEST_F(FftWisdom, AnUnusableFileIsReportedAndReplaced) {
  ASSERT_EQ(plan_and_check(2048), 1);
  const std::string good = dir_.read(wisdom_name());
  ASSERT_TRUE(sound(good));
  const size_t l1 = good.find('\n') + 1, l2 = good.find('\n', l1) + 1, l3 = good.find('\n', l2) + 1;
  const std::string fftw_line = good.substr(l1, l2 - l1), cpu_line = good.substr(l2, l3 - l2);
  const std::string fftw_part = good.substr(l3);
  ASSERT_EQ(fftw_line.rfind("fftw ", 0), 0u);
  ASSERT_EQ(cpu_line.rfind("cpu ", 0), 0u);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;

  const std::string damaged = "Ignoring the damaged FFT wisdom file \"" + wisdom_name() + "\"; it will be replaced.\n";
  const std::string foreign = "Ignoring the FFT wisdom file \"" + wisdom_name() +
                              "\" of another processor or FFTW version; it will be replaced.\n";
  struct Case {
    const char* what;
    std::string content;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"not a wisdom file", "(fftw-3.3.10 fftw_wisdom)\n", damaged},
      {"empty", "", damaged},
      {"cut short", good.substr(0, good.size() / 2), damaged},
      {"one bit changed", flipped, damaged},
      {"a sound header over wisdom FFTW cannot read",
       with_header(fftw_line + cpu_line + fftw_part.substr(0, fftw_part.size() - 20)), damaged},
      {"a piece count that does not parse", with_header(fftw_line + cpu_line + "pieces 15 32768\n" + fftw_part),
       damaged},
      // Files of earlier builds, whose checksum began from a basis one digit short.
      {"the checksum of earlier builds", with_header(good.substr(l1), 1469598103934665603ull), damaged},
      {"another FFTW", with_header("fftw fftw-3.3.8-sse2\n" + cpu_line + fftw_part), foreign},
      {"another processor", with_header(fftw_line + "cpu Other (host CPU); flags 0123456789abcdef\n" + fftw_part), foreign},
  };
  for (const Case& c : cases) {
    dir_.write(wisdom_name(), c.content);
    host_fft_forget_wisdom();
    testing::internal::CaptureStderr();
    const long measured = plan_and_check(2048);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice) << c.what;
    EXPECT_EQ(measured, 1) << c.what;
    const std::string now = dir_.read(wisdom_name());
    EXPECT_TRUE(sound(now)) << c.what;
    host_fft_forget_wisdom();
    EXPECT_EQ(plan_and_check(2048), 0) << c.what << ": the new file serves the next process";
  }
}

// A writer killed while it wrote left its temporary file; the next writer removes every
// such leftover, and nothing else.
TEST_F(FftWisdom, TemporaryFilesOfKilledWritersAreRemovedByTheNextWrite) {
  const std::string name = wisdom_name();
  const std::vector<std::string> leftovers = {name + ".4242.tmp", name + ".1.tmp"};
  const std::vector<std::string> others = {name + ".old.tmp", name + ".tmp", "other.4242.tmp"};
  for (const std::string& f : leftovers) dir_.write(f, "Prymora FFT wisdom 00");
  for (const std::string& f : others) dir_.write(f, "kept");
  EXPECT_EQ(plan_and_check(2048), 1);
  std::vector<std::string> expected = others;
  expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir_.list(), expected);
}

TEST_F(FftWisdom, AFileThatCannotBeWrittenCostsOnlyTheMeasurement) {
  ASSERT_EQ(mkdir(wisdom_name().c_str(), 0755), 0);  // a folder in its place: neither read nor replaced
  testing::internal::CaptureStderr();
  EXPECT_EQ(plan_and_check(2048), 1);
  EXPECT_EQ(plan_and_check(4096), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot read the FFT wisdom file \"" + wisdom_name() + "\" (Is a directory); planning without it.\n"
            "Cannot write the FFT wisdom file \"" + wisdom_name() + "\" (Is a directory); plans are kept for this run only.\n");
  EXPECT_EQ(dir_.list(), std::vector<std::string>{wisdom_name()});  // no temporary file left
}

// ---- The program with its wisdom file

const std::map<std::string, std::string> measure = {{"PRYMORA_FFTW_PLANNER", "measure"}};

TEST(FftWisdomE2E, ATestGoesOnPastAnUnusableFile) {
  struct Case {
    const char* what;
    bool folder;  // a folder where the file should be
    std::string notices;
  };
  const std::string name = wisdom_name();
  const std::vector<Case> cases = {
      {"damaged", false, "Ignoring the damaged FFT wisdom file \"" + name + "\"; it will be replaced.\n"},
      {"unwritable", true,
       "Cannot read the FFT wisdom file \"" + name + "\" (Is a directory); planning without it.\n"
       "Cannot write the FFT wisdom file \"" + name + "\" (Is a directory); plans are kept for this run only.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.folder) {
      ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0);
    } else {
      dir.write(name, "Prymora FFT wisdom 0000000000000000\nfftw ?\n");
    }
    RunResult r = run_prymora({"21701"}, dir.path(), measure);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_NE(r.out.find("\nM( 21701 )P, n = 1K, Prymora v2.06"), std::string::npos) << c.what << r.out;
    EXPECT_EQ(r.err, no_ini + c.notices) << c.what;
    if (!c.folder) EXPECT_TRUE(sound(dir.read(name))) << c.what;
  }
}

// Two processes that plan into one folder at once: neither sees a torn file, and the
// file ends up with both lengths.
TEST(FftWisdomE2E, TwoProcessesPlanIntoOneFolder) {
  for (int round = 0; round < 3; round++) {
    TempDir dir;
    Process a(prymora_binary(), {"21701"}, dir.path(), measure);  // 1K: transforms of 512
    Process b(prymora_binary(), {"86243"}, dir.path(), measure);  // 4K: transforms of 2048
    RunResult ra = a.finish(), rb = b.finish();
    EXPECT_NE(ra.out.find("\nM( 21701 )P, "), std::string::npos) << ra.out;
    EXPECT_NE(rb.out.find("\nM( 86243 )P, "), std::string::npos) << rb.out;
    // The two may wait for each other's lock files, but neither may find the file torn.
    EXPECT_EQ(ra.err.find("wisdom"), std::string::npos) << ra.err;
    EXPECT_EQ(rb.err.find("wisdom"), std::string::npos) << rb.err;
    EXPECT_TRUE(sound(dir.read(wisdom_name())));
    for (const std::string& name : dir.list()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    InDirectory in_dir(dir.path());
    MeasuredPlans measured;
    EXPECT_EQ(plan_and_check(512), 0) << "round " << round;
    EXPECT_EQ(plan_and_check(2048), 0) << "round " << round;
  }
}

}  // namespace
