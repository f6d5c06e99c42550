// The utility driver's cases against the real module, run inside the QEMU
// guest (tests/qemu/init), never on the host.
//
//   driver_guest_test cases     runs the table against /dev/zorfl and prints
//                               "N passed, N failed"
//   driver_guest_test exit P F  runs the last cases, which lock the kernel
//                               down, prints "guest: N passed, N failed"
//                               with P and F added, and ends the guest: writes
//                               the failures to QEMU's exit port through the
//                               driver (QEMU exits with 2N+1)
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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

// What mapping the range answers: 0 when it is mapped (and unmapped again
// at once), else the errno.
int MapAnswer(int fd, unsigned long long physical, size_t length) {
  void* mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(physical));
  if (mapping == MAP_FAILED) {
    return errno;
  }
  munmap(mapping, length);
  return 0;
}

std::string Hex(unsigned long long value) {
  char text[24];
  snprintf(text, sizeof(text), "%#llx", value);
  return text;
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

  // A zero-size buffer takes a row as any other does, and its free must
  // give the row back: else the rows run out after 128 of them.
  int zeroRefused = 0;
  for (size_t i = 0; i < kMaxBuffers + 2; i++) {
    if (Alloc(fd, 0, &record) != 0 || record.kphysadd == nullptr || Free(fd, record.kphysadd) != 0) {
      zeroRefused++;
    }
  }
  live = AllocateUntilFull(fd);
  Check(zeroRefused == 0 && live.size() == kMaxBuffers,
        "130 zero-size buffers are allocated and freed, and all 128 rows stay free (" + std::to_string(zeroRefused) +
            " refused, room " + std::to_string(live.size()) + ")");
  FreeAll(fd, live);
}

// Of the kernel's RAM only the driver's live buffers are mapped, and only
// whole: a mapping that reached past a buffer, or one of a freed buffer,
// would show pages the kernel hands to someone else.
void BufferMappingCases(int fd) {
  VARAZIDU_ALLOC record;
  if (Alloc(fd, 2 * kPageSize, &record) != 0) {
    Check(false, "a two-page buffer is allocated");
    return;
  }
  const unsigned long long physical = reinterpret_cast<unsigned long>(record.kphysadd);
  struct Case {
    const char* what;
    unsigned long long physical;
    size_t length;
    int answer;
  };
  const Case cases[] = {
      {"the whole buffer", physical, 2 * kPageSize, 0},
      {"the buffer's second page", physical + kPageSize, kPageSize, 0},
      {"the page after the buffer", physical + 2 * kPageSize, kPageSize, EPERM},
      {"the buffer and the page after it", physical, 3 * kPageSize, EPERM},
  };
  for (const Case& c : cases) {
    const int answer = MapAnswer(fd, c.physical, c.length);
    Check(answer == c.answer,
          std::string("mapping ") + c.what + " answers " + strerror(c.answer) + " (got " + strerror(answer) + ")");
  }
  Check(Free(fd, record.kphysadd) == 0 && MapAnswer(fd, physical, kPageSize) == EPERM,
        "a freed buffer is no longer mapped: EPERM");
}

// A buffer is not freed while a mapping shows it, however the mapping was
// split, copied into a child or partly unmapped: its pages would come back
// in a new buffer and the old mapping would write into that one.
void MappedFreeCases(int fd) {
  VARAZIDU_ALLOC record;
  if (Alloc(fd, 2 * kPageSize, &record) != 0) {
    Check(false, "a two-page buffer is allocated");
    return;
  }
  void* const physical = record.kphysadd;
  const off_t offset = static_cast<off_t>(reinterpret_cast<unsigned long>(physical));
  auto* mapping = static_cast<unsigned*>(mmap(nullptr, 2 * kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset));
  if (mapping == MAP_FAILED) {
    Check(false, "the buffer is mapped");
    (void)Free(fd, physical);
    return;
  }
  Check(Free(fd, physical) == -EBUSY, "a free of a mapped buffer is refused with EBUSY");
  std::vector<void*> live = AllocateUntilFull(fd);
  Check(std::find(live.begin(), live.end(), physical) == live.end() && live.size() == kMaxBuffers - 1,
        "while it is mapped its pages go to no new buffer, and it keeps its row (room " + std::to_string(live.size()) +
            ")");
  FreeAll(fd, live);
  mapping[0] = 0xC0FFEEu;
  auto* second = static_cast<unsigned*>(mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, fd, offset));
  Check(second != MAP_FAILED && second[0] == 0xC0FFEEu, "a write through the mapping still lands in the buffer");
  if (second != MAP_FAILED) {
    munmap(second, kPageSize);
  }

  // The child's copy of the mapping outlives the parent's.
  int ready[2];
  int release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) {
    Check(false, "pipes for the child");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    char byte = 0;
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(mapping[1] == 0x5EB00001u ? 0 : 1);
  }
  char byte = 0;
  (void)!read(ready[0], &byte, 1);
  munmap(mapping, kPageSize);
  Check(Free(fd, physical) == -EBUSY, "with its first page unmapped the rest still holds the buffer");
  munmap(reinterpret_cast<char*>(mapping) + kPageSize, kPageSize);
  Check(Free(fd, physical) == -EBUSY, "a child's copy of the mapping still holds the buffer");
  (void)!write(release[1], &byte, 1);
  int status = 0;
  waitpid(child, &status, 0);
  Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child read the buffer through its copy");
  for (int end : {ready[0], ready[1], release[0], release[1]}) {
    close(end);
  }
  Check(Free(fd, physical) == 0, "once no mapping is left the buffer is freed");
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

// The first range of /proc/iomem that the predicate accepts (by start, end
// and name): its start, or 0. Only top-level ranges count unless nested
// ones are asked for too.
unsigned long long FindRange(
    const std::function<bool(unsigned long long, unsigned long long, const std::string&)>& accept,
    bool nested = false) {
  FILE* iomem = fopen("/proc/iomem", "r");
  if (iomem == nullptr) {
    return 0;
  }
  char line[256];
  unsigned long long found = 0;
  while (found == 0 && fgets(line, sizeof(line), iomem) != nullptr) {
    const char* text = line;
    while (nested && *text == ' ') {
      text++;
    }
    unsigned long long start = 0;
    unsigned long long end = 0;
    int nameAt = 0;
    if (text[0] == ' ' || sscanf(text, "%llx-%llx : %n", &start, &end, &nameAt) != 2 || nameAt == 0) {
      continue;
    }
    std::string name(text + nameAt);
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

// The processor's physical address width, as the kernel took it ("address
// sizes : 40 bits physical, ..."); 0 when /proc/cpuinfo does not say.
unsigned PhysicalAddressBits() {
  FILE* cpuinfo = fopen("/proc/cpuinfo", "r");
  if (cpuinfo == nullptr) {
    return 0;
  }
  char line[4096];
  unsigned bits = 0;
  while (bits == 0 && fgets(line, sizeof(line), cpuinfo) != nullptr) {
    (void)sscanf(line, "address sizes : %u bits physical", &bits);
  }
  fclose(cpuinfo);
  return bits;
}

// Which physical ranges the driver serves, answered as /dev/mem answers
// them: the first MiB whatever it holds, the kernel's RAM above it refused
// (EPERM), and a range past the processor's address width refused before
// any mapping (EINVAL): mapped, its first access faults in the kernel.
void PhysicalRangeCases(int fd) {
  constexpr unsigned long long kMegabyte = 1ull << 20;
  const unsigned bits = PhysicalAddressBits();
  Check(bits >= 32 && bits < 52, "the processor's physical address width is known (" + std::to_string(bits) + ")");
  if (bits < 32 || bits >= 52) {
    return;
  }
  const unsigned long long limit = 1ull << bits;
  const auto ram = [](unsigned long long start, unsigned long long, const std::string& name) {
    return start >= kMegabyte && name == "System RAM";
  };
  const unsigned long long ramAbove = FindRange(ram);
  struct Case {
    std::string what;
    unsigned long long physical;
    size_t pages;
    int answer;
  };
  const Case cases[] = {
      {"RAM in the first MiB",
       FindRange([](auto start, auto, const std::string& name) { return start < kMegabyte && name == "System RAM"; }),
       1, 0},
      {"the kernel's RAM above 1 MiB", ramAbove, 1, EPERM},
      {"the kernel's code", FindRange([](auto, auto, const std::string& name) { return name == "Kernel code"; }, true),
       1, EPERM},
      {"a range from below the kernel's RAM into it", ramAbove - kPageSize, 2, EPERM},
      // The flash's last page, where the reset vector lies: a 32-bit
      // kernel caps a device's offsets there unless the device takes them
      // unsigned, as /dev/mem does.
      {"the last page below 4 GiB", 0xFFFFF000ull, 1, 0},
      {"the last page below 2^" + std::to_string(bits), limit - kPageSize, 1, 0},
      {"the first page at 2^" + std::to_string(bits), limit, 1, EINVAL},
      {"a range across 2^" + std::to_string(bits), limit - kPageSize, 2, EINVAL},
      {"a page at 2^51", 1ull << 51, 1, EINVAL},
  };
  const int mem = open("/dev/mem", O_RDONLY);
  Check(mem >= 0, "/dev/mem opens");
  if (mem < 0) {
    return;
  }
  for (const Case& c : cases) {
    const std::string what = c.what + " (" + Hex(c.physical) + ")";
    if (c.physical == 0) {
      Check(false, what + " is found in /proc/iomem");
      continue;
    }
    const int driver = MapAnswer(fd, c.physical, c.pages * kPageSize);
    const int devMem = MapAnswer(mem, c.physical, c.pages * kPageSize);
    Check(driver == c.answer && devMem == c.answer, "mapping " + what + " answers " + strerror(c.answer) +
                                                        ": the driver " + strerror(driver) + ", /dev/mem " +
                                                        strerror(devMem));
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

  // A handle opened for reading reads the ports but writes none, as
  // /dev/port refuses it.
  const int readOnly = open(kNode, O_RDONLY);
  VARAZIDU_PORTRW record = {};
  record.Port = 0x80;
  Check(readOnly >= 0 && Command(readOnly, CMD_IOWRITE_BYTE, &record) == -EBADF &&
            Command(readOnly, CMD_IOWRITE_WORD, &record) == -EBADF &&
            Command(readOnly, CMD_IOWRITE_DWORD, &record) == -EBADF,
        "a port write through a handle opened for reading is refused with EBADF");
  record = {};
  record.Port = 0x71;
  Check(readOnly >= 0 && Command(readOnly, CMD_IOREAD_BYTE, &record) == 0,
        "a port read through a handle opened for reading is served");
  if (readOnly >= 0) {
    close(readOnly);
  }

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
    BufferMappingCases(fd);
    MappedFreeCases(fd);
    SharedHandleCases(fd);
    PortCases(fd);
    MappingCases(fd);
    PhysicalRangeCases(fd);
    close(fd);
  }
  ReleaseCases();
  AccessCases();
  const std::string complaints = log.Complaints();
  Check(log.Open() && complaints.empty(), "the kernel logged no complaint during the cases\n" + complaints);
  printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}

// Kernel lockdown cannot be undone, so these cases come last, on a handle
// opened before: under lockdown the device opens for no one, as /dev/mem
// does not.
void LockdownCases(int held) {
  const int lockdown = open("/sys/kernel/security/lockdown", O_WRONLY);
  Check(lockdown >= 0 && write(lockdown, "integrity", 9) == 9, "the kernel is locked down (integrity)");
  if (lockdown >= 0) {
    close(lockdown);
  }
  Check(open("/dev/mem", O_RDONLY) < 0 && errno == EPERM, "under lockdown /dev/mem does not open (EPERM)");
  Check(open(kNode, O_RDWR) < 0 && errno == EPERM,
        "under lockdown the device does not open (EPERM), though another handle holds it");
  VARAZIDU_PORTRW record = {};
  record.Port = 0x71;
  Check(Command(held, CMD_IOREAD_BYTE, &record) == 0, "a handle opened before the lockdown still serves");
}

// The result line comes out before QEMU ends: the console is drained first.
int ExitGuest(int passed, int failed) {
  const int fd = open(kNode, O_RDWR);
  if (fd < 0) {
    perror(kNode);
    return 1;
  }
  LockdownCases(fd);
  passed += gPassed;
  failed += gFailed;
  printf("guest: %d passed, %d failed\n", passed, failed);
  fflush(stdout);
  tcdrain(STDOUT_FILENO);
  VARAZIDU_PORTRW record = {};
  record.Value.ValueByte = static_cast<unsigned char>(std::min(failed, 100));
  record.Port = kExitPort;
  ioctl(fd, CMD_IOWRITE_BYTE, &record);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "cases") == 0) {
    return RunCases();
  }
  if (argc == 4 && strcmp(argv[1], "exit") == 0) {
    return ExitGuest(atoi(argv[2]), atoi(argv[3]));
  }
  fprintf(stderr, "usage: %s cases | exit PASSED FAILED\n", argv[0]);
  return 2;
}
