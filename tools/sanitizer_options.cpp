// Linked into the sanitizer build only: a report ends the process with a status that no
// run of the program gives otherwise, so no test can pass over it. Leaks are not looked
// for, since buffers abandoned after a device reset live until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:exitcode=99"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1:exitcode=98"; }
