/*
 * Serves the simple file system and file protocols from an in-memory map of file names to bytes.
 * Each slot in the anonymous namespace turns the protocol pointer back into its record and
 * forwards to a Do* method. The Do* methods work on the shared file map and on each handle's name,
 * position and flags. OpenVolume makes a root handle, and only that root opens files, creating one
 * when the create bit is set. The read-only flag, the write budget and the flush fault are held by
 * the file system, so they act on every handle at once.
 */
#include "FakeFileSystem.h"

#include <string.h>

#include <algorithm>

namespace {

using Handle = FakeFileSystem::Handle;

// Valid because protocol is Handle's first member, so a file protocol pointer given out by
// NewHandle is the address of its Handle.
Handle* From(EFI_FILE_PROTOCOL* file) { return reinterpret_cast<Handle*>(file); }

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  return FakeFileSystem::FromProtocol(self)->DoOpenVolume(root);
}
EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** handle, const CHAR16* name, uint64_t mode,
                       uint64_t) {
  return From(self)->owner->DoOpen(From(self), handle, name, mode);
}
EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* self) { return From(self)->owner->DoClose(From(self)); }
EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL* self) { return From(self)->owner->DoDelete(From(self)); }
EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  return From(self)->owner->DoRead(From(self), size, buffer);
}
EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL* self, UINTN* size, const void* buffer) {
  return From(self)->owner->DoWrite(From(self), size, buffer);
}
EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer) {
  return From(self)->owner->DoGetInfo(From(self), type, size, buffer);
}
EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN size, const void* buffer) {
  return From(self)->owner->DoSetInfo(From(self), type, size, buffer);
}
EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL* self) { return From(self)->owner->DoFlush(From(self)); }

bool IsFileInfo(const EFI_GUID* type) { return memcmp(type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) == 0; }

}  // namespace

// Box keeps the protocol first so FromProtocol can recover this object from the pointer given to
// callers; OpenVolume is the only slot it needs.
FakeFileSystem::FakeFileSystem() {
  mProtocol.protocol.Revision = 0x00010000;
  mProtocol.protocol.OpenVolume = OpenVolume;
  mProtocol.owner = this;
}

// Closed handles stay in the deque, so the count walks every record and keeps those still marked
// open.
size_t FakeFileSystem::OpenHandles() const {
  return static_cast<size_t>(std::count_if(mHandles.begin(), mHandles.end(), [](const Handle& h) { return h.open; }));
}

Handle* FakeFileSystem::NewHandle(bool root, bool writable, std::u16string name) {
  // Adding at the end of a deque leaves existing elements in place, so protocol pointers given out
  // earlier stay valid as more handles open.
  Handle& handle = mHandles.emplace_back();
  handle.protocol = EFI_FILE_PROTOCOL{};
  handle.protocol.Revision = 0x00010000;
  handle.protocol.Open = Open;
  handle.protocol.Close = Close;
  handle.protocol.Delete = Delete;
  handle.protocol.Read = Read;
  handle.protocol.Write = Write;
  handle.protocol.GetInfo = GetInfo;
  handle.protocol.SetInfo = SetInfo;
  handle.protocol.Flush = Flush;
  handle.owner = this;
  handle.root = root;
  handle.open = true;
  handle.writable = writable;
  handle.name = std::move(name);
  handle.position = 0;
  return &handle;
}

EFI_STATUS FakeFileSystem::DoOpenVolume(EFI_FILE_PROTOCOL** root) {
  *root = &NewHandle(true, false, u"")->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFileSystem::DoOpen(Handle* self, EFI_FILE_PROTOCOL** handle, const CHAR16* name, uint64_t mode) {
  // Only an open root can open files; the names are flat, with no directories below the root.
  if (!self->open || !self->root) {
    return EFI_UNSUPPORTED;
  }
  const bool write = (mode & EFI_FILE_MODE_WRITE) != 0;
  if (write && mReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  // A missing file is created empty only with the create bit; the handle is writable only when the
  // write bit was asked, which later gates Write, Delete and SetInfo.
  const std::u16string file = name;
  if (mFiles.count(file) == 0) {
    if ((mode & EFI_FILE_MODE_CREATE) == 0) {
      return EFI_NOT_FOUND;
    }
    mFiles[file] = {};
  }
  *handle = &NewHandle(false, write, file)->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFileSystem::DoClose(Handle* self) {
  self->open = false;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFileSystem::DoDelete(Handle* self) {
  // The handle is closed whether or not the delete goes through, so after either status the caller
  // holds no open handle.
  self->open = false;
  if (self->root || mReadOnly || !self->writable) {
    return EFI_WARN_DELETE_FAILURE;
  }
  mFiles.erase(self->name);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFileSystem::DoRead(Handle* self, UINTN* size, void* buffer) {
  const std::vector<uint8_t>& data = mFiles.at(self->name);
  // The position is clamped to the file size; e.g. a 10-byte file read at position 4 with *size 16
  // copies 6 bytes and reports 6, and a read at or past the end reports 0.
  const size_t position = static_cast<size_t>(std::min<uint64_t>(self->position, data.size()));
  const size_t count = std::min<size_t>(*size, data.size() - position);
  memcpy(buffer, data.data() + position, count);
  self->position += count;
  *size = count;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFileSystem::DoWrite(Handle* self, UINTN* size, const void* buffer) {
  if (!self->open || self->root || !self->writable || mReadOnly) {
    *size = 0;
    return EFI_WRITE_PROTECTED;
  }
  std::vector<uint8_t>& data = mFiles.at(self->name);
  // The budget caps the bytes stored; SIZE_MAX means no limit and is never reduced. With 10 left,
  // a 16-byte write stores 10, leaves 0, and returns EFI_DEVICE_ERROR with *size 10.
  const size_t count = std::min<size_t>(*size, mWriteBudget);
  if (mWriteBudget != SIZE_MAX) {
    mWriteBudget -= count;
  }
  if (data.size() < self->position + count) {
    data.resize(static_cast<size_t>(self->position + count));
  }
  memcpy(data.data() + self->position, buffer, count);
  self->position += count;
  const bool complete = count == *size;
  *size = count;
  return complete ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FakeFileSystem::DoGetInfo(Handle* self, const EFI_GUID* type, UINTN* size, void* buffer) {
  if (!IsFileInfo(type) || self->root) {
    return EFI_UNSUPPORTED;
  }
  // Info plus the NUL-terminated name: for u"a.txt" that is sizeof(EFI_FILE_INFO) + 12 bytes; a
  // smaller buffer gets that size back with EFI_BUFFER_TOO_SMALL.
  const size_t needed = sizeof(EFI_FILE_INFO) + (self->name.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO info{};
  info.Size = needed;
  info.FileSize = mFiles.at(self->name).size();
  info.PhysicalSize = info.FileSize;
  memcpy(buffer, &info, sizeof(info));
  memcpy(static_cast<uint8_t*>(buffer) + sizeof(info), self->name.c_str(), (self->name.size() + 1) * sizeof(CHAR16));
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFileSystem::DoSetInfo(Handle* self, const EFI_GUID* type, UINTN size, const void* buffer) {
  if (!IsFileInfo(type) || self->root || size < sizeof(EFI_FILE_INFO) + sizeof(CHAR16)) {
    return EFI_UNSUPPORTED;
  }
  if (mReadOnly || !self->writable) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_FILE_INFO info;
  memcpy(&info, buffer, sizeof(info));
  std::u16string name;
  // The new name runs to the first NUL or to the end of the buffer, whichever comes first.
  for (size_t at = sizeof(info); at + sizeof(CHAR16) <= size; at += sizeof(CHAR16)) {
    CHAR16 character;
    memcpy(&character, static_cast<const uint8_t*>(buffer) + at, sizeof(character));
    if (character == 0) {
      break;
    }
    name += character;
  }
  if (name != self->name) {
    // A rename to an empty name or onto an existing file is denied before anything changes;
    // otherwise the bytes move under the new key and the handle follows them.
    if (name.empty() || mFiles.count(name) != 0) {
      return EFI_ACCESS_DENIED;
    }
    mFiles[name] = std::move(mFiles.at(self->name));
    mFiles.erase(self->name);
    self->name = name;
  }
  // FileSize then truncates or zero-extends the file.
  mFiles.at(self->name).resize(static_cast<size_t>(info.FileSize));
  return EFI_SUCCESS;
}

// Once set, the flush fault fails every later flush on every handle.
EFI_STATUS FakeFileSystem::DoFlush(Handle*) { return mFailFlush ? EFI_DEVICE_ERROR : EFI_SUCCESS; }
