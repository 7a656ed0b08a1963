// The sanitizer builds end at their first report, with a status that says which kind it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <thread>

namespace {

// Exit statuses tell the kinds apart: 97 for a data race, 99 for a bad memory access, 98 for
// undefined behaviour, which is tested in the address branch.
TEST(SanitizerBuild, EachKindOfReportEndsWithItsOwnStatus) {
#if defined(__SANITIZE_THREAD__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The joins order each thread only against the parent, so the two increments stay
  // unsynchronised. Without a report the child leaves with 0, not 97.
  EXPECT_EXIT(
      {
        int shared = 0;
        std::thread one([&] { shared++; });
        std::thread two([&] { shared++; });
        one.join();
        two.join();
        _exit(0);
      },
      testing::ExitedWithCode(97), "data race");
#elif !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not a sanitizer build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The volatile target keeps the read of freed memory from being optimised away; a child that
  // runs off the block's end also fails the expectation.
  EXPECT_EXIT(
      {
        int* p = new int[4];
        delete[] p;
        volatile int gone = p[0];
        (void)gone;
      },
      testing::ExitedWithCode(99), "heap-use-after-free");
  EXPECT_EXIT(
      {
        volatile int big = INT_MAX;
        volatile int sum = big + 1;
        (void)sum;
      },
      testing::ExitedWithCode(98), "signed integer overflow");
  // 1e30 is far above INT_MAX, about 2.1e9. GCC's undefined group leaves this check out, so the
  // build must enable float-cast-overflow by name.
  EXPECT_EXIT(
      {
        volatile double huge = 1e30;
        volatile int cut = static_cast<int>(huge);
        (void)cut;
      },
      testing::ExitedWithCode(98), "outside the range");
#endif
}

}  // namespace
