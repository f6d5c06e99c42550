// The utility driver's cases against the real module, run inside the QEMU
// guest (tests/qemu/init), never on the host.
//
//   driver_guest_test cases     runs the table against /dev/zorfl and prints
//                               "N passed, N failed"
//   driver_guest_test exit N    ends the guest: writes N to QEMU's exit port
//                               through the driver (QEMU exits with 2N+1)
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "zorfldrvdefs.h"

namespace {

constexpr char kNode[] = "/dev/zorfl";
constexpr long kPageSize = 4096;
constexpr long kMaxBuffer = 131072;
constexpr size_t kMaxBuffers = 128;
constexpr unsigned short kExitPort = 0xF4;
constexpr unsigned kNobody = 65534;

int gPassed = 0;
int gFailed = 0;

void Check(bool ok, const std::string& what) {
  if (ok) {
    gPassed++;
  } else {
    gFailed++;
    printf("FAIL: %s (errno %d %s)\n", what.c_str(), errno, strerror(errno));
  }
}

// The ioctl's result: 0 or -errno.
int Command(int fd, unsigned long request, void* argument) {
  return ioctl(fd, request, argument) == 0 ? 0 : -errno;
}

int Alloc(int fd, long size, VARAZIDU_ALLOC* record) {
  *record = {};
  record->size = size;
  return Command(fd, CMD_ALLOC, record);
}

int Free(int fd, void* physical) {
  VARAZIDU_ALLOC record = {};
  record.kphysadd = physical;
  return Command(fd, CMD_FREE, &record);
}

// One-byte buffers until the driver refuses one or the table is full: their
// physical addresses.
std::vector<void*> AllocateUntilFull(int fd) {
  std::vector<void*> live;
  VARAZIDU_ALLOC record;
  while (live.size() < kMaxBuffers && Alloc(fd, 1, &record) == 0) {
    live.push_back(record.kphysadd);
  }
  return live;
}

void FreeAll(int fd, const std::vector<void*>& live) {
  for (void* physical : live) {
    (void)Free(fd, physical);
  }
}

// Runs body in a child process; true when it exited 0.
bool InChild(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void NodeCases() {
  struct stat info;
  Check(stat(kNode, &info) == 0 && S_ISCHR(info.st_mode) && (info.st_mode & 07777) == 0600 && info.st_uid == 0,
        "the node is a root-owned character device with mode 0600");
}

void InfoCases(int fd) {
  ZORDRV_INFO info = {};
  info.InfoLength = 8;
  Check(Command(fd, CMD_GET_DRIVER_INFO, &info) == -EINVAL, "driver information with InfoLength 8 is refused");
  for (unsigned length : {16u, 64u}) {
    info = {};
    info.InfoLength = length;
    Check(Command(fd, CMD_GET_DRIVER_INFO, &info) == 0 && info.InfoVersion == 1 && info.InfoLength == 16 &&
              info.Major == 1 && info.Minor == 0,
          "driver information with InfoLength " + std::to_string(length) + " is {1, 16, 1, 0}");
  }
  Check(Command(fd, CMD_GET_DRIVER_INFO, nullptr) == -EINVAL, "driver information without a record is refused");
  Check(Command(fd, 0x4170, &info) == -ENOTTY, "an unknown command gives ENOTTY");
  Check(Command(fd, CMD_LOCK_KB, nullptr) == 0 && Command(fd, CMD_UNLOCK_KB, nullptr) == 0,
        "the keyboard commands answer 0");
}

void BufferPatternCases(int fd) {
  VARAZIDU_ALLOC record;
  Check(Alloc(fd, 1, &record) == 0 && record.size == 1 && record.kvirtlen == 0 && record.kvirtadd != nullptr &&
            record.kphysadd != nullptr,
        "one byte is allocated and the record comes back with its addresses");
  const unsigned long physical = reinterpret_cast<unsigned long>(record.kphysadd);
  Check(physical % kPageSize == 0 && physical + kPageSize <= 16ul << 20, "the buffer is page-aligned below 16 MB");
  void* mapping = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(physical));
  bool pattern = mapping != MAP_FAILED;
  for (unsigned i = 0; pattern && i < kPageSize / 4; i++) {
    pattern = static_cast<const unsigned*>(mapping)[i] == 0x5EB00000u + i;
  }
  Check(pattern, "the page holds the words 0x5EB00000 to 0x5EB003FF");
  if (mapping != MAP_FAILED) {
    munmap(mapping, kPageSize);
  }
  Check(mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(physical)) ==
                MAP_FAILED &&
            errno == EINVAL,
        "a private writable mapping is refused with EINVAL");
  void* readOnly = mmap(nullptr, kPageSize, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(physical));
  Check(readOnly != MAP_FAILED, "a private read-only mapping is allowed");
  if (readOnly != MAP_FAILED) {
    munmap(readOnly, kPageSize);
  }
  Check(Free(fd, record.kphysadd) == 0, "the buffer is freed");
  Check(Free(fd, record.kphysadd) == 0, "freeing an address that is not live answers 0");
}

void BufferLimitCases(int fd) {
  VARAZIDU_ALLOC record;
  Check(Alloc(fd, kMaxBuffer, &record) == 0 && Free(fd, record.kphysadd) == 0, "131072 bytes are allowed");
  Check(Alloc(fd, kMaxBuffer + 1, &record) == -EINVAL, "131073 bytes are refused with EINVAL");
  Check(Alloc(fd, -1, &record) == -EINVAL, "a negative size is refused");
  Check(Command(fd, CMD_ALLOC, nullptr) == -EINVAL, "an allocation without a record is refused");

  std::vector<void*> live = AllocateUntilFull(fd);
  Check(live.size() == kMaxBuffers, "128 buffers can be live");
  Check(Alloc(fd, 1, &record) == -EINVAL, "the 129th live buffer is refused with EINVAL");
  Check(Free(fd, live.back()) == 0 && Alloc(fd, 1, &record) == 0, "after one free the next allocation succeeds");
  live.back() = record.kphysadd;
  FreeAll(fd, live);

  // Freeing the first of three moves the third into its row; the third must
  // still be found there by its address: afterwards only the second is live.
  void* three[3] = {};
  for (void*& physical : three) {
    physical = Alloc(fd, 1, &record) == 0 ? record.kphysadd : nullptr;
  }
  Check(Free(fd, three[0]) == 0 && Free(fd, three[2]) == 0, "the first and the third of three are freed");
  live = AllocateUntilFull(fd);
  Check(live.size() == kMaxBuffers - 1,
        "the moved row was found: one buffer stays live (room " + std::to_string(live.size()) + ")");
  FreeAll(fd, live);
  (void)Free(fd, three[1]);
}

void PortCases(int fd) {
  VARAZIDU_PORTRW record = {};
  record.Value.ValueByte = 0x5A;
  record.Port = 0x80;
  record.CpuContext = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0xAABBCC00};
  Check(Command(fd, CMD_IOWRITE_BYTE, &record) == 0, "a byte is written to port 0x80");
  const VARAZIDU_CPU_CONTEXT& c = record.CpuContext;
  Check(c.Eax == 0xAABBCC5A && c.Ebx == 0x44444444 && c.Ecx == 0x66666666 && c.Edx == 0x80 && c.Esi == 0x22222222 &&
            c.Edi == 0x11111111 && c.Ebp == 0x33333333,
        "the registers come back: AL the value, EDX the port, the rest as sent");
  record = {};
  record.Port = 0x70;
  record.Value.ValueByte = 0x0A;
  (void)Command(fd, CMD_IOWRITE_BYTE, &record);
  record = {};
  record.Port = 0x71;
  record.CpuContext.Eax = 0x12345600;
  Check(Command(fd, CMD_IOREAD_BYTE, &record) == 0 && (record.CpuContext.Eax & 0xFFFFFF00u) == 0x12345600,
        "a byte read keeps the upper bytes of EAX");
  Check(Command(fd, CMD_IOREAD_BYTE, nullptr) == -EINVAL, "a port command without a record is refused");
}

// The same physical bytes through the driver and through /dev/mem.
void MappingCases(int fd) {
  constexpr off_t kBios = 0xF0000;
  void* driver = mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, fd, kBios);
  const int mem = open("/dev/mem", O_RDONLY);
  void* devMem = mem >= 0 ? mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, mem, kBios) : MAP_FAILED;
  Check(driver != MAP_FAILED && devMem != MAP_FAILED && memcmp(driver, devMem, kPageSize) == 0,
        "0xF0000 reads the same through the driver and /dev/mem");
  if (driver != MAP_FAILED) munmap(driver, kPageSize);
  if (devMem != MAP_FAILED) munmap(devMem, kPageSize);
  if (mem >= 0) close(mem);
}

void AccessCases(int fd) {
  Check(open(kNode, O_RDWR) < 0 && errno == EBUSY, "a second open gives EBUSY");
  // Without CAP_SYS_RAWIO the handle already open may not map, and a node
  // whose mode would let anyone open it still refuses them.
  Check(InChild([fd] {
          if (setresuid(kNobody, kNobody, kNobody) != 0) return false;
          return mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, fd, 0xF0000) == MAP_FAILED && errno == EPERM;
        }),
        "mapping without CAP_SYS_RAWIO gives EPERM");
  close(fd);
  chmod(kNode, 0666);
  Check(InChild([] {
          if (setresuid(kNobody, kNobody, kNobody) != 0) return false;
          const int opened = open(kNode, O_RDWR);
          if (opened >= 0 || errno != EPERM) {
            printf("open without CAP_SYS_RAWIO: %d, errno %d\n", opened, opened >= 0 ? 0 : errno);
            return false;
          }
          return true;
        }),
        "opening without CAP_SYS_RAWIO gives EPERM");
  chmod(kNode, 0600);
}

int RunCases() {
  NodeCases();
  const int fd = open(kNode, O_RDWR);
  Check(fd >= 0, "the node opens");
  if (fd >= 0) {
    InfoCases(fd);
    BufferPatternCases(fd);
    BufferLimitCases(fd);
    PortCases(fd);
    MappingCases(fd);
    AccessCases(fd);
  }
  printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}

int ExitGuest(unsigned value) {
  const int fd = open(kNode, O_RDWR);
  if (fd < 0) {
    perror(kNode);
    return 1;
  }
  VARAZIDU_PORTRW record = {};
  record.Value.ValueByte = static_cast<unsigned char>(value);
  record.Port = kExitPort;
  fflush(stdout);
  ioctl(fd, CMD_IOWRITE_BYTE, &record);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "cases") == 0) {
    return RunCases();
  }
  if (argc == 3 && strcmp(argv[1], "exit") == 0) {
    return ExitGuest(static_cast<unsigned>(atoi(argv[2])));
  }
  fprintf(stderr, "usage: %s cases | exit N\n", argv[0]);
  return 2;
}
