// Physical memory: the providers in their order with every failure status,
// the mapping arithmetic over the machine's memory file, the mapping list
// and the release at exit.
#include "PhysicalMemory.h"

#include <string.h>

#include "LinuxTestMachine.h"
#include "PortIo.h"
#include "SimFirmware.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

class PhysicalMemoryTest : public LinuxMachineTest {
 protected:
  // The machine's settings are read when it is opened.
  void Reopen() {
    SimMachineClose();
    ASSERT_TRUE(SimMachineOpen(Machine.c_str()));
  }

  // Start-up's order: the port method, then the memory method.
  KivStatus Select() {
    EXPECT_TRUE(SelectPortIoMethod());
    return SelectMemoryMethod();
  }
};

TEST_F(PhysicalMemoryTest, ProvidersAndTheirFailures) {
  const struct {
    const char* Name;
    void (*Prepare)(const std::string& machine);
    bool Selected;
    KivStatus Status;
    u64 Physical;
    u32 Size;
    bool AskedBySmi;
  } cases[] = {
      {"SMI 0x7F answers", [](const std::string&) {}, true, KIV_SUCCESS, 0x7A000000, 0x11000, true},
      {"VarRtmh names the buffer",
       [](const std::string& m) {
         ASSERT_TRUE(WriteRuntimeBufferVariable(m, BuildRuntimeBufferRecord(0x7B000000, 0x20000)));
       },
       true, KIV_SUCCESS, 0x7B000000, 0x11000, false},
      // The size field limits what is handed out: the SMI data buffer
      // shrinks to fit.
      {"VarRtmh of 0x10000 bytes",
       [](const std::string& m) {
         ASSERT_TRUE(WriteRuntimeBufferVariable(m, BuildRuntimeBufferRecord(0x7B000000, 0x10000)));
       },
       true, KIV_SUCCESS, 0x7B000000, 0x10000, false},
      {"VarRtmh too short counts as absent",
       [](const std::string& m) {
         Bytes record = BuildRuntimeBufferRecord(0x7B000000, 0x20000);
         record.resize(20);
         ASSERT_TRUE(WriteRuntimeBufferVariable(m, record));
       },
       true, KIV_SUCCESS, 0x7A000000, 0x11000, true},
      // No provider starts and no driver load was tried: the run goes on.
      {"SMI 0x7F unanswered", [](const std::string& m) { ASSERT_TRUE(SetFirmwareSetting(m, "runtime-buffer", "0")); },
       false, KIV_SUCCESS, 0, 0, true},
      {"no /dev/mem", [](const std::string& m) { ASSERT_EQ(unlink((m + "/dev/mem").c_str()), 0); }, false, KIV_SUCCESS,
       0, 0, false},
      // The frame cannot carry the address: the provider started, the SMI
      // data buffer cannot be had.
      {"buffer above 4 GiB",
       [](const std::string& m) {
         ASSERT_TRUE(WriteRuntimeBufferVariable(m, BuildRuntimeBufferRecord(0x100000000ull, 0x20000)));
       },
       false, KIV_ERR_MEMORY_MANAGER, 0, 0, false},
      // Only what ends at 4 GiB is taken: 0x8000 bytes.
      {"buffer reaching 4 GiB",
       [](const std::string& m) {
         ASSERT_TRUE(WriteRuntimeBufferVariable(m, BuildRuntimeBufferRecord(0xFFFF8000, 0x20000)));
       },
       true, KIV_SUCCESS, 0xFFFF8000, 0x8000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    c.Prepare(Machine);
    Reopen();
    EXPECT_EQ(Select(), c.Status);
    EXPECT_EQ(SmiBufferPhysical, c.Physical);
    EXPECT_EQ(SmiBufferSize, c.Size);
    EXPECT_EQ(gpIntrBuf != nullptr, c.Selected);
    EXPECT_EQ(GetExitHook(EXIT_SLOT_PLATFORM_MEMORY) != nullptr, c.Selected);
    EXPECT_EQ(TraceOf("smi ").size(), c.AskedBySmi ? 1u : 0u);
  }
}

// An address so high that its end wraps past 2^64 lands below 4 GiB when
// added up; it is refused before anything is mapped, whatever size is asked.
TEST_F(PhysicalMemoryTest, BufferWhoseEndWrapsIsRefusedBeforeMapping) {
  const struct {
    u64 Address;
    u64 Size;
  } cases[] = {
      {0xFFFFFFFFFFFFF000ull, 0x20000},  // 0x11000 bytes end at 0x10000
      {0xFFFFFFFFFFFF0000ull, 0x10000},  // ends exactly at 2^64, which wraps to 0
      {0xFFFFFFFFFFFFFFFFull, 0x20000},
      {0x8000000000000000ull, 0x20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    TearDown();
    SetUp();
    ASSERT_TRUE(WriteRuntimeBufferVariable(Machine, BuildRuntimeBufferRecord(c.Address, c.Size)));
    Reopen();
    EXPECT_EQ(Select(), KIV_ERR_MEMORY_MANAGER);
    EXPECT_EQ(gpIntrBuf, nullptr);
    EXPECT_EQ(TraceOf("mmap "), std::vector<std::string>{});
  }
}

// A range the processor cannot address is refused before /dev/mem or the
// driver is asked: mapped, its first access would fault in the kernel. The
// kernel's width bounds a range that ends above 4 GiB; without it, or with
// one no x86 processor has, x86-64's widest (52 bits) does.
TEST_F(PhysicalMemoryTest, RangesPastTheProcessorsWidthAreRefusedBeforeMapping) {
  const struct {
    const char* Name;
    const char* Bits;  // the kernel's "address sizes" line, or null: none
    u64 Physical;
    u32 Size;
    const char* Asked;  // the mapping asked for, or null: none
  } cases[] = {
      {"the last page below 2^40", "40", 0xFFFFFFF000, 0x1000, "mmap /dev/mem 0xfffffff000+0x1000: ENXIO"},
      {"2^40", "40", u64{1} << 40, 0x50, nullptr},
      {"a range across 2^40", "40", 0xFFFFFFFFF0, 0x20, nullptr},
      {"2^36 on a processor of 36 bits", "36", u64{1} << 36, 0x1000, nullptr},
      {"2^40 without the kernel's width", nullptr, u64{1} << 40, 0x1000, "mmap /dev/mem 0x10000000000+0x1000: ENXIO"},
      {"2^52 without the kernel's width", nullptr, u64{1} << 52, 0x1000, nullptr},
      {"2^40 with a width of 99 bits", "99", u64{1} << 40, 0x1000, "mmap /dev/mem 0x10000000000+0x1000: ENXIO"},
      {"2^40 with a width of 400 bits", "400", u64{1} << 40, 0x1000, "mmap /dev/mem 0x10000000000+0x1000: ENXIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    if (c.Bits != nullptr) {
      ASSERT_NO_FATAL_FAILURE(SetPhysicalAddressLine(c.Bits));
    }
    ASSERT_EQ(Select(), KIV_SUCCESS);
    FILE* log = MakeTempFile();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(SetLogFile(log));
    SetLogMask(2);
    EXPECT_EQ(MapPhysicalMemory(c.Physical, c.Size), nullptr);
    const std::vector<std::string> mapped = TraceOf("mmap ");
    EXPECT_EQ(std::vector<std::string>(mapped.begin() + 1, mapped.end()),
              c.Asked != nullptr ? std::vector<std::string>{c.Asked} : std::vector<std::string>{});
    fflush(log);
    rewind(log);
    char line[256] = {};
    const std::string logged = fgets(line, sizeof line, log) != nullptr ? line : "";
    EXPECT_EQ(logged.find("] Physical address ") != std::string::npos &&
                  logged.find(" lies past the processor's ") != std::string::npos,
              c.Asked == nullptr)
        << logged;
    ResetLog();
    fclose(log);
  }
}

// The buffer handed out is the machine's memory at its physical address.
TEST_F(PhysicalMemoryTest, SmiBufferIsTheMachinesMemory) {
  ASSERT_EQ(Select(), KIV_SUCCESS);
  u64 physical = 0;
  u8* buffer = nullptr;
  ASSERT_EQ(GetSmiBuffer(0x11000, &physical, &buffer), KIV_SUCCESS);
  memcpy(buffer + 0x10FFC, "tail", 4);
  char seen[4] = {};
  ASSERT_TRUE(SimReadPhysical(0x7A000000 + 0x10FFC, seen, 4));
  EXPECT_EQ(memcmp(seen, "tail", 4), 0);
}

TEST_F(PhysicalMemoryTest, MappingStartsAtThePageAndPointsIntoIt) {
  ASSERT_EQ(Select(), KIV_SUCCESS);
  const u64 page = 0x7C000000;
  u8* mapping = static_cast<u8*>(MapPhysicalMemory(page + 16, 16));
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(TraceOf("mmap ").back(), "mmap /dev/mem 0x7c000000+0x20");
  memcpy(mapping, "0123456789abcdef", 16);
  char seen[16] = {};
  ASSERT_TRUE(SimReadPhysical(page + 16, seen, 16));
  EXPECT_EQ(memcmp(seen, "0123456789abcdef", 16), 0);
  EXPECT_EQ(UnmapPhysicalMemory(mapping, 16), 1);
  EXPECT_EQ(TraceOf("munmap ").back(), "munmap /dev/mem 0x7c000000+0x20");
  EXPECT_EQ(ListCount(&MappingList), 1u);  // the SMI data buffer's
}

TEST_F(PhysicalMemoryTest, MappingOutsideMemoryIsRefused) {
  ASSERT_EQ(Select(), KIV_SUCCESS);
  EXPECT_EQ(MapPhysicalMemory(0xFFFFF000, 0x2000), nullptr);
  EXPECT_EQ(ListCount(&MappingList), 1u);
}

TEST_F(PhysicalMemoryTest, SameRangeTwiceIsTwoEntriesAndUnmapRemovesOne) {
  ASSERT_EQ(Select(), KIV_SUCCESS);
  void* first = MapPhysicalMemory(0x7C000000, 0x100);
  void* second = MapPhysicalMemory(0x7C000000, 0x100);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(ListCount(&MappingList), 3u);
  EXPECT_EQ(UnmapPhysicalMemory(second, 0x100), 1);
  ASSERT_EQ(ListCount(&MappingList), 2u);
  const auto* kept = ListGetAt(&MappingList, 1);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Virtual, first);
  // A pointer that is no mapping removes nothing.
  u8 notMapped[4];
  EXPECT_EQ(UnmapPhysicalMemory(notMapped, 4), 1);
  EXPECT_EQ(ListCount(&MappingList), 2u);
}

// The mappings go newest first, and all of them before the buffer behind
// them is given back.
TEST_F(PhysicalMemoryTest, ReleaseUndoesEveryMappingNewestFirst) {
  ASSERT_EQ(Select(), KIV_SUCCESS);
  ASSERT_NE(MapPhysicalMemory(0x7C000000, 0x10), nullptr);
  ASSERT_NE(MapPhysicalMemory(0x7D000000, 0x10), nullptr);
  ReleasePlatformMemory();
  EXPECT_EQ(TraceOf("munmap "), (std::vector<std::string>{
                                    "munmap /dev/mem 0x7d000000+0x10",
                                    "munmap /dev/mem 0x7c000000+0x10",
                                    "munmap /dev/mem 0x7a000000+0x11000",
                                }));
  EXPECT_TRUE(ListIsEmpty(&MappingList));
  u64 physical = 0;
  u8* buffer = nullptr;
  EXPECT_NE(GetSmiBuffer(0x1000, &physical, &buffer), KIV_SUCCESS);
  EXPECT_EQ(SmiBufferPhysical, 0u);
  EXPECT_EQ(gpIntrBuf, nullptr);
}

// The buffer's users may forget its addresses; the release still finds it.
TEST_F(PhysicalMemoryTest, ReleaseFindsTheBufferItsUsersForgot) {
  ASSERT_EQ(Select(), KIV_SUCCESS);
  SmiBufferPhysical = 0;
  gpIntrBuf = nullptr;
  EXPECT_EQ(PutSmiBuffer(0x7A000000), 1);
  ReleasePlatformMemory();
  EXPECT_EQ(TraceOf("munmap "), std::vector<std::string>{"munmap /dev/mem 0x7a000000+0x11000"});
}

TEST_F(PhysicalMemoryTest, AllocationIsLoggedAtLevelTwo) {
  FILE* log = MakeTempFile();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(SetLogFile(log));
  SetLogMask(2);
  ASSERT_EQ(Select(), KIV_SUCCESS);
  fflush(log);
  rewind(log);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, log), nullptr);
  EXPECT_EQ(std::string(line).rfind("[OsServiceHub(", 0), 0u) << line;
  EXPECT_NE(std::string(line).find("] Physical:Virtual memory address [7A000000:"), std::string::npos) << line;
  ResetLog();
  fclose(log);
}

TEST_F(PhysicalMemoryTest, NoProviderLeavesNothingToMapOrAllocate) {
  ASSERT_TRUE(SetFirmwareSetting(Machine, "runtime-buffer", "0"));
  Reopen();
  // Nothing is selected, and nothing says the run cannot go on.
  EXPECT_EQ(Select(), KIV_SUCCESS);
  EXPECT_EQ(gpIntrBuf, nullptr);
  EXPECT_EQ(MapPhysicalMemory(0x7C000000, 0x10), nullptr);
  u64 physical = 0;
  void* buffer = nullptr;
  EXPECT_FALSE(AllocPhysicalBuffer(0x1000, &physical, &buffer));
  EXPECT_FALSE(AllocDriverBuffer(0x1000, &physical, &buffer));
  EXPECT_EQ(FreePhysicalBuffer(0x7A000000, 0x1000), 1);
}

}  // namespace
