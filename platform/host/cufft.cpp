// cuFFT's plan, execute and destroy for in-place double-complex transforms, on FFTW.
// CUFFT_INVERSE and FFTW_BACKWARD both use the + sign; neither normalises.
#include <fftw3.h>
#include <omp.h>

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

// Small transforms run faster on one thread than split over many.
int threads_for(int nx) { return nx >= 16384 ? omp_get_max_threads() : 1; }

fftw_plan make_plan(int nx, int sign, unsigned extra_flags) {
  fftw_plan_with_nthreads(threads_for(nx));
  fftw_complex* scratch = fftw_alloc_complex(size_t(nx));
  if (!scratch) return nullptr;
  fftw_plan p = fftw_plan_dft_1d(nx, scratch, scratch, sign, planner_flags() | extra_flags);
  fftw_free(scratch);
  return p;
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
