// Placeholder until the checkpoint files are built.
#include <cstdio>
#include <cstdlib>

#include "driver/driver.hpp"

uint32_t checkpoint_checksum(const void*, int) { return 0; }
unsigned* read_checkpoint(int q) {
  fprintf(stderr, "Checkpoint files are not built into this version yet (exponent %d).\n", q);
  exit(2);
}
void write_checkpoint(unsigned*, int, uint64_t) {}
