#pragma once
#include <atomic>

// Set by the SIGINT/SIGTERM handler during a test, never cleared.
extern std::atomic<int> quitting;

int run_test(int q);
void self_test();
