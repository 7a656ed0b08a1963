// Durations as clock text, and the progress line in the user's OutputString format.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver/driver.hpp"
#include "startup/settings.hpp"

ProgressFormat progress;

namespace {

constexpr int first_literal_slot = 30;
constexpr int literal_text_max = output_slot_size - 1;
constexpr int line_max = 191;
constexpr int number_decimals = 5;

bool is_number_field(int slot) { return slot >= 25 && slot <= 29; }

int field_slot(char letter) {
  switch (letter) {
    case 'a': return 0;
    case 'M': return 1;
    case 'D': return 2;
    case 'h': return 3;
    case 'm': return 4;
    case 's': return 5;
    case 'y': return 6;
    case 'z': return 7;
    case 'p': return 8;
    case 'P': return 9;
    case 'f': return 10;
    case 'F': return 11;
    case 'i': return 12;
    case 'o': return 13;
    case 'r': return 14;
    case 'R': return 15;
    case 'C': return 16;
    case 'T': return 17;
    case 'N': return 18;
    case '%': return 19;
    case 'x': return 25;
    case 'q': return 26;
    case 'c': return 27;
    case 'Q': return 28;
    case 'd': return 29;
    default: return -1;
  }
}

// The character after a number field: the decimals kept of five; 0 drops the point too.
int trim_count(char c) {
  switch (c) {
    case '0': return 6;
    case '1': return 4;
    case '2': return 3;
    case '3': return 2;
    case '4': return 1;
    default: return 0;
  }
}

// The first literal slot that is empty or holds exactly this text; -1 when all hold others.
int literal_slot(const char* text, int length) {
  for (int slot = first_literal_slot; slot < output_slot_count; ++slot) {
    char* s = progress.slots[slot];
    if (s[0] == '\0') {
      memcpy(s, text, length);
      s[length] = '\0';
      return slot;
    }
    if (strncmp(s, text, length) == 0 && s[length] == '\0') return slot;
  }
  return -1;
}

void fill_local_time(int slot, const char* format, const tm& now) {
  if (strftime(progress.slots[slot], output_slot_size, format, &now) == 0) progress.slots[slot][0] = '\0';
}

// A number with five decimals in a field of width characters. A value that is no number
// stands where the integer digits would, so the field keeps its alignment and a trim of
// the decimals leaves the word whole.
void fill_number(int slot, int width, double value) {
  char* s = progress.slots[slot];
  if (!std::isfinite(value)) {
    const char* word = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    snprintf(s, output_slot_size, "%*s%*s", width - number_decimals - 1, word, number_decimals + 1, "");
    return;
  }
  int length = snprintf(s, output_slot_size, "%*.*f", width, number_decimals, value);
  if (length >= output_slot_size) snprintf(s, output_slot_size, "%*.*e", width, number_decimals, value);
}

void fill_slots(int q, int n, int iteration, int offset, int last_report_iteration, float max_err, uint64_t res64,
                unsigned interval_seconds, uint64_t interval_us, unsigned eta_seconds) {
  time_t t = time(nullptr);
  tm now;
  localtime_r(&t, &now);
  fill_local_time(0, "%a", now);
  fill_local_time(1, "%b", now);
  fill_local_time(2, "%d", now);
  fill_local_time(3, "%H", now);
  fill_local_time(4, ":%M", now);
  fill_local_time(5, ":%S", now);
  fill_local_time(6, "%y", now);
  fill_local_time(7, "%Z", now);

  char (&slots)[output_slot_count][output_slot_size] = progress.slots;
  char name[24];
  snprintf(name, sizeof name, "M%d", q);
  snprintf(slots[8], output_slot_size, "%9d", q);
  snprintf(slots[9], output_slot_size, "%10s", name);
  snprintf(slots[10], output_slot_size, "%5dK", n / 1024);
  snprintf(slots[11], output_slot_size, "%8d", n);
  snprintf(slots[12], output_slot_size, "%9d", iteration);
  snprintf(slots[13], output_slot_size, "%9d", offset);
  snprintf(slots[14], output_slot_size, "0x%016llx", static_cast<unsigned long long>(res64));
  snprintf(slots[15], output_slot_size, "0x%016llX", static_cast<unsigned long long>(res64));
  print_time(interval_seconds, slots[16], 0);
  print_time(eta_seconds, slots[17], 2);
  snprintf(slots[18], output_slot_size, "%s", version_string);
  snprintf(slots[19], output_slot_size, "%%");

  // The difference wraps like the 32-bit one it is.
  const int k = static_cast<int>(static_cast<uint32_t>(iteration) - static_cast<uint32_t>(last_report_iteration));
  const double u = static_cast<double>(interval_us);
  fill_number(25, 7, max_err);
  fill_number(26, 9, u / 1000 / k);
  fill_number(27, 10, u / 1000000);
  fill_number(28, 10, k * 1000000.0 / u);
  fill_number(29, 10, static_cast<float>(iteration) / static_cast<float>(q - 2) * 100.0f);
}

}  // namespace

void print_time(unsigned seconds, char* destination, int mode) {
  unsigned days = 0;
  if (mode >= 2) {
    days = seconds / 86400;
    seconds %= 86400;
  }
  const unsigned hours = seconds / 3600;
  const unsigned minutes = seconds % 3600 / 60;
  const unsigned secs = seconds % 3600 % 60;
  char text[16];
  if (days) snprintf(text, sizeof text, "%u:%02u:%02u:%02u", days, hours, minutes, secs);
  else if (hours) snprintf(text, sizeof text, "%u:%02u:%02u", hours, minutes, secs);
  else snprintf(text, sizeof text, "%u:%02u", minutes, secs);
  if (!destination) {
    printf("%s", text);
    return;
  }
  // Right-aligned in 12 characters; the longest text has 14, so 15 bytes always hold it.
  const size_t length = strlen(text);
  const size_t pad = length < 12 ? 12 - length : 0;
  memset(destination, ' ', pad);
  memcpy(destination + pad, text, length + 1);
}

// One entry stays free for the closing -1: a token that does not fit ends the format
// there, and a literal run is given a slot only when its token fits.
void parse_output_string() {
  int* tokens = progress.tokens;
  int count = 0;
  auto fits = [&](int entries) { return count + entries <= output_token_capacity - 1; };
  const char* s = settings.output_string.text;
  while (*s) {
    if (*s == '%') {
      const char letter = s[1];
      if (letter == '\0') break;
      s += 2;
      const int slot = field_slot(letter);
      if (slot < 0) continue;
      if (!is_number_field(slot)) {
        if (!fits(1)) break;
        tokens[count++] = slot;
        continue;
      }
      const int trim = trim_count(*s);
      if (*s) s++;
      if (!fits(2)) break;
      tokens[count++] = slot;
      tokens[count++] = trim;
      continue;
    }
    const char* end = strchr(s, '%');
    if (!end) end = s + strlen(s);
    if (!fits(1)) break;
    // A run longer than a slot is cut to what a slot holds.
    const int length = end - s < literal_text_max ? static_cast<int>(end - s) : literal_text_max;
    const int slot = literal_slot(s, length);
    if (slot >= 0) tokens[count++] = slot;
    s = end;
  }
  for (int i = count; i < output_token_capacity; ++i) tokens[i] = -1;
}

void print_progress(int q, int n, int iteration, int offset, int last_report_iteration, float max_err,
                    uint64_t res64, unsigned interval_seconds, uint64_t interval_us, unsigned eta_seconds) {
  fill_slots(q, n, iteration, offset, last_report_iteration, max_err, res64, interval_seconds, interval_us,
             eta_seconds);

  // Assembled at full length so that each trim cuts its own field; the line is cut at
  // its limit only when printed.
  char line[output_token_capacity * output_slot_size];
  size_t length = 0;
  for (int i = 0; i < output_token_capacity; ++i) {
    const int slot = progress.tokens[i];
    if (slot < 0) break;
    if (slot >= output_slot_count) continue;
    const char* text = progress.slots[slot];
    const size_t text_length = strnlen(text, output_slot_size - 1);
    memcpy(line + length, text, text_length);
    length += text_length;
    if (is_number_field(slot)) {
      if (++i == output_token_capacity) break;
      const size_t trim = progress.tokens[i] > 0 ? static_cast<size_t>(progress.tokens[i]) : 0;
      length -= trim < length ? trim : length;
    }
  }
  if (length > line_max) length = line_max;
  line[length] = '\0';

  if (progress.header_countdown == 0 && settings.output_h_interval > 0) {
    printf("%s\n", settings.output_header.text);
    progress.header_countdown = settings.output_h_interval - 1;
  }
  if (progress.header_countdown > INT_MIN) progress.header_countdown--;
  printf("%s\n", line);
}
