#include "platform/host/wisdom.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fftw3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/host/internal.hpp"

namespace {

const char magic[] = "Prymora FFT wisdom ";

bool loaded = false;
bool write_failed = false;  // told once
// The piece count chosen for a length at a thread count: FFTW keys its wisdom by the
// count, so the choice itself is kept beside it.
using Pieces = std::map<std::pair<int, int>, int>;
Pieces chosen;

std::string file_name() { return host_device_name() + " wisdom.txt"; }

// The temporary files "<name>.<pid>.tmp" that writers left when they were killed. Only
// under the folder's lock, while no live process writes one.
void remove_left_temp_files(const std::string& name) {
  DIR* folder = opendir(".");
  if (!folder) return;
  const std::string head = name + ".", tail = ".tmp";
  while (const dirent* entry = readdir(folder)) {
    const std::string file = entry->d_name;
    if (file.size() <= head.size() + tail.size() || file.compare(0, head.size(), head) != 0 ||
        file.compare(file.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    const std::string pid = file.substr(head.size(), file.size() - head.size() - tail.size());
    if (pid.find_first_not_of("0123456789") == std::string::npos) unlink(file.c_str());
  }
  closedir(folder);
}

uint64_t fnv1a(const char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}

// The lines that tie a file to this processor and this FFTW.
std::string identity() {
  std::string model = host_device_name();
  std::string flags = host_cpu_flags();
  char line[64];
  snprintf(line, sizeof line, "; flags %016" PRIx64 "\n", fnv1a(flags.data(), flags.size()));
  return std::string("fftw ") + fftw_version + "\ncpu " + model + line;
}

enum class Read { missing, unreadable, damaged, foreign, sound };

// The lines "pieces <threads> <length> <pieces>" at the start of body, taken off it.
bool take_pieces(std::string* body, Pieces* pieces) {
  size_t at = 0;
  while (body->compare(at, 7, "pieces ") == 0) {
    const size_t eol = body->find('\n', at);
    if (eol == std::string::npos) return false;
    int threads = 0, nx = 0, count = 0, used = 0;
    const std::string line = body->substr(at, eol - at);
    if (sscanf(line.c_str(), "pieces %d %d %d%n", &threads, &nx, &count, &used) != 3 ||
        size_t(used) != line.size() || threads < 1 || nx < 1 || count < 1) {
      return false;
    }
    (*pieces)[{threads, nx}] = count;
    at = eol + 1;
  }
  body->erase(0, at);
  return true;
}

// Reads the file; when sound, body is FFTW's part of it and pieces the choices.
Read read_file(const std::string& name, std::string* body, Pieces* pieces, int* error) {
  FILE* f = fopen(name.c_str(), "rb");
  if (!f) {
    *error = errno;
    return errno == ENOENT ? Read::missing : Read::unreadable;
  }
  std::string text;
  char buffer[65536];
  size_t got;
  // Wisdom of every length takes some kilobytes: far more is not one of ours.
  const size_t most = size_t(16) << 20;
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < most) {
    text.append(buffer, got);
  }
  bool failed = ferror(f);
  *error = errno;
  fclose(f);
  if (failed) return Read::unreadable;
  if (text.size() >= most) return Read::damaged;
  const size_t header = strlen(magic);
  size_t eol = text.find('\n');
  if (eol != header + 16 || text.compare(0, header, magic) != 0) return Read::damaged;
  char* end = nullptr;
  uint64_t check = strtoull(text.c_str() + header, &end, 16);
  if (end != text.c_str() + eol || check != fnv1a(text.data() + eol + 1, text.size() - eol - 1)) {
    return Read::damaged;
  }
  std::string id = identity();
  if (text.compare(eol + 1, id.size(), id) != 0) return Read::foreign;
  *body = text.substr(eol + 1 + id.size());
  if (!take_pieces(body, pieces)) return Read::damaged;
  return Read::sound;
}

// FFTW's import stops at the first fault and may have taken some entries by then.
bool import(const std::string& body) { return fftw_import_wisdom_from_string(body.c_str()) != 0; }

}  // namespace

void wisdom_load() {
  if (loaded) return;
  loaded = true;
  const std::string name = file_name();
  std::string body;
  Pieces pieces;
  int error = 0;
  switch (read_file(name, &body, &pieces, &error)) {
    case Read::missing:
      return;
    case Read::unreadable:
      fprintf(stderr, "Cannot read the FFT wisdom file \"%s\" (%s); planning without it.\n", name.c_str(),
              strerror(error));
      return;
    case Read::foreign:
      fprintf(stderr, "Ignoring the FFT wisdom file \"%s\" of another processor or FFTW version; it will be replaced.\n",
              name.c_str());
      return;
    case Read::sound:
      if (import(body)) {
        chosen.insert(pieces.begin(), pieces.end());
        return;
      }
      fftw_forget_wisdom();
      [[fallthrough]];
    case Read::damaged:
      fprintf(stderr, "Ignoring the damaged FFT wisdom file \"%s\"; it will be replaced.\n", name.c_str());
      return;
  }
}

void wisdom_save() {
  const std::string name = file_name();
  // One writer at a time in a folder: the lock goes with the process, so a crash
  // leaves nothing behind. Where the folder cannot be locked the rename still keeps
  // the file whole; only another process's newest entries could be lost.
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0 && flock(folder, LOCK_EX) != 0) {
    close(folder);
    folder = -1;
  }
  if (folder >= 0) remove_left_temp_files(name);
  // What another process added since this one read the file is kept.
  std::string body;
  Pieces pieces;
  int error = 0;
  if (read_file(name, &body, &pieces, &error) == Read::sound) {
    // A sound checksum over wisdom FFTW cannot read: keep ours only.
    if (import(body)) chosen.insert(pieces.begin(), pieces.end());
  }
  char* wisdom = fftw_export_wisdom_to_string();
  std::string rest = identity();
  for (const auto& [key, count] : chosen) {
    rest += "pieces " + std::to_string(key.first) + " " + std::to_string(key.second) + " " +
            std::to_string(count) + "\n";
  }
  rest += wisdom ? wisdom : "";
  free(wisdom);
  char header[64];
  snprintf(header, sizeof header, "%s%016" PRIx64 "\n", magic, fnv1a(rest.data(), rest.size()));
  std::string text = header + rest;

  const std::string temp = name + "." + std::to_string(getpid()) + ".tmp";
  bool ok = false;
  // Made anew, never written through a file or link someone left at the name.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ok = done == text.size() && fsync(fd) == 0;
    error = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (ok && rename(temp.c_str(), name.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (!ok) unlink(temp.c_str());
  } else {
    error = errno;
  }
  if (folder >= 0) close(folder);  // and the lock with it
  if (!ok && !write_failed) {
    write_failed = true;
    fprintf(stderr, "Cannot write the FFT wisdom file \"%s\" (%s); plans are kept for this run only.\n",
            name.c_str(), strerror(error));
  }
}

int wisdom_pieces(int threads, int nx) {
  auto found = chosen.find({threads, nx});
  return found == chosen.end() ? 0 : found->second;
}

void wisdom_choose_pieces(int threads, int nx, int pieces) { chosen[{threads, nx}] = pieces; }

void wisdom_forget() {
  chosen.clear();
  loaded = false;
  write_failed = false;
}
