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

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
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
int Command(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument) == 0 ? 0 : -errno; }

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
  Check(mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(physical)) == MAP_FAILED &&
            errno == EINVAL,
        "a private writable mapping is refused with EINVAL");
  // A read-only mapping may only become writable later when it is shared:
  // a private one would write to copies the memory never sees.
  struct LaterWrite {
    const char* what;
    int flags;
    bool allowed;
  };
  for (const LaterWrite& c : {LaterWrite{"shared", MAP_SHARED, true}, LaterWrite{"private", MAP_PRIVATE, false}}) {
    void* readOnly = mmap(nullptr, kPageSize, PROT_READ, c.flags, fd, static_cast<off_t>(physical));
    Check(readOnly != MAP_FAILED, std::string("a ") + c.what + " read-only mapping is allowed");
    if (readOnly == MAP_FAILED) {
      continue;
    }
    const bool madeWritable = mprotect(readOnly, kPageSize, PROT_READ | PROT_WRITE) == 0;
    Check(madeWritable == c.allowed && (c.allowed || errno == EACCES),
          std::string("making a ") + c.what + " read-only mapping writable is " +
              (c.allowed ? "allowed" : "refused with EACCES"));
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

// Two threads share the one open handle, as a threaded program would: the
// table must stay whole, and a buffer both threads free is freed once.
void SharedHandleCases(int fd) {
  constexpr int kRounds = 200;
  constexpr size_t kBatch = 16;
  std::atomic<int> refused{0};
  const auto churn = [fd, &refused] {
    for (int round = 0; round < kRounds; round++) {
      std::vector<void*> mine;
      VARAZIDU_ALLOC record;
      for (size_t i = 0; i < kBatch; i++) {
        if (Alloc(fd, 1, &record) == 0) {
          mine.push_back(record.kphysadd);
        } else {
          refused++;
        }
      }
      for (void* physical : mine) {
        if (Free(fd, physical) != 0) {
          refused++;
        }
      }
    }
  };
  std::thread first(churn);
  std::thread second(churn);
  first.join();
  second.join();
  Check(refused == 0, "two threads allocate and free on one handle without a refusal (" +
                          std::to_string(refused.load()) + " refused)");
  std::vector<void*> live = AllocateUntilFull(fd);
  Check(live.size() == kMaxBuffers,
        "after both threads freed their buffers all 128 rows are free (room " + std::to_string(live.size()) + ")");

  const auto freeAll = [fd, &live] { FreeAll(fd, live); };
  std::thread third(freeAll);
  std::thread fourth(freeAll);
  third.join();
  fourth.join();
  live = AllocateUntilFull(fd);
  Check(live.size() == kMaxBuffers, "after two threads freed the same 128 buffers all 128 rows are free (room " +
                                        std::to_string(live.size()) + ")");
  FreeAll(fd, live);
}

// Buffers the opener leaves behind are freed when it lets go of the device,
// and only then: not when a child that inherited the handle exits, and not
// while a mapping still holds the handle.
void ReleaseCases() {
  constexpr size_t kLeft = 3;
  int fd = open(kNode, O_RDWR);
  Check(fd >= 0, "the node opens");
  if (fd < 0) {
    return;
  }
  VARAZIDU_ALLOC record;
  void* physical = nullptr;
  for (size_t i = 0; i < kLeft; i++) {
    physical = Alloc(fd, 1, &record) == 0 ? record.kphysadd : nullptr;
  }
  const bool childExited = InChild([] { return true; });
  std::vector<void*> live = AllocateUntilFull(fd);
  FreeAll(fd, live);
  Check(childExited && live.size() == kMaxBuffers - kLeft,
        "a child that inherited the handle leaves the buffers live when it exits (room " + std::to_string(live.size()) +
            ")");

  void* mapping = mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, fd,
                       static_cast<off_t>(reinterpret_cast<unsigned long>(physical)));
  close(fd);
  Check(mapping != MAP_FAILED && static_cast<const unsigned*>(mapping)[1] == 0x5EB00001u,
        "a mapping left after close still shows its buffer");
  Check(open(kNode, O_RDWR) < 0 && errno == EBUSY, "a mapping left after close keeps the device open");
  if (mapping != MAP_FAILED) {
    munmap(mapping, kPageSize);
  }

  fd = open(kNode, O_RDWR);
  Check(fd >= 0, "the node opens again once the last mapping is gone");
  if (fd < 0) {
    return;
  }
  live = AllocateUntilFull(fd);
  Check(live.size() == kMaxBuffers,
        "the next opener finds all 128 rows free (room " + std::to_string(live.size()) + ")");
  FreeAll(fd, live);
  close(fd);
}

// The kernel's record of the memory type of every range it tracks, one line
// each ("PAT: [mem 0x...-0x...] uncached-minus"), sorted; tracked is false
// when the kernel keeps no such record (it runs without PAT).
struct MemoryTypes {
  bool tracked = false;
  std::vector<std::string> lines;
};

MemoryTypes ReadMemoryTypes() {
  MemoryTypes types;
  FILE* list = fopen("/sys/kernel/debug/x86/pat_memtype_list", "r");
  if (list == nullptr) {
    return types;
  }
  types.tracked = true;
  char line[256];
  while (fgets(line, sizeof(line), list) != nullptr) {
    types.lines.emplace_back(line);
  }
  fclose(list);
  std::sort(types.lines.begin(), types.lines.end());
  return types;
}

// What one read-only shared mapping of a page shows: its bytes and the
// memory types the kernel recorded for it.
struct View {
  bool mapped = false;
  std::vector<unsigned char> bytes;
  std::vector<std::string> types;
};

View Look(int fd, unsigned long long physical, size_t compared) {
  View view;
  const MemoryTypes before = ReadMemoryTypes();
  void* mapping = mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(physical));
  if (mapping == MAP_FAILED) {
    return view;
  }
  const MemoryTypes after = ReadMemoryTypes();
  view.mapped = true;
  view.bytes.assign(static_cast<const unsigned char*>(mapping), static_cast<const unsigned char*>(mapping) + compared);
  std::set_difference(after.lines.begin(), after.lines.end(), before.lines.begin(), before.lines.end(),
                      std::back_inserter(view.types));
  munmap(mapping, kPageSize);
  return view;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
  }
  return text.empty() ? "none\n" : text;
}

// The first top-level range of /proc/iomem that the predicate accepts (by
// start, end and name): its start, or 0.
unsigned long long FindRange(
    const std::function<bool(unsigned long long, unsigned long long, const std::string&)>& accept) {
  FILE* iomem = fopen("/proc/iomem", "r");
  if (iomem == nullptr) {
    return 0;
  }
  char line[256];
  unsigned long long found = 0;
  while (found == 0 && fgets(line, sizeof(line), iomem) != nullptr) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    int nameAt = 0;
    if (line[0] == ' ' || sscanf(line, "%llx-%llx : %n", &start, &end, &nameAt) != 2 || nameAt == 0) {
      continue;
    }
    std::string name(line + nameAt);
    name.erase(name.find_last_not_of('\n') + 1);
    if (accept(start, end, name)) {
      found = start;
    }
  }
  fclose(iomem);
  return found;
}

// Memory that is not RAM is mapped as /dev/mem maps it: the same bytes and
// the same memory type, which the kernel takes from the firmware's
// memory-type ranges and from its own mappings. Device registers and the
// flash below 4 GB come out uncached; the firmware's reserved memory, which
// the kernel already maps cached, is mapped cached (an uncached request for
// it would be refused).
void MappingCases(int fd) {
  constexpr unsigned long long kMegabyte = 1ull << 20;
  constexpr unsigned long long kTop = 0xFFFFFFFFull;
  // Only the HPET's capability register is compared: its counter moves.
  constexpr size_t kHpetCapabilities = 8;
  struct Region {
    const char* what;
    unsigned long long physical;
    size_t compared;
    bool uncached;
  };
  const Region regions[] = {
      {"the BIOS area below 1 MB", 0xF0000, kPageSize, false},
      {"the firmware's reserved memory above 1 MB",
       FindRange([](auto start, auto, const std::string& name) { return start >= kMegabyte && name == "Reserved"; }),
       kPageSize, false},
      {"the start of the PCI window", FindRange([](auto start, auto, const std::string& name) {
         return start >= kMegabyte && name.rfind("PCI Bus", 0) == 0;
       }),
       kPageSize, false},
      {"the HPET registers", FindRange([](auto, auto, const std::string& name) { return name == "HPET 0"; }),
       kHpetCapabilities, true},
      {"the flash below 4 GB", FindRange([](auto, auto end, const std::string&) { return end == kTop; }), kPageSize,
       true},
  };
  const int mem = open("/dev/mem", O_RDONLY);
  Check(mem >= 0, "/dev/mem opens");
  if (mem < 0) {
    return;
  }
  const bool tracked = ReadMemoryTypes().tracked;
  if (!tracked) {
    printf("note: this kernel tracks no memory types; only the bytes are compared\n");
  }
  for (const Region& region : regions) {
    char where[32];
    snprintf(where, sizeof(where), " (%#llx)", region.physical);
    const std::string what = region.what + std::string(where);
    if (region.physical == 0) {
      Check(false, what + " is found in /proc/iomem");
      continue;
    }
    const View driver = Look(fd, region.physical, region.compared);
    const View devMem = Look(mem, region.physical, region.compared);
    Check(driver.mapped && devMem.mapped && driver.bytes == devMem.bytes,
          what + " reads the same through the driver and /dev/mem");
    Check(driver.types == devMem.types, what + " gets the memory type /dev/mem gets: driver " + Joined(driver.types) +
                                            "/dev/mem " + Joined(devMem.types));
    if (tracked && region.uncached) {
      Check(driver.types.size() == 1 && driver.types[0].find("uncached") != std::string::npos,
            what + " is mapped uncached: " + Joined(driver.types));
    }
  }
  close(mem);
}

// Complaints the kernel logs from here on: a double free of pages, a
// refused or changed memory type, an oops.
class KernelLog {
 public:
  KernelLog() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK)) {
    if (fd_ >= 0) {
      lseek(fd_, 0, SEEK_END);
    }
  }
  ~KernelLog() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  KernelLog(const KernelLog&) = delete;
  KernelLog& operator=(const KernelLog&) = delete;

  std::string Complaints() {
    static const char* const kMarks[] = {"BUG", "WARNING", "Bad page", "x86/PAT", "Oops", "general protection"};
    std::string found;
    char record[2048];
    for (;;) {
      const ssize_t length = read(fd_, record, sizeof(record) - 1);
      if (length < 0 && errno == EPIPE) {
        continue;  // records were overwritten before they were read
      }
      if (length <= 0) {
        break;
      }
      record[length] = '\0';
      const char* text = strchr(record, ';');
      text = text != nullptr ? text + 1 : record;
      for (const char* mark : kMarks) {
        if (strstr(text, mark) != nullptr) {
          found += text;
          break;
        }
      }
    }
    return found;
  }
  bool Open() const { return fd_ >= 0; }

 private:
  int fd_;
};

void AccessCases() {
  const int fd = open(kNode, O_RDWR);
  Check(fd >= 0, "the node opens");
  if (fd < 0) {
    return;
  }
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
  KernelLog log;
  NodeCases();
  const int fd = open(kNode, O_RDWR);
  Check(fd >= 0, "the node opens");
  if (fd >= 0) {
    InfoCases(fd);
    BufferPatternCases(fd);
    BufferLimitCases(fd);
    SharedHandleCases(fd);
    PortCases(fd);
    MappingCases(fd);
    close(fd);
  }
  ReleaseCases();
  AccessCases();
  const std::string complaints = log.Complaints();
  Check(log.Open() && complaints.empty(), "the kernel logged no complaint during the cases\n" + complaints);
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
