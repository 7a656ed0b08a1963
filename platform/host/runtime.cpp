// The CUDA runtime calls of the host platform: one device (the CPU), host memory
// as device memory, a synchronous stream and events that are clock readings.
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/host/faults.hpp"
#include "platform/host/internal.hpp"
#include "platform/host/runtime.hpp"

// An event holds one clock reading. Until cudaEventRecord has set recorded, cudaEventElapsedTime
// refuses the event.
struct HostEvent {
  std::chrono::steady_clock::time_point when;
  bool recorded;
};

namespace {

thread_local cudaError_t last_error = cudaSuccess;
// The property record's limits on a launch shape: those of a current GPU.
constexpr int max_threads_per_block = 1024;
constexpr int max_grid_x = 2147483647;
std::mutex memory_mutex;
std::map<char*, size_t> allocations;  // start -> size
// Live events: a device reset destroys them, and a handle it took is refused afterwards.
std::mutex event_mutex;
std::set<HostEvent*> events;

bool is_live_event(cudaEvent_t event) {
  std::lock_guard<std::mutex> guard(event_mutex);
  return events.count(event) != 0;
}

cudaError_t fail(cudaError_t error) {
  last_error = error;
  return error;
}

// True when [p, p + count) lies inside one live allocation.
bool is_device_range(const void* p, size_t count) {
  std::lock_guard<std::mutex> guard(memory_mutex);
  const char* c = static_cast<const char*>(p);
  // upper_bound gives the first block that starts after p, so only the block before it can hold p.
  // With a block of 100 bytes and p 64 bytes into it, a count of 36 ends exactly at the limit and
  // passes, while 37 fails.
  auto it = allocations.upper_bound(const_cast<char*>(c));
  if (it == allocations.begin()) return false;
  --it;
  return c >= it->first && c + count <= it->first + it->second;
}

// Returns the value of the first line that starts with key, so on a machine with many processors
// the first one listed answers. Blanks may stand between key and colon, hence the separate search
// for the colon. The result is an empty string when nothing matches.
std::string cpuinfo_value(const char* key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  size_t key_len = strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, key_len, key) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::string();
}

unsigned long long meminfo_bytes(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  size_t key_len = strlen(key);
  while (std::getline(in, line)) {
    // The colon must follow at once, so that a longer name beginning with key does not match. The
    // file counts in units of 1024 bytes: a line with 2048 kB returns 2097152.
    if (line.compare(0, key_len, key) == 0 && line.size() > key_len && line[key_len] == ':') {
      return strtoull(line.c_str() + key_len + 1, nullptr, 10) * 1024ull;
    }
  }
  return 0;
}

}  // namespace

void host_set_last_error(cudaError_t error) { last_error = error; }

// The name prefixes the per-device files, so it holds no path separator.
std::string host_device_name() {
  std::string model = cpuinfo_value("model name");
  if (model.empty()) model = "Unknown processor";
  std::string name = model + " (host CPU)";
  for (char& ch : name) {
    if (ch == '/' || ch == '\\') ch = '-';
  }
  return name.substr(0, 255);
}

std::string host_cpu_flags() { return cpuinfo_value("flags"); }

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return fail(cudaErrorInvalidValue);
  // An injected fault here looks like a machine without a device, with a count of 0 and
  // cudaErrorNoDevice, not cudaErrorInjectedFault.
  if (fault_hits(fault_device_count)) {
    *count = 0;
    return fail(cudaErrorNoDevice);
  }
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice);
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  (void)flags;  // the stream is synchronous: a waiting host thread never spins
  if (fault_hits(fault_set_flags)) return fail(cudaErrorInjectedFault);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return fail(cudaErrorInvalidValue);
  if (device != 0) return fail(cudaErrorInvalidDevice);
  memset(prop, 0, sizeof *prop);
  snprintf(prop->name, sizeof prop->name, "%s", host_device_name().c_str());
  long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  prop->totalGlobalMem = pages > 0 && page_size > 0 ? size_t(pages) * size_t(page_size) : 0;
  long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  prop->l2CacheSize = l2 > 0 ? int(l2) : 0;
  prop->multiProcessorCount = omp_get_num_procs();
  // The rest has no meaning on a CPU: values of a current GPU, which bound the launch shapes.
  prop->sharedMemPerBlock = 49152;
  prop->regsPerBlock = 65536;
  prop->warpSize = 32;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = max_threads_per_block;
  prop->maxThreadsDim[0] = max_threads_per_block;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = max_grid_x;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 65536;
  prop->major = 7;
  prop->minor = 5;
  int major, minor;
  if (fault_capability(&major, &minor)) {
    prop->major = major;
    prop->minor = minor;
  }
  prop->textureAlignment = 512;
  prop->ECCEnabled = 0;
  prop->pciBusID = 0;
  prop->pciDeviceID = 0;
  prop->maxThreadsPerMultiProcessor = 2048;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return fail(cudaErrorInvalidValue);
  if (device != 0) return fail(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrClockRate: {
      // The file gives MHz and the attribute is in kHz: 2400.5 becomes 2400500. Where the
      // processor lists no such line, the result is 0.
      double mhz = atof(cpuinfo_value("cpu MHz").c_str());
      *value = int(mhz * 1000.0);
      return cudaSuccess;
    }
    case cudaDevAttrMemoryClockRate:
      *value = 0;  // not known to a CPU program
      return cudaSuccess;
    case cudaDevAttrGpuOverlap:
      *value = 0;  // the stream is synchronous: copies never overlap work
      return cudaSuccess;
  }
  return fail(cudaErrorInvalidValue);
}

// The host platform implements no CUDA version: both report 0.
cudaError_t cudaRuntimeGetVersion(int* version) {
  if (!version) return fail(cudaErrorInvalidValue);
  *version = 0;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  if (!version) return fail(cudaErrorInvalidValue);
  *version = 0;
  return cudaSuccess;
}

// The runtime's texts for the same errors.
const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorInjectedFault: return "injected fault (PRYMORA_FAULTS)";
  }
  return "unknown error";
}

// Reading clears the error, so a second call returns cudaSuccess; cudaPeekAtLastError leaves it in
// place.
cudaError_t cudaGetLastError() {
  cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

// Every launch counts for the injected faults, a misshapen one too, so that the K-th
// launch stays the same one whatever the shapes. A shape the device cannot take is
// refused before any resource is asked for, as the runtime checks it first.
bool host_launch_refused(long long blocks, long long threads_per_block) {
  const bool injected = fault_hits(fault_launch);
  if (blocks < 1 || blocks > max_grid_x || threads_per_block < 1 ||
      threads_per_block > max_threads_per_block) {
    last_error = cudaErrorInvalidConfiguration;
    return true;
  }
  if (!injected) return false;
  last_error = cudaErrorLaunchOutOfResources;
  return true;
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
  if (!ptr) return fail(cudaErrorInvalidValue);
  if (fault_hits(fault_malloc)) return fail(cudaErrorMemoryAllocation);
  // 64-byte alignment suits the vector units and FFTW; a zero size still gets a unique block.
  size_t rounded = (size + 63) / 64 * 64;
  // The size passed is a multiple of the alignment, as aligned_alloc requires: 100 bytes become
  // 128. The map below still records 100.
  void* p = aligned_alloc(64, rounded ? rounded : 64);
  if (!p) return fail(cudaErrorMemoryAllocation);
  std::lock_guard<std::mutex> guard(memory_mutex);
  allocations[static_cast<char*>(p)] = size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  // The fault is counted before the null test, so freeing a null pointer also uses up a call
  // number.
  if (fault_hits(fault_free)) return fail(cudaErrorInjectedFault);
  if (!ptr) return cudaSuccess;
  // Held over both erase and free: a cudaMalloc in another thread may be handed the same address
  // at once, but can enter it only after the old entry is gone.
  std::lock_guard<std::mutex> guard(memory_mutex);
  // Only the exact start of a block is accepted; a pointer into its middle is an invalid device
  // pointer.
  auto it = allocations.find(static_cast<char*>(ptr));
  if (it == allocations.end()) return fail(cudaErrorInvalidDevicePointer);
  allocations.erase(it);
  free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
  if (fault_hits(fault_memset)) return fail(cudaErrorInjectedFault);
  if (!is_device_range(ptr, count)) return fail(cudaErrorInvalidDevicePointer);
  memset(ptr, value, count);
  return cudaSuccess;
}

// The kind decides which side must lie inside a live allocation, and which fault counter advances.
// Copies between two device ranges check both sides and have no fault kind of their own. A refused
// copy leaves the destination untouched.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToDevice:
      if (fault_hits(fault_h2d)) return fail(cudaErrorInjectedFault);
      if (!is_device_range(dst, count)) return fail(cudaErrorInvalidDevicePointer);
      break;
    case cudaMemcpyDeviceToHost:
      if (fault_hits(fault_d2h)) return fail(cudaErrorInjectedFault);
      if (!is_device_range(src, count)) return fail(cudaErrorInvalidDevicePointer);
      break;
    case cudaMemcpyDeviceToDevice:
      if (!is_device_range(src, count) || !is_device_range(dst, count)) {
        return fail(cudaErrorInvalidDevicePointer);
      }
      break;
    case cudaMemcpyHostToHost:
    case cudaMemcpyDefault:
      break;
    default:
      return fail(cudaErrorInvalidValue);
  }
  // memmove, because two device ranges may overlap within one allocation. A zero count skips the
  // call, so its pointers are not used.
  if (count) memmove(dst, src, count);
  return cudaSuccess;
}

// The free figure is the system's estimate of what programs can still obtain, so it changes with
// the load of other processes. A figure that cannot be read comes back as 0.
cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  if (!free_bytes || !total_bytes) return fail(cudaErrorInvalidValue);
  *free_bytes = size_t(meminfo_bytes("MemAvailable"));
  *total_bytes = size_t(meminfo_bytes("MemTotal"));
  return cudaSuccess;
}

cudaError_t host_memcpy_to_symbol(void* symbol, size_t symbol_size, const void* src, size_t count,
                                  size_t offset) {
  // The offset is tested first, so that the unsigned subtraction cannot wrap. For a symbol of 16
  // bytes and an offset of 8, a count of 8 passes and 9 fails.
  if (!symbol || !src || offset > symbol_size || count > symbol_size - offset) {
    return fail(cudaErrorInvalidValue);
  }
  // A copy to a symbol is a host-to-device copy, and fails with them.
  if (fault_hits(fault_h2d)) return fail(cudaErrorInjectedFault);
  memcpy(static_cast<char*>(symbol) + offset, src, count);
  return cudaSuccess;
}

// Every launch ran to its end before it returned, so there is nothing to wait for.
cudaError_t cudaDeviceSynchronize() {
  if (fault_hits(fault_sync)) return fail(cudaErrorInjectedFault);
  return cudaSuccess;
}

// Every resource of the device goes, as on a GPU: memory, plans and events.
cudaError_t cudaDeviceReset() {
  host_cufft_release_all();
  {
    std::lock_guard<std::mutex> guard(memory_mutex);
    for (auto& [start, size] : allocations) free(start);
    allocations.clear();
  }
  {
    std::lock_guard<std::mutex> guard(event_mutex);
    for (HostEvent* event : events) delete event;
    events.clear();
  }
  last_error = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  (void)flags;
  if (!event) return fail(cudaErrorInvalidValue);
  *event = new HostEvent{{}, false};
  std::lock_guard<std::mutex> guard(event_mutex);
  events.insert(*event);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, void* stream) {
  (void)stream;
  if (!is_live_event(event)) return fail(cudaErrorInvalidResourceHandle);
  if (fault_hits(fault_event_record)) return fail(cudaErrorInjectedFault);
  event->when = std::chrono::steady_clock::now();
  event->recorded = true;
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (!is_live_event(event)) return fail(cudaErrorInvalidResourceHandle);
  if (fault_hits(fault_event_sync)) return fail(cudaErrorInjectedFault);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (!ms) return fail(cudaErrorInvalidValue);
  if (!is_live_event(start) || !is_live_event(end) || !start->recorded || !end->recorded) {
    return fail(cudaErrorInvalidResourceHandle);
  }
  *ms = std::chrono::duration<float, std::milli>(end->when - start->when).count();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  {
    std::lock_guard<std::mutex> guard(event_mutex);
    if (events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  delete event;
  return cudaSuccess;
}
