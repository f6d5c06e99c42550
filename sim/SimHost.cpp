#include "SimHost.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DriverInterface.h"
#include "EfiVariables.h"
#include "SimFirmware.h"
#include "SimHxpr.h"
#include "SimMachine.h"
#include "StopSignals.h"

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

// The counters of the machine's host, from its start (SimResetHost).
constinit unsigned mTempDirectoryCount = 0;
constinit u64 mTimeStampCounter = 0;

constexpr char kEfivarfsDirectory[] = "/sys/firmware/efi/efivars";
constexpr char kDriverNode[] = "/dev/zorfl";

// Traces the failed call as "<what>: <errno's name>" and gives -1, errno
// left as the call set it.
__attribute__((format(printf, 1, 2))) int TraceFailure(const char* format, ...) {
  const int error = errno;
  char what[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  const char* name = strerrorname_np(error);
  SimTrace("%s: %s", what, name != nullptr ? name : "error");
  errno = error;
  return -1;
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

bool FakeDriverRefusesOpen(const char* path);
bool KernelLockedDown();

int SimOpen(const char* path, int flags, u32 mode) {
  std::string hostPath;
  const std::string access = AccessText(flags);
  if (!SimMapPath(path, &hostPath)) {
    SimTrace("open %s %s: refused, outside the machine", access.c_str(), path);
    return -1;
  }
  // The kernel's lockdown closes /dev/mem as it closes the driver.
  if (strcmp(path, "/dev/mem") == 0 && KernelLockedDown()) {
    errno = EPERM;
    return TraceFailure("open %s %s", access.c_str(), path);
  }
  if (FakeDriverRefusesOpen(path)) {
    return TraceFailure("open %s %s", access.c_str(), path);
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
    return TraceFailure("open %s %s", access.c_str(), path);
  }
  SimTrace("open %s %s", access.c_str(), path);
  mOpenFiles[fd] = path;
  return fd;
}

long SimRead(int fd, void* buffer, u64 size) { return read(fd, buffer, HostBufferSize(size)); }

long SimWrite(int fd, const void* buffer, u64 size) {
  const long written = write(fd, buffer, HostBufferSize(size));
  if (written < 0) {
    return TraceFailure("write %s", PathOf(fd));
  }
  SimTrace("write %s %s", PathOf(fd), SimDescribeBytes(buffer, static_cast<size_t>(written)).c_str());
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

// A node the machine's mknod made is a plain file holding its number
// (SimMakeCharacterDevice); stat reports it as the character device it
// stands for. fd is the file, open for reading.
constexpr char kNodeFormat[] = "char-device %u:%u\n%n";
constexpr off_t kNodeTextLimit = 40;

void DescribeNode(int fd, struct stat* info) {
  if (!S_ISREG(info->st_mode) || info->st_size == 0 || info->st_size > kNodeTextLimit) {
    return;
  }
  char text[kNodeTextLimit + 1] = {};
  unsigned major = 0;
  unsigned minor = 0;
  int end = 0;
  if (pread(fd, text, kNodeTextLimit, 0) == info->st_size && sscanf(text, kNodeFormat, &major, &minor, &end) == 2 &&
      end == info->st_size) {
    info->st_mode = S_IFCHR | (info->st_mode & 07777);
    info->st_rdev = makedev(major, minor);
    info->st_size = 0;
  }
}

int SimStat(const char* path, struct stat* info) {
  std::string hostPath;
  if (!SimMapPath(path, &hostPath) || stat(hostPath.c_str(), info) != 0) {
    return -1;
  }
  if (S_ISREG(info->st_mode) && info->st_size > 0 && info->st_size <= kNodeTextLimit) {
    const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      DescribeNode(fd, info);
      close(fd);
    }
  }
  return 0;
}

int SimFileStat(int fd, struct stat* info) {
  if (fstat(fd, info) != 0) {
    return -1;
  }
  DescribeNode(fd, info);
  return 0;
}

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

// A real lock on the machine's file: two simulated programs on one machine
// exclude each other as two programs on one real machine do.
int SimLockFile(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return TraceFailure("lock %s", PathOf(fd));
  }
  SimTrace("lock %s", PathOf(fd));
  return 0;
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
  return SimMapPath(path, &hostPath) ? readlink(hostPath.c_str(), buffer, HostBufferSize(capacity)) : -1;
}

// The canonical path of a machine path, as a machine path: a path that
// resolves outside the machine (a link that leaves it) has none.
int SimRealPath(const char* path, char* buffer, u64 capacity) {
  std::string hostPath;
  if (!SimMapPath(path, &hostPath)) {
    return TraceFailure("realpath %s", path);
  }
  char* resolved = realpath(hostPath.c_str(), nullptr);
  if (resolved == nullptr) {
    return TraceFailure("realpath %s", path);
  }
  std::string canonical = resolved;
  free(resolved);
  // The program's own process is the host's: its paths are not the machine's.
  if (strncmp(path, "/proc/self/", 11) != 0) {
    const std::string root = SimMachineRoot();
    if (canonical == root) {
      canonical.assign(1, '/');
    } else if (canonical.compare(0, root.size() + 1, root + "/") == 0) {
      canonical.erase(0, root.size());
    } else {
      errno = EACCES;
      return TraceFailure("realpath %s", path);
    }
  }
  if (canonical.size() >= capacity) {
    errno = ENAMETOOLONG;
    return TraceFailure("realpath %s", path);
  }
  memcpy(buffer, canonical.c_str(), canonical.size() + 1);
  SimTrace("realpath %s = %s", path, canonical.c_str());
  return 0;
}

// The program's private directories get predictable names (counted from 1
// on each machine start), so traces stay the same from run to run.
int SimMakeTempDirectory(char* pathTemplate) {
  unsigned& counter = mTempDirectoryCount;
  const size_t length = strlen(pathTemplate);
  if (length < 6 || strcmp(pathTemplate + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  for (int tries = 0; tries < 100; tries++) {
    snprintf(pathTemplate + length - 6, 7, "%06u", ++counter % 1000000);
    std::string hostPath;
    if (!SimMapPath(pathTemplate, &hostPath)) {
      return -1;
    }
    if (mkdir(hostPath.c_str(), 0700) == 0) {
      SimTrace("mkdtemp %s", pathTemplate);
      return 0;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// The simulated program works in the machine's root directory.
int SimGetWorkDirectory(char* buffer, u64 capacity) {
  if (capacity < 2) {
    errno = ERANGE;
    return -1;
  }
  strcpy(buffer, "/");
  return 0;
}

// A node is a plain file in the machine holding its number (DescribeNode):
// no device of the host is ever named. Opening it reaches the fake driver.
int SimMakeCharacterDevice(const char* path, u32 mode, u32 major, u32 minor) {
  std::string hostPath;
  if (!SimMapPath(path, &hostPath)) {
    return -1;
  }
  const int fd = open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  if (fd < 0) {
    return TraceFailure("mknod %s c %u:%u %04o", path, major, minor, mode & 07777);
  }
  char number[kNodeTextLimit + 1];
  const int length = snprintf(number, sizeof number, "char-device %u:%u\n", major, minor);
  const bool written = length > 0 && write(fd, number, static_cast<size_t>(length)) == length;
  fchmod(fd, static_cast<mode_t>(mode & 07777));
  close(fd);
  if (!written) {
    unlink(hostPath.c_str());
    errno = EIO;
    return TraceFailure("mknod %s c %u:%u %04o", path, major, minor, mode & 07777);
  }
  SimTrace("mknod %s c %u:%u %04o", path, major, minor, mode & 07777);
  return 0;
}

// ---------------------------------------------------------------------------
// The utility driver on the simulated machine. Its whole state lives in the
// machine: a loaded module has the line " 240 varazidu" in /proc/devices
// and its version in /sys/module/varazidu_mod/version. A module file the
// fake make writes or a test puts down holds "varazidu-sim <major>.<minor>".

constexpr char kProcDevices[] = "/proc/devices";
constexpr char kModuleVersion[] = "/sys/module/varazidu_mod/version";
constexpr char kDevicesLine[] = "240 varazidu";
constexpr char kModuleMagic[] = "varazidu-sim ";
constexpr char kDefaultKernel[] = "/lib/modules/sim/build";

std::string MachineHostPath(const std::string& path) {
  std::string hostPath;
  return SimMapPath(path.c_str(), &hostPath) ? hostPath : std::string();
}

bool ReadHostFile(const std::string& hostPath, std::string* text) {
  std::ifstream file(hostPath, std::ios::binary);
  if (!file) {
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  *text = content.str();
  return true;
}

bool WriteHostFile(const std::string& hostPath, const std::string& text) {
  std::ofstream file(hostPath, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file);
}

bool FakeModuleLoaded() {
  struct stat info;
  return stat(MachineHostPath(kModuleVersion).c_str(), &info) == 0;
}

bool FakeNodeOpen() {
  for (const auto& [fd, path] : mOpenFiles) {
    if (path == kDriverNode) {
      return true;
    }
  }
  return false;
}

// The kernel is locked down when the machine's lockdown file names a level
// other than "none" in brackets ("none [integrity] confidentiality").
bool KernelLockedDown() {
  std::string levels;
  if (!ReadHostFile(MachineHostPath("/sys/kernel/security/lockdown"), &levels)) {
    return false;
  }
  const size_t open = levels.find('[');
  const size_t close = levels.find(']', open);
  return open != std::string::npos && close != std::string::npos && levels.substr(open + 1, close - open - 1) != "none";
}

// The driver refuses its opener under lockdown before it looks whether the
// device is taken.
bool FakeDriverRefusesOpen(const char* path) {
  if (strcmp(path, kDriverNode) != 0) {
    return false;
  }
  if (!FakeModuleLoaded()) {
    errno = ENXIO;
    return true;
  }
  if (KernelLockedDown()) {
    errno = EPERM;
    return true;
  }
  if (FakeNodeOpen()) {
    errno = EBUSY;
    return true;
  }
  return false;
}

// "name=value" words of make's command line; the last one counts.
std::string MakeVariable(const std::vector<std::string>& argv, const std::string& name, const std::string& fallback) {
  std::string value = fallback;
  for (const std::string& word : argv) {
    if (word.rfind(name + "=", 0) == 0) {
      value = word.substr(name.size() + 1);
    }
  }
  return value;
}

// make in the source folder: works when the kernel tree it is given exists
// in the machine, as the driver's makefile does; otherwise it leaves the
// reason in its error file.
int FakeMake(const std::vector<std::string>& argv) {
  const bool generate = std::find(argv.begin(), argv.end(), "gendrv") != argv.end();
  const std::string kernel = MakeVariable(argv, "KERNEL", kDefaultKernel);
  const std::string errorLog = MachineHostPath(MakeVariable(argv, "ERROR_LOG", "/qeldrv.gen_error"));
  struct stat info;
  const std::string kernelPath = MachineHostPath(kernel);
  if (kernelPath.empty() || stat(kernelPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (!errorLog.empty()) {
      WriteHostFile(errorLog, "Error: Cannot locate kernel source.\n");
    }
    return 2;
  }
  if (generate) {
    const std::string kit = MakeVariable(argv, "PATH_SHIPPED", "/");
    const std::string object = MakeVariable(argv, "OUTPUT_SHIPPED", kit + "/varazidu.o_shipped");
    WriteHostFile(MachineHostPath(object), "simulated varazidu.o_shipped\n");
    WriteHostFile(MachineHostPath(object + ".cmd"), "simulated varazidu.o_shipped.cmd\n");
    for (const char* name : {"zorwrap.c", "zorfldrv.h", "zorfldrvdefs.h", "Makefile"}) {
      WriteHostFile(MachineHostPath(kit + "/" + name), std::string("simulated ") + name + "\n");
    }
    return 0;
  }
  const std::string output = MachineHostPath(MakeVariable(argv, "OUTPUT", "/varazidu_mod"));
  return !output.empty() && WriteHostFile(output, std::string(kModuleMagic) + "1.00\n") ? 0 : 2;
}

int FakeTar(const std::vector<std::string>& argv) {
  std::string archive;
  std::string directory;
  for (size_t i = 0; i + 1 < argv.size(); i++) {
    if (argv[i] == "-f") archive = argv[i + 1];
    if (argv[i] == "-C") directory = argv[i + 1];
  }
  std::string text;
  if (!ReadHostFile(MachineHostPath(archive), &text) || text.size() < 2 || static_cast<u8>(text[0]) != 0x1F ||
      static_cast<u8>(text[1]) != 0x8B) {
    return 2;
  }
  const std::string source = MachineHostPath(directory + "/DriverSource");
  return !source.empty() && mkdir(source.c_str(), 0755) == 0 ? 0 : 2;
}

int FakeInsmod(const std::vector<std::string>& argv) {
  std::string module;
  if (argv.size() != 2 || !ReadHostFile(MachineHostPath(argv[1]), &module) || module.rfind(kModuleMagic, 0) != 0 ||
      FakeModuleLoaded()) {
    return 1;
  }
  std::string devices;
  const std::string devicesPath = MachineHostPath(kProcDevices);
  if (!ReadHostFile(devicesPath, &devices)) {
    devices = "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n";
  }
  const size_t sectionEnd = devices.find("\n\n");
  devices.insert(sectionEnd == std::string::npos ? devices.size() : sectionEnd + 1, std::string(kDevicesLine) + "\n");
  std::error_code ignored;
  std::filesystem::create_directories(MachineHostPath("/sys/module/varazidu_mod"), ignored);
  const std::string version = module.substr(strlen(kModuleMagic));
  return WriteHostFile(devicesPath, devices) && WriteHostFile(MachineHostPath(kModuleVersion), version) ? 0 : 1;
}

int FakeRmmod(const std::vector<std::string>& argv) {
  if (argv.size() != 2 || argv[1] != "varazidu_mod" || !FakeModuleLoaded() || FakeNodeOpen()) {
    return 1;
  }
  std::string devices;
  const std::string devicesPath = MachineHostPath(kProcDevices);
  if (ReadHostFile(devicesPath, &devices)) {
    const size_t line = devices.find(std::string(kDevicesLine) + "\n");
    if (line != std::string::npos) {
      devices.erase(line, strlen(kDevicesLine) + 1);
      WriteHostFile(devicesPath, devices);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(MachineHostPath("/sys/module/varazidu_mod"), ignored);
  return 0;
}

int FakeRemoveTree(const std::vector<std::string>& argv) {
  if (argv.size() != 4 || argv[1] != "-rf" || argv[2] != "--") {
    return 1;
  }
  const std::string hostPath = MachineHostPath(argv[3]);
  std::error_code error;
  std::filesystem::remove_all(hostPath, error);
  return hostPath.empty() || error ? 1 : 0;
}

int FakeCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  if (argv[0] == "/usr/bin/make") return FakeMake(argv);
  if (argv[0] == "/bin/tar") return FakeTar(argv);
  if (argv[0] == "/sbin/insmod") return FakeInsmod(argv);
  if (argv[0] == "/sbin/rmmod") return FakeRmmod(argv);
  if (argv[0] == "/bin/rm") return FakeRemoveTree(argv);
  return 0;
}

// A port write reaches the firmware; a stop signal the machine is set to
// send after the SMI comes once its answer is in, as from a user.
void SimHostPortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  SimPortOut(port, width, frame);
  if (const int signal = SimTakeStopSignal(); signal != 0) {
    raise(signal);
  }
}

// The fake driver answers as the real one: version from the loaded module,
// the keyboard commands as no-ops, the port commands through the machine's
// ports. It gives out no buffers.
long FakeDriverIoctl(unsigned long request, void* argument) {
  if (request >= CMD_IOWRITE_BYTE && request <= CMD_IOREAD_DWORD) {
    if (argument == nullptr) return -EINVAL;
    VARAZIDU_PORTRW record;
    memcpy(&record, argument, sizeof record);
    const bool write = request <= CMD_IOWRITE_DWORD;
    const unsigned step = static_cast<unsigned>(request - (write ? CMD_IOWRITE_BYTE : CMD_IOREAD_BYTE));
    const u32 width = 1u << step;
    const u32 mask = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
    VARAZIDU_CPU_CONTEXT frame = record.CpuContext;
    frame.Edx = record.Port;
    if (write) {
      frame.Eax = (frame.Eax & ~mask) | (record.Value.ValueDword & mask);
      SimHostPortOut(record.Port, width, &frame);
    } else {
      frame.Eax = (frame.Eax & ~mask) | (SimPortIn(record.Port, width) & mask);
    }
    frame.Ebp = record.CpuContext.Ebp;
    record.CpuContext = frame;
    memcpy(argument, &record, sizeof record);
    return 0;
  }
  SimTrace("ioctl %s 0x%lx", kDriverNode, request);
  switch (request) {
    case CMD_LOCK_KB:
    case CMD_UNLOCK_KB:
      return 0;
    case CMD_GET_DRIVER_INFO: {
      ZORDRV_INFO info;
      if (argument == nullptr) return -EINVAL;
      memcpy(&info, argument, 8);
      if (info.InfoLength < sizeof info) return -EINVAL;
      std::string version;
      unsigned major = 0;
      unsigned minor = 0;
      if (!ReadHostFile(MachineHostPath(kModuleVersion), &version) ||
          sscanf(version.c_str(), "%u.%u", &major, &minor) != 2) {
        return -ENODEV;
      }
      info = {1, sizeof info, major, minor};
      memcpy(argument, &info, sizeof info);
      return 0;
    }
    case CMD_ALLOC:
      return -ENOMEM;
    case CMD_FREE:
      return 0;
    default:
      return -ENOTTY;
  }
}

// Requests to the utility driver's node go to the fake driver; any other
// file answers as a file without such requests would.
int SimIoctl(int fd, unsigned long request, void* argument) {
  if (strcmp(PathOf(fd), kDriverNode) == 0) {
    const long result = FakeDriverIoctl(request, argument);
    if (result < 0) {
      errno = static_cast<int>(-result);
      return -1;
    }
    return 0;
  }
  SimTrace("ioctl %s 0x%lx: ENOTTY", PathOf(fd), request);
  errno = ENOTTY;
  return -1;
}

// A shared mapping of the machine's file, as the kernel makes it for
// /dev/mem: the simulated physical memory. Past the file's end there is no
// memory to map.
void* SimMapFile(int fd, u64 offset, u64 length, int protection) {
  // The driver's node maps physical memory, as /dev/mem does.
  int memoryFd = -1;
  const char* path = PathOf(fd);
  if (strcmp(path, kDriverNode) == 0) {
    std::string memory;
    if (!SimMapPath("/dev/mem", &memory) || (memoryFd = open(memory.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
      SimTrace("mmap %s: ENXIO, no memory", path);
      errno = ENXIO;
      return nullptr;
    }
    fd = memoryFd;
  }
  struct Closer {
    int Fd;
    ~Closer() {
      if (Fd >= 0) close(Fd);
    }
  } closer{memoryFd};
  struct stat info;
  if (fstat(fd, &info) != 0 || offset > static_cast<u64>(info.st_size) ||
      length > static_cast<u64>(info.st_size) - offset) {
    SimTrace("mmap %s 0x%llx+0x%llx: ENXIO", path, static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(length));
    errno = ENXIO;
    return nullptr;
  }
  size_t size;
  if (!HostMapLength(length, &size)) {
    SimTrace("mmap %s 0x%llx+0x%llx: ENOMEM", path, static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(length));
    errno = ENOMEM;
    return nullptr;
  }
  void* address = mmap(nullptr, size, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    (void)TraceFailure("mmap %s 0x%llx+0x%llx", path, static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(length));
    return nullptr;
  }
  SimTrace("mmap %s 0x%llx+0x%llx", path, static_cast<unsigned long long>(offset),
           static_cast<unsigned long long>(length));
  mMappings[address] = {path, offset, length};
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
  SimTrace("munmap %s 0x%llx+0x%llx", found->second.Path.c_str(), static_cast<unsigned long long>(found->second.Offset),
           static_cast<unsigned long long>(length));
  mMappings.erase(found);
  // SimMapFile made the mapping, so its length fits.
  return munmap(address, static_cast<size_t>(length));
}

// The ports belong to the firmware simulator: the privilege is granted, but
// under the kernel's lockdown, and the port instructions go to it.
int SimSetIoPrivilegeLevel(int level) {
  if (KernelLockedDown()) {
    errno = EPERM;
    return TraceFailure("iopl %d", level);
  }
  SimTrace("iopl %d", level);
  return 0;
}

// Commands are recorded, not run; the few the utility driver's life needs
// are played on the machine (FakeCommand).
int SimRunCommand(const char* const* argv) {
  std::string line = "command";
  std::vector<std::string> words;
  for (const char* const* word = argv; *word != nullptr; word++) {
    line += ' ';
    line += *word;
    words.push_back(*word);
  }
  SimTrace("%s", line.c_str());
  return FakeCommand(words);
}

void SimSyncFileSystems() { SimTrace("sync"); }

void SimReboot() { SimTrace("reboot"); }

void SimPowerOff() { SimTrace("power-off"); }

u32 SimGetEffectiveUserId() { return static_cast<u32>(geteuid()); }

// The time-stamp counter of a 1 GHz processor: every read finds it 1000
// ticks on, every sleep moves it by the time slept. It counts from 0 on each
// machine start, so traces stay the same from run to run.
constexpr u64 kTicksPerMicrosecond = 1000;
constexpr u64 kTicksPerRead = 1000;

u64 SimReadTimeStampCounter() {
  mTimeStampCounter += kTicksPerRead;
  SimTrace("rdtsc 0x%llx", static_cast<unsigned long long>(mTimeStampCounter));
  return mTimeStampCounter;
}

// Simulated time passes at once.
void SimSleepMicroseconds(u64 microseconds) {
  mTimeStampCounter += microseconds * kTicksPerMicrosecond;
  SimTrace("sleep %llu us", static_cast<unsigned long long>(microseconds));
}

// A run that waits here for good still shows how it got here.
int SimReadKey() {
  SimFlushMachine();
  const int key = ReadTerminalKey();
  if (key < 0 && PendingStopSignal() != 0) {
    SimTrace("key wait stopped by signal %d", PendingStopSignal());
  } else if (key < 0) {
    SimTrace("key end");
  } else {
    SimTrace("key 0x%02x", key);
  }
  return key;
}

void SimExitProcess(int status) {
  SimHxprNoteExit();
  SimTrace("exit %d", status);
  SimFlushMachine();
  _exit(status);
}

}  // namespace

void SimResetHost() {
  mTempDirectoryCount = 0;
  mTimeStampCounter = 0;
}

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
    .LockFile = SimLockFile,
    .Rename = SimRename,
    .Unlink = SimUnlink,
    .ReadLink = SimReadLink,
    .MakeTempDirectory = SimMakeTempDirectory,
    .GetWorkDirectory = SimGetWorkDirectory,
    .MakeCharacterDevice = SimMakeCharacterDevice,
    .RealPath = SimRealPath,
    .Ioctl = SimIoctl,
    .MapFile = SimMapFile,
    .Unmap = SimUnmap,
    .SetIoPrivilegeLevel = SimSetIoPrivilegeLevel,
    .PortIn = SimPortIn,
    .PortOut = SimHostPortOut,
    .ReadTimeStampCounter = SimReadTimeStampCounter,
    .RunCommand = SimRunCommand,
    .SyncFileSystems = SimSyncFileSystems,
    .Reboot = SimReboot,
    .PowerOff = SimPowerOff,
    .GetEffectiveUserId = SimGetEffectiveUserId,
    .SleepMicroseconds = SimSleepMicroseconds,
    .ReadKey = SimReadKey,
    .ExitProcess = SimExitProcess,
};
