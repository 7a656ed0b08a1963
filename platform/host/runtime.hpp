#pragma once
// CPU stand-in for the part of the CUDA runtime and cuFFT that Prymora uses.
// One device (the CPU), host memory as device memory, a synchronous stream,
// events that are clock readings, and FFT plans on FFTW.
//
// Fault injection for tests: the environment variable PRYMORA_FAULTS, read once
// at the first runtime call, holds comma-separated items KIND=K[:K...] that make
// the K-th call of that kind fail (counting from 1), e.g.
//   PRYMORA_FAULTS=d2h=3,sync=1:4,device_count=1,cc=1.1
// Kinds: d2h (device-to-host copy), h2d (host-to-device copy, to a symbol too), memset, malloc,
// free, sync (cudaDeviceSynchronize), event_sync (cudaEventSynchronize),
// event_record, device_count (the count call fails and reports no device),
// set_flags (cudaSetDeviceFlags), plan (cufftPlan1d), exec (cufftExecZ2Z), launch (a kernel
// launch, counted over every launch function).
// A failed call returns cudaErrorInjectedFault, except malloc (out of memory,
// cudaErrorMemoryAllocation) and device_count (cudaErrorNoDevice); plan and exec
// return CUFFT_SETUP_FAILED and CUFFT_EXEC_FAILED. A failed launch runs nothing and, as
// on a GPU, only leaves cudaErrorLaunchOutOfResources for cudaGetLastError.
// cc=M.m overrides the compute capability that the property record reports; delay=MS makes
// every failing call take MS milliseconds first, as a device that times out does.

#include <cstddef>
#include <cstdint>

// The runtime's own numbers for the same conditions, so that a "Runtime API error %d"
// report reads alike on both variants. An injected fault has a number of its own,
// which no runtime uses.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchFailure = 719,
  cudaErrorInjectedFault = 20000,
};

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaDeviceAttr {
  cudaDevAttrClockRate = 13,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMemoryClockRate = 36,
};

#define cudaDeviceScheduleBlockingSync 0x04
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01

// The fields of the runtime's property record that Prymora reads; the clock rates
// and the overlap flag are device attributes, as in current toolkits.
struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  int multiProcessorCount;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int l2CacheSize;
  int maxThreadsPerMultiProcessor;
};

struct HostEvent;
typedef HostEvent* cudaEvent_t;

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaRuntimeGetVersion(int* version);
cudaError_t cudaDriverGetVersion(int* version);
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaMalloc(void** ptr, size_t size);
template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemset(void* ptr, int value, size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);
cudaError_t host_memcpy_to_symbol(void* symbol, size_t symbol_size, const void* src, size_t count,
                                  size_t offset);
template <class T>
inline cudaError_t cudaMemcpyToSymbol(T& symbol, const void* src, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  (void)kind;
  return host_memcpy_to_symbol(static_cast<void*>(&symbol), sizeof(T), src, count, offset);
}

cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, void* stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

// cuFFT
typedef int cufftHandle;
enum cufftResult {
  CUFFT_SUCCESS = 0,
  CUFFT_INVALID_PLAN = 1,
  CUFFT_ALLOC_FAILED = 2,
  CUFFT_INVALID_TYPE = 3,
  CUFFT_INVALID_VALUE = 4,
  CUFFT_INTERNAL_ERROR = 5,
  CUFFT_EXEC_FAILED = 6,
  CUFFT_SETUP_FAILED = 7,
  CUFFT_INVALID_SIZE = 8,
  CUFFT_UNALIGNED_DATA = 9,
};
enum cufftType { CUFFT_Z2Z = 0x69 };
#define CUFFT_FORWARD (-1)
#define CUFFT_INVERSE 1
struct cufftDoubleComplex {
  double x, y;
};

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch);
cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata,
                         int direction);
cufftResult cufftDestroy(cufftHandle plan);

// Host-only: counts one kernel launch of blocks x threads_per_block threads, and is true
// when the launch is to fail, with the GPU runtime's last error: a shape no device takes
// (no block, or a block of no thread or above maxThreadsPerBlock) gives
// cudaErrorInvalidConfiguration, an injected launch fault a block the device cannot hold.
// Every CPU launcher asks it first and runs nothing when it is true.
bool host_launch_refused(long long blocks, long long threads_per_block);

// Host-only: what the fault-injection setting asked for, re-read from the
// environment (tests that set PRYMORA_FAULTS in-process call this).
void host_platform_reload_faults();

// Host-only: the FFT plans this process has measured (a plan found in the wisdom
// file or made earlier in the process measures nothing), and a planner that starts
// over as in a new process: the wisdom it holds is dropped and the device's wisdom
// file read again before the next plan.
long host_fft_measured_plans();
void host_fft_forget_wisdom();
