// Test entry point. ctest runs many test processes at once, so each one gets few
// threads that sleep rather than spin when idle, and FFTW plans that are estimated
// rather than measured: measuring many plans on a busy machine costs far more than
// the transforms the tests run. The OpenMP runtime reads its settings when it loads,
// so the process starts itself again once they are in the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (!getenv("PRYMORA_TEST_ENVIRONMENT")) {
    setenv("PRYMORA_TEST_ENVIRONMENT", "1", 1);
    setenv("OMP_NUM_THREADS", "4", 0);
    setenv("OMP_WAIT_POLICY", "passive", 0);
    setenv("PRYMORA_FFTW_PLANNER", "estimate", 0);
    execv("/proc/self/exe", argv);  // on failure, run as we are
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
