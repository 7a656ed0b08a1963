// Times the host variant's Lucas-Lehmer iteration against a plain GMP iteration
// (square, fold modulo 2^q - 1, subtract 2) on a full-size residue of the same
// exponent, and the two transforms alone. Each side runs in a child process of
// its own, so that each one's peak resident memory is its own.
//
//   prymora_bench q [iterations] [gmp_iterations]
#include <gmp.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "platform/host/pool.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kib() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct EngineFigures {
  int n;
  double ms_per_iter;
  double transforms_ms;
  long rss_kib;
};

struct GmpFigures {
  double ms_per_iter;
  long rss_kib;
};

// A failed call leaves no figure to print: the child ends, and so does the benchmark.
void fail(const char* what, int j) {
  fprintf(stderr, "engine: %s failed at iteration %d; no figures.\n", what, j);
  _exit(7);
}

// The iteration's own report has said what failed; a -1 or a lost residue is no iteration.
void iterate(int q, int n, int j, int* offset, float* maxerr, int flags) {
  if (ll_iteration(q, n, j, offset, maxerr, flags) < 0 || engine.residue_lost) fail("an iteration", j);
}

void copy_digits(int* x_int, int n, int j) {
  if (cudaMemcpy(x_int, engine.g_xint, sizeof(int) * size_t(n), cudaMemcpyDeviceToHost) != cudaSuccess) {
    fail("the copy of the digits", j);
  }
}

EngineFigures run_engine(int q, int iterations) {
  reset_settings();
  settings.threads[0] = 256;
  settings.threads[1] = 128;
  settings.error_iter = 100;
  settings.polite_flag = 0;
  settings.polite_value = 1;
  settings.big_carry = 0;
  settings.fft_length = 0;
  settings.device_number = 0;
  init_device(0);

  // What a fresh test holds: the checkpoint record, the host digits and the device state.
  const int words = record_words(q);
  std::vector<unsigned> x_packed(size_t(words) + 10, 0);
  x_packed[size_t(words) + 2] = 1;
  x_packed[size_t(words) + 3] = unsigned(-1);
  int n = 0, iter = 0, offset = 0;
  uint64_t total_time = 0, time_adj = 0;
  int iter_adj = 0;
  int* x_int = init_device_state(x_packed.data(), q, &n, &iter, &offset, &total_time, &time_adj,
                                 &iter_adj);
  if (!x_int) exit(3);

  float maxerr = 0.25f;
  // A few iterations first, so that page faults and first-touch costs are not timed,
  // and a report's copy of the digits, as in a test.
  int j = 1;
  for (; j <= 5; j++) iterate(q, n, j, &offset, &maxerr, 0);
  iterate(q, n, j, &offset, &maxerr, 1);
  copy_digits(x_int, n, j++);
  long rss = peak_rss_kib();  // what a test holds; the timing buffer below is the benchmark's

  // Each iteration is paired with the two transforms alone on a copy of the same
  // words, so that both see the same machine; the medians stand up to other load.
  double* scratch = nullptr;
  if (cudaMalloc(&scratch, sizeof(double) * size_t(n)) != cudaSuccess) fail("the timing buffer", j);
  auto* a = reinterpret_cast<cufftDoubleComplex*>(scratch);
  std::vector<double> iteration_ms, transform_ms;
  for (int k = 0; k < iterations; k++, j++) {
    // A parallel copy leaves the words in the caches of the cores that own them, as
    // the carry kernels do.
    host_parallel_ranges(n, 8192, [&](long long first, long long last) {
      for (long long i = first; i < last; i++) scratch[i] = engine.g_x[i];
    });
    double t0 = now_ms();
    const cufftResult first = cufftExecZ2Z(engine.g_plan, a, a, CUFFT_INVERSE);
    const cufftResult second = cufftExecZ2Z(engine.g_plan, a, a, CUFFT_INVERSE);
    double t1 = now_ms();
    if (first != CUFFT_SUCCESS || second != CUFFT_SUCCESS) fail("a transform", j);
    iterate(q, n, j, &offset, &maxerr, j % 100 == 0 ? 2 : 0);
    double t2 = now_ms();
    transform_ms.push_back(t1 - t0);
    iteration_ms.push_back(t2 - t1);
  }
  cudaFree(scratch);
  double ms = median(iteration_ms);
  double transforms = median(transform_ms);
  iterate(q, n, j, &offset, &maxerr, 1);
  copy_digits(x_int, n, j);
  uint64_t res64 = get_res64(x_int, q, n, offset);

  fprintf(stderr, "engine: n = %d (%dK), res64 after the timed run %016llx, max error %.4f\n", n,
          n / 1024, (unsigned long long)res64, maxerr);
  free_gpu_mem(1);
  free(x_int);
  free(engine.g_biglit_flags);
  return {n, ms, transforms, rss};
}

GmpFigures run_gmp(int q, int iterations) {
  mpz_t s, m, hi;
  mpz_inits(s, m, hi, nullptr);
  mpz_ui_pow_ui(m, 2, unsigned(q));
  mpz_sub_ui(m, m, 1);
  gmp_randstate_t rng;
  gmp_randinit_default(rng);
  gmp_randseed_ui(rng, 12345);
  mpz_urandomb(s, rng, mp_bitcnt_t(q));
  mpz_mod(s, s, m);
  std::vector<double> times;
  for (int j = 0; j < iterations; j++) {
    double t0 = now_ms();
    mpz_mul(s, s, s);
    mpz_tdiv_q_2exp(hi, s, mp_bitcnt_t(q));
    mpz_tdiv_r_2exp(s, s, mp_bitcnt_t(q));
    mpz_add(s, s, hi);
    if (mpz_cmp(s, m) >= 0) mpz_sub(s, s, m);
    if (mpz_cmp_ui(s, 2) >= 0) {
      mpz_sub_ui(s, s, 2);
    } else {
      mpz_add(s, s, m);
      mpz_sub_ui(s, s, 2);
    }
    times.push_back(now_ms() - t0);
  }
  double ms = median(times);
  mpz_clears(s, m, hi, nullptr);
  gmp_randclear(rng);
  return {ms, peak_rss_kib()};
}

// Runs fn in a child and hands back the bytes of its result.
template <class Result, class Fn>
Result in_child(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) exit(4);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r = fn();
    if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(5);
    _exit(0);
  }
  close(fds[1]);
  Result r{};
  if (read(fds[0], &r, sizeof r) != ssize_t(sizeof r)) {
    fprintf(stderr, "benchmark child failed\n");
    exit(6);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s q [iterations] [gmp_iterations]\n", argv[0]);
    return 2;
  }
  int q = atoi(argv[1]);
  int iterations = argc > 2 ? atoi(argv[2]) : 200;
  int gmp_iterations = argc > 3 ? atoi(argv[3]) : 3;
  EngineFigures e = in_child<EngineFigures>([&] { return run_engine(q, iterations); });
  double rest = e.ms_per_iter - e.transforms_ms;
  double budget_kib = (16.0 * e.n + 64.0 * 1024 * 1024) / 1024.0;
  printf("q = %d, n = %dK, %d threads\n", q, e.n / 1024, omp_get_max_threads());
  printf("  host iteration   %9.3f ms/iter  (peak RSS %ld KiB; budget 16 B/element + 64 MiB = %.0f KiB)\n",
         e.ms_per_iter, e.rss_kib, budget_kib);
  // gmp_iterations 0: the host side alone.
  if (gmp_iterations > 0) {
    GmpFigures g = in_child<GmpFigures>([&] { return run_gmp(q, gmp_iterations); });
    printf("  GMP iteration    %9.3f ms/iter  (peak RSS %ld KiB)\n", g.ms_per_iter, g.rss_kib);
    printf("  ratio host/GMP   %9.4f  (1/%.1f)\n", e.ms_per_iter / g.ms_per_iter,
           g.ms_per_iter / e.ms_per_iter);
  }
  printf("  two transforms   %9.3f ms/iter\n", e.transforms_ms);
  printf("  everything else  %9.3f ms/iter  (%.1f%% of the transforms)\n", rest,
         100.0 * rest / e.transforms_ms);
  return 0;
}
