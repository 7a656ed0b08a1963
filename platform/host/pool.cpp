#include "platform/host/pool.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long long clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// How a thread waits for the next loop. On a quiet machine it spins for up to a
// millisecond before it sleeps, since waking a sleeping thread costs more than most
// gaps between two loops. A thread that has had to wait for its processor (another
// process wants the same core) spins only a few microseconds for a while, so that it
// does not burn the other process's share of the core. OMP_WAIT_POLICY keeps its
// meaning: passive never spins, active spins and never sleeps.
enum class Policy { adaptive, passive, active };

struct Waiting {
  Policy policy = Policy::adaptive;
  long long quiet_spin = 1000000, shared_spin = 5000;
  long long lost = 2000000;        // a pause this long while spinning: the core was taken
  long long check = 5000000;       // how often a thread reads its wait for the processor
  int waited_percent = 10;         // more than this share of the time waiting: shared
  long long remember = 200000000;  // a shared core is assumed shared for this long
  Waiting() {
    const char* p = getenv("OMP_WAIT_POLICY");
    if (p && strcasecmp(p, "passive") == 0) policy = Policy::passive;
    if (p && strcasecmp(p, "active") == 0) policy = Policy::active;
  }
};
const Waiting& waiting() {
  static const Waiting w;
  return w;
}

struct Pace {
  long long shared_until = 0;
  int schedstat = -2;  // this thread's schedstat file, -1 when there is none
  long long checked_at = 0, waited_at_check = 0;
};
thread_local Pace pace;

// Time this thread has spent ready to run but waiting for a processor.
long long time_waited() {
  if (pace.schedstat == -2) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", long(syscall(SYS_gettid)));
    pace.schedstat = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (pace.schedstat < 0) return -1;
  char text[96];
  ssize_t n = pread(pace.schedstat, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = 0;
  unsigned long long ran = 0, waited = 0;
  if (sscanf(text, "%llu %llu", &ran, &waited) != 2) return -1;
  return (long long)waited;
}

void check_core(long long now) {
  const Waiting& w = waiting();
  if (w.policy != Policy::adaptive || now - pace.checked_at < w.check) return;
  const long long waited = time_waited();
  if (waited < 0) return;
  if (pace.checked_at && (waited - pace.waited_at_check) * 100 > (now - pace.checked_at) * w.waited_percent) {
    pace.shared_until = now + w.remember;
  }
  pace.checked_at = now;
  pace.waited_at_check = waited;
}

// Set while FFTW measures plans: every wait spins, as with active waits.
std::atomic<int> spin_all{0};

// Spins until pred() holds or the spin time is over; true when it holds.
template <class P>
bool spin_until(P pred) {
  if (pred()) return true;
  const Waiting& w = waiting();
  if (w.policy == Policy::passive) return false;
  long long last = clock_ns();
  const bool shared = w.policy == Policy::adaptive && last < pace.shared_until;
  const long long end = last + (shared ? w.shared_spin : w.quiet_spin);
  for (;;) {
    for (int i = 0; i < 64; i++) {
      cpu_relax();
      if (pred()) return true;
    }
    const long long now = clock_ns();
    if (spin_all.load(std::memory_order_relaxed)) {
      last = now;
      continue;
    }
    if (w.policy == Policy::adaptive && now - last > w.lost) {
      pace.shared_until = now + w.remember;
      return false;
    }
    last = now;
    if (now >= end && w.policy != Policy::active) return false;
  }
}

constexpr int max_jobs = 1024;

struct Pool {
  // The loop being run: its number above the low 24 bits, its job count in them.
  alignas(64) std::atomic<uint64_t> loop{0};
  // Job j of loop g is taken by whoever moves taken[j] from a number below g to g, so
  // a worker that comes late, still holding an older loop's number, takes nothing.
  std::atomic<uint64_t> taken[max_jobs] = {};
  alignas(64) std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> caller_sleeps{0};
  alignas(64) std::atomic<uint32_t> generation{0};  // wakes sleeping workers
  std::atomic<int> sleepers{0};
  std::atomic<int> helpers{0};  // workers 0..helpers-1 take part in the current loop
  void (*body)(void*, int) = nullptr;
  void* context = nullptr;
  int started = 0;
  std::vector<int> cpus;  // worker i runs on cpus[i], when not empty
};

Pool pool;
std::mutex start_mutex;
thread_local bool in_job = false;

bool take(int j, uint64_t number) {
  uint64_t seen = pool.taken[j].load(std::memory_order_relaxed);
  while (seen < number) {
    if (pool.taken[j].compare_exchange_weak(seen, number, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void run(int j, uint32_t count) {
  in_job = true;
  pool.body(pool.context, j);
  in_job = false;
  if (pool.done.fetch_add(1, std::memory_order_seq_cst) + 1 == count &&
      pool.caller_sleeps.load(std::memory_order_seq_cst)) {
    futex_wake_all(&pool.done);
  }
}

// Runs jobs of the current loop until none is left: first those that fall to this
// thread (part p of parts), which it ran in the loop before too, so that their data
// is still in its caches; then whatever the others have not taken.
void run_jobs(int p, int parts) {
  const uint64_t loop = pool.loop.load(std::memory_order_acquire);
  const uint64_t number = loop >> 24;
  const uint32_t count = uint32_t(loop & 0xffffff);
  for (uint32_t j = uint32_t(p); j < count; j += uint32_t(parts)) {
    if (take(int(j), number)) run(int(j), count);
  }
  for (uint32_t k = 0; k < count; k++) {
    const uint32_t j = (uint32_t(p) * count / uint32_t(parts) + k) % count;
    if (take(int(j), number)) run(int(j), count);
  }
}

// cpu: the processor the worker keeps to, or -1.
void worker(int index, int cpu) {
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  uint32_t seen = pool.generation.load(std::memory_order_acquire);
  for (;;) {
    if (!spin_until([&] { return pool.generation.load(std::memory_order_acquire) != seen; })) {
      pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (pool.generation.load(std::memory_order_seq_cst) == seen) futex_wait(&pool.generation, seen);
      pool.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    seen = pool.generation.load(std::memory_order_acquire);
    const int helpers = pool.helpers.load(std::memory_order_acquire);
    if (index < helpers) run_jobs(index + 1, helpers + 1);
    check_core(clock_ns());
  }
}

// Workers keep to a processor each when the pool uses every processor this process
// may run on: left to itself, the system crowds threads that sleep between loops
// onto the cores other processes leave free, two to a core, where they hold each
// other up, instead of giving them their share of the busy ones. The calling thread
// is left free (it runs the program), as are fewer threads than processors, whose
// right processors are not known. OMP_PROC_BIND=false keeps every thread free.
std::vector<int> worker_cpus(int threads) {
  const char* bind = getenv("OMP_PROC_BIND");
  if (bind && strcasecmp(bind, "false") == 0) return {};
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (int(cpus.size()) != threads) return {};
  return std::vector<int>(cpus.begin() + 1, cpus.end());
}

void start_workers(int count, int threads) {
  std::lock_guard<std::mutex> guard(start_mutex);
  if (pool.started == 0) pool.cpus = worker_cpus(threads);
  if (!pool.cpus.empty() && count > int(pool.cpus.size())) pool.cpus.clear();
  // Each worker gets its processor now: the list may be cleared by a later start
  // while a worker started before is still on its way.
  while (pool.started < count) {
    const int cpu = pool.cpus.empty() ? -1 : pool.cpus[size_t(pool.started)];
    std::thread(worker, pool.started, cpu).detach();
    pool.started++;
  }
}

// A child of fork has none of the parent's threads: it starts its own.
void forget_workers_in_child() {
  pool.started = 0;
  pool.sleepers.store(0);
  if (pace.schedstat >= 0) close(pace.schedstat);  // the parent thread's file
  pace = Pace{};
}

}  // namespace

void host_pool_spin(bool on) { spin_all.store(on ? 1 : 0); }

int host_pool_threads() { return omp_get_max_threads(); }

void host_parallel_for(int count, void (*body)(void*, int), void* context) {
  if (count <= 0) return;
  if (count > max_jobs) {
    // More jobs than places: each place takes a run of them.
    struct Runs {
      int count;
      void (*body)(void*, int);
      void* context;
    } runs{count, body, context};
    host_parallel_for(max_jobs, [](void* c, int place) {
      const Runs& r = *static_cast<Runs*>(c);
      const int first = int(int64_t(r.count) * place / max_jobs), last = int(int64_t(r.count) * (place + 1) / max_jobs);
      for (int i = first; i < last; i++) r.body(r.context, i);
    }, &runs);
    return;
  }
  const int threads = in_job ? 1 : host_pool_threads();
  if (count == 1 || threads <= 1) {
    for (int i = 0; i < count; i++) body(context, i);
    return;
  }
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, forget_workers_in_child); });
  const int helpers = std::min(threads, count) - 1;
  if (pool.started < helpers) start_workers(helpers, threads);

  pool.body = body;
  pool.context = context;
  pool.done.store(0, std::memory_order_relaxed);
  pool.helpers.store(helpers, std::memory_order_relaxed);
  const uint64_t number = (pool.loop.load(std::memory_order_relaxed) >> 24) + 1;
  pool.loop.store(number << 24 | uint64_t(count), std::memory_order_release);
  pool.generation.fetch_add(1, std::memory_order_seq_cst);
  if (pool.sleepers.load(std::memory_order_seq_cst) > 0) futex_wake_all(&pool.generation);

  run_jobs(0, helpers + 1);
  const uint32_t all = uint32_t(count);
  if (!spin_until([&] { return pool.done.load(std::memory_order_acquire) == all; })) {
    pool.caller_sleeps.store(1, std::memory_order_seq_cst);
    for (;;) {
      uint32_t d = pool.done.load(std::memory_order_seq_cst);
      if (d == all) break;
      futex_wait(&pool.done, d);
    }
    pool.caller_sleeps.store(0, std::memory_order_relaxed);
  }
  check_core(clock_ns());
}
