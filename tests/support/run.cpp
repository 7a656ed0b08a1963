#include "tests/support/run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Empties a directory before removing it, as rmdir refuses one that still has entries. Failures
// are passed over.
void remove_tree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st;
      // lstat does not follow links, so a link to a directory is unlinked itself and its target is
      // left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

// A file that cannot be opened gives an empty string, so wait_for can poll a file that does not
// exist yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/prymora-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(file(name), std::ios::binary);
  out << content;
}

std::string TempDir::read(const std::string& name) const { return slurp(file(name)); }

bool TempDir::exists(const std::string& name) const {
  struct stat st;
  return stat(file(name).c_str(), &st) == 0;
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir returns names in no particular order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Changes the working directory of the whole test process until the object is destroyed. If this
// throws, the destructor does not run and the directory is unchanged.
InDirectory::InDirectory(const std::string& dir) {
  char old[4096];
  if (!getcwd(old, sizeof old) || chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change to " + dir);
  old_ = old;
}

InDirectory::~InDirectory() {
  // Only reported, because an exception leaving a destructor would end the process.
  if (chdir(old_.c_str()) != 0) perror(old_.c_str());
}

const char* prymora_binary() { return PRYMORA_BINARY; }

namespace {

// Runs in the forked child and does not return. It leaves through _exit, so that the child does
// not flush stdio buffers copied from the parent or run its exit handlers. Status 125 means that
// the setup failed, 126 that the program could not be started.
void exec_in(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
             const std::map<std::string, std::string>& env) {
  if (chdir(dir.c_str()) != 0) _exit(125);
  for (const auto& [key, value] : env) {
    // An empty value removes the variable, so a test cannot pass one that is set but empty.
    if (value.empty()) {
      unsetenv(key.c_str());
    } else {
      setenv(key.c_str(), value.c_str(), 1);
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The directory has already changed, so a relative program path would be looked up from dir.
  execv(program.c_str(), argv.data());
  _exit(126);
}

// Waits for pid until the deadline, then kills it; the wait status.
int wait_or_kill(int pid, int timeout_seconds) {
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // After the kill this blocking wait collects the child, so that no zombie is left, and
      // status records the signal.
      waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult result_of(int status, const std::string& out_path, const std::string& err_path) {
  RunResult result;
  // Follows the shell convention: a child ended by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const std::map<std::string, std::string>& env,
                      const std::string& stdin_text, int timeout_seconds) {
  // Kept apart from dir, so that a listing of dir shows no capture files.
  TempDir io;
  io.write("stdin", stdin_text);
  std::string out_path = io.file("stdout"), err_path = io.file("stderr"), in_path = io.file("stdin");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    exec_in(program, args, dir, env);
  }

  return result_of(wait_or_kill(pid, timeout_seconds), out_path, err_path);
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                 const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string out_path = io_.file("stdout"), err_path = io_.file("stderr");
  // Text still waiting in the buffer would otherwise be copied into the child by fork.
  fflush(stdout);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(125);
    dup2(fds[0], 0);
    close(fds[0]);
    // If the child kept its copy of the write end, its stdin would not reach end of file even
    // after the parent closed its own.
    close(fds[1]);
    dup2(out, 1);
    dup2(err, 2);
    exec_in(program, args, dir, env);
  }
  close(fds[0]);
  input_ = fds[1];
}

Process::~Process() {
  // Once done_ is set the child has been collected and its pid may belong to another process, so
  // it must not be signalled.
  if (!done_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (input_ >= 0) close(input_);
}

std::string Process::output() const { return slurp(io_.file("stdout")); }

bool Process::wait_for(const std::string& file, const std::string& text, int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp(file).find(text) != std::string::npos) return true;
    if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    // Reads once more, since the child may have written the text between the read above and its
    // end.
    if (done_) return slurp(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool Process::wait_for_output(const std::string& text, int timeout_seconds) {
  return wait_for(io_.file("stdout"), text, timeout_seconds);
}

bool Process::wait_for_error_output(const std::string& text, int timeout_seconds) {
  return wait_for(io_.file("stderr"), text, timeout_seconds);
}

void Process::send(const std::string& text) {
  // Sending after close_input or finish does nothing.
  if (input_ < 0) return;
  ssize_t ignored = write(input_, text.data(), text.size());
  (void)ignored;
}

void Process::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void Process::signal(int number) {
  if (!done_) kill(pid_, number);
}

bool Process::wait_for_handler(int number, int timeout_seconds) {
  const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    if (done_) return false;
    const std::string status = slurp(status_file);
    const size_t at = status.find("SigCgt:");
    if (at != std::string::npos) {
      const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
      if (caught >> (number - 1) & 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

RunResult Process::stop(int number, double* seconds, int timeout_seconds) {
  const auto began = std::chrono::steady_clock::now();
  signal(number);
  RunResult r = finish(timeout_seconds);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return r;
}

RunResult Process::finish(int timeout_seconds) {
  // Comes before the wait, so that a program reading to the end of its input can finish by itself
  // instead of running into the timeout.
  close_input();
  if (!done_) status_ = wait_or_kill(pid_, timeout_seconds);
  // A second call then skips the wait and builds the result from the stored status and the files.
  done_ = true;
  return result_of(status_, io_.file("stdout"), io_.file("stderr"));
}
