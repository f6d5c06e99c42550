#include "SimFirmware.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "SimMachine.h"

namespace {

constexpr u16 kDefaultSmiPort = 0xB2;
constexpr size_t kFadtSmiCommandOffset = 48;

struct FirmwareSettings {
  u64 RuntimeBuffer = 0;
};

FirmwareSettings mSettings;
u16 mSmiPort = kDefaultSmiPort;
int mMemoryFd = -1;
unsigned mSmiCount = 0;

void ServeRuntimeBuffer(SimSmi& smi) {
  if (mSettings.RuntimeBuffer != 0) {
    smi.Frame->Ebx = static_cast<u32>(mSettings.RuntimeBuffer);
  }
}

// The handlers by SMI value. Every SMI reaches Dispatch, which is where
// fault knobs take their turn before the handler.
struct SmiHandler {
  u8 Value;
  void (*Serve)(SimSmi& smi);
};
constexpr SmiHandler kSmiHandlers[] = {
    {0x7F, ServeRuntimeBuffer},
};

void Dispatch(SimSmi& smi) {
  for (const SmiHandler& handler : kSmiHandlers) {
    if (handler.Value == smi.Value) {
      handler.Serve(smi);
      return;
    }
  }
  SimTrace("smi value=0x%x: no handler, unanswered", smi.Value);
}

bool ParseNumber(const std::string& text, u64* value) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') {
    return false;
  }
  *value = parsed;
  return true;
}

bool ReadSettings(const std::string& root, std::string* error) {
  mSettings = FirmwareSettings{};
  std::ifstream file(root + "/firmware.conf");
  if (!file) {
    return true;
  }
  std::string line;
  for (unsigned number = 1; std::getline(file, line); number++) {
    const size_t comment = line.find('#');
    if (comment != std::string::npos) {
      line.erase(comment);
    }
    std::istringstream words(line);
    std::string key, value, extra;
    if (!(words >> key)) {
      continue;
    }
    const bool oneValue = static_cast<bool>(words >> value) && !(words >> extra);
    if (key == "runtime-buffer" && oneValue && ParseNumber(value, &mSettings.RuntimeBuffer)) {
      continue;
    }
    *error = "firmware.conf line " + std::to_string(number) + ": cannot read \"" + line + "\"";
    return false;
  }
  return true;
}

u16 ReadSmiPort(const std::string& root) {
  std::ifstream fadt(root + "/sys/firmware/acpi/tables/FACP", std::ios::binary);
  unsigned char bytes[4];
  if (!fadt.seekg(kFadtSmiCommandOffset) || !fadt.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    return kDefaultSmiPort;
  }
  const u32 port = bytes[0] | bytes[1] << 8 | static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[3]) << 24;
  return port != 0 && port <= 0xFFFF ? static_cast<u16>(port) : kDefaultSmiPort;
}

bool InMemory(u64 address, size_t size) {
  struct stat info;
  return mMemoryFd >= 0 && fstat(mMemoryFd, &info) == 0 && address <= static_cast<u64>(info.st_size) &&
         size <= static_cast<u64>(info.st_size) - address;
}

}  // namespace

bool SimFirmwareOpen(const std::string& root, std::string* error) {
  SimFirmwareClose();
  if (!ReadSettings(root, error)) {
    return false;
  }
  mSmiPort = ReadSmiPort(root);
  mMemoryFd = open((root + "/dev/mem").c_str(), O_RDWR | O_CLOEXEC);
  return true;
}

void SimFirmwareClose() {
  if (mMemoryFd >= 0) {
    close(mMemoryFd);
  }
  mMemoryFd = -1;
  mSettings = FirmwareSettings{};
  mSmiPort = kDefaultSmiPort;
  mSmiCount = 0;
}

u32 SimPortIn(u16 port, u32 width) {
  SimTrace("in port=0x%x width=%u", port, width);
  return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
}

void SimPortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  const u32 mask = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  if (width != 1 || port != mSmiPort) {
    SimTrace("out port=0x%x width=%u value=0x%x", port, width, frame->Eax & mask);
    return;
  }
  // The handlers answer in the registers the instruction stores back; EBP
  // is not one of them.
  VARAZIDU_CPU_CONTEXT registers = *frame;
  registers.Edx = port;
  SimSmi smi = {++mSmiCount, port, static_cast<u8>(registers.Eax), &registers};
  SimTrace("smi port=0x%x value=0x%x edi=0x%x esi=0x%x ebp=0x%x ebx=0x%x edx=0x%x ecx=0x%x eax=0x%x", port,
           smi.Value, registers.Edi, registers.Esi, registers.Ebp, registers.Ebx, registers.Edx, registers.Ecx,
           registers.Eax);
  Dispatch(smi);
  registers.Ebp = frame->Ebp;
  *frame = registers;
}

bool SimReadPhysical(u64 address, void* buffer, size_t size) {
  return InMemory(address, size) &&
         pread(mMemoryFd, buffer, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

bool SimWritePhysical(u64 address, const void* buffer, size_t size) {
  return InMemory(address, size) &&
         pwrite(mMemoryFd, buffer, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}
