// The SMI flash requests against the simulated firmware and its flash: what
// reaches flash.bin, how often a request is sent, and what each answer means.
#include <string.h>

#include <algorithm>

#include "FakePlatform.h"
#include "FlashMachine.h"
#include "KivStatus.h"
#include "UpdateFlow.h"

namespace KIV_TEST_FILE {

// A small flash whose unit (the first row) is 64 KiB, with a 4 KiB row and
// a row that is one and a half units long.
RomInfoProfile SmallProfile() {
  RomInfoProfile profile = Version12Profile();
  profile.Rows = {{0, 0x10000, 2}, {0x10000, 0x1000, 0x80}, {0x11000, 0x18000, 1}, {0x29000, 0x10000, 0}};
  profile.RomSize = 0x39000;
  return profile;
}
constexpr u32 kSmallRomSize = 0x39000;

std::vector<std::string> gProgress;
void RecordProgress(u32 a, u32 b, u32 c) {
  char line[64];
  snprintf(line, sizeof line, "%x %x %x", a, b, c);
  gProgress.push_back(line);
}

class FlashIfcTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    gProgress.clear();
  }
};

TEST_F(FlashIfcTest, RowsEraseWriteAndVerifyIntoTheFlash) {
  StartAndReadTable(SmallProfile(), {}, PatternBytes(kSmallRomSize, 7));
  ASSERT_EQ(gFlashBlockUnit, 0x10000u);
  const Bytes image = PatternBytes(kSmallRomSize, 9);
  for (u32 i = 0; i < BlockTableRowCount(); i++) {
    const BlockInfo row = BlockTableRows()[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(EraseFlashWithRetry(row.StAddr, row.BlockSize, nullptr), KIV_SUCCESS);
    ASSERT_EQ(WriteFlashWithRetry(row.StAddr, row.BlockSize, image.data() + row.StAddr, nullptr), KIV_SUCCESS);
    ASSERT_EQ(VerifyFlashWithRetry(row.StAddr, row.BlockSize, image.data() + row.StAddr, nullptr), KIV_SUCCESS);
  }
  EXPECT_TRUE(Flash() == image);

  // The 4 KiB row is one short request; the row and a half is a unit and
  // then its half, so nothing of it is left erased.
  const std::vector<std::string> writes = TraceSinceOpen("flash write ");
  const std::vector<std::string> expected = {
      "flash write 0x0+0x10000: done",    "flash write 0x10000+0x1000: done",  "flash write 0x11000+0x10000: done",
      "flash write 0x21000+0x8000: done", "flash write 0x29000+0x10000: done",
  };
  EXPECT_EQ(writes, expected);

  Bytes read(kSmallRomSize);
  ASSERT_EQ(ReadFlashWithRetry(0, kSmallRomSize, read.data(), RecordProgress), KIV_SUCCESS);
  EXPECT_TRUE(read == image);
  ASSERT_EQ(gProgress.size(), 4u);
  EXPECT_EQ(gProgress.back(), "30000 39000 9000");

  Bytes other = image;
  other[0x11000 + 0x17FFF] ^= 1;
  EXPECT_EQ(VerifyFlashWithRetry(0x11000, 0x18000, other.data() + 0x11000, nullptr), KIV_ERR_FLASH_VERIFY);
}

TEST_F(FlashIfcTest, UnprocessedAnswersAreSentAgainUpToFiveTimes) {
  const struct {
    const char* Unprocessed;
    bool Written;
    size_t WriteSmis;
  } cases[] = {
      {"4", true, 6},   // the first unit on its fifth attempt, the second at once
      {"5", false, 5},  // the first unit never processed
  };
  const Bytes image = PatternBytes(0x20000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Unprocessed);
    ForgetProgramState();
    StartAndReadTable(SmallProfile(), {{"unprocessed", c.Unprocessed}});
    const size_t before = SmiCount(0x23);
    EXPECT_EQ(WriteFlashWithRetry(0x11000, 0x20000, image.data(), nullptr),
              c.Written ? KIV_SUCCESS : KIV_ERR_FLASH_WRITE);
    EXPECT_EQ(SmiCount(0x23) - before, c.WriteSmis);
  }
}

// Each unit has its own five attempts: a firmware that needs four resends
// for every unit still takes the whole range.
std::vector<u8> gAnswers;
size_t gWrites;
void ScriptedFirmware(u8 value, u8* buffer) {
  if (value == SMI_FLASH_WRITE) {
    buffer[16] = gWrites < gAnswers.size() ? gAnswers[gWrites] : 0;
    gWrites++;
  }
}

TEST(FlashIfcUnitsTest, EveryUnitStartsWithFiveAttempts) {
  const struct {
    const char* Name;
    std::vector<u8> Answers;
    bool Written;
    size_t Writes;
  } cases[] = {
      {"four resends per unit", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, true, 10},
      {"five resends of the second unit", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 6},
      {"failed at once", {0xFF, 1}, false, 2},
      {"any other answer is done", {2, 0x80}, true, 2},
  };
  FakePlatform platform;
  FakePlatformScope scope(&platform);
  platform.Firmware = ScriptedFirmware;
  ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  gFlashBlockUnit = 0x1000;
  const Bytes data = PatternBytes(0x2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    gAnswers = c.Answers;
    gWrites = 0;
    EXPECT_EQ(WriteFlashWithRetry(0, 0x2000, data.data(), nullptr), c.Written ? KIV_SUCCESS : KIV_ERR_FLASH_WRITE);
    EXPECT_EQ(gWrites, c.Writes);
  }
}

TEST_F(FlashIfcTest, EraseIsOneRequestAndFailsOnlyAfterFiveUnprocessedAnswers) {
  const struct {
    const char* Setting;
    const char* Value;
    bool Erased;
    size_t Smis;
  } cases[] = {
      {"unprocessed", "4", true, 5},
      {"unprocessed", "5", false, 5},
      {"protect", "0x10000+0x1000", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Setting + std::string(" ") + c.Value);
    ForgetProgramState();
    Start(SmallProfile(), {{c.Setting, c.Value}}, PatternBytes(kSmallRomSize));
    ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
    EXPECT_EQ(EraseFlashWithRetry(0, 0x11000, nullptr), c.Erased ? KIV_SUCCESS : KIV_ERR_FLASH_ERASE);
    EXPECT_EQ(SmiCount(0x22), c.Smis);
    const Bytes flash = Flash();
    EXPECT_EQ(std::all_of(flash.begin(), flash.begin() + 0x11000, [](u8 b) { return b == 0xFF; }), c.Erased);
  }
}

// Power lost in the middle of a rewrite: what the firmware finished stays,
// nothing after it happens.
TEST_F(FlashIfcTest, PowerCutKeepsExactlyWhatWasWrittenBefore) {
  const Bytes old = PatternBytes(kSmallRomSize, 5);
  const Bytes image = PatternBytes(kSmallRomSize, 6);
  StartAndReadTable(SmallProfile(), {}, old);
  // Erase (one SMI), then two of the three units of the range are written.
  const size_t cut = NextSmi() + 2;
  ForgetProgramState();
  StartAndReadTable(SmallProfile(), {{"power-cut", std::to_string(cut)}}, old);
  ASSERT_EQ(NextSmi(), cut - 2);
  ASSERT_EQ(EraseFlashWithRetry(0, 0x30000, nullptr), KIV_SUCCESS);
  EXPECT_EQ(WriteFlashWithRetry(0, 0x30000, image.data(), nullptr), KIV_ERR_FLASH_WRITE);

  Bytes expected = old;
  std::fill(expected.begin(), expected.begin() + 0x30000, 0xFF);
  std::copy(image.begin(), image.begin() + 0x20000, expected.begin());
  EXPECT_TRUE(Flash() == expected);
}

TEST_F(FlashIfcTest, BlockRequestsMapAFailedAnswerToTheirStatus) {
  const Bytes image = PatternBytes(0x1000, 4);
  Bytes data(0x1000);
  const struct {
    const char* Name;
    KivStatus (*Request)(u8* data);
    KivStatus Failure;
  } cases[] = {
      {"erase", [](u8*) { return EraseFlashBlock(0x10000, 0x1000, RecordProgress); }, KIV_ERR_FLASH_ERASE},
      {"write", [](u8* d) { return WriteFlashBlock(0x10000, 0x1000, d, RecordProgress); }, KIV_ERR_FLASH_WRITE},
      {"read", [](u8* d) { return ReadFlashBlock(0x10000, 0x1000, d, RecordProgress); }, KIV_ERR_FLASH_READ},
      {"verify", [](u8* d) { return VerifyFlashBlock(0x10000, 0x1000, d, RecordProgress); }, KIV_ERR_FLASH_VERIFY},
  };
  StartAndReadTable(SmallProfile());
  const size_t firstRequest = NextSmi();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    memcpy(data.data(), image.data(), data.size());
    gProgress.clear();
    EXPECT_EQ(c.Request(data.data()), KIV_SUCCESS);
    ASSERT_EQ(gProgress, std::vector<std::string>{"1000 10000 0"});
  }
  const Bytes flash = Flash();
  EXPECT_TRUE(Bytes(flash.begin() + 0x10000, flash.begin() + 0x11000) == image);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    StartAndReadTable(SmallProfile(), {{"fail-smi", std::to_string(firstRequest)}});
    memcpy(data.data(), image.data(), data.size());
    gProgress.clear();
    EXPECT_EQ(c.Request(data.data()), c.Failure);
    char line[32];
    snprintf(line, sizeof line, "1000 10000 %x", c.Failure);
    EXPECT_EQ(gProgress, std::vector<std::string>{line});
  }
}

// Once the machine is going down, or an update waits for the next start,
// no erase or write reaches the firmware; reads and verifies still do.
TEST_F(FlashIfcTest, NoEraseOrWriteOnceTheMachineGoesDownOrAnUpdateIsPending) {
  const Bytes flash = PatternBytes(kSmallRomSize, 5);
  Bytes data = PatternBytes(0x1000, 6);
  const struct {
    const char* Name;
    KivStatus (*Request)(u8* data);
    KivStatus Status;
  } requests[] = {
      {"erase", [](u8*) { return EraseFlashBlock(0x10000, 0x1000, nullptr); }, KIV_ERR_FLASH_ERASE},
      {"write", [](u8* d) { return WriteFlashBlock(0x10000, 0x1000, d, nullptr); }, KIV_ERR_FLASH_WRITE},
      {"erase with retry", [](u8*) { return EraseFlashWithRetry(0x10000, 0x1000, nullptr); }, KIV_ERR_FLASH_ERASE},
      {"write with retry", [](u8* d) { return WriteFlashWithRetry(0x10000, 0x1000, d, nullptr); }, KIV_ERR_FLASH_WRITE},
      {"read", [](u8* d) { return ReadFlashBlock(0x10000, 0x1000, d, nullptr); }, KIV_SUCCESS},
  };
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending" : "switched off");
    ForgetProgramState();
    StartAndReadTable(SmallProfile(), {}, flash);
    if (pending) {
      SetUpdatePending(1);
    } else {
      SwitchMachineNow(MachineReset::PowerOff);
    }
    const size_t smis = TraceSinceOpen("smi ").size();
    for (const auto& c : requests) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(c.Request(data.data()), c.Status);
    }
    EXPECT_EQ(TraceSinceOpen("smi ").size(), smis + 1) << "the read alone";
    EXPECT_TRUE(TraceSinceOpen("flash erase").empty());
    EXPECT_TRUE(TraceSinceOpen("flash write").empty());
    EXPECT_TRUE(Flash() == flash);
  }
  ForgetProgramState();
}

// A verify whose read the firmware did not do proves nothing, even when the
// buffer still holds the very bytes an earlier write left there.
TEST_F(FlashIfcTest, VerifyWithoutAnAnsweredReadFails) {
  const Bytes image = PatternBytes(0x1000, 8);
  StartAndReadTable(SmallProfile());
  const size_t verifySmi = NextSmi() + 2;
  ForgetProgramState();
  StartAndReadTable(SmallProfile(), {{"fail-smi", std::to_string(verifySmi)}});
  ASSERT_EQ(EraseFlashBlock(0x10000, 0x1000, nullptr), KIV_SUCCESS);
  ASSERT_EQ(WriteFlashBlock(0x10000, 0x1000, image.data(), nullptr), KIV_SUCCESS);
  EXPECT_EQ(VerifyFlashBlock(0x10000, 0x1000, image.data(), nullptr), KIV_ERR_FLASH_VERIFY);
  EXPECT_EQ(VerifyFlashBlock(0x10000, 0x1000, image.data(), nullptr), KIV_SUCCESS);
}

// Every grant of flash access is handed back exactly once, at exit at the
// latest; a refused or absent grant is never handed back.
TEST_F(FlashIfcTest, EveryGrantedEnableIsDisabledExactlyOnce) {
  Start(SmallProfile());
  EXPECT_EQ(DisableFlash(), KIV_SUCCESS);
  EXPECT_EQ(SmiCount(0x24), 0u);

  ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
  ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
  EXPECT_EQ(SmiCount(0x20), 1u);
  ASSERT_NE(GetExitHook(EXIT_SLOT_DISABLE_FLASH), nullptr);
  GetExitHook(EXIT_SLOT_DISABLE_FLASH)();
  GetExitHook(EXIT_SLOT_DISABLE_FLASH)();
  EXPECT_EQ(SmiCount(0x24), 1u);
  EXPECT_FALSE(IsFlashEnabled());

  ForgetProgramState();
  Start(SmallProfile(), {{"enable-refuse", "2"}});
  EXPECT_EQ(EnableFlash(), KIV_ERR_POWER_CORD);
  GetExitHook(EXIT_SLOT_DISABLE_FLASH)();
  EXPECT_EQ(SmiCount(0x24), 0u);
}

TEST_F(FlashIfcTest, FaultTolerantBackupIsPolledToItsEnd) {
  Start(SmallProfile(), {{"fault-tolerant", "on"}});
  EXPECT_EQ(GetFaultTolerantProgress(), -1);
  ASSERT_TRUE(QueryFaultTolerantSupport());
  ASSERT_TRUE(StartFaultTolerantBackup());
  std::vector<int> progress;
  FaultTolerantPoll poll = FaultTolerantPoll::Running;
  for (int polls = 0; polls < 10 && (poll = PollFaultTolerantBackup()) == FaultTolerantPoll::Running; polls++) {
    progress.push_back(GetFaultTolerantProgress());
  }
  EXPECT_EQ(poll, FaultTolerantPoll::Finished);
  EXPECT_EQ(progress, (std::vector<int>{25, 50, 75, 100}));
  EXPECT_EQ(GetFaultTolerantProgress(), -1);
  EXPECT_EQ(GetFaultTolerantBlockType(), 0);
  FaultTolerantFlashDone();
  EXPECT_EQ(SmiCount(0x28), 8u);

  ForgetProgramState();
  Start(SmallProfile(), {{"fault-tolerant", "off"}});
  EXPECT_FALSE(QueryFaultTolerantSupport());
}

// The poll's sub-function is the value of a "running" answer: a poll the
// firmware leaves unanswered (here after a power cut), whatever the buffer
// held before, is told apart from a running backup.
TEST_F(FlashIfcTest, UnansweredBackupPollIsNotARunningBackup) {
  Start(SmallProfile(), {{"fault-tolerant", "on"}, {"fault-tolerant-polls", "endless"}});
  const size_t firstPoll = NextSmi() + 1;
  ASSERT_TRUE(StartFaultTolerantBackup());
  ASSERT_EQ(PollFaultTolerantBackup(), FaultTolerantPoll::Running);
  ASSERT_EQ(GetFaultTolerantProgress(), 50);
  // The same start on a machine that loses its power after the first poll.
  ForgetProgramState();
  Start(SmallProfile(),
        {{"fault-tolerant", "on"}, {"fault-tolerant-polls", "endless"}, {"power-cut", std::to_string(firstPoll)}});
  ASSERT_TRUE(StartFaultTolerantBackup());
  ASSERT_EQ(PollFaultTolerantBackup(), FaultTolerantPoll::Running);
  EXPECT_EQ(PollFaultTolerantBackup(), FaultTolerantPoll::Unanswered);
  EXPECT_EQ(PollFaultTolerantBackup(), FaultTolerantPoll::Unanswered);
}

}  // namespace
