#pragma once
// Fault injection of the host platform (PRYMORA_FAULTS, see runtime.hpp).

enum FaultKind {
  fault_d2h,
  fault_h2d,
  fault_memset,
  fault_malloc,
  fault_free,
  fault_sync,
  fault_event_sync,
  fault_event_record,
  fault_device_count,
  fault_set_flags,
  fault_plan,
  fault_exec,
  fault_launch,
  fault_kind_count
};

// Counts one call of the kind; true when this call is to fail.
bool fault_hits(FaultKind kind);

// The compute capability override, if any (false when none is set).
bool fault_capability(int* major, int* minor);
