/*
 * Startup reads the command line, then the ini settings, sets up the device and runs a single
 * mode, falling back to the work file loop when no other is asked for. The modes share the global
 * settings, and exit status 2 means a refused exponent or a stopped loop.
 */
#include <cstdio>
#include <cstring>

#include "bench/bench.hpp"
#include "driver/driver.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"
#include "startup/startup.hpp"
#include "workfile/workfile.hpp"

namespace {

int test_command_line_exponent(int exponent) {
  int accepted = check_assignment(exponent, settings.fft_length);
  // 0 refuses the exponent and -1 moves on to the next prime exponent.
  if (accepted == 0) return 2;
  if (accepted == -1) {
    exponent = next_prime_exponent(exponent);
    fprintf(stderr, "Using %d instead.\n", exponent);
  }
  run_test(exponent);
  return 0;
}

int clear_finished_assignment(int exponent, bool* gone) {
  // An assignment not found counts as gone too; the caller still gets the exact status.
  const int status = clear_assignment(static_cast<unsigned>(exponent));
  *gone = status == clear_done || status == clear_not_found;
  return status;
}

int work_file_loop(int exponent, int requested_fft_length) {
  for (;;) {
    // Restored each round, so no length left by the previous assignment carries over.
    settings.fft_length = requested_fft_length;
    settings.assignment_key[0] = '\0';
    if (get_next_assignment(&exponent) != 0) return 2;
    // A written result has taken its assignment with it before anything else could stop
    // the process, so that no finished test runs again.
    if (run_test(exponent, clear_finished_assignment) > 0) return 2;
    if (quitting) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  printf("\n");
  reset_settings();
  // Mode starts at -1 because 0 already selects the thread benchmark.
  int exponent = -1, start = 0, end = 0, passes = 0, mode = -1;
  parse_args(argc, argv, &exponent, &start, &end, &passes, &mode);
  read_ini_settings();
  int requested_fft_length = settings.fft_length;
  init_device(settings.print_device_info);

  if (settings.self_test_mode >= 0) {
    self_test();
  } else if (mode >= 0) {
    thread_bench(start, end, passes, mode);
  } else if (passes > 0) {
    cufft_bench(start, end, passes);
  } else if (end > 0) {
    memory_test(start, end);
  } else if (exponent > 0) {
    return test_command_line_exponent(exponent);
  } else {
    return work_file_loop(exponent, requested_fft_length);
  }
  return 0;
}
