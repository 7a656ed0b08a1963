#pragma once
// The FFT-length benchmark, the thread benchmark, the kernel timing mode and the
// memory test: each runs once and the program ends after it.
#include "platform/gpu.hpp"

void cufft_bench(int start, int end, int passes);
void thread_bench(int start, int end, int passes, int mode);
void kernel_bench(int fft_k, int passes, int mode);
void memory_test(int size, int passes);

// ---- Pieces of the FFT-length benchmark

// A length in K is reasonable when its only prime factors are 2, 3, 5 and 7 (1 is).
bool reasonable_length(int k);
// The largest exponent an FFT length of k K is good for: the table's constants, or
// the slightly different ones of the copy printed when the table cannot be written.
int fft_max_exponent(int k, bool table_constants);
// Keeps (total > 0) the lengths faster than every longer one, and the power-of-two
// anchors in the range whatever their time; the others get a total of 0.
void optimal_length_filter(float* total, int start, int count);

// ---- What both benchmarks time: one iteration on the engine's buffers, no tables

// Lengths up to this many K have an element count that fits an int.
inline constexpr int bench_longest_k = 2147483647 / 1024;
// Ends the program (status 2) with a notice when k is longer than that.
void refuse_overlong_bench_length(int k);

// The engine's buffers for lengths up to n, cleared, with the kernels' constants set for
// a word width of 20 bits: the timed kernels run on no tables, and on a CPU leftover
// bytes could make slow subnormal numbers and meaningless shifts.
void alloc_bench_buffers(int n);

struct BenchEvents {
  cudaEvent_t start;  // cudaEventCreate
  cudaEvent_t stop;   // blocking sync, so the wait for it sleeps
};
void create_bench_events(BenchEvents& events);
void destroy_bench_events(BenchEvents& events);

// Transform, square (n/(4 square_threads) blocks), transform, rcb<10,0,0> and
// splice<0> with splice_threads per block. Returns the result of the first transform
// that failed (nothing more is queued then), with its line, else CUFFT_SUCCESS; a
// refused launch ends the process.
cufftResult queue_bench_iteration(int n, int square_threads, int splice_threads, int* line);

// What ended a measurement without a time: the wait for the stop event (a runtime
// error) or a transform (a cuFFT result), with the line of the failed call.
struct BenchFailure {
  cudaError_t waited;
  cufftResult transform;
  int line;
};
// Prints the report of the failed call; the process goes on.
void report_bench_failure(const BenchFailure& failure);

// One measurement: 50 iterations between the two events, in ms per iteration. False,
// with *failure filled and *ms left alone, when the wait for the stop event or a
// transform failed; every other failure ends the process.
bool measure_bench_iterations(BenchEvents& events, int n, int square_threads, int splice_threads,
                              float* ms, BenchFailure* failure);
