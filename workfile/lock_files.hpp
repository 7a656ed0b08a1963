#pragma once
#include <atomic>
#include <cstdio>

// The stop flag of a running test, or null. A stop asked for while a lock is awaited ends
// the wait at once and the process with it, as a stopped test ends (status 0): nothing is
// written to the awaited file, no lock is held, and the checkpoint files stay as they are.
extern const std::atomic<int>* lock_wait_stop;

FILE* lock_and_fopen(const char* name, const char* mode);
int unlock_and_fclose(FILE* file);
