#pragma once
// Command line, FFT-length texts and the primality check used at start-up.

void parse_args(int argc, char** argv, int* exponent, int* start, int* end, int* passes, int* mode);
int parse_fft_length(const char* text);
int is_prime(unsigned n);

// Reads a decimal 32-bit signed number: leading white space, one sign, digits up to the
// first other character; saturates at the int range. *stop (when given) points after the
// digits, or at text when there were none (the value is then 0).
int read_int(const char* text, const char** stop);

// The smallest prime at or above exponent, starting from its odd neighbour (2147483647 is
// prime, so the search stays in the int range).
int next_prime_exponent(int exponent);
