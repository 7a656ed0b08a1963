#pragma once
// Per-thread arithmetic of the memory test's kernels, shared by the GPU kernels and
// their CPU launchers.
#include "platform/hd.hpp"

// Thread i of a copy: element i of block pos onto element i of block s, blocks of n
// doubles. The offsets are 64-bit, so a test area may hold more than 2^31 doubles.
PRY_HD void copy_element(long long i, double* in, int n, int pos, int s) {
  in[static_cast<long long>(s) * n + i] = in[static_cast<long long>(pos) * n + i];
}

// Compared as doubles: +0 equals -0, and a NaN equals nothing, so a NaN counts.
PRY_HD bool elements_differ(double a, double b) { return !(a == b); }
