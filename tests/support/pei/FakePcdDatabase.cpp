/*
 * Provides a PCD PPI for tests, backed by an in-memory token table. Each FakePcdDatabase makes
 * itself the active database on construction and restores the previous one on destruction, so
 * instances must end in reverse order and one must be alive whenever the PPI is called. The PPI's
 * entry points forward to the active database, where Find checks that the token is defined with
 * the width the call uses and raises a non-fatal gtest failure otherwise.
 */
#include "FakePcdDatabase.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// Top of the stack of live databases; null when none exists.
FakePcdDatabase* gActivePcds = nullptr;
using Width = FakePcdDatabase::Width;

// Names widths in failure messages; "?" covers a value outside the enum.
const char* WidthName(Width width) {
  switch (width) {
    case Width::U8:
      return "u8";
    case Width::U16:
      return "u16";
    case Width::U32:
      return "u32";
    case Width::U64:
      return "u64";
    case Width::Bool:
      return "boolean";
    case Width::Pointer:
      return "pointer";
  }
  return "?";
}

uint8_t EFIAPI Get8(UINTN token) { return static_cast<uint8_t>(FakePcdDatabase::Active().Get(token, Width::U8)); }
uint16_t EFIAPI Get16(UINTN token) { return static_cast<uint16_t>(FakePcdDatabase::Active().Get(token, Width::U16)); }
uint32_t EFIAPI Get32(UINTN token) { return static_cast<uint32_t>(FakePcdDatabase::Active().Get(token, Width::U32)); }
uint64_t EFIAPI Get64(UINTN token) { return FakePcdDatabase::Active().Get(token, Width::U64); }
void* EFIAPI GetPtr(UINTN token) { return FakePcdDatabase::Active().GetPointer(token); }
BOOLEAN EFIAPI GetBool(UINTN token) { return static_cast<BOOLEAN>(FakePcdDatabase::Active().Get(token, Width::Bool)); }
UINTN EFIAPI GetSize(UINTN token) { return FakePcdDatabase::Active().Size(token); }
EFI_STATUS EFIAPI Set8(UINTN token, uint8_t value) { return FakePcdDatabase::Active().Set(token, Width::U8, value); }
EFI_STATUS EFIAPI Set16(UINTN token, uint16_t value) { return FakePcdDatabase::Active().Set(token, Width::U16, value); }
EFI_STATUS EFIAPI Set32(UINTN token, uint32_t value) { return FakePcdDatabase::Active().Set(token, Width::U32, value); }
EFI_STATUS EFIAPI Set64(UINTN token, uint64_t value) { return FakePcdDatabase::Active().Set(token, Width::U64, value); }
EFI_STATUS EFIAPI SetPtr(UINTN token, UINTN* size, void* buffer) {
  return FakePcdDatabase::Active().SetPointer(token, size, buffer);
}
EFI_STATUS EFIAPI SetBool(UINTN token, BOOLEAN value) {
  // A value above 1 is reported but still stored, so later reads return it unchanged.
  if (value > 1) {
    ADD_FAILURE() << "PCD " << token << " set to the boolean value " << int{value};
  }
  return FakePcdDatabase::Active().Set(token, Width::Bool, value);
}

// One table shared by every instance: its entries reach whichever database is active at call time,
// not the one whose Ppi was taken.
const PCD_PPI kPcdPpi = [] {
  PCD_PPI ppi{};
  ppi.Get8 = Get8;
  ppi.Get16 = Get16;
  ppi.Get32 = Get32;
  ppi.Get64 = Get64;
  ppi.GetPtr = GetPtr;
  ppi.GetBool = GetBool;
  ppi.GetSize = GetSize;
  ppi.Set8 = Set8;
  ppi.Set16 = Set16;
  ppi.Set32 = Set32;
  ppi.Set64 = Set64;
  ppi.SetPtr = SetPtr;
  ppi.SetBool = SetBool;
  return ppi;
}();

}  // namespace

FakePcdDatabase::FakePcdDatabase() : mPrevious(gActivePcds) { gActivePcds = this; }

FakePcdDatabase::~FakePcdDatabase() { gActivePcds = mPrevious; }

// Dereferences the top of the stack, so a call with no live database is undefined behaviour.
FakePcdDatabase& FakePcdDatabase::Active() { return *gActivePcds; }

const PCD_PPI* FakePcdDatabase::Ppi() const { return &kPcdPpi; }

// Replaces any earlier entry for the token, its width included.
void FakePcdDatabase::Define(UINTN token, Width width, uint64_t value) { mEntries[token] = Entry{width, value, {}}; }

void FakePcdDatabase::DefinePointer(UINTN token, std::vector<uint8_t> bytes) {
  mEntries[token] = Entry{Width::Pointer, 0, std::move(bytes)};
}

// An undefined token and a width mismatch both return null after the failure, e.g. reading a u16
// PCD through Get32.
FakePcdDatabase::Entry* FakePcdDatabase::Find(UINTN token, Width width) {
  auto found = mEntries.find(token);
  if (found == mEntries.end()) {
    ADD_FAILURE() << "PCD " << token << " is not defined (accessed as " << WidthName(width) << ")";
    return nullptr;
  }
  if (found->second.width != width) {
    ADD_FAILURE() << "PCD " << token << " is a " << WidthName(found->second.width) << ", accessed as "
                  << WidthName(width);
    return nullptr;
  }
  return &found->second;
}

uint64_t FakePcdDatabase::Value(UINTN token) const {
  auto found = mEntries.find(token);
  EXPECT_NE(found, mEntries.end()) << "PCD " << token << " is not defined";
  // EXPECT_NE does not end the test, so a missing token falls through to 0.
  return found == mEntries.end() ? 0 : found->second.value;
}

// at() throws std::out_of_range for an undefined token.
const std::vector<uint8_t>& FakePcdDatabase::Bytes(UINTN token) const { return mEntries.at(token).bytes; }

uint64_t FakePcdDatabase::Get(UINTN token, Width width) {
  Entry* entry = Find(token, width);
  return entry != nullptr ? entry->value : 0;
}

EFI_STATUS FakePcdDatabase::Set(UINTN token, Width width, uint64_t value) {
  Entry* entry = Find(token, width);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  entry->value = value;
  // Only successful sets are recorded as written.
  mWritten.insert(token);
  return EFI_SUCCESS;
}

UINTN FakePcdDatabase::Size(UINTN token) {
  auto found = mEntries.find(token);
  if (found == mEntries.end()) {
    ADD_FAILURE() << "PCD " << token << " is not defined (size asked)";
    return 0;
  }
  // The width is not checked here: a Bool reports 1 byte, a pointer its current byte count.
  switch (found->second.width) {
    case Width::U8:
    case Width::Bool:
      return 1;
    case Width::U16:
      return 2;
    case Width::U32:
      return 4;
    case Width::U64:
      return 8;
    case Width::Pointer:
      return found->second.bytes.size();
  }
  return 0;
}

void* FakePcdDatabase::GetPointer(UINTN token) {
  Entry* entry = Find(token, Width::Pointer);
  // The address points into the entry's vector, so a later SetPointer or DefinePointer for the
  // token can move it.
  return entry != nullptr ? entry->bytes.data() : nullptr;
}

EFI_STATUS FakePcdDatabase::SetPointer(UINTN token, UINTN* size, const void* buffer) {
  Entry* entry = Find(token, Width::Pointer);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Copies *size bytes and takes that as the new size, growing or shrinking the buffer.
  entry->bytes.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + *size);
  mWritten.insert(token);
  return EFI_SUCCESS;
}
