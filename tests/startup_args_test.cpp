// Command-line parsing, FFT-length texts and the primality check.
#include <gmp.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "startup/settings.hpp"
#include "startup/startup.hpp"

namespace {

// Carries the five values that parse_args returns through pointers. Whatever else it reads lands
// in the global settings, so a check looks at both places.
struct Parsed {
  int exponent, start, end, passes, mode;
};

// The words are taken by value because the program name is put in front and parse_args gets
// writable pointers into the strings. The settings it fills stay in force until the next call
// resets them, so they must be checked before that.
Parsed parse(std::vector<std::string> words) {
  // As a fresh process starts: the two settings without an unset state hold their initial values.
  reset_settings();
  settings.threads[1] = 128;
  strcpy(settings.ini_file, "Prymora.ini");
  words.insert(words.begin(), "Prymora");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // The null entry closes argv as C promises to main, but the count passed on is words.size(),
  // which leaves it out. The pointers borrow from words, so words must not change from here on.
  argv.push_back(nullptr);
  // These starting values show through wherever no argument sets an output: the case without
  // arguments expects -1, 0, 0, 0, -1 back.
  Parsed p{-1, 0, 0, 0, -1};
  parse_args(static_cast<int>(words.size()), argv.data(), &p.exponent, &p.start, &p.end, &p.passes, &p.mode);
  return p;
}

// Brackets keep empty words and word borders visible in a failure trace: "-s" with an empty text
// becomes [-s][].
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + w + "]";
  return s;
}

struct AcceptedCase {
  std::vector<std::string> args;
  std::function<void(const Parsed&)> check;
};

TEST(ParseArgs, AcceptsEveryOptionAndBareArgument) {
  // One character below the 192 that OptionErrors in startup_e2e_test.cpp expects to be refused.
  const std::string long_name(191, 'w');
  const std::vector<AcceptedCase> cases = {
      {{}, [](const Parsed& p) {
         EXPECT_EQ(p.exponent, -1);
         EXPECT_EQ(p.start, 0);
         EXPECT_EQ(p.end, 0);
         EXPECT_EQ(p.passes, 0);
         EXPECT_EQ(p.mode, -1);
         EXPECT_EQ(settings.self_test_mode, -1);
         EXPECT_STREQ(settings.work_file, "");
         EXPECT_STREQ(settings.ini_file, "Prymora.ini");
         EXPECT_EQ(settings.threads[1], 128);
         EXPECT_FALSE(settings.save_folder.set);
       }},
      {{"-polite", "0"}, [](const Parsed&) {
         // Zero switches the flag off and leaves the value at 100, not 0. A positive number, as in
         // the next case, sets the flag and is stored itself.
         EXPECT_EQ(settings.polite_flag, 0);
         EXPECT_EQ(settings.polite_value, 100);
       }},
      {{"-polite", "5"}, [](const Parsed&) {
         EXPECT_EQ(settings.polite_flag, 1);
         EXPECT_EQ(settings.polite_value, 5);
       }},
      {{"-polite", "abc"}, [](const Parsed&) {
         // A text without digits reads as 0, so this ends exactly like "-polite 0".
         EXPECT_EQ(settings.polite_flag, 0);
         EXPECT_EQ(settings.polite_value, 100);
       }},
      {{"-r"}, [](const Parsed&) { EXPECT_EQ(settings.self_test_mode, 0); }},
      {{"-r", "1"}, [](const Parsed&) { EXPECT_EQ(settings.self_test_mode, 1); }},
      {{"-r", "-k"}, [](const Parsed&) {
         // The value of -r is optional, and a following option must not be swallowed as that
         // value: -k still takes effect.
         EXPECT_EQ(settings.self_test_mode, 0);
         EXPECT_EQ(settings.interactive, 1);
       }},
      {{"-r", "7500"}, [](const Parsed& p) {
         // A number after -r belongs to it whatever its size, so 7500 does not become the
         // exponent.
         EXPECT_EQ(settings.self_test_mode, 7500);
         EXPECT_EQ(p.exponent, -1);
       }},
      {{"-r", "names.txt"}, [](const Parsed&) {
         // The word is used up by -r although it holds no number: the mode falls back to 0 and no
         // work file is set.
         EXPECT_EQ(settings.self_test_mode, 0);
         EXPECT_STREQ(settings.work_file, "");
       }},
      {{"-k"}, [](const Parsed&) { EXPECT_EQ(settings.interactive, 1); }},
      {{"-d", "3"}, [](const Parsed&) { EXPECT_EQ(settings.device_number, 3); }},
      {{"-d", "12abc"}, [](const Parsed&) { EXPECT_EQ(settings.device_number, 12); }},
      {{"-d", " +7"}, [](const Parsed&) { EXPECT_EQ(settings.device_number, 7); }},
      {{"-d", "1", "-d", "2"}, [](const Parsed&) { EXPECT_EQ(settings.device_number, 2); }},
      {{"-i", "my.ini"}, [](const Parsed&) { EXPECT_STREQ(settings.ini_file, "my.ini"); }},
      {{"-e", "12"}, [](const Parsed&) { EXPECT_EQ(settings.error_limit, 12); }},
      {{"-info"}, [](const Parsed&) { EXPECT_EQ(settings.print_device_info, 1); }},
      {{"-cufftbench", "1", "2", "3"}, [](const Parsed& p) {
         EXPECT_EQ(p.start, 1);
         EXPECT_EQ(p.end, 2);
         EXPECT_EQ(p.passes, 3);
         EXPECT_EQ(p.mode, -1);
       }},
      {{"-threadbench", "1", "2", "3", "4"}, [](const Parsed& p) {
         EXPECT_EQ(p.start, 1);
         EXPECT_EQ(p.end, 2);
         EXPECT_EQ(p.passes, 3);
         EXPECT_EQ(p.mode, 4);
       }},
      {{"-memtest", "5", "6"}, [](const Parsed& p) {
         // Both words of -memtest land in start and end. The usage text calls the second one
         // passes, yet p.passes stays 0.
         EXPECT_EQ(p.start, 5);
         EXPECT_EQ(p.end, 6);
         EXPECT_EQ(p.passes, 0);
         EXPECT_EQ(p.mode, -1);
       }},
      // The three options share their values: a later one overwrites only what it sets.
      {{"-threadbench", "1", "2", "3", "4", "-memtest", "5", "6"}, [](const Parsed& p) {
         EXPECT_EQ(p.start, 5);
         EXPECT_EQ(p.end, 6);
         EXPECT_EQ(p.passes, 3);
         EXPECT_EQ(p.mode, 4);
       }},
      {{"-threads", "64", "32"}, [](const Parsed&) {
         EXPECT_EQ(settings.threads_from_cmdline, 0);
         EXPECT_EQ(settings.threads[0], 64);
         EXPECT_EQ(settings.threads[1], 32);
       }},
      {{"-c", "15"}, [](const Parsed&) { EXPECT_EQ(settings.checkpoint_iter, 15); }},
      {{"-x", "30"}, [](const Parsed&) { EXPECT_EQ(settings.report_iter, 30); }},
      {{"-f", "4K"}, [](const Parsed&) { EXPECT_EQ(settings.fft_length, 4096); }},
      {{"-s", "keep"}, [](const Parsed&) {
         EXPECT_EQ(settings.save_all_checkpoints, 1);
         EXPECT_TRUE(settings.save_folder.set);
         EXPECT_STREQ(settings.save_folder.text, "keep");
       }},
      {{"-s", ""}, [](const Parsed&) {
         // The set flag, not the text, tells an empty folder name from no -s at all, where the
         // first case expects false.
         EXPECT_TRUE(settings.save_folder.set);
         EXPECT_STREQ(settings.save_folder.text, "");
       }},
      {{"7500"}, [](const Parsed& p) { EXPECT_EQ(p.exponent, 7500); }},
      {{"7500abc"}, [](const Parsed& p) { EXPECT_EQ(p.exponent, 7500); }},
      {{"work2.txt"}, [](const Parsed& p) {
         // Digits inside the word do not count. Without a leading number it is a file name, and
         // the exponent keeps -1.
         EXPECT_EQ(p.exponent, -1);
         EXPECT_STREQ(settings.work_file, "work2.txt");
       }},
      {{long_name}, [long_name](const Parsed&) { EXPECT_EQ(settings.work_file, long_name); }},
      {{"-5"}, [](const Parsed& p) {
         // No option has this spelling, so it is treated as a bare argument, and its leading
         // number makes it an exponent rather than a file name.
         EXPECT_EQ(p.exponent, -5);
         EXPECT_STREQ(settings.work_file, "");
       }},
      {{"-abc"}, [](const Parsed&) { EXPECT_STREQ(settings.work_file, "-abc"); }},
      {{"-INFO"}, [](const Parsed&) {  // options are case-sensitive
         // An unknown option is no error by itself: it is taken as the work file name, and the
         // device-info setting keeps its unset -1.
         EXPECT_EQ(settings.print_device_info, -1);
         EXPECT_STREQ(settings.work_file, "-INFO");
       }},
      {{"99999999999"}, [](const Parsed& p) { EXPECT_EQ(p.exponent, INT_MAX); }},
      {{"-99999999999"}, [](const Parsed& p) { EXPECT_EQ(p.exponent, INT_MIN); }},
      {{"-e", "4294967296"}, [](const Parsed&) { EXPECT_EQ(settings.error_limit, INT_MAX); }},
      {{"-d", "2", "7500", "-k"}, [](const Parsed& p) {
         EXPECT_EQ(settings.device_number, 2);
         EXPECT_EQ(p.exponent, 7500);
         EXPECT_EQ(settings.interactive, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // Each check runs before the next parse resets the settings, so no case sees values left by
    // another.
    c.check(parse(c.args));
  }
}

TEST(ReadInt, SignsBlanksAndSaturation) {
  struct Case {
    const char* text;
    int value;
    int digits_end;  // offset where reading stopped; 0 when there were no digits
  };
  // For "  -17x" two blanks, the sign and two digits give offset 5. A sign or blanks without
  // digits after them count as nothing read, so "- 3" reports 0. Clamping goes by value, not by
  // length: 21 characters of mostly zeros still give 12, and a number too large is read to its
  // last digit.
  const Case cases[] = {
      {"42", 42, 2},           {"  -17x", -17, 5},       {"+8", 8, 2},
      {"", 0, 0},              {"abc", 0, 0},            {"-", 0, 0},
      {"+-3", 0, 0},           {"- 3", 0, 0},            {"2147483647", INT_MAX, 10},
      {"2147483648", INT_MAX, 10}, {"-2147483648", INT_MIN, 11}, {"-2147483649", INT_MIN, 11},
      {"000000000000000000012", 12, 21},
      {"123456789012345678901234567890", INT_MAX, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* stop = nullptr;
    EXPECT_EQ(read_int(c.text, &stop), c.value);
    EXPECT_EQ(stop - c.text, c.digits_end);
  }
}

TEST(ParseFftLength, ReadsSuffixes) {
  struct Case {
    const char* text;
    int length;
  };
  // K multiplies by 1024 and M by 1048576, so 2M is 2097152. Text after the suffix is ignored, and
  // a text without leading digits gives 0. 2047M and 2097151K are the largest whole M and K counts
  // that fit an int.
  const Case cases[] = {
      {"4096", 4096}, {"4K", 4096},       {"4k", 4096},       {"2M", 2097152}, {"2m", 2097152},
      {"4K5", 4096},  {"", 0},            {"K", 0},           {"M2", 0},       {"  8K", 8192},
      {"0", 0},       {"2047M", 2146435072}, {"2097151K", 2147482624}, {"2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_fft_length(c.text), c.length);
  }
}

TEST(ParseFftLengthDeathTest, RefusesOtherTexts) {
  // Blanks or other letters before the suffix, signs, and lengths beyond the int range.
  const char* texts[] = {"4X", "4 K", "-4K", "+4K", " ", "4096M", "2048M", "2147483648", "99999999999K"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The call runs in a child process, so its exit with status 2 does not end the test run. The
    // pattern is searched for in what the child writes to stderr.
    EXPECT_EXIT(parse_fft_length(text), testing::ExitedWithCode(2), "can't parse fft length \"");
  }
}

TEST(IsPrime, KnownValues) {
  struct Case {
    unsigned n;
    int prime;
  };
  // Squares of primes catch a divisor search that stops just short of the root. Near the top of
  // the range the root is close to 65536, where squaring a candidate can overflow: 65537 * 65537
  // wraps to 131073 in 32 bits.
  const Case cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 1}, {7, 1}, {9, 0}, {25, 0}, {49, 0},
      {7500, 0}, {7507, 1}, {65521, 1}, {65537, 1}, {4294836225u, 0} /* 65535^2 */,
      {4293001441u, 0} /* 65521^2 */, {4294049777u, 0} /* 65521 * 65537 */,
      {4294967295u, 0}, {2147483647u, 1}, {4294967291u, 1}, {4294967279u, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(is_prime(c.n), c.prime);
  }
}

TEST(IsPrime, AgreesWithGmp) {
  mpz_t z;
  mpz_init(z);
  auto gmp_prime = [&](unsigned n) {
    mpz_set_ui(z, n);
    // GMP answers 0 for composite, 1 for probably prime and 2 for surely prime; the last two are
    // folded into 1 because is_prime is compared for equality.
    return mpz_probab_prime_p(z, 30) != 0 ? 1 : 0;
  };
  for (unsigned n = 0; n < 20000; n++) ASSERT_EQ(is_prime(n), gmp_prime(n)) << n;
  // The fixed seed draws the same 3000 numbers on each run, so a mismatch can be reproduced.
  std::mt19937 rng(12345);
  for (int k = 0; k < 3000; k++) {
    unsigned n = static_cast<unsigned>(rng());
    ASSERT_EQ(is_prime(n), gmp_prime(n)) << n;
  }
  // Covers the top 2000 values of unsigned. Counting down avoids an upward loop whose counter
  // would wrap to 0 after the largest value.
  for (unsigned n = 4294967295u; n > 4294967295u - 2000; n--) ASSERT_EQ(is_prime(n), gmp_prime(n)) << n;
  mpz_clear(z);
}

TEST(NextPrimeExponent, StartsFromTheOddNeighbour) {
  EXPECT_EQ(next_prime_exponent(7500), 7507);
  EXPECT_EQ(next_prime_exponent(7507), 7507);
  // An even start moves up to its odd neighbour, so the search begins at 7509 and ends at 7517. A
  // start that is already prime, like 7507 above, is returned unchanged.
  EXPECT_EQ(next_prime_exponent(7508), 7517);
  EXPECT_EQ(next_prime_exponent(9), 11);
  // The odd neighbour is INT_MAX, itself a prime, so the search must stop there: another step
  // would overflow int.
  EXPECT_EQ(next_prime_exponent(2147483646), 2147483647);
  EXPECT_EQ(next_prime_exponent(2147483600), 2147483629);
}

}  // namespace
