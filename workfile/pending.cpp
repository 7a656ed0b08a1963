// Placeholders for the work-file routines until they are built.
#include <cstdio>
#include <cstdlib>

#include "workfile/workfile.hpp"

int check_assignment(int exponent, int fft_length) {
  fprintf(stderr, "The exponent check is not built into this version yet (exponent %d, fft length %d).\n",
          exponent, fft_length);
  // Exiting instead of returning keeps a caller from taking any value for a verdict.
  exit(2);
}

int get_next_assignment(int* exponent) {
  (void)exponent;
  fprintf(stderr, "The work-file loop is not built into this version yet.\n");
  // Nothing was stored in *exponent, so control must not return.
  exit(2);
}

int clear_assignment(int exponent) {
  fprintf(stderr, "Removing assignment %d is not built into this version yet.\n", exponent);
  // Ends the process with the work file untouched.
  exit(2);
}
