// cuFFT's plan, execute and destroy for in-place double-complex transforms, on FFTW.
// CUFFT_INVERSE and FFTW_BACKWARD both use the + sign; neither normalises.
#include <fftw3.h>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/faults.hpp"
#include "platform/host/internal.hpp"
#include "platform/host/runtime.hpp"

namespace {

struct HostPlan {
  int nx;
  fftw_plan backward;  // planned on an array of FFTW's own alignment
  fftw_plan forward;
  fftw_plan backward_unaligned;  // made on first use with data of another alignment
  fftw_plan forward_unaligned;
  int alignment;
};

std::vector<HostPlan*> plans;  // handle h is plans[h - 1]
bool threads_ready = false;

// PRYMORA_FFTW_PLANNER=estimate|measure|patient; measured plans by default.
unsigned planner_flags() {
  const char* choice = getenv("PRYMORA_FFTW_PLANNER");
  if (choice && strcmp(choice, "estimate") == 0) return FFTW_ESTIMATE;
  if (choice && strcmp(choice, "patient") == 0) return FFTW_PATIENT;
  return FFTW_MEASURE;
}

// Planning scratch is mapped and unmapped whole, so that it goes back to the system
// at once instead of staying in the heap beside the buffers of a long test.
fftw_complex* map_scratch(int nx) {
  void* p = mmap(nullptr, sizeof(fftw_complex) * size_t(nx), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<fftw_complex*>(p);
}

void unmap_scratch(fftw_complex* p, int nx) { munmap(p, sizeof(fftw_complex) * size_t(nx)); }

// With seconds given, the plan is also timed (the fastest of three runs).
fftw_plan make_plan_with(int nx, int sign, unsigned flags, int threads, double* seconds = nullptr) {
  fftw_plan_with_nthreads(threads);
  fftw_complex* scratch = map_scratch(nx);
  if (!scratch) return nullptr;
  fftw_plan p = fftw_plan_dft_1d(nx, scratch, scratch, sign, flags);
  if (p && seconds) {
    memset(scratch, 0, sizeof(fftw_complex) * size_t(nx));
    fftw_execute_dft(p, scratch, scratch);
    *seconds = 1e30;
    for (int run = 0; run < 3; run++) {
      double start = omp_get_wtime();
      fftw_execute_dft(p, scratch, scratch);
      *seconds = std::min(*seconds, omp_get_wtime() - start);
    }
  }
  unmap_scratch(scratch, nx);
  return p;
}

// Small transforms run faster on one thread than split over many. FFTW splits a
// transform into as many pieces as it has threads, and a count that does not suit
// the length's factors can lose to fewer threads (15 to 12 or 8, say), so measured
// plans are also made with a multiple of 4 and a power of two below the thread
// count, timed, and the fastest is kept. One plan at a time is alive, so the search
// needs no more memory than its result; the winner is made again from FFTW's wisdom.
fftw_plan make_plan(int nx, int sign, unsigned extra_flags) {
  unsigned flags = planner_flags() | extra_flags;
  int most = omp_get_max_threads();
  if (nx < 16384 || most == 1) return make_plan_with(nx, sign, flags, 1);
  if (flags & FFTW_ESTIMATE) return make_plan_with(nx, sign, flags, most);
  int power = 1;
  while (power * 2 <= most) power *= 2;
  std::vector<int> candidates = {most};
  for (int threads : {most / 4 * 4, power}) {
    if (threads >= 2 && std::find(candidates.begin(), candidates.end(), threads) == candidates.end()) {
      candidates.push_back(threads);
    }
  }
  if (candidates.size() == 1) return make_plan_with(nx, sign, flags, most);
  int best_threads = 0;
  double best_time = 0;
  for (int threads : candidates) {
    double t = 0;
    fftw_plan p = make_plan_with(nx, sign, flags, threads, &t);
    if (!p) continue;
    fftw_destroy_plan(p);
    if (!best_threads || t < best_time) {
      best_threads = threads;
      best_time = t;
    }
  }
  return best_threads ? make_plan_with(nx, sign, flags, best_threads) : nullptr;
}

HostPlan* find(cufftHandle handle) {
  if (handle < 1 || size_t(handle) > plans.size()) return nullptr;
  return plans[size_t(handle) - 1];
}

void destroy(HostPlan* p) {
  for (fftw_plan f : {p->backward, p->forward, p->backward_unaligned, p->forward_unaligned}) {
    if (f) fftw_destroy_plan(f);
  }
  delete p;
}

}  // namespace

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch) {
  if (!plan) return CUFFT_INVALID_VALUE;
  if (type != CUFFT_Z2Z) return CUFFT_INVALID_TYPE;
  if (nx < 1 || batch != 1) return CUFFT_INVALID_SIZE;
  if (fault_hits(fault_plan)) return CUFFT_SETUP_FAILED;
  if (!threads_ready) {
    if (!fftw_init_threads()) return CUFFT_SETUP_FAILED;
    threads_ready = true;
  }
  auto* p = new HostPlan{nx, nullptr, nullptr, nullptr, nullptr, 0};
  p->backward = make_plan(nx, FFTW_BACKWARD, 0);
  if (!p->backward) {
    destroy(p);
    return CUFFT_ALLOC_FAILED;
  }
  fftw_complex* probe = fftw_alloc_complex(1);
  p->alignment = fftw_alignment_of(reinterpret_cast<double*>(probe));
  fftw_free(probe);
  plans.push_back(p);
  *plan = cufftHandle(plans.size());
  return CUFFT_SUCCESS;
}

cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata,
                         int direction) {
  HostPlan* p = find(plan);
  if (!p) return CUFFT_INVALID_PLAN;
  if (!idata || idata != odata) return CUFFT_INVALID_VALUE;  // in place only
  if (direction != CUFFT_INVERSE && direction != CUFFT_FORWARD) return CUFFT_INVALID_VALUE;
  if (fault_hits(fault_exec)) return CUFFT_EXEC_FAILED;
  bool aligned = fftw_alignment_of(reinterpret_cast<double*>(idata)) == p->alignment;
  bool inverse = direction == CUFFT_INVERSE;
  fftw_plan* slot = aligned ? (inverse ? &p->backward : &p->forward)
                            : (inverse ? &p->backward_unaligned : &p->forward_unaligned);
  if (!*slot) {
    *slot = make_plan(p->nx, inverse ? FFTW_BACKWARD : FFTW_FORWARD, aligned ? 0 : FFTW_UNALIGNED);
    if (!*slot) return CUFFT_EXEC_FAILED;
  }
  auto* data = reinterpret_cast<fftw_complex*>(idata);
  fftw_execute_dft(*slot, data, data);
  return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan) {
  HostPlan* p = find(plan);
  if (!p) return CUFFT_INVALID_PLAN;
  destroy(p);
  plans[size_t(plan) - 1] = nullptr;
  return CUFFT_SUCCESS;
}

void host_cufft_release_all() {
  for (HostPlan*& p : plans) {
    if (p) destroy(p);
    p = nullptr;
  }
}
