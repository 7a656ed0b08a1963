#include "workfile/lock_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int max_locks = 3;
constexpr size_t max_name_length = 250;  // leaves room for ".lck" in lock_name

struct LockEntry {
  int fd;  // -1 when the lock file could not be created and the file is used without one
  FILE* file;
  char lock_name[256];
};

struct LockTable {
  LockEntry entries[max_locks];
  int lock_count;
};

LockTable lock_table = {};

void end_stopped_wait(const char* name) {
  printf("\nStopped while waiting for %.250s; nothing was written to it.\n\n", name);
  fflush(stdout);
  exit(0);
}

void sleep_ms(int ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Closes and deletes the lock file of an entry that holds one.
void release_lock_file(const LockEntry& entry) {
  if (entry.fd < 0) return;
  if (close(entry.fd) != 0) perror("Failed to close lockfile");
  if (remove(entry.lock_name) != 0) perror("Failed to delete lockfile");
}

}  // namespace

const std::atomic<int>* lock_wait_stop = nullptr;

FILE* lock_and_fopen(const char* name, const char* mode) {
  if (strlen(name) > max_name_length) {
    fprintf(stderr, "Cannot open %.250s: Name too long.\n", name);
    return nullptr;
  }
  if (lock_table.lock_count == max_locks) {
    fprintf(stderr, "Cannot open %.250s: Too many locked files.\n", name);
    return nullptr;
  }
  LockEntry& entry = lock_table.entries[lock_table.lock_count];
  snprintf(entry.lock_name, sizeof entry.lock_name, "%.250s.lck", name);

  // The exclusive creation is the only thing that orders several instances.
  int wait_ms = 0;
  for (;;) {
    entry.fd = open(entry.lock_name, O_CREAT | O_EXCL | O_RDONLY,
                    S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    if (entry.fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      perror("Cannot open lockfile");
      break;
    }
    if (wait_ms == 0) fprintf(stderr, "%.250s is locked, waiting ...\n", name);
    if (wait_ms < 1000) wait_ms++;
    // A signal cuts the sleep short (nanosleep is never restarted), so a stop is seen at once.
    sleep_ms(wait_ms);
    if (lock_wait_stop && *lock_wait_stop) end_stopped_wait(name);
  }
  if (entry.fd >= 0 && wait_ms > 0) printf("Locked %.250s\n", name);

  entry.file = fopen(name, mode);
  if (!entry.file) {
    int open_errno = errno;  // the caller may want to know why the file did not open
    release_lock_file(entry);
    errno = open_errno;
    return nullptr;
  }
  lock_table.lock_count++;
  return entry.file;
}

int unlock_and_fclose(FILE* file) {
  if (!file) return -1;
  for (int i = 0; i < lock_table.lock_count; i++) {
    LockEntry& entry = lock_table.entries[i];
    if (entry.file != file) continue;
    int result = fclose(file);
    release_lock_file(entry);
    for (int k = i + 1; k < lock_table.lock_count; k++) lock_table.entries[k - 1] = lock_table.entries[k];
    lock_table.lock_count--;
    return result;
  }
  fprintf(stderr, "File was not locked!\n");
  return fclose(file);
}
