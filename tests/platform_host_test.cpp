// The host platform stands in for the CUDA runtime and cuFFT: these pin down the
// behaviour the program relies on (sign convention, scaling, memory, faults).
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/memtest_kernels.hpp"
#include "engine/kernels.hpp"
#include "platform/gpu.hpp"
#include "platform/host/pool.hpp"
#include "tests/support/run.hpp"

namespace {

// Sets PRYMORA_FAULTS for one test and clears it afterwards.
class Faults {
 public:
  // The variable is set before the reload, because the reload is what makes the host platform take
  // up the new spec.
  explicit Faults(const char* spec) {
    setenv("PRYMORA_FAULTS", spec, 1);
    host_platform_reload_faults();
  }
  // As a destructor this also runs when a failed ASSERT leaves the test early, so the faults do
  // not reach the next test.
  ~Faults() {
    unsetenv("PRYMORA_FAULTS");
    host_platform_reload_faults();
  }
};

TEST(HostFft, InverseUsesPlusSignAndDoesNotNormalise) {
  // The sizes are two powers of two and 40960, which is 2^13 times 5 and so brings in an odd
  // factor.
  for (int nx : {8, 512, 40960}) {
    cufftDoubleComplex* a = nullptr;
    ASSERT_EQ(cudaMalloc(&a, sizeof(cufftDoubleComplex) * nx), cudaSuccess);
    cufftHandle plan;
    ASSERT_EQ(cufftPlan1d(&plan, nx, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
    std::vector<cufftDoubleComplex> host(nx, {0, 0});
    // A single 1 at index 1 turns into exp(2*pi*i*k/nx), which shows both sign and scale. At k =
    // nx/4 the result is (0, 1); the opposite sign would give (0, -1), and normalising would
    // shrink it to 1/nx.
    host[1] = {1, 0};
    ASSERT_EQ(cudaMemcpy(a, host.data(), sizeof(host[0]) * nx, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cufftExecZ2Z(plan, a, a, CUFFT_INVERSE), CUFFT_SUCCESS);
    ASSERT_EQ(cudaMemcpy(host.data(), a, sizeof(host[0]) * nx, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int k : {0, 1, nx / 4, nx - 1}) {
      double angle = 2 * M_PI * k / nx;
      EXPECT_NEAR(host[k].x, std::cos(angle), 1e-12) << nx << " " << k;
      EXPECT_NEAR(host[k].y, std::sin(angle), 1e-12) << nx << " " << k;
    }
    // Forward after inverse gives nx times the input.
    ASSERT_EQ(cufftExecZ2Z(plan, a, a, CUFFT_FORWARD), CUFFT_SUCCESS);
    ASSERT_EQ(cudaMemcpy(host.data(), a, sizeof(host[0]) * nx, cudaMemcpyDeviceToHost), cudaSuccess);
    // The tolerance grows with nx because the values do: for 40960 it is about 4e-5.
    EXPECT_NEAR(host[1].x, nx, 1e-9 * nx);
    EXPECT_NEAR(host[0].x, 0, 1e-9 * nx);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    // A destroyed handle must be recognised as stale, not released twice.
    EXPECT_EQ(cufftDestroy(plan), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
  }
}

// A measured plan of a large transform runs FFTW's loops on the pool (3 threads here,
// the loops in 9 or 12 pieces) and must transform the same.
TEST(HostFft, MeasuredThreadedPlansTransformTheSame) {
  const int nx = 32768;
  TempDir dir;  // for the wisdom file
  InDirectory in_dir(dir.path());
  const char* before = getenv("PRYMORA_FFTW_PLANNER");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards before
  // only tells whether the variable was set at all.
  std::string saved = before ? before : "";
  // Has to come before the plan is made, since the planner setting concerns planning and not
  // execution.
  setenv("PRYMORA_FFTW_PLANNER", "measure", 1);
  int threads = omp_get_max_threads();
  omp_set_num_threads(3);
  cufftDoubleComplex* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, sizeof(cufftDoubleComplex) * nx), cudaSuccess);
  cufftHandle plan;
  ASSERT_EQ(cufftPlan1d(&plan, nx, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
  // Device memory on the host platform is ordinary memory, so the test fills and reads it directly
  // without cudaMemcpy.
  for (int k = 0; k < nx; k++) a[k] = {0, 0};
  // An imaginary input at index 3 gives i*exp(2*pi*i*3k/nx), so real and imaginary parts are both
  // exercised. Element 0, for example, must be i.
  a[3] = {0, 1};
  ASSERT_EQ(cufftExecZ2Z(plan, a, a, CUFFT_INVERSE), CUFFT_SUCCESS);
  // Only the largest deviation is kept, so one check covers all 32768 elements.
  double worst = 0;
  for (int k = 0; k < nx; k++) {
    std::complex<double> expected = std::complex<double>(0, 1) * std::polar(1.0, 2 * M_PI * 3 * k / nx);
    worst = std::max(worst, std::abs(std::complex<double>(a[k].x, a[k].y) - expected));
  }
  EXPECT_LT(worst, 1e-12);
  cufftDestroy(plan);
  cudaFree(a);
  // The thread count and the planner variable belong to the whole process, so both are put back
  // for the tests that follow.
  omp_set_num_threads(threads);
  if (before) {
    setenv("PRYMORA_FFTW_PLANNER", saved.c_str(), 1);
  } else {
    unsetenv("PRYMORA_FFTW_PLANNER");
  }
}

TEST(HostFft, UnalignedDataStillTransforms) {
  const int nx = 64;
  // The 64 complex values need 128 doubles. Starting one double in, they occupy entries 1 to 128
  // of the 130.
  std::vector<double> buffer(2 * nx + 2, 0.0);
  auto* a = reinterpret_cast<cufftDoubleComplex*>(buffer.data() + 1);  // 8-byte aligned only
  // A 1 at index 0 transforms to 1 in every element, so the check needs no angles.
  a[0] = {1, 0};
  cufftHandle plan;
  ASSERT_EQ(cufftPlan1d(&plan, nx, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
  ASSERT_EQ(cufftExecZ2Z(plan, a, a, CUFFT_INVERSE), CUFFT_SUCCESS);
  for (int k = 0; k < nx; k++) EXPECT_NEAR(a[k].x, 1.0, 1e-12);
  cufftDestroy(plan);
}

TEST(HostFft, RefusesWhatCufftRefuses) {
  cufftHandle plan;
  EXPECT_EQ(cufftPlan1d(&plan, 0, CUFFT_Z2Z, 1), CUFFT_INVALID_SIZE);
  EXPECT_EQ(cufftPlan1d(&plan, 16, CUFFT_Z2Z, 2), CUFFT_INVALID_SIZE);
  // No plan has this handle. The handle must be checked before the pointers are used, as both are
  // null.
  EXPECT_EQ(cufftExecZ2Z(12345, nullptr, nullptr, CUFFT_INVERSE), CUFFT_INVALID_PLAN);
}

TEST(HostMemory, CopiesChecksRangesAndResetReleasesEverything) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 16 * sizeof(int)), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
  EXPECT_EQ(cudaMemset(d, 0, 16 * sizeof(int)), cudaSuccess);
  int host[16];
  for (int i = 0; i < 16; i++) host[i] = i * i;
  EXPECT_EQ(cudaMemcpy(d, host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
  int back[16] = {};
  EXPECT_EQ(cudaMemcpy(back, d, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[15], 225);
  // A copy that runs past the end of the buffer is refused.
  EXPECT_EQ(cudaMemcpy(back, d + 1, sizeof back, cudaMemcpyDeviceToHost),
            cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaMemset(host, 0, sizeof host), cudaErrorInvalidDevicePointer);

  cufftHandle plan;
  ASSERT_EQ(cufftPlan1d(&plan, 32, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
  cudaEvent_t recorded, fresh;
  ASSERT_EQ(cudaEventCreate(&recorded), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(recorded), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&fresh, cudaEventBlockingSync), cudaSuccess);
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  // After a reset the old buffers, plans and events are gone (a second destruction
  // of an event is refused, not a double free).
  float ms = 0;
  EXPECT_EQ(cudaEventRecord(fresh), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventSynchronize(recorded), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(&ms, recorded, recorded), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(recorded), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(fresh), cudaErrorInvalidResourceHandle);
  cudaEvent_t after;
  ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(after), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(after), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(after), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpy(back, d, sizeof back, cudaMemcpyDeviceToHost), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cufftDestroy(plan), CUFFT_INVALID_PLAN);
  // The last failure stays readable once, as the runtime's error state does.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(HostMemory, ConstantSymbolsTakeBoundedCopies) {
  static double symbol[3];
  double values[2] = {1.5, 2.5};
  // The limit is the size of the symbol: 3 doubles are 24 bytes, so 16 bytes fit and the 32 bytes
  // tried below do not.
  EXPECT_EQ(cudaMemcpyToSymbol(symbol, values, sizeof values), cudaSuccess);
  EXPECT_EQ(symbol[1], 2.5);
  double too_many[4] = {};
  EXPECT_EQ(cudaMemcpyToSymbol(symbol, too_many, sizeof too_many), cudaErrorInvalidValue);
}

TEST(HostEvents, ElapsedTimeIsTheClockBetweenRecords) {
  cudaEvent_t start, stop;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
  float ms = 0;
  // Neither event has been recorded yet, so there is no interval to report.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  // The sleep lasts at least 20 ms; the bound is a little lower to allow for clock and float
  // rounding. The upper bound is wide for a busy machine.
  EXPECT_GE(ms, 19.0f);
  EXPECT_LT(ms, 2000.0f);
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
}

TEST(HostDevice, OneTruthfulDevice) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  // With one device, 0 is the only valid ordinal.
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_NE(std::string(prop.name).find("(host CPU)"), std::string::npos);
  EXPECT_EQ(std::string(prop.name).find('/'), std::string::npos);
  EXPECT_EQ(prop.multiProcessorCount, omp_get_num_procs());
  // The processor count and the memory describe the real machine, with 256 MiB as the least memory
  // accepted. The warp, block and grid limits are fixed values.
  EXPECT_GT(prop.totalGlobalMem, size_t(1) << 28);
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.maxGridSize[0], 2147483647);
  size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  EXPECT_GT(total_bytes, 0u);
  EXPECT_LE(free_bytes, total_bytes);
}

TEST(HostFaults, FailTheNamedCallsOnly) {
  // Each entry names a kind of call and the numbers of the calls that fail, separated by colons:
  // d2h=2:4 fails the second and fourth copies to the host. The cc entry fails nothing; it sets
  // the major and minor version that the device reports.
  Faults faults("d2h=2:4,sync=1,event_sync=2,device_count=1,cc=1.1,plan=1");
  int value = 7, *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  // This copy goes the other way, so it neither fails nor counts towards the d2h calls.
  cudaMemcpy(d, &value, sizeof value, cudaMemcpyHostToDevice);
  std::vector<cudaError_t> results;
  for (int i = 0; i < 5; i++) results.push_back(cudaMemcpy(&value, d, sizeof value, cudaMemcpyDeviceToHost));
  EXPECT_EQ(results, (std::vector<cudaError_t>{cudaSuccess, cudaErrorInjectedFault, cudaSuccess,
                                               cudaErrorInjectedFault, cudaSuccess}));
  // The fifth copy succeeded, yet the error of the fourth is still there: a success does not clear
  // the last error.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInjectedFault);
  EXPECT_STRNE(cudaGetErrorString(cudaErrorInjectedFault), "");
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorInjectedFault);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  cudaEvent_t e;
  cudaEventCreate(&e);
  cudaEventRecord(e);
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  // event_sync=2 lets the first wait through and fails the second, although the event itself has
  // not changed.
  EXPECT_EQ(cudaEventSynchronize(e), cudaErrorInjectedFault);
  cudaEventDestroy(e);

  int count = 0;
  EXPECT_NE(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 0);
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, 0);
  EXPECT_EQ(prop.major, 1);
  EXPECT_EQ(prop.minor, 1);
  cufftHandle plan;
  // cuFFT reports through its own result type, so an injected plan fault arrives as a setup
  // failure and not as the host's fault code. No plan exists afterwards, so none is destroyed.
  EXPECT_EQ(cufftPlan1d(&plan, 16, CUFFT_Z2Z, 1), CUFFT_SETUP_FAILED);
  cudaFree(d);
}

// Each kind of the fault table fails its call with the real runtime's code for the
// condition it stands for, or with the host's own code, which no runtime uses; the
// report of either reads as on a GPU.
TEST(HostFaults, EachKindFailsWithTheRuntimesCode) {
  // The buffer and the event are made before any fault is set, so the calls below have valid
  // things to work on.
  int value = 0, *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e), cudaSuccess);
  struct Case {
    const char* kind;
    // Held as a function so that it runs only once its fault is active, and can then be run a
    // second time.
    std::function<int()> call;
    int code;
    const char* text;
  };
  // The "free" case passes null, so d stays allocated for the cases after it.
  const std::vector<Case> cases = {
      {"d2h", [&] { return cudaMemcpy(&value, d, sizeof value, cudaMemcpyDeviceToHost); }, 20000, "injected fault (PRYMORA_FAULTS)"},
      {"h2d", [&] { return cudaMemcpy(d, &value, sizeof value, cudaMemcpyHostToDevice); }, 20000, "injected fault (PRYMORA_FAULTS)"},
      {"memset", [&] { return cudaMemset(d, 0, sizeof value); }, 20000, "injected fault (PRYMORA_FAULTS)"},
      {"malloc", [&] { int* p = nullptr; return cudaMalloc(&p, 64); }, 2, "out of memory"},
      {"free", [&] { return cudaFree(nullptr); }, 20000, "injected fault (PRYMORA_FAULTS)"},
      {"sync", [&] { return cudaDeviceSynchronize(); }, 20000, "injected fault (PRYMORA_FAULTS)"},
      {"event_sync", [&] { return cudaEventSynchronize(e); }, 20000, "injected fault (PRYMORA_FAULTS)"},
      {"event_record", [&] { return cudaEventRecord(e); }, 20000, "injected fault (PRYMORA_FAULTS)"},
      {"device_count",
       [&] {
         int n = 5;  // the count reads 0 without a device, 1 with the CPU
         cudaError_t r = cudaGetDeviceCount(&n);
         // The count check is folded into the result: a wrong count gives -1, which matches no
         // expected code. With the fault, n = 0 goes with 100; without it, n = 1 goes with 0.
         return n == (r == cudaSuccess ? 1 : 0) ? int(r) : -1;
       },
       100, "no CUDA-capable device is detected"},
      {"set_flags", [&] { return cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync); }, 20000, "injected fault (PRYMORA_FAULTS)"},
  };
  for (const Case& c : cases) {
    // Reloading for every case makes the next call number 1 again, so "=1" strikes the first
    // c.call() and spares the second.
    Faults faults((std::string(c.kind) + "=1").c_str());
    EXPECT_EQ(c.call(), c.code) << c.kind;
    // This read also clears the error, so one case cannot pass on what an earlier one left.
    EXPECT_EQ(cudaGetLastError(), c.code) << c.kind;
    EXPECT_STREQ(cudaGetErrorString(cudaError_t(c.code)), c.text) << c.kind;
    EXPECT_EQ(c.call(), cudaSuccess) << c.kind << ": the second call goes through";
  }
  // These two kinds are apart from the table because they return cufftResult values, which
  // cudaGetErrorString does not describe.
  for (auto [kind, result] : {std::pair{"plan", CUFFT_SETUP_FAILED}, std::pair{"exec", CUFFT_EXEC_FAILED}}) {
    Faults faults((std::string(kind) + "=1").c_str());
    // Starts at 0 so that the clean-up below can tell a refused plan from one that was made.
    cufftHandle plan = 0;
    cufftResult first = cufftPlan1d(&plan, 16, CUFFT_Z2Z, 1);
    // With "plan" the transform is never reached; with "exec" the plan succeeds and the transform
    // fails. The buffer d holds a single int, far less than 16 complex values, so the fault has to
    // strike before any data is touched.
    if (first == CUFFT_SUCCESS) first = cufftExecZ2Z(plan, reinterpret_cast<cufftDoubleComplex*>(d), reinterpret_cast<cufftDoubleComplex*>(d), CUFFT_INVERSE);
    EXPECT_EQ(first, result) << kind;
    if (plan) cufftDestroy(plan);
  }
  cudaEventDestroy(e);
  cudaFree(d);
}

// The K-th launch, counted over the engine's launchers and the memory test's alike, runs
// nothing and leaves the runtime's error for a block the device cannot hold: readable by
// peeking as often as wanted, and once by cudaGetLastError, which clears it.
TEST(HostFaults, RefusedLaunchRunsNothingAndLeavesItsErrorOnce) {
  constexpr int n = 64;  // square: n / 4 points, one block of 16 threads
  double *a = nullptr, *ct = nullptr, *area = nullptr;
  unsigned long long* counter = nullptr;
  ASSERT_EQ(cudaMalloc(&a, n * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&ct, n / 4 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&area, 2 * 4 * sizeof(double)), cudaSuccess);  // two blocks of 4
  ASSERT_EQ(cudaMalloc(&counter, sizeof *counter), cudaSuccess);
  for (int i = 0; i < n; ++i) a[i] = 1.0 + i;
  for (int i = 0; i < n / 4; ++i) ct[i] = 0.5 * std::cos(2 * M_PI * i / n);
  for (int i = 0; i < 8; ++i) area[i] = i < 4 ? 10.0 + i : 0.0;
  *counter = 0;
  const std::vector<double> before(a, a + n);

  Faults faults("launch=2:3");
  launch_copy_kernel(1, 4, area, 4, 0, 1);  // 1: runs
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(area[4], 10.0);
  launch_square(1, 16, n, a, ct);  // 2: refused
  EXPECT_EQ(std::vector<double>(a, a + n), before);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaGetLastError(), 701);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchOutOfResources), "too many resources requested for launch");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  area[4] = -1.0;
  launch_compare_kernel(1, 4, area, area + 4, counter);  // 3: refused, counts nothing
  EXPECT_EQ(*counter, 0u);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  launch_compare_kernel(1, 4, area, area + 4, counter);  // 4: runs
  EXPECT_EQ(*counter, 1u);
  launch_square(1, 16, n, a, ct);  // 5: runs
  EXPECT_NE(std::vector<double>(a, a + n), before);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(a);
  cudaFree(ct);
  cudaFree(area);
  cudaFree(counter);
}

// A launch shape that a GPU refuses (no block, a block of no thread or of more threads
// than the property record allows) runs nothing on any launcher and leaves the runtime's
// invalid-configuration error; the largest block runs.
TEST(HostLaunch, ShapesAGpuRefusesRunNothing) {
  cudaDeviceProp props;
  ASSERT_EQ(cudaGetDeviceProperties(&props, 0), cudaSuccess);
  const int most = props.maxThreadsPerBlock;
  EXPECT_EQ(most, 1024);
  const int n = 8 * most;  // square: room for n / 4 points, more than one block of most + 1
  double *a = nullptr, *ct = nullptr;
  unsigned long long* counter = nullptr;
  ASSERT_EQ(cudaMalloc(&a, n * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&ct, n / 4 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&counter, sizeof *counter), cudaSuccess);
  for (int i = 0; i < n; ++i) a[i] = i < n / 2 ? 1.0 + i : -1.0;  // the halves differ
  for (int i = 0; i < n / 4; ++i) ct[i] = 0.5 * std::cos(2 * M_PI * i / n);
  *counter = 0;
  const std::vector<double> before(a, a + n);
  double* low = a;
  double* high = a + n / 2;
  // Shapes whose work, were it run, stays inside the buffers (or is none at all).
  struct Case {
    const char* what;
    std::function<void()> launch;
  };
  const std::vector<Case> cases = {
      {"square, no block", [&] { launch_square(0, 16, n, a, ct); }},
      {"square, a negative grid", [&] { launch_square(-1, 16, n, a, ct); }},
      {"square, a block of no thread", [&] { launch_square(1, 0, n, a, ct); }},
      {"square, one thread too many", [&] { launch_square(1, most + 1, n, a, ct); }},
      {"apply_weights, no block", [&] { launch_apply_weights(0, 128, a, nullptr, nullptr, nullptr); }},
      {"apply_weights, a block of no thread", [&] { launch_apply_weights(1, 0, a, nullptr, nullptr, nullptr); }},
      {"rcb, no block", [&] { launch_rcb(10, 1, 1, 0, a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0.4f, 0, 0); }},
      {"rcbl, no block", [&] { launch_rcbl(7, 0, 0, 0, a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0.4f, 0, 0); }},
      {"splice, no block", [&] { launch_splice(1, 0, 128, a, nullptr, n, 512, nullptr, nullptr, nullptr); }},
      {"splicel, a block of no thread", [&] { launch_splicel(0, 1, 0, a, nullptr, n, 512, nullptr, nullptr, nullptr); }},
      {"copy, no block", [&] { launch_copy_kernel(0, 4, a, n / 2, 0, 1); }},
      {"copy, one thread too many", [&] { launch_copy_kernel(1, most + 1, a, n / 2, 0, 1); }},
      {"compare, no block", [&] { launch_compare_kernel(0, 4, low, high, counter); }},
      {"compare, one thread too many", [&] { launch_compare_kernel(1, most + 1, low, high, counter); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.launch();
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), 9);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(std::vector<double>(a, a + n), before);
    EXPECT_EQ(*counter, 0u);
  }
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");

  launch_compare_kernel(1, most, low, high, counter);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(*counter, static_cast<unsigned long long>(most));
  launch_square(1, most, n, a, ct);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NE(std::vector<double>(a, a + n), before);
  cudaFree(a);
  cudaFree(ct);
  cudaFree(counter);
}

// A misshapen launch counts as a launch for the injected faults, so the K-th launch is the
// same one whatever the shapes; when both apply, the shape is the error, as the runtime
// checks it before it asks for resources.
TEST(HostLaunch, MisshapenLaunchesCountForTheInjectedFaults) {
  constexpr int n = 64;
  double *a = nullptr, *ct = nullptr;
  ASSERT_EQ(cudaMalloc(&a, n * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&ct, n / 4 * sizeof(double)), cudaSuccess);
  for (int i = 0; i < n; ++i) a[i] = 1.0 + i;
  for (int i = 0; i < n / 4; ++i) ct[i] = 0.5 * std::cos(2 * M_PI * i / n);
  const std::vector<double> before(a, a + n);

  Faults faults("launch=2:3");
  launch_square(0, 16, n, a, ct);  // 1: no block
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  launch_square(1, 16, n, a, ct);  // 2: injected
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  launch_square(0, 16, n, a, ct);  // 3: injected, and no block
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(std::vector<double>(a, a + n), before);
  launch_square(1, 16, n, a, ct);  // 4: runs
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NE(std::vector<double>(a, a + n), before);
  cudaFree(a);
  cudaFree(ct);
}

// The conditions the host can meet without a fault, with the real runtime's numbers.
TEST(HostDevice, ErrorsTakeTheRuntimesNumbers) {
  int host[4] = {}, *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof host), cudaSuccess);
  struct Case {
    const char* what;
    // A finished result, not a function: no fault has to be set first, so each call runs while the
    // table is being built.
    cudaError_t result;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a second device", cudaSetDevice(1), 101, "invalid device ordinal"},
      {"properties of a second device", [] { cudaDeviceProp p; return cudaGetDeviceProperties(&p, 1); }(), 101, "invalid device ordinal"},
      {"a copy kind that does not exist", cudaMemcpy(d, host, sizeof host, cudaMemcpyKind(9)), 1, "invalid argument"},
      {"a host pointer as device memory", cudaMemset(host, 0, sizeof host), 17, "invalid device pointer"},
      {"freeing what was not allocated", cudaFree(host), 17, "invalid device pointer"},
      {"recording no event", cudaEventRecord(nullptr), 400, "invalid resource handle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.code) << c.what;
    EXPECT_STREQ(cudaGetErrorString(c.result), c.text) << c.what;
  }
  // No case above provokes the next two errors; only their numbers and texts are pinned.
  EXPECT_EQ(int(cudaErrorLaunchFailure), 719);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
  EXPECT_EQ(int(cudaErrorInitializationError), 3);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInitializationError), "initialization error");
  // The refused calls left an error behind. Reading it here keeps it from the next test that looks
  // at the error state.
  cudaGetLastError();
  cudaFree(d);
}

// ---- The worker pool

TEST(HostPool, EveryJobRunsOnceInEveryLoop) {
  const int threads = omp_get_max_threads();
  // The fixed seed gives the same sequence of loop sizes in each run, so a failure can be
  // repeated.
  std::mt19937 random(12345);
  for (int t : {2, 3, 8}) {
    omp_set_num_threads(t);
    // Loops of every size back to back, so that a worker still busy with one loop
    // meets the next: sizes around the thread count, past the job places (1024).
    for (int loop = 0; loop < 3000; loop++) {
      // The first 2000 loops have 0 to 69 jobs, the last 1000 have 0 to 2999. Empty loops are
      // among them and must simply return.
      const int count = loop < 2000 ? int(random() % 70) : int(random() % 3000);
      // The extra counter at index count must stay 0, which catches a job run past the end. The
      // counters are atomic because jobs run on several threads.
      std::vector<std::atomic<int>> runs(size_t(count) + 1);
      // The call may return only when all jobs have finished, since the counters are read right
      // after it and die with this pass.
      host_parallel_for(count, [&](int i) { runs[size_t(i)]++; });
      for (int i = 0; i < count; i++) ASSERT_EQ(runs[size_t(i)].load(), 1) << "threads " << t << ", loop " << loop << ", job " << i << " of " << count;
      ASSERT_EQ(runs[size_t(count)].load(), 0);
    }
  }
  omp_set_num_threads(threads);
}

TEST(HostPool, RangesCoverTheWholeOnce) {
  struct Case {
    long long total, min_range;
  };
  // The totals include an empty one, one just below the minimum (7 of 8) and one exactly on it.
  // The last, 4194304 with a minimum of 8192, allows at most 512 ranges.
  for (const Case& c : std::vector<Case>{{0, 8}, {1, 8}, {7, 8}, {8, 8}, {100, 8}, {100000, 1}, {1LL << 22, 8192}}) {
    std::vector<std::atomic<int>> covered(size_t(c.total));
    std::atomic<long long> shortest{c.total};
    host_parallel_ranges(c.total, c.min_range, [&](long long first, long long last) {
      // Ranges are half open: last belongs to the next range, so an overlap would count an element
      // twice and a gap would leave it at 0.
      for (long long i = first; i < last; i++) covered[size_t(i)]++;
      long long seen = shortest.load();
      // Lowers the shared minimum without a lock. A failed exchange loads the current value into
      // seen: if this range has 12 and another thread has just stored 9, then 12 < 9 is false and
      // the loop ends.
      while (last - first < seen && !shortest.compare_exchange_weak(seen, last - first)) {
      }
    });
    for (long long i = 0; i < c.total; i++) ASSERT_EQ(covered[size_t(i)].load(), 1) << c.total << " at " << i;
    // A total below the minimum cannot give a range of full length, so it is exempt; 7 elements
    // with a minimum of 8 is such a case.
    if (c.total >= c.min_range) EXPECT_GE(shortest.load(), c.min_range) << c.total;
  }
}

// A loop inside a job (FFTW nests its loops) runs on the job's own thread.
TEST(HostPool, ALoopInsideAJobRunsOnItsThread) {
  std::vector<std::atomic<int>> runs(8 * 8);
  std::atomic<int> foreign{0};
  host_parallel_for(8, [&](int i) {
    const auto me = std::this_thread::get_id();
    host_parallel_for(8, [&](int k) {
      // Each pair of outer and inner job has its own counter: outer 3 with inner 5 is entry 29.
      runs[size_t(i * 8 + k)]++;
      if (std::this_thread::get_id() != me) foreign++;
    });
  });
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(foreign.load(), 0);
}

// The first two processors this process may run on (fewer on a machine with one).
std::vector<int> first_two_processors() {
  cpu_set_t all;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  return cpus;
}

// In a forked child: keeps the child to those processors, or ends it with status 2.
void keep_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(2);
}

// With as many threads as processors each worker keeps to a processor of its own; asked
// for more threads than processors later, the pool starts free workers beside those, and
// every job of every loop still runs once. (In a child: the pool must start from nothing.)
TEST(HostPool, MoreThreadsThanProcessorsAfterBoundWorkers) {
  const std::vector<int> cpus = first_two_processors();
  if (cpus.size() < 2) GTEST_SKIP() << "one processor";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    keep_to(cpus);
    const auto me = std::this_thread::get_id();
    for (int threads : {2, 7, 3, 12}) {
      omp_set_num_threads(threads);
      for (int loop = 0; loop < 300; loop++) {
        std::vector<std::atomic<int>> runs(64);
        std::atomic<int> misplaced{0};
        host_parallel_for(64, [&](int i) {
          runs[size_t(i)]++;
          cpu_set_t mine;
          if (std::this_thread::get_id() == me || sched_getaffinity(0, sizeof mine, &mine) != 0) return;
          // The first worker keeps to the second processor; the later ones are free.
          const int count = CPU_COUNT(&mine);
          if (count != 1 && count != 2) misplaced++;
          if (count == 1 && !CPU_ISSET(cpus[1], &mine)) misplaced++;
        });
        for (auto& r : runs) {
          if (r.load() != 1) _exit(3);
        }
        if (misplaced.load() != 0) _exit(4);
      }
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A start that frees the workers (more threads than processors) right after the first
// one, whose bound worker the caller outran in a loop of two trivial jobs: that worker
// may still be on its way, and must not read the list the second start clears. Only the
// thread sanitizer build sees that race, and only in a child where the worker was slow,
// hence several children.
TEST(HostPool, AStartRightAfterTheFirstLeavesItsWorkerAlone) {
  const std::vector<int> cpus = first_two_processors();
  if (cpus.size() < 2) GTEST_SKIP() << "one processor";
  for (int child = 0; child < 20; child++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      keep_to(cpus);
      omp_set_num_threads(2);
      host_parallel_for(2, [](int) {});
      omp_set_num_threads(3);
      for (int loop = 0; loop < 20; loop++) {
        std::vector<std::atomic<int>> runs(16);
        host_parallel_for(16, [&](int i) { runs[size_t(i)]++; });
        for (auto& r : runs) {
          if (r.load() != 1) _exit(3);
        }
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << ", status " << status;
  }
}

// A child of fork has no workers of its parent's: its loops must not wait for them.
TEST(HostPool, AForkedChildRunsItsOwnLoops) {
  // Starts the pool in the parent first. Fork copies the pool's memory but only the calling
  // thread, so the child sees a record of workers that do not exist in it.
  host_parallel_for(16, [](int) {});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A child waiting for those absent workers would hang; the alarm turns that into a failure
    // after 20 seconds.
    alarm(20);
    std::atomic<int> sum{0};
    for (int loop = 0; loop < 100; loop++) host_parallel_for(16, [&](int i) { sum += i; });
    // Jobs 0 to 15 add up to 120, so 100 loops give 12000. A lost or repeated job with a nonzero
    // index shifts the sum.
    _exit(sum.load() == 100 * 120 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
