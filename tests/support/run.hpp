#pragma once
// Runs the built program in a directory of its own and collects what it printed.
#include <map>
#include <string>
#include <vector>

struct RunResult {
  int status;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A fresh temporary directory, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  std::vector<std::string> list() const;  // names in the directory, sorted

 private:
  std::string path_;
};

// Makes dir the process's working directory for the life of the object (a test fixture's
// member after its TempDir), and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::string old_;
};

// Path of the Prymora binary under test.
const char* prymora_binary();

// Runs `program args...` in dir, with env added to (or, with an empty value, removed from)
// the environment, stdin from stdin_text.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const std::map<std::string, std::string>& env = {},
                      const std::string& stdin_text = "", int timeout_seconds = 120);

// The call numbers first, first + 1, ... for PRYMORA_FAULTS: count calls of a kind from
// the first on (by default as far as a short test reaches).
inline std::string every_call_from(int first, int count = 20000) {
  std::string calls = std::to_string(first);
  for (int k = first + 1; k < first + count; ++k) calls += ":" + std::to_string(k);
  return calls;
}

inline RunResult run_prymora(const std::vector<std::string>& args, const std::string& dir,
                             const std::map<std::string, std::string>& env = {},
                             const std::string& stdin_text = "") {
  return run_program(prymora_binary(), args, dir, env, stdin_text);
}

// The built program running in the background: its output goes to files that can be
// watched while it runs, and its standard input is a pipe.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Waits until standard output holds text; false at the timeout or when the process ended first.
  bool wait_for_output(const std::string& text, int timeout_seconds = 120);
  // The same for standard error, which shows what a process waits for before it flushes.
  bool wait_for_error_output(const std::string& text, int timeout_seconds = 120);
  std::string output() const;
  void send(const std::string& text);  // to standard input
  void close_input();
  void signal(int number);
  // Waits until the process catches the signal (a handler of its own is installed).
  bool wait_for_handler(int number, int timeout_seconds = 60);
  RunResult finish(int timeout_seconds = 120);  // closes standard input and waits
  // Sends the signal and waits; *seconds gets the time from the signal to the end.
  RunResult stop(int number, double* seconds, int timeout_seconds = 20);

 private:
  bool wait_for(const std::string& file, const std::string& text, int timeout_seconds);

  TempDir io_;
  int pid_ = -1;
  int input_ = -1;
  bool done_ = false;
  int status_ = 0;
};
