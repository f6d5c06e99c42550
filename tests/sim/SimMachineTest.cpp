// The machine's record, the trace and the flash, reaches its files by every
// way a simulated program ends, a SIGKILL that leaves no handler a chance
// among them: each case runs a child that records many lines, changes the
// flash through SMIs and then ends its way; the files are read once it is
// gone. A machine that holds its record (the benchmarks') writes it only at
// its flush.
#include "SimMachine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FlashRecords.h"
#include "MachineBuilder.h"
#include "SimFirmware.h"
#include "SimHost.h"
#include "SmiBuffer.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

constexpr u64 kBuffer = kDefaultRuntimeBuffer;
constexpr u64 kData = kBuffer + kFlashRequestDataOffset;
constexpr u32 kAt = 0x10000;
constexpr u32 kLength = 0x1000;
// Lines enough that a trace held in memory would have written some of them
// and kept the rest.
constexpr int kEvents = 20000;

u8 FirstByte(size_t i) { return static_cast<u8>(i * 7 + 3); }
u8 SecondByte(size_t i) { return static_cast<u8>(~(i * 13)); }

void Smi(u8 value) {
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ebx = static_cast<u32>(kBuffer);
  frame.Eax = value;
  SimPortOut(0xB2, 1, &frame);
}

void Request(u8 value, u8 (*byte)(size_t)) {
  if (byte != nullptr) {
    Bytes data(kLength);
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = byte(i);
    }
    SimWritePhysical(kData, data.data(), data.size());
  }
  const FlashBlockRequest request = {kData, kAt, kLength, 0x77};
  SimWritePhysical(kBuffer, &request, sizeof request);
  Smi(value);
}

// SMIs 1 to 4: enable, erase, write, a second write over the first.
constexpr size_t kSmis = 4;
void RecordAndFlash() {
  for (int i = 0; i < kEvents; i++) {
    SimTrace("event %d", i);
  }
  Smi(SMI_FLASH_ENABLE);
  Request(SMI_FLASH_ERASE, nullptr);
  Request(SMI_FLASH_WRITE, FirstByte);
  Request(SMI_FLASH_WRITE, SecondByte);
}

void FlushAndEndBySignal(int signal) {
  SimFlushMachine();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

struct Case {
  const char* Name;
  const char* PowerCut;  // after this SMI; null: none
  void (*Leave)();
  // The parent ends the child with SIGKILL once the record is complete:
  // it waits for a key for ever.
  bool WaitsForKey;
  unsigned AnsweredSmis;
  const char* LastLine;  // the trace's last line; null: not looked at
  // How the child ends, as Ending gives it; null for the fault, which a
  // sanitizer that takes it after the flush ends its own way.
  const char* End;
};

// How the child ended: "exit N" or "signal N".
std::string Ending(int status) {
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// Whether the trace holds every line the child recorded before its end.
bool RecordComplete(const std::vector<std::string>& lines, const Case& c) {
  std::vector<std::string> flash;
  size_t smis = 0;
  for (const std::string& line : lines) {
    if (line.rfind("flash ", 0) == 0) {
      flash.push_back(line);
    } else if (line.rfind("smi port=", 0) == 0) {
      smis++;
    }
  }
  const std::vector<std::string> answers = {"flash enable: done", "flash erase 0x10000+0x1000: done",
                                            "flash write 0x10000+0x1000: done", "flash write 0x10000+0x1000: done"};
  if (lines.size() < 1 + kEvents || lines[0] != "start syscall-guard off" || smis != kSmis ||
      flash != std::vector<std::string>(answers.begin(), answers.begin() + c.AnsweredSmis)) {
    return false;
  }
  for (int i = 0; i < kEvents; i++) {
    if (lines[1 + static_cast<size_t>(i)] != "event " + std::to_string(i)) {
      return false;
    }
  }
  return c.LastLine == nullptr || lines.back() == c.LastLine;
}

// Whether flash.bin holds what the answered SMIs programmed at kAt, and
// zeros elsewhere; without the power cut the second write cleared more bits.
bool FlashProgrammed(const std::string& path, unsigned answeredSmis) {
  const std::string flash = ReadFileText(path);
  if (flash.size() != 0x1000000u) {
    return false;
  }
  for (size_t i = 0; i < kLength; i++) {
    const u8 expected = answeredSmis == 4 ? FirstByte(i) & SecondByte(i) : FirstByte(i);
    if (static_cast<u8>(flash[kAt + i]) != expected) {
      return false;
    }
  }
  return flash.find_first_not_of('\0', kAt + kLength) == std::string::npos && flash.find_first_not_of('\0') == kAt;
}

TEST(SimMachine, EveryWayOutLeavesTheRecordComplete) {
  const Case cases[] = {
      {"the host's exit", nullptr, [] { kSimHostOperations.ExitProcess(7); }, false, 4, "exit 7", "exit 7"},
      {"abort", nullptr, [] { abort(); }, false, 4, nullptr, "signal 6"},
      {"the trap after an exit that came back", nullptr, [] { __builtin_trap(); }, false, 4, nullptr, "signal 4"},
      {"a fault", nullptr,
       [] {
         void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile u8*>(page) = 1;
       },
       false, 4, nullptr, nullptr},
      {"a signal handler that flushes", nullptr,
       [] {
         signal(SIGTERM, FlushAndEndBySignal);
         raise(SIGTERM);
       },
       false, 4, nullptr, "signal 15"},
      {"killed after the power cut", "3", [] { raise(SIGKILL); }, false, 3, "smi 4: power cut, ignored", "signal 9"},
      {"killed", nullptr, [] { raise(SIGKILL); }, false, 4, "flash write 0x10000+0x1000: done", "signal 9"},
      {"killed while waiting for a key", nullptr, [] { (void)kSimHostOperations.ReadKey(); }, true, 4, nullptr,
       "signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestDirectory machine;
    std::string error;
    ASSERT_TRUE(MakeDefaultMachine(machine.Path(), &error)) << error;
    if (c.PowerCut != nullptr) {
      ASSERT_TRUE(SetFirmwareSetting(machine.Path(), "power-cut", c.PowerCut));
    }
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(keys[0], STDIN_FILENO);
      if (!SimMachineOpen(machine.Path().c_str())) {
        _exit(99);
      }
      SimFlushMachineOnCrash();
      RecordAndFlash();
      c.Leave();
      _exit(98);
    }
    close(keys[0]);
    int status = 0;
    if (c.WaitsForKey) {
      // Bounded: a record that never comes fails below.
      const time_t deadline = time(nullptr) + 30;
      while (!RecordComplete(ReadFileLines(machine / "trace.log"), c) && time(nullptr) < deadline &&
             waitpid(child, &status, WNOHANG) == 0) {
        usleep(20000);
      }
      kill(child, SIGKILL);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(keys[1]);
    const std::string ending = Ending(status);
    if (c.End != nullptr) {
      EXPECT_EQ(ending, c.End);
    } else {
      EXPECT_TRUE(ending == "signal 11" || ending == "exit 1") << ending;
    }

    EXPECT_TRUE(RecordComplete(ReadFileLines(machine / "trace.log"), c)) << ending;
    EXPECT_TRUE(FlashProgrammed(machine / "flash.bin", c.AnsweredSmis));
  }
}

// A machine opened to hold its record writes nothing of it per request:
// the files are as they were until the close writes the whole record. (By
// default each request has reached them once it is answered: the case
// "killed" above.)
TEST(SimMachine, AHeldRecordReachesTheFilesOnlyAtTheClose) {
  TestDirectory machine;
  std::string error;
  ASSERT_TRUE(MakeDefaultMachine(machine.Path(), &error)) << error;
  ASSERT_TRUE(SimMachineOpen(machine.Path().c_str(), {.HoldRecord = true}));
  RecordAndFlash();
  EXPECT_EQ(ReadFileLines(machine / "trace.log").size(), 0u);
  EXPECT_EQ(ReadFileText(machine / "flash.bin").find_first_not_of('\0'), std::string::npos);
  SimMachineClose();
  const Case whole = {"", nullptr, nullptr, false, 4, "flash write 0x10000+0x1000: done", nullptr};
  EXPECT_TRUE(RecordComplete(ReadFileLines(machine / "trace.log"), whole));
  EXPECT_TRUE(FlashProgrammed(machine / "flash.bin", 4));
}

}  // namespace
