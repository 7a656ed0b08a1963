// The engine's set-up for one test, and the conversions of the residue between
// the checkpoint record's packed bits, the host digits and the device.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/engine.hpp"
#include "engine/kernels.hpp"
#include "startup/settings.hpp"

int* init_device_state(unsigned* x_packed, int q, int* n, int* iter, int* offset,
                       uint64_t* total_time, uint64_t* time_adj, int* iter_adj) {
  const int words = record_words(q);
  const unsigned stored_length = x_packed[words + 1];
  *n = static_cast<int>(stored_length);
  *iter = static_cast<int>(x_packed[words + 2]);
  *offset = static_cast<int>(x_packed[words + 3]);
  // A file's shift is checked by nothing but the checksum. 2^q = 1, so a shift of q
  // or more names the same residue as its remainder, which keeps the subtraction and
  // the digit index of the residue inside the words.
  if (*offset >= q) *offset %= q;
  if (total_time) *total_time = static_cast<uint64_t>(x_packed[words + 4]) << 15;
  if (time_adj) *time_adj = static_cast<uint64_t>(x_packed[words + 5]) << 15;
  if (iter_adj) *iter_adj = static_cast<int>(x_packed[words + 6]);

  if (settings.fft_length == 0) settings.fft_length = *n;
  if (engine.fft_count == 0) engine.fft_count = build_fft_list(settings.fft_length);
  *n = choose_fft_length(q, settings.fft_length);
  // Only a multiple of 1024 words fills whole blocks of every kernel: at any other length
  // some words go unsquared or uncarried, and the test would run on to a wrong result.
  if (*n <= 0 || *n % 1024 != 0) {
    fprintf(stderr, "Cannot test M%d at the fft length %d: it must be a multiple of 1024.\n\n", q, *n);
    exit(2);
  }

  // Another length restarts the basis of the time estimate.
  if (static_cast<unsigned>(*n) != x_packed[words + 1]) {
    x_packed[words + 1] = static_cast<unsigned>(*n);
    if (time_adj && total_time) *time_adj = *total_time;
    if (iter_adj && *iter > 1) *iter_adj = *iter;
  }

  init_threads(*n);

  int* x = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(*n)));
  if (!x) return nullptr;

  alloc_gpu_mem(*n);
  init_ttp_tables(q, *n);

  // The record holds plain bits, so a stored residue goes into any length's digits.
  if (stored_length != 0) {
    unpack_residue(x, x_packed, q, *n);
    balance_digits(x, q, *n);
  }
  upload_residue(x, x_packed, q, *n, offset);
  return x;
}

void make_start_value(int* x, unsigned* x_packed, int q, int n, int offset) {
  // 4 * 2^offset is the single bit offset + 2.
  const int pos = static_cast<int>((static_cast<long long>(offset) + 2) % q);
  const BitPlace place = bit_place(q, n, pos);
  for (int i = 0; i < n; ++i) x[i] = 0;
  if (place.shift < 31) {
    x[place.digit] = 1 << place.shift;
  } else {
    // The top bit of a 32-bit word is beyond a balanced digit: -2^31 and 1 in the next
    // word. (Wider words cannot be held at all; see digit_width.)
    x[place.digit] = INT_MIN;
    x[place.digit + 1 == n ? 0 : place.digit + 1] += 1;
  }

  const int words = record_words(q);
  for (int i = 0; i < words; ++i) x_packed[i] = 0;
  x_packed[pos / 32] |= 1u << (pos % 32);
  x_packed[words] = static_cast<unsigned>(q);
  x_packed[words + 1] = static_cast<unsigned>(n);
}

void upload_residue(int* x, unsigned* x_packed, int q, int n, int* offset) {
  if (*offset < 0) {
    srand(static_cast<unsigned>(time(nullptr)));
    *offset = rand() % q;
    make_start_value(x, x_packed, q, n, *offset);
  }
  cudaSafeCall(cudaMemcpy(engine.g_xint, x, sizeof(int) * static_cast<size_t>(n), cudaMemcpyHostToDevice));
  engine.residue_lost = false;
  launch_apply_weights(n / 1024, 128, engine.g_x, engine.g_xint, engine.g_ittp, engine.g_s);
  // A weighting the device refused leaves no residue to test: the set-up ends, as at a
  // failed upload.
  cudaSafeCall(cudaGetLastError());
}

void unpack_residue(int* x, unsigned* x_packed, int q, int n) {
  const int b = q / n;
  uint64_t acc = 0;
  int held = 0;
  int next = 0;
  for (int i = 0; i < n; ++i) {
    const int w = digit_width(i, b);
    if (held < w) {
      acc += static_cast<uint64_t>(x_packed[next++]) << held;
      held += 32;
    }
    x[i] = static_cast<int>(acc & ((uint64_t(1) << w) - 1));
    acc >>= w;
    held -= w;
  }
}

void balance_digits(int* x, int q, int n) {
  const int b = q / n;
  int carry = 0;
  for (int i = 0; i < n; ++i) {
    const int w = digit_width(i, b);
    // A standard digit of 32 bits is held as the int with the same bits.
    long long v = static_cast<long long>(static_cast<unsigned>(x[i])) + carry;
    carry = 0;
    if (v >= (1LL << (w - 1))) {
      v -= 1LL << w;
      carry = 1;
    }
    x[i] = static_cast<int>(v);
  }
  x[0] += carry;  // 2^q = 1 mod 2^q - 1
}

int standardize_digits(int* x, int q, int n) {
  const int b = q / n;
  int top = n - 1;
  while (top > 0 && x[top] == 0) --top;
  if (x[top] == 0) return 1;
  int borrow = x[top] < 0 ? -1 : 0;  // a negative value gets 2^q - 1 added
  for (int i = 0; i < n; ++i) {
    long long v = static_cast<long long>(x[i]) + borrow;
    if (v < 0) {
      v += 1LL << digit_width(i, b);
      borrow = -1;
    } else {
      borrow = 0;
    }
    x[i] = static_cast<int>(v);
  }
  return 0;
}

void pack_residue(int* x, unsigned* x_packed, int q, int n) {
  const int b = q / n;
  uint64_t acc = 0;
  int held = 0;
  int m = 0;
  for (int i = 0; i < n; ++i) {
    acc += static_cast<uint64_t>(static_cast<unsigned>(x[i])) << held;
    held += digit_width(i, b);
    if (held >= 32) {
      x_packed[m++] = static_cast<unsigned>(acc);
      acc >>= 32;
      held -= 32;
    }
  }
  x_packed[m] = static_cast<unsigned>(acc);
}

namespace {

uint64_t res64(const int* x, int q, int n, int offset, int max_digits) {
  const int b = q / n;
  const BitPlace place = bit_place(q, n, offset);
  const int d = place.digit;

  // The sign of the rotated residue is the sign of its top non-zero digit.
  int top = d == 0 ? n - 1 : d - 1;
  while (top != d && x[top] == 0) top = top == 0 ? n - 1 : top - 1;
  if (top == d && x[d] == 0) return 0;
  int borrow = x[top] < 0 ? -1 : 0;

  uint64_t acc = 0;
  int s = 0;
  for (int k = 0; k < max_digits; ++k) {
    const int idx = k < n - d ? d + k : k - (n - d);
    const int w = digit_width(idx, b);
    long long v = static_cast<long long>(x[idx]) + borrow;
    if (v < 0) {
      v += 1LL << w;
      borrow = -1;
    } else {
      borrow = 0;
    }
    if (s < 64) acc += static_cast<uint64_t>(v) << s;
    s += w;
    if (k == 0) {
      acc >>= place.shift;
      s -= place.shift;
    }
    if (s >= 64) break;
  }
  return acc;
}

}  // namespace

uint64_t get_res64(int* x, int q, int n, int offset) { return res64(x, q, n, offset, n < 10 ? n : 10); }

uint64_t get_res64_full(int* x, int q, int n, int offset) { return res64(x, q, n, offset, n); }
