// The allowed FFT lengths and the choice of one for an exponent.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "workfile/lock_files.hpp"

namespace {

constexpr int default_fft_count = 162;

// In K (1024 elements), ascending; no prime factor above 7.
constexpr int default_fft_table[default_fft_count] = {
    1,     2,     4,     8,     10,    14,    16,    18,    20,    32,    36,    42,    48,    50,
    56,    60,    64,    70,    80,    84,    96,    112,   120,   126,   128,   144,   160,   162,
    168,   180,   192,   224,   256,   288,   320,   324,   336,   360,   384,   392,   400,   448,
    512,   576,   640,   648,   672,   720,   768,   784,   800,   864,   896,   900,   1024,  1152,
    1176,  1280,  1296,  1344,  1440,  1568,  1600,  1728,  1792,  2048,  2160,  2304,  2352,  2592,
    2688,  2880,  3024,  3136,  3200,  3584,  3600,  4096,  4320,  4608,  4704,  5120,  5184,  5600,
    5760,  6048,  6144,  6272,  6400,  6480,  7168,  7200,  7776,  8064,  8192,  8640,  9216,  9408,
    10240, 10368, 10584, 10800, 11200, 11520, 12096, 12288, 12544, 12960, 13824, 14336, 14400, 16384,
    17496, 18144, 19208, 19600, 20000, 20250, 21952, 23328, 23814, 24300, 24500, 25088, 25600, 26244,
    27000, 27216, 28000, 28672, 31104, 31250, 32000, 32400, 32768, 33614, 34992, 36000, 36288, 38416,
    39200, 39366, 40500, 41472, 42336, 43200, 43904, 47628, 49000, 50000, 50176, 51200, 52488, 54432,
    55296, 56000, 57344, 60750, 62500, 64000, 64800, 65536};

// The table holds at most 254 lengths before a line is read; a line adds at most two.
constexpr int table_read_limit = 254;

// The leading integer of a line times 1024, or 0 when the line has none or its number
// is no length (0 or below, or too large for an int).
int leading_length(const char* line) {
  char* end;
  long long k = strtoll(line, &end, 10);
  if (end == line) return 0;
  if (k <= 0 || k > INT_MAX / 1024) return 0;
  return (int)(k * 1024);
}

// The list entry at i, for the notices and the result: an index outside the list
// names its nearest end, so nothing is read beyond the entries.
int length_at(int i) {
  if (engine.fft_count <= 0) return 0;
  if (i < 0) i = 0;
  if (i >= engine.fft_count) i = engine.fft_count - 1;
  return engine.fft_list[i];
}

}  // namespace

int build_fft_list(int requested) {
  int table[table_read_limit + 1];
  int table_count = 0;

  // 255 name characters and " fft.txt" fit; lock_and_fopen refuses names it cannot lock.
  char name[sizeof device.device_props.name + 16];
  snprintf(name, sizeof name, "%.255s fft.txt", device.device_props.name);
  FILE* f = lock_and_fopen(name, "r");
  if (f) {
    char line[192];
    while (table_count < table_read_limit && fgets(line, sizeof line, f)) {
      int length = leading_length(line);
      if (length == 0) continue;
      int last = table_count ? table[table_count - 1] : 0;
      if (requested > last && requested < length) table[table_count++] = requested;
      table[table_count++] = length;
    }
    unlock_and_fclose(f);
  } else if (requested > 0) {
    table[table_count++] = requested;
  }

  // The built-in lengths below the table, the table as written, the built-in lengths above it.
  int count = 0;
  if (table_count > 0) {
    for (int k = 0; k < default_fft_count && count < fft_list_capacity; k++) {
      int length = default_fft_table[k] * 1024;
      if (length >= table[0]) break;
      engine.fft_list[count++] = length;
    }
    for (int i = 0; i < table_count && count < fft_list_capacity; i++) engine.fft_list[count++] = table[i];
  }
  bool any_placed = count > 0;
  int last = any_placed ? engine.fft_list[count - 1] : 0;
  for (int k = 0; k < default_fft_count && count < fft_list_capacity; k++) {
    int length = default_fft_table[k] * 1024;
    if (!any_placed || length > last) engine.fft_list[count++] = length;
  }
  return count;
}

int choose_fft_length(int q, int& request) {
  EngineState& e = engine;
  if (q > 0) {
    double lq = log((double)q);
    int lo = (int)ceil(0.03660438358725813 * exp(lq * 1.0221799779697));
    int hi = (int)floor(0.2707389861694727 * exp(lq * 0.929905288591965));
    int i = 0;
    while (i < e.fft_count && e.fft_list[i] < lo) i++;
    e.fft_min_index = i;
    while (i < e.fft_count && e.fft_list[i] <= hi) i++;
    e.fft_max_index = i - 1;
    // A sparse table can hold no length between the bounds. The shortest one long enough
    // is then the only one allowed: a length below the lower bound risks errors above 0.5
    // between the iterations whose error is checked, and a wrong residue.
    if (e.fft_max_index < e.fft_min_index && e.fft_min_index < e.fft_count) e.fft_max_index = e.fft_min_index;
  }

  int x = request;
  int index;
  if (x < e.fft_count) {
    index = x;
  } else {
    index = 0;
    while (index < e.fft_count && e.fft_list[index] < x) index++;
  }
  if (e.fft_min_index >= e.fft_count) {
    // Even the largest length is too short: it is taken all the same, whatever was asked,
    // and the round-off check ends the test.
    index = e.fft_count - 1;
    printf("No allowed fft length is long enough for exponent %d, using the largest, %dK\n", q,
           length_at(index) / 1024);
  } else {
    if (index < e.fft_min_index) {
      if (x != 0) {
        printf("The fft length %dK is too small for exponent %d, increasing to %dK\n", length_at(index) / 1024,
               q, length_at(e.fft_min_index) / 1024);
      }
      index = e.fft_min_index;
    }
    if (index > e.fft_max_index) {
      printf("The fft length %dK is too large for exponent %d, decreasing to %dK\n", length_at(index) / 1024,
             q, length_at(e.fft_max_index) / 1024);
      index = e.fft_max_index;
    }
  }
  // Past the last entry (a request above every length with no bound to lower it) the
  // last entry is taken, so the index always names a real length.
  if (index >= e.fft_count) index = e.fft_count - 1;
  if (index < 0) index = 0;
  request = index;
  return length_at(index);
}
