// The Lucas-Lehmer test of one exponent: start or resume, iterate, report, checkpoint,
// recover from round-off errors and device failures, and write the result.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"
#include "workfile/lock_files.hpp"

std::atomic<int> quitting{0};

namespace {

constexpr const char* help_forum = "https://www.mersenneforum.org";

// Device failures in a row, with no progress line between them, after which the device
// is taken as broken: restarting again would only loop.
constexpr int device_failure_limit = 5;

// The state of one call of run_test; a restart keeps it and goes through the set-up again.
struct TestRun {
  int q;
  unsigned* x_packed;
  int* x_int;
  int n, j, offset;
  float max_err, settle_level, error_threshold;
  bool error_settling, error_pending, trying_larger_fft, restart_test, device_failed;
  bool stopped;  // ended by a stop before its result, outside a report
  int failures_in_a_row;
  ResultHook on_result;
  int result_status;  // -1 until the result is written
  uint64_t total_time, time_adj;
  int iter_adj;
  int last_report_iteration;
  int saved_iteration, saved_offset, saved_iter_adj;
  bool saved_on_disk;  // the saved state is the one the checkpoint files hold
  int last_clock[2];
};

float error_threshold() {
  const double limit = settings.error_limit;
  const float ln_iter = logf(static_cast<float>(settings.error_iter));
  return static_cast<float>((limit - limit * 0.125 * ln_iter / log(100.0)) / 100.0);
}

void copy_digits_from_device(TestRun& t) {
  cudaSafeCall(cudaMemcpy(t.x_int, engine.g_xint, sizeof(int) * static_cast<size_t>(t.n),
                          cudaMemcpyDeviceToHost));
}

// Microseconds from last_clock to now, which becomes last_clock; *whole_seconds gets the
// difference of the whole-second parts.
uint64_t take_elapsed(TestRun& t, const int now[2], unsigned* whole_seconds) {
  const long long interval = static_cast<long long>(now[0]) - t.last_clock[0];
  const long long us = interval * 1000000 - t.last_clock[1] + now[1];
  if (whole_seconds) *whole_seconds = static_cast<unsigned>(interval);
  t.last_clock[0] = now[0];
  t.last_clock[1] = now[1];
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

uint64_t take_elapsed(TestRun& t, unsigned* whole_seconds = nullptr) {
  int now[2];
  get_time_of_day(now);
  return take_elapsed(t, now, whole_seconds);
}

// Seconds to the end at the rate since the last timer reset; 0 while there is no rate yet.
// In 64 bits and signed, since the record's words may hold anything that passed its checks.
unsigned eta_seconds(const TestRun& t) {
  const long long since = static_cast<long long>(t.j) - t.iter_adj;
  if (since <= 0) return 0;
  const double spent = static_cast<double>(t.total_time) - static_cast<double>(t.time_adj);
  const double eta = spent / 1000000.0 * static_cast<double>(static_cast<long long>(t.q) - 2 - t.j) / since;
  if (!(eta > 0)) return 0;
  return eta >= 4294967295.0 ? 4294967295u : static_cast<unsigned>(eta);
}

// The record's trailer and residue for a state whose digits x_int holds.
void pack_state(TestRun& t, int next_iteration, int offset, int iter_adj, uint64_t time_adj) {
  const int N = record_words(t.q);
  t.x_packed[N + ckpt_next_iteration] = static_cast<unsigned>(next_iteration);
  t.x_packed[N + ckpt_offset] = static_cast<unsigned>(offset);
  t.x_packed[N + ckpt_total_time] = static_cast<unsigned>(t.total_time >> 15);
  t.x_packed[N + ckpt_time_adj] = static_cast<unsigned>(time_adj >> 15);
  t.x_packed[N + ckpt_iter_adj] = static_cast<unsigned>(iter_adj);
  standardize_digits(t.x_int, t.q, t.n);
  pack_residue(t.x_int, t.x_packed, t.q, t.n);
}

// Back to the state saved in memory: the last report, key save or passed careful test.
void pack_saved_state(TestRun& t) {
  pack_state(t, t.saved_iteration + 1, t.saved_offset, t.saved_iter_adj, t.time_adj);
}

// Whether the digits hold value * 2^offset (value 0 or 2) as a whole, and not only in the
// low 64 bits a report shows: one step before the end of a prime's test the residue is
// 2^((q+1)/2), whose low 64 bits are 0. The digits are put in standard form, which stands
// for the same residue.
bool whole_residue_is(TestRun& t, int value) {
  standardize_digits(t.x_int, t.q, t.n);
  const int b = t.q / t.n;
  if (value == 0) {
    // 0 has two standard forms: every digit 0, and every digit full (2^q - 1).
    bool zero = true, full = true;
    for (int i = 0; i < t.n && (zero || full); ++i) {
      const uint32_t top = static_cast<uint32_t>((uint64_t{1} << digit_width(i, b)) - 1);
      zero = zero && t.x_int[i] == 0;
      full = full && static_cast<uint32_t>(t.x_int[i]) == top;
    }
    return zero || full;
  }
  const int bit = t.offset + 1 == t.q ? 0 : t.offset + 1;
  const BitPlace place = bit_place(t.q, t.n, bit);
  for (int i = 0; i < t.n; ++i) {
    if (t.x_int[i] != (i == place.digit ? static_cast<int>(1u << place.shift) : 0)) return false;
  }
  return true;
}

// A residue of 0 or 2 before the end: the device or the program is at fault.
bool illegal_residue(TestRun& t, uint64_t res64) {
  return t.j < t.q - 2 && (res64 == 0 || res64 == 2) && whole_residue_is(t, static_cast<int>(res64));
}

void stop_on_illegal_residue(uint64_t res64) {
  printf("Illegal residue: 0x%016llx. See %s for help.\n\n", static_cast<unsigned long long>(res64), help_forum);
  fflush(stdout);
  exit(2);
}

void print_time_spent(const TestRun& t) {
  printf(" Estimated time spent so far: ");
  print_time(static_cast<unsigned>(t.total_time / 1000000), nullptr, 0);
  printf("\n\n");
}

// The saved state as the checkpoint, unless the files hold it already or it is the start
// itself: the next run resumes from the newest sound state.
void write_saved_state(TestRun& t) {
  if (t.saved_on_disk || t.saved_iteration < 1) return;
  write_checkpoint(t.x_packed, t.q, get_res64(t.x_int, t.q, t.n, t.saved_offset));
  t.saved_on_disk = true;
}

void print_fixed_progress(const TestRun& t, uint64_t res64, unsigned interval, uint64_t elapsed_us, unsigned eta) {
  const long long since = static_cast<long long>(t.j) - t.last_report_iteration;
  printf("Iteration %d ", t.j);
  printf("/ %d, 0x%016llx,", t.q, static_cast<unsigned long long>(res64));
  printf(" %dK, %s", t.n / 1024, version_string);
  printf(", error = %5.5f, real: ", t.max_err);
  print_time(interval, nullptr, 0);
  printf(", %4.4f ms/iter, ETA: ", since > 0 ? static_cast<double>(elapsed_us) / 1000.0 / static_cast<double>(since) : 0.0);
  print_time(eta, nullptr, 0);
  printf(", %5.2f%%\n", static_cast<float>(t.j) / static_cast<float>(t.q) * 100.0f);
}

bool has_checkpoint_file(int q) {
  char name[32];
  for (const char* form : {"c%d", "t%d"}) {
    snprintf(name, sizeof name, form, q);
    if (access(name, F_OK) == 0) return true;
  }
  return false;
}

void device_failure(TestRun& t) {
  pack_saved_state(t);
  t.device_failed = true;
  cudaDeviceReset();
  // A stop asked for before the device is given up is served as a stop, whichever
  // failure this is: the saved state is written as on any other stop.
  if (quitting) {
    write_saved_state(t);
    print_time_spent(t);
    t.stopped = true;
    return;
  }
  if (++t.failures_in_a_row >= device_failure_limit) {
    write_saved_state(t);
    fflush(stdout);
    fprintf(stderr,
            "The device failed %d times in a row with no progress line between the failures: stopping the "
            "test. %s\n\n",
            t.failures_in_a_row,
            has_checkpoint_file(t.q) ? "It resumes from its last checkpoint."
                                     : "It has no checkpoint yet, so the next run starts it again.");
    exit(-1);
  }
  printf("Resetting device and restarting from last checkpoint.\n\n");
  init_device(0);
  t.restart_test = true;
}

// Flushes and closes the results file; false when the line may not have reached it.
bool close_results_file(FILE* file) {
  bool sound = fflush(file) == 0 && !ferror(file);
  if (unlock_and_fclose(file) != 0) sound = false;
  return sound;
}

void print_result_line(bool prime, uint64_t res64, int q, int n) {
  if (prime) {
    printf("M( %d )P, n = %dK, %s", q, n / 1024, version_string);
  } else {
    printf("M( %d )C, 0x%016llx,", q, static_cast<unsigned long long>(res64));
    printf(" %dK, %s", n / 1024, version_string);
  }
}

void write_composite(FILE* file, uint64_t res64, int q, int n, int offset) {
  fprintf(file, "M( %d )C, 0x%016llx,", q, static_cast<unsigned long long>(res64));
  fprintf(file, " offset = %d,", offset);
  fprintf(file, " n = %dK, %s", n / 1024, version_string);
}

void write_result_line(FILE* file, bool prime, uint64_t res64, int q, int n, int offset) {
  if (prime) {
    fprintf(file, "M( %d )P, offset = %d, n = %dK, %s", q, offset, n / 1024, version_string);
  } else {
    write_composite(file, res64, q, n, offset);
  }
  const char* key = settings.assignment_key;
  if (key[0] && strncasecmp(key, "N/A", 3) != 0) {
    fprintf(file, ", AID: %s\n", key);
  } else {
    fprintf(file, "\n");
  }
}

void cannot_write_results() {
  fprintf(stderr, "Cannot write results to %s\n\n", settings.results_file);
  exit(1);
}

// The digits are read before the results file is locked, so that no device call can end
// the process while it holds the lock; and the result is on standard output before the
// file is tried, so that a file that cannot take it loses nothing the user can't see.
// Once the line is in the file, the hook runs before anything else can end the process.
void write_result(TestRun& t) {
  int now[2];
  get_time_of_day(now);
  copy_digits_from_device(t);
  const uint64_t res64 = get_res64(t.x_int, t.q, t.n, t.offset);
  // Prime only when the whole residue is 0, not just the 64 bits shown.
  const bool prime = res64 == 0 && whole_residue_is(t, 0);
  t.total_time += take_elapsed(t, now, nullptr);
  print_result_line(prime, res64, t.q, t.n);
  printf(", estimated total time = ");
  print_time(static_cast<unsigned>(t.total_time / 1000000), nullptr, 0);
  printf("\n");
  fflush(stdout);

  FILE* file = lock_and_fopen(settings.results_file, "a");
  if (!file) cannot_write_results();
  write_result_line(file, prime, res64, t.q, t.n, t.offset);
  // A result that did not reach the file must not be taken as done: the caller would
  // drop the assignment and a composite's checkpoints would go with it.
  if (!close_results_file(file)) cannot_write_results();
  bool gone = true;
  t.result_status = t.on_result ? t.on_result(t.q, &gone) : 0;
  // A composite's checkpoints go only once its assignment is gone: when the removal
  // failed, the next run resumes from them and writes the same line again instead of
  // starting over. An assignment taken out of the work file during its test is gone too,
  // and a later test of that exponent (a double-check) must start from the beginning.
  if (!prime && gone) {
    char name[32];
    snprintf(name, sizeof name, "c%d", t.q);
    remove(name);
    snprintf(name, sizeof name, "t%d", t.q);
    remove(name);
  }
  engine.fft_count = 0;
  printf("\n");
}

// One start of the loop: set-up from the record, the start message, the careful test.
void start(TestRun& t) {
  t.max_err = 0.25f;
  t.settle_level = 0.25f;
  const bool first_start = !t.x_packed;
  if (first_start) t.x_packed = read_checkpoint(t.q);
  t.x_int = init_device_state(t.x_packed, t.q, &t.n, &t.j, &t.offset, &t.total_time, &t.time_adj, &t.iter_adj);
  if (!t.x_int) exit(2);
  t.restart_test = false;
  t.device_failed = false;
  t.stopped = false;
  t.saved_iteration = t.j - 1;
  t.saved_offset = t.offset;
  t.saved_iter_adj = t.iter_adj;
  // A resumed first start came from the files; a restart keeps what it knew of them.
  if (first_start) t.saved_on_disk = t.j > 1;
  if (t.j == 1) {
    printf("Starting M%d fft length = %dK\n", t.q, t.n / 1024);
    if (settings.roundoff_test_flag) {
      const bool largest = settings.fft_length >= engine.fft_max_index;
      const int careful = round_off_test(t.q, t.n, &t.j, &t.offset);
      if (careful == 2) {
        device_failure(t);
        fflush(stdout);
        return;
      }
      if (careful == 3) {
        printf(" Stopped in the careful round off test: no checkpoint written, the next run starts this test "
               "again.\n\n");
        fflush(stdout);
        t.stopped = true;
        return;
      }
      t.restart_test = careful != 0;
      // No longer length to move to: the set-up would choose this one again, without end.
      if (t.restart_test && largest) {
        printf("Something is wrong! Quitting.\n\n");
        fflush(stdout);
        exit(2);
      }
      t.iter_adj = 1000;
      if (!t.restart_test) {
        copy_digits_from_device(t);
        t.saved_iteration = t.j - 1;
        t.saved_offset = t.offset;
        t.saved_iter_adj = 1000;
        t.saved_on_disk = false;
        pack_state(t, t.j, t.offset, 1000, t.time_adj);
        t.last_report_iteration = t.j;
      }
    }
  } else {
    printf("\nContinuing M%d @ iteration %d with fft length %dK, %5.2f%% done\n\n", t.q, t.j, t.n / 1024,
           static_cast<float>(t.j) / static_cast<float>(t.q) * 100.0f);
    t.last_report_iteration = t.j;
  }
  fflush(stdout);
  if (!t.restart_test) get_time_of_day(t.last_clock);
}

// A report at iteration j whose error is within the threshold. Returns false when the
// test is quitting and the loop must end.
bool report(TestRun& t) {
  copy_digits_from_device(t);
  const uint64_t res64 = get_res64(t.x_int, t.q, t.n, t.offset);
  unsigned interval = 0;
  const uint64_t elapsed = take_elapsed(t, &interval);
  t.total_time += elapsed;
  const unsigned eta = eta_seconds(t);
  t.saved_iteration = t.j;
  t.saved_offset = t.offset;
  t.saved_iter_adj = t.iter_adj;
  t.saved_on_disk = false;
  // Judged before the checkpoint: an illegal state never takes the place of a sound one.
  const bool illegal = illegal_residue(t, res64);
  const bool checkpoint_due = t.j % settings.checkpoint_iter == 0;
  if ((checkpoint_due || quitting) && !illegal) {
    pack_state(t, t.j + 1, t.offset, t.iter_adj, t.time_adj);
    write_checkpoint(t.x_packed, t.q, res64);
    t.saved_on_disk = true;
    if (quitting) {
      print_time_spent(t);
      return false;
    }
  }
  if (t.j >= t.q - 2) return true;

  if (settings.output_h_interval != 0) {
    print_progress(t.q, t.n, t.j, t.offset, t.last_report_iteration, t.max_err, res64, interval, elapsed, eta);
  } else {
    print_fixed_progress(t, res64, interval, elapsed, eta);
  }
  fflush(stdout);
  if (illegal) stop_on_illegal_residue(res64);
  t.failures_in_a_row = 0;
  t.last_report_iteration = t.j;
  if (!t.error_settling) reset_err(&t.max_err, static_cast<float>(settings.error_reset) / 100.0f);
  if (t.trying_larger_fft) {
    if (!checkpoint_due) pack_state(t, t.j + 1, t.offset, t.iter_adj, t.time_adj);
    settings.fft_length -= 1;
    t.restart_test = true;
    printf("Resettng fft.\n\n");
    t.trying_larger_fft = false;
    t.error_pending = false;
  } else if (t.error_pending) {
    printf("Looks like the error went away, continuing.\n\n");
    t.error_pending = false;
  }
  return true;
}

void round_off_error(TestRun& t, float err) {
  printf("Round off error at iteration = %d, err = %0.5g > %0.5g, fft = %dK.\n", t.j, err, t.error_threshold,
         t.n / 1024);
  if (settings.fft_length >= engine.fft_max_index) {
    printf("Something is wrong! Quitting.\n\n");
    fflush(stdout);
    exit(2);
  }
  if (!t.error_pending) {
    printf("Restarting from last checkpoint to see if the error is repeatable.\n\n");
    t.error_pending = true;
  } else if (t.trying_larger_fft) {
    printf("The error won't go away. I give up.\n\n");
    fflush(stdout);
    exit(2);
  } else {
    printf("The error persists.\n");
    printf("Trying a larger fft until the next checkpoint.\n\n");
    settings.fft_length += 1;
    t.trying_larger_fft = true;
  }
  pack_saved_state(t);
  t.restart_test = true;
  reset_err(&t.max_err, 0.25f);
  t.error_settling = true;
}

void keys(TestRun& t, int flags) {
  const int action = handle_key(t.n);
  if (action & 3) {
    if (t.trying_larger_fft) {
      t.trying_larger_fft = false;
    } else if (flags & 1) {
      // This iteration's report saved its digits: the restart goes on from them, not
      // from the record as the last checkpoint left it.
      if (action & 1) {
        pack_saved_state(t);
        t.restart_test = true;
      }
    } else {
      t.j += 1;
      const float err = ll_iteration(t.q, t.n, t.j, &t.offset, &t.max_err, flags | 1);
      if (err >= 0 && err <= t.error_threshold) {
        copy_digits_from_device(t);
        t.total_time += take_elapsed(t);
        t.time_adj = t.total_time;
        t.iter_adj = t.j + 1;
        t.saved_iteration = t.j;
        t.saved_offset = t.offset;
        t.saved_iter_adj = t.j + 1;
        t.saved_on_disk = false;
        t.last_report_iteration = t.j;
        pack_state(t, t.j + 1, t.offset, t.j + 1, t.total_time);
        reset_err(&t.max_err, static_cast<float>(settings.error_reset) / 100.0f);
        t.error_settling = true;
      } else if (err < 0) {
        device_failure(t);
        return;
      } else {
        round_off_error(t, err);
      }
      if (action & 1) t.restart_test = true;
    }
  } else if (action & 4) {
    t.error_threshold = error_threshold();
  }
}

void iterate(TestRun& t) {
  while (t.j <= t.q - 2) {
    int flags = (t.j % settings.report_iter == 0 || t.j == t.q - 2) ? 1 : (t.j % 100 == 0 ? 2 : 0);
    float err = ll_iteration(t.q, t.n, t.j, &t.offset, &t.max_err, flags);
    if (err < 0) {
      device_failure(t);
    } else {
      if ((flags & 1) || quitting) {
        if (!(flags & 1)) {
          t.j += 1;
          flags = 1;
          err = ll_iteration(t.q, t.n, t.j, &t.offset, &t.max_err, 1);
        }
        // A failed read-back of the extra iteration is a device failure, not a clean report.
        if (err < 0) {
          device_failure(t);
          fflush(stdout);
          break;
        }
        if (err <= t.error_threshold && !report(t)) return;
      }
      if (err > t.error_threshold) {
        round_off_error(t, err);
      } else if (t.error_settling && (flags & 3)) {
        if (err < t.settle_level + 0.0001f) {
          t.settle_level = t.max_err * 0.5f;
          t.max_err = t.settle_level;
        } else {
          t.error_settling = false;
        }
      }
      if (settings.interactive && !t.restart_test && !quitting && t.j % 16 == 0 && key_waiting()) keys(t, flags);
    }
    fflush(stdout);
    t.j += 1;
    if (t.restart_test || t.stopped) break;
  }
}

// The default action of the signal, with the terminal given back first.
void on_second_signal(int signal) {
  keys_restore_terminal();
  // SA_RESETHAND has put the default action back: it takes effect once we return.
  raise(signal);
}

}  // namespace

void signal_handler(int signal) {
  const int saved_errno = errno;  // the loop may be between a call and its errno
  quitting = 1;
  // The first signal asks for a clean stop; the next one, of either kind, ends the process
  // at once, so that a stop that cannot finish can still be ended.
  struct sigaction second {};
  second.sa_handler = on_second_signal;
  second.sa_flags = SA_RESETHAND;
  sigemptyset(&second.sa_mask);
  sigaction(SIGINT, &second, nullptr);
  sigaction(SIGTERM, &second, nullptr);
  // Only async-signal-safe calls here: write(2), not stdio.
  const char* name = signal == SIGINT ? "\tSIGINT" : signal == SIGTERM ? "\tSIGTERM" : "\tUnknown signal";
  const char* rest = " caught, writing checkpoint.";
  ssize_t ignored = write(STDOUT_FILENO, name, strlen(name));
  ignored = write(STDOUT_FILENO, rest, strlen(rest));
  (void)ignored;
  errno = saved_errno;
}

int run_test(int q, ResultHook on_result) {
  TestRun t{};
  t.q = q;
  t.on_result = on_result;
  t.result_status = -1;
  lock_wait_stop = &quitting;
  t.error_threshold = error_threshold();
  struct sigaction action {};
  action.sa_handler = signal_handler;
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  printf("You may experience a small delay on 1st startup to due to Just-in-Time Compilation\n\n");
  t.error_settling = true;
  if (settings.interactive) keys_begin();

  for (;;) {
    start(t);
    if (!t.restart_test && !t.stopped) iterate(t);
    if (!t.restart_test && !t.stopped && !quitting) write_result(t);
    free(engine.g_biglit_flags);
    engine.g_biglit_flags = nullptr;
    free(t.x_int);
    t.x_int = nullptr;
    // After a device reset the old buffers and plan are gone with the device's state.
    if (!t.device_failed) free_gpu_mem(1);
    if (!t.restart_test) break;
  }
  free(t.x_packed);
  if (settings.interactive) keys_end();
  return t.result_status;
}
