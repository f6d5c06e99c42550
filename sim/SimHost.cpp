#include "SimHost.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <map>
#include <string>

#include "EfiVariables.h"
#include "SimFirmware.h"
#include "SimMachine.h"

namespace {

// The machine paths of the files the program holds open, for the trace.
std::map<int, std::string> mOpenFiles;

struct Mapping {
  std::string Path;
  u64 Offset;
  u64 Length;
};
// The live mappings by their address, for the trace.
std::map<void*, Mapping> mMappings;

constexpr char kEfivarfsDirectory[] = "/sys/firmware/efi/efivars";

const char* ErrorName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "error";
}

const char* PathOf(int fd) {
  const auto found = mOpenFiles.find(fd);
  return found != mOpenFiles.end() ? found->second.c_str() : "?";
}

// The immutable flag is kept in the file's owner write bit: a file without
// it is immutable. The simulated program runs as root, for whom permission
// bits decide nothing, and the directory stays removable by anyone who may
// remove it (a real immutable flag would need a privilege and block that).
bool IsImmutable(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

std::string AccessText(int flags) {
  std::string text = (flags & O_ACCMODE) == O_RDONLY ? "r" : (flags & O_ACCMODE) == O_WRONLY ? "w" : "rw";
  if (flags & O_CREAT) text += ",create";
  if (flags & O_TRUNC) text += ",trunc";
  if (flags & O_APPEND) text += ",append";
  return text;
}

int SimOpen(const char* path, int flags, u32 mode) {
  std::string hostPath;
  const std::string access = AccessText(flags);
  if (!SimMapPath(path, &hostPath)) {
    SimTrace("open %s %s: refused, outside the machine", access.c_str(), path);
    return -1;
  }
  struct stat info;
  if ((flags & O_ACCMODE) != O_RDONLY && stat(hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      IsImmutable(info)) {
    SimTrace("open %s %s: EPERM", access.c_str(), path);
    errno = EPERM;
    return -1;
  }
  const int fd = open(hostPath.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int error = errno;
    SimTrace("open %s %s: %s", access.c_str(), path, ErrorName(error));
    errno = error;
    return -1;
  }
  SimTrace("open %s %s", access.c_str(), path);
  mOpenFiles[fd] = path;
  return fd;
}

long SimRead(int fd, void* buffer, u64 size) { return read(fd, buffer, size); }

long SimWrite(int fd, const void* buffer, u64 size) {
  const long written = write(fd, buffer, size);
  const int error = errno;
  if (written < 0) {
    SimTrace("write %s: %s", PathOf(fd), ErrorName(error));
  } else {
    SimTrace("write %s %s", PathOf(fd), SimDescribeBytes(buffer, static_cast<size_t>(written)).c_str());
  }
  errno = error;
  return written;
}

int SimClose(int fd) {
  mOpenFiles.erase(fd);
  return close(fd);
}

int SimSyncFile(int fd) {
  SimTrace("fsync %s", PathOf(fd));
  return fsync(fd);
}

int SimStat(const char* path, struct stat* info) {
  std::string hostPath;
  return SimMapPath(path, &hostPath) ? stat(hostPath.c_str(), info) : -1;
}

int SimFileStat(int fd, struct stat* info) { return fstat(fd, info); }

// The machine's efivars directory is an efivarfs mount; the rest of the
// machine has the file system of its directory.
int SimFileSystemType(const char* path, u64* type) {
  std::string hostPath;
  struct statfs info;
  if (!SimMapPath(path, &hostPath) || statfs(hostPath.c_str(), &info) != 0) {
    return -1;
  }
  const size_t prefix = sizeof kEfivarfsDirectory - 1;
  const bool efivars = strncmp(path, kEfivarfsDirectory, prefix) == 0 && (path[prefix] == '\0' || path[prefix] == '/');
  *type = efivars ? kEfivarfsMagic : static_cast<u64>(info.f_type);
  return 0;
}

int SimGetFileFlags(int fd, u32* flags) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    return -1;
  }
  *flags = IsImmutable(info) ? FS_IMMUTABLE_FL : 0;
  return 0;
}

int SimSetFileFlags(int fd, u32 flags) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    return -1;
  }
  const bool immutable = (flags & FS_IMMUTABLE_FL) != 0;
  const mode_t mode = immutable ? (info.st_mode & 07777 & ~S_IWUSR) : (info.st_mode & 07777) | S_IWUSR;
  SimTrace("flags %s %cimmutable", PathOf(fd), immutable ? '+' : '-');
  return fchmod(fd, mode);
}

int SimRename(const char* from, const char* to) {
  std::string hostFrom, hostTo;
  if (!SimMapPath(from, &hostFrom) || !SimMapPath(to, &hostTo)) {
    return -1;
  }
  SimTrace("rename %s %s", from, to);
  return rename(hostFrom.c_str(), hostTo.c_str());
}

int SimUnlink(const char* path) {
  std::string hostPath;
  if (!SimMapPath(path, &hostPath)) {
    return -1;
  }
  SimTrace("unlink %s", path);
  return unlink(hostPath.c_str());
}

long SimReadLink(const char* path, char* buffer, u64 capacity) {
  std::string hostPath;
  return SimMapPath(path, &hostPath) ? readlink(hostPath.c_str(), buffer, capacity) : -1;
}

// No driver lives in the machine yet: its requests are refused as a node
// without a driver would refuse them.
int SimIoctl(int fd, unsigned long request, void*) {
  SimTrace("ioctl %s 0x%lx: ENOTTY", PathOf(fd), request);
  errno = ENOTTY;
  return -1;
}

// A shared mapping of the machine's file, as the kernel makes it for
// /dev/mem: the simulated physical memory. Past the file's end there is no
// memory to map.
void* SimMapFile(int fd, u64 offset, u64 length, int protection) {
  struct stat info;
  if (fstat(fd, &info) != 0 || offset > static_cast<u64>(info.st_size) ||
      length > static_cast<u64>(info.st_size) - offset) {
    SimTrace("mmap %s 0x%llx+0x%llx: ENXIO", PathOf(fd), static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(length));
    errno = ENXIO;
    return nullptr;
  }
  void* address = mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    const int error = errno;
    SimTrace("mmap %s 0x%llx+0x%llx: %s", PathOf(fd), static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(length), ErrorName(error));
    errno = error;
    return nullptr;
  }
  SimTrace("mmap %s 0x%llx+0x%llx", PathOf(fd), static_cast<unsigned long long>(offset),
           static_cast<unsigned long long>(length));
  mMappings[address] = {PathOf(fd), offset, length};
  return address;
}

// Traced by what was mapped, not by the address the mapping got: the trace
// stays the same from run to run.
int SimUnmap(void* address, u64 length) {
  const auto found = mMappings.find(address);
  if (found == mMappings.end() || found->second.Length != length) {
    SimTrace("munmap 0x%llx bytes: EINVAL, not a mapping", static_cast<unsigned long long>(length));
    errno = EINVAL;
    return -1;
  }
  SimTrace("munmap %s 0x%llx+0x%llx", found->second.Path.c_str(),
           static_cast<unsigned long long>(found->second.Offset), static_cast<unsigned long long>(length));
  mMappings.erase(found);
  return munmap(address, length);
}

// The ports belong to the firmware simulator: the privilege is granted and
// the port instructions go to it.
int SimSetIoPrivilegeLevel(int level) {
  SimTrace("iopl %d", level);
  return 0;
}

int SimRunCommand(const char* const* argv) {
  std::string line = "command";
  for (const char* const* word = argv; *word != nullptr; word++) {
    line += ' ';
    line += *word;
  }
  SimTrace("%s", line.c_str());
  return 0;
}

void SimSyncFileSystems() { SimTrace("sync"); }

void SimReboot() { SimTrace("reboot"); }

void SimPowerOff() { SimTrace("power-off"); }

u32 SimGetEffectiveUserId() { return static_cast<u32>(geteuid()); }

// Simulated time passes at once.
void SimSleepMicroseconds(u64 microseconds) {
  SimTrace("sleep %llu us", static_cast<unsigned long long>(microseconds));
}

int SimReadKey() {
  const int key = ReadTerminalKey();
  if (key < 0) {
    SimTrace("key end");
  } else {
    SimTrace("key 0x%02x", key);
  }
  return key;
}

void SimExitProcess(int status) {
  SimTrace("exit %d", status);
  _exit(status);
}

}  // namespace

constinit const HostOperations kSimHostOperations = {
    .Open = SimOpen,
    .Read = SimRead,
    .Write = SimWrite,
    .Close = SimClose,
    .SyncFile = SimSyncFile,
    .Stat = SimStat,
    .FileStat = SimFileStat,
    .FileSystemType = SimFileSystemType,
    .GetFileFlags = SimGetFileFlags,
    .SetFileFlags = SimSetFileFlags,
    .Rename = SimRename,
    .Unlink = SimUnlink,
    .ReadLink = SimReadLink,
    .Ioctl = SimIoctl,
    .MapFile = SimMapFile,
    .Unmap = SimUnmap,
    .SetIoPrivilegeLevel = SimSetIoPrivilegeLevel,
    .PortIn = SimPortIn,
    .PortOut = SimPortOut,
    .RunCommand = SimRunCommand,
    .SyncFileSystems = SimSyncFileSystems,
    .Reboot = SimReboot,
    .PowerOff = SimPowerOff,
    .GetEffectiveUserId = SimGetEffectiveUserId,
    .SleepMicroseconds = SimSleepMicroseconds,
    .ReadKey = SimReadKey,
    .ExitProcess = SimExitProcess,
};
