/*
 * Pairs fopen and fclose with a .lck file that other instances wait on.
 */
#pragma once
#include <cstdio>

FILE* lock_and_fopen(const char* name, const char* mode);
int unlock_and_fclose(FILE* file);
