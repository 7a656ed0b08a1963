// Lock files beside shared files: waiting between processes, the three-lock table,
// name limits and the clean-up of every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/run.hpp"
#include "workfile/lock_files.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Each test works in a fresh directory of its own.
class LockFiles : public testing::Test {
 protected:
  // The names are relative, so they resolve in the test's temporary directory once in_dir_ is in
  // place.
  static bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

  // Must stay declared before in_dir_, which is built from its path. Members are destroyed in
  // reverse order, so in_dir_ goes while the directory object still exists.
  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
};

TEST_F(LockFiles, LockWithoutContentionIsSilentAndReleaseRemovesTheLockFile) {
  CaptureStdout();
  CaptureStderr();
  FILE* f = lock_and_fopen("results.txt", "a");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(exists("results.txt.lck"));
  fputs("line\n", f);
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(exists("results.txt.lck"));
  EXPECT_EQ(dir_.read("results.txt"), "line\n");
}

TEST_F(LockFiles, WaitsWhileAnotherProcessHoldsTheLock) {
  // The child uses this pipe to say that it holds the lock. Without it the parent might lock
  // first, and nobody would wait.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  constexpr int hold_ms = 400;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, which skips the exit handlers and stream buffers inherited
    // from the test program. Its exit codes tell the parent which step failed.
    FILE* f = lock_and_fopen("shared.txt", "w");
    char c = f ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    usleep(hold_ms * 1000);
    fputs("child\n", f);
    _exit(unlock_and_fclose(f) == 0 ? 0 : 4);
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking for good.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  CaptureStdout();
  CaptureStderr();
  // The clock starts after the child's byte has arrived, when part of its 400 ms may be over. The
  // lower bound is therefore 300 ms.
  auto start = std::chrono::steady_clock::now();
  FILE* f = lock_and_fopen("shared.txt", "a");
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();

  int status = 0;
  // The child is collected before f is asserted, so a failed lock does not leave it behind
  // unreaped.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_NE(f, nullptr);
  fputs("parent\n", f);
  EXPECT_EQ(unlock_and_fclose(f), 0);

  EXPECT_EQ(err, "shared.txt is locked, waiting ...\n");  // once, however many retries
  EXPECT_EQ(out, "Locked shared.txt\n");
  // The retry interval grows by 1 ms a time, so the lock is taken soon after its release.
  EXPECT_GE(waited.count(), hold_ms - 100);
  EXPECT_LT(waited.count(), hold_ms + 1500);  // generous: a loaded machine delays both processes
  // The child's "w" truncates the file when it opens it, before the parent's append, so both lines
  // survive in this order.
  EXPECT_EQ(dir_.read("shared.txt"), "child\nparent\n");
  EXPECT_FALSE(exists("shared.txt.lck"));
}

TEST_F(LockFiles, AtMostThreeLocksAndAReleaseFreesAPlace) {
  FILE* a = lock_and_fopen("a.txt", "w");
  FILE* b = lock_and_fopen("b.txt", "w");
  FILE* c = lock_and_fopen("c.txt", "w");
  ASSERT_TRUE(a && b && c);

  CaptureStderr();
  // A full table refuses at once instead of waiting, and leaves neither the data file nor its lock
  // behind.
  EXPECT_EQ(lock_and_fopen("d.txt", "w"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "Cannot open d.txt: Too many locked files.\n");
  EXPECT_FALSE(exists("d.txt"));
  EXPECT_FALSE(exists("d.txt.lck"));

  // Releasing the middle lock leaves a gap between two live ones, which d must be able to use. The
  // later releases follow neither the order of locking nor its reverse.
  EXPECT_EQ(unlock_and_fclose(b), 0);
  FILE* d = lock_and_fopen("d.txt", "w");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(exists("d.txt.lck"));

  CaptureStderr();
  EXPECT_EQ(unlock_and_fclose(a), 0);
  EXPECT_EQ(unlock_and_fclose(d), 0);
  EXPECT_EQ(unlock_and_fclose(c), 0);
  EXPECT_EQ(GetCapturedStderr(), "");  // every stream was found in the table
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
}

TEST_F(LockFiles, ReleasingTheFirstKeepsTheOthersFindable) {
  FILE* a = lock_and_fopen("a.txt", "w");
  FILE* b = lock_and_fopen("b.txt", "w");
  FILE* c = lock_and_fopen("c.txt", "w");
  ASSERT_TRUE(a && b && c);
  CaptureStderr();
  // The oldest lock goes first and then the newest, so each remaining stream has to be found after
  // its neighbours have gone.
  EXPECT_EQ(unlock_and_fclose(a), 0);
  EXPECT_FALSE(exists("a.txt.lck"));
  EXPECT_TRUE(exists("b.txt.lck"));
  EXPECT_TRUE(exists("c.txt.lck"));
  EXPECT_EQ(unlock_and_fclose(c), 0);
  EXPECT_TRUE(exists("b.txt.lck"));
  EXPECT_EQ(unlock_and_fclose(b), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(LockFiles, NameLengthLimit) {
  // The suffix adds 4 characters: 250 becomes 254, while 251 would become 255. Linux still takes a
  // 255-character name, so the refusal below is the program's own limit.
  std::string name250(250, 'n');
  FILE* f = lock_and_fopen(name250.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string lock_name = name250 + ".lck";  // 254 characters, held whole
  EXPECT_TRUE(exists(lock_name));
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_FALSE(exists(lock_name));

  std::string name251(251, 'n');
  CaptureStderr();
  EXPECT_EQ(lock_and_fopen(name251.c_str(), "w"), nullptr);
  // The report shows only the first 250 characters of the refused name, which here equal name250.
  EXPECT_EQ(GetCapturedStderr(), "Cannot open " + name250 + ": Name too long.\n");
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{name250}));
}

TEST_F(LockFiles, FailedOpenLeavesNoLockAndTakesNoPlace) {
  CaptureStdout();
  CaptureStderr();
  // Four attempts are one more than the table holds. If a failed open kept its place, the fourth
  // would print the "Too many locked files" message and the stderr check would fail.
  for (int i = 0; i < 4; i++) EXPECT_EQ(lock_and_fopen("missing fft.txt", "r"), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(dir_.list().empty());

  // The failed opens did not use up the table.
  FILE* a = lock_and_fopen("a.txt", "w");
  FILE* b = lock_and_fopen("b.txt", "w");
  FILE* c = lock_and_fopen("c.txt", "w");
  EXPECT_TRUE(a && b && c);
  unlock_and_fclose(a);
  unlock_and_fclose(b);
  unlock_and_fclose(c);
}

TEST_F(LockFiles, ForeignStreamIsReportedAndStillClosedNullIsRefused) {
  FILE* f = fopen("plain.txt", "w");
  ASSERT_NE(f, nullptr);
  // The descriptor number has to be taken now, since f may not be used after the close.
  int fd = fileno(f);
  CaptureStderr();
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(GetCapturedStderr(), "File was not locked!\n");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is closed

  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(unlock_and_fclose(nullptr), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(LockFiles, LockFileRemovedByHandIsReportedOnRelease) {
  FILE* f = lock_and_fopen("t.txt", "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(remove("t.txt.lck"), 0);
  CaptureStderr();
  // A lock file that cannot be deleted is reported, but the release still returns 0.
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(GetCapturedStderr(), "Failed to delete lockfile: No such file or directory\n");
}

TEST_F(LockFiles, FileUsedWithoutLockWhenTheLockFileCannotBeCreated) {
  // /proc lets nobody create files, root included, yet its files can be read.
  const char* name = "/proc/self/status";
  // The test makes the same kind of attempt itself, so the expected text comes from the system's
  // own error and not from a fixed string.
  ASSERT_LT(open("/proc/self/status.lck", O_CREAT | O_EXCL | O_RDONLY, 0666), 0);
  const std::string report = std::string("Cannot open lockfile: ") + strerror(errno) + "\n";
  CaptureStderr();
  FILE* f = lock_and_fopen(name, "r");
  EXPECT_EQ(GetCapturedStderr(), report);
  ASSERT_NE(f, nullptr);
  char line[64];
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  // Silence here also shows that the stream was entered in the table without a lock: an unknown
  // stream would print "File was not locked!".
  CaptureStderr();
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(GetCapturedStderr(), "");  // no lock file to close or delete

  // And a failed open of such a file touches no lock file either.
  CaptureStderr();
  // Creating a lock file for this name fails with the same error, so the report is the same. A
  // second message, about deleting the lock, must not follow.
  EXPECT_EQ(lock_and_fopen("/proc/self/no-such-entry", "r"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), report);
}

}  // namespace
