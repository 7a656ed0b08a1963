// Placeholder until the self-test is built.
#include <cstdio>
#include <cstdlib>

#include "driver/driver.hpp"

void self_test() {
  fprintf(stderr, "The self-test is not built into this version yet.\n");
  exit(2);
}
