// The Linux layer's one seam to the machine it runs on. Every file, device,
// command, key, sleep and process action of the Linux layer goes through the
// installed table, so the same layer runs against the real machine (the
// shipped programs, root "/" fixed at build time) or a simulated one.
//
// Paths handed to the table are the machine's absolute paths
// ("/sys/firmware/acpi/tables/FACP"); the table decides where they live.
// Results follow the system calls they stand for: -1 with errno set on
// failure unless a slot says otherwise.
#pragma once

#include <stdint.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "KivBase.h"
#include "OsServices.h"

struct HostOperations {
  // Files.
  int (*Open)(const char* path, int flags, u32 mode);
  long (*Read)(int fd, void* buffer, u64 size);
  long (*Write)(int fd, const void* buffer, u64 size);
  int (*Close)(int fd);
  int (*SyncFile)(int fd);
  int (*Stat)(const char* path, struct stat* info);
  int (*FileStat)(int fd, struct stat* info);
  // File-system type (statfs f_type) of the file system holding the path.
  int (*FileSystemType)(const char* path, u64* type);
  // The inode flags (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS).
  int (*GetFileFlags)(int fd, u32* flags);
  int (*SetFileFlags)(int fd, u32 flags);
  // An exclusive lock on the open file, not waited for (flock LOCK_EX |
  // LOCK_NB): 0, or -1 with errno EWOULDBLOCK while another open file holds
  // it. Closing the file gives it up.
  int (*LockFile)(int fd);
  int (*Rename)(const char* from, const char* to);
  int (*Unlink)(const char* path);
  // Length of the link target placed in the buffer (not terminated), or -1.
  long (*ReadLink)(const char* path, char* buffer, u64 capacity);
  // mkdtemp: the template's trailing "XXXXXX" replaced, the directory made
  // with mode 0700; 0 or -1.
  int (*MakeTempDirectory)(char* pathTemplate);
  // The current directory, terminated; 0 or -1 (also when it does not fit).
  int (*GetWorkDirectory)(char* buffer, u64 capacity);
  // A character device node (mknod) with the permission bits and number.
  int (*MakeCharacterDevice)(const char* path, u32 mode, u32 major, u32 minor);
  // realpath: the canonical absolute path (links, "." and ".." resolved),
  // terminated in the buffer; 0, or -1 when the path does not resolve or the
  // result does not fit.
  int (*RealPath)(const char* path, char* buffer, u64 capacity);

  // Devices: the utility driver's node and the port instructions' privilege.
  int (*Ioctl)(int fd, unsigned long request, void* argument);
  // mmap of a shared mapping; null on failure.
  void* (*MapFile)(int fd, u64 offset, u64 length, int protection);
  int (*Unmap)(void* address, u64 length);
  int (*SetIoPrivilegeLevel)(int level);
  // The port instructions, once SetIoPrivilegeLevel(3) succeeded; width is
  // 1, 2 or 4 bytes. PortIn gives the value zero-extended. PortOut loads
  // EAX, EBX, ECX, ESI and EDI from the frame and EDX with the port, writes
  // the low width bytes of EAX to the port and stores EAX, EBX, ECX, EDX,
  // ESI and EDI back: an SMI's handler answers in them. Ebp is not touched.
  u32 (*PortIn)(u16 port, u32 width);
  void (*PortOut)(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame);
  // The processor's time-stamp counter, read behind a serialising CPUID
  // (leaf 0) so that no earlier instruction is still running when it is
  // taken.
  u64 (*ReadTimeStampCounter)();

  // Runs a program with an argument vector (argv[0] an absolute path, null
  // terminated), without a shell, in a fixed environment of its own (none
  // of the caller's variables), its output and error output discarded; its
  // exit status, or -1 when it could not run or did not exit normally.
  int (*RunCommand)(const char* const* argv);
  // Flushes every file system (sync).
  void (*SyncFileSystems)();
  void (*Reboot)();
  void (*PowerOff)();

  // The process.
  u32 (*GetEffectiveUserId)();
  void (*SleepMicroseconds)(u64 microseconds);
  // One character from standard input, echo and line mode off while it is
  // read; -1 at end of input (never blocks then) and when a stop signal
  // (StopSignals.h) is pending or ends the wait.
  int (*ReadKey)();
  // Ends the process at once with the status; exit handlers do not run.
  // Never returns.
  void (*ExitProcess)(int status);
};

// The installed table. The program's entry installs it before anything else
// runs; until then it is null, so nothing reaches a machine by accident.
extern const HostOperations* gHost;

void InstallHostOperations(const HostOperations* host);

// Reads until the buffer is full or the file ends. The count read, or -1
// when a read failed before anything was read.
long HostReadFull(int fd, void* buffer, u64 size);
// Writes the whole buffer, retrying partial writes. True when every byte was
// written.
[[nodiscard]] bool HostWriteFull(int fd, const void* buffer, u64 size);

// A file that did not exist before (O_EXCL), never reached through a link
// (O_NOFOLLOW), filled by fill(fd); on any failure it is removed again, so
// no part of it stays, and errno is as the failed step left it. True when
// fill and the close succeeded.
template <typename Fill>
[[nodiscard]] bool WriteNewFile(const char* path, u32 mode, Fill fill) {
  const int fd = gHost->Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) {
    return false;
  }
  bool written = fill(fd);
  written = gHost->Close(fd) == 0 && written;
  if (!written) {
    const int reason = errno;  // why it failed, not how the removal went
    (void)gHost->Unlink(path);
    errno = reason;
  }
  return written;
}

// Replaces the file at path as a whole: staged (a name of this program's
// own beside it) is created as WriteNewFile creates it, filled, synced and
// renamed over path. A reader finds the old file or the whole new one; a
// link at path is replaced, not followed. Whatever stands at the staged name
// is a leftover of an interrupted write and is removed once (unlink removes
// a link itself, never its target, and refuses a directory). False, with
// path as it was and nothing at the staged name, on any failure.
template <typename Fill>
[[nodiscard]] bool ReplaceFile(const char* staged, const char* path, u32 mode, Fill fill) {
  const auto fillAndSync = [&fill](int fd) { return fill(fd) && gHost->SyncFile(fd) == 0; };
  bool written = WriteNewFile(staged, mode, fillAndSync);
  if (!written && errno == EEXIST && gHost->Unlink(staged) == 0) {
    written = WriteNewFile(staged, mode, fillAndSync);
  }
  if (written && gHost->Rename(staged, path) != 0) {
    (void)gHost->Unlink(staged);
    written = false;
  }
  return written;
}

// For the tables' own use: the table's sizes are u64 in both widths of the
// program, the system calls take size_t.
//
// A read, write or name buffer lies in the process's memory, so no more than
// size_t counts can be there: a larger size is cut to that, and the call
// transfers less, as such calls may.
inline size_t HostBufferSize(u64 size) { return size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size); }
// A mapping is refused instead (false): a shorter one is not the one asked for.
inline bool HostMapLength(u64 length, size_t* size) {
  if (length > SIZE_MAX) {
    return false;
  }
  *size = static_cast<size_t>(length);
  return true;
}

// For the tables' own use: one key from standard input, echo and line mode
// off while it is read when standard input is a terminal; -1 at end of input
// and when a stop signal is pending or ends the wait.
int ReadTerminalKey();
