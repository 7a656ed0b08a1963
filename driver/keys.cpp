// Keyboard commands during a test: one key changes a setting and prints a notice.
// Standard input is read with read(2) on fd 0, never through stdio, so that poll sees
// every byte that is still waiting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"

namespace {

// Signals whose default action ends (or stops) the process; while the terminal is in
// key mode, each gets a handler that gives the terminal back first.
constexpr int fatal_signals[] = {SIGHUP, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE,
                                 SIGSEGV, SIGPIPE, SIGXCPU, SIGXFSZ};
constexpr int fatal_signal_count = sizeof fatal_signals / sizeof fatal_signals[0];

struct KeyInput {
  int pending;  // a byte key_waiting has read and handle_key has not taken, or -1
  bool at_end;  // standard input is at its end (or unusable): no key will come
  bool terminal;
  bool have_original;
  volatile sig_atomic_t mode_applied;  // the terminal is in key mode now
  termios original;
  bool handlers_installed;
  bool exit_hook_registered;
  struct sigaction old_fatal[fatal_signal_count];
  struct sigaction old_stop;
};

KeyInput input = {-1, false, false, false, 0, {}, false, false, {}, {}};

// Also true for a terminal that is not our controlling one: no job control applies.
bool in_foreground() {
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  return group < 0 || group == getpgrp();
}

// Async-signal-safe: called from the signal handlers too.
void restore_mode() {
  if (!input.mode_applied) return;
  input.mode_applied = 0;
  // A background process that sets the terminal is stopped; the shell owns it then.
  if (in_foreground()) tcsetattr(STDIN_FILENO, TCSANOW, &input.original);
}

void apply_mode() {
  if (!input.have_original || input.mode_applied || !in_foreground()) return;
  termios keys = input.original;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C still quits cleanly
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) input.mode_applied = 1;
}

void restore_at_exit() { restore_mode(); }

void on_fatal_signal(int signal) {
  restore_mode();
  // SA_RESETHAND has put the default action back: raise it again once we return.
  raise(signal);
}

// Ctrl-Z: give the terminal back while stopped; key_waiting applies key mode again once
// the test runs in the foreground.
void on_stop_signal(int) {
  const int saved_errno = errno;
  restore_mode();
  struct sigaction stop = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);  // the stop happens here
  stop.sa_handler = on_stop_signal;
  sigaction(SIGTSTP, &stop, nullptr);
  errno = saved_errno;
}

void install_handlers() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND;
  for (int i = 0; i < fatal_signal_count; ++i) {
    sigaction(fatal_signals[i], nullptr, &input.old_fatal[i]);
    // Someone else's handler or an ignored signal stays as it is.
    if (input.old_fatal[i].sa_handler == SIG_DFL) sigaction(fatal_signals[i], &action, nullptr);
  }
  action.sa_handler = on_stop_signal;
  action.sa_flags = 0;
  sigaction(SIGTSTP, nullptr, &input.old_stop);
  if (input.old_stop.sa_handler == SIG_DFL) sigaction(SIGTSTP, &action, nullptr);
  input.handlers_installed = true;
}

void remove_handlers() {
  if (!input.handlers_installed) return;
  for (int i = 0; i < fatal_signal_count; ++i) sigaction(fatal_signals[i], &input.old_fatal[i], nullptr);
  sigaction(SIGTSTP, &input.old_stop, nullptr);
  input.handlers_installed = false;
}

// A read that returned nothing or failed. A terminal in line mode returns 0 for Ctrl-D
// and can still deliver keys afterwards; everything else is at its end.
void note_failed_read(ssize_t got) {
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got == 0 && input.terminal) return;
  input.at_end = true;
}

// Blocks until a byte arrives; -1 at the end of the input.
int read_key() {
  for (;;) {
    unsigned char c;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got == 1) return c;
    if (got < 0 && errno == EINTR) continue;
    note_failed_read(got);
    return -1;
  }
}

bool input_ready() {
  pollfd p = {STDIN_FILENO, POLLIN, 0};
  const int ready = poll(&p, 1, 0);
  if (ready <= 0) return false;
  if (p.revents & POLLNVAL) {
    input.at_end = true;
    return false;
  }
  return true;  // POLLIN, or POLLHUP/POLLERR, which the read then reports
}

// Drops what is waiting now, without blocking. The bound keeps a source that never
// stops writing from holding up the test.
void discard_waiting_input() {
  char buffer[4096];
  for (int total = 0; total < (1 << 20) && !input.at_end && input_ready();) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      note_failed_read(got);
      break;
    }
    total += static_cast<int>(got);
  }
}

// The length at index i of the list, or its nearest end for an index outside it (a key
// may have stepped the index past an end before the next restart clamps it).
int list_length(int i) {
  if (engine.fft_count <= 0) return 0;
  if (i < 0) i = 0;
  if (i >= engine.fft_count) i = engine.fft_count - 1;
  return engine.fft_list[i];
}

// Flags set in the ini file to any non-zero value switch off too.
int toggled(int flag) { return flag ? 0 : 1; }

void print_status() {
  const Settings& s = settings;
  printf("  -- fft count                      %d\n", engine.fft_count);
  printf("  -- current fft                    %dK\n", list_length(s.fft_length) / 1024);
  printf("  -- smallest fft for this exponent %dK\n", list_length(engine.fft_min_index) / 1024);
  printf("  -- largest fft for this exponent  %dK\n", list_length(engine.fft_max_index) / 1024);
  printf("  -- square threads                 %d\n", s.threads[0]);
  printf("  -- splice threads                 %d\n", s.threads[1]);
  printf("  -- checkpoint interval            %d\n", s.checkpoint_iter);
  printf("  -- report interval                %d\n", s.report_iter);
  printf("  -- error check interval           %d\n", s.error_iter);
  printf("  -- error reset percent            %d\n", s.error_reset);
  printf("  -- error limit                    %d\n", s.error_limit);
  printf("  -- polite flag                    %d\n", s.polite_flag);
  printf("  -- polite value                   %d\n", s.polite_value);
  printf("  -- sleep flag                     %d\n", s.sleep_flag);
  printf("  -- sleep value                    %d\n", s.sleep_value);
  printf("  -- 64 bit carry flag              %d\n", s.big_carry);
  printf("  -- save all checkpoints flag      %d\n", s.save_all_checkpoints);
  printf("  -- device number                  %d\n", s.device_number);
  printf("  -- savefile folder                %s\n", s.save_folder.text);
  printf("  -- ini file                       %s\n", s.ini_file);
  printf("  -- input file                     %s\n", s.work_file);
  printf("  -- results file                   %s\n", s.results_file);
}

void reload_output_format() {
  Settings& s = settings;
  ini_get_string("OutputString", s.output_string.text, "0");
  s.output_string.set = true;
  ini_get_string("OutputHeader", s.output_header.text, "0");
  s.output_header.set = true;
  ini_get_int("OutputHInterval", &s.output_h_interval, 0);
  parse_output_string();
  printf(" -- refreshing output format options.\n");
}

int step_key(int& value, int (*ladder)(int), const char* notice, int action) {
  value = ladder(value);
  printf(notice, value);
  return action;
}

int apply_key(int key, int n) {
  Settings& s = settings;
  int* threads = s.threads;
  const int max_block = device.device_props.maxThreadsPerBlock;
  switch (key) {
    case 'F':
      printf(" -- Increasing fft length.\n");
      s.fft_length += 1;
      return 1;
    case 'f':
      printf(" -- Decreasing fft length.\n");
      s.fft_length -= 1;
      return 1;
    // A doubled block size must stay within the device's limit even where that limit
    // is not a power of two.
    case 'W':
      if (threads[0] > 0 && 2LL * threads[0] <= max_block && n % (8LL * threads[0]) == 0) threads[0] *= 2;
      printf(" -- square threads increased to %d\n", threads[0]);
      return 0;
    case 'w':
      if (threads[0] > 32 && n / (2LL * threads[0]) <= device.device_props.maxGridSize[0]) threads[0] /= 2;
      printf(" -- square threads decreased to %d\n", threads[0]);
      return 0;
    case 'E':
      if (threads[1] > 0 && 2LL * threads[1] <= max_block) threads[1] *= 2;
      printf(" -- splice threads increased to %d\n", threads[1]);
      return 0;
    case 'e':
      if (threads[1] > 32) threads[1] /= 2;
      printf(" -- splice threads decreased to %d\n", threads[1]);
      return 0;
    case 'T':
      return step_key(s.checkpoint_iter, ladder_up, " -- checkpoint_iter increased to %d\n", 0);
    case 't':
      return step_key(s.checkpoint_iter, ladder_down, " -- checkpoint_iter decreased to %d\n", 0);
    case 'Y':
      return step_key(s.report_iter, ladder_up, " -- report_iter increased to %d\n", 0);
    case 'y':
      return step_key(s.report_iter, ladder_down, " -- report_iter decreased to %d\n", 0);
    case 'U':
      return step_key(s.error_iter, ladder_up, " -- error_iter increased to %d\n", 4);
    case 'u':
      return step_key(s.error_iter, ladder_down, " -- error_iter decreased to %d\n", 4);
    case 'I':
      if (s.error_limit < 47) {
        s.error_limit += 1;
        printf(" -- error_limit increased to %d\n", s.error_limit);
      } else {
        printf(" -- error_limit is already 47. Larger values are not allowed.\n");
      }
      return 4;
    case 'i':
      if (s.error_limit > 20) {
        s.error_limit -= 1;
        printf(" -- error_limit decreased to %d.\n", s.error_limit);
      } else {
        printf(" -- error_limit is already 20. Smaller values are not allowed.\n");
      }
      return 4;
    case 'R':
      // Above 100 the running maximum would grow at every progress line until no error
      // is published any more.
      if (s.error_reset < 100) s.error_reset = s.error_reset + 5 < 100 ? s.error_reset + 5 : 100;
      printf(" -- error_reset increased to %d\n", s.error_reset);
      return 0;
    case 'r':
      if (s.error_reset > 0) s.error_reset -= 5;
      printf(" -- error_reset decreased to %d\n", s.error_reset);
      return 0;
    case 'O':
      if (s.polite_value == 100) {
        s.polite_value = 1;
        printf(" -- polite interval cycled back to %d\n", s.polite_value);
      } else {
        s.polite_value = ladder_up(s.polite_value);
        printf(" -- polite interval increased to %d\n", s.polite_value);
      }
      return 0;
    case 'o':
      if (s.polite_value == 1) {
        s.polite_value = 100;
        printf(" -- polite interval cycled back to %d\n", s.polite_value);
      } else {
        s.polite_value = ladder_down(s.polite_value);
        printf(" -- polite interval decreased to %d\n", s.polite_value);
      }
      return 0;
    case 'p':
      s.polite_flag = toggled(s.polite_flag);
      printf(" -- polite = %d\n", s.polite_value * s.polite_flag);
      return 0;
    case 'Q':
      return step_key(s.sleep_value, ladder_up, " -- sleep value increased to %d\n", 0);
    case 'q':
      return step_key(s.sleep_value, ladder_down, " -- sleep value decreased to %d\n", 0);
    case 'x':
      s.sleep_flag = toggled(s.sleep_flag);
      printf(" -- sleep = %d\n", s.sleep_value * s.sleep_flag);
      return 0;
    case 'b':
      s.big_carry = toggled(s.big_carry);
      printf(s.big_carry ? " -- Using 64 bit rcb and splice kernels.\n" : " -- Using 32 bit rcb and splice kernels.\n");
      return 0;
    case 's':
      // Copies are saved only for a value above 0, so any other value counts as off.
      s.save_all_checkpoints = s.save_all_checkpoints > 0 ? 0 : 1;
      printf(s.save_all_checkpoints ? " -- enabling -s.\n" : " -- disabling -s.\n");
      return 0;
    case 'm':
      reload_output_format();
      return 0;
    case 'n':
      printf(" -- resetting timer.\n");
      return 2;
    case 'z':
      print_status();
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// 1, 2, 5, 10, 20, 50, ...; a value the step would carry past the int range stays, and
// so does a value of 0 or below on the way down, while the way up starts the ladder at 1.
int ladder_up(int value) {
  if (value <= 0) return 1;
  int d = value;
  while (d % 10 == 0) d /= 10;
  const long long next = d == 2 ? value * 5LL / 2 : value * 2LL;
  return next > INT_MAX ? value : static_cast<int>(next);
}

int ladder_down(int value) {
  if (value <= 1) return value;
  int d = value;
  while (d % 10 == 0) d /= 10;
  return d == 5 ? static_cast<int>(value * 2LL / 5) : value / 2;
}

int handle_key(int n) {
  int key = input.pending;
  input.pending = -1;
  if (key < 0 && !input.at_end) key = read_key();
  const int action = key < 0 ? 0 : apply_key(key, n);
  if (action == 0) discard_waiting_input();
  return action;
}

void keys_begin() {
  input.pending = -1;
  input.at_end = false;
  input.terminal = isatty(STDIN_FILENO) != 0;
  if (!input.terminal) return;
  if (!input.mode_applied) input.have_original = tcgetattr(STDIN_FILENO, &input.original) == 0;
  if (!input.have_original) return;
  if (!input.exit_hook_registered) input.exit_hook_registered = atexit(restore_at_exit) == 0;
  install_handlers();
  apply_mode();
}

void keys_end() {
  restore_mode();
  remove_handlers();
}

void keys_restore_terminal() { restore_mode(); }

int key_waiting() {
  if (input.pending >= 0) return 1;
  if (input.at_end) return 0;
  if (input.terminal) {
    // A background test must not take the shell's keys (and would be stopped reading them).
    if (!in_foreground()) return 0;
    apply_mode();
  }
  if (!input_ready()) return 0;
  unsigned char c;
  const ssize_t got = read(STDIN_FILENO, &c, 1);
  if (got != 1) {
    note_failed_read(got);
    return 0;
  }
  input.pending = c;
  return 1;
}
