#pragma once

void cufft_bench(int start, int end, int passes);
void thread_bench(int start, int end, int passes, int mode);
void memory_test(int size, int passes);
