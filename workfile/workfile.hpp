#pragma once
// The work file: reading and checking its lines, handing out the next assignment and
// removing a finished one.
#include <cstdio>

// A line of up to 190 characters, its line feed and the terminator.
inline constexpr int work_line_size = 192;

// The rewritten work file, which takes the work file's place once it is complete; made
// anew (never through whatever sits at the name) in the working folder, or beside the
// target of a work file that is a symbolic link, with the permissions of the file it
// replaces.
inline constexpr const char* temporary_work_file = "__worktodo__.tmp";

// One line of the work file as parse_work_line read it; cleared before each line.
struct Assignment {
  unsigned exponent;         // the largest number field, 0 when there is none
  int fft_length;            // in elements, from a field with a K or M suffix; 0 when none
  char aid[work_line_size];  // the field that holds a hexadecimal letter; empty when none
  int length;                // bytes of the line as read, without its line end (NUL bytes count)
  bool crlf;                 // the line ended in CR LF rather than LF
};

enum WorkLineCode {
  work_line_valid = 0,
  work_line_end_of_file = 1,
  work_line_too_long = 2,
  work_line_not_assignment = 3,
  work_line_invalid_format = 4,
  work_line_invalid_data = 5,
  work_line_blank = 6,
  work_line_comment = 7,
};

// Reads one line (into line, work_line_size characters, without its line end) and
// returns its WorkLineCode. A line too long for the buffer comes back in pieces.
int parse_work_line(FILE* file, Assignment* assignment, char* line);

// 1: exponent and length may be tested; 0: refused; -1: the exponent is not prime.
// Warns on standard error for 0 and -1.
int check_assignment(int exponent, int fft_length);

// 0: *exponent, settings.fft_length and settings.assignment_key hold the first valid
// assignment; 1: the work file cannot be read; 2: it holds none.
int get_next_assignment(int* exponent);

enum ClearCode {
  clear_done = 0,
  clear_cannot_read = 3,       // the work file cannot be read
  clear_cannot_write_tmp = 4,  // the temporary file cannot be made or written
  clear_not_found = 5,         // no such assignment: the work file is left as it was
  clear_cannot_replace = 6,    // the temporary file could not take the work file's place,
                               // which then still holds the old list
};

// Removes the first assignment of exponent, with the comments and blank lines just above
// it, by renaming the rewritten list over the work file (over its target when the work
// file is a symbolic link). Returns a ClearCode.
int clear_assignment(unsigned exponent);
