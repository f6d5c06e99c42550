// The decisions of the EC items and the flash-log item, apart from their
// steps: the version comparison reads both versions only inside their
// buffers, the merge refuses an EC image that would spill out of the EC
// area, and the logged words are joined and cut to the record's field.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../support/ArgWords.h"
#include "EcItems.h"
#include "FakePlatform.h"
#include "FlashLogItem.h"
#include "ItemMachineTest.h"
#include "KivHookTables.h"
#include "RomImageBuilder.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

void PutU32(Bytes& bytes, size_t at, u32 value) {
  for (size_t i = 0; i < 4; i++) {
    bytes[at + i] = static_cast<u8>(value >> (8 * i));
  }
}

TEST(EcVersionDecision, ComparesUnderTheMaskAndReadsOnlyInsideBothBuffers) {
  constexpr u32 kStart = 0x100;
  constexpr u32 kArea = 0x40;
  const struct {
    const char* Name;
    u32 System;
    u32 File;
    u32 Offset;
    u32 Mask;
    u32 SystemLength;  // of the flash bytes read
    KivStatus Status;
    u8 Needed;
  } cases[] = {
      {"file newer", 0x010203, 0x010204, 0xC, 0xFFFFFF, kArea, KIV_SUCCESS, 1},
      {"equal", 0x010203, 0x010203, 0xC, 0xFFFFFF, kArea, KIV_SUCCESS, 0},
      {"file older", 0x010204, 0x010203, 0xC, 0xFFFFFF, kArea, KIV_SUCCESS, 0},
      {"newer only outside the mask", 0xAA010203, 0xBB010203, 0xC, 0xFFFFFF, kArea, KIV_SUCCESS, 0},
      {"compared unsigned", 0x7FFFFFFF, 0x80000000, 0xC, 0xFFFFFFFF, kArea, KIV_SUCCESS, 1},
      {"version ends at the area's end", 1, 2, kArea - 4, 0xFF, kArea, KIV_SUCCESS, 1},
      {"version one byte past the flash bytes", 1, 2, kArea - 4, 0xFF, kArea - 1, KIV_ERR_EC_HEADER_TABLE, 0xEE},
      {"offset past the file", 1, 2, 0xFFFFFF00, 0xFF, kArea, KIV_ERR_EC_HEADER_TABLE, 0xEE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes system(kArea, 0);
    Bytes image(kStart + kArea, 0);
    if (c.Offset + 4 <= kArea) {
      PutU32(system, c.Offset, c.System);
      PutU32(image, kStart + c.Offset, c.File);
    }
    u8 needed = 0xEE;
    const EcVersionPlace place = {.Start = kStart, .Size = kArea, .Offset = c.Offset, .Mask = c.Mask};
    EXPECT_EQ(
        DecideEcUpdate(system.data(), c.SystemLength, image.data(), static_cast<u32>(image.size()), place, &needed),
        c.Status);
    EXPECT_EQ(needed, c.Needed);
  }
  // The file side alone too short by one byte.
  Bytes system(kArea, 0);
  Bytes image(kStart + kArea - 1, 0);
  u8 needed = 0xEE;
  EXPECT_EQ(DecideEcUpdate(system.data(), kArea, image.data(), static_cast<u32>(image.size()),
                           {.Start = kStart, .Size = kArea, .Offset = kArea - 4, .Mask = 0xFF}, &needed),
            KIV_ERR_EC_HEADER_TABLE);
}

TEST(EcMerge, CopiesAnImageThatFitsTheAreaAndRefusesAnyOther) {
  constexpr u32 kSystemSize = 0x1000;
  constexpr u32 kEcStart = 0x800;
  constexpr u32 kEcSize = 0x400;
  const struct {
    const char* Name;
    u32 Length;
    u32 Start;
    KivStatus Status;
  } cases[] = {
      {"the whole area", kEcSize, kEcStart, KIV_SUCCESS},
      {"smaller than the area", 0x10, kEcStart, KIV_SUCCESS},
      {"one byte larger than the area", kEcSize + 1, kEcStart, KIV_ERR_EC_ROM_INVALID},
      {"empty", 0, kEcStart, KIV_ERR_EC_ROM_INVALID},
      {"area past the copy's end", 0x10, kSystemSize - 0x8, KIV_ERR_EC_ROM_INVALID},
      {"area start far past the copy", 0x10, 0xFFFFFFF8u, KIV_ERR_EC_ROM_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes system(kSystemSize, 0x5A);
    const Bytes ec(c.Length + 1, 0xC3);
    Bytes expected = system;
    if (c.Status == KIV_SUCCESS) {
      memset(expected.data() + c.Start, 0xC3, c.Length);
    }
    EXPECT_EQ(MergeEcImage(system.data(), kSystemSize, ec.data(), c.Length, c.Start, kEcSize), c.Status);
    EXPECT_EQ(system, expected);
  }
}

// "/E" on a signing firmware, when the firmware's policy changes between
// the check and the write: an EC image taken for a merge while no policy
// was known is refused once there is one (21), and the signed write refuses
// without a policy (22). A run loads the policy before its checks and
// keeps it, so neither happens there; nothing is written either way.
class EcRegionSecureStepTest : public ItemMachineTest {
 protected:
  void SetUp() override {
    ItemMachineTest::SetUp();
    const RomShape shape = {.RomSize = 3 * 1024 * 1024, .EcSize = 0x10000};
    RomBuildOptions options;
    options.Rows = RomShapeRows(shape, 0x10000);
    std::string error;
    ASSERT_TRUE(BuildRomImage(options, &mSystem, &error)) << error;
    StartAndReadTable(Version12Profile(shape), {{"secure-flash", "4 4"}, {"secure-flash-piece", "refuse"}},
                      mSystem.Data);
    gPrint = CaptureMachineOutput;
    ListInit(&mQueue);
  }

  // The queue: the policy item before the checks (or, late, behind them),
  // the global item, the checks, "/E", the end item.
  KivStatus Run(const Bytes& file, bool lateFlashPolicy) {
    EXPECT_TRUE(WriteMachineFile(Machine, "/new.rom", file));
    QueueUpdateHead();
    if (lateFlashPolicy) {
      ListClear(&mQueue);
      for (QueueItem* item : {&mGlobal, &mCheck, &mPolicy}) {
        EXPECT_EQ(PushQueueItem(&mQueue, item), KIV_SUCCESS);
      }
    }
    EXPECT_EQ(RegisterSECFlashQueueItem(&mQueue), KIV_SUCCESS);
    QueueUpdateEnd();
    return ParseAndExecute({"MovraneLnx64", HostPath("/new.rom"), "/E"});
  }

  KivStatus ExecuteEcItem() {
    for (u32 i = 0; i < ListCount(&mQueue); i++) {
      if ((*ListGetAt(&mQueue, i))->ModuleId == Id_SECFlash) {
        return (*ListGetAt(&mQueue, i))->Execute(&mQueue, i);
      }
    }
    return KIV_ERR_UNDEFINED;
  }

  RomImage mSystem;
};

TEST_F(EcRegionSecureStepTest, MergeRefusedOnceThePolicyIsKnown) {
  const Bytes ecImage(mSystem.Data.begin() + mSystem.EcOffset, mSystem.Data.begin() + mSystem.EcOffset + 0x8000);
  EXPECT_EQ(Run(ecImage, true), KIV_ERR_SECURE_FLASH_UNSUPPORTED);
  EXPECT_TRUE(IsFlashPolicyLoaded());
  EXPECT_EQ(SmiCount(0x22), 0u);
  EXPECT_EQ(Flash(), mSystem.Data);
}

TEST_F(EcRegionSecureStepTest, SignedWriteRefusedWithoutAPolicy) {
  RomBuildOptions options;
  options.Rows = RomShapeRows({.RomSize = 3 * 1024 * 1024, .EcSize = 0x10000}, 0x10000);
  options.Seed = 9;
  options.SignedHeader = true;
  RomImage file;
  std::string error;
  ASSERT_TRUE(BuildRomImage(options, &file, &error)) << error;
  // The firmware takes no piece: the signed write is in place and fails.
  EXPECT_EQ(Run(file.Data, false), KIV_ERR_LOAD_IMAGE);
  kSecureFlashLibItem.BeforeRegister();
  ASSERT_FALSE(IsFlashPolicyLoaded());
  EXPECT_EQ(ExecuteEcItem(), KIV_ERR_SECURE_FLASH_POLICY);
  EXPECT_EQ(SmiCount(0x22), 0u);
  EXPECT_EQ(Flash(), mSystem.Data);
}

TEST(FlashLogWords, JoinsTheWordsAfterTheProgramAndCutsThemToTheField) {
  FakePlatform platform;
  FakePlatformScope scope{&platform};
  const std::string longWord(140, 'w');
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    std::string Text;
  } cases[] = {
      {"no words", {}, ""},
      {"a file and one option", {"ABCD.ROM", "/P"}, "ABCD.ROM /P"},
      {"an empty word keeps its blank", {"a", "", "b"}, "a  b"},
      {"cut inside a word", {longWord}, longWord.substr(0, 128)},
      {"cut at the blank", {std::string(127, 'x'), "/P"}, std::string(127, 'x') + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ArgWords args;
    args.Set(c.Words);
    char text[129];
    memset(text, '#', sizeof text);
    const u32 length = JoinFlashLogWords(&gArgList, text, 128);
    EXPECT_EQ(std::string(text, length), c.Text);
    EXPECT_EQ(text[128], '#') << "nothing written past the field";
    FreeArgList();
  }
}

}  // namespace KIV_TEST_FILE
