// Placeholder until the progress lines are built.
#include "driver/driver.hpp"

ProgressFormat progress;
void print_time(unsigned, char*, int) {}
void parse_output_string() {}
void print_progress(int, int, int, int, int, float, uint64_t, unsigned, uint64_t, unsigned) {}
