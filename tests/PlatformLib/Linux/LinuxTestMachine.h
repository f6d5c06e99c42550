// The Linux layer on a simulated machine made fresh for each test: the
// simulated host over a default machine directory, as a copy whose slots a
// test may replace to inject a failure.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "KivCore.h"
#include "MachineBuilder.h"
#include "OsServiceHub.h"
#include "SimHost.h"
#include "SimMachine.h"
#include "TempTree.h"

class LinuxMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine = MakeTempDirectory("kiv-machine");
    ASSERT_NE(Machine, "");
    std::string error;
    ASSERT_TRUE(MakeDefaultMachine(Machine, &error)) << error;
    ASSERT_TRUE(SimMachineOpen(Machine.c_str()));
    Host = kSimHostOperations;
    InstallHostOperations(&Host);
    InstallOsServices(&kLinuxOsServices);
    ResetCoreState();
  }

  void TearDown() override {
    ResetCoreState();
    InstallOsServices(nullptr);
    InstallHostOperations(nullptr);
    SimMachineClose();
    RemoveTree(Machine);
  }

  std::string HostPath(const std::string& path) const { return Machine + path; }

  bool Exists(const std::string& path) const { return PathExists(HostPath(path)); }

  // The file as the machine has it: what it holds in memory written first.
  std::string ReadText(const std::string& path) const {
    SimFlushMachine();
    return ReadFileText(HostPath(path));
  }

  Bytes ReadBytes(const std::string& path) const {
    SimFlushMachine();
    return ReadFileData(HostPath(path));
  }

  bool IsImmutable(const std::string& path) const {
    struct stat info;
    return stat(HostPath(path).c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0;
  }

  // The trace's lines, in order, the ones the machine still holds included.
  std::vector<std::string> Trace() const {
    SimFlushMachine();
    return ReadFileLines(HostPath("/trace.log"));
  }

  // The trace lines that begin with a prefix.
  std::vector<std::string> TraceOf(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Trace()) {
      if (line.rfind(prefix, 0) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  // The machine's /proc/cpuinfo as the kernel writes it, with its line of
  // address sizes (physical bits as given).
  void SetPhysicalAddressLine(const std::string& bits) const {
    const std::string text = "processor\t: 0\nflags\t\t: fpu pae\naddress sizes\t: " + bits +
                             " bits physical, 48 bits virtual\npower management:\n\n";
    ASSERT_TRUE(WriteMachineFile(Machine, "/proc/cpuinfo", Bytes(text.begin(), text.end())));
  }

  std::string Machine;
  HostOperations Host{};
};

// The same, with what the Linux layer prints captured in mConsole.Output.
class LinuxConsoleMachineTest : public LinuxMachineTest {
 protected:
  void SetUp() override {
    LinuxMachineTest::SetUp();
    gFakePlatform = &mConsole;
    gPrint = CapturePrint;
  }

  void TearDown() override {
    LinuxMachineTest::TearDown();
    gFakePlatform = nullptr;
  }

  FakePlatform mConsole;  // only its Output
};
