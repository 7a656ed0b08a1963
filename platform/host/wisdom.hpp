#pragma once
// The device's FFTW wisdom file, "<device name> wisdom.txt" in the working folder:
//
//   Prymora FFT wisdom <checksum of the lines below, 16 hex digits>
//   fftw <FFTW's version text>
//   cpu <processor model>; flags <hash of its feature flags>
//   pieces <threads> <length> <pieces>   (none or more: the piece count chosen)
//   (FFTW's own wisdom text, to the end)
//
// It is read before the first measured plan and written again, merged with what
// another process may have added meanwhile, after each new one. A file that is
// damaged, from another processor or FFTW version, or unreadable is ignored with a
// one-line notice and replaced; a file that cannot be written only costs the next
// process its measurements.

// Reads the file into FFTW's wisdom, once (again after wisdom_forget).
void wisdom_load();
// Writes FFTW's wisdom to the file.
void wisdom_save();
// The piece count chosen for a length at a thread count, 0 when none is known; and a
// new choice, kept by the next wisdom_save.
int wisdom_pieces(int threads, int nx);
void wisdom_choose_pieces(int threads, int nx, int pieces);
// As in a new process: the file is read again before the next plan.
void wisdom_forget();
