#pragma once
// Helpers of the benchmark and memory-test tests: output split into lines, the host
// device's name (the prefix of the per-device tables), a working folder for tests that
// run a mode in this process, and the line-by-line match of an output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpu.hpp"
#include "tests/support/run.hpp"

namespace bench_test {

inline const std::string no_ini =
    "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::string host_device_name() {
  cudaDeviceProp p;
  cudaGetDeviceProperties(&p, 0);
  return p.name;
}

inline std::string fft_table_name() { return host_device_name() + " fft.txt"; }
inline std::string threads_table_name() { return host_device_name() + " threads.txt"; }

// Each line of text matches the pattern at its place (ECMAScript regular expressions).
inline void expect_lines(const std::string& text, const std::vector<std::string>& patterns) {
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), patterns.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << "line " << i << ": \"" << lines[i] << "\" against " << patterns[i];
  }
}

// text as a regular expression that matches only itself.
inline std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// A pattern for a number printed with that many decimals (a time, masked).
inline std::string decimal(int places) { return "-?\\d+\\.\\d{" + std::to_string(places) + "}"; }

// Runs this process's work in a temporary folder of its own.
class InFolder : public testing::Test {
 protected:
  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
};

}  // namespace bench_test
