// A simulated machine in the benchmark's own process: a fresh machine
// directory with the default profile (16 MiB of flash in 64 KiB blocks) or
// the one given, and the flash contents given (blank by default), the
// Linux layer over the simulated host, and the program's side started as
// far as the flash requests need (SMI port, port and memory methods, SMI
// data buffer, block table). It counts the SMIs raised and the bytes the
// flash requests carried through the SMI data buffer, and prints nothing.
//
// The machine holds its record, the trace and the flash's changes, in
// memory until its flush (SimMachineOptions::HoldRecord): the figures of
// the benchmarks built on it are the program's side and the firmware's
// handlers, without a file write per request. The benchmarks that start the
// simulated program as a process (StartupBench.cpp, UpdateProcessBench.cpp)
// time that program as the tests run it, every request written through to
// flash.bin and trace.log.
#pragma once

#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>

#include <string>
#include <utility>
#include <vector>

#include "AcpiTables.h"
#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "KivCore.h"
#include "MachineBuilder.h"
#include "OsServiceHub.h"
#include "PhysicalMemory.h"
#include "PortIo.h"
#include "SimHost.h"
#include "SimMachine.h"
#include "SmiBuffer.h"
#include "TempTree.h"

class BenchMachine {
 public:
  using Settings = std::vector<std::pair<std::string, std::string>>;

  BenchMachine() = default;
  BenchMachine(const BenchMachine&) = delete;
  BenchMachine& operator=(const BenchMachine&) = delete;
  ~BenchMachine() { Stop(); }

  // Makes and opens the machine with the firmware settings given (see
  // SimFirmware.h), the flash profile and contents, and reads the block
  // table. False with a reason.
  bool Start(std::string* error, const Settings& settings = {}, const RomInfoProfile& profile = Version12Profile(),
             const std::vector<u8>& flash = {}) {
    Stop();
    mRoot = MakeTempDirectory("kiv-bench-machine");
    if (mRoot.empty()) {
      *error = "no temporary directory";
      return false;
    }
    if (!MakeDefaultMachine(mRoot, error, profile)) {
      return false;
    }
    if (!flash.empty() && !WriteMachineFile(mRoot, "/flash.bin", flash)) {
      *error = "cannot write the flash";
      return false;
    }
    for (const auto& [key, value] : settings) {
      if (!SetFirmwareSetting(mRoot, key, value)) {
        *error = "cannot set " + key;
        return false;
      }
    }
    if (!SimMachineOpen(mRoot.c_str(), {.HoldRecord = true})) {
      *error = "cannot open the machine";
      return false;
    }
    mHost = kSimHostOperations;
    InstallHostOperations(&mHost);
    mServices = kLinuxOsServices;
    mServices.SmiWrite8 = CountingSmiWrite8;
    InstallOsServices(&mServices);
    ResetCoreState();
    gPrint = Silent;
    if (GetSmiCommandPort(&gSmiPort) != KIV_SUCCESS || !SelectPortIoMethod() || SelectMemoryMethod() != KIV_SUCCESS ||
        gpIntrBuf == nullptr) {
      *error = "the program's side does not start";
      return false;
    }
    const int status = InitBiosInfo();
    if (status != 0) {
      *error = "firmware information: status " + std::to_string(status);
      return false;
    }
    mStarted = true;
    ResetCounters();
    return true;
  }

  // Start for a benchmark: a machine that cannot start skips it with the
  // reason. False then.
  bool StartOrSkip(benchmark::State& state, const Settings& settings = {},
                   const RomInfoProfile& profile = Version12Profile(), const std::vector<u8>& flash = {}) {
    std::string error;
    if (!Start(&error, settings, profile, flash)) {
      state.SkipWithError(error.c_str());
      return false;
    }
    return true;
  }

  void Stop() {
    if (mRoot.empty()) {
      return;
    }
    ResetCoreState();
    InstallOsServices(nullptr);
    InstallHostOperations(nullptr);
    SimMachineClose();
    RemoveTree(mRoot);
    mRoot.clear();
    mStarted = false;
  }

  const std::string& Root() const { return mRoot; }

  // Flash SMIs raised through the trigger (not the register-frame SMIs of
  // the memory provider), and the data bytes of the reads and writes among
  // them, since the last reset.
  static u64 Smis() { return mSmis; }
  static u64 BytesMoved() { return mBytesMoved; }
  static void ResetCounters() {
    mSmis = 0;
    mBytesMoved = 0;
  }

 private:
  static int Silent(const char*, ...) { return 0; }

  static void CountingSmiWrite8(u16 port, u8 value) {
    mSmis++;
    if ((value == SMI_FLASH_READ || value == SMI_FLASH_WRITE) && gpIntrBuf != nullptr) {
      FlashBlockRequest head;
      memcpy(&head, gpIntrBuf, sizeof head);
      mBytesMoved += head.Length;
    }
    kLinuxOsServices.SmiWrite8(port, value);
  }

  static inline u64 mSmis = 0;
  static inline u64 mBytesMoved = 0;

  std::string mRoot;
  bool mStarted = false;
  HostOperations mHost{};
  OsServiceTable mServices{};
};

// A deterministic, non-blank image to flash.
// Milliseconds since a start.
inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The yardstick of the flash benchmarks: one memcpy and one memcmp of the
// image, in milliseconds.
inline double CopyAndCompareMs(const std::vector<u8>& image, std::vector<u8>& copy) {
  const auto start = std::chrono::steady_clock::now();
  memcpy(copy.data(), image.data(), image.size());
  benchmark::DoNotOptimize(copy.data());
  const int differs = memcmp(copy.data(), image.data(), image.size());
  benchmark::DoNotOptimize(differs);
  return MillisecondsSince(start);
}

inline std::vector<u8> PatternImage(u32 size, u32 seed) {
  std::vector<u8> image(size);
  u32 state = seed;
  for (u8& byte : image) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<u8>(state >> 16);
  }
  return image;
}
