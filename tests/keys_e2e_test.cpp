// The interactive keys through the real binary: keys from a pipe or a file on standard
// input, their notices and effects on the running test, and a terminal on standard input
// given back in its own mode however the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.hpp"
#include "tests/support/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The notices of the keys: " -- ..." lines, and "  -- ..." for the status list.
std::vector<std::string> notices_of(const std::string& text) {
  std::vector<std::string> notices;
  for (const std::string& line : lines_of(text))
    if (line.rfind(" -- ", 0) == 0 || line.rfind("  -- ", 0) == 0) notices.push_back(line);
  return notices;
}

bool wait_for_notices(const Process& p, size_t count, int timeout_seconds = 60) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  while (Clock::now() < deadline) {
    if (notices_of(p.output()).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Word i of the trailer of a checkpoint file of q.
unsigned record_word(const std::string& record, int q, int word) {
  const size_t at = 4 * (static_cast<size_t>(record_words(q)) + word);
  unsigned value = 0;
  if (record.size() >= at + 4) memcpy(&value, record.data() + at, 4);
  return value;
}

const std::string no_careful_test = "RoundoffTest=0\n";

// The status list as it stands after the keys of EveryKeyTakesEffectInTheRunningTest.
const std::vector<std::string> status_after_keys = {
    "  -- fft count                      162",
    "  -- current fft                    4K",
    "  -- smallest fft for this exponent 4K",
    "  -- largest fft for this exponent  10K",
    "  -- square threads                 512",
    "  -- splice threads                 64",
    "  -- checkpoint interval            20000",
    "  -- report interval                20000",
    "  -- error check interval           100",
    "  -- error reset percent            85",
    "  -- error limit                    40",
    "  -- polite flag                    0",
    "  -- polite value                   1",
    "  -- sleep flag                     0",
    "  -- sleep value                    100",
    "  -- 64 bit carry flag              1",
    "  -- save all checkpoints flag      1",
    "  -- device number                  0",
    "  -- savefile folder                savefiles",
    "  -- ini file                       Prymora.ini",
    "  -- input file                     worktodo.txt",
    "  -- results file                   results.txt",
};

// One key at a time through the pipe, each sent once the notice of the one before is out.
// The kernels and block sizes change under the running test, which must still find the
// prime; the intervals changed by the keys decide which lines and files appear.
TEST(KeysE2E, EveryKeyTakesEffectInTheRunningTest) {
  struct Key {
    char key;
    const char* notice;
  };
  const Key keys[] = {
      {'W', " -- square threads increased to 512"},
      {'W', " -- square threads increased to 1024"},
      {'W', " -- square threads increased to 1024"},
      {'w', " -- square threads decreased to 512"},
      {'E', " -- splice threads increased to 256"},
      {'e', " -- splice threads decreased to 128"},
      {'e', " -- splice threads decreased to 64"},
      {'b', " -- Using 64 bit rcb and splice kernels."},
      {'T', " -- checkpoint_iter increased to 200000"},
      {'t', " -- checkpoint_iter decreased to 100000"},
      {'t', " -- checkpoint_iter decreased to 50000"},
      {'t', " -- checkpoint_iter decreased to 20000"},
      {'Y', " -- report_iter increased to 20000"},
      {'U', " -- error_iter increased to 200"},
      {'u', " -- error_iter decreased to 100"},
      {'I', " -- error_limit increased to 41"},
      {'i', " -- error_limit decreased to 40."},
      {'R', " -- error_reset increased to 90"},
      {'r', " -- error_reset decreased to 85"},
      {'O', " -- polite interval increased to 2"},
      {'o', " -- polite interval decreased to 1"},
      {'o', " -- polite interval cycled back to 100"},
      {'O', " -- polite interval cycled back to 1"},
      {'p', " -- polite = 1"},
      {'p', " -- polite = 0"},
      {'Q', " -- sleep value increased to 200"},
      {'q', " -- sleep value decreased to 100"},
      {'x', " -- sleep = 100"},
      {'x', " -- sleep = 0"},
      {'s', " -- enabling -s."},
      {'n', " -- resetting timer."},
  };
  const int q = 86243;
  TempDir dir;
  dir.write("Prymora.ini", no_careful_test);
  Process p(prymora_binary(), {"-k", std::to_string(q)}, dir.path());
  ASSERT_TRUE(p.wait_for_output("Starting M86243 fft length = 4K\n")) << p.output();
  std::vector<std::string> expected;
  for (const Key& k : keys) {
    p.send(std::string(1, k.key));
    expected.push_back(k.notice);
    ASSERT_TRUE(wait_for_notices(p, expected.size())) << "no notice for " << k.key << "\n" << p.output();
  }
  p.send("z");
  expected.insert(expected.end(), status_after_keys.begin(), status_after_keys.end());
  ASSERT_TRUE(wait_for_notices(p, expected.size())) << p.output();
  const RunResult r = p.finish();

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(notices_of(r.out), expected);
  EXPECT_NE(r.out.find("\nM( 86243 )P, n = 4K, Prymora v2.06, estimated total time = "), std::string::npos) << r.out;

  // From the status list on, progress lines and checkpoints come every 20000 iterations,
  // each checkpoint with a saved copy. last_before is the last line before the list.
  int last_before = 0;
  bool status_seen = false;
  std::vector<int> after, expected_after;
  std::vector<std::string> residues_after;
  const std::regex progress("Iteration ([0-9]+) / 86243, 0x([0-9a-f]{16}),.*");
  for (const std::string& line : lines_of(r.out)) {
    status_seen = status_seen || line == status_after_keys[0];
    std::smatch m;
    if (!std::regex_match(line, m, progress)) continue;
    if (!status_seen) {
      last_before = std::stoi(m[1]);
    } else {
      after.push_back(std::stoi(m[1]));
      residues_after.push_back(m[2]);
    }
  }
  ASSERT_LT(last_before, 60000) << "the keys took too long to test their effect\n" << r.out;
  for (int j = last_before + 1; j < q - 2; ++j)
    if (j % 20000 == 0) expected_after.push_back(j);
  EXPECT_EQ(after, expected_after) << r.out;
  EXPECT_EQ(record_word(dir.read("c86243"), q, ckpt_next_iteration), 80001u);
  EXPECT_EQ(record_word(dir.read("t86243"), q, ckpt_next_iteration), 60001u);
  for (size_t i = 0; i < after.size() && i < residues_after.size(); ++i) {
    const std::string copy = "savefiles/s86243." + std::to_string(after[i]) + "." + residues_after[i] + ".cls";
    EXPECT_TRUE(dir.exists(copy)) << copy;
  }
}

// From a file the first key is read at iteration 16 exactly, and each key left in place
// at the next multiple of 16: the restarts happen at known iterations.
TEST(KeysE2E, LengthKeysRestartAtTheNextLengthWithTheChoiceNotices) {
  TempDir dir;
  dir.write("Prymora.ini", no_careful_test);
  const RunResult r = run_prymora({"-k", "86243"}, dir.path(), {}, "fFFFff");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string restart = "Using threads: square 256, splice 128.\n\n";
  const std::string expected =
      "Starting M86243 fft length = 4K\n"
      " -- Decreasing fft length.\n"
      "The fft length 2K is too small for exponent 86243, increasing to 4K\n" +
      restart + "Continuing M86243 @ iteration 18 with fft length 4K,  0.02% done\n\n" +
      " -- Increasing fft length.\n" + restart +
      "Continuing M86243 @ iteration 34 with fft length 8K,  0.04% done\n\n"
      " -- Increasing fft length.\n" +
      restart + "Continuing M86243 @ iteration 50 with fft length 10K,  0.06% done\n\n" +
      " -- Increasing fft length.\n"
      "The fft length 14K is too large for exponent 86243, decreasing to 10K\n" +
      restart + "Continuing M86243 @ iteration 66 with fft length 10K,  0.08% done\n\n" +
      " -- Decreasing fft length.\n" + restart +
      "Continuing M86243 @ iteration 82 with fft length 8K,  0.10% done\n\n"
      " -- Decreasing fft length.\n" +
      restart + "Continuing M86243 @ iteration 98 with fft length 4K,  0.11% done\n\n" + "Iteration 10000 ";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nM( 86243 )P, n = 4K, "), std::string::npos) << r.out;
}

// A length key read at a progress line restarts from that line, checkpoint or not. The
// keys before it keep their followers in place, so F is read at iteration 2000 exactly.
TEST(KeysE2E, LengthKeyAtAProgressLineRestartsFromThatLine) {
  std::string keys;
  for (int k = 0; k < 62; ++k) keys += "Ii";
  keys += "F";
  for (const char* checkpoints : {"100000", "2000"}) {
    SCOPED_TRACE(checkpoints);
    TempDir dir;
    dir.write("Prymora.ini", no_careful_test);
    const RunResult r = run_prymora({"-k", "-x", "2000", "-c", checkpoints, "21701"}, dir.path(), {}, keys);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Iteration 2000 / 21701, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" -- Increasing fft length.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Continuing M21701 @ iteration 2001 with fft length 2K"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting M21701 fft length = 2K"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nM( 21701 )P, n = 2K, "), std::string::npos) << r.out;
  }
}

// A key with a result keeps what follows it; one without drops it, up to the end of input.
TEST(KeysE2E, WhatFollowsAKeyFromAFile) {
  struct Case {
    const char* input;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"?zn", {}},
      {"Tzn", {" -- checkpoint_iter increased to 200000"}},
      {"nUT?z", {" -- resetting timer.", " -- error_iter increased to 200", " -- checkpoint_iter increased to 200000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir dir;
    dir.write("Prymora.ini", no_careful_test);
    const RunResult r = run_prymora({"-k", "21701"}, dir.path(), {}, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(notices_of(r.out), c.notices) << r.out;
    EXPECT_NE(r.out.find("\nM( 21701 )P, "), std::string::npos) << r.out;
  }
}

TEST(KeysE2E, KeysNeedTheInteractiveSetting) {
  TempDir dir;
  dir.write("Prymora.ini", no_careful_test);
  const RunResult r = run_prymora({"21701"}, dir.path(), {}, "zzzz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(notices_of(r.out).empty()) << r.out;
  dir.write("Prymora.ini", no_careful_test + "Interactive=1\n");
  EXPECT_EQ(notices_of(run_prymora({"21701"}, dir.path(), {}, "z").out).size(), 22u);
}

// The timer reset at iteration 16 makes iteration 17 the base of the next line: its
// interval counts 10000 - 17 iterations. Iterations per second times the seconds of the
// interval gives that count back.
TEST(KeysE2E, TimerResetBecomesTheBaseOfTheNextLine) {
  TempDir dir;
  dir.write("Prymora.ini", no_careful_test +
                               "OutputString=%i %c5 %Q5 %q5\n"
                               "OutputHeader=head\n"
                               "OutputHInterval=1000\n");
  const RunResult r = run_prymora({"-k", "86243"}, dir.path(), {}, "n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex line(" *([0-9]+) +([0-9.]+) +([0-9.]+) +([0-9.]+)");
  std::vector<std::string> lines;
  for (const std::string& text : lines_of(r.out))
    if (std::regex_match(text, line)) lines.push_back(text);
  ASSERT_GE(lines.size(), 2u) << r.out;
  const int since[] = {10000 - 17, 10000};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    std::regex_match(lines[i], m, line);
    EXPECT_EQ(std::stoi(m[1]), 10000 * (i + 1));
    const double seconds = std::stod(m[2]), per_second = std::stod(m[3]), ms_per_iter = std::stod(m[4]);
    EXPECT_NEAR(seconds * per_second, since[i], 3);
    EXPECT_NEAR(ms_per_iter * since[i] / 1000, seconds, 1e-4);
  }
  EXPECT_EQ(notices_of(r.out), std::vector<std::string>{" -- resetting timer."});
}

// The timer reset's extra iteration is checked like any other: an error above the limit
// there starts the round-off recovery at that very iteration. Errors are measured nowhere
// else here; once the level has settled (it halves at each read-back that sees no error)
// the kernels publish every error, so one of the keys sent meanwhile gets one.
TEST(KeysE2E, TimerResetIterationAboveTheErrorLimitIsARoundOffError) {
  TempDir dir;
  dir.write("Prymora.ini", no_careful_test +
                               "OutputHInterval=0\n"
                               "ErrorLimit=1\n"
                               "ErrorIterations=100000\n"
                               "ReportIterations=100000\n");
  Process p(prymora_binary(), {"-k", "700001"}, dir.path());
  ASSERT_TRUE(p.wait_for_output("Starting M700001")) << p.output();
  const std::string restart = "Restarting from last checkpoint to see if the error is repeatable.\n\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.output().find(restart) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    p.send("n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(p.output().find(restart), std::string::npos) << p.output();
  p.signal(SIGKILL);
  const RunResult r = p.finish();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex(" -- resetting timer\\.\nRound off error at iteration = ([0-9]+), "
                                           "err = 0\\.[0-9]+ > 0\\.006875, fft = [0-9]+K\\.\n")))
      << r.out;
  EXPECT_EQ(std::stoi(m[1]) % 16, 1) << m[1];
}

// Custom lines until m; the ini file has lost its OutputHInterval line by then, so the
// reload switches to the fixed line for the rest of the test.
TEST(KeysE2E, ReloadWithoutAnIntervalSwitchesToTheFixedLine) {
  TempDir dir;
  dir.write("Prymora.ini", no_careful_test +
                               "OutputString=custom %i\n"
                               "OutputHeader=head\n"
                               "OutputHInterval=2\n");
  Process p(prymora_binary(), {"-k", "-x", "1000", "86243"}, dir.path());
  ASSERT_TRUE(p.wait_for_output("custom      1000\n")) << p.output();
  dir.write("Prymora.ini", no_careful_test + "OutputString=other %i\n");
  p.send("m");
  ASSERT_TRUE(p.wait_for_output(" -- refreshing output format options.\n")) << p.output();
  const RunResult r = p.finish();
  ASSERT_EQ(r.status, 0) << r.err;

  const std::regex custom("custom +[0-9]+");
  const std::regex fixed("Iteration [0-9]+ / 86243, 0x[0-9a-f]{16}, 4K, Prymora v2.06, error = .*");
  bool reloaded = false;
  int custom_lines = 0, fixed_lines = 0;
  for (const std::string& line : lines_of(r.out)) {
    if (line == " -- refreshing output format options.") {
      reloaded = true;
    } else if (std::regex_match(line, custom)) {
      EXPECT_FALSE(reloaded) << line;
      ++custom_lines;
    } else if (std::regex_match(line, fixed)) {
      EXPECT_TRUE(reloaded) << line;
      ++fixed_lines;
    } else {
      EXPECT_EQ(line.find("other"), std::string::npos) << line;
    }
  }
  EXPECT_GE(custom_lines, 1);
  EXPECT_GE(fixed_lines, 1);
  EXPECT_EQ(custom_lines + fixed_lines, 86) << r.out;
}

// ---- A terminal on standard input

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool key_mode(const termios& t) {
  return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO) && (t.c_lflag & ISIG) && t.c_cc[VMIN] == 1;
}

// The program on a pseudo-terminal, as its controlling terminal (a session of its own)
// or as a plain terminal it only has on its standard streams.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, const std::string& dir, bool controlling,
             const std::string& faults = "") {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    tcgetattr(slave_, &before_);
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      if (controlling) {
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
      } else {
        setpgid(0, 0);
      }
      const rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      if (chdir(dir.c_str()) != 0) _exit(125);
      if (!faults.empty()) setenv("PRYMORA_FAULTS", faults.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(prymora_binary())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(prymora_binary(), argv.data());
      _exit(126);
    }
  }

  ~OnTerminal() {
    if (!done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }

  const termios& before() const { return before_; }
  termios now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() {
    drain();
    return out_;
  }
  void type(const std::string& text) { EXPECT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }

  bool wait_for_output(const std::string& text, int timeout_seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    while (Clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
      if (done_) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  template <class Predicate>
  bool wait_for_mode(Predicate predicate, int timeout_seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    while (Clock::now() < deadline) {
      drain();
      if (predicate(now())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The status of a stop (WIFSTOPPED) or of the end.
  int wait_for_change(int timeout_seconds = 120) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    while (Clock::now() < deadline) {
      drain();
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_) {
        if (!WIFSTOPPED(status)) {
          done_ = true;
          drain();
        }
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    done_ = true;
    return -1;
  }

 private:
  // The output must be read while the program runs, or its writes block.
  void drain() {
    char buffer[4096];
    for (ssize_t got; (got = read(master_, buffer, sizeof buffer)) > 0;) out_.append(buffer, got);
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  termios before_{};
  std::string out_;
  bool done_ = false;
  int status_ = 0;
};

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

TEST(KeysE2E, TerminalGetsItsModeBackHoweverTheTestEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string faults;
    std::string typed;  // after the test started; empty: let it end by itself
    std::string ending;
    std::string last_output;
  };
  const Case cases[] = {
      {"the end of the test", {"-k", "21701"}, "", "", "exit 0", "M( 21701 )P, n = 1K"},
      // The 101st copy from the device is the digits of the report at 10000.
      {"a failed runtime call", {"-k", "86243"}, "d2h=101", "", "exit 255", "cudaSafeCall() Runtime API error"},
      {"Ctrl-C", {"-k", "216091"}, "", "\x03", "exit 0", "SIGINT caught, writing checkpoint."},
      {"Ctrl-\\", {"-k", "216091"}, "", "\x1c", "signal 3", "Starting M216091"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("Prymora.ini", no_careful_test);
    OnTerminal t(c.args, dir.path(), true, c.faults);
    ASSERT_FALSE(key_mode(t.before()));
    if (!c.typed.empty()) {
      ASSERT_TRUE(t.wait_for_output("Starting M")) << t.output();
      // Keys work on the terminal, without echo and without a line feed.
      t.type("z");
      ASSERT_TRUE(t.wait_for_output("  -- results file                   results.txt")) << t.output();
      EXPECT_TRUE(key_mode(t.now()));
      t.type(c.typed);
    }
    const int status = t.wait_for_change();
    EXPECT_EQ(exit_text(status), c.ending) << t.output();
    EXPECT_NE(t.output().find(c.last_output), std::string::npos) << t.output();
    EXPECT_TRUE(same_mode(t.now(), t.before()));
  }
}

// Stopped, the program gives the terminal back; continued, it takes key mode again.
TEST(KeysE2E, TerminalModeAcrossAStop) {
  TempDir dir;
  dir.write("Prymora.ini", no_careful_test);
  OnTerminal t({"-k", "216091"}, dir.path(), false);
  ASSERT_TRUE(t.wait_for_output("Starting M")) << t.output();
  ASSERT_TRUE(t.wait_for_mode(key_mode));
  kill(t.pid(), SIGTSTP);
  const int stopped = t.wait_for_change();
  ASSERT_TRUE(WIFSTOPPED(stopped)) << exit_text(stopped);
  EXPECT_TRUE(same_mode(t.now(), t.before()));
  kill(t.pid(), SIGCONT);
  EXPECT_TRUE(t.wait_for_mode(key_mode));
  kill(t.pid(), SIGTERM);
  EXPECT_EQ(exit_text(t.wait_for_change()), "exit 0") << t.output();
  EXPECT_NE(t.output().find("SIGTERM caught, writing checkpoint."), std::string::npos) << t.output();
  EXPECT_TRUE(same_mode(t.now(), t.before()));
}

}  // namespace
