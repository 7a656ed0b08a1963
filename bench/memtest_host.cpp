// CPU launchers of the memory test's kernels: a loop over the global thread index, in
// ranges on the host platform's pool.
//
// Two test aids of the host variant, read from the environment once:
//   PRYMORA_MEMTEST_CYCLES=c      c copy-and-compare cycles per report instead of 10000;
//   PRYMORA_MEMTEST_CORRUPT=K[:K] the K-th copy (counting from 1) changes one double,
//                                 as a failing memory cell would.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>

#include "bench/memtest_kernels.hpp"
#include "bench/memtest_math.hpp"
#include "platform/gpu.hpp"
#include "platform/host/pool.hpp"

namespace {

// Elements per range of the pool: waking it costs more than a shorter run of copies.
constexpr long long min_range = 32768;

struct MemtestAids {
  int cycles = 10000;
  std::set<long long> corrupt;  // copy numbers
  long long copies = 0;
};

MemtestAids& aids() {
  static MemtestAids a = [] {
    MemtestAids m;
    if (const char* c = getenv("PRYMORA_MEMTEST_CYCLES")) {
      const long v = strtol(c, nullptr, 10);
      if (v > 0 && v <= 1000000) m.cycles = static_cast<int>(v);
    }
    if (const char* k = getenv("PRYMORA_MEMTEST_CORRUPT")) {
      while (*k) {
        char* stop;
        const long long v = strtoll(k, &stop, 10);
        if (stop == k) break;
        if (v > 0) m.corrupt.insert(v);
        k = *stop == ':' ? stop + 1 : stop;
      }
    }
    return m;
  }();
  return a;
}

}  // namespace

// A refused launch (a shape no GPU takes, or PRYMORA_FAULTS=launch=K) runs nothing, as on
// a GPU, and is no copy.
void launch_copy_kernel(int blocks, int threads, double* in, int n, int pos, int s) {
  if (host_launch_refused(blocks, threads)) return;
  const long long total = static_cast<long long>(blocks) * threads;
  host_parallel_ranges(total, min_range, [&](long long first, long long last) {
    for (long long i = first; i < last; ++i) copy_element(i, in, n, pos, s);
  });

  MemtestAids& a = aids();
  if (total > 0 && a.corrupt.count(++a.copies)) {
    // The lowest mantissa bit: every double, 0 and NaN included, then compares unequal.
    double* d = in + static_cast<long long>(s) * n + (a.copies * 7919) % total;
    unsigned long long bits;
    memcpy(&bits, d, sizeof bits);
    bits ^= 1;
    memcpy(d, &bits, sizeof bits);
  }
}

void launch_compare_kernel(int blocks, int threads, const double* in1, const double* in2,
                           unsigned long long* compare) {
  if (host_launch_refused(blocks, threads)) return;
  const long long total = static_cast<long long>(blocks) * threads;
  std::atomic<unsigned long long> differ{0};
  host_parallel_ranges(total, min_range, [&](long long first, long long last) {
    unsigned long long here = 0;
    for (long long i = first; i < last; ++i) here += elements_differ(in1[i], in2[i]) ? 1 : 0;
    differ.fetch_add(here, std::memory_order_relaxed);
  });
  *compare += differ.load();
}

int memtest_cycles_per_report() { return aids().cycles; }

unsigned long long memtest_area_budget(unsigned long long free_bytes, unsigned long long pattern_bytes) {
  // Leave a quarter of the free memory to the rest of the machine, and room for the patterns.
  const unsigned long long share = free_bytes / 4 * 3;
  return share > pattern_bytes ? share - pattern_bytes : 0;
}
