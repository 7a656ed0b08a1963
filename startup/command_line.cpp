/*
 * Turns the program's arguments into the global settings and the numbers that the benchmark and
 * memory-test options pass back through pointers. parse_args walks the words from left to right
 * with a cursor, takes option values through take_values and converts them with read_int or
 * parse_fft_length. A missing or refused value prints a message and ends the process with status
 * 2, so no error returns to the caller.
 */
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "startup/settings.hpp"
#include "startup/startup.hpp"

// Reads a leading decimal number and ignores what follows, so "12abc" gives 12 with *stop at the
// 'a'. Without digits the result is 0 and *stop is text itself, which tells it from a typed 0.
int read_int(const char* text, const char** stop) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p))) {
    if (stop) *stop = text;
    return 0;
  }
  // Accumulate the magnitude in 64 bits and stop growing it once it is past the range.
  long long magnitude = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    // Later digits are still walked over, so *stop lands after the whole number. The last step
    // gives at most about 4.3e10, far inside 64 bits.
    if (magnitude <= 1LL << 32) magnitude = magnitude * 10 + (*p - '0');
  }
  if (stop) *stop = p;
  // The negative limit is one larger than INT_MAX: "-2147483648" is returned exactly,
  // "-2147483649" is clamped to it.
  if (negative) return magnitude > -static_cast<long long>(INT_MIN) ? INT_MIN : static_cast<int>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

// Finds the suffix first, then reads the digits, which must end exactly where it begins: "1440K"
// gives 1440 * 1024 = 1474560.
int parse_fft_length(const char* text) {
  const char* suffix = text;
  while (*suffix && !strchr("KkMm", *suffix)) suffix++;
  long long multiplier = 1;
  if (*suffix == 'K' || *suffix == 'k') multiplier = 1024;
  if (*suffix == 'M' || *suffix == 'm') multiplier = 1048576;

  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  const char* digits_end = text;  // where the number ends; text itself when it has no digits
  long long number = 0;
  bool too_big = false;
  if (isdigit(static_cast<unsigned char>(*p))) {
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
      number = number * 10 + (*p - '0');
      if (number > INT_MAX) {
        too_big = true;
        // Pinning the number here keeps number * 10 within 64 bits however many digits follow.
        number = INT_MAX;
      }
    }
    digits_end = p;
  }
  // A sign, or a length beyond the int range, is no FFT length: refuse it rather than
  // wrap it into some other length.
  if (digits_end != suffix || too_big || number * multiplier > INT_MAX) {
    fprintf(stderr, "can't parse fft length \"%s\"\n\n", text);
    exit(2);
  }
  return static_cast<int>(number * multiplier);
}

int is_prime(unsigned n) {
  if (n < 2) return 0;
  if (n == 2) return 1;
  if (n % 2 == 0) return 0;
  // The odd values left below 9 are 3, 5 and 7, all prime.
  if (n < 9) return 1;
  // d ends at 65535, whose square 4294836225 still fits in 32 bits, so d * d does not wrap. An n
  // without a divisor up to there is prime, as 65537 squared exceeds the unsigned range.
  for (unsigned d = 3; d < 65536; d += 2) {
    if (n % d == 0) return 0;
    if (d * d > n) return 1;
  }
  return 1;
}

// Keeps an odd prime as it is and otherwise steps up through the odd numbers: 90 tries 91, 93 and
// 95 and returns 97. A positive int ends at 2147483647 at the latest, which is prime, so the cast
// back fits.
int next_prime_exponent(int exponent) {
  unsigned candidate = static_cast<unsigned>(exponent) | 1u;
  while (!is_prime(candidate)) candidate += 2;
  return static_cast<int>(candidate);
}

namespace {

void print_usage() {
  fputs("$ Prymora -h|-v\n\n", stderr);
  fputs("$ Prymora [-d device_number] [-info] [-i inifile] [-threads t1 t2] [-c checkpoint_iteration] "
        "[-f fft_length] [-s folder] [-polite iteration] [-k] exponent|input_filename\n\n",
        stderr);
  fputs("$ Prymora [-d device_number] [-info] [-i inifile] [-threads t1 t2] -r [0|1]\n\n", stderr);
  fputs("$ Prymora [-d device_number] -cufftbench start end passes (see prymora.ini)\n\n", stderr);
  fputs("$ Prymora [-d device_number] -threadbench start end passes mode (see prymora.ini)\n\n", stderr);
  fputs("$ Prymora [-d device_number] -memtest size passes (see prymora.ini)\n\n", stderr);
  static const char* const lines[][2] = {
      {"-h", "print this help message\n"},
      {"-v", "print version number\n"},
      {"-info", "print device information\n"},
      {"-i", "set .ini file name (default = \"Prymora.ini\")\n"},
      {"-threads", "set threads numbers (eg -threads 256 128)\n"},
      {"-f", "set fft length (if round off error then exit)\n"},
      {"-s", "save all checkpoint files\n"},
      {"-polite", "GPU is polite every n iterations (default -polite 0) (-polite 0 = GPU aggressive)\n"},
      {"-r", "exec residue test.\n"},
      {"-k", "enable keys (see Prymora.ini for details.)\n\n"},
  };
  for (const auto& line : lines) fprintf(stderr, "%23s%-12s%s", "", line[0], line[1]);
}

[[noreturn]] void refuse(const char* message) {
  fputs(message, stderr);
  exit(2);
}

// The command line being read: the option in hand and the words left after it.
struct ArgCursor {
  int argc;
  char** argv;
  int next;  // index of the first word not yet consumed
};

// Takes `count` values of the current option; each must exist and not begin with '-'.
char** take_values(ArgCursor& args, int count, const char* message) {
  if (args.next + count > args.argc) refuse(message);
  char** values = args.argv + args.next;
  for (int k = 0; k < count; k++) {
    // "-c -k" is refused here instead of taking the next option as a value; negative numbers are
    // refused the same way.
    if (values[k][0] == '-') refuse(message);
  }
  args.next += count;
  return values;
}

// Text values must fit their setting whole; a cut name would point at another file.
void copy_text(char* dest, const char* value, const char* message) {
  // The test uses >= to leave room for the terminating zero; dest must hold setting_text_size
  // bytes.
  if (strlen(value) >= setting_text_size) refuse(message);
  strcpy(dest, value);
}

}  // namespace

// *exponent must come in as -1 and settings.work_file empty, or the first bare argument is refused
// as a second one. The other outputs keep the caller's values unless a benchmark or memory-test
// option sets them.
void parse_args(int argc, char** argv, int* exponent, int* start, int* end, int* passes, int* mode) {
  ArgCursor args{argc, argv, 1};
  while (args.next < argc) {
    const char* word = argv[args.next++];
    if (!strcmp(word, "-h")) {
      print_usage();
      exit(2);
    } else if (!strcmp(word, "-v")) {
      printf("%s\n\n", version_string);
      exit(2);
    } else if (!strcmp(word, "-polite")) {
      int n = read_int(take_values(args, 1, "can't parse -polite option\n\n")[0], nullptr);
      settings.polite_value = n;
      settings.polite_flag = n != 0;
      // Zero clears the flag but stores 100 as the value.
      if (n == 0) settings.polite_value = 100;
    } else if (!strcmp(word, "-r")) {
      // The value is optional: "-r 1" sets 1, while "-r" at the end or before another option sets
      // 0.
      if (args.next < argc && argv[args.next][0] != '-') {
        settings.self_test_mode = read_int(argv[args.next++], nullptr);
      } else {
        settings.self_test_mode = 0;
      }
    } else if (!strcmp(word, "-k")) {
      settings.interactive = 1;
    } else if (!strcmp(word, "-d")) {
      settings.device_number = read_int(take_values(args, 1, "can't parse -d option\n\n")[0], nullptr);
    } else if (!strcmp(word, "-i")) {
      const char* message = "can't parse -i option\n\n";
      copy_text(settings.ini_file, take_values(args, 1, message)[0], message);
    } else if (!strcmp(word, "-e")) {
      settings.error_limit = read_int(take_values(args, 1, "can't parse -e option\n\n")[0], nullptr);
    } else if (!strcmp(word, "-info")) {
      settings.print_device_info = 1;
    } else if (!strcmp(word, "-cufftbench")) {
      char** v = take_values(args, 3, "can't parse -cufftbench option\n\n");
      *start = read_int(v[0], nullptr);
      *end = read_int(v[1], nullptr);
      *passes = read_int(v[2], nullptr);
    } else if (!strcmp(word, "-threadbench")) {
      char** v = take_values(args, 4, "can't parse -threadbench option\n\n");
      *start = read_int(v[0], nullptr);
      *end = read_int(v[1], nullptr);
      *passes = read_int(v[2], nullptr);
      *mode = read_int(v[3], nullptr);
    } else if (!strcmp(word, "-memtest")) {
      // The size goes to *start and the pass count to *end; *passes is left alone.
      char** v = take_values(args, 2, "can't parse -memtest option\n\n");
      *start = read_int(v[0], nullptr);
      *end = read_int(v[1], nullptr);
    } else if (!strcmp(word, "-threads")) {
      char** v = take_values(args, 2, "can't parse -threads option\n\n");
      settings.threads_from_cmdline = 0;
      settings.threads[0] = read_int(v[0], nullptr);
      settings.threads[1] = read_int(v[1], nullptr);
    } else if (!strcmp(word, "-c")) {
      const char* message = "can't parse -c option\n\n";
      settings.checkpoint_iter = read_int(take_values(args, 1, message)[0], nullptr);
      // Text without digits also reads as 0, so this test turns away both "-c 0" and "-c abc".
      if (settings.checkpoint_iter == 0) refuse(message);
    } else if (!strcmp(word, "-x")) {
      const char* message = "can't parse -x option\n\n";
      settings.report_iter = read_int(take_values(args, 1, message)[0], nullptr);
      if (settings.report_iter == 0) refuse(message);
    } else if (!strcmp(word, "-f")) {
      settings.fft_length = parse_fft_length(take_values(args, 1, "can't parse -f option\n\n")[0]);
    } else if (!strcmp(word, "-s")) {
      const char* message = "can't parse -s option\n\n";
      const char* folder = take_values(args, 1, message)[0];
      settings.save_all_checkpoints = 1;
      copy_text(settings.save_folder.text, folder, message);
      settings.save_folder.set = true;
    } else {
      // The bare argument: an exponent, or else the work-file name.
      const char* message = "can't parse options\n\n";
      if (*exponent != -1 || settings.work_file[0]) refuse(message);
      int n = read_int(word, nullptr);
      if (n != 0) {
        *exponent = n;
      } else {
        copy_text(settings.work_file, word, message);
      }
    }
  }
}
