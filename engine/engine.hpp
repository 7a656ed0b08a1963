#pragma once
#include <cstdint>

#include "engine/safe_call.hpp"
#include "platform/gpu.hpp"

inline constexpr int fft_list_capacity = 256;

// The engine's process-wide state: the allowed FFT lengths, the device buffers,
// the plan and the host bit table of big words.
struct EngineState {
  int fft_list[fft_list_capacity];
  int fft_count;
  int fft_min_index;
  int fft_max_index;

  double* g_x;
  double* g_ct;
  double* g_ittp;
  double* g_ttp1_levels;
  int* g_xint;
  unsigned* g_s;
  int* g_splice_data;
  int* g_carry;
  long long* g_carryl;
  float* g_err;
  double* g_ttp1;  // into g_ttp1_levels, at the level of the first words of the carry blocks
  cufftHandle g_plan;
  int* g_biglit_flags;  // host: bit k of entry j set when word 32j + k is big
  // A transform, a kernel launch or the error upload of an iteration failed since the
  // residue was last uploaded: what the device holds is no longer the test's residue. A
  // failed read-back of the error leaves the residue as it was and does not set it.
  bool residue_lost;
};

extern EngineState engine;

// Residue words of the checkpoint record, ceil(q / 32); q + 31 passes 2^31 - 1 for the
// largest exponents, so in 64 bits.
inline int record_words(int q) { return static_cast<int>((static_cast<long long>(q) + 31) / 32); }

// log2 of the words one carry block holds.
inline int words_log2(int n) { return n >= 98304 ? 10 : n >= 49152 ? 9 : n >= 10240 ? 8 : 7; }

// The word that holds bit pos of the residue and the place of that bit in it,
// exact for every exponent and length (the products are formed in 64 bits).
struct BitPlace {
  int digit;
  int shift;
};
inline BitPlace bit_place(int q, int n, int pos) {
  const long long digit = static_cast<long long>(pos) * n / q;
  const long long start = (digit * q + n - 1) / n;  // ceil(digit * q / n)
  return {static_cast<int>(digit), static_cast<int>(pos - start)};
}

// 2 * offset mod q, without passing through a value above 2^31 - 1.
inline int double_offset(int offset, int q) {
  return offset >= q - offset ? offset - (q - offset) : 2 * offset;
}

// Width in bits of word i: b + 1 for a big word, b for a little one.
//
// A digit holds at most 32 bits. Only a sparse per-device table can leave a length with
// wider words (q / n >= 32), and on it the residue cannot be held: the conversions then
// take 32 bits a word, which keeps them defined and inside the record, and ll_iteration
// reports every measured iteration as the largest error, so the round-off check moves
// on from that length or ends the test, and nothing it computed is kept.
inline bool words_too_wide(int q, int n) { return q / n >= 32; }
inline int digit_width(int i, int b) {
  const int w = b + ((engine.g_biglit_flags[i >> 5] >> (i & 31)) & 1);
  return w < 32 ? w : 32;
}

// FFT lengths and thread counts
int build_fft_list(int requested);
int choose_fft_length(int q, int& request);
void init_threads(int n);

// Buffers, tables and plan
void alloc_gpu_mem(int n);
void init_ttp_tables(int q, int n);
void free_gpu_mem(int destroy_plan);

// One iteration
float ll_iteration(int q, int n, int iter, int* offset, float* maxerr, int flags);
void reset_err(float* maxerr, float factor);

// Set-up and residue conversion
int* init_device_state(unsigned* x_packed, int q, int* n, int* iter, int* offset,
                       uint64_t* total_time, uint64_t* time_adj, int* iter_adj);
void upload_residue(int* x, unsigned* x_packed, int q, int n, int* offset);
// The fresh start value 4 * 2^offset, in the digits and in the record (with q and n).
void make_start_value(int* x, unsigned* x_packed, int q, int n, int offset);
void unpack_residue(int* x, unsigned* x_packed, int q, int n);
void balance_digits(int* x, int q, int n);
int standardize_digits(int* x, int q, int n);
void pack_residue(int* x, unsigned* x_packed, int q, int n);
uint64_t get_res64(int* x, int q, int n, int offset);
uint64_t get_res64_full(int* x, int q, int n, int offset);
