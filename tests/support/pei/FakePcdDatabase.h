// Dynamic PCDs by token number, as the platform's PCD PPI (and the DXE PCD
// protocol, which has its layout) serves them. Each token is defined with
// its width; a read or write of another width, or of an undefined token,
// fails the test. One database is the platform's while it lives.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "PiPei.h"

class FakePcdDatabase {
 public:
  enum class Width { U8, U16, U32, U64, Bool, Pointer };

  FakePcdDatabase();
  ~FakePcdDatabase();
  FakePcdDatabase(const FakePcdDatabase&) = delete;
  FakePcdDatabase& operator=(const FakePcdDatabase&) = delete;

  void Define(UINTN token, Width width, uint64_t value = 0);
  void DefinePointer(UINTN token, std::vector<uint8_t> bytes);
  uint64_t Value(UINTN token) const;
  const std::vector<uint8_t>& Bytes(UINTN token) const;
  // Tokens written since the database was made.
  const std::set<UINTN>& Written() const { return mWritten; }

  const PCD_PPI* Ppi() const;

  static FakePcdDatabase& Active();
  uint64_t Get(UINTN token, Width width);
  EFI_STATUS Set(UINTN token, Width width, uint64_t value);
  void* GetPointer(UINTN token);
  // The size in bytes of the token's value.
  UINTN Size(UINTN token);
  EFI_STATUS SetPointer(UINTN token, UINTN* size, const void* buffer);

 private:
  struct Entry {
    Width width;
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  Entry* Find(UINTN token, Width width);

  FakePcdDatabase* mPrevious;
  std::map<UINTN, Entry> mEntries;
  std::set<UINTN> mWritten;
};
