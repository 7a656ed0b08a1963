#pragma once
#include <atomic>

// Set by the SIGINT/SIGTERM handler during a test, never cleared.
extern std::atomic<int> quitting;

int run_test(int q);
void self_test();
// Compiles OutputString into the fields of the custom progress line.
void parse_output_string();
