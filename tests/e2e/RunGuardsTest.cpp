// What guards a run of the simulated program against its surroundings: a
// standard stream it was started without, a signal that asks it to stop, a
// second run on the same machine.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "SimulatedMachine.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");
const std::string kPrompt = "<Press any key to continue>\r";
constexpr char kWatchdog[] = "/proc/sys/kernel/watchdog";

// The data extents of a file with their offsets: dev/mem is a sparse file
// of 4 GiB.
std::string DataExtents(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string extents;
  off_t at = 0;
  while (fd >= 0 && (at = lseek(fd, at, SEEK_DATA)) >= 0) {
    const off_t end = lseek(fd, at, SEEK_HOLE);
    std::string bytes(static_cast<size_t>(end - at), '\0');
    if (pread(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) {
      bytes = "unreadable";
    }
    // Appended piece by piece: GCC 12 sees a false overlap in a chain of
    // string additions at -O3.
    extents += '@';
    extents += std::to_string(at);
    extents += ':';
    extents += bytes;
    at = end;
  }
  if (fd >= 0) {
    close(fd);
  }
  return extents;
}

class RunGuardsTest : public SimulatedMachineTest {
 protected:
  // Waits up to ten seconds for a running child's trace to end with line.
  bool WaitForLastTraceLine(const std::string& line) const {
    for (int tries = 0; tries < 1000; tries++) {
      const std::vector<std::string> trace = Trace();
      if (!trace.empty() && trace.back() == line) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }

  // Every file of the machine but its trace, by path.
  std::map<std::string, std::string> MachineFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Machine)) {
      if (entry.is_regular_file() && entry.path().filename() != "trace.log") {
        files[entry.path().string().substr(Machine.size())] = DataExtents(entry.path().string());
      }
    }
    return files;
  }

  void ClearTrace() const { unlink((Machine + "/trace.log").c_str()); }

  ChildOptions OnMachine(ChildOptions options = {}) const {
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    return options;
  }
};

// A descriptor the program was started without would otherwise be the first
// file it opens (the machine's memory or flash): keys read from it, console
// or log text written into it.
TEST_F(RunGuardsTest, ClosedStandardDescriptorIsNotTakenByAFileOfTheRun) {
  // The usage screen and report on standard output, the log on standard
  // error, a key read at the pause prompt.
  const std::vector<std::string> words = {"/zz", "/loglvl:2"};
  const ChildResult reference = Run(words);
  ASSERT_EQ(reference.ExitStatus, 1);
  ASSERT_NE(reference.Stdout.find(kPausePrompt), std::string::npos);
  ASSERT_NE(reference.Stderr, "");
  const std::map<std::string, std::string> files = MachineFiles();
  const std::vector<std::string> actions = Actions();

  for (int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(closed);
    ClearTrace();
    ChildOptions options;
    options.Closed = {closed};
    const ChildResult result = Run(words, options);
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(result.Stdout, closed == STDOUT_FILENO ? "" : reference.Stdout);
    EXPECT_TRUE(MachineFiles() == files) << "a file of the machine changed";
    // The key at the pause prompt is the end of input again.
    EXPECT_EQ(Actions(), actions);
  }
}

// A stop signal at the pause prompt: the wait ends, and the run goes on
// through its exit path with its own status.
TEST_F(RunGuardsTest, StopSignalAtThePausePromptEndsTheRunThroughItsExitPath) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    ClearTrace();
    RunningChild child(KIV_PROGRAM_PATH, {"rom.bin", "/zz"}, OnMachine());
    ASSERT_TRUE(child.WaitForStdout(kPrompt));
    ASSERT_EQ(Read(kWatchdog), "0\n");
    child.Signal(signal);
    const ChildResult result = child.Finish();
    EXPECT_EQ(result.ExitStatus, 1);
    const std::string tail = "1 - Error: Unknown command.\n" + kPausePrompt;
    ASSERT_GE(result.Stdout.size(), tail.size()) << result.Stdout;
    EXPECT_EQ(result.Stdout.substr(result.Stdout.size() - tail.size()), tail);
    EXPECT_EQ(Read(kWatchdog), "1\n");
    const std::vector<std::string> actions = Actions();
    const auto stopped =
        std::find(actions.begin(), actions.end(), "key wait stopped by signal " + std::to_string(signal));
    ASSERT_NE(stopped, actions.end());
    std::vector<std::string> exitLines = BufferGivenBack();
    exitLines.insert(exitLines.end(), {"write /proc/sys/kernel/watchdog \"1\\n\"", "sync", "exit 1"});
    EXPECT_EQ(std::vector<std::string>(stopped + 1, actions.end()), exitLines);
  }
}

// The first run waits at its pause prompt: a second one on the machine is
// refused before it touches anything of the platform; once the first has
// ended, the next run goes ahead.
TEST_F(RunGuardsTest, SecondRunIsRefusedWhileTheFirstRuns) {
  RunningChild first(KIV_PROGRAM_PATH, {"rom.bin", "/zz"}, OnMachine());
  ASSERT_TRUE(first.WaitForStdout(kPrompt));
  // The prompt is on the screen before the run's buffered trace reaches the
  // file: the simulator writes it out as the key wait begins, after the
  // firmware requests every run makes and platform mode detection's last
  // look at the DSDT.
  ASSERT_TRUE(WaitForLastTraceLine("open r /sys/firmware/acpi/tables/DSDT"));
  const size_t firstLines = Trace().size();

  const ChildResult second = Run({});
  EXPECT_EQ(second.ExitStatus, 97);
  EXPECT_EQ(second.Stdout, "61 - Error: A program instance is already running.\n" + kPausePrompt);
  const std::vector<std::string> trace = Trace();
  ASSERT_GT(trace.size(), firstLines);
  const std::vector<std::string> secondLines(trace.begin() + static_cast<long>(firstLines) + 1, trace.end());
  // The Secure Boot state is read before start-up; then only the lock.
  EXPECT_EQ(secondLines, (std::vector<std::string>{
                             "open r /sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                             "open rw,create /run/movrane.lock",
                             "lock /run/movrane.lock: EAGAIN",
                             "key end",
                             "exit 97",
                         }));
  EXPECT_EQ(Read(kWatchdog), "0\n");

  EXPECT_EQ(first.Finish().ExitStatus, 1);
  EXPECT_EQ(Read(kWatchdog), "1\n");
  ClearTrace();
  const ChildResult next = Run({});
  EXPECT_EQ(next.ExitStatus, 0);
  EXPECT_EQ(Actions().front(), "lock /run/movrane.lock");
}

}  // namespace
