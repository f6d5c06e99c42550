// A simulated machine with its flash, started as far as the flash requests
// need: the SMI port, the port and memory methods, the SMI data buffer taken
// by the firmware information item.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "../../PlatformLib/Linux/LinuxTestMachine.h"
#include "AcpiTables.h"
#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "KivHookTables.h"
#include "PhysicalMemory.h"
#include "PortIo.h"
#include "SmiBuffer.h"

using FirmwareSettings = std::vector<std::pair<std::string, std::string>>;

// What the program printed, for a test that sets gPrint = CaptureMachineOutput.
inline std::string gMachineOutput;
inline int CaptureMachineOutput(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  const int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gMachineOutput += text;
  return length;
}

class FlashMachineTest : public LinuxMachineTest {
 protected:
  // Gives the machine the profile, settings and flash contents (blank when
  // none are given), then starts the program's side up to the taken SMI data
  // buffer.
  void Start(const RomInfoProfile& profile, const FirmwareSettings& settings = {}, const Bytes& flash = {}) {
    Prepare(profile, settings, flash);
    Open();
  }

  // Settings of an earlier Prepare do not carry over.
  void Prepare(const RomInfoProfile& profile, const FirmwareSettings& settings = {}, const Bytes& flash = {}) {
    if (mDefaultSettings.empty()) {
      mDefaultSettings = ReadText("/firmware.conf");
    }
    ASSERT_TRUE(WriteMachineText(Machine, "/firmware.conf", mDefaultSettings));
    ASSERT_TRUE(WriteRomInfoProfile(Machine, profile));
    if (!flash.empty()) {
      ASSERT_TRUE(WriteMachineFile(Machine, "/flash.bin", flash));
    }
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
  }

  // Opens the prepared machine and starts the program's side.
  void Open() {
    mTraceLinesAtOpen = Trace().size();
    SimMachineClose();
    ASSERT_TRUE(SimMachineOpen(Machine.c_str()));
    ASSERT_EQ(GetSmiCommandPort(&gSmiPort), KIV_SUCCESS);
    ASSERT_TRUE(SelectPortIoMethod());
    ASSERT_EQ(SelectMemoryMethod(), KIV_SUCCESS);
    ASSERT_EQ(RegisterInitBiosInfoQueueItem(&gQueueItemList), 0);
  }

  // Start with the firmware information read, as the execute pass leaves it.
  void StartAndReadTable(const RomInfoProfile& profile, const FirmwareSettings& settings = {},
                         const Bytes& flash = {}) {
    Start(profile, settings, flash);
    ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  }

  // Forgets the program's side, for a test that starts again on a changed
  // machine; the console stays where the test put it.
  void ForgetProgramState() {
    const auto print = gPrint;
    ResetCoreState();
    gPrint = print;
  }

  Bytes Flash() const { return ReadBytes("/flash.bin"); }

  // True when the file is gone, or was never there.
  bool RemoveMachineFile(const std::string& path) const {
    return unlink(HostPath(path).c_str()) == 0 || errno == ENOENT;
  }

  // The trace lines since the machine was last opened that begin with a
  // prefix: the firmware counts its SMIs from there.
  std::vector<std::string> TraceSinceOpen(const std::string& prefix) const {
    const std::vector<std::string> lines = Trace();
    std::vector<std::string> found;
    for (size_t i = mTraceLinesAtOpen; i < lines.size(); i++) {
      if (lines[i].rfind(prefix, 0) == 0) {
        found.push_back(lines[i]);
      }
    }
    return found;
  }

  // The SMIs of one value since the machine was opened.
  size_t SmiCount(u8 value) const {
    char prefix[40];
    snprintf(prefix, sizeof prefix, "smi port=0xb2 value=0x%x ", value);
    return TraceSinceOpen(prefix).size();
  }

  // The number the firmware gives the next SMI.
  size_t NextSmi() const { return TraceSinceOpen("smi port=").size() + 1; }

 private:
  size_t mTraceLinesAtOpen = 0;
  std::string mDefaultSettings;
};

// A deterministic, non-blank image.
inline Bytes PatternBytes(size_t size, u32 seed = 1) {
  Bytes bytes(size);
  u32 state = seed;
  for (u8& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<u8>(state >> 16);
  }
  return bytes;
}
