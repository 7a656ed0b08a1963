#pragma once
// Process-wide settings: command line first, then the ini file, then built-in defaults.

inline constexpr int setting_text_size = 192;  // 191 characters and the terminator

// A text setting whose unset state differs from the empty text.
struct TextSetting {
  char text[setting_text_size];
  bool set;
};

struct Settings {
  int save_all_checkpoints;
  int interactive;
  int roundoff_test_flag;
  int print_device_info;
  int polite_flag;
  int polite_value;
  int sleep_flag;
  int sleep_value;
  int device_number;
  int checkpoint_iter;
  int report_iter;
  int error_iter;
  int error_limit;
  int error_reset;
  int threads[2];  // [0] square block size, [1] splice block size
  int threads_from_cmdline;
  int big_carry;
  int fft_length;  // a length in elements before a test starts, an index into fft_list afterwards
  int output_h_interval;
  int self_test_mode;
  char ini_file[setting_text_size];
  char work_file[setting_text_size];
  char results_file[setting_text_size];
  TextSetting output_string;
  TextSetting output_header;
  TextSetting save_folder;
  char assignment_key[setting_text_size];
};

extern Settings settings;

inline constexpr const char* version_string = "Prymora v2.06";

// Marks every setting unset (threads[1] keeps 128, ini_file keeps "Prymora.ini").
void reset_settings();
void read_ini_settings();
int ini_get_int(const char* key, int* value, int default_value);
int ini_get_threads(int* square, int* splice);
int ini_get_string(const char* key, char* value, const char* default_value);
int round_to_125(int x);
