// Placeholders for the test driver until it is built: each mode says so and ends.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "driver/driver.hpp"

std::atomic<int> quitting{0};

int run_test(int q) {
  fprintf(stderr, "The Lucas-Lehmer test is not built into this version yet (exponent %d).\n", q);
  exit(2);
}

void self_test() {
  fprintf(stderr, "The self-test is not built into this version yet.\n");
  exit(2);
}

void parse_output_string() {}
