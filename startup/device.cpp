/*
 * Selects the device named in the settings, records what the runtime reports about it in the
 * global device state, and ends the process with status 2 if the number is too high or the compute
 * capability too low. init_device drives the steps: it fills the state through read_properties,
 * asks capability_refusal for a verdict and then prints the listing, if wanted, from the stored
 * state.
 */
#include "startup/device.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/safe_call.hpp"
#include "startup/settings.hpp"

DeviceState device;

// Returns the message to print, or nullptr when the device is accepted. Toolkit 7.0 is coded as
// 7000, so capability 1.3 passes under 6500 but is refused under 7000.
const char* capability_refusal(int major, int minor, int toolkit_version) {
  if (major < 1 || (major == 1 && minor < 3)) {
    return "A GPU with compute capability >= 1.3 is required for double precision arithmetic\n\n";
  }
  if (toolkit_version >= 7000 && major == 1) {
    return "A GPU with compute capability >= 2.x is required for CUDA Versions >=7.0\n\n";
  }
  if (toolkit_version >= 9000 && major == 2) {
    return "A GPU with compute capability >= 3.x is required for CUDA Versions >=9.0\n\n";
  }
  return nullptr;
}

// The second number is the remainder by 100, so 10010 prints as 10.10.
void print_version_line(const char* label, int version, const char* ending) {
  printf("%-27s%d.%d\n%s", label, version / 1000, version % 100, ending);
}

namespace {

// Both records are cleared first, so a query that writes nothing leaves zeros; major 0 then makes
// capability_refusal turn the device away.
void read_properties(DeviceProps& props, int number) {
  cudaDeviceProp p;
  memset(&p, 0, sizeof p);
  cudaGetDeviceProperties(&p, number);
  memset(&props, 0, sizeof props);
  // The whole source array is copied, so the build must stop if the destination is smaller.
  static_assert(sizeof props.name >= sizeof p.name);
  memcpy(props.name, p.name, sizeof p.name);
  // Ensures a terminator for the listing's %s even if the source array is full.
  props.name[sizeof props.name - 1] = '\0';
  props.ECCEnabled = p.ECCEnabled;
  props.major = p.major;
  props.minor = p.minor;
  props.totalGlobalMem = p.totalGlobalMem;
  props.totalConstMem = p.totalConstMem;
  props.l2CacheSize = p.l2CacheSize;
  props.sharedMemPerBlock = p.sharedMemPerBlock;
  props.regsPerBlock = p.regsPerBlock;
  props.warpSize = p.warpSize;
  props.memPitch = p.memPitch;
  props.maxThreadsPerBlock = p.maxThreadsPerBlock;
  props.maxThreadsPerMultiProcessor = p.maxThreadsPerMultiProcessor;
  props.multiProcessorCount = p.multiProcessorCount;
  for (int k = 0; k < 3; k++) {
    props.maxThreadsDim[k] = p.maxThreadsDim[k];
    props.maxGridSize[k] = p.maxGridSize[k];
  }
  props.textureAlignment = p.textureAlignment;
  props.pciDeviceID = p.pciDeviceID;
  props.pciBusID = p.pciBusID;
  // Current toolkits keep these out of cudaDeviceProp; unread values stay 0.
  cudaDeviceGetAttribute(&props.clockRate, cudaDevAttrClockRate, number);
  cudaDeviceGetAttribute(&props.memoryClockRate, cudaDevAttrMemoryClockRate, number);
  cudaDeviceGetAttribute(&props.deviceOverlap, cudaDevAttrGpuOverlap, number);
}

void print_banner_and_listing(int number) {
  const DeviceProps& p = device.device_props;
  // The date and time are those of compiling this source, not of linking the program.
  printf("%s %d-bit build, compiled %s @ %s\n\n", version_string, static_cast<int>(sizeof(void*) * 8),
         __DATE__, __TIME__);
  print_version_line("binary compiled for CUDA", platform_toolkit_version, "");
  print_version_line("CUDA runtime version", device.runtime_version, "");
  print_version_line("CUDA driver version", device.driver_version, "\n");
  printf("---------------- DEVICE %d ----------------\n", number);
  printf("%-26s%s\n", "Device Name", p.name);
  printf("%-26s%s\n", "ECC Support?", p.ECCEnabled ? "Enabled" : "Disabled");
  printf("%-26s%d.%d\n", "Compatibility", p.major, p.minor);
  // The runtime gives clock rates in kHz: 1600000 prints as 1600.
  printf("%-26s%d\n", "clockRate (MHz)", p.clockRate / 1000);
  printf("%-26s%d\n", "memClockRate (MHz)", p.memoryClockRate / 1000);
  printf("%-26s%llu\n", "totalGlobalMem", p.totalGlobalMem);
  printf("%-26s%llu\n", "totalConstMem", p.totalConstMem);
  printf("%-26s%d\n", "l2CacheSize", p.l2CacheSize);
  printf("%-26s%llu\n", "sharedMemPerBlock", p.sharedMemPerBlock);
  printf("%-26s%d\n", "regsPerBlock", p.regsPerBlock);
  printf("%-26s%d\n", "warpSize", p.warpSize);
  printf("%-26s%llu\n", "memPitch", p.memPitch);
  printf("%-26s%d\n", "maxThreadsPerBlock", p.maxThreadsPerBlock);
  printf("%-26s%d\n", "maxThreadsPerMP", p.maxThreadsPerMultiProcessor);
  printf("%-26s%d\n", "multiProcessorCount", p.multiProcessorCount);
  printf("%-26s%d,%d,%d\n", "maxThreadsDim[3]", p.maxThreadsDim[0], p.maxThreadsDim[1], p.maxThreadsDim[2]);
  printf("%-26s%d,%d,%d\n", "maxGridSize[3]", p.maxGridSize[0], p.maxGridSize[1], p.maxGridSize[2]);
  printf("%-26s%llu\n", "textureAlignment", p.textureAlignment);
  printf("%-26s%d\n", "deviceOverlap", p.deviceOverlap);
  printf("%-26s%d\n", "pciDeviceID", p.pciDeviceID);
  printf("%-26s%d\n\n", "pciBusID", p.pciBusID);
}

}  // namespace

void init_device(int print_info) {
  int number = settings.device_number;
  // If the count call writes nothing this stays 0, and even device 0 is refused below.
  int device_count = 0;
  cudaGetDeviceCount(&device_count);
  if (number >= device_count) {
    printf("device_number >=  device_count ... exiting\n");
    printf("(If you didn't select a device this is probably a driver problem)\n\n");
    exit(2);
  }
  // The flags set next apply to the current device, so it is selected first.
  cudaSetDevice(number);
  // Blocking sync lets the CPU thread sleep while it waits for the GPU instead of spinning.
  cudaSafeCall(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync));
  read_properties(device.device_props, number);
  device.runtime_version = 0;
  device.driver_version = 0;
  cudaRuntimeGetVersion(&device.runtime_version);
  cudaDriverGetVersion(&device.driver_version);

  // The verdict uses the toolkit version of the build, not the runtime version just read, and
  // comes before the listing, so a refused device prints no banner.
  const char* refusal =
      capability_refusal(device.device_props.major, device.device_props.minor, platform_toolkit_version);
  if (refusal) {
    fputs(refusal, stdout);
    printf("See https://developer.nvidia.com/cuda-gpus for a list of cards\n\n");
    exit(2);
  }
  if (print_info) print_banner_and_listing(number);
}
