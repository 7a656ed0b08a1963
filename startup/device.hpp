#pragma once
#include "platform/gpu.hpp"

// The device's property record; the clock rates and the overlap flag are read as
// device attributes, since current toolkits dropped them from cudaDeviceProp.
struct DeviceProps {
  char name[256];
  int ECCEnabled;
  int major, minor;
  int clockRate;        // kHz
  int memoryClockRate;  // kHz
  unsigned long long totalGlobalMem;
  unsigned long long totalConstMem;
  int l2CacheSize;
  unsigned long long sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  unsigned long long memPitch;
  int maxThreadsPerBlock;
  int maxThreadsPerMultiProcessor;
  int multiProcessorCount;
  int maxThreadsDim[3];
  int maxGridSize[3];
  unsigned long long textureAlignment;
  int deviceOverlap;
  int pciDeviceID;
  int pciBusID;
};

struct DeviceState {
  DeviceProps device_props;
  int runtime_version;
  int driver_version;
};

extern DeviceState device;

void init_device(int print_info);

// The refusal message for a device of compute capability major.minor under a build for
// the given toolkit version (1000 * major + 10 * minor, 0 for the host platform), or
// null when the build serves it.
const char* capability_refusal(int major, int minor, int toolkit_version);

// One version line of the banner: the label in 27 columns, then major.minor of a
// version number 1000 * major + 10 * minor, then ending.
void print_version_line(const char* label, int version, const char* ending);
