// The program's start-up from the outside: usage, version, option errors, the order in
// which the modes are chosen, device selection and the device listing.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpu.hpp"
#include "tests/support/run.hpp"

namespace {

// Starts stderr in the runs below that get past option parsing in a directory without an ini file.
// The text of the mode reached follows it.
const std::string no_ini = "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n";
// With no work file the work-file loop ends at once.
const std::string no_work_file = "Can't open workfile worktodo.txt\n\n";
const std::string work_file_w = "Can't open workfile w\n\n";  // WorkFile=w

// Brackets show where each argument begins and ends in a failure trace, even when it contains a
// blank, as "4 K" does.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + w + "]";
  return s;
}

TEST(StartupE2E, UsageText) {
  TempDir dir;
  RunResult r = run_prymora({"-h"}, dir.path());
  EXPECT_EQ(r.status, 2);
  // The usage text goes to stderr, and stdout gets just the newline printed at start.
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err,
            "$ Prymora -h|-v\n\n"
            "$ Prymora [-d device_number] [-info] [-i inifile] [-threads t1 t2] [-c checkpoint_iteration] "
            "[-f fft_length] [-s folder] [-polite iteration] [-k] exponent|input_filename\n\n"
            "$ Prymora [-d device_number] [-info] [-i inifile] [-threads t1 t2] -r [0|1]\n\n"
            "$ Prymora [-d device_number] -cufftbench start end passes (see prymora.ini)\n\n"
            "$ Prymora [-d device_number] -threadbench start end passes mode (see prymora.ini)\n\n"
            "$ Prymora [-d device_number] -memtest size passes (see prymora.ini)\n\n"
            "                       -h          print this help message\n"
            "                       -v          print version number\n"
            "                       -info       print device information\n"
            "                       -i          set .ini file name (default = \"Prymora.ini\")\n"
            "                       -threads    set threads numbers (eg -threads 256 128)\n"
            "                       -f          set fft length (if round off error then exit)\n"
            "                       -s          save all checkpoint files\n"
            "                       -polite     GPU is polite every n iterations (default -polite 0) "
            "(-polite 0 = GPU aggressive)\n"
            "                       -r          exec residue test.\n"
            "                       -k          enable keys (see Prymora.ini for details.)\n\n");
  // Asking for help must leave no file behind in the working directory.
  EXPECT_TRUE(dir.list().empty());
}

TEST(StartupE2E, VersionLine) {
  TempDir dir;
  // The first of the two options decides: -v prints its line and ends the program before -h is
  // acted on. Unlike the usage text, the version goes to stdout.
  RunResult r = run_prymora({"-v", "-h"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "\nPrymora v2.06\n\n");
  EXPECT_EQ(r.err, "");
}

// A refused option ends the process, so these cases run the real program instead of calling
// parse_args as the accepted ones do.
TEST(StartupE2E, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // One character more than the longest name that AcceptsEveryOptionAndBareArgument takes.
  const std::string long_text(192, 'n');
  // The rows cover missing, negative, unreadable and overlong values. "-c abc" fails like "-c 0",
  // as a text without digits reads as 0. A second bare argument is refused in every mix of number
  // and file name, and -5 counts as the first one in "-5 7500".
  const std::vector<Case> cases = {
      {{"-polite"}, "can't parse -polite option\n\n"},
      {{"-polite", "-1"}, "can't parse -polite option\n\n"},
      {{"-d"}, "can't parse -d option\n\n"},
      {{"-d", "-1"}, "can't parse -d option\n\n"},
      {{"-i"}, "can't parse -i option\n\n"},
      {{"-i", long_text}, "can't parse -i option\n\n"},
      {{"-e", "-3"}, "can't parse -e option\n\n"},
      {{"-cufftbench", "1", "2"}, "can't parse -cufftbench option\n\n"},
      {{"-cufftbench", "1", "-2", "3"}, "can't parse -cufftbench option\n\n"},
      {{"-threadbench", "1", "2", "3"}, "can't parse -threadbench option\n\n"},
      {{"-threadbench", "1", "2", "3", "-4"}, "can't parse -threadbench option\n\n"},
      {{"-memtest", "1"}, "can't parse -memtest option\n\n"},
      {{"-threads", "256"}, "can't parse -threads option\n\n"},
      {{"-threads", "256", "-128"}, "can't parse -threads option\n\n"},
      {{"-c", "0"}, "can't parse -c option\n\n"},
      {{"-c", "abc"}, "can't parse -c option\n\n"},
      {{"-c"}, "can't parse -c option\n\n"},
      {{"-x", "abc"}, "can't parse -x option\n\n"},
      {{"-x", "-100"}, "can't parse -x option\n\n"},
      {{"-f"}, "can't parse -f option\n\n"},
      {{"-f", "4X"}, "can't parse fft length \"4X\"\n\n"},
      {{"-f", "4 K"}, "can't parse fft length \"4 K\"\n\n"},
      {{"-f", "4096M"}, "can't parse fft length \"4096M\"\n\n"},
      {{"-s"}, "can't parse -s option\n\n"},
      {{"-s", long_text}, "can't parse -s option\n\n"},
      {{"7500", "7501"}, "can't parse options\n\n"},
      {{"a.txt", "b.txt"}, "can't parse options\n\n"},
      {{"7500", "a.txt"}, "can't parse options\n\n"},
      {{"a.txt", "7500"}, "can't parse options\n\n"},
      {{"-5", "7500"}, "can't parse options\n\n"},
      {{long_text}, "can't parse options\n\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    RunResult r = run_prymora(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n");
    // The message stands alone, without the ini warning, although the directory has no ini file:
    // arguments are refused before the ini file is looked for.
    EXPECT_EQ(r.err, c.message);
  }
}

// Which mode runs, told by the first thing each one prints.
TEST(StartupE2E, ModeDispatchOrder) {
  struct Case {
    std::vector<std::string> args;
    // What stderr must hold after the ini warning.
    std::string reached;
  };
  // A zero in the second value keeps -memtest and -cufftbench from being chosen, so control falls
  // through: to the work file without an exponent, or to the exponent check when 7499 is given. A
  // negative exponent such as -5 does not select a single test either, and the run ends at the
  // default work file.
  const std::vector<Case> cases = {
      {{}, no_work_file},
      // the self-test rows: ModeDispatchSelfTestFirst
      // the benchmark and memory-test rows: BenchDispatchE2E
      {{"-memtest", "10", "0"}, no_work_file},
      {{"-cufftbench", "10", "0", "0"}, no_work_file},
      {{"-memtest", "10", "0", "7499"}, "Warning: exponents < 7500 are not supported!\n"},
      {{"-f", "1000", "7507"},
       "Warning: FFT length 1000 is invalid, it must be a multiple of 1024. See Prymora.ini for more details "
       "about good lengths.\n"},
      {{"-5"}, no_work_file},
      {{"my-work.txt"}, "Can't open workfile my-work.txt\n\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    RunResult r = run_prymora(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n");
    // Comparing the whole of stderr also proves that no other mode wrote there first.
    EXPECT_EQ(r.err, no_ini + c.reached);
  }
}

// -r wins over every other mode; its value picks the sub-table by its first exponent.
TEST(StartupE2E, ModeDispatchSelfTestFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string first_exponent;
  };
  // The first exponent tells the tables apart: 86243 for mode 0, which is also the default, and
  // 22133 for mode 1. The other modes and the exponent 7500 are given along with -r to show that
  // they do not get their turn.
  const std::vector<Case> cases = {
      {{"-r"}, "86243"},
      {{"-threadbench", "1", "2", "3", "4", "-cufftbench", "5", "6", "7", "-r", "0"}, "86243"},
      {{"-memtest", "5", "6", "-r", "1", "7500"}, "22133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // A new directory for each case keeps files of a killed run away from the next one.
    TempDir dir;
    // The self test is not run to its end. Process lets the test wait for the first line of output
    // and then stop the program.
    Process p(prymora_binary(), c.args, dir.path());
    EXPECT_TRUE(p.wait_for_output("Starting self test M", 60));
    p.signal(SIGKILL);
    // Output written before the kill is still in the capture file. The status is not checked,
    // since it would only report the signal.
    RunResult r = p.finish();
    // The line about threads may or may not appear, so it is optional in the pattern. As a dot
    // does not match a newline, the group can cover one line at most.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\n(Using threads: .*\n)?Starting self test M" +
                                                    c.first_exponent + " fft length = ")))
        << r.out;
  }
}

TEST(StartupE2E, IniFileIsFoundAndItsNoticesPrinted) {
  TempDir dir;
  // 30000 lies between the permitted values 20000 and 50000 and goes to the nearer one. The work
  // file name w does not exist in the directory, so the run ends right after the notice.
  dir.write("Prymora.ini", "WorkFile=w\nResultsFile=r\nOutputString=o\nOutputHeader=h\nCheckpointIterations=30000\n");
  RunResult r = run_prymora({}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "\nCheckpointIterations = 30000 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 20000.\n");
  // No ini warning comes before this text, which shows that the file was found.
  EXPECT_EQ(r.err, work_file_w);
  // Another name through -i: the notice still names Prymora.ini.
  dir.write("other.ini", "WorkFile=w\nResultsFile=r\nOutputString=o\nOutputHeader=h\nErrorIterations=150\n");
  // Prymora.ini is still in the directory. If -i were ignored, the notice about
  // CheckpointIterations would appear again instead of the one about ErrorIterations. 150 is
  // midway between 100 and 200 and is expected to go up.
  r = run_prymora({"-i", "other.ini"}, dir.path());
  EXPECT_EQ(r.out,
            "\nErrorIterations = 150 from Prymora.ini must have the form k*10^m for k = 1, 2, or 5.\n"
            "Changing to 200.\n");
  EXPECT_EQ(r.err, work_file_w);
}

TEST(StartupE2E, NoDeviceOrDeviceNumberTooHigh) {
  const std::string no_device =
      "\ndevice_number >=  device_count ... exiting\n"
      "(If you didn't select a device this is probably a driver problem)\n\n";
  TempDir dir;
  // The environment variable makes the device count call fail in the child. The outcome must be
  // the same text as for a device number that is too high.
  RunResult r = run_prymora({"-info"}, dir.path(), {{"PRYMORA_FAULTS", "device_count=1"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, no_device);
  EXPECT_EQ(r.err, no_ini);
  // Numbers start at 0, so 1 is already too high here, while the last run of this test gets past
  // the check with 0.
  r = run_prymora({"-d", "1", "-info"}, dir.path());
  EXPECT_EQ(r.status, 2);
  // Nothing of the listing appears despite -info, as the device number is checked first.
  EXPECT_EQ(r.out, no_device);
  EXPECT_EQ(r.err, no_ini);
  // The number from the ini file goes through the same check as the one from -d.
  dir.write("Prymora.ini", "DeviceNumber=1\nWorkFile=w\nResultsFile=r\nOutputString=o\nOutputHeader=h\n");
  r = run_prymora({}, dir.path());
  EXPECT_EQ(r.out, no_device);
  r = run_prymora({"-d", "0"}, dir.path());  // the command line wins over the ini file
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, work_file_w);
}

TEST(StartupE2E, CapabilityRefusalOnTheHostBuild) {
  const std::string card_line = "See https://developer.nvidia.com/cuda-gpus for a list of cards\n\n";
  TempDir dir;
  // Capability 1.1 is below the required 1.3. Both -info and -r are given to show that the refusal
  // comes before the listing and the self test: the exact match on stdout leaves no room for
  // output of either.
  RunResult r = run_prymora({"-info", "-r"}, dir.path(), {{"PRYMORA_FAULTS", "cc=1.1"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "\nA GPU with compute capability >= 1.3 is required for double precision arithmetic\n\n" + card_line);
  EXPECT_EQ(r.err, no_ini);
  // The host build names no toolkit, so 1.3 and 2.0 pass.
  for (const char* cc : {"cc=1.3", "cc=2.0"}) {
    SCOPED_TRACE(cc);
    r = run_prymora({}, dir.path(), {{"PRYMORA_FAULTS", cc}});
    EXPECT_EQ(r.out, "\n");
    // Getting as far as the work file shows that the capability was accepted.
    EXPECT_EQ(r.err, no_ini + no_work_file);
  }
}

TEST(StartupE2E, BlockingSyncFlagRefused) {
  TempDir dir;
  RunResult r = run_prymora({"-info"}, dir.path(), {{"PRYMORA_FAULTS", "set_flags=1"}});
  // Only the low eight bits of an exit status reach the parent, so -1 arrives as 255 and differs
  // from the 2 of the other refusals.
  EXPECT_EQ(r.status, 255);  // exit(-1)
  EXPECT_EQ(r.out, "\n");
  // Process id, error number and error text vary, so only their shape is checked. no_ini becomes
  // part of the pattern: its dots act as wildcards, which still match, but brackets or a plus sign
  // added to that text would need escaping.
  std::regex report(no_ini + "Prymora\\(\\d+\\) : cudaSafeCall\\(\\) Runtime API error \\d+: [^\n]+\\.\n");
  EXPECT_TRUE(std::regex_match(r.err, report)) << r.err;
}

TEST(StartupE2E, BannerAndDeviceListing) {
  TempDir dir;
  RunResult r = run_prymora({"-info"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, no_ini + no_work_file);

  cudaDeviceProp p;
  // An assertion, because the expected lines below are built from p, which holds nothing usable if
  // this call fails.
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  int mem_clock = 0, overlap = 0;
  // CUDA reports this clock in kHz; the listing shows MHz, hence the division by 1000 below.
  cudaDeviceGetAttribute(&mem_clock, cudaDevAttrMemoryClockRate, 0);
  cudaDeviceGetAttribute(&overlap, cudaDevAttrGpuOverlap, 0);
  // Generic, because the properties mix int with wider size types.
  auto num = [](auto v) { return std::to_string(v); };
  // The CPU clock may move between two readings, so that one line is checked by its shape.
  const std::vector<std::string> expected = {
      "",
      "@banner",
      "",
      "binary compiled for CUDA   0.0",
      "CUDA runtime version       0.0",
      "CUDA driver version        0.0",
      "",
      "---------------- DEVICE 0 ----------------",
      std::string("Device Name               ") + p.name,
      std::string("ECC Support?              ") + (p.ECCEnabled ? "Enabled" : "Disabled"),
      "Compatibility             " + num(p.major) + "." + num(p.minor),
      "@clock",
      "memClockRate (MHz)        " + num(mem_clock / 1000),
      "totalGlobalMem            " + num(p.totalGlobalMem),
      "totalConstMem             " + num(p.totalConstMem),
      "l2CacheSize               " + num(p.l2CacheSize),
      "sharedMemPerBlock         " + num(p.sharedMemPerBlock),
      "regsPerBlock              " + num(p.regsPerBlock),
      "warpSize                  " + num(p.warpSize),
      "memPitch                  " + num(p.memPitch),
      "maxThreadsPerBlock        " + num(p.maxThreadsPerBlock),
      "maxThreadsPerMP           " + num(p.maxThreadsPerMultiProcessor),
      "multiProcessorCount       " + num(p.multiProcessorCount),
      "maxThreadsDim[3]          " + num(p.maxThreadsDim[0]) + "," + num(p.maxThreadsDim[1]) + "," +
          num(p.maxThreadsDim[2]),
      "maxGridSize[3]            " + num(p.maxGridSize[0]) + "," + num(p.maxGridSize[1]) + "," +
          num(p.maxGridSize[2]),
      "textureAlignment          " + num(p.textureAlignment),
      "deviceOverlap             " + num(overlap),
      "pciDeviceID               " + num(p.pciDeviceID),
      "pciBusID                  " + num(p.pciBusID),
      "",
  };
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline gives the same last line whether or not a newline ends it, so the final newline is
  // checked on the raw text.
  ASSERT_EQ(r.out.back(), '\n');
  // The loop below indexes expected by line number, so a different count has to stop the test
  // here.
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  // Date and time have the form of __DATE__ and __TIME__, where a one-digit day is padded with a
  // blank; that is why the day may start with a blank.
  const std::regex banner(R"(Prymora v2\.06 64-bit build, compiled [A-Z][a-z]{2} [ 1-3][0-9] \d{4} @ \d\d:\d\d:\d\d)");
  const std::regex clock(R"(clockRate \(MHz\)           \d+)");
  for (size_t k = 0; k < lines.size(); k++) {
    SCOPED_TRACE(k);
    // The entries starting with @ are not texts but marks for lines that differ between builds or
    // readings, which are matched against a pattern.
    if (expected[k] == "@banner") {
      EXPECT_TRUE(std::regex_match(lines[k], banner)) << lines[k];
    } else if (expected[k] == "@clock") {
      EXPECT_TRUE(std::regex_match(lines[k], clock)) << lines[k];
    } else {
      EXPECT_EQ(lines[k], expected[k]);
    }
  }
}

}  // namespace
