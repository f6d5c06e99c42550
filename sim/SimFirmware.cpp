/*
 * Routes the simulated machine's port I/O: the CMOS and Tallow ports come first, then reset
 * control, and a one-byte write to the SMI command port becomes a numbered SMI. That SMI passes
 * the mailbox and the fault knobs, then goes to a table of handlers. SimFirmwareOpen reads
 * firmware.conf into one settings struct, takes the SMI port from the FADT, and opens each device
 * module with its slice of the settings. SimFirmwareClose undoes all of it, and Open calls it
 * first. The power-cut and stop-signal knobs count SMIs and IoTrap triggers in one shared
 * sequence.
 */
#include "SimFirmware.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>

#include "ByteReader.h"
#include "FlashRecords.h"
#include "KivCore.h"
#include "SimCmos.h"
#include "SimFlash.h"
#include "SimHxpr.h"
#include "SimKovu.h"
#include "SimMailbox.h"
#include "SimMachine.h"
#include "SimPhysicalMemory.h"
#include "SimStorage.h"
#include "SimTallow.h"
#include "SmiBuffer.h"

namespace {

// Used when the FADT is absent or too short, or when it names port 0 or a value above 0xFFFF.
constexpr u16 kDefaultSmiPort = 0xB2;
// Offset of the 32-bit SMI command port field within the FADT.
constexpr size_t kFadtSmiCommandOffset = 48;

struct SmiRange {
  u64 First;
  u64 Last;
};

// Everything firmware.conf sets; a default-built value means no knobs, which ReadSettings and
// SimFirmwareClose both restore.
struct FirmwareSettings {
  u64 RuntimeBuffer = 0;
  SimFlashSettings Flash;
  SimHxprSettings Hxpr;
  SimKovuSettings Kovu;
  SimMailboxSettings Mailbox;
  SimTallowSettings Tallow;
  // How many block requests, counted from the first, answer unprocessed.
  u64 Unprocessed = 0;
  // An inclusive span of SMI numbers whose flash enable and block requests fail.
  std::optional<SmiRange> FailSmi;
  // The last SMI number served; later ones are dropped.
  std::optional<u64> PowerCut;
  std::optional<SmiRange> StopSignal;  // First: the SMI; Last: the signal
};

constinit FirmwareSettings mSettings;
constinit u16 mSmiPort = kDefaultSmiPort;
// Numbers SMIs and IoTrap triggers from 1, so the power-cut and stop-signal checks share one
// count.
constinit unsigned mSmiCount = 0;
constinit u64 mFlashRequests = 0;
// A signal waiting for SimTakeStopSignal; 0 means none.
constinit int mStopSignalDue = 0;

// With no runtime buffer configured, Ebx is left as the caller set it; otherwise it carries the
// low 32 bits of the address.
void ServeRuntimeBuffer(SimSmi& smi) {
  if (mSettings.RuntimeBuffer != 0) {
    smi.Frame->Ebx = static_cast<u32>(mSettings.RuntimeBuffer);
  }
}

// The notices of a new OEM activation key: the firmware takes note of the
// key in its own way, which the trace records.
void ServeOaKeyNotice(SimSmi& smi) { SimTrace("oa key notice 0x%x: taken", smi.Value); }

// The handlers by SMI value. Every SMI reaches Dispatch, which is where
// the mailbox and the fault knobs take their turn before the handler.
struct SmiHandler {
  u8 Value;
  void (*Serve)(SimSmi& smi);
  bool TakesRequest;  // reads a request at Ebx, which the mailbox guards
};
// Dispatch takes the first entry whose Value matches; SMI values not listed still pass the mailbox
// and count, but go unanswered.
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
    {SMI_OA_KEY_CHANGED, ServeOaKeyNotice, false},
    {SMI_OA_KEY_CHANGED_FILE, ServeOaKeyNotice, false},
};

// The knobs that decide a flash request's answer in place of the handler.
SimFault FaultFor(const SimSmi& smi) {
  // Every value from SMI_FLASH_READ through SMI_FLASH_WRITE counts as a block request.
  const bool blockRequest = smi.Value >= SMI_FLASH_READ && smi.Value <= SMI_FLASH_WRITE;
  // Every block request counts towards the unprocessed ones, even one a
  // failure is injected into: the knob names the first K by position.
  const bool unprocessed = blockRequest && mFlashRequests++ < mSettings.Unprocessed;
  const bool failed = (blockRequest || smi.Value == SMI_FLASH_ENABLE) && mSettings.FailSmi &&
                      mSettings.FailSmi->First <= smi.Number && smi.Number <= mSettings.FailSmi->Last;
  // Failed outranks Unprocessed even though the count above still advanced; with fail-smi 3-5, an
  // enable or block request numbered 3, 4 or 5 fails.
  return failed ? SimFault::Failed : unprocessed ? SimFault::Unprocessed : SimFault::None;
}

// A cut-off SMI is dropped before the mailbox sees it, the mailbox may swallow the SMI, and a
// refused request returns before FaultFor, so it does not advance mFlashRequests.
void Dispatch(SimSmi& smi) {
  // smi.Number already includes this SMI, so power-cut 5 serves SMIs 1 to 5.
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

// The only limit is u64 itself.
bool ParseNumber(const std::string& text, u64* value) { return SimReadNumber(text, ~u64{0}, value); }

// Two numbers joined by a separator, as in "0xff0000+0x10000" or "3-5".
bool ParsePair(const std::string& text, char separator, u64* first, u64* second) {
  // Splits at the first separator only, so "3-5-7" leaves "5-7" as the second number, which
  // SimReadNumber rejects for its trailing text.
  const size_t at = text.find(separator);
  return at != std::string::npos && ParseNumber(text.substr(0, at), first) && ParseNumber(text.substr(at + 1), second);
}

bool ReadRuntimeBuffer(const std::string& value, FirmwareSettings* settings) {
  return ParseNumber(value, &settings->RuntimeBuffer);
}

bool ReadEnableRefuse(const std::string& value, FirmwareSettings* settings) {
  u64 refusal = 0;
  // The value becomes the status SimServeFlashEnable writes, where 0 lets the enable through and
  // anything up to kFlashEnablePlatformRefused refuses it.
  if (!ParseNumber(value, &refusal) || refusal > kFlashEnablePlatformRefused) {
    return false;
  }
  settings->Flash.EnableRefusal = static_cast<u8>(refusal);
  return true;
}

// "ADDRESS+LENGTH" with both values within 32 bits and a nonzero length; each protect line adds a
// range, so several lines accumulate.
bool ReadProtect(const std::string& value, FirmwareSettings* settings) {
  SimFlashRange range;
  if (!ParsePair(value, '+', &range.Address, &range.Length) || range.Length == 0 || range.Address > UINT32_MAX ||
      range.Length > UINT32_MAX) {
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

// Takes one SMI number or an inclusive "FIRST-LAST" span; numbering starts at 1, so 0 is refused,
// and a later line replaces an earlier one.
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

// "endless" stores kEndlessBackup itself, and numbers are kept below it so the two cannot be
// confused.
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
  // SimServeFaultTolerant answers reflash with this block type only when the stored value is 0 or
  // more.
  if (!ParseNumber(value, &type) || type > 0xFF) {
    return false;
  }
  settings->Flash.FaultTolerantReflash = static_cast<int>(type);
  return true;
}

// A value of 0 drops every SMI, since numbering starts at 1.
bool ReadPowerCut(const std::string& value, FirmwareSettings* settings) {
  u64 after = 0;
  if (!ParseNumber(value, &after)) {
    return false;
  }
  settings->PowerCut = after;
  return true;
}

// "SIGNAL@N": the signal's number, then the SMI after which it comes.
bool ReadStopSignal(const std::string& value, FirmwareSettings* settings) {
  u64 signal = 0;
  u64 after = 0;
  if (!ParsePair(value, '@', &signal, &after) || signal == 0 || signal > 64) {
    return false;
  }
  // Stored as {SMI, signal}: "15@3" makes signal 15 due after SMI 3, and "@0" is handled in
  // SimFirmwareOpen.
  settings->StopSignal = SmiRange{after, signal};
  return true;
}

// These keys each take exactly one word as their value.
constexpr SimSettingRow<FirmwareSettings> kSettingReaders[] = {
    {"runtime-buffer", ReadRuntimeBuffer},
    {"enable-refuse", ReadEnableRefuse},
    {"protect", ReadProtect},
    {"fault-tolerant", ReadFaultTolerant},
    {"unprocessed", ReadUnprocessed},
    {"fail-smi", ReadFailSmi},
    {"power-cut", ReadPowerCut},
    {"fault-tolerant-polls", ReadFaultTolerantPolls},
    {"fault-tolerant-reflash", ReadFaultTolerantReflash},
    {"stop-signal", ReadStopSignal},
};

// The HXPR handler's and the KOVU module's settings take the rest of the
// line (a message may have blanks); the others one word.
bool ReadSetting(const std::string& key, const std::string& rest, bool oneValue, FirmwareSettings* settings) {
  if (const SimSettingRow<FirmwareSettings>* row = SimFindSettingRow(kSettingReaders, key)) {
    // A listed key with no value or several values fails the line instead of falling through to
    // the module readers.
    return oneValue && row->Read(rest, settings);
  }
  // The module readers are tried in order and the first to accept the key wins; only the mailbox,
  // like the table, insists on a single word.
  return SimReadHxprSetting(key, rest, &settings->Hxpr) || SimReadKovuSetting(key, rest, &settings->Kovu) ||
         SimReadTallowSetting(key, rest, &settings->Tallow) ||
         (oneValue && SimReadMailboxSetting(key, rest, &settings->Mailbox));
}

// The whitespace-separated words of a line, as many as max.
size_t SplitWords(const std::string& line, std::string* words, size_t max) {
  size_t count = 0;
  for (size_t at = 0; count < max;) {
    const size_t start = line.find_first_not_of(" \t\n\v\f\r", at);
    if (start == std::string::npos) {
      break;
    }
    // For the last word, find_first_of gives npos, and min turns that into the line's end.
    const size_t end = std::min(line.find_first_of(" \t\n\v\f\r", start), line.size());
    words[count++] = line.substr(start, end - start);
    at = end;
  }
  return count;
}

// A missing firmware.conf is not an error and leaves every knob at its default; a failed line
// stops the read, keeping what the earlier lines set.
bool ReadSettings(const std::string& root, std::string* error) {
  mSettings = FirmwareSettings{};
  const std::optional<std::vector<u8>> file = SimReadFileBytes(root + "/firmware.conf");
  if (!file) {
    return true;
  }
  const std::string text(file->begin(), file->end());
  unsigned number = 1;
  for (size_t at = 0; at < text.size(); number++) {
    // The last line needs no newline: end lands on text.size(), and the loop stops after it.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t comment = line.find('#');
    if (comment != std::string::npos) {
      line.erase(comment);
    }
    // Three words are enough to tell exactly one value (count 2) from none or several.
    std::string words[3];
    const size_t count = SplitWords(line, words, 3);
    if (count == 0) {
      continue;
    }
    const std::string& key = words[0];
    const bool oneValue = count == 2;
    // rest is what follows the key, with surrounding blanks and a trailing CR trimmed; "message
    // hello world\r" gives key "message" and rest "hello world".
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
  const std::optional<std::vector<u8>> fadt = SimReadAcpiTable(root, "FACP");
  u32 port = 0;
  if (!fadt || !ByteReader(fadt->data(), fadt->size()).ReadU32(kFadtSmiCommandOffset, &port)) {
    return kDefaultSmiPort;
  }
  // The FADT field is 32 bits wide, but a port must fit 16.
  return port != 0 && port <= 0xFFFF ? static_cast<u16>(port) : kDefaultSmiPort;
}

// The bits a port access of width bytes carries.
u32 WidthMask(u32 width) { return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1; }

}  // namespace

// Reads a table by its signature from the root's copy of the sysfs ACPI tables directory.
std::optional<std::vector<u8>> SimReadAcpiTable(const std::string& root, const char* signature) {
  return SimReadFileBytes(root + "/sys/firmware/acpi/tables/" + signature);
}

bool SimReadSwitch(const std::string& value, bool* on) {
  if (value != "on" && value != "off") {
    return false;
  }
  *on = value == "on";
  return true;
}

// strtoull would accept a minus sign and negate the value, so a leading '-' is refused first. Base
// 0 reads decimal, 0x hex and leading-0 octal. errno catches overflow, and *end rejects trailing
// text such as "12k".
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

// The settings are read before any module opens, because each module takes its slice; a bad
// firmware.conf returns with every module still closed.
bool SimFirmwareOpen(const std::string& root, std::string* error) {
  SimFirmwareClose();
  if (!ReadSettings(root, error)) {
    return false;
  }
  mSmiPort = ReadSmiPort(root);
  SimPhysicalMemoryOpen(root);
  SimFlashOpen(root, mSettings.Flash);
  SimHxprOpen(root, mSettings.Hxpr);
  SimKovuOpen(mSettings.Kovu);
  SimMailboxOpen(mSettings.Mailbox);
  SimCmosOpen(root);
  SimTallowOpen(mSettings.Tallow);
  // "@0": before the first SMI, as the machine starts (SimProgramMain
  // sends it).
  if (mSettings.StopSignal && mSettings.StopSignal->First == 0) {
    mStopSignalDue = static_cast<int>(mSettings.StopSignal->Last);
    SimTrace("signal %d at start", mStopSignalDue);
  }
  return true;
}

// The modules close before the settings are cleared, and SimFlashClose writes back pending flash
// changes first.
void SimFirmwareClose() {
  SimPhysicalMemoryClose();
  SimFlashClose();
  SimHxprClose();
  SimKovuClose();
  SimMailboxClose();
  SimCmosClose();
  SimTallowClose();
  mSettings = FirmwareSettings{};
  mSmiPort = kDefaultSmiPort;
  mSmiCount = 0;
  mFlashRequests = 0;
  mStopSignalDue = 0;
}

// Hands out a due signal once; further calls return 0 until another signal becomes due.
int SimTakeStopSignal() {
  const int signal = mStopSignalDue;
  mStopSignalDue = 0;
  return signal;
}

void SimFirmwareWriteBack() { SimFlashWriteBack(); }

// Unclaimed reads return all ones for the access width, such as 0xFF for one byte.
u32 SimPortIn(u16 port, u32 width) {
  u32 value = 0;
  if (SimCmosIn(port, width, &value) || SimTallowPortIn(port, width, &value)) {
    return value;
  }
  SimTrace("in port=0x%x width=%u", port, width);
  return WidthMask(width);
}

// Devices are tried in the order CMOS, Tallow, reset control, SMI port, and the first to claim the
// write ends the search.
void SimPortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  // Only the low width bytes of EAX go out, so a one-byte write with EAX 0x1234 sends 0x34.
  const u32 value = frame->Eax & WidthMask(width);
  if (SimCmosOut(port, width, value)) {
    return;
  }
  switch (SimTallowPortOut(port, width, value)) {
    case SimTallowWrite::NotMine:
      break;
    case SimTallowWrite::Taken:
      return;
    case SimTallowWrite::Trigger: {
      // The IoTrap traps into the firmware as an SMI does, so the power cut
      // counts it among the SMIs.
      const u32 number = ++mSmiCount;
      if (mSettings.PowerCut && number > *mSettings.PowerCut) {
        SimTrace("smi %u: power cut, ignored", number);
        return;
      }
      SimTallowServePackage();
      // The flush comes after the cut SMI's package is served, so that package is kept.
      if (mSettings.PowerCut && number == *mSettings.PowerCut) {
        SimFlushMachine();
      }
      // And so does the stop signal: a stop between two packages.
      if (mSettings.StopSignal && number == mSettings.StopSignal->First) {
        mStopSignalDue = static_cast<int>(mSettings.StopSignal->Last);
        SimTrace("signal %d after smi %u", mStopSignalDue, number);
      }
      return;
    }
  }
  // The chipset's reset control register: the machine would reset here,
  // the simulated one only notes it.
  if (width == 1 && port == kResetControlPort) {
    SimTrace("reset-control 0x%x", value);
    return;
  }
  // Any other write, including one of another width to the SMI port, is only traced.
  if (width != 1 || port != mSmiPort) {
    SimTrace("out port=0x%x width=%u value=0x%x", port, width, value);
    return;
  }
  // The handlers answer in the registers the instruction stores back; EBP
  // is not one of them.
  VARAZIDU_CPU_CONTEXT registers = *frame;
  // EDX carries the port into the handlers and, unless a handler changes it, back into the frame.
  registers.Edx = port;
  // The SMI value is EAX's low byte, and mSmiCount gives this SMI its 1-based number.
  SimSmi smi = {++mSmiCount, port, static_cast<u8>(registers.Eax), &registers, SimFault::None};
  SimTrace("smi port=0x%x value=0x%x edi=0x%x esi=0x%x ebp=0x%x ebx=0x%x edx=0x%x ecx=0x%x eax=0x%x", port, smi.Value,
           registers.Edi, registers.Esi, registers.Ebp, registers.Ebx, registers.Edx, registers.Ecx, registers.Eax);
  Dispatch(smi);
  // The power goes after this SMI: the files get what the machine did until
  // then, and nothing changes them after.
  if (mSettings.PowerCut && smi.Number == *mSettings.PowerCut) {
    SimFlushMachine();
  }
  // The signal is only marked as due here and is collected through SimTakeStopSignal.
  if (mSettings.StopSignal && smi.Number == mSettings.StopSignal->First) {
    mStopSignalDue = static_cast<int>(mSettings.StopSignal->Last);
    SimTrace("signal %d after smi %u", mStopSignalDue, smi.Number);
  }
  // Whatever a handler left in EBP is discarded, and the caller's EBP goes back.
  registers.Ebp = frame->Ebp;
  *frame = registers;
}

// The whole range is checked first, then copied piece by piece because SimPhysicalPiece may return
// less than asked; an empty piece returns false with part of the buffer already filled.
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

// Mirrors SimReadPhysical; a failure partway leaves the earlier pieces already written.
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
