// Placeholder until the careful round-off test is built: it passes nothing and asks for nothing.
#include <cstdio>
#include <cstdlib>

#include "driver/driver.hpp"

int round_off_test(int, int, int*, int*) {
  fprintf(stderr, "The careful round-off test is not built into this version yet.\n");
  exit(2);
}
