// The host platform stands in for the CUDA runtime and cuFFT: these pin down the
// behaviour the program relies on (sign convention, scaling, memory, faults).
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu.hpp"

namespace {

// Sets PRYMORA_FAULTS for one test and clears it afterwards.
class Faults {
 public:
  explicit Faults(const char* spec) {
    setenv("PRYMORA_FAULTS", spec, 1);
    host_platform_reload_faults();
  }
  ~Faults() {
    unsetenv("PRYMORA_FAULTS");
    host_platform_reload_faults();
  }
};

TEST(HostFft, InverseUsesPlusSignAndDoesNotNormalise) {
  for (int nx : {8, 512, 40960}) {
    cufftDoubleComplex* a = nullptr;
    ASSERT_EQ(cudaMalloc(&a, sizeof(cufftDoubleComplex) * nx), cudaSuccess);
    cufftHandle plan;
    ASSERT_EQ(cufftPlan1d(&plan, nx, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
    std::vector<cufftDoubleComplex> host(nx, {0, 0});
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
    EXPECT_NEAR(host[1].x, nx, 1e-9 * nx);
    EXPECT_NEAR(host[0].x, 0, 1e-9 * nx);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
  }
}

// Measured plans of large transforms try several thread counts (3 here: 3 and 2)
// and keep the fastest; whichever wins must transform the same.
TEST(HostFft, MeasuredThreadedPlansTransformTheSame) {
  const int nx = 32768;
  const char* before = getenv("PRYMORA_FFTW_PLANNER");
  std::string saved = before ? before : "";
  setenv("PRYMORA_FFTW_PLANNER", "measure", 1);
  int threads = omp_get_max_threads();
  omp_set_num_threads(3);
  cufftDoubleComplex* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, sizeof(cufftDoubleComplex) * nx), cudaSuccess);
  cufftHandle plan;
  ASSERT_EQ(cufftPlan1d(&plan, nx, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
  for (int k = 0; k < nx; k++) a[k] = {0, 0};
  a[3] = {0, 1};
  ASSERT_EQ(cufftExecZ2Z(plan, a, a, CUFFT_INVERSE), CUFFT_SUCCESS);
  double worst = 0;
  for (int k = 0; k < nx; k++) {
    std::complex<double> expected = std::complex<double>(0, 1) * std::polar(1.0, 2 * M_PI * 3 * k / nx);
    worst = std::max(worst, std::abs(std::complex<double>(a[k].x, a[k].y) - expected));
  }
  EXPECT_LT(worst, 1e-12);
  cufftDestroy(plan);
  cudaFree(a);
  omp_set_num_threads(threads);
  if (before) {
    setenv("PRYMORA_FFTW_PLANNER", saved.c_str(), 1);
  } else {
    unsetenv("PRYMORA_FFTW_PLANNER");
  }
}

TEST(HostFft, UnalignedDataStillTransforms) {
  const int nx = 64;
  std::vector<double> buffer(2 * nx + 2, 0.0);
  auto* a = reinterpret_cast<cufftDoubleComplex*>(buffer.data() + 1);  // 8-byte aligned only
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
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  // After a reset the old buffers and plans are gone.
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
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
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
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_NE(std::string(prop.name).find("(host CPU)"), std::string::npos);
  EXPECT_EQ(std::string(prop.name).find('/'), std::string::npos);
  EXPECT_EQ(prop.multiProcessorCount, omp_get_num_procs());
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
  Faults faults("d2h=2:4,sync=1,event_sync=2,device_count=1,cc=1.1,plan=1");
  int value = 7, *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  cudaMemcpy(d, &value, sizeof value, cudaMemcpyHostToDevice);
  std::vector<cudaError_t> results;
  for (int i = 0; i < 5; i++) results.push_back(cudaMemcpy(&value, d, sizeof value, cudaMemcpyDeviceToHost));
  EXPECT_EQ(results, (std::vector<cudaError_t>{cudaSuccess, cudaErrorInjectedFault, cudaSuccess,
                                               cudaErrorInjectedFault, cudaSuccess}));
  EXPECT_EQ(cudaGetLastError(), cudaErrorInjectedFault);
  EXPECT_STRNE(cudaGetErrorString(cudaErrorInjectedFault), "");
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorInjectedFault);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  cudaEvent_t e;
  cudaEventCreate(&e);
  cudaEventRecord(e);
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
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
  EXPECT_EQ(cufftPlan1d(&plan, 16, CUFFT_Z2Z, 1), CUFFT_SETUP_FAILED);
  cudaFree(d);
}

}  // namespace
