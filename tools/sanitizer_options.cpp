// Linked into the sanitizer build only: a report ends the process with a status that no
// run of the program gives otherwise, so no test can pass over it. Leaks are not looked
// for, since buffers abandoned after a device reset live until the process ends.
//
// Both runtimes live in one process and share one exit code, the undefined-behaviour
// one's (98); an address report ends the process itself, once it is printed, with 99.
#include <unistd.h>

extern "C" void __asan_set_error_report_callback(void (*callback)(const char*));

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1:exitcode=98"; }

namespace {

void end_address_report(const char*) { _exit(99); }

__attribute__((constructor)) void install_address_report_ending() {
  __asan_set_error_report_callback(end_address_report);
}

}  // namespace
