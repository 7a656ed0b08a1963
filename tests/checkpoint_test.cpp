// The checkpoint record through real files: checksum, round trip, the fallbacks for
// missing and damaged files, rotation, failed writes and the saved copies.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "startup/settings.hpp"
#include "tests/support/run.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The top word of the residue is partly filled: 86243 = 2695 * 32 + 3, so 2696 words are needed
// and the last holds 3 bits. File names in the tests spell this exponent out ("c86243", "t86243"),
// so a change here must be carried into them.
constexpr int q = 86243;  // N = 2696, a file of 10,824 bytes
const int N = record_words(q);
// The 10 extra words are the trailer that follows the residue, addressed as r[N + ckpt_...]. In
// bytes this is 4 * (2696 + 10) = 10,824.
const size_t record_size = 4 * (static_cast<size_t>(N) + 10);

// Compared in full with what the reader prints, line breaks included. When both files are damaged
// the two texts are expected one directly after the other.
const char* const corrupt_current = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
const char* const corrupt_backup = "\nThe backup appears to be corrupt. Restarting test.\n";

// The checksum as the bit-by-bit definition gives it, to check the table-driven one.
uint32_t crc_by_bits(const unsigned char* p, size_t length) {
  // The register starts at 0 and the result is not inverted at the end, so zero bytes leave it at
  // 0. A file of nothing but zero bytes therefore carries a matching checksum.
  uint32_t r = 0;
  for (size_t i = 0; i < length; ++i) {
    // Bits enter from the highest of each byte down. The polynomial is applied when the bit
    // shifted out differs from the message bit.
    for (int k = 7; k >= 0; --k) {
      const bool top = r >> 31;
      r <<= 1;
      if (top != ((p[i] >> k) & 1)) r ^= 0x04C11DB7u;
    }
  }
  return r;
}

using Record = std::vector<unsigned>;

// A record as the test loop fills it, with a residue of random words.
Record make_record(unsigned seed, unsigned next_iteration, int offset, unsigned fft_length = 4096) {
  // The seed fixes every word, so two calls with the same arguments give equal records. The
  // fallback test builds files and expected records separately and relies on that.
  std::mt19937 random(seed);
  Record r(N + 10);
  for (int i = 0; i < N; ++i) r[i] = static_cast<unsigned>(random());
  // Clears the bits at and above 2^q in the last word: q % 32 is 3, so the mask is 7 and three
  // random bits stay.
  r[N - 1] &= (1u << (q % 32)) - 1;
  r[N + ckpt_exponent] = q;
  r[N + ckpt_fft_length] = fft_length;
  r[N + ckpt_next_iteration] = next_iteration;
  // A negative offset is stored as its two's complement, so -1 becomes 0xFFFFFFFF.
  r[N + ckpt_offset] = static_cast<unsigned>(offset);
  // The times depend on the seed, so records of different seeds differ in the trailer as well as
  // in the residue.
  r[N + ckpt_total_time] = seed * 7;
  r[N + ckpt_time_adj] = seed * 3;
  r[N + ckpt_iter_adj] = 1000;
  return r;
}

// The file image of a record (of any number of words) with its checksum in place.
std::string image(Record r) {
  // The last two words are the zero word and the checksum, whatever the record's length. That lets
  // the tests build images for exponents one word smaller or larger. The zero word is set first
  // because the checksum covers everything but the last 4 bytes. The record is passed by value, so
  // the caller's copy keeps its own two words.
  const size_t bytes = 4 * r.size();
  r[r.size() - 2] = 0;
  r.back() = crc_by_bits(reinterpret_cast<const unsigned char*>(r.data()), bytes - 4);
  return std::string(reinterpret_cast<const char*>(r.data()), bytes);
}

// The record as the reader should return it. It needs a record of at least N + 10 words, since
// record_size bytes are copied out of the image.
Record with_checksum(const Record& r) {
  std::string bytes = image(r);
  Record out(N + 10);
  memcpy(out.data(), bytes.data(), record_size);
  return out;
}

// The state of a test that starts from the beginning: next iteration 1, offset -1 and zeros
// elsewhere. Tests of a fresh start compare just these 10 words and leave the residue words
// unchecked.
Record fresh_trailer() {
  Record t(10, 0);
  t[ckpt_next_iteration] = 1;
  t[ckpt_offset] = static_cast<unsigned>(-1);
  return t;
}

// x must point to a whole record of N + 10 words.
Record trailer_of(const unsigned* x) { return Record(x + N, x + N + 10); }

// Each test works in a fresh directory, with settings as after start-up.
class Checkpoint : public testing::Test {
 protected:
  // The settings are global to the process, so the old values are kept and TearDown puts them
  // back. Otherwise a test that turns on self-test mode or saved copies would change the tests
  // after it.
  void SetUp() override {
    saved_settings_ = settings;
    settings.self_test_mode = -1;
    settings.save_all_checkpoints = 0;
    snprintf(settings.save_folder.text, sizeof settings.save_folder.text, "savefiles");
    settings.save_folder.set = true;
  }
  void TearDown() override {
    settings = saved_settings_;
  }

  // read_checkpoint's record and what it printed on standard error.
  Record read(std::string* err) {
    // The returned block belongs to the caller: its N + 10 words are copied out before it is
    // freed.
    CaptureStderr();
    unsigned* x = read_checkpoint(q);
    fflush(stderr);
    *err = GetCapturedStderr();
    Record r(x, x + N + 10);
    free(x);
    return r;
  }

  // Takes the record by value because write_checkpoint fills in the zero word and the checksum of
  // the record it is given. Callers can go on comparing files with the record they made. The
  // residue res64 shows up in the name of a saved copy.
  std::string write(Record r, uint64_t res64 = 0x0123456789abcdefull) {
    CaptureStderr();
    write_checkpoint(r.data(), q, res64);
    fflush(stderr);
    return GetCapturedStderr();
  }

  // The order of these members matters: in_dir_ is initialised from dir_.path(), and members are
  // destroyed in reverse order, so in_dir_ goes before the folder does.
  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
  Settings saved_settings_;
};

// One fixed value pins the definition itself, since a mistake shared by both implementations would
// pass the comparison below. Lengths of 0 and below must give 0 without reading the data.
TEST(CheckpointChecksum, MatchesTheBitwiseDefinition) {
  EXPECT_EQ(checkpoint_checksum("123456789", 9), 0x89A1897Fu);
  EXPECT_EQ(checkpoint_checksum("123456789", 0), 0u);
  EXPECT_EQ(checkpoint_checksum("123456789", -5), 0u);
  const unsigned char zeros[64] = {};
  EXPECT_EQ(checkpoint_checksum(zeros, sizeof zeros), 0u);

  std::mt19937 random(7);
  std::vector<unsigned char> data(4099);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  for (int length : {1, 2, 3, 255, 256, 4099}) {
    EXPECT_EQ(checkpoint_checksum(data.data(), length), crc_by_bits(data.data(), length)) << length;
  }
}

TEST_F(Checkpoint, WrittenFileIsTheRecordWithZeroWordAndChecksumAndReadsBackWhole) {
  Record r = make_record(1, 50001, 4321);
  r[N + ckpt_zero] = 0xdeadbeef;  // whatever the caller left there
  r[N + ckpt_checksum] = 0x12345678;
  Record mine = r;
  // Calls the writer directly instead of through write(), which would hide the changes made to the
  // caller's record.
  CaptureStderr();
  write_checkpoint(mine.data(), q, 0);
  EXPECT_EQ(GetCapturedStderr(), "");

  const std::string file = dir_.read("c86243");
  ASSERT_EQ(file.size(), 10824u);
  EXPECT_EQ(file, image(r));
  // The caller's record now carries the same zero word and checksum.
  EXPECT_EQ(mine, with_checksum(r));
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"c86243"});

  std::string err;
  EXPECT_EQ(read(&err), with_checksum(r));
  EXPECT_EQ(err, "");
}

// Each write moves the current file to "t86243" before the new one takes its place, so after three
// writes a is gone, b is the backup and c is current. With the current file removed, the reader
// turns to the backup without a message.
TEST_F(Checkpoint, RotationKeepsThePreviousCheckpointAsBackup) {
  const Record a = make_record(1, 10001, 5), b = make_record(2, 20001, 6), c = make_record(3, 30001, 7);
  write(a);
  write(b);
  EXPECT_EQ(dir_.read("c86243"), image(b));
  EXPECT_EQ(dir_.read("t86243"), image(a));
  write(c);
  EXPECT_EQ(dir_.read("c86243"), image(c));
  EXPECT_EQ(dir_.read("t86243"), image(b));

  std::string err;
  EXPECT_EQ(read(&err), with_checksum(c));
  ASSERT_EQ(remove("c86243"), 0);
  EXPECT_EQ(read(&err), with_checksum(b));
  EXPECT_EQ(err, "");
}

// A crash during a write leaves a short current file beside a sound backup; the next
// write must not rotate the short file over the backup.
TEST_F(Checkpoint, DamagedCurrentFileIsNotRotatedOverTheBackup) {
  const Record a = make_record(1, 10001, 5), b = make_record(2, 20001, 6), c = make_record(3, 30001, 7);
  write(a);
  write(b);
  std::string short_b = image(b);
  short_b.pop_back();
  dir_.write("c86243", short_b);
  write(c);
  EXPECT_EQ(dir_.read("c86243"), image(c));
  EXPECT_EQ(dir_.read("t86243"), image(a));
}

// A missing file is passed over silently, while one that exists but is unsound costs a message
// before the next choice is tried. Each case sets up both files and checks the record returned,
// the exact messages and that the files are unchanged.
TEST_F(Checkpoint, ReaderFallsBackOverMissingAndDamagedFiles) {
  const Record current = make_record(11, 40001, 100);
  const Record backup = make_record(12, 30001, 200);
  const std::string good_c = image(current), good_t = image(backup);
  // A file whose length and checksum pass, with the given state.
  auto file_with = [](unsigned fft_length, unsigned next, int offset) {
    return image(make_record(13, next, offset, fft_length));
  };
  // The counterpart of file_with: the same seed 13, so equal arguments give the record which that
  // file must read back as.
  auto record_with = [](unsigned fft_length, unsigned next, int offset) {
    return with_checksum(make_record(13, next, offset, fft_length));
  };
  std::mt19937 random(5);
  // As long as a real record, so the length alone cannot give it away.
  std::string noise(record_size, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  std::string flipped = good_c;
  // Byte 100 lies in word 25, inside the residue. Length and trailer stay as in the sound file,
  // and the checksum has to catch the change.
  flipped[100] ^= 0x10;
  // Stands for no file at all, which differs from an empty string: that creates an empty file, and
  // the reader reports it as corrupt.
  const std::string missing = "<missing>";
  // The record of another exponent with as many words (a copy put back under a wrong name).
  Record foreign = make_record(14, 5001, 17);
  // 86249 also needs 2696 words, and image() gives the file a valid checksum, so the stored
  // exponent is what tells it apart.
  foreign[N + ckpt_exponent] = 86249;

  // kOther compares with the record given in the case itself, for sound states that are neither of
  // the two standard files.
  enum Expect { kCurrent, kBackup, kFresh, kOther };
  struct Case {
    const char* name;
    std::string c, t;
    Expect expect;
    std::string err;
    Record other = {};
  };
  // A longer file is not refused for its length: with a sound record in its first 10,824 bytes it
  // is accepted. The file of a larger exponent fails because its first 10,824 bytes are no sound
  // record. The all-zero file has the right length and a matching checksum of 0, so its contents
  // must rule it out: exponent 0 is not q.
  const Case cases[] = {
      {"neither file", missing, missing, kFresh, ""},
      {"sound current", good_c, good_t, kCurrent, ""},
      {"current missing, sound backup", missing, good_t, kBackup, ""},
      {"current one byte short", good_c.substr(0, record_size - 1), good_t, kBackup, corrupt_current},
      {"current empty", "", good_t, kBackup, corrupt_current},
      {"current one bit flipped", flipped, good_t, kBackup, corrupt_current},
      {"current all zero bytes", std::string(record_size, '\0'), good_t, kBackup, corrupt_current},
      {"current random bytes", noise, good_t, kBackup, corrupt_current},
      {"current of a smaller exponent", image(Record(N + 9, 3)), good_t, kBackup, corrupt_current},
      {"current of a larger exponent", image(Record(N + 11, 3)), good_t, kBackup, corrupt_current},
      {"current longer, sound record first", good_c + "trailing bytes", missing, kCurrent, ""},
      {"current damaged, no backup", good_c.substr(0, 64), missing, kFresh, corrupt_current},
      {"current missing, backup damaged", missing, good_t.substr(0, record_size - 1), kFresh, corrupt_backup},
      {"both damaged", noise, std::string(record_size, '\0'), kFresh, std::string(corrupt_current) + corrupt_backup},
      // States no test can resume from, though length and checksum pass.
      {"no length but an offset", file_with(0, 5001, 17), good_t, kBackup, corrupt_current},
      {"next iteration 0", file_with(4096, 0, 17), good_t, kBackup, corrupt_current},
      {"next iteration q", file_with(4096, q, 17), good_t, kBackup, corrupt_current},
      {"next iteration above the int range", file_with(4096, 0x80000001u, 17), good_t, kBackup, corrupt_current},
      {"offset q", file_with(4096, 5001, q), good_t, kBackup, corrupt_current},
      {"another exponent of the same size", image(foreign), good_t, kBackup, corrupt_current},
      // A negative offset starts from the start value: it cannot stand for a later state.
      {"offset -1 with a later next iteration", file_with(4096, 44279, -1), good_t, kBackup, corrupt_current},
      {"negative offset with a later next iteration", file_with(4096, 5001, -7), good_t, kBackup, corrupt_current},
      // A length the set-up would take as its request but cannot run.
      {"length not a multiple of 1024", file_with(1152, 5001, 17), good_t, kBackup, corrupt_current},
      {"length below 1024", file_with(1000, 5001, 17), good_t, kBackup, corrupt_current},
      {"length above the int range", file_with(0x80000000u, 5001, 17), good_t, kBackup, corrupt_current},
      {"fresh record with a bad length", file_with(1152, 1, -1), missing, kFresh, corrupt_current},
      {"backup unsound too", file_with(0, 1, 0), file_with(4096, 5001, q + 1), kFresh,
       std::string(corrupt_current) + corrupt_backup},
      // Sound edge states.
      {"next iteration q - 1", file_with(4096, q - 1, q - 1), missing, kOther, "", record_with(4096, q - 1, q - 1)},
      {"negative offset with a length, at the start", file_with(4096, 1, -7), missing, kOther, "",
       record_with(4096, 1, -7)},
      {"no length, offset -1", file_with(0, 1, -1), missing, kOther, "", record_with(0, 1, -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; the result is ignored because either file may be absent.
    remove("c86243");
    remove("t86243");
    if (c.c != missing) dir_.write("c86243", c.c);
    if (c.t != missing) dir_.write("t86243", c.t);
    std::string err;
    const Record got = read(&err);
    EXPECT_EQ(err, c.err);
    switch (c.expect) {
      case kCurrent: EXPECT_EQ(got, with_checksum(current)); break;
      case kBackup: EXPECT_EQ(got, with_checksum(backup)); break;
      case kFresh: EXPECT_EQ(trailer_of(got.data()), fresh_trailer()); break;
      case kOther: EXPECT_EQ(got, c.other); break;
    }
    // Reading never changes the files.
    if (c.c != missing) EXPECT_EQ(dir_.read("c86243"), c.c);
    if (c.t != missing) EXPECT_EQ(dir_.read("t86243"), c.t);
  }
}

// The current file is sound and would be returned under the mode of -1 that SetUp sets, so a fresh
// trailer shows that it was passed over. The empty error text shows that the damaged backup was
// not reported either.
TEST_F(Checkpoint, SelfTestTakesAFreshRecordWhateverFilesLieThere) {
  dir_.write("c86243", image(make_record(1, 40001, 100)));
  dir_.write("t86243", std::string(record_size, 'x'));
  settings.self_test_mode = 0;
  std::string err;
  EXPECT_EQ(trailer_of(read(&err).data()), fresh_trailer());
  EXPECT_EQ(err, "");
}

// Opening "c<q>" fails when it is a directory that the rotation cannot move away.
TEST_F(Checkpoint, UnopenableCurrentFileIsReportedAndMakesNoCopy) {
  ASSERT_EQ(mkdir("c86243", 0777), 0);
  ASSERT_EQ(mkdir("t86243", 0777), 0);
  // The file inside matters: a rename may replace an empty directory, but not one with entries.
  dir_.write("t86243/keep", "x");
  // Copies are switched on so that the missing save folder below means something: a failed write
  // must not go on to make a copy.
  settings.save_all_checkpoints = 1;
  EXPECT_EQ(write(make_record(1, 10001, 5)), "Couldn't write checkpoint.\n");
  EXPECT_FALSE(dir_.exists("savefiles"));
  EXPECT_EQ(dir_.read("t86243/keep"), "x");
}

// A write that fails part way (here: the file size limit, as on a full disk) leaves no
// short current file behind, and a second failure still keeps the last sound state.
TEST_F(Checkpoint, FailedWritesKeepTheLastSoundCheckpoint) {
  const Record sound = make_record(1, 10001, 5);
  write(sound);

  auto write_limited = [&](const Record& r) {
    // Empties the output buffers first, so that the child does not inherit pending text and write
    // it a second time. The write runs in a child process because the lowered limit and the
    // redirected stderr would otherwise stay with the whole test program.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      // By default this signal ends a process that writes past its file size limit. Ignored, it
      // lets the write fail with an error, as a full disk does.
      signal(SIGXFSZ, SIG_IGN);
      // 4096 bytes is less than the 10,824 of the record, so the write breaks off part way, yet
      // leaves room for the short message in err.txt.
      rlimit limit = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      if (!freopen("err.txt", "w", stderr)) _exit(4);
      Record mine = r;
      write_checkpoint(mine.data(), q, 0);
      fflush(stderr);
      // Leaves without running the exit handlers the child inherited from the test program. The
      // codes 3 and 4 above mark a failed preparation, which the parent's check for 0 turns into a
      // test failure.
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string err = dir_.read("err.txt");
    remove("err.txt");
    return err;
  };

  // The first failure comes after the rotation: the sound record is already in "t86243" and the
  // partial current file is gone. The second finds no current file to rotate, so the backup must
  // stay as it is.
  EXPECT_EQ(write_limited(make_record(2, 20001, 6)), "Couldn't write checkpoint.\n");
  EXPECT_FALSE(dir_.exists("c86243"));
  EXPECT_EQ(dir_.read("t86243"), image(sound));
  EXPECT_EQ(write_limited(make_record(3, 30001, 7)), "Couldn't write checkpoint.\n");
  EXPECT_FALSE(dir_.exists("c86243"));
  EXPECT_EQ(dir_.read("t86243"), image(sound));

  std::string err;
  EXPECT_EQ(read(&err), with_checksum(sound));
  EXPECT_EQ(err, "");

  // Once writing works again the rotation goes on as before.
  const Record next = make_record(4, 40001, 8);
  // There is still no current file at this point, so the sound record remains the backup.
  write(next);
  EXPECT_EQ(dir_.read("c86243"), image(next));
  EXPECT_EQ(dir_.read("t86243"), image(sound));
}

TEST_F(Checkpoint, SavedCopiesByStateOfTheSaveFolder) {
  // The name holds the exponent, the iterations done and the residue as 16 hex digits. The number
  // is one less than the record's next iteration: 100001 gives 100000.
  const std::string copy = "s86243.100000.0123456789abcdef.cls";
  const std::string notice = "mkdir: cannot create directory `savefiles': File exists\n";
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
    std::string err;
    bool copied;
  };
  // The marker ".empty.txt" decides whether the notice appears, not whether the copy is made: a
  // folder without it gives the notice and still receives the copy. A plain file in that place
  // gives the same notice and no copy, while the checkpoint itself is written as usual.
  const Case cases[] = {
      {"folder missing", [](const TempDir&) {}, "", true},
      {"folder without marker", [](const TempDir& d) { mkdir(d.file("savefiles").c_str(), 0777); }, notice, true},
      {"folder with marker",
       [](const TempDir& d) {
         mkdir(d.file("savefiles").c_str(), 0777);
         d.write("savefiles/.empty.txt", "");
       },
       "", true},
      {"a file in the folder's place", [](const TempDir& d) { d.write("savefiles", "not a folder"); }, notice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    // Each case has a folder of its own, so no marker or copy carries over. The test goes back to
    // dir_ at the end of the loop body, before this folder's object is destroyed.
    ASSERT_EQ(chdir(here.path().c_str()), 0);
    c.prepare(here);
    settings.save_all_checkpoints = 1;
    const Record r = make_record(1, 100001, 5);
    EXPECT_EQ(write(r), c.err);
    EXPECT_EQ(here.read("c86243"), image(r));
    if (c.copied) {
      EXPECT_EQ(here.read("savefiles/" + copy), image(r));
      EXPECT_TRUE(here.exists("savefiles/.empty.txt"));
      // The marker now stands, so later copies are silent.
      const Record later = make_record(2, 200001, 6);
      // Another iteration and residue give another name, so the earlier copy stays beside the new
      // one, as the last check confirms.
      EXPECT_EQ(write(later, 0xfedcba9876543210ull), "");
      EXPECT_EQ(here.read("savefiles/s86243.200000.fedcba9876543210.cls"), image(later));
      EXPECT_EQ(here.read("savefiles/" + copy), image(r));
    }
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
}

TEST_F(Checkpoint, SavedCopyNameIsNeverCutForTheWidestSaveFolder) {
  std::string folder(191, 'f');
  snprintf(settings.save_folder.text, sizeof settings.save_folder.text, "%s", folder.c_str());
  settings.save_all_checkpoints = 1;
  // 2147483647 gives 2147483646 in the name, ten digits. The reader would refuse such a state for
  // this exponent, but the writer stores it, which is enough to test the name.
  Record mine = make_record(1, 2147483647u, 5);  // the longest iteration text
  CaptureStderr();
  write_checkpoint(mine.data(), q, ~0ull);
  EXPECT_EQ(GetCapturedStderr(), "");
  // Both the full name and the contents are checked: a name cut short would leave no file under
  // this path.
  EXPECT_EQ(dir_.read(folder + "/s86243.2147483646.ffffffffffffffff.cls"), dir_.read("c86243"));
  EXPECT_TRUE(dir_.exists(folder + "/.empty.txt"));
}

TEST_F(Checkpoint, SavedCopiesAreOffByDefault) {
  write(make_record(1, 100001, 5));
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"c86243"});
}

TEST(CheckpointDeathTest, RecordThatCannotBeAllocatedEndsTheProgram) {
  // In this style the child starts the test program anew instead of continuing from a fork, so its
  // memory use is that of a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The record takes 62,500,000 + 10 words, about 250 million bytes, while the limit is the
  // present size (the first number of statm, in pages) plus 64 MiB. The exit codes 9, for an
  // unreadable statm, and 0, for a read that returned, both differ from the expected 2, so neither
  // can pass for the failed allocation.
  EXPECT_EXIT(
      {
        // Far less address space than the record of this exponent needs.
        rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        FILE* f = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!f || fscanf(f, "%lu", &pages) != 1) _exit(9);
        fclose(f);
        limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (64ul << 20);
        setrlimit(RLIMIT_AS, &limit);
        read_checkpoint(1999999973);
        _exit(0);
      },
      testing::ExitedWithCode(2), "Couldn't allocate the checkpoint record of M1999999973.\n");
}

}  // namespace
