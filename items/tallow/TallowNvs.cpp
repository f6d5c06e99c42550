// The KTNV description of the DSDT and the KTNV data.
#include "TallowNvs.h"

#include "AcpiTableLayout.h"
#include "KivString.h"
#include "OsServices.h"

namespace {

// AML encodes OperationRegion as 0x5B 0x80 before the name, so this byte just before "KTNV" marks
// the declaration itself.
constexpr u8 kOperationRegionSecondByte = 0x80;
constexpr u8 kExtOpPrefix = 0x5B;
constexpr u8 kFieldOpcode = 0x81;
constexpr u32 kPageSize = 0x1000;

// Index i is the slot in TallowNvsFields::Address and the bit 1 << i in Found.
constexpr char kFieldNames[6][5] = {"KTMA", "KTMS", "KTIA", "KTRA", "KTFW", "KTTS"};

// An AML package length at offset: its value and the bytes it takes.
bool ReadPackageLength(ByteReader dsdt, u64 offset, u64* value, u32* bytes) {
  u8 lead = 0;
  if (!dsdt.ReadU8(offset, &lead)) {
    return false;
  }
  // Bits 7:6 count the bytes that follow, and with none the lead byte is the whole value.
  // Otherwise bits 3:0 are the low nibble and the following bytes, least significant first, sit
  // above it: 0x41 then 0x12 gives 0x121 in 2 bytes.
  const u32 follow = lead >> 6;
  if (follow == 0) {
    *value = lead;
    *bytes = 1;
    return true;
  }
  u32 more = 0;
  for (u32 i = follow; i > 0; i--) {
    u8 byte = 0;
    if (!dsdt.ReadU8(offset + i, &byte)) {
      return false;
    }
    more = (more << 8) | byte;
  }
  *value = (u64{more} << 4) | (lead & 0x0F);
  *bytes = 1 + follow;
  return true;
}

bool Valid(u64 address) { return address != 0 && address != 0xFFFFFFFFu; }

}  // namespace

constinit TallowNvsInfo gTallowNvs = {};
// Set once a found KTNV region lacks KTFW; only ResetTallowNvsInfo clears it.
constinit u8 gTallowKtfwMissing = 0;

KivStatus ReadTallowNvsInfo() {
  // Starts true so that a missing DSDT or region does not mark KTFW missing.
  bool ktfwFound = true;
  const KivStatus status = ProbeTallowNvsInfo(&gTallowNvs, &ktfwFound);
  if (!ktfwFound) {
    gTallowKtfwMissing = 1;
  }
  return status;
}

void ResetTallowNvsInfo() {
  gTallowNvs = {};
  gTallowKtfwMissing = 0;
}

bool FindTallowNvsFields(ByteReader dsdt, TallowNvsFields* fields) {
  *fields = {};
  u64 name = 0;
  // Starting at 1 keeps the byte before a match inside the table; a match without 0x80 before it
  // is a use of the name, so the search moves on.
  for (u64 from = 1;; from = name + 1) {
    if (!dsdt.Find(from, "KTNV", 4, &name)) {
      return false;
    }
    u8 before = 0;
    if (dsdt.ReadU8(name - 1, &before) && before == kOperationRegionSecondByte) {
      break;
    }
  }
  u32 regionOffset = 0;
  u16 regionLength = 0;
  u8 prefix = 0;
  u8 opcode = 0;
  u64 listLength = 0;
  u32 lengthBytes = 0;
  // The fixed distances assume one prefix byte before the 32-bit offset and before the 16-bit
  // length, with the Field opcode right after them.
  if (!dsdt.ReadU32(name + 6, &regionOffset) || !dsdt.ReadU16(name + 11, &regionLength) ||
      !dsdt.ReadU8(name + 13, &prefix) || !dsdt.ReadU8(name + 14, &opcode) || prefix != kExtOpPrefix ||
      opcode != kFieldOpcode || !ReadPackageLength(dsdt, name + 15, &listLength, &lengthBytes)) {
    return false;
  }
  // The Field's package length counts from its own first byte; its
  // NameString and its flags byte come before the list. The walk ends at
  // the list's end, the region's end or the table's, whichever comes first.
  const u64 listEnd = name + 15 + listLength;
  u64 at = name + 15 + lengthBytes + 4 + 1;
  // Field lengths are in bits: fields shorter than a byte still move the
  // next field on.
  u64 offsetBits = 0;
  const u64 regionBits = u64{regionLength} * 8;
  while (offsetBits < regionBits && at < listEnd) {
    u8 first = 0;
    if (!dsdt.ReadU8(at, &first)) {
      break;
    }
    // A zero byte starts an unnamed field, which has only a bit length that moves the offset.
    if (first == 0) {
      at += 1;
    } else {
      char entry[4];
      if (!dsdt.ReadBytes(at, entry, sizeof entry)) {
        break;
      }
      for (u32 i = 0; i < 6; i++) {
        if (MemEqual(entry, kFieldNames[i], 4)) {
          // A field starting at bit 40 lands at regionOffset + 5.
          fields->Address[i] = regionOffset + offsetBits / 8;
          fields->Found |= static_cast<u8>(1u << i);
        }
      }
      at += 4;
    }
    u64 bits = 0;
    u32 bytes = 0;
    if (!ReadPackageLength(dsdt, at, &bits, &bytes)) {
      break;
    }
    at += bytes;
    offsetBits += bits;
  }
  // True once the region's Field is found; fields past the point where the walk stopped keep
  // address zero.
  return true;
}

u8* ReadDsdtCopy(u32* size) {
  // The first call only asks the size; a second result of zero or above it drops the copy. The
  // caller frees a non-null result.
  const u32 length = gOsServices->ReadAcpiTable(kAcpiSignatureDsdt, nullptr, 0);
  if (length == 0) {
    return nullptr;
  }
  u8* table = static_cast<u8*>(MemAlloc(length));
  if (table == nullptr) {
    return nullptr;
  }
  *size = gOsServices->ReadAcpiTable(kAcpiSignatureDsdt, table, length);
  if (*size == 0 || *size > length) {
    MemFree(table);
    return nullptr;
  }
  return table;
}

KivStatus ProbeTallowNvsInfo(TallowNvsInfo* info, bool* ktfwFound) {
  // Cleared first so every failure below leaves these four at zero.
  info->Address = 0;
  info->SizeMb = 0;
  info->IoTrapPort = 0;
  info->RecoveryAddress = 0;
  u32 size = 0;
  u8* dsdt = ReadDsdtCopy(&size);
  if (dsdt == nullptr) {
    return KIV_ERR_UNDEFINED;
  }
  TallowNvsFields fields;
  const bool found = FindTallowNvsFields(ByteReader(dsdt, size), &fields);
  MemFree(dsdt);
  const bool hasKtfw = found && (fields.Found & TALLOW_FIELD_KTFW) != 0;
  if (ktfwFound != nullptr && found) {
    *ktfwFound = hasKtfw;
  }
  const u64 ktma = fields.Address[0];
  if (!found || !Valid(ktma) || !Valid(fields.Address[1]) || !Valid(fields.Address[2]) || ktma == 0xFFFF0000u) {
    return KIV_ERR_UNDEFINED;
  }
  // ktma 0x7FF5FFF8 gives page 0x7FF5F000 and an in-page offset of 0xFF8; 0x20 bytes of data would
  // then span 0x1018 and map 0x2000.
  const u64 page = ktma & ~u64{kPageSize - 1};
  const u32 span = static_cast<u32>(ktma - page) + kTallowNvsDataSize;
  const u32 mapped = (span + kPageSize - 1) & ~(kPageSize - 1);
  void* view = gOsServices->MapPhysicalMemory(page, mapped);
  if (view == nullptr) {
    return KIV_ERR_UNDEFINED;
  }
  ByteReader data;
  (void)ByteReader(view, mapped).Sub(ktma - page, kTallowNvsDataSize, &data);
  u32 address = 0;
  u8 sizeMb = 0;
  u16 port = 0;
  u32 recovery = 0;
  (void)data.ReadU32(0, &address);
  (void)data.ReadU8(8, &sizeMb);
  (void)data.ReadU16(9, &port);
  (void)data.ReadU32(13, &recovery);
  // The offsets inside the data are fixed; the DSDT only decides whether KTFW and KTTS are read.
  info->Address = address;
  info->SizeMb = sizeMb;
  info->IoTrapPort = port;
  info->RecoveryAddress = recovery;
  if (hasKtfw) {
    u8 ktfw = 0;
    (void)data.ReadU8(19, &ktfw);
    info->KtfwValue = ktfw;
  }
  if ((fields.Found & TALLOW_FIELD_KTTS) != 0) {
    u16 ktts = 0;
    (void)data.ReadU16(20, &ktts);
    info->KttsValue = ktts;
  }
  (void)gOsServices->UnmapPhysicalMemory(view, mapped);
  // Without KTFW, success needs a nonzero address word.
  if (!hasKtfw && info->Address == 0) {
    return KIV_ERR_UNDEFINED;
  }
  return KIV_SUCCESS;
}
