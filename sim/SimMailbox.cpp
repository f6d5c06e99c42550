/*
 * Simulates a firmware's SMM mailbox at the physical address its settings name, holding one lock
 * on a secure buffer in state that every function here shares. SimMailboxEnter either serves a
 * lock or release itself, lets an SMI pass, or points the SMI at registers packed in the mailbox.
 * When it does the last, it fills a call that SimMailboxLeave later writes back into the mailbox.
 * SimMailboxAllowsRequest refuses requests while nothing is locked or when their buffer lies
 * outside the locked one.
 */
#include "SimMailbox.h"

#include "SimMachine.h"
#include "SmmMailboxRecords.h"

namespace {

// Replaced whole by SimMailboxOpen; an Address of 0 turns every check here off.
constinit SimMailboxSettings mSettings;
// Set by a granted lock and cleared by a release; it never counts nested locks, so a second lock
// simply succeeds again.
constinit bool mLocked = false;
constinit bool mHeld = false;  // another holder's lock, until a forced lock takes it

// With no mailbox address, Enter and AllowsRequest let every SMI through untouched.
bool Guarded() { return mSettings.Address != 0; }

// A SmiValue of 0 falls back to the default; the mailbox-smi setting rejects values above 0xFF, so
// the cast loses nothing.
u8 CommandSmiValue() { return static_cast<u8>(mSettings.SmiValue != 0 ? mSettings.SmiValue : kDefaultMailboxSmi); }

bool ReadMailbox(SecureSmmMailbox* mailbox) { return SimReadPhysical(mSettings.Address, mailbox, sizeof *mailbox); }

void WriteMailbox(const SecureSmmMailbox& mailbox) {
  (void)SimWritePhysical(mSettings.Address, &mailbox, sizeof mailbox);
}

// One lock, with the size and force flag it came with. True when the buffer
// is locked for the caller.
bool Lock(u32 size, u32 force, const char* how) {
  const char* kind = force != 0 ? "forced lock" : "lock";
  const char* refusal = nullptr;
  // The checks run in order, and only the first refusal is traced: a bad size is reported even
  // while the buffer is held.
  if (size == 0 || size > kSecureSmmBufferSize) {
    refusal = "bad size";
  } else if (mHeld && force == 0) {
    refusal = "held by another";
  } else if (mHeld && mSettings.ForceRefused) {
    refusal = "held by another, not forced";
  }
  if (refusal != nullptr) {
    SimTrace("mailbox %s%s size 0x%x: refused (%s)", kind, how, size, refusal);
    return false;
  }
  // A granted lock takes the buffer from the other holder for good; only SimMailboxOpen can make
  // it held again.
  mHeld = false;
  mLocked = true;
  SimTrace("mailbox %s%s size 0x%x: done (buffer 0x%llx)", kind, how, size,
           static_cast<unsigned long long>(mSettings.Buffer));
  return true;
}

void Release(const char* how) {
  // A release with nothing locked is still answered, as a success.
  SimTrace("mailbox release%s: %s", how, mLocked ? "done" : "nothing locked");
  mLocked = false;
}

// The register protocol: Ecx the command, Esi the size and Edi the force
// flag of a lock; answered Ecx 0 and Esi the mailbox.
bool ServeRegisterCommand(VARAZIDU_CPU_CONTEXT* registers, SecureSmmMailbox* mailbox, const char* how) {
  // A refused lock still counts as served: the registers stay as they came, so the caller finds
  // its command left in Ecx.
  if (registers->Ecx == kSmmMailboxLock) {
    if (Lock(registers->Esi, registers->Edi, how)) {
      mailbox->BufferAddress = mSettings.Buffer;
      registers->Ecx = 0;
      registers->Esi = static_cast<u32>(mSettings.Address);
    }
    return true;
  }
  if (registers->Ecx == kSmmMailboxRelease) {
    Release(how);
    registers->Ecx = 0;
    return true;
  }
  return false;
}

// The mailbox carries no Ebp, so the one from the real frame is kept; the other fields are
// narrowed to 32 bits.
VARAZIDU_CPU_CONTEXT PackedRegisters(const SecureSmmMailbox& mailbox, u32 ebp) {
  VARAZIDU_CPU_CONTEXT registers = {};
  registers.Eax = static_cast<u32>(mailbox.Eax);
  registers.Ebx = static_cast<u32>(mailbox.Ebx);
  registers.Ecx = static_cast<u32>(mailbox.Ecx);
  registers.Edx = static_cast<u32>(mailbox.Edx);
  registers.Esi = static_cast<u32>(mailbox.Esi);
  registers.Edi = static_cast<u32>(mailbox.Edi);
  registers.Ebp = ebp;
  return registers;
}

void PutRegisters(SecureSmmMailbox* mailbox, const VARAZIDU_CPU_CONTEXT& registers) {
  mailbox->Eax = registers.Eax;
  mailbox->Ebx = registers.Ebx;
  mailbox->Ecx = registers.Ecx;
  mailbox->Edx = registers.Edx;
  mailbox->Esi = registers.Esi;
  mailbox->Edi = registers.Edi;
}

// An SMI on the mailbox's own value: the command in the mailbox, else in
// the registers (packed ones from revision 2 on). The mailbox names the
// buffer once it is locked.
void ServeCommandSmi(SimSmi* smi, SecureSmmMailbox* mailbox) {
  const u32 command = mailbox->Command;
  if (command == kSmmMailboxLock) {
    const u32 size = mailbox->Argument;
    const u32 force = mailbox->Force;
    // The lock command reads its size from Argument and its force flag from Force.
    if (Lock(size, force, "")) {
      mailbox->BufferAddress = mSettings.Buffer;
      mailbox->Command = 0;
      // Revision 1 reads its answer in the registers.
      smi->Frame->Ecx = 0;
      smi->Frame->Esi = static_cast<u32>(mSettings.Address);
    }
  } else if (command == kSmmMailboxRelease) {
    Release("");
    mailbox->Command = 0;
    smi->Frame->Ecx = 0;
  } else if (command == kSmmMailboxRegisters && mSettings.Revision >= kSmmMailboxPackedRevision) {
    // A packed command is answered in the mailbox's own register fields; the SMI frame is left as
    // it was.
    VARAZIDU_CPU_CONTEXT registers = PackedRegisters(*mailbox, smi->Frame->Ebp);
    if (!ServeRegisterCommand(&registers, mailbox, " (packed)")) {
      SimTrace("mailbox packed command 0x%x: unknown, unanswered", registers.Ecx);
      return;
    }
    PutRegisters(mailbox, registers);
    mailbox->Command = 0;
  } else if (!ServeRegisterCommand(smi->Frame, mailbox, " (registers)")) {
    SimTrace("mailbox command 0x%x: unknown, unanswered", smi->Frame->Ecx);
    return;
  }
  // Written back even after a refused lock; Command then stays set, which tells the caller the
  // lock failed.
  WriteMailbox(*mailbox);
}

using Settings = SimMailboxSettings;
constexpr SimSettingRow<Settings> kSettingRows[] = {
    {"mailbox", [](const std::string& v, Settings* s) { return SimReadNumber(v, ~u64{0}, &s->Address); }},
    {"mailbox-buffer", [](const std::string& v, Settings* s) { return SimReadNumber(v, ~u64{0}, &s->Buffer); }},
    {"mailbox-revision", [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->Revision); }},
    {"mailbox-smi",
     [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->SmiValue) && s->SmiValue <= 0xFF; }},
    {"mailbox-held", [](const std::string& v, Settings* s) { return SimReadSwitch(v, &s->Held); }},
    {"mailbox-force-refused", [](const std::string& v, Settings* s) { return SimReadSwitch(v, &s->ForceRefused); }},
};

}  // namespace

bool SimReadMailboxSetting(const std::string& key, const std::string& value, SimMailboxSettings* settings) {
  return SimReadSettingRow(kSettingRows, key, value, settings);
}

// Drops any lock left from before; the held state comes from the settings alone.
void SimMailboxOpen(const SimMailboxSettings& settings) {
  mSettings = settings;
  mLocked = false;
  mHeld = settings.Held;
}

// Default settings carry address 0, so after closing the mailbox guards nothing.
void SimMailboxClose() { SimMailboxOpen(SimMailboxSettings{}); }

// A true result lets the SMI go on; a false one means it was served here or refused.
bool SimMailboxEnter(SimSmi* smi, SimMailboxCall* call) {
  *call = {};
  if (!Guarded()) {
    return true;
  }
  SecureSmmMailbox mailbox = {};
  if (!ReadMailbox(&mailbox)) {
    SimTrace("mailbox 0x%llx: outside memory", static_cast<unsigned long long>(mSettings.Address));
    // An unreadable mailbox blocks only the command SMI; other SMIs pass unguarded.
    return smi->Value != CommandSmiValue();
  }
  // The command SMI is always consumed here, whatever its command did.
  if (smi->Value == CommandSmiValue()) {
    ServeCommandSmi(smi, &mailbox);
    return false;
  }
  // Below revision 2, or with no buffer locked, the registers stay in the SMI frame.
  if (mSettings.Revision < kSmmMailboxPackedRevision || !mLocked) {
    return true;
  }
  // From revision 2 on the firmware reads the registers of a locked
  // buffer's SMIs from the mailbox alone.
  if (mailbox.Command != kSmmMailboxRegisters) {
    SimTrace("smi value=0x%x: refused, registers not in the mailbox", smi->Value);
    return false;
  }
  // From here on the SMI's value comes from Argument and its frame is call->Registers, so the call
  // must outlive the SMI's handling until SimMailboxLeave.
  call->Packed = true;
  call->Registers = PackedRegisters(mailbox, smi->Frame->Ebp);
  const u32 value = mailbox.Argument;
  SimTrace("mailbox packed value=0x%x edi=0x%x esi=0x%x ebx=0x%x edx=0x%x ecx=0x%x eax=0x%x", value,
           call->Registers.Edi, call->Registers.Esi, call->Registers.Ebx, call->Registers.Edx, call->Registers.Ecx,
           call->Registers.Eax);
  smi->Value = static_cast<u8>(value);
  smi->Frame = &call->Registers;
  return true;
}

bool SimMailboxAllowsRequest(const SimSmi& smi) {
  if (!Guarded()) {
    return true;
  }
  if (!mLocked) {
    SimTrace("smi value=0x%x: refused, no buffer locked", smi.Value);
    return false;
  }
  const u64 at = smi.Frame->Ebx;
  // The check subtracts rather than adding, so it cannot wrap: an Ebx exactly kSecureSmmBufferSize
  // past Buffer gives a difference equal to the size, and is refused.
  if (at < mSettings.Buffer || at - mSettings.Buffer >= kSecureSmmBufferSize) {
    SimTrace("smi value=0x%x: refused, buffer 0x%llx outside the locked one", smi.Value,
             static_cast<unsigned long long>(at));
    return false;
  }
  return true;
}

void SimMailboxLeave(const SimMailboxCall& call) {
  SecureSmmMailbox mailbox = {};
  // Only packed calls answer through the mailbox; their results are copied back and Command is
  // cleared to 0, which marks the call as done.
  if (!call.Packed || !ReadMailbox(&mailbox)) {
    return;
  }
  PutRegisters(&mailbox, call.Registers);
  mailbox.Command = 0;
  WriteMailbox(mailbox);
}
