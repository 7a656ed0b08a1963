#pragma once

int check_assignment(int exponent, int fft_length);
int get_next_assignment(int* exponent);
int clear_assignment(int exponent);
