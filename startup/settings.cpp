#include "startup/settings.hpp"

#include <cstdio>
#include <cstring>

#include "driver/driver.hpp"
#include "startup/startup.hpp"

namespace {

Settings initial_settings() {
  Settings s;
  memset(&s, 0, sizeof s);
  s.threads[1] = 128;
  strcpy(s.ini_file, "Prymora.ini");
  return s;
}

// A line of up to 189 characters and its line feed make one piece; longer lines come
// in several pieces, each looked at as a line of its own.
constexpr int ini_piece_size = 191;

// Calls take(value) for each line of the ini file that belongs to key, in file order,
// until take returns true. Returns whether one did; a file that does not open has no key.
template <class Take>
bool scan_ini(const char* key, Take take) {
  FILE* f = fopen(settings.ini_file, "r");
  if (!f) return false;
  size_t key_length = strlen(key);
  char piece[ini_piece_size];
  bool found = false;
  while (!found && fgets(piece, sizeof piece, f)) {
    // The key must start the line with '=' right behind it, so Sleep does not match a SleepValue
    // line. The index stays within the text because strncmp has just matched key_length
    // characters.
    if (strncmp(piece, key, key_length) == 0 && piece[key_length] == '=') {
      // A refused value keeps the loop going, so a later line with the same key can still supply
      // one.
      found = take(piece + key_length + 1);
    }
  }
  fclose(f);
  return found;
}

void set_text(TextSetting& setting, const char* value) {
  snprintf(setting.text, sizeof setting.text, "%s", value);
  setting.set = true;
}

// An interval must be k*10^m; a changed value is announced.
void round_interval(int& value, const char* notice) {
  int rounded = round_to_125(value);
  if (rounded == value) return;
  // notice is a printf format with one %d, which receives the value before rounding.
  printf(notice, value);
  printf("Changing to %d.\n", rounded);
  value = rounded;
}

}  // namespace

// The integers start at 0, which read_ini_settings takes for a given value, so reset_settings has
// to run before the command line and the ini file are read.
Settings settings = initial_settings();

void reset_settings() {
  Settings& s = settings;
  // Unset is -1 rather than 0 because 0 is a real choice for the flags; a 0 from the command line
  // passes the < 0 tests and is kept.
  s.save_all_checkpoints = s.interactive = s.roundoff_test_flag = s.print_device_info = -1;
  s.polite_flag = s.polite_value = s.sleep_flag = s.sleep_value = s.device_number = -1;
  s.checkpoint_iter = s.report_iter = s.error_iter = s.error_limit = s.error_reset = -1;
  s.threads[0] = -1;
  s.threads_from_cmdline = s.big_carry = s.fft_length = s.output_h_interval = -1;
  s.self_test_mode = -1;
  s.work_file[0] = '\0';
  s.results_file[0] = '\0';
  s.assignment_key[0] = '\0';
  s.output_string = TextSetting{};
  s.output_header = TextSetting{};
  s.save_folder = TextSetting{};
}

// The first line of the key with a readable number wins: after "Polite=x", a later "Polite=1"
// gives 1. Text behind the digits is ignored.
int ini_get_int(const char* key, int* value, int default_value) {
  bool found = scan_ini(key, [&](const char* text) {
    const char* stop;
    int n = read_int(text, &stop);
    if (stop == text) return false;
    *value = n;
    return true;
  });
  if (!found) *value = default_value;
  return found;
}

// Both numbers must stand on one line with white space between them: "256 128" is taken, "256,128"
// is refused because no digits follow at the comma. Nothing is stored until both are read. Without
// a usable line square becomes 256, while splice keeps the caller's value.
int ini_get_threads(int* square, int* splice) {
  bool found = scan_ini("Threads", [&](const char* text) {
    const char* stop;
    int first = read_int(text, &stop);
    if (stop == text) return false;
    const char* second_text = stop;
    int second = read_int(second_text, &stop);
    if (stop == second_text) return false;
    *square = first;
    *splice = second;
    return true;
  });
  if (!found) *square = 256;
  return found;
}

// value needs room for setting_text_size characters. A key with nothing behind its '=' counts as
// not found, so the default is stored and 0 returned unless a later line has text.
int ini_get_string(const char* key, char* value, const char* default_value) {
  bool found = scan_ini(key, [&](const char* text) {
    size_t length = strlen(text);
    // The line feed goes first, since in a CR LF ending the carriage return stands before it.
    if (length > 0 && text[length - 1] == '\n') length--;
    if (length > 0 && text[length - 1] == '\r') length--;
    if (length == 0) return false;
    memcpy(value, text, length);  // a piece is shorter than a setting
    value[length] = '\0';
    return true;
  });
  if (!found) snprintf(value, setting_text_size, "%s", default_value);
  return found;
}

int round_to_125(int x) {
  if (x < 1) return 0;
  // 10^9 is the largest value of the form the int range holds with room for the keys
  // that step an interval; larger values are limited to it.
  if (x >= 1000000000) return 1000000000;
  int b = 1;
  while (b * 10 <= x) b *= 10;
  // k is the leading digit rounded half up, then moved to 1, 2, 5 or 10. For 2500, b is 1000 and k
  // is 3, giving 2000; for 3500, k is 4, giving 5000; for 7500, k is 8, giving 10000.
  int k = static_cast<int>(static_cast<double>(x) / b + 0.5);
  if (k == 3) k = 2;
  else if (k >= 4 && k <= 7) k = 5;
  else if (k >= 8) k = 10;
  return b * k;
}

void read_ini_settings() {
  Settings& s = settings;
  char fft_text[setting_text_size] = "";
  FILE* f = s.ini_file[0] ? fopen(s.ini_file, "r") : nullptr;
  if (f) {
    fclose(f);
    if (s.save_all_checkpoints < 0) ini_get_int("SaveAllCheckpoints", &s.save_all_checkpoints, 0);
    if (s.interactive < 0) ini_get_int("Interactive", &s.interactive, 0);
    if (s.roundoff_test_flag < 0) ini_get_int("RoundoffTest", &s.roundoff_test_flag, 0);
    if (s.print_device_info < 0) ini_get_int("PrintDeviceInfo", &s.print_device_info, 0);
    if (s.polite_flag < 0) ini_get_int("Polite", &s.polite_flag, 0);
    if (s.polite_value < 0) ini_get_int("PoliteValue", &s.polite_value, 1);
    if (s.sleep_flag < 0) ini_get_int("Sleep", &s.sleep_flag, 0);
    if (s.sleep_value < 0) ini_get_int("SleepValue", &s.sleep_value, 100);
    if (s.device_number < 0) ini_get_int("DeviceNumber", &s.device_number, 0);
    if (s.checkpoint_iter < 0) ini_get_int("CheckpointIterations", &s.checkpoint_iter, 100000);
    if (s.report_iter < 0) ini_get_int("ReportIterations", &s.report_iter, 10000);
    if (s.error_iter < 0) ini_get_int("ErrorIterations", &s.error_iter, 100);
    if (s.error_limit < 0) ini_get_int("ErrorLimit", &s.error_limit, 40);
    if (s.error_reset < 0) ini_get_int("ErrorReset", &s.error_reset, 85);
    if (s.threads_from_cmdline < 0) {
      ini_get_threads(&s.threads[0], &s.threads[1]);
      ini_get_int("BigCarry", &s.big_carry, 0);
    }
    if (s.fft_length < 0) ini_get_string("FFTLength", fft_text, "");
    const char* warning = "Warning: Couldn't parse ini file option %s; using default \"%s\"\n";
    if (!s.work_file[0] && !ini_get_string("WorkFile", s.work_file, "worktodo.txt")) {
      fprintf(stderr, warning, "WorkFile", s.work_file);
    }
    if (!s.results_file[0] && !ini_get_string("ResultsFile", s.results_file, "results.txt")) {
      fprintf(stderr, warning, "ResultsFile", s.results_file);
    }
    if (!s.output_string.set) {
      if (!ini_get_string("OutputString", s.output_string.text, "0")) {
        fprintf(stderr, warning, "OutputString", s.output_string.text);
      }
      s.output_string.set = true;
    }
    if (!s.output_header.set) {
      if (!ini_get_string("OutputHeader", s.output_header.text, "0")) {
        fprintf(stderr, warning, "OutputHeader", s.output_header.text);
      }
      s.output_header.set = true;
    }
    if (s.output_h_interval < 0) ini_get_int("OutputHInterval", &s.output_h_interval, 0);
    if (!s.save_folder.set) {
      ini_get_string("SaveFolder", s.save_folder.text, "savefiles");
      s.save_folder.set = true;
    }
  } else {
    fputs("Warning: Couldn't find .ini file. Using defaults for non-specified options.\n", stderr);
  }

  if (s.fft_length < 0) s.fft_length = parse_fft_length(fft_text);

  // Built-in defaults for whatever is still unset. The three intervals and the polite
  // interval are divisors later on, so a 0 from the ini file takes the default too.
  auto fill = [](int& value, int default_value) {
    if (value < 0) value = default_value;
  };
  auto fill_divisor = [](int& value, int default_value) {
    if (value <= 0) value = default_value;
  };
  fill(s.save_all_checkpoints, 0);
  fill(s.interactive, 0);
  fill(s.print_device_info, 0);
  fill(s.polite_flag, 0);
  fill_divisor(s.polite_value, 1);
  fill(s.sleep_flag, 0);
  fill(s.sleep_value, 100);
  fill(s.device_number, 0);
  fill_divisor(s.checkpoint_iter, 100000);
  fill_divisor(s.report_iter, 10000);
  fill_divisor(s.error_iter, 100);
  fill(s.error_limit, 40);
  fill(s.threads[0], 256);
  fill(s.big_carry, 0);
  if (!s.work_file[0]) strcpy(s.work_file, "worktodo.txt");
  if (!s.results_file[0]) strcpy(s.results_file, "results.txt");
  if (!s.output_string.set || !s.output_string.text[0]) set_text(s.output_string, "0");
  if (!s.output_header.set || !s.output_header.text[0]) set_text(s.output_header, "0");
  fill(s.output_h_interval, 15);
  if (!s.save_folder.set) set_text(s.save_folder, "savefiles");

  round_interval(s.checkpoint_iter,
                 "CheckpointIterations = %d from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n");
  round_interval(s.report_iter,
                 "ReportIterations = %d from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n");
  round_interval(s.error_iter,
                 "ErrorIterations = %d from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n");
  round_interval(s.sleep_value,
                 "sleep value = %d from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n");

  if (s.error_limit > 47) s.error_limit = 47;
  if (s.error_limit < 1) s.error_limit = 1;

  // After each progress line the running maximum error is scaled by this percentage, and
  // only errors above it are published: above 100 it grows until no error is ever seen.
  if (s.error_reset > 100) {
    printf("ErrorReset = %d from Prymora.ini must be at most 100.\n", s.error_reset);
    printf("Changing to %d.\n", 100);
    s.error_reset = 100;
  }

  parse_output_string();
}
