// The host operations of the shipped programs: the machine they run on,
// root "/". Only the shipped programs link this file; nothing at run time
// can point it elsewhere.
#include "RealHost.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include "HelperProcess.h"

namespace {

// Every open adds O_CLOEXEC, so no descriptor opened here is inherited by a helper program started
// with exec.
int RealOpen(const char* path, int flags, u32 mode) { return open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode)); }

// The count passes through HostBufferSize before read sees it; a short count, or -1 with errno
// set, comes back just as read gives it.
long RealRead(int fd, void* buffer, u64 size) { return read(fd, buffer, HostBufferSize(size)); }

long RealWrite(int fd, const void* buffer, u64 size) { return write(fd, buffer, HostBufferSize(size)); }

int RealClose(int fd) { return close(fd); }

int RealSyncFile(int fd) { return fsync(fd); }

int RealStat(const char* path, struct stat* info) { return stat(path, info); }

int RealFileStat(int fd, struct stat* info) { return fstat(fd, info); }

// Gives the statfs magic number of the file system holding the path; on failure it returns -1 and
// leaves type untouched.
int RealFileSystemType(const char* path, u64* type) {
  struct statfs info;
  if (statfs(path, &info) != 0) {
    return -1;
  }
  *type = static_cast<u64>(info.f_type);
  return 0;
}

// The kernel reads and writes an int for both flag requests, whatever their
// declared argument type says.
int RealGetFileFlags(int fd, u32* flags) {
  int value = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
    return -1;
  }
  *flags = static_cast<u32>(value);
  return 0;
}

int RealSetFileFlags(int fd, u32 flags) {
  int value = static_cast<int>(flags);
  return ioctl(fd, FS_IOC_SETFLAGS, &value);
}

// LOCK_NB makes a lock held elsewhere fail at once with -1 (errno EWOULDBLOCK) rather than wait
// for it.
int RealLockFile(int fd) { return flock(fd, LOCK_EX | LOCK_NB); }

int RealRename(const char* from, const char* to) { return rename(from, to); }

int RealUnlink(const char* path) { return unlink(path); }

long RealReadLink(const char* path, char* buffer, u64 capacity) {
  return readlink(path, buffer, HostBufferSize(capacity));
}

// realpath allocates the resolved path itself; it is copied only when it fits with its terminator,
// so a 10-character path needs a capacity of at least 11. Otherwise errno is ENAMETOOLONG and the
// buffer is left unchanged.
int RealRealPath(const char* path, char* buffer, u64 capacity) {
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) {
    return -1;
  }
  const size_t length = strlen(resolved);
  const bool fits = length < capacity;
  if (fits) {
    memcpy(buffer, resolved, length + 1);
  } else {
    errno = ENAMETOOLONG;
  }
  free(resolved);
  return fits ? 0 : -1;
}

// mkdtemp rewrites the template's trailing XXXXXX in place, so the caller reads the new
// directory's name from its own buffer.
int RealMakeTempDirectory(char* pathTemplate) { return mkdtemp(pathTemplate) != nullptr ? 0 : -1; }

int RealGetWorkDirectory(char* buffer, u64 capacity) {
  return getcwd(buffer, HostBufferSize(capacity)) != nullptr ? 0 : -1;
}

// The mask keeps only the permission, setuid, setgid and sticky bits, so the caller's mode cannot
// turn the node into anything but a character device.
int RealMakeCharacterDevice(const char* path, u32 mode, u32 major, u32 minor) {
  return mknod(path, S_IFCHR | (static_cast<mode_t>(mode) & 07777), makedev(major, minor));
}

int RealIoctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

// MAP_SHARED makes writes reach the file or device itself, not a private copy. A length that
// HostMapLength refuses fails with ENOMEM, and failure is reported as nullptr rather than
// MAP_FAILED.
void* RealMapFile(int fd, u64 offset, u64 length, int protection) {
  size_t size;
  if (!HostMapLength(length, &size)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* address = mmap(nullptr, size, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  return address == MAP_FAILED ? nullptr : address;
}

// The length is checked the same way as in RealMapFile before munmap is called.
int RealUnmap(void* address, u64 length) {
  size_t size;
  if (!HostMapLength(length, &size)) {
    errno = EINVAL;  // no mapping is that long
    return -1;
  }
  return munmap(address, size);
}

// A level of 3 opens every port to the process; on success it returns 0, otherwise -1.
int RealSetIoPrivilegeLevel(int level) { return iopl(level); }

// Any width other than 1 or 2 reads 32 bits.
u32 RealPortIn(u16 port, u32 width) {
  u32 value = 0;
  if (width == 1) {
    u8 byte;
    asm volatile("inb %w1, %b0" : "=a"(byte) : "Nd"(port));
    value = byte;
  } else if (width == 2) {
    u16 word;
    asm volatile("inw %w1, %w0" : "=a"(word) : "Nd"(port));
    value = word;
  } else {
    asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
  }
  return value;
}

// Every register the firmware may answer in is an in-out operand, so the
// compiler keeps nothing of its own in them across the SMI.
void RealPortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  u32 eax = frame->Eax;
  u32 ebx = frame->Ebx;
  u32 ecx = frame->Ecx;
  // The port, not frame->Edx, goes into dx; the frame's Edx is then overwritten with whatever dx
  // holds afterwards.
  u32 edx = port;
  u32 esi = frame->Esi;
  u32 edi = frame->Edi;
  if (width == 1) {
    asm volatile("outb %%al, %%dx" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi)::"memory");
  } else if (width == 2) {
    asm volatile("outw %%ax, %%dx" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi)::"memory");
  } else {
    asm volatile("outl %%eax, %%dx" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi)::"memory");
  }
  // All six registers are written back, so the caller reads the firmware's answer from the frame.
  frame->Eax = eax;
  frame->Ebx = ebx;
  frame->Ecx = ecx;
  frame->Edx = edx;
  frame->Esi = esi;
  frame->Edi = edi;
}

// Every helper starts in the fixed helper environment (HelperProcess.h),
// never in the caller's.
int RealRunCommand(const char* const* argv) { return RunHelper(argv, true); }

void RealSyncFileSystems() { sync(); }

// shutdown only schedules the change of state; the run goes on in the caller.
void RealReboot() {
  const char* const argv[] = {"/sbin/shutdown", "-r", "now", nullptr};
  (void)RunHelper(argv, false);
}

void RealPowerOff() {
  const char* const argv[] = {"/sbin/shutdown", "-h", "now", nullptr};
  (void)RunHelper(argv, false);
}

u32 RealGetEffectiveUserId() { return static_cast<u32>(geteuid()); }

// When a signal interrupts it, nanosleep stores the remaining time in left, so the loop sleeps
// only the rest; any other error ends the sleep early. For example, 1500000 microseconds becomes 1
// s plus 500000000 ns.
void RealSleepMicroseconds(u64 microseconds) {
  timespec left = {
      .tv_sec = static_cast<time_t>(microseconds / 1000000),
      .tv_nsec = static_cast<long>(microseconds % 1000000) * 1000,
  };
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// cpuid serializes execution, so earlier instructions finish before rdtsc reads the counter; its
// outputs are discarded.
u64 RealReadTimeStampCounter() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  return __rdtsc();
}

// _exit skips atexit handlers and the flushing of stdio buffers.
void RealExitProcess(int status) { _exit(status); }

}  // namespace

// Each slot is set by name; ReadKey is the only one filled by a function not defined in this file.
constinit const HostOperations kRealHostOperations = {
    .Open = RealOpen,
    .Read = RealRead,
    .Write = RealWrite,
    .Close = RealClose,
    .SyncFile = RealSyncFile,
    .Stat = RealStat,
    .FileStat = RealFileStat,
    .FileSystemType = RealFileSystemType,
    .GetFileFlags = RealGetFileFlags,
    .SetFileFlags = RealSetFileFlags,
    .LockFile = RealLockFile,
    .Rename = RealRename,
    .Unlink = RealUnlink,
    .ReadLink = RealReadLink,
    .MakeTempDirectory = RealMakeTempDirectory,
    .GetWorkDirectory = RealGetWorkDirectory,
    .MakeCharacterDevice = RealMakeCharacterDevice,
    .RealPath = RealRealPath,
    .Ioctl = RealIoctl,
    .MapFile = RealMapFile,
    .Unmap = RealUnmap,
    .SetIoPrivilegeLevel = RealSetIoPrivilegeLevel,
    .PortIn = RealPortIn,
    .PortOut = RealPortOut,
    .ReadTimeStampCounter = RealReadTimeStampCounter,
    .RunCommand = RealRunCommand,
    .SyncFileSystems = RealSyncFileSystems,
    .Reboot = RealReboot,
    .PowerOff = RealPowerOff,
    .GetEffectiveUserId = RealGetEffectiveUserId,
    .SleepMicroseconds = RealSleepMicroseconds,
    .ReadKey = ReadTerminalKey,
    .ExitProcess = RealExitProcess,
};
