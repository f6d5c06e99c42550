/*
 * Serves the host operations table from one in-memory FakeMachine. Open descriptors and heap
 * mappings are kept in namespace maps next to the machine. A descriptor holds a path, not a
 * pointer, so each read, write or stat looks the file up again by its exact name. ResetFakeHost
 * wipes the machine between runs and requires every descriptor and mapping to be gone. The fixed
 * fakes at the end refuse devices, commands and temp directories, and stop the run on any process
 * action.
 */
#include "FakeHost.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "FuzzSupport.h"

namespace {

// A mapping larger than this is refused: no provider asks for one, and a
// fuzzed length must not take the memory of the run.
constexpr u64 kMappingLimit = 1u << 20;
// This value is reported for any existing path without its own FileSystemTypes entry.
constexpr u64 kOrdinaryFileSystem = 0xEF53;
constexpr size_t kPageSize = 4096;

// Because a descriptor names its file by path, a file unlinked or renamed while open makes reads
// return 0 and FileStat fail with ENOENT, and a write recreates it.
struct OpenFile {
  std::string Path;
  int Flags;
  u64 Offset;
};

FakeMachine mMachine;
std::map<int, OpenFile> mOpen;
// Numbers start above the standard streams and are not reused until ResetFakeHost.
int mNextFd = 3;
std::map<void*, u64> mMappings;  // heap block -> length

// "/a//" becomes "/a", while "/" is kept.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

FakeFile* FindFile(const std::string& path) {
  const auto found = mMachine.Files.find(path);
  return found != mMachine.Files.end() ? &found->second : nullptr;
}

int Fail(int error) {
  errno = error;
  return -1;
}

OpenFile* Descriptor(int fd) {
  const auto found = mOpen.find(fd);
  return found != mOpen.end() ? &found->second : nullptr;
}

// The mode argument is ignored, and files match by exact string, so "/a/" never finds the file
// "/a". A directory name fails only when no file has that exact name.
int FakeOpen(const char* path, int flags, u32) {
  const std::string name = path;
  FakeFile* file = FindFile(name);
  if (file == nullptr && mMachine.Directories.count(WithoutTrailingSlash(name)) != 0) {
    return Fail(EISDIR);
  }
  if (file != nullptr && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    return Fail(EEXIST);
  }
  if (file == nullptr) {
    if ((flags & O_CREAT) == 0) {
      return Fail(ENOENT);
    }
    file = &mMachine.Files[name];
  }
  // Truncation is skipped for read-only opens.
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    file->Bytes.clear();
    file->ReportedSize = -1;
  }
  const int fd = mNextFd++;
  mOpen[fd] = {name, flags, 0};
  return fd;
}

// Reads are clipped at the end: a 10-byte file at offset 8 asked for 5 gives 2, and the next read
// gives 0.
long FakeRead(int fd, void* buffer, u64 size) {
  OpenFile* open = Descriptor(fd);
  if (open == nullptr || (open->Flags & O_ACCMODE) == O_WRONLY) {
    return Fail(EBADF);
  }
  const FakeFile* file = FindFile(open->Path);
  if (file == nullptr) {
    return 0;
  }
  if (open->Offset >= file->Bytes.size()) {
    return 0;
  }
  const u64 left = file->Bytes.size() - open->Offset;
  const u64 count = size < left ? size : left;
  memcpy(buffer, file->Bytes.data() + open->Offset, count);
  open->Offset += count;
  return static_cast<long>(count);
}

long FakeWrite(int fd, const void* buffer, u64 size) {
  OpenFile* open = Descriptor(fd);
  if (open == nullptr || (open->Flags & O_ACCMODE) == O_RDONLY) {
    return Fail(EBADF);
  }
  // A write grows the file with zero bytes: writing 2 at offset 4 of an empty file gives a size of
  // 6.
  FakeFile& file = mMachine.Files[open->Path];
  const u8* bytes = static_cast<const u8*>(buffer);
  if (file.Bytes.size() < open->Offset + size) {
    file.Bytes.resize(open->Offset + size);
  }
  memcpy(file.Bytes.data() + open->Offset, bytes, size);
  // Any written size override is dropped, so stat reports the new byte count.
  file.ReportedSize = -1;
  open->Offset += size;
  return static_cast<long>(size);
}

// Closing twice fails the second time with EBADF.
int FakeClose(int fd) { return mOpen.erase(fd) == 1 ? 0 : Fail(EBADF); }

int FakeSyncFile(int fd) { return Descriptor(fd) != nullptr ? 0 : Fail(EBADF); }

// Only the type, permissions and size are set; all other fields read zero.
void Describe(const FakeFile& file, struct stat* info) {
  memset(info, 0, sizeof *info);
  info->st_mode = S_IFREG | 0644;
  info->st_size = file.ReportedSize >= 0 ? file.ReportedSize : static_cast<off_t>(file.Bytes.size());
}

// Files are looked up before directories.
int FakeStat(const char* path, struct stat* info) {
  if (const FakeFile* file = FindFile(path)) {
    Describe(*file, info);
    return 0;
  }
  if (mMachine.Directories.count(WithoutTrailingSlash(path)) != 0) {
    memset(info, 0, sizeof *info);
    info->st_mode = S_IFDIR | 0755;
    return 0;
  }
  return Fail(ENOENT);
}

int FakeFileStat(int fd, struct stat* info) {
  const OpenFile* open = Descriptor(fd);
  if (open == nullptr) {
    return Fail(EBADF);
  }
  const FakeFile* file = FindFile(open->Path);
  if (file == nullptr) {
    return Fail(ENOENT);
  }
  Describe(*file, info);
  return 0;
}

// A directory or file must exist. The type is looked up by the trimmed path itself, so a file uses
// its own entry, not its parent's.
int FakeFileSystemType(const char* path, u64* type) {
  const std::string directory = WithoutTrailingSlash(path);
  if (mMachine.Directories.count(directory) == 0 && FindFile(path) == nullptr) {
    return Fail(ENOENT);
  }
  const auto found = mMachine.FileSystemTypes.find(directory);
  *type = found != mMachine.FileSystemTypes.end() ? found->second : kOrdinaryFileSystem;
  return 0;
}

int FakeGetFileFlags(int fd, u32* flags) {
  const OpenFile* open = Descriptor(fd);
  const FakeFile* file = open != nullptr ? FindFile(open->Path) : nullptr;
  // Inode flags belong to the file, so each descriptor on the same path shares them; FlagsFail
  // makes both get and set fail.
  if (file == nullptr || file->FlagsFail) {
    return Fail(ENOTTY);
  }
  *flags = file->Flags;
  return 0;
}

int FakeSetFileFlags(int fd, u32 flags) {
  const OpenFile* open = Descriptor(fd);
  FakeFile* file = open != nullptr ? FindFile(open->Path) : nullptr;
  if (file == nullptr || file->FlagsFail) {
    return Fail(ENOTTY);
  }
  file->Flags = flags;
  return 0;
}

// An existing destination is overwritten; open descriptors keep the old path, and directories
// cannot be renamed.
int FakeRename(const char* from, const char* to) {
  const auto found = mMachine.Files.find(from);
  if (found == mMachine.Files.end()) {
    return Fail(ENOENT);
  }
  FakeFile moved = found->second;
  mMachine.Files.erase(found);
  mMachine.Files[to] = moved;
  return 0;
}

int FakeUnlink(const char* path) { return mMachine.Files.erase(path) == 1 ? 0 : Fail(ENOENT); }

long FakeReadLink(const char*, char*, u64) { return Fail(ENOENT); }
int FakeMakeTempDirectory(char*) { return Fail(EACCES); }

// The capacity must include the terminator: kWork takes 6 bytes, so a capacity of 5 fails.
int FakeGetWorkDirectory(char* buffer, u64 capacity) {
  constexpr char kWork[] = "/work";
  if (capacity < sizeof kWork) {
    return Fail(ERANGE);
  }
  memcpy(buffer, kWork, sizeof kWork);
  return 0;
}

int FakeMakeCharacterDevice(const char*, u32, u32, u32) { return Fail(EPERM); }
int FakeIoctl(int, unsigned long, void*) { return Fail(ENOTTY); }

// Offset and protection are ignored, and the block starts zeroed rather than holding the file's
// bytes.
void* FakeMapFile(int fd, u64, u64 length, int) {
  const OpenFile* open = Descriptor(fd);
  if (open == nullptr || mMachine.MappableDevices.count(open->Path) == 0 || length == 0 || length > kMappingLimit) {
    errno = EINVAL;
    return nullptr;
  }
  // Page-aligned as mmap's are (the layer finds a mapping's page from its
  // address), and exactly as long as asked.
  void* block = nullptr;
  if (posix_memalign(&block, kPageSize, length) != 0) {
    errno = ENOMEM;
    return nullptr;
  }
  memset(block, 0, length);
  mMappings[block] = length;
  return block;
}

// Only what was mapped, with its own length, may be unmapped.
int FakeUnmap(void* address, u64 length) {
  const auto found = mMappings.find(address);
  // A wrong address or length stops the run.
  Check(found != mMappings.end() && found->second == length);
  free(address);
  mMappings.erase(found);
  return 0;
}

// I/O privilege is granted only when the machine has a port handler.
int FakeSetIoPrivilegeLevel(int) { return mMachine.PortOut != nullptr ? 0 : Fail(EPERM); }

// Reached only once SetIoPrivilegeLevel succeeded.
u32 FakePortIn(u16, u32) {
  Check(mMachine.PortOut != nullptr);
  // Each port read returns all bits set, whatever port and width.
  return 0xFFFFFFFF;
}

void FakePortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  Check(mMachine.PortOut != nullptr);
  mMachine.PortOut(port, width, frame);
}

int FakeRunCommand(const char* const*) { return -1; }
void FakeSyncFileSystems() {}
// Reboot, power-off and exit stop the run.
void FakeReboot() { Check(false); }
void FakePowerOff() { Check(false); }
u32 FakeGetEffectiveUserId() { return 0; }
void FakeSleepMicroseconds(u64) {}
int FakeReadKey() { return -1; }
void FakeExitProcess(int) { Check(false); }

}  // namespace

FakeMachine& Fake() { return mMachine; }

// Descriptor numbers restart at 3, so each run sees the same numbering.
void ResetFakeHost() {
  Check(mOpen.empty() && mMappings.empty());
  mMachine = {};
  mNextFd = 3;
}

size_t FakeOpenFiles() { return mOpen.size(); }
size_t FakeLiveMappings() { return mMappings.size(); }

constinit const HostOperations kFakeHostOperations = {
    .Open = FakeOpen,
    .Read = FakeRead,
    .Write = FakeWrite,
    .Close = FakeClose,
    .SyncFile = FakeSyncFile,
    .Stat = FakeStat,
    .FileStat = FakeFileStat,
    .FileSystemType = FakeFileSystemType,
    .GetFileFlags = FakeGetFileFlags,
    .SetFileFlags = FakeSetFileFlags,
    .Rename = FakeRename,
    .Unlink = FakeUnlink,
    .ReadLink = FakeReadLink,
    .MakeTempDirectory = FakeMakeTempDirectory,
    .GetWorkDirectory = FakeGetWorkDirectory,
    .MakeCharacterDevice = FakeMakeCharacterDevice,
    .Ioctl = FakeIoctl,
    .MapFile = FakeMapFile,
    .Unmap = FakeUnmap,
    .SetIoPrivilegeLevel = FakeSetIoPrivilegeLevel,
    .PortIn = FakePortIn,
    .PortOut = FakePortOut,
    .RunCommand = FakeRunCommand,
    .SyncFileSystems = FakeSyncFileSystems,
    .Reboot = FakeReboot,
    .PowerOff = FakePowerOff,
    .GetEffectiveUserId = FakeGetEffectiveUserId,
    .SleepMicroseconds = FakeSleepMicroseconds,
    .ReadKey = FakeReadKey,
    .ExitProcess = FakeExitProcess,
};
