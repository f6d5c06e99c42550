// The NVM layer's register primitives against the controller model: the
// semaphore and ownership protocol (with the firmware agent holding them),
// shadow index limits, flash command and burst chunking, every poll limit
// reached on the virtual clock, programming mode and flash size, the
// commit paths, and the exact register order where it is fixed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "NicControllerModel.h"
#include "NicNvm.h"
#include "NicNvmFixture.h"

namespace KIV_TEST_FILE {

using Write = NicControllerModel::RegisterWrite;

// A small flash with a valid bank: enough for the register primitives, and
// cheap to copy for every case.
const std::vector<u8>& SampleFlash() {
  // Built on the first call and kept in a function-local static; each model constructed from it
  // gets the 0x20000-byte (128 KiB) flash as its starting contents.
  static const std::vector<u8> flash = BuildNicNvm({.FlashSize = 0x20000});
  return flash;
}
// The whole sample layout, with its firmware module, where the power-up
// check matters.
const std::vector<u8>& FullFlash() {
  // The default layout with no overrides, used where a power-up check must find a firmware module
  // as well as a shadow bank.
  static const std::vector<u8> flash = BuildNicNvm({});
  return flash;
}

TEST(NicStatusToEfi, OnlySuccessReadsAsSuccess) {
  EXPECT_EQ(NicStatusToEfi(kNicSuccess), EFI_SUCCESS);
  // Every status code from 1 through 11 must map to an EFI error; streaming the code tags a
  // failing iteration with its number.
  for (u32 code = 1; code <= 11; code++) {
    EXPECT_TRUE(EfiError(NicStatusToEfi(static_cast<NicStatus>(code)))) << code;
  }
}

TEST(NicOwnership, AcquireAndReleaseWriteTheSyncRegisterUnderTheSemaphore) {
  NicControllerModel model(SampleFlash());
  ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
  EXPECT_TRUE(model.SoftwareOwns());
  ASSERT_EQ(ReleaseNvmOwnership(model.Hardware()), kNicSuccess);
  EXPECT_FALSE(model.SoftwareOwns());
  EXPECT_FALSE(model.SemaphoreHeld());
  // The acquire writes 0x2 to the semaphore at 0x5B50, sets the software-owns bit (0x1) in the
  // sync register at 0x5B5C, and clears the semaphore. The release repeats that bracket around
  // clearing the sync bit, so the sync register is never written without the semaphore.
  std::vector<Write> expected = {{0x5B50, 0x2}, {0x5B5C, 0x1}, {0x5B50, 0x0},
                                 {0x5B50, 0x2}, {0x5B5C, 0x0}, {0x5B50, 0x0}};
  EXPECT_EQ(model.WriteLog(), expected);
  EXPECT_TRUE(model.Violations().empty());
}

TEST(NicOwnership, WaitsForTheFirmwareAgentThenTakesOwnership) {
  struct Case {
    const char* Name;
    NicModelOptions Options;
    u64 MinimumClock;
  };
  // Each MinimumClock is a lower bound on the wait. Semaphore polls are 50 us apart, so 40 busy
  // reads cost at least 39 waits, or 1950 us. Sync polls are 5000 us apart, so three
  // firmware-owned reads cost 15000 us.
  const Case cases[] = {
      {"semaphore held for 40 reads", {.SemaphoreBusyReads = 40}, 39 * 50},
      {"NVM owned by the firmware for 3 reads", {.FirmwareOwnsReads = 3}, 3 * 5000},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleFlash(), test.Options);
    EXPECT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess) << test.Name;
    EXPECT_GE(model.ClockMicroseconds(), test.MinimumClock) << test.Name;
    EXPECT_TRUE(model.SoftwareOwns()) << test.Name;
    EXPECT_FALSE(model.SemaphoreHeld()) << test.Name;
    EXPECT_TRUE(model.Violations().empty()) << test.Name;
  }
}

TEST(NicOwnership, EveryFailureAfterTakingTheSemaphoreGivesItBack) {
  struct Case {
    const char* Name;
    NicFaultRule Fault;
    NicStatus Expected;
  };
  // A fault rule names a register offset, whether writes (true) or reads are hit, the first access
  // hit and how many; a count of 0 hits every access from then on, which the "never" cases below
  // rely on.
  const Case cases[] = {
      {"sync read fails", {0x5B5C, false, 1, 1, NicFaultKind::DeviceError}, kNicDeviceError},
      {"sync write fails", {0x5B5C, true, 1, 1, NicFaultKind::DeviceError}, kNicDeviceError},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleFlash());
    model.Faults = {test.Fault};
    EXPECT_EQ(AcquireNvmOwnership(model.Hardware()), test.Expected) << test.Name;
    EXPECT_FALSE(model.SemaphoreHeld()) << test.Name;
    EXPECT_FALSE(model.SoftwareOwns()) << test.Name;
  }
  // After a good acquire, a failing sync read during release reports kNicReleaseFailed, yet the
  // semaphore must still be given back.
  NicControllerModel model(SampleFlash());
  ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
  model.Faults = {{0x5B5C, false, 1, 1, NicFaultKind::DeviceError}};
  EXPECT_EQ(ReleaseNvmOwnership(model.Hardware()), kNicReleaseFailed);
  EXPECT_FALSE(model.SemaphoreHeld());
}

// Each poll limit, reached on the virtual clock: the status, and the time
// the layer waited (the limits times their delays).
TEST(NicPollLimits, EachLimitEndsWithItsStatusAfterItsTime) {
  struct Case {
    const char* Name;
    NicFaultRule Fault;
    bool Owned;  // the call needs NVM ownership first
    std::function<NicStatus(NicHardware*)> Call;
    NicStatus Expected;
    u64 Clock;  // microseconds stalled by the call
  };
  // Each expected clock is the poll limit times the poll delay. Shadow read and write allow 100000
  // polls of 5 us, which is 500 ms. A commit allows 20000 × 5 us, a flash command 1000 × 5 us, and
  // the semaphore 2000 × 50 us. The firmware-owned sync register allows 200 × 5000 us, or 1 s.
  // Flash idle waits a flat 10 s and reports kNicDeviceError rather than kNicNotReady.
  const Case cases[] = {
      {"shadow read never done",
       {0x12014, false, 1, 0, NicFaultKind::Stuck},
       true,
       [](NicHardware* hw) {
         u16 word;
         return ReadShadowWord(hw, 5, &word);
       },
       kNicNotReady,
       100000 * 5},
      {"shadow write never done",
       {0x12018, false, 1, 0, NicFaultKind::Stuck},
       true,
       [](NicHardware* hw) {
         u16 word = 1;
         return WriteShadowWord(hw, 5, &word);
       },
       kNicNotReady,
       100000 * 5},
      {"commit never done", {0x10, false, 1, 0, NicFaultKind::Stuck}, false, WaitCommitDone, kNicNotReady, 20000 * 5},
      {"flash never ready for a command",
       {0x12048, false, 1, 0, NicFaultKind::Stuck},
       false,
       [](NicHardware* hw) { return IssueFlashCommand(hw, kNicFlashErase, 0x2000); },
       kNicNotReady,
       1000 * 5},
      {"flash never idle",
       {0x12048, false, 1, 0, NicFaultKind::Stuck},
       false,
       WaitFlashIdle,
       kNicDeviceError,
       10000000},
      {"semaphore never released",
       {0x5B50, false, 1, 0, NicFaultKind::Stuck},
       false,
       GetHwSemaphore,
       kNicNotReady,
       2000 * 50},
      {"NVM never released by the firmware",
       {0x5B5C, false, 1, 0, NicFaultKind::Stuck},
       false,
       AcquireNvmOwnership,
       kNicNoOwnership,
       200 * 5000},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleFlash());
    // Ownership is taken before the fault is installed, so the stuck register cannot make the
    // acquire itself fail.
    if (test.Owned) {
      ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
    }
    model.Faults = {test.Fault};
    // The start time is taken after the acquire, so only the call under test counts toward the
    // exact clock comparison.
    u64 start = model.ClockMicroseconds();
    EXPECT_EQ(test.Call(model.Hardware()), test.Expected) << test.Name;
    EXPECT_EQ(model.ClockMicroseconds() - start, test.Clock) << test.Name;
  }
}

// With the semaphore stuck after a good acquire, the release must fail, spend between 1 and 1.2 s,
// clear the console once and print the critical message in attribute 4.
TEST(NicPollLimits, AnOwnershipThatCannotBeReleasedTurnsTheConsoleRedWithinASecond) {
  NicControllerModel model(SampleFlash());
  ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
  model.Faults = {{0x5B50, false, 1, 0, NicFaultKind::Stuck}};
  EXPECT_EQ(ReleaseNvmOwnership(model.Hardware()), kNicReleaseFailed);
  EXPECT_GE(model.ClockMicroseconds(), 1000000u);
  EXPECT_LT(model.ClockMicroseconds(), 1200000u);
  EXPECT_EQ(model.Console(), "CRITICAL ERROR! Failed to release semaphore!\n");
  EXPECT_EQ(model.ConsoleAttribute(), 4u);
  EXPECT_EQ(model.ConsoleClears(), 1u);
}

TEST(NicPollLimits, AcquireReportsASemaphoreItCannotTake) {
  NicControllerModel model(SampleFlash());
  model.Faults = {{0x5B50, false, 1, 0, NicFaultKind::Stuck}};
  // The same stuck semaphore that makes GetHwSemaphore report kNicNotReady surfaces from the
  // acquire as kNicNoOwnership, with a console line.
  EXPECT_EQ(AcquireNvmOwnership(model.Hardware()), kNicNoOwnership);
  EXPECT_EQ(model.Console(), "Failed to acquire HW semaphore\n");
}

TEST(NicShadow, IndexLimits) {
  struct Case {
    const char* Name;
    bool Write;
    u32 Index;
    u32 FlashSize;
    NicStatus Expected;
  };
  // Reads are bounded only by the 4096-word shadow RAM, and a read past it reports kNicNotReady.
  // Writes are also bounded by FlashSize / 16. For 0x8000 that limit is 0x800, so 0x7FF passes and
  // 0x800 fails. For 0x10000 it equals 4096, so word 4095 still fits. For 0x200000 the shadow size
  // governs. A zero flash size refuses every index.
  const Case cases[] = {
      {"read of the last word", false, 4095, 0x200000, kNicSuccess},
      {"read past the shadow RAM", false, 4096, 0x200000, kNicNotReady},
      {"write of the last word", true, 4095, 0x200000, kNicSuccess},
      {"write past the shadow RAM", true, 4096, 0x200000, kNicInvalidArgument},
      {"write of the last word of a 64 KiB flash", true, 4095, 0x10000, kNicSuccess},
      {"write below FlashSize / 16", true, 0x7FF, 0x8000, kNicSuccess},
      {"write at FlashSize / 16", true, 0x800, 0x8000, kNicInvalidArgument},
      {"write with no flash size", true, 3, 0, kNicInvalidArgument},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleFlash());
    // Overrides only the layer's recorded flash size in NvmInfo; the model's flash contents stay
    // the sample's 128 KiB.
    model.Hardware()->NvmInfo.FlashSize = test.FlashSize;
    ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
    // Clearing after the acquire leaves only the shadow access in the log, which the empty-log
    // check below depends on.
    model.ClearLog();
    u16 word = 0x1234;
    NicStatus status = test.Write ? WriteShadowWord(model.Hardware(), static_cast<u16>(test.Index), &word)
                                  : ReadShadowWord(model.Hardware(), static_cast<u16>(test.Index), &word);
    EXPECT_EQ(status, test.Expected) << test.Name;
    // A refused index touches no register.
    EXPECT_EQ(model.WriteLog().empty(), status != kNicSuccess) << test.Name;
    if (test.Write && status == kNicSuccess) {
      EXPECT_EQ(model.Shadow(static_cast<u16>(test.Index)), 0x1234) << test.Name;
    }
  }
  NicControllerModel model(SampleFlash());
  // A null word pointer is refused even without ownership.
  EXPECT_EQ(WriteShadowWord(model.Hardware(), 3, nullptr), kNicInvalidArgument);
}

TEST(NicShadow, ReadsTheWordTheShadowHoldsThroughTheDoneBit) {
  // The done bit reads clear for the first three polls, so the read must keep polling before it
  // takes the word.
  NicControllerModel model(SampleFlash(), {.BusyReads = 3});
  u16 version = 0;
  ASSERT_EQ(GetNvmVersion(model.Hardware(), &version), kNicSuccess);
  EXPECT_EQ(version, 0x0100);
  EXPECT_TRUE(model.Violations().empty());
}

TEST(NicFlashCommand, ChecksTheCommandAndTheAcceptedBit) {
  NicControllerModel model(SampleFlash());
  // The first call passes a command value the controller does not define, and the second passes
  // none. The third passes an address past the command's address field. All three are refused
  // before any register is written.
  EXPECT_EQ(IssueFlashCommand(model.Hardware(), 0x03000000, 0x2000), kNicInvalidArgument);
  EXPECT_EQ(IssueFlashCommand(model.Hardware(), 0, 0x2000), kNicInvalidArgument);
  EXPECT_EQ(IssueFlashCommand(model.Hardware(), kNicFlashWrite, 0x1000000), kNicInvalidArgument);
  EXPECT_TRUE(model.WriteLog().empty());
  // An address beyond the part is not accepted by the device.
  EXPECT_EQ(IssueFlashCommand(model.Hardware(), kNicFlashWrite, 0xFFF000), kNicNotReady);
  // A failing write of the command register itself is reported as kNicDeviceError.
  model.Faults = {{0x12048, true, 1, 1, NicFaultKind::DeviceError}};
  EXPECT_EQ(IssueFlashCommand(model.Hardware(), kNicFlashWrite, 0x2000), kNicDeviceError);
}

// The bursts of one write: the count register's values in order, and the
// sectors erased.
struct RegionCase {
  // Counts are the expected count-register (0x12050) values in order, in bytes. Erased are the
  // expected erase command words written to 0x12048, each the command in the top byte over the
  // sector address.
  const char* Name;
  u32 Length;
  u32 Address;
  std::vector<u32> Counts;
  std::vector<u32> Erased;
};

// Collects, in log order, every value written at one offset, ANDed with the mask. The mask lets
// the ownership test keep only the software-owns bit.
std::vector<u32> ValuesWritten(const NicControllerModel& model, u32 offset, u32 mask = 0xFFFFFFFF) {
  std::vector<u32> values;
  for (const Write& write : model.WriteLog()) {
    if (write.Offset == offset) {
      values.push_back(write.Value & mask);
    }
  }
  return values;
}

TEST(NicWriteFlashRegion, ErasesEveryTouchedSectorAndWritesInBurstsOf64Dwords) {
  // 256 bytes is 64 dwords and needs one count of 256, while 260 bytes splits into 256 and 4. The
  // 4097 bytes from 0x2000 end at 0x3000 and so need a second sector. The 8 bytes at 0x2FFC cross
  // into the 0x3000 sector, so both sectors are erased for one burst.
  const RegionCase cases[] = {
      {"64 dwords are one burst", 256, 0x2000, {256}, {0x02002000}},
      {"65 dwords are two", 260, 0x2000, {256, 4}, {0x02002000}},
      {"4097 bytes: two sectors, the tail byte written", 4097, 0x2000, {}, {0x02002000, 0x02003000}},
      {"a start inside a sector", 8, 0x2FFC, {8}, {0x02002000, 0x02003000}},
  };
  for (const RegionCase& test : cases) {
    std::vector<u8> flash(0x20000, 0xFF);
    NicControllerModel model(flash);
    // The last byte of the last erased sector; for 0x02003000 that is 0x3000 + 0xFFF = 0x3FFF.
    // Zeroing it first lets the later check prove the erase reached it.
    u32 lastErased = (test.Erased.back() & NicReg::kFlashAddressMask) + 0xFFF;
    model.Flash()[lastErased] = 0x00;  // erased with its sector
    std::vector<u8> data(test.Length);
    for (u32 index = 0; index < test.Length; index++) {
      // A position-dependent byte pattern, so a misplaced or reordered byte shows up in the
      // comparison.
      data[index] = static_cast<u8>(index * 7 + 1);
    }
    ASSERT_EQ(WriteFlashRegion(model.Hardware(), data.data(), test.Length, test.Address), kNicSuccess) << test.Name;
    std::vector<u32> erases;
    for (u32 value : ValuesWritten(model, 0x12048)) {
      if ((value & 0xFF000000) == kNicFlashErase) {
        erases.push_back(value);
      }
    }
    EXPECT_EQ(erases, test.Erased) << test.Name;
    // The 4097-byte case leaves Counts empty, so its burst split is not checked.
    if (!test.Counts.empty()) {
      // The write bursts.
      EXPECT_EQ(ValuesWritten(model, 0x12050), test.Counts) << test.Name;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), model.Flash().begin() + test.Address)) << test.Name;
    // The byte just past the data must still read erased, so no write spills beyond Length.
    EXPECT_EQ(model.Flash()[test.Address + test.Length], 0xFF) << test.Name;
    EXPECT_EQ(model.Flash()[lastErased], 0xFF) << test.Name;
    EXPECT_TRUE(model.Violations().empty()) << test.Name;
  }
}

TEST(NicWriteFlashRegion, TheFlashRegistersAreWrittenInTheirOrder) {
  NicControllerModel model(std::vector<u8>(0x20000, 0xFF));
  const u8 data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Nine bytes give a count of 12, three dwords rounded up. They are packed little-endian, so
  // bytes 1 to 4 read 0x04030201, and the lone ninth byte is padded with 0xFF to 0xFFFFFF09. The
  // count is written before the write command.
  ASSERT_EQ(WriteFlashRegion(model.Hardware(), data, sizeof(data), 0x2000), kNicSuccess);
  std::vector<Write> flashWrites;
  for (const Write& write : model.WriteLog()) {
    // The inclusive offset range keeps the command, data and count registers and drops the
    // ownership traffic in between.
    if (write.Offset >= NicReg::kFlashCommand && write.Offset <= NicReg::kFlashCount) {
      flashWrites.push_back(write);
    }
  }
  // Erase, then the write burst (count, command, data dwords, the tail
  // padded with erased bytes); no command the controller does not define.
  std::vector<Write> expected = {{0x12048, 0x02002000}, {0x12050, 12},         {0x12048, 0x01002000},
                                 {0x1204C, 0x04030201}, {0x1204C, 0x08070605}, {0x1204C, 0xFFFFFF09}};
  EXPECT_EQ(flashWrites, expected);
  EXPECT_TRUE(model.Violations().empty()) << model.Violations().front();
}

TEST(NicWriteFlashRegion, OwnershipIsHeldPerEraseChunkAndPerBurst) {
  NicControllerModel model(std::vector<u8>(0x20000, 0xFF));
  // 20 KiB at 0x10000 erases as a 16 KiB chunk and a 4 KiB chunk and writes as 20480 / 256 = 80
  // bursts.
  std::vector<u8> data(20 * 1024, 0x5A);
  ASSERT_EQ(WriteFlashRegion(model.Hardware(), data.data(), static_cast<u32>(data.size()), 0x10000), kNicSuccess);
  // Each take writes the software-owns bit as 0x1 and each release writes it as 0, so the sum of
  // the masked values is the number of takes.
  std::vector<u32> takes = ValuesWritten(model, 0x5B5C, NicReg::kSyncSoftwareOwns);
  u32 owned = 0;
  for (u32 value : takes) {
    owned += value;
  }
  // Two erase chunks (16 KiB, 4 KiB) and 80 write bursts.
  EXPECT_EQ(owned, 2u + 80);
  EXPECT_FALSE(model.SoftwareOwns());
  // 10 ms between the erase chunks.
  EXPECT_GE(model.ClockMicroseconds(), 10000u);
}

TEST(NicWriteFlashRegion, RefusesBadRangesAndStopsAtTheFirstFailingBurst) {
  struct Case {
    const char* Name;
    u32 Length;
    u32 Address;
    std::vector<NicFaultRule> Faults;
    NicStatus Expected;
    size_t Bursts;  // count-register writes made
  };
  // 0x1FFFC + 8 passes the 0x20000-byte flash end. The address 0x2002 is off a four-byte boundary,
  // while 0x2FFC is accepted elsewhere. The 70th data write falls in the second burst, after the
  // first burst's 64. The second command write is the first burst's write command, since the erase
  // comes first. Stuck command reads from the third on leave the erase unaccepted, so no burst
  // starts.
  const Case cases[] = {
      {"zero length", 0, 0x2000, {}, kNicInvalidArgument, 0},
      {"past the flash", 8, 0x1FFFC, {}, kNicInvalidArgument, 0},
      {"unaligned address", 8, 0x2002, {}, kNicInvalidArgument, 0},
      {"data write fails in the second burst",
       512,
       0x2000,
       {{0x1204C, true, 70, 1, NicFaultKind::DeviceError}},
       kNicDeviceError,
       2},
      {"write command refused in the first burst",
       512,
       0x2000,
       {{0x12048, true, 2, 1, NicFaultKind::DeviceError}},
       kNicDeviceError,
       1},
      {"erase not accepted", 512, 0x2000, {{0x12048, false, 3, 1, NicFaultKind::Stuck}}, kNicNotReady, 0},
  };
  for (const Case& test : cases) {
    NicControllerModel model(std::vector<u8>(0x20000, 0xFF));
    model.Faults = test.Faults;
    // One byte more than Length, so even the zero-length case passes a real buffer and only the
    // length is refused.
    std::vector<u8> data(test.Length + 1, 0x11);
    EXPECT_EQ(WriteFlashRegion(model.Hardware(), data.data(), test.Length, test.Address), test.Expected) << test.Name;
    EXPECT_EQ(ValuesWritten(model, 0x12050).size(), test.Bursts) << test.Name;
    // Whatever the failure, the software-owns bit must be clear at the end.
    EXPECT_FALSE(model.SoftwareOwns()) << test.Name;
  }
  NicControllerModel model(std::vector<u8>(0x20000, 0xFF));
  EXPECT_EQ(WriteFlashRegion(model.Hardware(), nullptr, 8, 0x2000), kNicInvalidArgument);
}

TEST(NicProgrammingMode, ReadFromTheRegistersAndAFailedReadIsAnError) {
  struct Case {
    const char* Name;
    u32 Mode;
    std::vector<NicFaultRule> Faults;
    NicStatus Expected;
  };
  const Case cases[] = {
      {"no flash", kNicModeNoFlash, {}, kNicSuccess},
      {"mode 0", kNicModeSelfManaged, {}, kNicSuccess},
      {"mode 1", kNicModeSelfCommit, {}, kNicSuccess},
      {"blank flash", kNicModeBlank, {}, kNicSuccess},
      {"control read fails", kNicModeBlank, {{0x10, false, 1, 1, NicFaultKind::DeviceError}}, kNicDeviceError},
      {"firmware status read fails",
       kNicModeSelfCommit,
       {{0x5B54, false, 1, 1, NicFaultKind::DeviceError}},
       kNicDeviceError},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleFlash(), {.ProgrammingMode = test.Mode});
    model.Faults = test.Faults;
    // 99 is a sentinel: on a failed read the output must be left unchanged.
    u32 mode = 99;
    EXPECT_EQ(GetFlashProgrammingMode(model.Hardware(), &mode), test.Expected) << test.Name;
    EXPECT_EQ(mode, test.Expected == kNicSuccess ? test.Mode : 99u) << test.Name;
  }
}

TEST(NicFlashSize, FromWord0x11AndOwnershipFailuresAreErrors) {
  struct Case {
    const char* Name;
    u16 Code;
    std::vector<NicFaultRule> Faults;
    NicStatus Expected;
    u32 Size;
  };
  // Only bits 2:0 of word 0x11 choose the size. 0xA5 reads as code 5, giving 0x200000, and code 4
  // gives 0x100000. Code 3 gives 0 with success. The sentinel 7 stays unchanged on every failure.
  // A stuck semaphore from its fifth read on fails the release and reports kNicNoFlashSize.
  const Case cases[] = {
      {"code 5 (bits 2:0)", 0x00A5, {}, kNicSuccess, 0x200000},
      {"code 4", 0x0004, {}, kNicSuccess, 0x100000},
      {"code 3", 0x0003, {}, kNicSuccess, 0},
      {"ownership not obtained", 0x0005, {{0x5B5C, false, 1, 0, NicFaultKind::Stuck}}, kNicNoOwnership, 7},
      {"ownership not released", 0x0005, {{0x5B50, false, 5, 0, NicFaultKind::Stuck}}, kNicNoFlashSize, 7},
      {"word read fails", 0x0005, {{0x12014, false, 1, 1, NicFaultKind::DeviceError}}, kNicDeviceError, 7},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleFlash());
    model.SetShadow(0x11, test.Code);
    model.Faults = test.Faults;
    u32 size = 7;
    EXPECT_EQ(GetFlashSize(model.Hardware(), &size), test.Expected) << test.Name;
    EXPECT_EQ(size, test.Size) << test.Name;
  }
}

TEST(NicPhy, ReloadWritesThePassesInOrder) {
  NicControllerModel model(SampleFlash());
  ASSERT_EQ(ReloadGphyFirmware(model.Hardware()), kNicSuccess);
  std::vector<Write> expected;
  for (int pass = 0; pass < 2; pass++) {
    // Each pass starts with a 0 written to 0xE04, followed by six writes to 0x20. Two identical
    // passes are followed by a third pass with different values.
    expected.insert(expected.end(), {{0xE04, 0},
                                     {0x20, 0x0400001E},
                                     {0x20, 0x04000007},
                                     {0x20, 0x0400401E},
                                     {0x20, 0x08000000},
                                     {0x20, 0x04000600},
                                     {0x20, 0x08000000}});
  }
  expected.insert(expected.end(), {{0xE04, 0},
                                   {0x20, 0x04000000},
                                   {0x20, 0x04000000},
                                   {0x20, 0x04004000},
                                   {0x20, 0x08000000},
                                   {0x20, 0x04008000},
                                   {0x20, 0x08000000}});
  EXPECT_EQ(model.WriteLog(), expected);
  // 100 us after each reload write and each PHY command.
  EXPECT_EQ(model.ClockMicroseconds(), 21u * 100);
  // The fourth write to 0x20, inside the first pass, fails, and the reload reports
  // kNicDeviceError.
  model.Faults = {{0x20, true, 4, 1, NicFaultKind::DeviceError}};
  EXPECT_EQ(ReloadGphyFirmware(model.Hardware()), kNicDeviceError);
}

TEST(NicCommit, TheDeviceCommitsItselfWhenItsFirmwareSaysSo) {
  NicControllerModel model(SampleFlash(), {.BusyReads = 2});
  ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
  u16 word = 0xABCD;
  ASSERT_EQ(WriteShadowWord(model.Hardware(), 0x300, &word), kNicSuccess);
  model.ClearLog();
  ASSERT_EQ(CommitShadowRam(model.Hardware()), kNicSuccess);
  // The first write after the shadow write sets the flash-present, commit-done and commit-request
  // bits of the control register together; the device then writes the word into bank 0 of the
  // flash.
  EXPECT_EQ(model.WriteLog().front(),
            (Write{0x10, NicReg::kControlFlashPresent | NicReg::kControlCommitDone | NicReg::kControlCommitRequest}));
  EXPECT_EQ(NicNvmWord(model.Flash(), 0, 0x300), 0xABCD);
  EXPECT_FALSE(model.SoftwareOwns());
  EXPECT_TRUE(model.Violations().empty());
}

TEST(NicCommit, ALockedCommitFailsAndStillReleasesOwnership) {
  struct Case {
    const char* Name;
    NicModelOptions Options;
    std::vector<NicFaultRule> Faults;
    NicStatus Expected;
  };
  // The cases cover a blank-mode device that locks commits, a control register stuck from its
  // second read, and a failing read of the firmware status register at 0x5B54. Each must leave
  // ownership released.
  const Case cases[] = {
      {"software may not commit", {.ProgrammingMode = kNicModeBlank, .CommitLocked = true}, {}, kNicNotReady},
      {"commit never confirmed", {}, {{0x10, false, 2, 0, NicFaultKind::Stuck}}, kNicNotReady},
      {"status read fails", {}, {{0x5B54, false, 1, 1, NicFaultKind::DeviceError}}, kNicDeviceError},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleFlash(), test.Options);
    ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
    model.Faults = test.Faults;
    EXPECT_EQ(CommitShadowRam(model.Hardware()), test.Expected) << test.Name;
    EXPECT_FALSE(model.SoftwareOwns()) << test.Name;
  }
}

// A device that does not commit itself: software writes the shadow RAM
// into the other bank and then invalidates the old one, so every flash
// state on the way powers up.
TEST(NicCommit, TheSoftwareCommitWritesTheOtherBankThenRetiresTheOld) {
  NicControllerModel model(FullFlash(), {.ProgrammingMode = kNicModeBlank});
  std::vector<std::string> failures;
  // Runs a power-up check after every flash erase, write or commit, collecting each reason it
  // gives, so every intermediate state is tested.
  model.OnFlashEvent = [&](NicFlashEvent) {
    std::string why = model.PowerUp().Why;
    if (!why.empty()) {
      failures.push_back(why);
    }
  };
  ASSERT_EQ(AcquireNvmOwnership(model.Hardware()), kNicSuccess);
  u16 word = 0xABCD;
  ASSERT_EQ(WriteShadowWord(model.Hardware(), 0x300, &word), kNicSuccess);
  ASSERT_EQ(CommitShadowRam(model.Hardware()), kNicSuccess);
  EXPECT_TRUE(failures.empty()) << failures.front();
  NicPowerUp power = model.PowerUp();
  EXPECT_EQ(power.Why, "");
  // The committed shadow now starts at 4096, the bank the device was not running from.
  EXPECT_EQ(power.Bank, 4096u);
  EXPECT_EQ(power.Word(model.Flash(), 0x300), 0xABCD);
  // Byte 37 of bank 0 is the byte the image tests overwrite to invalidate a bank; here its top two
  // bits must be clear once the old bank is retired.
  EXPECT_EQ(model.Flash()[37] >> 6, 0);
  EXPECT_FALSE(model.SoftwareOwns());
  EXPECT_TRUE(model.Violations().empty());
}

}  // namespace KIV_TEST_FILE
