#pragma once
// Helpers of the engine tests: a GMP Lucas-Lehmer oracle, the exact value of a
// digit array, an engine set up by hand for one exponent and length, and a child
// process for tests that end the process or inject faults.
#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "startup/settings.hpp"

namespace engine_test {

// Low 64 bits of an mpz (non-negative).
inline uint64_t low64(const mpz_t v) {
  static_assert(sizeof(mp_limb_t) == 8, "64-bit limbs");
  return mpz_size(v) == 0 ? 0 : uint64_t(mpz_getlimbn(v, 0));
}

// 2^q - 1.
struct Mersenne {
  mpz_t m;
  explicit Mersenne(int q) {
    mpz_init(m);
    mpz_ui_pow_ui(m, 2, q);
    mpz_sub_ui(m, m, 1);
  }
  ~Mersenne() { mpz_clear(m); }
};

// s <- s^2 - 2 mod 2^q - 1, from 4, k times: the low 64 bits.
inline uint64_t gmp_ll_res64(int q, int k) {
  Mersenne mq(q);
  mpz_t s, square, hi;
  mpz_inits(s, square, hi, nullptr);
  mpz_set_ui(s, 4);
  for (int j = 0; j < k; ++j) {
    mpz_mul(square, s, s);
    // 2^q = 1: fold the high half onto the low one
    mpz_tdiv_q_2exp(hi, square, q);
    mpz_tdiv_r_2exp(s, square, q);
    mpz_add(s, s, hi);
    while (mpz_cmp(s, mq.m) >= 0) mpz_sub(s, s, mq.m);
    if (mpz_cmp_ui(s, 2) < 0) mpz_add(s, s, mq.m);
    mpz_sub_ui(s, s, 2);
  }
  uint64_t r = low64(s);
  mpz_clears(s, square, hi, nullptr);
  return r;
}

// First bit of word i: ceil(i q / n), computed here independently of the engine.
inline long long word_start(long long i, int q, int n) { return (i * q + n - 1) / n; }
inline int word_width(int i, int q, int n) { return int(word_start(i + 1, q, n) - word_start(i, q, n)); }

// sum over [lo, hi) of x_i 2^(start(i) - start(lo)), by halves so that it stays fast.
template <class T>
void digits_sum(mpz_t out, const T* x, int q, int n, int lo, int hi) {
  if (hi - lo <= 16) {
    mpz_set_ui(out, 0);
    for (int i = hi - 1; i >= lo; --i) {
      mpz_mul_2exp(out, out, i + 1 < hi ? word_start(i + 1, q, n) - word_start(i, q, n) : 0);
      if (x[i] >= 0) mpz_add_ui(out, out, (unsigned long)x[i]);
      else mpz_sub_ui(out, out, (unsigned long)(-(long long)x[i]));
    }
    return;
  }
  const int mid = lo + (hi - lo) / 2;
  mpz_t upper;
  mpz_init(upper);
  digits_sum(out, x, q, n, lo, mid);
  digits_sum(upper, x, q, n, mid, hi);
  mpz_mul_2exp(upper, upper, word_start(mid, q, n) - word_start(lo, q, n));
  mpz_add(out, out, upper);
  mpz_clear(upper);
}

// sum x_i 2^start(i) mod 2^q - 1, non-negative.
template <class T>
void digits_value(mpz_t out, const T* x, int q, int n) {
  Mersenne mq(q);
  digits_sum(out, x, q, n, 0, n);
  mpz_mod(out, out, mq.m);
}

// value * 2^shift mod 2^q - 1 (shift may be negative).
inline void rotate(mpz_t out, const mpz_t value, int q, long long shift) {
  Mersenne mq(q);
  shift %= q;
  if (shift < 0) shift += q;
  mpz_mul_2exp(out, value, shift);
  mpz_mod(out, out, mq.m);
}

// The residue words of a checkpoint record for a value (N words, then ten trailer words).
inline std::vector<unsigned> packed_record(const mpz_t value, int q) {
  const int words = (q + 31) / 32;
  std::vector<unsigned> rec(size_t(words) + 10, 0);
  size_t count = 0;
  mpz_export(rec.data(), &count, -1, sizeof(unsigned), 0, 0, value);
  return rec;
}

// The settings the engine's set-up reads, as a run without options or ini file has them,
// and an empty list of lengths.
inline void engine_set_up_settings() {
  settings.fft_length = 0;
  settings.threads[0] = 256;
  settings.threads[1] = 128;
  settings.threads_from_cmdline = 0;
  settings.big_carry = 0;
  settings.error_iter = 100;
  settings.polite_flag = 0;
  settings.polite_value = 1;
  engine.fft_count = 0;
}

// The engine set up by hand for q and n: buffers, tables, plan and the settings
// the iteration reads.
class Engine {
 public:
  Engine(int q, int n, int big_carry = 0, int square_threads = 256, int splice_threads = 128)
      : q_(q), n_(n) {
    settings.threads[0] = square_threads;
    while (n % (4 * settings.threads[0]) != 0) settings.threads[0] /= 2;
    settings.threads[1] = splice_threads;
    settings.big_carry = big_carry;
    settings.error_iter = 100;
    settings.polite_flag = 0;
    settings.polite_value = 1;
    alloc_gpu_mem(n);
    // A measured plan takes seconds to make and changes no result.
    const char* planner = getenv("PRYMORA_FFTW_PLANNER");
    const std::string saved = planner ? planner : "";
    setenv("PRYMORA_FFTW_PLANNER", "estimate", 1);
    init_ttp_tables(q, n);
    if (planner)
      setenv("PRYMORA_FFTW_PLANNER", saved.c_str(), 1);
    else
      unsetenv("PRYMORA_FFTW_PLANNER");
  }
  ~Engine() {
    free_gpu_mem(1);
    free(engine.g_biglit_flags);
    engine.g_biglit_flags = nullptr;
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Puts value * 2^offset on the device, through the record, the digits and apply_weights.
  void load(const mpz_t value, int offset) {
    mpz_t shifted;
    mpz_init(shifted);
    rotate(shifted, value, q_, offset);
    std::vector<unsigned> rec = packed_record(shifted, q_);
    mpz_clear(shifted);
    std::vector<int> x(static_cast<size_t>(n_));
    unpack_residue(x.data(), rec.data(), q_, n_);
    balance_digits(x.data(), q_, n_);
    offset_ = offset;
    upload_residue(x.data(), rec.data(), q_, n_, &offset_);
  }
  void load_ui(unsigned long value, int offset) {
    mpz_t v;
    mpz_init_set_ui(v, value);
    load(v, offset);
    mpz_clear(v);
  }

  // Iterations 1..k; the last one is an output iteration, every 100th reads the error.
  void iterate(int k, int first_iter = 1) {
    for (int j = first_iter; j < first_iter + k; ++j) {
      const int last = j == first_iter + k - 1;
      float e = ll_iteration(q_, n_, j, &offset_, &maxerr_, last ? 1 : j % 100 == 0 ? 2 : 0);
      ASSERT_GE(e, 0.0f);
    }
  }

  std::vector<int> digits() const {
    std::vector<int> x(static_cast<size_t>(n_));
    cudaMemcpy(x.data(), engine.g_xint, sizeof(int) * size_t(n_), cudaMemcpyDeviceToHost);
    return x;
  }
  uint64_t res64() const {
    std::vector<int> x = digits();
    return get_res64(x.data(), q_, n_, offset_);
  }
  std::vector<double> words() const {
    std::vector<double> w(static_cast<size_t>(n_));
    cudaMemcpy(w.data(), engine.g_x, sizeof(double) * size_t(n_), cudaMemcpyDeviceToHost);
    return w;
  }
  void set_words(const std::vector<double>& w) {
    cudaMemcpy(engine.g_x, w.data(), sizeof(double) * size_t(n_), cudaMemcpyHostToDevice);
  }

  int offset() const { return offset_; }
  float maxerr() const { return maxerr_; }
  void set_maxerr(float e) { maxerr_ = e; }
  int q() const { return q_; }
  int n() const { return n_; }

 private:
  int q_, n_;
  int offset_ = 0;
  float maxerr_ = 0.0f;
};

// What a child process printed on standard error and how it ended.
struct ChildResult {
  int status;  // exit status, or -1000 - signal
  std::string err;
};

// Runs body in a forked child with standard error captured; the child's result is
// body's return value. For code that ends the process or must not leak injected
// faults into other tests. Keep the work serial (small lengths): the child has no
// thread pool.
inline ChildResult run_in_child(const std::function<int()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {-2000, "pipe failed"};
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    int status = body();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  close(fds[1]);
  std::string err;
  char buf[512];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, size_t(got));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1000 - WTERMSIG(wstatus);
  return {status, err};
}

}  // namespace engine_test
