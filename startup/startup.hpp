#pragma once
// Command line, FFT-length texts and the primality check used at start-up.

void parse_args(int argc, char** argv, int* exponent, int* start, int* end, int* passes, int* mode);
int parse_fft_length(const char* text);
int is_prime(unsigned n);
