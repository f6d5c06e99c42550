#include "SimFirmware.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "FlashRecords.h"
#include "SimFlash.h"
#include "SimHxpr.h"
#include "SimKovu.h"
#include "SimMailbox.h"
#include "SimMachine.h"
#include "SmiBuffer.h"

namespace {

constexpr u16 kDefaultSmiPort = 0xB2;
constexpr size_t kFadtSmiCommandOffset = 48;

struct SmiRange {
  u64 First;
  u64 Last;
};

struct FirmwareSettings {
  u64 RuntimeBuffer = 0;
  SimFlashSettings Flash;
  SimHxprSettings Hxpr;
  SimKovuSettings Kovu;
  SimMailboxSettings Mailbox;
  u64 Unprocessed = 0;
  std::optional<SmiRange> FailSmi;
  std::optional<u64> PowerCut;
};

FirmwareSettings mSettings;
u16 mSmiPort = kDefaultSmiPort;
int mMemoryFd = -1;
u64 mMemorySize = 0;
unsigned mSmiCount = 0;
u64 mFlashRequests = 0;

// dev/mem is reached through shared mappings of aligned windows, the last
// few used kept until the machine closes: a request costs no system call,
// and the program's own mapping of the same file sees the same bytes. The
// 4 GiB of memory would not fit the address space of a 32-bit simulator.
constexpr u64 kWindowSize = u64{2} << 20;
constexpr size_t kWindowCount = 8;
struct MemoryWindow {
  u64 Base;
  u8* Bytes;  // null: not mapped
};
MemoryWindow mWindows[kWindowCount];
size_t mNextWindow = 0;  // the one replaced when all are mapped

void UnmapWindows() {
  for (MemoryWindow& window : mWindows) {
    if (window.Bytes != nullptr) {
      munmap(window.Bytes, kWindowSize);
    }
    window = {};
  }
  mNextWindow = 0;
}

// The window that starts at base, mapped; null when it cannot be.
u8* WindowAt(u64 base) {
  for (const MemoryWindow& window : mWindows) {
    if (window.Bytes != nullptr && window.Base == base) {
      return window.Bytes;
    }
  }
  // A window may reach past the end of the file; the bytes there are never
  // handed out (SimInPhysicalMemory).
  void* bytes = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mMemoryFd, static_cast<off_t>(base));
  if (bytes == MAP_FAILED) {
    return nullptr;
  }
  MemoryWindow& slot = mWindows[mNextWindow];
  mNextWindow = (mNextWindow + 1) % kWindowCount;
  if (slot.Bytes != nullptr) {
    munmap(slot.Bytes, kWindowSize);
  }
  slot = {base, static_cast<u8*>(bytes)};
  return slot.Bytes;
}

void ServeRuntimeBuffer(SimSmi& smi) {
  if (mSettings.RuntimeBuffer != 0) {
    smi.Frame->Ebx = static_cast<u32>(mSettings.RuntimeBuffer);
  }
}

// The handlers by SMI value. Every SMI reaches Dispatch, which is where
// the mailbox and the fault knobs take their turn before the handler.
struct SmiHandler {
  u8 Value;
  void (*Serve)(SimSmi& smi);
  bool TakesRequest;  // reads a request at Ebx, which the mailbox guards
};
constexpr SmiHandler kSmiHandlers[] = {
    {SMI_FLASH_ENABLE, SimServeFlashEnable, true},
    {SMI_FLASH_READ, SimServeFlashRead, true},
    {SMI_FLASH_ERASE, SimServeFlashErase, true},
    {SMI_FLASH_WRITE, SimServeFlashWrite, true},
    {SMI_FLASH_DISABLE, SimServeFlashDisable, true},
    {SMI_ROM_INFO, SimServeRomInfo, true},
    {HXPR_SWSMI_PORT, SimServeHxpr, true},
    {SMI_FAULT_TOLERANT, SimServeFaultTolerant, true},
    {SMI_KOVU, SimServeKovu, true},
    {SMI_RUNTIME_BUFFER, ServeRuntimeBuffer, false},
};

// The knobs that decide a flash request's answer in place of the handler.
SimFault FaultFor(const SimSmi& smi) {
  const bool blockRequest = smi.Value >= SMI_FLASH_READ && smi.Value <= SMI_FLASH_WRITE;
  // Every block request counts towards the unprocessed ones, even one a
  // failure is injected into: the knob names the first K by position.
  const bool unprocessed = blockRequest && mFlashRequests++ < mSettings.Unprocessed;
  const bool failed = (blockRequest || smi.Value == SMI_FLASH_ENABLE) && mSettings.FailSmi &&
                      mSettings.FailSmi->First <= smi.Number && smi.Number <= mSettings.FailSmi->Last;
  return failed ? SimFault::Failed : unprocessed ? SimFault::Unprocessed : SimFault::None;
}

void Dispatch(SimSmi& smi) {
  if (mSettings.PowerCut && smi.Number > *mSettings.PowerCut) {
    SimTrace("smi %u: power cut, ignored", smi.Number);
    return;
  }
  SimMailboxCall call;
  if (!SimMailboxEnter(&smi, &call)) {
    return;
  }
  const SmiHandler* handler = nullptr;
  for (const SmiHandler& candidate : kSmiHandlers) {
    if (candidate.Value == smi.Value) {
      handler = &candidate;
      break;
    }
  }
  if (handler != nullptr && handler->TakesRequest && !SimMailboxAllowsRequest(smi)) {
    return;
  }
  smi.Fault = FaultFor(smi);
  if (handler != nullptr) {
    handler->Serve(smi);
  } else {
    SimTrace("smi value=0x%x: no handler, unanswered", smi.Value);
  }
  SimMailboxLeave(call);
}

bool ParseNumber(const std::string& text, u64* value) { return SimReadNumber(text, ~u64{0}, value); }

// Two numbers joined by a separator, as in "0xff0000+0x10000" or "3-5".
bool ParsePair(const std::string& text, char separator, u64* first, u64* second) {
  const size_t at = text.find(separator);
  return at != std::string::npos && ParseNumber(text.substr(0, at), first) &&
         ParseNumber(text.substr(at + 1), second);
}

bool ReadRuntimeBuffer(const std::string& value, FirmwareSettings* settings) {
  return ParseNumber(value, &settings->RuntimeBuffer);
}

bool ReadEnableRefuse(const std::string& value, FirmwareSettings* settings) {
  u64 refusal = 0;
  if (!ParseNumber(value, &refusal) || refusal > kFlashEnablePlatformRefused) {
    return false;
  }
  settings->Flash.EnableRefusal = static_cast<u8>(refusal);
  return true;
}

bool ReadProtect(const std::string& value, FirmwareSettings* settings) {
  SimFlashRange range;
  if (!ParsePair(value, '+', &range.Address, &range.Length) || range.Length == 0 ||
      range.Address > UINT32_MAX || range.Length > UINT32_MAX) {
    return false;
  }
  settings->Flash.Protected.push_back(range);
  return true;
}

bool ReadFaultTolerant(const std::string& value, FirmwareSettings* settings) {
  return SimReadSwitch(value, &settings->Flash.FaultTolerant);
}

bool ReadUnprocessed(const std::string& value, FirmwareSettings* settings) {
  return ParseNumber(value, &settings->Unprocessed);
}

bool ReadFailSmi(const std::string& value, FirmwareSettings* settings) {
  SmiRange range;
  if (value.find('-') == std::string::npos) {
    if (!ParseNumber(value, &range.First)) {
      return false;
    }
    range.Last = range.First;
  } else if (!ParsePair(value, '-', &range.First, &range.Last)) {
    return false;
  }
  if (range.First == 0 || range.Last < range.First) {
    return false;
  }
  settings->FailSmi = range;
  return true;
}

bool ReadFaultTolerantPolls(const std::string& value, FirmwareSettings* settings) {
  if (value == "endless") {
    settings->Flash.FaultTolerantPolls = kEndlessBackup;
    return true;
  }
  u64 polls = 0;
  if (!ParseNumber(value, &polls) || polls >= kEndlessBackup) {
    return false;
  }
  settings->Flash.FaultTolerantPolls = static_cast<u32>(polls);
  return true;
}

bool ReadFaultTolerantReflash(const std::string& value, FirmwareSettings* settings) {
  u64 type = 0;
  if (!ParseNumber(value, &type) || type > 0xFF) {
    return false;
  }
  settings->Flash.FaultTolerantReflash = static_cast<int>(type);
  return true;
}

bool ReadPowerCut(const std::string& value, FirmwareSettings* settings) {
  u64 after = 0;
  if (!ParseNumber(value, &after)) {
    return false;
  }
  settings->PowerCut = after;
  return true;
}

struct SettingReader {
  const char* Key;
  bool (*Read)(const std::string& value, FirmwareSettings* settings);
};
constexpr SettingReader kSettingReaders[] = {
    {"runtime-buffer", ReadRuntimeBuffer}, {"enable-refuse", ReadEnableRefuse},
    {"protect", ReadProtect},              {"fault-tolerant", ReadFaultTolerant},
    {"unprocessed", ReadUnprocessed},      {"fail-smi", ReadFailSmi},
    {"power-cut", ReadPowerCut},           {"fault-tolerant-polls", ReadFaultTolerantPolls},
    {"fault-tolerant-reflash", ReadFaultTolerantReflash},
};

// The HXPR handler's and the KOVU module's settings take the rest of the
// line (a message may have blanks); the others one word.
bool ReadSetting(const std::string& key, const std::string& rest, bool oneValue, FirmwareSettings* settings) {
  for (const SettingReader& reader : kSettingReaders) {
    if (key == reader.Key) {
      return oneValue && reader.Read(rest, settings);
    }
  }
  return SimReadHxprSetting(key, rest, &settings->Hxpr) || SimReadKovuSetting(key, rest, &settings->Kovu) ||
         (oneValue && SimReadMailboxSetting(key, rest, &settings->Mailbox));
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
    const size_t restAt = line.find_first_not_of(" \t", line.find(key) + key.size());
    const size_t restEnd = line.find_last_not_of(" \t\r");
    const std::string rest = restAt == std::string::npos ? "" : line.substr(restAt, restEnd + 1 - restAt);
    if (ReadSetting(key, rest, oneValue, &mSettings)) {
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

// The bits a port access of width bytes carries.
u32 WidthMask(u32 width) { return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1; }

}  // namespace

bool SimReadSwitch(const std::string& value, bool* on) {
  if (value != "on" && value != "off") {
    return false;
  }
  *on = value == "on";
  return true;
}

bool SimReadNumber(const std::string& value, u64 limit, u64* number) {
  if (value.empty() || value[0] == '-') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = strtoull(value.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed > limit) {
    return false;
  }
  *number = parsed;
  return true;
}

bool SimFirmwareOpen(const std::string& root, std::string* error) {
  SimFirmwareClose();
  if (!ReadSettings(root, error)) {
    return false;
  }
  mSmiPort = ReadSmiPort(root);
  mMemoryFd = open((root + "/dev/mem").c_str(), O_RDWR | O_CLOEXEC);
  // The memory keeps its size while the machine is open; knowing it spares
  // every access a look at the file.
  struct stat info;
  mMemorySize = mMemoryFd >= 0 && fstat(mMemoryFd, &info) == 0 ? static_cast<u64>(info.st_size) : 0;
  SimFlashOpen(root, mSettings.Flash);
  SimHxprOpen(root, mSettings.Hxpr);
  SimKovuOpen(mSettings.Kovu);
  SimMailboxOpen(mSettings.Mailbox);
  return true;
}

void SimFirmwareClose() {
  UnmapWindows();
  if (mMemoryFd >= 0) {
    close(mMemoryFd);
  }
  mMemoryFd = -1;
  mMemorySize = 0;
  SimFlashClose();
  SimHxprClose();
  SimKovuClose();
  SimMailboxClose();
  mSettings = FirmwareSettings{};
  mSmiPort = kDefaultSmiPort;
  mSmiCount = 0;
  mFlashRequests = 0;
}

void SimFirmwareWriteBack() { SimFlashWriteBack(); }

u32 SimPortIn(u16 port, u32 width) {
  SimTrace("in port=0x%x width=%u", port, width);
  return WidthMask(width);
}

void SimPortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  if (width != 1 || port != mSmiPort) {
    SimTrace("out port=0x%x width=%u value=0x%x", port, width, frame->Eax & WidthMask(width));
    return;
  }
  // The handlers answer in the registers the instruction stores back; EBP
  // is not one of them.
  VARAZIDU_CPU_CONTEXT registers = *frame;
  registers.Edx = port;
  SimSmi smi = {++mSmiCount, port, static_cast<u8>(registers.Eax), &registers, SimFault::None};
  // Every SMI is traced with nine numbers: written here as "%x" writes
  // them, since the general formatting of this one line cost more than a
  // flash request's bytes.
  char line[160];
  size_t length = 0;
  const auto append = [&line, &length](const char* name, u32 value) {
    for (; *name != '\0'; name++) {
      line[length++] = *name;
    }
    char digits[8];
    size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (count > 0) {
      line[length++] = digits[--count];
    }
  };
  append("smi port=0x", port);
  append(" value=0x", smi.Value);
  append(" edi=0x", registers.Edi);
  append(" esi=0x", registers.Esi);
  append(" ebp=0x", registers.Ebp);
  append(" ebx=0x", registers.Ebx);
  append(" edx=0x", registers.Edx);
  append(" ecx=0x", registers.Ecx);
  append(" eax=0x", registers.Eax);
  line[length] = '\0';
  SimTrace("%s", line);
  Dispatch(smi);
  // The power goes after this SMI: the files get what the machine did until
  // then, and nothing changes them after.
  if (mSettings.PowerCut && smi.Number == *mSettings.PowerCut) {
    SimFlushMachine();
  }
  registers.Ebp = frame->Ebp;
  *frame = registers;
}

bool SimInPhysicalMemory(u64 address, u64 size) {
  return mMemoryFd >= 0 && address <= mMemorySize && size <= mMemorySize - address;
}

std::span<u8> SimPhysicalPiece(u64 address, u64 size) {
  if (!SimInPhysicalMemory(address, size) || size == 0) {
    return {};
  }
  const u64 offset = address % kWindowSize;
  u8* const window = WindowAt(address - offset);
  if (window == nullptr) {
    return {};
  }
  return {window + offset, static_cast<size_t>(std::min(size, kWindowSize - offset))};
}

bool SimReadPhysical(u64 address, void* buffer, size_t size) {
  if (!SimInPhysicalMemory(address, size)) {
    return false;
  }
  u8* to = static_cast<u8*>(buffer);
  for (size_t done = 0; done < size;) {
    const std::span<u8> piece = SimPhysicalPiece(address + done, size - done);
    if (piece.empty()) {
      return false;
    }
    memcpy(to + done, piece.data(), piece.size());
    done += piece.size();
  }
  return true;
}

bool SimWritePhysical(u64 address, const void* buffer, size_t size) {
  if (!SimInPhysicalMemory(address, size)) {
    return false;
  }
  const u8* from = static_cast<const u8*>(buffer);
  for (size_t done = 0; done < size;) {
    const std::span<u8> piece = SimPhysicalPiece(address + done, size - done);
    if (piece.empty()) {
      return false;
    }
    memcpy(piece.data(), from + done, piece.size());
    done += piece.size();
  }
  return true;
}
