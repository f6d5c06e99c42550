// One partition's file system behind the simple file system protocol: a
// root directory of files, a read-only flag, and injected faults (a write
// that stops after some bytes, a flush that fails). Enough for the modules
// that write a file on an EFI system partition.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UefiFile.h"

class FakeFileSystem {
  struct Box {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first
    FakeFileSystem* owner;
  };

 public:
  FakeFileSystem();
  FakeFileSystem(const FakeFileSystem&) = delete;
  FakeFileSystem& operator=(const FakeFileSystem&) = delete;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Protocol() { return &mProtocol.protocol; }
  std::map<std::u16string, std::vector<uint8_t>>& Files() { return mFiles; }
  void SetReadOnly(bool readOnly) { mReadOnly = readOnly; }
  // From now on a write stores at most this many more bytes, then fails
  // with EFI_DEVICE_ERROR.
  void FailWritesAfter(size_t bytes) { mWriteBudget = bytes; }
  void FailFlush() { mFailFlush = true; }
  // Handles opened and not closed (the root directory included).
  size_t OpenHandles() const;

  struct Handle;
  static FakeFileSystem* FromProtocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol) {
    return reinterpret_cast<Box*>(protocol)->owner;
  }
  EFI_STATUS DoOpenVolume(EFI_FILE_PROTOCOL** root);
  EFI_STATUS DoOpen(Handle* self, EFI_FILE_PROTOCOL** handle, const CHAR16* name, uint64_t mode);
  EFI_STATUS DoClose(Handle* self);
  EFI_STATUS DoDelete(Handle* self);
  EFI_STATUS DoRead(Handle* self, UINTN* size, void* buffer);
  EFI_STATUS DoWrite(Handle* self, UINTN* size, const void* buffer);
  EFI_STATUS DoGetInfo(Handle* self, const EFI_GUID* type, UINTN* size, void* buffer);
  EFI_STATUS DoSetInfo(Handle* self, const EFI_GUID* type, UINTN size, const void* buffer);
  EFI_STATUS DoFlush(Handle* self);

  struct Handle {
    EFI_FILE_PROTOCOL protocol;  // first: the protocol pointer is the handle's
    FakeFileSystem* owner;
    bool root;
    bool open;
    bool writable;
    std::u16string name;
    uint64_t position;
  };

 private:
  Handle* NewHandle(bool root, bool writable, std::u16string name);

  Box mProtocol;
  std::map<std::u16string, std::vector<uint8_t>> mFiles;
  std::deque<Handle> mHandles;
  bool mReadOnly = false;
  size_t mWriteBudget = SIZE_MAX;
  bool mFailFlush = false;
};
