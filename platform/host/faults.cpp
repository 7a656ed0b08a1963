/*
 * Parses PRYMORA_FAULTS into one shared plan and decides from it which runtime calls fail. The
 * text is read once, on first use by whichever function comes first, and again on a reload. After
 * that each call is counted under its own kind and compared with the call numbers listed for that
 * kind.
 */
#include "platform/host/faults.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/runtime.hpp"

namespace {

// Indexed by FaultKind, so the order must match the enum.
const char* const kind_names[fault_kind_count] = {
    "d2h",  "h2d",          "memset", "malloc",    "free", "sync",
    "event_sync", "event_record", "device_count", "set_flags", "plan", "exec", "launch"};

struct FaultPlan {
  std::vector<long> fail_at[fault_kind_count];  // call numbers that fail, from 1
  long calls[fault_kind_count];
  bool have_capability;
  int major, minor;
  long delay_ms;  // how long a failing call takes, as a device that times out
};

FaultPlan plan;
std::once_flag loaded;
std::mutex plan_mutex;

// Items are separated by commas: "d2h=2:5,delay=100" fails the second and fifth d2h calls, each
// after 100 ms. Resetting the plan also restarts all call counts.
void parse_faults(const char* text) {
  plan = FaultPlan{};
  if (!text) return;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // One past the end stops the loop, since pos equal to the size still runs once more.
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "delay") {
      char* stop = nullptr;
      const long ms = strtol(value.c_str(), &stop, 10);
      if (!value.empty() && *stop == '\0' && ms >= 0) {
        plan.delay_ms = ms;
        continue;
      }
    } else if (key == "cc") {
      int major = 0, minor = 0;
      if (sscanf(value.c_str(), "%d.%d", &major, &minor) == 2) {
        plan.have_capability = true;
        plan.major = major;
        plan.minor = minor;
        continue;
      }
    } else {
      for (int k = 0; k < fault_kind_count; k++) {
        if (key != kind_names[k]) continue;
        const char* p = value.c_str();
        while (*p) {
          char* stop = nullptr;
          long at = strtol(p, &stop, 10);
          if (stop == p || at < 1) break;
          plan.fail_at[k].push_back(at);
          p = *stop == ':' ? stop + 1 : stop;
        }
        // An empty key marks the item as handled, so the message below is skipped.
        key.clear();
        break;
      }
      if (key.empty()) continue;
    }
    fprintf(stderr, "PRYMORA_FAULTS: ignoring '%s'\n", item.c_str());
  }
}

void ensure_loaded() {
  std::call_once(loaded, [] { parse_faults(getenv("PRYMORA_FAULTS")); });
}

}  // namespace

bool fault_hits(FaultKind kind) {
  ensure_loaded();
  long delay_ms = 0;
  {
    std::lock_guard<std::mutex> guard(plan_mutex);
    const long call = ++plan.calls[kind];
    bool hit = false;
    for (long at : plan.fail_at[kind]) hit = hit || at == call;
    if (!hit) return false;
    // Copied under the lock so that the wait runs without it and other threads' calls are not held
    // up.
    delay_ms = plan.delay_ms;
  }
  // A signal may cut the wait short; the call fails all the same.
  if (delay_ms > 0) {
    // 1500 ms becomes 1 s and 500000000 ns.
    const timespec wait{delay_ms / 1000, (delay_ms % 1000) * 1000000};
    nanosleep(&wait, nullptr);
  }
  return true;
}

bool fault_capability(int* major, int* minor) {
  ensure_loaded();
  if (!plan.have_capability) return false;
  *major = plan.major;
  *minor = plan.minor;
  return true;
}

void host_platform_reload_faults() {
  // Uses up the one-time load first; otherwise a later first call would parse again and reset the
  // counts.
  ensure_loaded();
  std::lock_guard<std::mutex> guard(plan_mutex);
  parse_faults(getenv("PRYMORA_FAULTS"));
}
