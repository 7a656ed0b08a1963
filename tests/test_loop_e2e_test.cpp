// A test of one exponent through the real binary: result lines against GMP, progress
// lines, the results file, checkpoints across interrupts and kills, damaged files, the
// round-off recovery, the device-failure restart and a result that cannot be written.
#include <gmp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.hpp"
#include "platform/gpu.hpp"
#include "tests/engine_support.hpp"
#include "tests/support/run.hpp"

namespace {

using engine_test::gmp_ll_res64;


std::string hex64(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int count_of(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The device name prefixes the per-device tables; the tests write tables under it.
std::string device_name() {
  cudaDeviceProp props;
  cudaGetDeviceProperties(&props, 0);
  return props.name;
}

// A record of q resuming at next_iteration from the value given (times the shift 2^offset).
std::string record_of_value(int q, int n, int next_iteration, int offset, const mpz_t value) {
  mpz_t shifted;
  mpz_init(shifted);
  // 2^q - 1, the other form of 0, has every bit set in any shift.
  engine_test::Mersenne mq(q);
  if (mpz_cmp(value, mq.m) == 0) {
    mpz_set(shifted, value);
  } else {
    engine_test::rotate(shifted, value, q, offset);
  }
  std::vector<unsigned> rec = engine_test::packed_record(shifted, q);
  mpz_clear(shifted);
  const int N = record_words(q);
  rec[N + ckpt_exponent] = static_cast<unsigned>(q);
  rec[N + ckpt_fft_length] = static_cast<unsigned>(n);
  rec[N + ckpt_next_iteration] = static_cast<unsigned>(next_iteration);
  rec[N + ckpt_offset] = static_cast<unsigned>(offset);
  rec[N + ckpt_checksum] = checkpoint_checksum(rec.data(), 4 * N + 36);
  return std::string(reinterpret_cast<const char*>(rec.data()), rec.size() * 4);
}

// The same from the value 2^e.
std::string record_of_power(int q, int n, int next_iteration, int offset, int e) {
  mpz_t v;
  mpz_init(v);
  mpz_setbit(v, static_cast<mp_bitcnt_t>(e));
  std::string rec = record_of_value(q, n, next_iteration, offset, v);
  mpz_clear(v);
  return rec;
}

// -2 mod 2^q - 1: the state whose next iteration gives 2.
std::string record_of_minus_two(int q, int n, int next_iteration, int offset) {
  engine_test::Mersenne mq(q);
  mpz_t v;
  mpz_init(v);
  mpz_sub_ui(v, mq.m, 2);
  std::string rec = record_of_value(q, n, next_iteration, offset, v);
  mpz_clear(v);
  return rec;
}

const std::string fixed_line = "OutputHInterval=0\n";

// ", estimated total time = 0:00" and its kin.
const std::string any_time = "[0-9]+(:[0-9]{2})+";

TEST(TestLoopE2E, KnownPrimesAndCompositesAgainstGmp) {
  struct Case {
    int q;
    int k;  // FFT length in K
  };
  for (const Case c : {Case{9689, 1}, Case{9697, 1}, Case{20011, 1}, Case{86243, 4}}) {
    SCOPED_TRACE(c.q);
    TempDir dir;
    RunResult r = run_prymora({"-c", "10000", std::to_string(c.q)}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const uint64_t res = gmp_ll_res64(c.q, c.q - 2);
    const std::string k = std::to_string(c.k);
    std::smatch m;
    const std::string results = dir.read("results.txt");
    const bool checkpoints_written = c.q > 10002;
    if (res == 0) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\nM\\( " + std::to_string(c.q) + " \\)P, n = " + k +
                                                        "K, Prymora v2.06, estimated total time = " + any_time +
                                                        "\n\n$")))
          << r.out;
      EXPECT_TRUE(std::regex_match(results, std::regex("M\\( " + std::to_string(c.q) + " \\)P, offset = [0-9]+, n = " +
                                                           k + "K, Prymora v2.06\n")))
          << results;
      // After a prime the checkpoints stay.
      EXPECT_EQ(dir.exists("c" + std::to_string(c.q)), checkpoints_written);
    } else {
      const std::string head = "M\\( " + std::to_string(c.q) + " \\)C, " + hex64(res) + ",";
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\n" + head + " " + k +
                                                        "K, Prymora v2.06, estimated total time = " + any_time +
                                                        "\n\n$")))
          << r.out;
      EXPECT_TRUE(std::regex_match(results, std::regex(head + " offset = [0-9]+, n = " + k + "K, Prymora v2.06\n")))
          << results;
      EXPECT_FALSE(dir.exists("c" + std::to_string(c.q)));
      EXPECT_FALSE(dir.exists("t" + std::to_string(c.q)));
    }
  }
}

TEST(TestLoopE2E, FixedProgressLinesCarryGmpResidues) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_line);
  const int q = 20011;
  RunResult r = run_prymora({"-x", "5000", std::to_string(q)}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> progress;
  for (const auto& line : lines)
    if (line.rfind("Iteration ", 0) == 0) progress.push_back(line);
  ASSERT_EQ(progress.size(), 4u) << r.out;
  const char* percent[] = {"24.99", "49.97", "74.96", "99.95"};
  for (int i = 0; i < 4; ++i) {
    const int j = 5000 * (i + 1);
    const std::string expected = "Iteration " + std::to_string(j) + " / 20011, " + hex64(gmp_ll_res64(q, j)) +
                                 ", 1K, Prymora v2.06, error = 0\\.[0-9]{5}, real: " + any_time +
                                 ", [0-9]+\\.[0-9]{4} ms/iter, ETA: " + any_time + ", " + percent[i] + "%";
    EXPECT_TRUE(std::regex_match(progress[i], std::regex(expected))) << progress[i];
  }
  // The start of the output, line by line.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "You may experience a small delay on 1st startup to due to Just-in-Time Compilation");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Using threads: square 256, splice 128.");
  EXPECT_EQ(lines[4], "Starting M20011 fft length = 1K");
}

TEST(TestLoopE2E, CustomProgressLine) {
  TempDir dir;
  dir.write("Prymora.ini",
            "OutputString=%p|%i|%r|%f|%F|%x3|%d2|%%\n"
            "OutputHeader=exponent|iteration|residue\n"
            "OutputHInterval=3\n");
  const int q = 20011;
  RunResult r = run_prymora({"-x", "5000", std::to_string(q)}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  const char* percent[] = {"24.98", "49.97", "74.96", "99.95"};  // j / (q - 2)
  for (int i = 0; i < 4; ++i) {
    const int j = 5000 * (i + 1);
    if (i % 2 == 0) expected += "exponent\\|iteration\\|residue\n";
    char row[128];
    snprintf(row, sizeof row, "    20011\\|%9d\\|%s\\|    1K\\|    1024\\|0\\.[0-9]{3}\\| *%s\\|%%\n", j,
             hex64(gmp_ll_res64(q, j)).c_str(), percent[i]);
    expected += row;
  }
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.out, m, std::regex("Starting M20011 fft length = 1K\n" + expected + "M\\( 20011")))
      << r.out;
}

// Reads the exit and the files of an interrupted run, then resumes it to the end.
TEST(TestLoopE2E, InterruptWritesCheckpointAndResumesToTheSameResult) {
  const int q = 86249;
  const std::string expected = "M( 86249 )C, " + hex64(gmp_ll_res64(q, q - 2)) + ", 4K, Prymora v2.06";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line);
    Process p(prymora_binary(), {"-x", "1000", std::to_string(q)}, dir.path());
    ASSERT_TRUE(p.wait_for_output("Iteration 20000 "));
    p.signal(sig);
    RunResult r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(sig == SIGINT ? "\tSIGINT caught, writing checkpoint." : "\tSIGTERM caught, writing checkpoint."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" Estimated time spent so far: " + any_time + "\n\n$"))) << r.out;
    EXPECT_EQ(r.out.find("M( 86249 )"), std::string::npos);
    EXPECT_FALSE(dir.exists("results.txt"));
    ASSERT_TRUE(dir.exists("c86249"));
    EXPECT_EQ(dir.read("c86249").size(), 10824u);  // 4 (N + 10), N = 2696

    RunResult resumed = run_prymora({"-x", "1000", std::to_string(q)}, dir.path());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(std::regex_search(resumed.out,
                                  std::regex("\nContinuing M86249 @ iteration [0-9]+ with fft length 4K, +[0-9.]+% done\n\n")))
        << resumed.out;
    EXPECT_NE(resumed.out.find(expected + ", estimated total time = "), std::string::npos) << resumed.out;
    EXPECT_FALSE(dir.exists("c86249"));
    EXPECT_FALSE(dir.exists("t86249"));
  }
}

TEST(TestLoopE2E, KilledAtRandomMomentsResumesFromCurrentOrBackup) {
  const int q = 86249;
  const std::string expected = "M( 86249 )C, " + hex64(gmp_ll_res64(q, q - 2)) + ", 4K, Prymora v2.06";
  std::mt19937 random(20261221);
  for (bool damage_current : {false, true}) {
    SCOPED_TRACE(damage_current);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line);
    // Kill the test several times, each after a random moment past its next checkpoint.
    for (int round = 0; round < 3; ++round) {
      Process p(prymora_binary(), {"-x", "1000", "-c", "1000", std::to_string(q)}, dir.path());
      ASSERT_TRUE(p.wait_for_output("Iteration ")) << p.output();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
      p.signal(SIGKILL);
      p.finish();
    }
    ASSERT_TRUE(dir.exists("c86249"));
    if (damage_current) {
      ASSERT_TRUE(dir.exists("t86249"));
      std::string c = dir.read("c86249");
      c.pop_back();
      dir.write("c86249", c);
    }
    RunResult r = run_prymora({"-x", "1000", "-c", "1000", std::to_string(q)}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A kill during a write leaves a short current file too, so only the damaged case is sure.
    if (damage_current) {
      EXPECT_NE(r.err.find("\nThe checkpoint appears to be corrupt. Trying the backup file.\n"), std::string::npos)
          << r.err;
    }
    EXPECT_EQ(r.err.find("The backup appears to be corrupt."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nContinuing M86249 @ iteration "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  }
}

// A failed read-back of the error restarts from the state saved in memory; the result is right.
TEST(TestLoopE2E, DeviceFailureRestartsFromSavedState) {
  const int q = 20011;
  const std::string expected = "M( 20011 )C, " + hex64(gmp_ll_res64(q, q - 2)) + ", 1K, Prymora v2.06";
  struct Case {
    const char* faults;
    const char* restart_line;  // the start line after the restart
  };
  // d2h: error read-backs at every 100th iteration and the digits at reports (every 1000th).
  for (const Case c : {Case{"d2h=3", "Starting M20011 fft length = 1K\n"},
                       Case{"d2h=25", "Continuing M20011 @ iteration 2001 with fft length 1K"},
                       Case{"sync=2", "Starting M20011 fft length = 1K\n"}}) {
    SCOPED_TRACE(c.faults);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line);
    RunResult r = run_prymora({"-x", "1000", "-polite", "7", std::to_string(q)}, dir.path(), {{"PRYMORA_FAULTS", c.faults}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("Prymora\\([0-9]+\\) : (cudaSafeCall|cudaDeviceSynchronize)\\(\\) Runtime API error")))
        << r.err;
    const size_t reset = r.out.find("Resetting device and restarting from last checkpoint.\n\n");
    ASSERT_NE(reset, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.restart_line, reset), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  }
}

// A transform or an upload that fails never ends in a result: a failed transform sends
// the test back to its saved state (as a failed read-back does), a failed upload of the
// set-up ends the process before any iteration. Nothing damaged reaches a checkpoint, so
// a clean run in the same folder ends right too.
TEST(TestLoopE2E, FailedTransformsAndUploadsNeverEndInAWrongResult) {
  const int q = 9689;  // prime, 1K
  struct Case {
    const char* faults;
    bool careful;            // RoundoffTest
    const char* after;       // a line that follows the device reset; null: the process ends
  };
  // Transforms 2j - 1 and 2j are iteration j's, the careful test's iterations included.
  // Uploads of a set-up: 1 cosines, 2 weights, 3 and 4 the constant symbols, 5 flags,
  // 6 splice weights, 7 the digits.
  const Case cases[] = {
      {"exec=3", false, "Starting M9689 fft length = 1K\n"},
      {"exec=3", true, "Starting M9689 fft length = 1K\nRunning careful round off test"},
      {"exec=2000", true, "Starting M9689 fft length = 1K\nRunning careful round off test"},
      {"exec=10002", false, "Continuing M9689 @ iteration 5001 with fft length 1K"},
      {"exec=19374", false, "Continuing M9689 @ iteration 9001 with fft length 1K"},  // iteration q - 2
      {"h2d=1", true, nullptr},
      {"h2d=3", false, nullptr},
      {"h2d=7", false, nullptr},
      {"exec=10002,h2d=8", false, nullptr},  // the upload of the restart after the failed transform
  };
  const std::regex prime("\nM\\( 9689 \\)P, n = 1K, Prymora v2.06, estimated total time = " + any_time + "\n\n$");
  const std::regex prime_line("M\\( 9689 \\)P, offset = [0-9]+, n = 1K, Prymora v2.06\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.faults) + (c.careful ? ", careful test" : ""));
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "RoundoffTest=" + (c.careful ? "1" : "0") + "\n");
    const std::vector<std::string> args = {"-x", "1000", "-c", "1000", std::to_string(q)};
    RunResult r = run_prymora(args, dir.path(), {{"PRYMORA_FAULTS", c.faults}});
    const bool transform_failed = std::string(c.faults).rfind("exec", 0) == 0;
    if (transform_failed) {
      EXPECT_TRUE(std::regex_search(r.err, std::regex("Prymora\\([0-9]+\\) : cufftSafeCall\\(\\) CUFFT error 6: "
                                                        "CUFFT_EXEC_FAILED\n")))
          << r.err;
    }
    if (c.after) {
      EXPECT_EQ(r.status, 0) << r.err;
      const size_t reset = r.out.find("Resetting device and restarting from last checkpoint.\n\n");
      ASSERT_NE(reset, std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.after, reset), std::string::npos) << r.out;
      EXPECT_TRUE(std::regex_search(r.out, prime)) << r.out;
      EXPECT_TRUE(std::regex_match(dir.read("results.txt"), prime_line)) << dir.read("results.txt");
    } else {
      EXPECT_EQ(r.status, 255) << r.out;
      EXPECT_TRUE(std::regex_search(r.err, std::regex("Prymora\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error 20000: "
                                                        "injected fault \\(PRYMORA_FAULTS\\)\\.\n$")))
          << r.err;
      EXPECT_EQ(r.out.find("M( 9689 )"), std::string::npos) << r.out;
      EXPECT_FALSE(dir.exists("results.txt"));
      // A failed upload of the first set-up comes before any iteration, and so before any checkpoint.
      if (!transform_failed) EXPECT_FALSE(dir.exists("c9689"));
    }

    RunResult clean = run_prymora(args, dir.path());
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(std::regex_search(clean.out, prime)) << clean.out;
  }
}

TEST(TestLoopE2E, FailedDigitCopyEndsWithRuntimeFailure) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_line);
  // d2h 1-9: read-backs at 100 to 900; 10: the read-back at 1000; 11: the digits of that report.
  RunResult r = run_prymora({"-x", "1000", "20011"}, dir.path(), {{"PRYMORA_FAULTS", "d2h=11"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("Prymora\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error [0-9]+: ")))
      << r.err;
  EXPECT_EQ(r.out.find("Iteration 1000 "), std::string::npos);
}

// ErrorLimit 1 (threshold 0.00875) against 36K, where 700001 shows errors of about 0.03, and
// 40K, where it shows about 0.003. A per-device table makes the list exactly the lengths given.
struct RoundOffCase {
  const char* name;
  const char* table;
  const char* report_iter;
  std::vector<const char*> lines;  // in this order
  int status;                      // -1: still running, killed after the last line
};

TEST(TestLoopE2E, RoundOffRecoveryStates) {
  const std::string error36 = "Round off error at iteration = [0-9]+, err = 0\\.0[0-9]+ > 0\\.00875, fft = 36K\\.\n";
  const std::vector<RoundOffCase> cases = {
      {"largest length", "36\n99999\n", "1000", {"Starting M700001 fft length = 36K\n", "Something is wrong! Quitting.\n\n"}, 2},
      {"repeat, larger, error again", "36\n37\n38\n99999\n", "1000",
       {"Restarting from last checkpoint to see if the error is repeatable.\n\n", "Starting M700001 fft length = 36K\n",
        "The error persists.\nTrying a larger fft until the next checkpoint.\n\n", "Starting M700001 fft length = 37K\n",
        "fft = 37K.\nThe error won't go away. I give up.\n\n"},
       2},
      {"larger length until the next report", "36\n40\n99999\n", "1000",
       {"Restarting from last checkpoint to see if the error is repeatable.\n\n",
        "The error persists.\nTrying a larger fft until the next checkpoint.\n\n", "Starting M700001 fft length = 40K\n",
        "Iteration 1000 / 700001, ", ", 40K, Prymora v2.06, ", "Resettng fft.\n\n",
        "Continuing M700001 @ iteration 1001 with fft length 36K,  0.14% done\n\n"},
       -1},
      {"error not seen again", "36\n40\n99999\n", "100",
       {"Restarting from last checkpoint to see if the error is repeatable.\n\n", "Looks like the error went away, continuing.\n\n"},
       -1},
  };
  const std::string table_name = device_name() + " fft.txt";
  for (const RoundOffCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "ErrorLimit=1\n");
    dir.write(table_name, c.table);
    Process p(prymora_binary(), {"-x", c.report_iter, "700001"}, dir.path());
    ASSERT_TRUE(p.wait_for_output(c.lines.back(), 60)) << p.output();
    RunResult r = c.status >= 0 ? p.finish() : (p.signal(SIGKILL), p.finish());
    if (c.status >= 0) EXPECT_EQ(r.status, c.status) << r.err;
    size_t at = 0;
    for (const char* line : c.lines) {
      at = r.out.find(line, at);
      ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << r.out;
    }
    EXPECT_TRUE(std::regex_search(r.out, std::regex(error36))) << r.out;
  }
}

// At 1K, the only length the table allows 22397, errors above the lowest limit come within
// a few iterations. An ErrorReset above 100 would raise the running maximum at every
// progress line until no error was published and the test ended with a wrong residue: it
// is lowered to 100, so the error is still seen and the test stops.
TEST(TestLoopE2E, ErrorResetAboveAHundredKeepsTheRoundOffGuard) {
  for (const char* reset : {"200", "1000"}) {
    SCOPED_TRACE(reset);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "RoundoffTest=0\nErrorLimit=1\nErrorReset=" + reset + "\n");
    dir.write(device_name() + " fft.txt", "1\n99999\n");
    const RunResult r = run_prymora({"-x", "1", "22397"}, dir.path());
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.find("ErrorReset = " + std::string(reset) + " from Prymora.ini must be at most 100.\nChanging to 100.\n"), 1u)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nRound off error at iteration = [0-9]+, err = [0-9.]+ > 0\\.00875, fft = "
                                                    "1K\\.\nSomething is wrong! Quitting\\.\n\n$")))
        << r.out;
    EXPECT_EQ(r.out.find("M( 22397 )"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("results.txt"));
  }
}

TEST(TestLoopE2E, IllegalResidues) {
  const int q = 20011, n = 1024;
  struct Case {
    std::string record;  // the state before iteration 1000
    const char* residue;
  };
  // 2^((q+1)/2) squared is 2, so iteration 1000 leaves 0; -2 squared less 2 is 2.
  for (const Case& c : {Case{record_of_power(q, n, 1000, 77, (q + 1) / 2), "0x0000000000000000"},
                        Case{record_of_minus_two(q, n, 1000, 77), "0x0000000000000002"}}) {
    SCOPED_TRACE(c.residue);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line);
    dir.write("c20011", c.record);
    RunResult r = run_prymora({"-x", "1000", std::to_string(q)}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nIteration 1000 / 20011, " + std::string(c.residue) +
                                                      ", 1K, .*\nIllegal residue: " + c.residue +
                                                      "\\. See https?://[^ ]+ for help\\.\n\n$")))
        << r.out;
  }
}

// One step before the end of a prime's test (iteration q - 3) the residue is
// +-2^((q+1)/2); with the plus sign its low 64 bits are 0. A report there is no illegal
// residue: the test goes on to its prime result.
TEST(TestLoopE2E, PrimeWhoseReportLandsOneStepBeforeTheEndIsFound) {
  struct Case {
    int q;
    std::string ini;
    std::vector<std::string> args;
    std::string report;  // the report line of iteration q - 3 begins so
  };
  const std::string custom = "OutputHInterval=15\nOutputString=%i %r\n";
  const std::vector<Case> cases = {
      {9941, fixed_line + "ReportIterations=2\n", {}, "Iteration 9938 / 9941, 0x0000000000000000, 1K, "},
      {9941, fixed_line, {"-x", "1"}, "Iteration 9938 / 9941, 0x0000000000000000, 1K, "},
      {19937, fixed_line, {"-x", "2", "-c", "2000"}, "Iteration 19934 / 19937, 0x0000000000000000, 1K, "},
      {23209, custom + "ReportIterations=2\n", {}, " 23206 0x0000000000000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    // The plus sign, which the fixture depends on.
    ASSERT_EQ(gmp_ll_res64(c.q, c.q - 3), 0u);
    TempDir dir;
    dir.write("Prymora.ini", c.ini);
    std::vector<std::string> args = c.args;
    args.push_back(std::to_string(c.q));
    RunResult r = run_prymora(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t report = r.out.find(c.report);
    EXPECT_NE(report, std::string::npos) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_EQ(r.out.find("Illegal residue"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nM\\( " + std::to_string(c.q) + " \\)P, n = [0-9]+K, Prymora v2.06, "
                                                      "estimated total time = " + any_time + "\n\n$")))
        << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_TRUE(std::regex_match(dir.read("results.txt"),
                                 std::regex("M\\( " + std::to_string(c.q) + " \\)P, offset = [0-9]+, n = [0-9]+K, Prymora v2.06\n")));
  }
}

TEST(TestLoopE2E, ResultThatCannotBeWrittenEndsWithStatusOneAndKeepsCheckpoints) {
  struct Case {
    const char* name;
    bool directory;  // results.txt is a directory: the open fails
  };
  for (const Case c : {Case{"full disk", false}, Case{"cannot open", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line);
    if (c.directory) {
      mkdir(dir.file("results.txt").c_str(), 0755);
    } else {
      ASSERT_EQ(symlink("/dev/full", dir.file("results.txt").c_str()), 0);
    }
    RunResult r = run_prymora({"-x", "1000", "-c", "1000", "20011"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot write results to results.txt\n\n"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.exists("c20011"));
    EXPECT_TRUE(dir.exists("t20011"));
    EXPECT_FALSE(dir.exists("results.txt.lck"));
  }
}

}  // namespace

namespace {

// The careful round-off test at the start of a fresh test, and the state it leaves. (A
// careful test that fails at the only length allowed ends the test: the exponents beyond
// every length below.)
TEST(TestLoopE2E, CarefulRoundOffTestAtTheStart) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_line + "RoundoffTest=1\n");
  dir.write(device_name() + " fft.txt", "36\n99999\n");  // 36K allowed for 700001
  Process p(prymora_binary(), {"-x", "2000", "700001"}, dir.path());
  ASSERT_TRUE(p.wait_for_output("Iteration 2000 / 700001, ", 60)) << p.output();
  p.signal(SIGKILL);
  RunResult r = p.finish();
  const std::string start = std::string("Running careful round off test for 1000 iterations.\n") +
                            "If average error > 0.25, or maximum error > 0.35,\n" +
                            "the test will restart with a longer FFT.\n";
  EXPECT_NE(r.out.find(start), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nIteration 1000, average error = 0\\.[0-9]{5} <= 0\\.25 \\(max error = "
                                                    "0\\.[0-9]{5}\\), continuing test\\.\nIteration 2000 / 700001, 0x" +
                                                    hex64(gmp_ll_res64(700001, 2000)).substr(2))))
      << r.out;
}

}  // namespace

namespace {

// The Lucas-Lehmer value after k iterations, times 2^offset, as a record that resumes at
// iteration k + 1 with the given trailer words.
struct Trailer {
  unsigned exponent = 0;  // 0: the record's own
  unsigned fft_length = 1024;
  unsigned next_iteration = 5001;
  unsigned offset = 77;
  unsigned total_time = 0, time_adj = 0, iter_adj = 0;
};

std::string record_of_state(int q, int k, const Trailer& w) {
  engine_test::Mersenne mq(q);
  mpz_t s, shifted;
  mpz_inits(s, shifted, nullptr);
  mpz_set_ui(s, 4);
  for (int j = 0; j < k; ++j) {
    mpz_mul(s, s, s);
    mpz_sub_ui(s, s, 2);
    mpz_mod(s, s, mq.m);
  }
  const int offset = static_cast<int>(w.offset);
  engine_test::rotate(shifted, s, q, offset < 0 ? 0 : offset);
  std::vector<unsigned> rec = engine_test::packed_record(shifted, q);
  mpz_clears(s, shifted, nullptr);
  const int N = record_words(q);
  rec[N + ckpt_exponent] = w.exponent ? w.exponent : static_cast<unsigned>(q);
  rec[N + ckpt_fft_length] = w.fft_length;
  rec[N + ckpt_next_iteration] = w.next_iteration;
  rec[N + ckpt_offset] = w.offset;
  rec[N + ckpt_total_time] = w.total_time;
  rec[N + ckpt_time_adj] = w.time_adj;
  rec[N + ckpt_iter_adj] = w.iter_adj;
  rec[N + ckpt_checksum] = checkpoint_checksum(rec.data(), 4 * N + 36);
  return std::string(reinterpret_cast<const char*>(rec.data()), rec.size() * 4);
}

std::string composite_line(int q, int k) {
  return "M( " + std::to_string(q) + " )C, " + hex64(gmp_ll_res64(q, q - 2)) + ", " + std::to_string(k) +
         "K, Prymora v2.06, estimated total time = ";
}

// Records whose length and checksum pass but which no test can resume from: each is
// refused like a damaged file, and the test goes on from the backup (or afresh) to the
// right result.
TEST(TestLoopE2E, UnsoundRecordsAreRefusedAndTheTestEndsRight) {
  const int q = 20011;
  auto with = [](auto change) {
    Trailer w;
    change(w);
    return w;
  };
  struct Case {
    const char* name;
    Trailer current;
  };
  const Case cases[] = {
      {"no length but an offset", with([](Trailer& w) { w.fft_length = 0; })},
      {"next iteration 0", with([](Trailer& w) { w.next_iteration = 0; })},
      {"next iteration q", with([](Trailer& w) { w.next_iteration = 20011; })},
      {"offset q", with([](Trailer& w) { w.offset = 20011; })},
      // 20021's record has as many words as 20011's.
      {"another exponent", with([](Trailer& w) { w.exponent = 20021; })},
      {"offset -1 at a later iteration", with([](Trailer& w) { w.offset = static_cast<unsigned>(-1); })},
      {"length 1152", with([](Trailer& w) { w.fft_length = 1152; })},
      {"length 1000", with([](Trailer& w) { w.fft_length = 1000; })},
      {"length 2^31", with([](Trailer& w) { w.fft_length = 0x80000000u; })},
  };
  const std::string notice_c = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
  const std::string notice_t = "\nThe backup appears to be corrupt. Restarting test.\n";
  for (const Case& c : cases) {
    for (bool sound_backup : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (sound_backup ? ", sound backup" : ", the same as backup"));
      TempDir dir;
      dir.write("Prymora.ini", fixed_line);
      dir.write("c20011", record_of_state(q, 5000, c.current));
      Trailer backup;
      backup.next_iteration = 3001;
      backup.offset = 1234;
      dir.write("t20011", sound_backup ? record_of_state(q, 3000, backup) : record_of_state(q, 5000, c.current));
      RunResult r = run_prymora({"-x", "1000", "-c", "100000", std::to_string(q)}, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(count_of(r.err, notice_c), 1) << r.err;
      EXPECT_EQ(count_of(r.err, notice_t), sound_backup ? 0 : 1) << r.err;
      EXPECT_NE(r.out.find(sound_backup ? "\nContinuing M20011 @ iteration 3001 with fft length 1K"
                                        : "\nStarting M20011 fft length = 1K\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(composite_line(q, 1)), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Continuing M20011 @ iteration 5001"), std::string::npos) << r.out;
    }
  }
}

// A failed copy of the final digits ends the process while no lock is held: the next run
// finds the results file free and ends with the result.
TEST(TestLoopE2E, FailedFinalCopyLeavesNoLockBehind) {
  const int q = 20011;
  TempDir dir;
  dir.write("Prymora.ini", fixed_line);
  // Read-backs at each multiple of 100 and at 20009 (201), digits at the 20 reports and at
  // 20009 (21): the 223rd copy from the device is the final digits.
  RunResult r = run_prymora({"-x", "1000", "-c", "1000", std::to_string(q)}, dir.path(), {{"PRYMORA_FAULTS", "d2h=223"}});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("Prymora\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error [0-9]+: ")))
      << r.err;
  EXPECT_NE(r.out.find("Iteration 20000 / 20011"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("M( 20011 )"), std::string::npos) << r.out;
  EXPECT_FALSE(dir.exists("results.txt.lck"));
  EXPECT_FALSE(dir.exists("results.txt"));

  RunResult again = run_prymora({"-x", "1000", "-c", "1000", std::to_string(q)}, dir.path(), {}, "");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\nContinuing M20011 @ iteration 20001"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(composite_line(q, 1)), std::string::npos) << again.out;
  EXPECT_TRUE(std::regex_match(dir.read("results.txt"),
                               std::regex("M\\( 20011 \\)C, " + hex64(gmp_ll_res64(q, q - 2)) +
                                          ", offset = [0-9]+, n = 1K, Prymora v2.06\n")));
}

// The first SIGINT or SIGTERM asks for a clean stop; a second one, while that stop cannot
// finish (here the set-up measures an FFT plan, which cannot be cut short), ends the
// process by its default action.
TEST(TestLoopE2E, SecondSignalEndsAStopThatCannotFinish) {
  for (const auto& [first, second] : {std::pair{SIGINT, SIGINT}, std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    TempDir dir;
    dir.write("Prymora.ini", fixed_line);
    Process p(prymora_binary(), {"-f", "4096K", "75000017"}, dir.path(), {{"PRYMORA_FFTW_PLANNER", "measure"}});
    ASSERT_TRUE(p.wait_for_handler(first));
    p.signal(first);
    ASSERT_TRUE(p.wait_for_output(first == SIGINT ? "\tSIGINT caught, writing checkpoint."
                                                  : "\tSIGTERM caught, writing checkpoint.", 10));
    // The stop waits for the plan, which takes seconds to measure at this length.
    EXPECT_FALSE(p.wait_for_output("Starting M75000017", 1));
    p.signal(second);
    RunResult r = p.finish(20);
    EXPECT_EQ(r.status, 128 + second) << r.out;
  }
}

// Where neither a checkpoint nor the result can be written, the result still reaches
// standard output, on a line of its own, before the status-1 exit.
TEST(TestLoopE2E, ResultReachesStandardOutputWhenNoFileCanBeWritten) {
  const int q = 20011;
  struct Case {
    const char* name;
    const char* results_file;
    bool directories_for_checkpoints;
  };
  for (const Case c : {Case{"results file in a missing folder, checkpoints blocked", "missing/results.txt", true},
                       Case{"results file on a full disk", "full.txt", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "ResultsFile=" + c.results_file + "\n");
    if (c.directories_for_checkpoints) {
      mkdir(dir.file("c20011").c_str(), 0755);
      mkdir(dir.file("t20011").c_str(), 0755);
    } else {
      ASSERT_EQ(symlink("/dev/full", dir.file(c.results_file).c_str()), 0);
    }
    RunResult r = run_prymora({"-x", "1000", "-c", "5000", std::to_string(q)}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n" + std::regex_replace(composite_line(q, 1), std::regex("[()]"), "\\$&") +
                                                      any_time + "\n$")))
        << r.out;
    EXPECT_TRUE(r.err.size() >= 2 && r.err.substr(r.err.size() - 2) == "\n\n") << r.err;
    EXPECT_NE(r.err.find("Cannot write results to " + std::string(c.results_file) + "\n\n"), std::string::npos) << r.err;
    if (c.directories_for_checkpoints) {
      EXPECT_EQ(count_of(r.err, "Couldn't write checkpoint.\n"), 4) << r.err;
      EXPECT_FALSE(dir.exists("missing"));
    }
  }
}

// Trailer words at their extremes give a progress line computed in 64 bits: with iter_adj
// 2^31 (read as -2^31) and 2^32 - 1 units of total time, the rate is over 2^31 + 6000
// iterations.
TEST(TestLoopE2E, ExtremeTimeWordsGiveADefinedEta) {
  const int q = 20011;
  TempDir dir;
  dir.write("Prymora.ini", fixed_line);
  Trailer w;
  w.total_time = 0xFFFFFFFFu;
  w.iter_adj = 0x80000000u;
  dir.write("c20011", record_of_state(q, 5000, w));
  Process p(prymora_binary(), {"-x", "1000", std::to_string(q)}, dir.path());
  ASSERT_TRUE(p.wait_for_output("Iteration 6000 ", 60)) << p.output();
  p.signal(SIGKILL);
  RunResult r = p.finish();
  // (2^32 - 1) * 2^15 us = 140737.5 million s, times (20009 - 6000) / (6000 + 2^31) = 918 s.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nIteration 6000 / 20011, " + hex64(gmp_ll_res64(q, 6000)) +
                                                    ", 1K, Prymora v2.06, error = 0\\.[0-9]{5}, real: " + any_time +
                                                    ", [0-9]+\\.[0-9]{4} ms/iter, ETA: 15:1[89], 29\\.98%\n")))
      << r.out;
}

// Exponents that even the largest length is too short for: a notice that says so, the
// largest length, and the careful test's round-off check ends the test. 2147483647 is
// also the exponent whose record size once overflowed.
TEST(TestLoopE2E, ExponentBeyondEveryLengthEndsAtTheCarefulTest) {
  for (int q : {2147483647, 2100000011}) {
    SCOPED_TRACE(q);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "RoundoffTest=1\n");
    // A measured plan of 65536K takes minutes; the choice of plan changes no result.
    RunResult r = run_prymora({std::to_string(q)}, dir.path(), {{"PRYMORA_FFTW_PLANNER", "estimate"}});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const std::string qs = std::to_string(q);
    EXPECT_NE(r.out.find("\nNo allowed fft length is long enough for exponent " + qs + ", using the largest, 65536K\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("decreasing"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Starting M" + qs + " fft length = 65536K\n"), std::string::npos) << r.out;
    // Words of almost 32 bits: the error is mostly the largest, 0.5, but by the shift chosen it can be less.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nIteration = [0-9]+ < 1000 && err = 0\\.[0-9]{5} > 0\\.35, increasing n "
                                                      "from 65536K\nSomething is wrong! Quitting\\.\n\n$")))
        << r.out;
    EXPECT_EQ(r.err.find("allocate"), std::string::npos) << r.err;
  }
}

// Without the careful test the first error check does it (iteration 100, some minutes
// at 65536K on a CPU).
TEST(LongTestLoopE2E, ExponentBeyondEveryLengthEndsAtTheFirstErrorCheck) {
  TempDir dir;
  dir.write("Prymora.ini", fixed_line);
  RunResult r = run_program(prymora_binary(), {"2147483647"}, dir.path(), {{"PRYMORA_FFTW_PLANNER", "estimate"}}, "",
                            1800);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nRound off error at iteration = 100, err = 0\\.5 > 0\\.[0-9]+, fft = "
                                                    "65536K\\.\nSomething is wrong! Quitting\\.\n\n$")))
      << r.out;
}

// A table with no length between an exponent's bounds (the rows a benchmark leaves when
// the lengths between could not be timed): the test runs at the first length long enough,
// whatever is asked for, by -f or by the length keys, and never at the shorter one, whose
// errors above 0.5 between two checks would end in a wrong residue. For 31019 that length
// serves; for 22817 it is far above the upper bound, where the carries outgrow the words,
// and the round-off check stops the test without a result.
TEST(TestLoopE2E, SparseTableRunsAtTheFirstLengthLongEnough) {
  const std::string ini = fixed_line + "RoundoffTest=0\nErrorIterations=10000\nReportIterations=10000\n";
  const std::string table = "Device              " + device_name() +
                            "\n\n  fft    max exp  ms/iter\n    1      22133   0.0100\n    4      85933   0.0200\n";
  const std::string threads = "Using threads: square 256, splice 128.\n";
  const std::string restart = threads + "\n";
  struct Case {
    int q;
    std::vector<std::string> args;
    std::string keys;
    std::string expected;  // from the start message on
  };
  const std::string too_large = "The fft length 8K is too large for exponent 31019, decreasing to 4K\n";
  const Case cases[] = {
      {31019, {}, "", "Starting M31019 fft length = 4K\n"},
      {31019, {"-f", "1K"}, "",
       "The fft length 1K is too small for exponent 31019, increasing to 4K\n" + threads +
           "Starting M31019 fft length = 4K\n"},
      // From a file the keys are read at iterations 16, 32 and 48.
      {31019, {"-k"}, "fFF",
       "Starting M31019 fft length = 4K\n -- Decreasing fft length.\n" + restart +
           "Continuing M31019 @ iteration 18 with fft length 4K,  0.06% done\n\n -- Increasing fft length.\n" +
           too_large + restart + "Continuing M31019 @ iteration 34 with fft length 4K,  0.11% done\n\n" +
           " -- Increasing fft length.\n" + too_large + restart +
           "Continuing M31019 @ iteration 50 with fft length 4K,  0.16% done\n\n"},
      {22817, {}, "",
       "Starting M22817 fft length = 4K\nRound off error at iteration = 10000, err = 0.5 > 0.3, fft = 4K.\n"
       "Something is wrong! Quitting.\n\n"},
      {22817, {"-f", "1K"}, "",
       "The fft length 1K is too small for exponent 22817, increasing to 4K\n" + threads +
           "Starting M22817 fft length = 4K\nRound off error at iteration = 10000, err = 0.5 > 0.3, fft = 4K.\n"
           "Something is wrong! Quitting.\n\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(std::to_string(c.q));
    SCOPED_TRACE(args.front() + " " + c.keys);
    TempDir dir;
    dir.write("Prymora.ini", ini);
    dir.write(device_name() + " fft.txt", table);
    const RunResult r = run_prymora(args, dir.path(), {}, c.keys);
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    for (const char* never : {"fft length = 1K", "with fft length 1K", "decreasing to 1K"}) {
      EXPECT_EQ(r.out.find(never), std::string::npos) << never << "\n" << r.out;
    }
    if (c.q == 31019) {
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string line = "M( 31019 )C, " + hex64(gmp_ll_res64(31019, 31017)) + ", offset = ";
      EXPECT_EQ(dir.read("results.txt").rfind(line, 0), 0u) << dir.read("results.txt");
      EXPECT_NE(dir.read("results.txt").find(", n = 4K, Prymora v2.06\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_FALSE(dir.exists("results.txt"));
      EXPECT_FALSE(dir.exists("c22817"));
    }
  }
}

// An illegal residue at a report is judged before its checkpoint and never written: run
// as often as one likes, the state before it and the sound backup stay as they were. A
// record that holds such a residue (as earlier versions wrote) is refused, and the test
// goes on from the backup to GMP's result.
TEST(TestLoopE2E, IllegalResidueNeverReplacesASoundState) {
  const int q = 20011, n = 1024;
  TempDir dir;
  dir.write("Prymora.ini", fixed_line);
  const std::string before_zero = record_of_power(q, n, 1000, 77, (q + 1) / 2);
  Trailer backup;
  backup.next_iteration = 501;
  backup.offset = 4321;
  const std::string sound = record_of_state(q, 500, backup);
  dir.write("c20011", before_zero);
  dir.write("t20011", sound);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = run_prymora({"-x", "1000", "-c", "1000", std::to_string(q)}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nIteration 1000 / 20011, 0x0{16}, 1K, .*\n"
                                                    "Illegal residue: 0x0{16}\\. See https?://[^ ]+ for help\\.\n\n$")))
        << r.out;
    EXPECT_EQ(dir.read("c20011"), before_zero);
    EXPECT_EQ(dir.read("t20011"), sound);
  }
  mpz_t zero;
  mpz_init(zero);
  dir.write("c20011", record_of_value(q, n, 1001, 77, zero));
  mpz_clear(zero);
  RunResult r = run_prymora({"-x", "1000", "-c", "1000", std::to_string(q)}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "\nThe checkpoint appears to be corrupt. Trying the backup file.\n"), 1) << r.err;
  EXPECT_NE(r.out.find("\nContinuing M20011 @ iteration 501 with fft length 1K"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(composite_line(q, 1)), std::string::npos) << r.out;
}

// Records whose residue is 0 (either form) or 2 before the last iteration are refused
// as damaged. After the last iteration a 0 is a prime's final state, and only a residue
// that is 0 as a whole makes a prime: 2^64 shows 64 zero bits and is composite.
TEST(TestLoopE2E, ResiduesOfZeroAndTwoInRecords) {
  const std::string notice_c = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
  const std::string notice_t = "\nThe backup appears to be corrupt. Restarting test.\n";
  struct Case {
    const char* name;
    int q;
    int next_iteration;
    void (*value)(mpz_t v, int q);
    bool refused;
    const char* result;  // regex of the result line on standard output
  };
  const Case cases[] = {
      {"0", 20011, 5001, [](mpz_t v, int) { mpz_set_ui(v, 0); }, true, "M\\( 20011 \\)C, 0x13bd055bf739119f, 1K"},
      {"2^q - 1", 20011, 5001, [](mpz_t v, int q) { engine_test::Mersenne m(q); mpz_set(v, m.m); }, true,
       "M\\( 20011 \\)C, 0x13bd055bf739119f, 1K"},
      {"2", 20011, 5001, [](mpz_t v, int) { mpz_set_ui(v, 2); }, true, "M\\( 20011 \\)C, 0x13bd055bf739119f, 1K"},
      {"0 before iteration q - 2", 20011, 20009, [](mpz_t v, int) { mpz_set_ui(v, 0); }, true,
       "M\\( 20011 \\)C, 0x13bd055bf739119f, 1K"},
      {"final 0", 9689, 9688, [](mpz_t v, int) { mpz_set_ui(v, 0); }, false, "M\\( 9689 \\)P, n = 1K"},
      {"final 2^64", 9689, 9688, [](mpz_t v, int) { mpz_setbit(v, 64); }, false,
       "M\\( 9689 \\)C, 0x0000000000000000, 1K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line);
    mpz_t v;
    mpz_init(v);
    c.value(v, c.q);
    const std::string name = std::to_string(c.q);
    dir.write("c" + name, record_of_value(c.q, 1024, c.next_iteration, 321, v));
    mpz_clear(v);
    RunResult r = run_prymora({"-x", "1000", name}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, notice_c), c.refused ? 1 : 0) << r.err;
    EXPECT_EQ(count_of(r.err, notice_t), 0) << r.err;
    EXPECT_NE(r.out.find(c.refused ? "Starting M" + name : "Continuing M" + name), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.result))) << r.out;
    const std::string file_prime = "M\\( " + name + " \\)P, offset = 321, n = 1K, Prymora v2\\.06\n";
    if (std::string(c.name) == "final 0") EXPECT_TRUE(std::regex_match(dir.read("results.txt"), std::regex(file_prime)));
  }
}

// A device that fails at every restart stops the test after a few failures in a row:
// status 255 with a message, no result. The state of the last progress line is kept, so a
// clean run in the same folder goes on from there and ends right.
TEST(TestLoopE2E, DeviceThatKeepsFailingEndsTheTest) {
  const std::string resumes = "It resumes from its last checkpoint.\n";
  const std::string starts_again = "It has no checkpoint yet, so the next run starts it again.\n";
  struct Case {
    const char* name;
    std::string faults;
    bool careful_test;
    const std::string& next_run;  // what the give-up says of the next run
    const char* resumed;          // the start line of the clean run
  };
  const Case cases[] = {
      {"every transform", "exec=" + every_call_from(1), false, starts_again, "Starting M9689"},
      {"every transform, careful test", "exec=" + every_call_from(1), true, starts_again, "Starting M9689"},
      {"every read-back", "d2h=" + every_call_from(1), false, starts_again, "Starting M9689"},
      {"every read-back, careful test", "d2h=" + every_call_from(1), true, starts_again, "Starting M9689"},
      // From iteration 3500 on, past three progress lines and no checkpoint.
      {"every transform after progress", "exec=" + every_call_from(6999), false, resumes,
       "Continuing M9689 @ iteration 3001 with fft length 1K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + (c.careful_test ? "RoundoffTest=1\n" : "RoundoffTest=0\n"));
    const auto began = std::chrono::steady_clock::now();
    RunResult r = run_prymora({"-x", "1000", "9689"}, dir.path(), {{"PRYMORA_FAULTS", c.faults}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(count_of(r.out, "Resetting device and restarting from last checkpoint.\n\n"), 4) << r.out;
    EXPECT_NE(r.err.find("The device failed 5 times in a row with no progress line between the failures: "
                         "stopping the test. " + c.next_run),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("M( 9689 )"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("results.txt"));

    RunResult again = run_prymora({"-x", "1000", "9689"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(c.resumed), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("M( 9689 )P, n = 1K"), std::string::npos) << again.out;
  }
}

// Failures with progress lines between them go on being recovered; a stop asked for
// meanwhile ends the test within a second from its saved state, with the quitting lines.
TEST(TestLoopE2E, StopDuringRepeatedDeviceFailures) {
  const int q = 300007;
  // With -x 1000 and the careful test off, the first transform of iteration 1000 m + 500
  // fails for m = 1, 2, ...; each restart goes back to 1000 m + 1 and reaches the
  // progress line at 1000 (m + 1) before the next failure: 2999 transforms apart.
  std::string faults = "exec=2999";
  for (int m = 2; m <= 250; ++m) faults += ":" + std::to_string(2999 * m);
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "RoundoffTest=0\n");
    Process p(prymora_binary(), {"-x", "1000", std::to_string(q)}, dir.path(), {{"PRYMORA_FAULTS", faults}});
    ASSERT_TRUE(p.wait_for_output("Continuing M300007 @ iteration 3001", 60)) << p.output();
    double seconds = 0;
    RunResult r = p.stop(signal, &seconds);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" Estimated time spent so far: " + any_time + "\n\n$"))) << r.out;
    EXPECT_EQ(r.out.find("M( 300007 )"), std::string::npos) << r.out;
    // The next run resumes from a state no earlier than the last progress line.
    ASSERT_TRUE(dir.exists("c300007"));
    Process again(prymora_binary(), {"-x", "1000", std::to_string(q)}, dir.path());
    ASSERT_TRUE(again.wait_for_output("\nContinuing M300007 @ iteration ", 60)) << again.output();
    again.signal(SIGKILL);
    const RunResult resumed = again.finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(resumed.out, m, std::regex("Continuing M300007 @ iteration ([0-9]+)"))) << resumed.out;
    EXPECT_GE(std::stoi(m[1]), 3001);
  }
}

// A stop asked for while every restart fails again is served as a stop, whichever restart
// it arrives in, the last before the device is given up included: the saved state of the
// last progress line is written, the time line follows, status 0, and a clean run resumes
// from it. Each failing transform takes 500 ms, the time in which the signal arrives.
TEST(TestLoopE2E, StopWhileEveryRestartFails) {
  const std::string faults = "exec=" + every_call_from(6999) + ",delay=500";
  for (int restarts : {1, 4}) {
    SCOPED_TRACE(restarts);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "RoundoffTest=0\n");
    Process p(prymora_binary(), {"-x", "1000", "9689"}, dir.path(), {{"PRYMORA_FAULTS", faults}});
    const std::string reset = "Resetting device and restarting from last checkpoint.\n\n";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_of(p.output(), reset) < restarts && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(count_of(p.output(), reset), restarts) << p.output();
    double seconds = 0;
    const RunResult r = p.stop(SIGTERM, &seconds);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, reset), restarts) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" Estimated time spent so far: " + any_time + "\n\n$"))) << r.out;
    EXPECT_EQ(r.err.find("The device failed"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.exists("results.txt"));

    const RunResult again = run_prymora({"-x", "1000", "9689"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Continuing M9689 @ iteration 3001 with fft length 1K"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("M( 9689 )P, n = 1K"), std::string::npos) << again.out;
  }
}

// A stop during the careful round-off test ends it within an iteration. Its state is not
// kept (a test resumed from it would skip the rest of the check): the next run starts the
// test again, and its progress lines carry GMP's residues.
TEST(TestLoopE2E, StopDuringTheCarefulTest) {
  const int q = 2000003;
  // GMP's residue meanwhile, for the run that starts again.
  std::future<uint64_t> expected = std::async(std::launch::async, [] { return gmp_ll_res64(q, 2000); });
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    dir.write("Prymora.ini", fixed_line + "RoundoffTest=1\n");
    // One thread: the careful test takes seconds at this length.
    Process p(prymora_binary(), {"-f", "180K", "-x", "1000", std::to_string(q)}, dir.path(), {{"OMP_NUM_THREADS", "1"}});
    ASSERT_TRUE(p.wait_for_output("the test will restart with a longer FFT.\n", 60)) << p.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double seconds = 0;
    RunResult r = p.stop(signal, &seconds);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds, 1.0);
    EXPECT_NE(r.out.find(" Stopped in the careful round off test: no checkpoint written, the next run starts this "
                         "test again.\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("continuing test."), std::string::npos) << r.out;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"Prymora.ini"});
  }
  TempDir dir;
  dir.write("Prymora.ini", fixed_line + "RoundoffTest=1\n");
  Process p(prymora_binary(), {"-f", "180K", "-x", "1000", std::to_string(q)}, dir.path());
  ASSERT_TRUE(p.wait_for_output("Iteration 2000 / 2000003", 120)) << p.output();
  p.signal(SIGKILL);
  const RunResult r = p.finish();
  EXPECT_NE(r.out.find("Starting M2000003 fft length = 180K\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Iteration 2000 / 2000003, " + hex64(expected.get()) + ", 180K"), std::string::npos) << r.out;
}

}  // namespace
