// The self-test: 10000 iterations of each exponent of a built-in table, compared with
// the residue stored beside it.
#include <cstdio>
#include <cstdlib>

#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "startup/device.hpp"
#include "startup/settings.hpp"

// Runs rows of a table of exponents and compares the low 64 bits of each final residue with the
// value stored beside the exponent. self_test picks a block of rows, self_test_rows walks it and
// prints the failure count, and test_exponent carries one row through set-up, the optional careful
// test, iterate, read-back and comparison. A round-off error that is too large sends the row back
// to set-up with a longer FFT, while a device failure ends the row after a reset. The steps share
// settings.fft_length, the engine's buffers and a SelfTestRun, so each start must be released
// before the next set-up. The two blocks lie end to end, so a new row has to go inside its own
// block and the bounds used by self_test must move with it.
SelfTestRow self_test_table[self_test_row_count] = {
    // sub-table 0 (-r 0)
    {86243, 0x23992ccd735a03d9ull},
    {132049, 0x4c52a92b54635f9eull},
    {216091, 0x30247786758b8792ull},
    {756839, 0x5d2cbe7cb24a109aull},
    {859433, 0x3c4ad525c2d0aed0ull},
    {1257787, 0x3f45bf9bea7213eaull},
    {1398269, 0xa4a6d2f0e34629dbull},
    {2976221, 0x2a7111b7f70fea2full},
    {3021377, 0x6387a70a85d46bafull},
    {6972593, 0x88f1d2640adb89e1ull},
    {13466917, 0x9fdc1f4092b15d69ull},
    {20996011, 0x5fc58920a821da11ull},
    {24036583, 0xcbdef38a0bdc4f00ull},
    {25964951, 0x62eb3ff0a5f6237cull},
    {30402457, 0x0b8600ef47e69d27ull},
    {32582657, 0x02751b7fcec76bb1ull},
    {37156667, 0x67ad7646a1fad514ull},
    {42643801, 0x8f90d78d5007bba7ull},
    {43112609, 0xe86891ebf6cd70c4ull},
    {57885161, 0x76c27556683cd84dull},
    // sub-table 1 (-r with any other value)
    {22133, 0xb3ed67a5d4be2a9full},
    {43633, 0xa3f3e669e061bfbeull},
    {85933, 0x474e01b06d9698f8ull},
    {169409, 0x3d32414583ac7d9aull},
    {190097, 0xf681a2a2ad0397fbull},
    {210739, 0x7e3b5a8b4e4c43a0ull},
    {292921, 0xade86fd9a4ad99f1ull},
    {333803, 0xe7311b6b953a609full},
    {374587, 0xdb4ca1fad1c3e276ull},
    {435571, 0xb6711834a5dd0ad1ull},
    {657719, 0xc56715170d6819efull},
    {738083, 0x2d6f637091a3ce6dull},
    {818239, 0xe63f1cc63af264cbull},
    {978041, 0xc049101d2a0f945bull},
    {1137271, 0x8e006ecd6719158full},
    {1216693, 0x847bbf5d0a077cadull},
    {1296011, 0xc5002ae321cc3055ull},
    {1414741, 0x7c6237b4f067d8caull},
    {1612249, 0xfd4c832d1dbf746full},
    {1927129, 0x155eb42707e90cd9ull},
    {2240863, 0xf5e629fcc1247e4aull},
    {2397383, 0xf58df7be5d73b369ull},
    {2553659, 0x0a9357c955a13ca5ull},
    {2865601, 0xdac4555e41809026ull},
    {3176779, 0x1a8ed18fa285f151ull},
    {3215629, 0x9e0c8eb95b15ae66ull},
    {3332107, 0x7a539a9b8060b0d8ull},
    {3564823, 0x820e428ad972cd86ull},
    {3797219, 0xa7223e4ecad04860ull},
    {3874583, 0xf60c0a837ec80a50ull},
    {3951977, 0xb5da72b662eb3652ull},
    {4415431, 0x31d58de3e1d79a85ull},
    {4723783, 0x89fac94192cc3becull},
    {5031737, 0x6371a0f4aef2af32ull},
    {5646379, 0xf03d3bbaa51fbe63ull},
    {6259537, 0x026805e6b4f1b0feull},
    {6336103, 0x0f0718d2da4aaad3ull},
    {6565633, 0x98d84929de4e6f63ull},
    {7024163, 0xc030210791a14e9cull},
    {7482053, 0xf54842c06ba7e3c4ull},
    {7634537, 0x24872a305faae4f8ull},
    {7786967, 0x060dfca872385f9bull},
    {8700169, 0x4f95b9afd65b3c7eull},
    {9914521, 0xc6ff39fd699d624cull},
    {11125619, 0x1484b22a17312da0ull},
    {12333809, 0xbd8435b83f062d6aull},
    {12484649, 0xd56aa903718b2353ull},
    {12936919, 0x1527f970ad3020bfull},
    {13840423, 0x002a2aa0b97306b7ull},
    {14742617, 0xf63addc70cde0addull},
    {15043099, 0xe52f5e2045a2db30ull},
    {15343429, 0x5eda3ab1816505b9ull},
    {16543493, 0x85ea99f94dc20a8bull},
    {17142793, 0x94edb737270e4ca7ull},
    {17217653, 0x3ec0aa4728b97ef3ull},
    {19535569, 0x708d03d1fe4c06f2ull},
    {21921901, 0x38651890258c09bbull},
    {22368691, 0xcc264d5bc61bc957ull},
    {24599717, 0x76e7ab92aca768abull},
    {25490893, 0x135f7e63e7357efbull},
    {27271147, 0xb1a47be0366530efull},
    {29640913, 0x4d51f44ffae1c913ull},
    {30232693, 0xcab02c7178561218ull},
    {32597297, 0xec15163c817fcfddull},
    {33778141, 0x9145db2f2080172eull},
    {38492887, 0x36efe22824adb35cull},
    {43194913, 0xf13bdac634316fa2ull},
    {47885689, 0x51a71b010cacfd92ull},
    {48471289, 0x5f504f82abefdd1cull},
    {50227213, 0x643739d94fe6789cull},
    {53735041, 0x653267115ab57688ull},
    {58404433, 0x6e4b3224349080c8ull},
    {59570449, 0x8d7c6550107a2d0aull},
    {64229677, 0x796701d5562dce22ull},
    {66556463, 0xe418b5d4fb5c7e45ull},
    {66847171, 0xc01ffc681dbb8966ull},
    {75846319, 0x626ab6b09b607ba9ull},
    {85111207, 0x14bb68062d100ebdull},
    {86845813, 0x88220ac98093b65cull},
    {95507747, 0xa92c24ad9b6655f1ull},
    {97454309, 0xd6d4b3b14c1b73d8ull},
    {105879517, 0x3310a4b03a18f4a8ull},
    {111056879, 0x59e95ddb73c59624ull},
    {115080019, 0x293d0b202c9e3c63ull},
    {117377567, 0xdf57cd5d866f1065ull},
    {118813021, 0x1cd6a8caef092277ull},
    {126558077, 0x40b1cf42af7f99a7ull},
    {131142761, 0x046ab21b10a27189ull},
    {131715607, 0x8fcfb36b868738ecull},
    {142017539, 0x801794367f35ccb6ull},
    {147162241, 0x72c8773764a260b0ull},
    {149447533, 0x24702427a0f5d673ull},
};

namespace {

// The stored residues belong to this count: changing it makes every row of the table mismatch.
constexpr int self_test_iterations = 10000;

// One run of the self-test: the error maximum carries over from exponent to exponent.
struct SelfTestRun {
  // Handed by pointer to each iteration; it is also the error printed on a row's result line.
  float max_err;
  // Rows that mismatched or ended without a residue; a row adds at most one, however many lengths
  // it tried.
  int bad;
};

// The host digits and flags of one start; the device buffers and plan too, unless a
// device reset has taken them.
void release(int* x_int, bool device_reset = false) {
  // The flags pointer is cleared because it is shared through engine, where a stale value could be
  // freed twice. x_int is the caller's own copy and must not be used after this call.
  free(engine.g_biglit_flags);
  engine.g_biglit_flags = nullptr;
  free(x_int);
  if (!device_reset) free_gpu_mem(1);
}

// How a run of iterations ended.
enum class Ran { through, longer_fft, residue_lost };

// Iterations from first to 10000; the error may ask for a longer FFT, and a failed
// transform or launch leaves nothing worth going on with.
Ran iterate(SelfTestRun& run, int q, int n, int first, int* offset) {
  // first is 1001 rather than 1 when a careful test has already done the first 1000 iterations.
  for (int j = first; j <= self_test_iterations; ++j) {
    // The last iteration is tested for first, since 10000 is also a multiple of 100 and would
    // otherwise get 2 instead of 1.
    const int flags = j == self_test_iterations ? 1 : j % 100 == 0 ? 2 : 0;
    const float err = ll_iteration_hook(q, n, j, offset, &run.max_err, flags);
    // Looked at before err, because after a failed call the error says nothing about the FFT
    // length.
    if (engine.residue_lost) return Ran::residue_lost;
    // Reached at j = 100, 200, ... 1000 only; later iterations leave the maximum to the hook.
    if (flags == 2 && j <= 1000) reset_err(&run.max_err, 0.75f);
    // Compared as double: the float nearest 0.4 is about 0.400000006, so an error of exactly 0.4f
    // already counts as too large.
    if (static_cast<double>(err) > 0.4) {
      settings.fft_length += 1;
      return Ran::longer_fft;
    }
  }
  return Ran::through;
}

// Each pass of the loop is one start at one FFT length. x_int lives for a single pass, while
// x_packed lives for the whole row, so every return must free it and the retry must not.
void test_exponent(SelfTestRun& run, const SelfTestRow& row) {
  const int q = row.exponent;
  // Keeps the previous row's index out of this row's set-up. It stands outside the loop so that a
  // raised index survives into the retry.
  settings.fft_length = 0;
  unsigned* x_packed = nullptr;
  for (;;) {
    if (!x_packed) x_packed = read_checkpoint(q);
    int n = 0, iter = 0, offset = 0;
    int* x_int = init_device_state(x_packed, q, &n, &iter, &offset, nullptr, nullptr, nullptr);
    if (!x_int) exit(2);
    // Saved because round_off_test and iterate both raise the setting before they report
    // longer_fft; the limit check below needs the index that really ran.
    const int index = settings.fft_length;  // the set-up left the chosen entry here
    printf("Starting self test M%d fft length = %dK\n", q, n / 1024);
    int t0[2];
    get_time_of_day(t0);

    Ran ran = Ran::through;
    if (settings.roundoff_test_flag) {
      // On 0 it has moved iter and offset forward by its 1000 iterations, so iterate goes on from
      // there; on 1 it has already raised the FFT index.
      const int careful = round_off_test(q, n, &iter, &offset);
      ran = careful == 0 ? Ran::through : careful == 1 ? Ran::longer_fft : Ran::residue_lost;
    }
    if (ran == Ran::through) {
      fflush(stdout);
      ran = iterate(run, q, n, iter, &offset);
    }
    if (ran == Ran::residue_lost) {
      // No residue to compare: the row fails, and the next one starts on a device reset
      // and selected again.
      printf("No residue for M%d: a call on the device failed.\n\n", q);
      fflush(stdout);
      cudaDeviceReset();
      init_device(0);
      release(x_int, true);
      free(x_packed);
      run.bad += 1;
      return;
    }
    if (ran == Ran::longer_fft) {
      release(x_int);
      fflush(stdout);
      // The set-up keeps the index within the lengths allowed for q: at the last of them a
      // restart would only run the same length again, without end.
      if (index >= engine.fft_max_index) {
        printf("No residue for M%d: the round off error is too large even at %dK, the largest fft length "
               "allowed for it.\n\n",
               q, n / 1024);
        fflush(stdout);
        settings.fft_length = index;  // the length it ran with, not one past the last
        run.bad += 1;
        free(x_packed);
        return;
      }
      continue;  // the same fresh record, one length further up
    }

    // Must come before release, which gives up the device buffer being read.
    cudaSafeCall(cudaMemcpy(x_int, engine.g_xint, sizeof(int) * static_cast<size_t>(n), cudaMemcpyDeviceToHost));
    // The digits are held shifted, so this needs the offset as the last iteration left it, not the
    // one from set-up.
    const uint64_t res = get_res64(x_int, q, n, offset);
    int t1[2];
    get_time_of_day(t1);
    const long long seconds = static_cast<long long>(t1[0]) - t0[0];
    // From {100 s, 900000 us} to {102 s, 100000 us}, seconds is 2 but us is 1200000: the line
    // shows 0:02 and 0.1200 ms/iter. The clock started before the careful test, so its time is
    // included.
    const long long us = seconds * 1000000 + t1[1] - t0[1];
    printf("Iteration %d ", self_test_iterations);
    printf("/ %d, 0x%016llx,", q, static_cast<unsigned long long>(res));
    printf(" %dK, %s", n / 1024, version_string);
    printf(", error = %5.5f, real: ", run.max_err);
    print_time(static_cast<unsigned>(seconds), nullptr, 0);
    printf(", %4.4f ms/iter\n", static_cast<double>(us) / 1000.0 / self_test_iterations);
    fflush(stdout);
    release(x_int);
    free(x_packed);

    if (res == row.residue) {
      printf("This residue is correct.\n\n");
    } else {
      printf("Expected residue [%016llx] does not match actual residue [%016llx]\n\n",
             static_cast<unsigned long long>(row.residue), static_cast<unsigned long long>(res));
      run.bad += 1;
    }
    fflush(stdout);
    return;
  }
}

}  // namespace

// Runs rows first up to but not including last; an empty range prints nothing. error_iter stays at
// 1 after the call.
void self_test_rows(int first, int last) {
  SelfTestRun run{0.25f, 0};
  settings.error_iter = 1;
  for (int r = first; r < last; ++r) test_exponent(run, self_test_table[r]);
  if (run.bad == 0) return;
  fprintf(stderr, "Error: There ");
  if (run.bad == 1) {
    fprintf(stderr, "was a bad selftest!\n");
  } else {
    fprintf(stderr, "were %d bad selftests!\n", run.bad);
  }
}

void self_test() {
  if (settings.self_test_mode == 0) {
    self_test_rows(0, self_test_second_table);
  } else {
    self_test_rows(self_test_second_table, self_test_row_count);
  }
}
