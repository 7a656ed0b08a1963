// cuFFT's plan, execute and destroy for in-place double-complex transforms, on FFTW.
// CUFFT_INVERSE and FFTW_BACKWARD both use the + sign; neither normalises.
//
// Measured plans are kept in the device's wisdom file in the working folder, so
// that a length is measured once per machine, not once per process: see wisdom.cpp.
#include <fftw3.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/faults.hpp"
#include "platform/host/internal.hpp"
#include "platform/host/pool.hpp"
#include "platform/host/runtime.hpp"
#include "platform/host/wisdom.hpp"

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
long measured_plans = 0;

// FFTW's parallel loops run on the pool, whose jobs go to whichever worker is free.
void fft_parallel_loop(void* (*work)(char*), char* jobdata, size_t elsize, int njobs, void*) {
  host_parallel_for(njobs, [&](int i) { work(jobdata + elsize * size_t(i)); });
}

// FFTW's threads come before any other FFTW call.
bool fftw_ready() {
  if (!threads_ready) {
    if (!fftw_init_threads()) return false;
    fftw_threads_set_callback(fft_parallel_loop, nullptr);
    threads_ready = true;
  }
  return true;
}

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With seconds given, the plan is also timed: the fastest of three runs.
fftw_plan make_plan_with(int nx, int sign, unsigned flags, int pieces, double* seconds = nullptr) {
  fftw_plan_with_nthreads(pieces);
  fftw_complex* scratch = map_scratch(nx);
  if (!scratch) return nullptr;
  fftw_plan p = fftw_plan_dft_1d(nx, scratch, scratch, sign, flags);
  if (p && seconds) {
    memset(scratch, 0, sizeof(fftw_complex) * size_t(nx));
    fftw_execute_dft(p, scratch, scratch);
    *seconds = 1e30;
    for (int run = 0; run < 3; run++) {
      const auto start = std::chrono::steady_clock::now();
      fftw_execute_dft(p, scratch, scratch);
      *seconds = std::min(*seconds, seconds_since(start));
    }
  }
  unmap_scratch(scratch, nx);
  return p;
}

// A measured plan takes a few seconds at the longest lengths, and about as long on a
// busy machine, since its timings run on the pool. FFTW's time limit stops a search
// that takes far longer than that; the plan it then gives is poorer, so it is used but
// not kept, and the next process measures again.
constexpr double measure_limit_seconds = 10.0;

// While FFTW measures, the pool's workers spin between loops instead of sleeping:
// a worker woken late makes a good plan look slow, and the plan kept would then
// differ from run to run by a third of the iteration.
struct SpinWhileMeasuring {
  SpinWhileMeasuring() { host_pool_spin(true); }
  ~SpinWhileMeasuring() { host_pool_spin(false); }
};

// FFTW cuts its loops into as many pieces as it is told it has threads. The pool's
// workers take pieces as they come free, so a few pieces a thread keep the workers
// busy to the end of each loop, and a worker that a busy machine holds up delays only
// a small one. Which count suits a length's factors best varies, by a half of the
// iteration at 1152K, so a transform from search_length up is measured with three and
// with four pieces a thread and the faster is kept, the choice with it in the wisdom
// file. Below that a measurement costs seconds for a transform of a tenth of a
// millisecond: two pieces a thread, measured once. Small transforms run faster on one
// thread.
constexpr int search_length = 1 << 19;

// The piece count of a length that is not searched; 0 for one that is.
int unsearched_pieces(int nx, int threads) {
  if (nx < 16384 || threads == 1) return 1;
  return nx < search_length ? 2 * threads : 0;
}

// The faster of the two counts of a searched length, 0 when neither could be planned.
int search_pieces(int nx, int sign, unsigned flags, int threads, bool* cut_short) {
  int pieces = 0;
  double best = 0;
  // One plan at a time is alive, so the search needs no more memory than its result.
  // The first count costs most of the search (about 5 s at 1152K); the second reuses
  // the measurements of the sub-transforms both share and takes a fraction of that.
  for (int count : {3 * threads, 4 * threads}) {
    double t = 0;
    const auto tried = std::chrono::steady_clock::now();
    fftw_plan p = make_plan_with(nx, sign, flags, count, &t);
    if (!p) continue;
    if (!(flags & FFTW_PATIENT) && seconds_since(tried) >= measure_limit_seconds) *cut_short = true;
    fftw_destroy_plan(p);
    if (!pieces || t < best) {
      pieces = count;
      best = t;
    }
  }
  return pieces;
}

fftw_plan make_plan(int nx, int sign, unsigned extra_flags) {
  const unsigned flags = planner_flags() | extra_flags;
  const int threads = host_pool_threads();
  const int unsearched = unsearched_pieces(nx, threads);
  // An estimate measures nothing, so it has nothing to keep.
  if (flags & FFTW_ESTIMATE) return make_plan_with(nx, sign, flags, unsearched ? unsearched : 4 * threads);
  wisdom_load();
  const bool pooled = unsearched != 1;
  int pieces = pooled ? wisdom_pieces(threads, nx) : 1;
  if (pieces) {
    if (fftw_plan p = make_plan_with(nx, sign, flags | FFTW_WISDOM_ONLY, pieces)) return p;
  }
  const bool patient = flags & FFTW_PATIENT;
  SpinWhileMeasuring spin;
  fftw_set_timelimit(patient ? FFTW_NO_TIMELIMIT : measure_limit_seconds);
  bool cut_short = false;
  if (!pieces) pieces = unsearched;
  if (!pieces) pieces = search_pieces(nx, sign, flags, threads, &cut_short);
  if (!pieces) return nullptr;
  // A searched count comes again from the wisdom its measurement left (one whose search
  // was cut short is measured again, within the limit).
  const auto start = std::chrono::steady_clock::now();
  fftw_plan p = make_plan_with(nx, sign, flags, pieces);
  if (!patient && seconds_since(start) >= measure_limit_seconds) cut_short = true;
  if (p) {
    measured_plans++;
    if (!cut_short) {
      if (pooled) wisdom_choose_pieces(threads, nx, pieces);
      wisdom_save();
    }
  }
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
  if (!fftw_ready()) return CUFFT_SETUP_FAILED;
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

long host_fft_measured_plans() { return measured_plans; }

void host_fft_forget_wisdom() {
  if (fftw_ready()) fftw_forget_wisdom();
  wisdom_forget();
}
