// The JEPT command set (HXPR type 0x5D): the bits of the update steps the
// run asks for, kept while the items parse, and the request that sends them.
#include "Jept.h"

#include <string.h>

#include "HxprCore.h"

namespace {

// The run's one command set. Its Length field stays 0 here; only the copy that is sent gets
// kJeptSetLength.
constinit JeptCommandSet mSet = {};
// How many numbered commands are held in each word kind. A Kn or Ln number beyond 15 counts in
// mSmbiosCount, not in its own counter.
constinit u8 mKnCount = 0;
constinit u8 mLnCount = 0;
constinit u8 mSmbiosCount = 0;

// Where a numbered command keeps its bit: the Kn bits, the Ln bits or a
// word of the SMBIOS-type map (the set is packed, so its fields are reached
// by name, never by address).
enum class IndexedWord : u8 { Kn, Ln, Smbios };

struct IndexedSlot {
  IndexedWord Word;
  u8 Index;  // of the map word
  u64 Bit;
};

// Picks the word and bit for a numbered command. For example, KN 3 gives KnBits bit 3, KN 20 gives
// SmbiosTypes[0] bit 20, and RN 130 gives SmbiosTypes[2] bit 2. Because n is a u8, n / 64 is at
// most 3 and stays inside the four map words.
bool SlotOf(u64 command, u8 n, IndexedSlot* slot) {
  if (command == HXPR_JEPT_KN && n <= kJeptIndexedMax) {
    *slot = {IndexedWord::Kn, 0, u64{1} << n};
  } else if (command == HXPR_JEPT_LN && n <= kJeptIndexedMax) {
    *slot = {IndexedWord::Ln, 0, u64{1} << n};
  } else if (command == HXPR_JEPT_RN || command == HXPR_JEPT_KN || command == HXPR_JEPT_LN) {
    *slot = {IndexedWord::Smbios, static_cast<u8>(n / 64), u64{1} << (n % 64)};
  } else {
    return false;
  }
  return true;
}

// Returns the counter itself, so callers can raise or lower it in place.
u8& CountOf(const IndexedSlot& slot) {
  return slot.Word == IndexedWord::Kn ? mKnCount : slot.Word == IndexedWord::Ln ? mLnCount : mSmbiosCount;
}

// Each field is read whole, changed and written back by name, so no pointer into the packed struct
// is formed.
void ChangeBit(const IndexedSlot& slot, bool set) {
  switch (slot.Word) {
    case IndexedWord::Kn:
      mSet.KnBits = set ? mSet.KnBits | slot.Bit : mSet.KnBits & ~slot.Bit;
      break;
    case IndexedWord::Ln:
      mSet.LnBits = set ? mSet.LnBits | slot.Bit : mSet.LnBits & ~slot.Bit;
      break;
    case IndexedWord::Smbios: {
      const u64 word = mSet.SmbiosTypes[slot.Index];
      mSet.SmbiosTypes[slot.Index] = set ? word | slot.Bit : word & ~slot.Bit;
      break;
    }
  }
}

// Returns KIV_ERR_UNKNOWN_COMMAND when there is no SMI data buffer or the head or set does not
// fit. The head goes at 42 and the set at 58.
KivStatus SendJeptPayload(const JeptPayloadHead& head, const JeptCommandSet* set) {
  const std::span<u8> request = PrepareJeptRequest();
  if (request.empty()) {
    return KIV_ERR_UNKNOWN_COMMAND;
  }
  if (!PutHxprBytes(request, kJeptPayloadOffset, &head, sizeof head)) {
    return KIV_ERR_UNKNOWN_COMMAND;
  }
  if (set != nullptr) {
    // Length is set in a local copy, so mSet itself is left unchanged by sending.
    JeptCommandSet sent = *set;
    sent.Length = kJeptSetLength;
    if (!PutHxprBytes(request, kJeptSetOffset, &sent, sizeof sent)) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
  }
  SendHxprRequest();
  // The start goes out with Status 0, the value that also means accepted: a
  // firmware that left the request alone (no HXPR, no JEPT) or only flagged
  // an error would read as one that takes the set. Only a handled answer
  // counts.
  const u16 handled = HxprAnswerStatus();
  if ((handled & HXPR_RS_SUPPORT) == 0 || (handled & HXPR_RS_ERROR) != 0) {
    return KIV_ERR_BIOS_REPORT;
  }
  u32 status = 0;
  // Reads the Status word at 50 (42 + 8). A buffer too short to read it also counts as a refusal.
  if (!HxprAnswer().ReadU32(kJeptStatusOffset, &status) || status != kJeptAccepted) {
    return KIV_ERR_BIOS_REPORT;
  }
  return KIV_SUCCESS;
}

struct CommandName {
  u64 Bit;
  const char* Name;
};

// The listing's order, not the bits'.
constexpr CommandName kCommandNames[] = {
    {HXPR_JEPT_CLRCFG, "HXPR_JEPT_CLRCFG"},
    {HXPR_JEPT_WMKALL, "HXPR_JEPT_WMKALL"},
    {HXPR_JEPT_QZUL, "HXPR_JEPT_QZUL"},
    {HXPR_JEPT_Q, "HXPR_JEPT_Q"},
    {HXPR_JEPT_X, "HXPR_JEPT_X"},
    {HXPR_JEPT_SETUPRESERVE, "HXPR_JEPT_SETUPRESERVE"},
    {HXPR_JEPT_RN, "HXPR_JEPT_RN"},
    {HXPR_JEPT_R, "HXPR_JEPT_R"},
    {HXPR_JEPT_B, "HXPR_JEPT_B"},
    {HXPR_JEPT_P, "HXPR_JEPT_P"},
    {HXPR_JEPT_K, "HXPR_JEPT_K"},
    {HXPR_JEPT_N, "HXPR_JEPT_N"},
    {HXPR_JEPT_KN, "HXPR_JEPT_KN"},
    {HXPR_JEPT_ROMHOLE, "HXPR_JEPT_ROMHOLE"},
    {HXPR_JEPT_L, "HXPR_JEPT_L"},
    {HXPR_JEPT_LN, "HXPR_JEPT_LN"},
    {HXPR_JEPT_E, "HXPR_JEPT_E"},
    {HXPR_JEPT_ECUF, "HXPR_JEPT_ECUF"},
    {HXPR_JEPT_QZ, "HXPR_JEPT_QZ"},
    {HXPR_JEPT_QZUF, "HXPR_JEPT_QZUF"},
    {HXPR_JEPT_CLNEVNLOG, "HXPR_JEPT_CLNEVNLOG"},
    {HXPR_JEPT_CAPSULE, "HXPR_JEPT_CAPSULE"},
    {HXPR_JEPT_RECOVERY, "HXPR_JEPT_RECOVERY"},
    {HXPR_JEPT_REBOOT, "HXPR_JEPT_REBOOT"},
    {HXPR_JEPT_SHUTDOWN, "HXPR_JEPT_SHUTDOWN"},
    {HXPR_JEPT_EC, "HXPR_JEPT_EC"},
    {HXPR_JEPT_GBER, "HXPR_JEPT_GBER"},
    {HXPR_JEPT_QZR, "HXPR_JEPT_QZR"},
    {HXPR_JEPT_OPR, "HXPR_JEPT_OPR"},
    {HXPR_JEPT_PDR, "HXPR_JEPT_PDR"},
};

// The %llX format takes an unsigned long long, which u64 need not be, so every printed value is
// passed through here.
unsigned long long Wide(u64 value) { return value; }

}  // namespace

// The argument list is not used. The set is emptied and the run goes on.
void ResetJeptState(ArgList*, u8* continueFlag) {
  ClearJeptSet();
  *continueFlag = 1;
}

void ClearJeptSet() {
  mSet = {};
  mKnCount = 0;
  mLnCount = 0;
  mSmbiosCount = 0;
}

void AddJeptCommand(u64 bits) { mSet.Commands |= bits; }

void RemoveJeptCommand(u64 bits) { mSet.Commands &= ~bits; }

// Sets the command bit in Commands as well as the numbered bit.
bool AddJeptIndexedCommand(u64 command, u8 n) {
  IndexedSlot slot;
  if (!SlotOf(command, n, &slot)) {
    return false;
  }
  CountOf(slot)++;
  mSet.Commands |= command;
  ChangeBit(slot, true);
  return true;
}

bool RemoveJeptIndexedCommand(u64 command, u8 n) {
  IndexedSlot slot;
  if (!SlotOf(command, n, &slot)) {
    return false;
  }
  // The count stops at 0, and the command bit goes only when it reaches 0. The slot's own bit goes
  // at once, so adding KN 3 twice and removing it once leaves KN set but clears KnBits bit 3.
  u8& count = CountOf(slot);
  if (count > 0) {
    count--;
  }
  if (count == 0) {
    mSet.Commands &= ~command;
  }
  ChangeBit(slot, false);
  return true;
}

bool SetJeptRomHoleGuid(const EFI_GUID* guid) {
  if (guid == nullptr) {
    return false;
  }
  // Copies the GUID's 16 bytes as raw bytes into the packed field.
  memcpy(mSet.RomHoleGuid, guid, sizeof mSet.RomHoleGuid);
  mSet.Commands |= HXPR_JEPT_ROMHOLE;
  return true;
}

bool ClearJeptRomHoleGuid(const EFI_GUID* guid) {
  // Only the GUID that is stored clears it; any other leaves the set unchanged.
  if (guid == nullptr || memcmp(mSet.RomHoleGuid, guid, sizeof mSet.RomHoleGuid) != 0) {
    return false;
  }
  memset(mSet.RomHoleGuid, 0, sizeof mSet.RomHoleGuid);
  mSet.Commands &= ~HXPR_JEPT_ROMHOLE;
  return true;
}

void CopyJeptSet(u8 (&out)[kJeptSetLength]) {
  // Skips the 4-byte Length field and copies the remaining 80 bytes.
  memcpy(out, reinterpret_cast<const u8*>(&mSet) + sizeof mSet.Length, kJeptSetLength);
}

// Returning 0 for n of 64 or more avoids a shift wider than the type, which is undefined.
u64 BitFromIndex(u8 n) { return n < 64 ? u64{1} << n : 0; }

const JeptCommandSet& GetJeptSet() { return mSet; }
u8 GetJeptKnCount() { return mKnCount; }
u8 GetJeptLnCount() { return mLnCount; }
u8 GetJeptSmbiosCount() { return mSmbiosCount; }

// Clearing the whole buffer leaves the 16 record bytes zero and the status word 0. The builders
// then place the header, the record {0x5D, 1, 16}, the end mark at 38 and Size 42.
std::span<u8> PrepareJeptRequest() {
  const std::span<u8> request = HxprBuffer();
  if (request.empty()) {
    return request;
  }
  memset(request.data(), 0, request.size());
  if (InitHxprHeader(request, HxprRequestKindOf(HXPR_TYPE_JEPT)) != KIV_SUCCESS ||
      AddHxprRecord(request, HXPR_TYPE_JEPT, 1) != KIV_SUCCESS ||
      CloseHxprRecord(request, HXPR_TYPE_JEPT, 1) != KIV_SUCCESS) {
    // A build that does not fit reads as no buffer to the senders.
    return {};
  }
  return request;
}

KivStatus SendJeptStart(const JeptPayloadHead* start) {
  return start == nullptr ? KIV_ERR_UNKNOWN_COMMAND : SendJeptPayload(*start, nullptr);
}

KivStatus SendJeptCommandSet(const JeptCommandSet* set) {
  return set == nullptr ? KIV_ERR_UNKNOWN_COMMAND : SendJeptPayload(kJeptSetHead, set);
}

// The set goes out only after the start is accepted; otherwise the start's failure is returned.
KivStatus SendJeptSet() {
  const KivStatus status = SendJeptStart(&kJeptStartHead);
  return status == KIV_SUCCESS ? SendJeptCommandSet(&mSet) : status;
}

void DumpJeptSet() {
  gPrint("[DEBUG] JEPT Commands              : %016llX\n", Wide(mSet.Commands));
  gPrint("[DEBUG] JEPT Kn bits               : %02llX\n", Wide(mSet.KnBits));
  gPrint("[DEBUG] JEPT Ln bits               : %02llX\n", Wide(mSet.LnBits));
  gPrint("[DEBUG] JEPT SMBios reserved types :\n");
  // The highest map word comes first, so the four words read as one 256-bit number.
  gPrint("[DEBUG] %016llX %016llX %016llX %016llX\n", Wide(mSet.SmbiosTypes[3]), Wide(mSet.SmbiosTypes[2]),
         Wide(mSet.SmbiosTypes[1]), Wide(mSet.SmbiosTypes[0]));
  gPrint("[DEBUG] Enabled commands:\n\t");
  // Names are printed in kCommandNames order, and bits with no name there are never printed.
  for (const CommandName& name : kCommandNames) {
    if ((mSet.Commands & name.Bit) != 0) {
      gPrint("%s ", name.Name);
    }
  }
  gPrint("\n");
}
