// Linked into the thread sanitizer build only: the first report ends the process with
// status 97, which no run of the program gives otherwise, so no test can pass over it.
//
// allocator_may_return_null=1: a failed allocation comes back as null, which the program
// reports, as it does without the sanitizer. die_after_fork=0: a child of fork may start
// workers of its own while its parent had some (the pool's fork handler serves that, and
// tests do it on purpose). atexit_sleep_ms: the default waits a second at every exit,
// forked children's too; a tenth still lets a running worker meet the exit's destructors.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:exitcode=97:allocator_may_return_null=1:die_after_fork=0:atexit_sleep_ms=100";
}
