// The checkpoint record, its checksum, and the files "c<q>" (current) and "t<q>"
// (previous) with the optional saved copies.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.hpp"
#include "startup/settings.hpp"

// The file is the record's memory image, whose words are stored little-endian.
static_assert(std::endian::native == std::endian::little, "checkpoint files are little-endian");

namespace {

// CRC-32 with polynomial 0x04C11DB7, most significant bit first, initial value 0 and
// no final XOR; one table step per byte.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[b] = r;
  }
  return table;
}
constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// Room for the longest save folder setting, a separator and the longest file name.
constexpr int save_name_size = setting_text_size + 64;

size_t record_bytes(int q) { return sizeof(unsigned) * (static_cast<size_t>(record_words(q)) + 10); }

void make_fresh(unsigned* x, int q) {
  unsigned* trailer = x + record_words(q);
  for (int i = 0; i < 10; ++i) trailer[i] = 0;
  trailer[ckpt_next_iteration] = 1;
  trailer[ckpt_offset] = static_cast<unsigned>(-1);
}

// Whether the q residue bits of the record hold 0 (all clear or all set) or 2 shifted by
// offset (the one bit offset + 1).
bool holds_zero_or_two(const unsigned* x, int q, int offset) {
  const int N = record_words(q);
  const unsigned top_mask = q % 32 == 0 ? ~0u : (1u << (q % 32)) - 1;
  bool clear = true, set = true;
  for (int i = 0; i < N; ++i) {
    const unsigned mask = i == N - 1 ? top_mask : ~0u;
    clear = clear && (x[i] & mask) == 0;
    set = set && (x[i] & mask) == mask;
  }
  if (clear || set) return true;
  const int bit = offset + 1 == q ? 0 : offset + 1;
  for (int i = 0; i < N; ++i) {
    const unsigned mask = i == N - 1 ? top_mask : ~0u;
    const unsigned want = i == bit / 32 ? 1u << (bit % 32) : 0u;
    if ((x[i] & mask) != want) return false;
  }
  return true;
}

// The checksum only says the bytes are as written: a record of zero bytes passes it.
// A state the test could not resume from counts as damaged as well.
bool sound_state(const unsigned* x, int q) {
  const unsigned* trailer = x + record_words(q);
  const unsigned length = trailer[ckpt_fft_length];
  const int next = static_cast<int>(trailer[ckpt_next_iteration]);
  const int offset = static_cast<int>(trailer[ckpt_offset]);
  // A record of another exponent of the same size (a copy put back under the wrong
  // name) would resume into a wrong residue. Every record written holds its exponent.
  if (trailer[ckpt_exponent] != static_cast<unsigned>(q)) return false;
  // The set-up takes a stored length as its request: it must be one it can run.
  if (length != 0 && (length % 1024 != 0 || length > static_cast<unsigned>(INT_MAX))) return false;
  if (next < 1 || next > q - 1) return false;
  // A negative offset makes the set-up start from the start value, so it only
  // describes the start itself.
  if (offset < 0) return next == 1;
  if (length == 0 || offset >= q) return false;
  // 0 or 2 before the last iteration is an illegal residue (earlier versions wrote such
  // states): nothing can follow from it but the same stop.
  return next > q - 2 || !holds_zero_or_two(x, q, offset);
}

// Reads name into x; true when the whole record came and describes a sound state.
// Bytes beyond the record are not looked at.
bool read_record(const char* name, unsigned* x, int q, bool* opened) {
  FILE* f = fopen(name, "rb");
  *opened = f != nullptr;
  if (!f) return false;
  const size_t bytes = record_bytes(q);
  const size_t got = fread(x, 1, bytes, f);
  fclose(f);
  if (got != bytes) return false;
  const int N = record_words(q);
  const int summed = static_cast<int>(bytes - sizeof(unsigned));
  return checkpoint_checksum(x, summed) == x[N + ckpt_checksum] && sound_state(x, q);
}

// Writes the whole record; false when any of it may be missing from the file.
bool write_record(FILE* f, const unsigned* x, int q) {
  const size_t bytes = record_bytes(q);
  const bool written = fwrite(x, 1, bytes, f) == bytes;
  return (fclose(f) == 0) && written;
}

// Whether name holds a record the reader would resume from.
bool sound_file(const char* name, int q) {
  unsigned* x = static_cast<unsigned*>(malloc(record_bytes(q)));
  if (!x) return true;  // cannot tell: rotate as usual
  bool opened = false;
  const bool sound = read_record(name, x, q, &opened);
  free(x);
  return sound;
}

bool file_exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}

void write_saved_copy(const unsigned* x, int q, uint64_t res64) {
  const char* folder = settings.save_folder.text;
  const int N = record_words(q);
  const int iteration = static_cast<int>(x[N + ckpt_next_iteration]) - 1;
  char copy_name[save_name_size];
  char marker_name[save_name_size];
  const int copy_length = snprintf(copy_name, sizeof copy_name, "%s/s%d.%d.%016llx.cls", folder, q, iteration,
                                   static_cast<unsigned long long>(res64));
  const int marker_length = snprintf(marker_name, sizeof marker_name, "%s/%s", folder, ".empty.txt");
  // A cut name would put the copy somewhere else; the buffers hold any setting, so this
  // only guards against a folder text without its terminator.
  if (copy_length < 0 || copy_length >= save_name_size || marker_length < 0 || marker_length >= save_name_size) {
    return;
  }

  if (FILE* marker = fopen(marker_name, "r")) {
    fclose(marker);
  } else {
    if (mkdir(folder, 0777) != 0) fprintf(stderr, "mkdir: cannot create directory `%s': File exists\n", folder);
    if (FILE* created = fopen(marker_name, "w")) fclose(created);
  }

  if (FILE* copy = fopen(copy_name, "wb")) write_record(copy, x, q);
}

}  // namespace

uint32_t checkpoint_checksum(const void* data, int length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t r = 0;
  for (int i = 0; i < length; ++i) r = (r << 8) ^ crc_table[(r >> 24) ^ p[i]];
  return r;
}

unsigned* read_checkpoint(int q) {
  unsigned* x = static_cast<unsigned*>(malloc(record_bytes(q)));
  if (!x) {
    fprintf(stderr, "Couldn't allocate the checkpoint record of M%d.\n", q);
    exit(2);
  }
  make_fresh(x, q);
  if (settings.self_test_mode >= 0) return x;

  char current[32], previous[32];
  snprintf(current, sizeof current, "c%d", q);
  snprintf(previous, sizeof previous, "t%d", q);

  bool current_opened = false;
  if (read_record(current, x, q, &current_opened)) return x;
  if (current_opened) fprintf(stderr, "\nThe checkpoint appears to be corrupt. Trying the backup file.\n");

  bool previous_opened = false;
  if (read_record(previous, x, q, &previous_opened)) return x;
  // Without a backup a damaged current file leaves nothing to resume: start afresh.
  if (previous_opened) fprintf(stderr, "\nThe backup appears to be corrupt. Restarting test.\n");
  make_fresh(x, q);
  return x;
}

void write_checkpoint(unsigned* x_packed, int q, uint64_t res64) {
  const int N = record_words(q);
  char current[32], previous[32];
  snprintf(current, sizeof current, "c%d", q);
  snprintf(previous, sizeof previous, "t%d", q);

  // Without a current file the backup is the only state on disk: it stays until a new
  // current file replaces it at the next rotation. A current file left short or damaged
  // (a crash during its write) must not take the place of a sound backup either.
  if (file_exists(current)) {
    if (sound_file(current, q)) {
      remove(previous);
      rename(current, previous);
    } else {
      unlink(current);
    }
  }

  FILE* f = fopen(current, "wb");
  if (!f) {
    fprintf(stderr, "Couldn't write checkpoint.\n");
    return;
  }
  x_packed[N + ckpt_zero] = 0;
  x_packed[N + ckpt_checksum] = checkpoint_checksum(x_packed, static_cast<int>(record_bytes(q) - sizeof(unsigned)));
  if (!write_record(f, x_packed, q)) {
    // A short file must not be rotated into the backup's place over a sound one.
    remove(current);
    fprintf(stderr, "Couldn't write checkpoint.\n");
    return;
  }

  if (settings.save_all_checkpoints > 0) write_saved_copy(x_packed, q, res64);
}
