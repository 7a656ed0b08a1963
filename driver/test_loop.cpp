// The Lucas-Lehmer test of one exponent (being built).
#include <cstdio>
#include <cstdlib>

#include "driver/driver.hpp"

std::atomic<int> quitting{0};

int run_test(int q) {
  fprintf(stderr, "The Lucas-Lehmer test is not built into this version yet (exponent %d).\n", q);
  exit(2);
}
void signal_handler(int) {}
void print_result(uint64_t, int, int, int, FILE*) {}
