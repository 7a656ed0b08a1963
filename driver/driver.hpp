#pragma once
// The test driver: checkpoint record and files, the test loop, progress lines, the careful
// round-off test, the interactive keys and the self-test.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "engine/engine.hpp"

// Set by the SIGINT/SIGTERM handler during a test, never cleared.
extern std::atomic<int> quitting;

// ---- Checkpoint record and files
// The record is N + 10 words, N = (q + 31) / 32: the packed residue, then this trailer.
enum CheckpointWord {
  ckpt_exponent = 0,
  ckpt_fft_length = 1,
  ckpt_next_iteration = 2,
  ckpt_offset = 3,
  ckpt_total_time = 4,  // microseconds >> 15
  ckpt_time_adj = 5,    // microseconds >> 15
  ckpt_iter_adj = 6,
  ckpt_reserved = 7,
  ckpt_zero = 8,
  ckpt_checksum = 9,
};

uint32_t checkpoint_checksum(const void* data, int length);
// A new record for q: fresh, or the state of "c<q>", or failing that of "t<q>".
unsigned* read_checkpoint(int q);
void write_checkpoint(unsigned* x_packed, int q, uint64_t res64);

// ---- Test loop
// Called once the result line is in the results file, before anything that can end the
// process (the work-file loop removes the finished assignment there). It returns the
// status for run_test and sets *gone when the assignment is no longer in the work file;
// only then are a composite's checkpoint files deleted.
using ResultHook = int (*)(int q, bool* gone);
// The hook's value once the result is written (0 without a hook); -1 when the test ended
// without a result (stopped).
int run_test(int q, ResultHook on_result = nullptr);
void signal_handler(int signal);
// Elapsed time from an arbitrary origin: tv[0] seconds, tv[1] microseconds.
int get_time_of_day(int tv[2]);

// ---- Progress lines
inline constexpr int output_slot_count = 50;
inline constexpr int output_slot_size = 32;
inline constexpr int output_token_capacity = 50;

struct ProgressFormat {
  char slots[output_slot_count][output_slot_size];
  int tokens[output_token_capacity];
  int header_countdown;
};
extern ProgressFormat progress;

// A duration as [d:]h:mm:ss or m:ss; on standard output, or into destination as "%12s".
void print_time(unsigned seconds, char* destination, int mode);
// Compiles OutputString into the fields of the custom progress line.
void parse_output_string();
void print_progress(int q, int n, int iteration, int offset, int last_report_iteration, float max_err,
                    uint64_t res64, unsigned interval_seconds, uint64_t interval_us, unsigned eta_seconds);

// ---- Careful round-off test: 0 passed (iter += 1000), 1 the FFT length index was raised,
// 2 the device lost the residue or its error (a failed call): the caller goes back to its
// start; 3 a stop was asked for (quitting), and the state reached is not kept.
int round_off_test(int q, int n, int* iter, int* offset);
// ll_iteration as the careful round-off test and the self-test call it; tests put scripted
// errors in its place.
extern float (*ll_iteration_hook)(int q, int n, int iter, int* offset, float* maxerr, int flags);

// ---- Interactive keys
// Reads one waiting key and applies it; returns the action bits (1 restart with the new
// FFT length, 2 reset the timer, 4 recompute the error threshold).
int handle_key(int n);
// The 1-2-5 ladder of the interval keys: 1, 2, 5, 10, 20, 50, ...
int ladder_up(int value);
int ladder_down(int value);
// Prepares standard input for key polling during a test (non-canonical, no echo on a
// terminal); the previous mode comes back at keys_end and at any exit.
void keys_begin();
void keys_end();
// Gives the terminal its mode back now; async-signal-safe.
void keys_restore_terminal();
// Non-blocking: is a key waiting on standard input?
int key_waiting();

// ---- Self-test
// Exponents with the low 64 bits of their Lucas-Lehmer value after 10000 iterations.
struct SelfTestRow {
  int exponent;
  uint64_t residue;
};
inline constexpr int self_test_row_count = 112;
inline constexpr int self_test_second_table = 20;  // the first row of sub-table 1
extern SelfTestRow self_test_table[self_test_row_count];

void self_test();
// Rows [first, last) of the table as one self-test run, with the bad-count summary.
void self_test_rows(int first, int last);
