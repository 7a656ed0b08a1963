#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "startup/settings.hpp"
#include "startup/startup.hpp"
#include "workfile/workfile.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_hex_letter(char c) { return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool comment_starts(const char* p) {
  return p[0] == '#' || (p[0] == '/' && p[1] == '/') || (p[0] == '\\' && p[1] == '\\');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(const char* text, const char* prefix) {
  for (; *prefix; text++, prefix++) {
    if (ascii_lower(*text) != ascii_lower(*prefix)) return false;
  }
  return true;
}

// A decimal number with an optional sign. The magnitude stops growing once it is far
// past the int range, so a long run of digits cannot overflow. False without digits.
bool read_decimal(const char* p, long long* value, const char** stop) {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (magnitude < (1LL << 40)) magnitude = magnitude * 10 + (*p - '0');
  }
  *value = negative ? -magnitude : magnitude;
  *stop = p;
  return true;
}

// One field, [start, end), leading blanks already skipped.
int parse_field(const char* start, const char* end, Assignment* a) {
  const char* mark = start;
  while (mark < end && !is_hex_letter(*mark) && !strchr("KkMm", *mark)) mark++;
  long long number = 0;
  const char* stop = nullptr;
  if (mark < end && is_hex_letter(*mark)) {
    memcpy(a->aid, start, end - start);
    a->aid[end - start] = '\0';
    return work_line_valid;
  }
  if (mark < end) {
    if (!read_decimal(start, &number, &stop) || stop != mark) return work_line_invalid_format;
    const long long multiplier = (*mark == 'K' || *mark == 'k') ? 1024 : 1048576;
    if (number < 0 || number > INT_MAX || number * multiplier > INT_MAX) return work_line_invalid_data;
    a->fft_length = static_cast<int>(number * multiplier);
    return work_line_valid;
  }
  if (!read_decimal(start, &number, &stop)) return work_line_invalid_format;
  if (number < 0 || number > INT_MAX) return work_line_invalid_data;
  if (static_cast<unsigned>(number) > a->exponent) a->exponent = static_cast<unsigned>(number);
  return work_line_valid;
}

// The fields after "=", up to the first comment.
int parse_fields(const char* data, Assignment* a) {
  const char* comment = data;
  int commas = 0;
  for (; *comment && !comment_starts(comment); comment++) {
    if (*comment == ',') commas++;
  }
  if (commas > 4) return work_line_invalid_format;
  const char* field = data;
  for (int i = 0; i <= commas; i++) {
    while (field < comment && is_blank(*field)) field++;
    const char* end = field;
    while (end < comment && *end != ',') end++;
    int code = parse_field(field, end, a);
    if (code != work_line_valid) return code;
    field = end + 1;
  }
  return work_line_valid;
}

enum class LineRead { end_of_file, whole, piece };

// Reads up to work_line_size - 1 bytes, through the next line feed. The text goes to
// line without its line end; a is told its length and whether it ended in CR LF.
LineRead read_work_line(FILE* file, char* line, Assignment* a) {
  char buffer[work_line_size];
  int count = 0;
  int c = 0;
  while (count < work_line_size - 1 && (c = getc(file)) != EOF) {
    buffer[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (count == 0) return LineRead::end_of_file;
  int length = count;
  bool ended = buffer[count - 1] == '\n';
  if (ended) {
    length--;
    if (length > 0 && buffer[length - 1] == '\r') {
      length--;
      a->crlf = true;
    }
  } else if (count == work_line_size - 1 && buffer[count - 1] == '\r') {
    // The buffer filled up between the CR and the LF of a line that fits.
    c = getc(file);
    if (c == '\n') {
      ended = true;
      length--;
      a->crlf = true;
    } else if (c != EOF) {
      ungetc(c, file);
    }
  }
  memcpy(line, buffer, length);
  line[length] = '\0';
  a->length = length;
  return !ended && count == work_line_size - 1 ? LineRead::piece : LineRead::whole;
}

const char* reason_text(int code) {
  switch (code) {
    case work_line_too_long: return "line is too long.\n";
    case work_line_not_assignment: return "doesn't begin with Test= or DoubleCheck=.\n";
    case work_line_invalid_format: return "invalid format.\n";
    default: return "invalid data.\n";
  }
}

void cannot_open_work_file() { fprintf(stderr, "Can't open workfile %s\n\n", settings.work_file); }

// Writes a kept line back as it was read. The piece of a line too long for the buffer
// gets no line end of its own, so the line stays whole instead of gaining a blank line
// at every rewrite.
struct Rewrite {
  FILE* file;
  bool open_piece;  // the last thing written was a piece still waiting for the rest of its line
  bool failed;
};

void end_open_piece(Rewrite& w) {
  if (w.open_piece && fputc('\n', w.file) == EOF) w.failed = true;
  w.open_piece = false;
}

void write_line(Rewrite& w, const char* line, const Assignment& a, int code) {
  if (fwrite(line, 1, a.length, w.file) != static_cast<size_t>(a.length)) w.failed = true;
  w.open_piece = code == work_line_too_long;
  if (!w.open_piece && fputs(a.crlf ? "\r\n" : "\n", w.file) == EOF) w.failed = true;
}

// The new work file must be on disk before it replaces the old one.
bool finish_rewrite(Rewrite& w) {
  end_open_piece(w);
  bool sound = !w.failed && fflush(w.file) == 0 && !ferror(w.file);
  if (sound && fsync(fileno(w.file)) != 0 && errno != EINVAL && errno != EROFS) sound = false;
  if (fclose(w.file) != 0) sound = false;
  return sound;
}

// Where the new list is written and which file it replaces. A work file that is a
// symbolic link stays one: the list is made beside the link's target and replaces the
// target.
struct RewriteTarget {
  std::string temporary;
  std::string replaced;
};

RewriteTarget rewrite_target() {
  struct stat st;
  if (lstat(settings.work_file, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(settings.work_file, nullptr)) {
      std::string target = real;
      free(real);
      return {target.substr(0, target.rfind('/') + 1) + temporary_work_file, target};
    }
  }
  return {temporary_work_file, settings.work_file};
}

// The rename is on disk only once the folder that holds the name is.
void sync_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Whether name itself (not what a link there points to) is the open file.
bool same_file(const struct stat& open_one, const char* name) {
  struct stat named;
  return lstat(name, &named) == 0 && open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

// The temporary file is always a new file of ours: whatever sits at its name (one left by
// an earlier run, or a link to some other file) is removed first, and the file is made
// without following a link, so that nothing is ever written through it. It takes the
// permission bits of the file it replaces, which may hold assignment keys.
FILE* create_temporary(const char* name, mode_t mode) {
  struct stat st;
  if (lstat(name, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    unlink(name);  // what cannot be removed makes the exclusive create fail
  }
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fchmod(fd, mode & 0777) == 0 ? fdopen(fd, "w") : nullptr;
  if (!file) {
    close(fd);
    unlink(name);
  }
  return file;
}

}  // namespace

int parse_work_line(FILE* file, Assignment* assignment, char* line) {
  Assignment& a = *assignment;
  a = Assignment{};
  line[0] = '\0';
  const LineRead read = read_work_line(file, line, &a);
  if (read == LineRead::end_of_file) return work_line_end_of_file;
  if (read == LineRead::piece) return work_line_too_long;

  const char* p = line;
  while (is_blank(*p)) p++;
  if (!*p) return work_line_blank;
  if (comment_starts(p)) return work_line_comment;
  if (!starts_with_ignoring_case(p, "Test=") && !starts_with_ignoring_case(p, "DoubleCheck=")) {
    return work_line_not_assignment;
  }
  const char* data = strchr(p, '=') + 1;
  while (is_blank(*data)) data++;
  const int code = parse_fields(data, &a);
  if (code != work_line_valid) return code;
  if (a.exponent < 100 || (a.fft_length >= 1 && a.fft_length <= 4095)) return work_line_invalid_data;
  return work_line_valid;
}

int check_assignment(int exponent, int fft_length) {
  if (exponent < 7500) {
    fprintf(stderr, "Warning: exponents < 7500 are not supported!\n");
    return 0;
  }
  if (fft_length % 1024 != 0) {
    fprintf(stderr,
            "Warning: FFT length %d is invalid, it must be a multiple of 1024. See Prymora.ini for more details "
            "about good lengths.\n",
            fft_length);
    return 0;
  }
  if (!is_prime(static_cast<unsigned>(exponent))) {
    fprintf(stderr, "Warning: exponent is not prime!\n");
    return -1;
  }
  return 1;
}

int get_next_assignment(int* exponent) {
  FILE* file = fopen(settings.work_file, "r");
  if (!file) {
    cannot_open_work_file();
    return 1;
  }
  Assignment a;
  char line[work_line_size];
  bool found = false;
  for (unsigned number = 1;; number++) {
    int code = parse_work_line(file, &a, line);
    if (code == work_line_end_of_file) break;
    if (code == work_line_blank || code == work_line_comment) continue;
    if (code == work_line_valid) {
      // The length the test would run at: the line's own, else the one asked for with -f
      // or FFTLength, which must pass the same check as on the command line.
      const int length = a.fft_length > 0 ? a.fft_length : settings.fft_length;
      if (check_assignment(static_cast<int>(a.exponent), length) > 0) {
        found = true;
        break;
      }
      code = work_line_invalid_data;
    }
    fprintf(stderr, "Warning: ignoring line %u: \"%s\" in \"%s\". Reason: ", number, line, settings.work_file);
    fputs(reason_text(code), stdout);
    fflush(stdout);
  }
  // A read error looks like the end of the file; the assignments after it were never seen.
  const bool read_failed = ferror(file);
  fclose(file);
  if (!found && read_failed) {
    fprintf(stderr, "Can't read workfile %s\n\n", settings.work_file);
    return 1;
  }
  if (!found) {
    fprintf(stderr, "No valid assignment found.\n\n");
    return 2;
  }
  *exponent = static_cast<int>(a.exponent);
  if (a.fft_length > 0) settings.fft_length = a.fft_length;
  snprintf(settings.assignment_key, sizeof settings.assignment_key, "%s", a.aid);
  return 0;
}

int clear_assignment(unsigned exponent) {
  FILE* work = fopen(settings.work_file, "r");
  if (!work) {
    cannot_open_work_file();
    return clear_cannot_read;
  }
  const RewriteTarget target = rewrite_target();
  const char* temporary_name = target.temporary.c_str();
  struct stat replaced;
  // Making the temporary file would remove a work file of that name.
  FILE* temporary = fstat(fileno(work), &replaced) != 0 || same_file(replaced, temporary_name)
                        ? nullptr
                        : create_temporary(temporary_name, replaced.st_mode);
  if (!temporary) {
    fclose(work);
    fprintf(stderr, "Can't open tmp workfile\n\n");
    return clear_cannot_write_tmp;
  }

  // First pass: the cut line. Comment, blank and malformed lines from there on belong
  // to the finished assignment.
  Assignment a;
  char line[work_line_size];
  unsigned cut = 0;  // 0: none yet
  for (unsigned number = 1;; number++) {
    const int code = parse_work_line(work, &a, line);
    if (code == work_line_end_of_file) break;
    if (code == work_line_valid && a.exponent == exponent) {
      if (cut == 0) cut = number;
      break;
    }
    if (code == work_line_valid || (code == work_line_blank && cut == 0)) cut = number + 1;
  }
  bool read_failed = ferror(work);

  if (!read_failed && fseek(work, 0, SEEK_SET) != 0) {
    fclose(work);
    work = fopen(settings.work_file, "r");
    if (!work) {
      fclose(temporary);
      cannot_open_work_file();
      return clear_cannot_read;
    }
  }

  // Second pass: everything but the assignment and what belongs to it.
  Rewrite rewrite = {temporary, false, false};
  bool dropped = false;
  for (unsigned number = 1; !read_failed; number++) {
    const int code = parse_work_line(work, &a, line);
    if (code == work_line_end_of_file) break;
    if (!dropped) {
      const bool finished = code == work_line_valid && a.exponent == exponent;
      if (finished) dropped = true;
      if (finished || (code != work_line_valid && cut != 0 && number >= cut)) {
        end_open_piece(rewrite);
        continue;
      }
    }
    write_line(rewrite, line, a, code);
  }
  if (ferror(work)) read_failed = true;
  fclose(work);
  const bool written = finish_rewrite(rewrite);

  // A temporary file that is short of anything must never replace the work file.
  if (read_failed) {
    remove(temporary_name);
    fprintf(stderr, "Can't read workfile %s\n\n", settings.work_file);
    return clear_cannot_read;
  }
  if (!written) {
    remove(temporary_name);
    fprintf(stderr, "Can't write tmp workfile\n\n");
    return clear_cannot_write_tmp;
  }
  if (!dropped) {
    remove(temporary_name);  // it holds the list unchanged
    fprintf(stderr, "Assignment M%d completed but not found in workfile\n\n", static_cast<int>(exponent));
    return clear_not_found;
  }
  // One step: at every moment the work file holds the old list or the new one, whatever
  // stops the process meanwhile.
  if (rename(temporary_name, target.replaced.c_str()) != 0) {
    fprintf(stderr, "Cannot move tmp workfile to regular workfile\n\n");
    return clear_cannot_replace;
  }
  sync_folder_of(target.replaced);
  return clear_done;
}
