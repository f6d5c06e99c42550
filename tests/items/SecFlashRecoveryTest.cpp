// The recovery form of the secure capsule items, which no run reaches (the
// whole-image recovery item is never queued): driven here by hand on a
// simulated machine whose firmware allows recovery. Each area names its
// file to the firmware, or "RECOVERY.CAP" written to the EFI system
// partition when that is the target; the item commits the session, writes
// the file and restarts the machine at the run's end once the user agrees.
#include "SecFlashItems.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FlashIfc.h"
#include "GlobalItems.h"
#include "ItemMachineTest.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "OptionState.h"
#include "ScriptedConsole.h"
#include "SecureFlashLib.h"

namespace KIV_TEST_FILE {

class SecFlashRecoveryTest : public ItemMachineTest {
 protected:
  void StartRecovery(const char* methods) {
    StartAndReadTable(Version12Profile(), {{"secure-flash", methods}});
    ResetOptionState();
    ResetSecureFlashState();
    ResetSecFlashItemsState();
    RemoveJeptCommand(HXPR_JEPT_RECOVERY);
    RemoveJeptCommand(HXPR_JEPT_CAPSULE);
    gPrint = PrintToScriptedOutput;
    mFile = PatternBytes(0x3000, 5);
    ASSERT_TRUE(WriteMachineFile(Machine, "/images/new.rom", mFile));
  }

  // The recovery item and the main-block and boot-block recovery items
  // parsed with the words (the file first), "/P" and "/B" already taken by
  // the region items, and, when "/CAPSULE" is among the words, the capsule
  // item before them.
  KivStatus Parse(const std::vector<std::string>& words) {
    // The argument list borrows the words: they live as long as the test.
    mWords = {"MovraneLnx64", HostPath("/images/new.rom")};
    mWords.insert(mWords.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : mWords) {
      argv.push_back(word.data());
    }
    FreeArgList();
    BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
    for (const std::string& word : words) {
      mMain = mMain || word == "/P";
      mBoot = mBoot || word == "/B";
    }
    BindMainBiosOpenSelected(&mMain);
    BindBootBlockOpenSelected(&mBoot);
    mCapsule = ItemRecord(ID_SECFLASH_CAPSULE, 0x39, kSecFlashItems, 0);
    mRecovery = ItemRecord(ID_SECFLASH_RECOVERY, 0x39, kSecFlashItems, 0);
    mMainArea = ItemRecord(ID_SECFLASH_MAINBIOS_RECOVERY, 0, kSecFlashItems, 0);
    mBootArea = ItemRecord(ID_SECFLASH_BOOTBLOCK_RECOVERY, 0, kSecFlashItems, 0);
    for (QueueItem* item : {&mCapsule, &mRecovery, &mMainArea, &mBootArea}) {
      if (const KivStatus status = item->Parse(&gArgList, item); status != KIV_SUCCESS) {
        return status;
      }
    }
    return KIV_SUCCESS;
  }

  // The execute pass: the policy, the selected areas, the recovery item,
  // then the end item that runs the exit actions.
  KivStatus Execute() {
    ListClear(&mQueue);
    mEnd = ItemRecord(Id_QelGlobal_End, 0x04, kQelGlobalEndItem, 1);
    for (QueueItem* item : {&mMainArea, &mBootArea, &mRecovery, &mEnd}) {
      EXPECT_EQ(PushQueueItem(&mQueue, item), KIV_SUCCESS);
    }
    EXPECT_TRUE(LoadFlashPolicy());
    for (u32 i = 0; i < ListCount(&mQueue); i++) {
      QueueItem* item = *ListGetAt(&mQueue, i);
      if (item->Selected != 0) {
        if (const KivStatus status = item->Execute(&mQueue, i); status != KIV_SUCCESS) {
          return status;
        }
      }
    }
    return KIV_SUCCESS;
  }

  std::vector<std::string> SetMethods() const { return TraceSinceOpen("hxpr type 0x70 sub 8"); }

  Bytes mFile;
  std::vector<std::string> mWords;
  u8 mMain = 0;
  u8 mBoot = 0;
  QueueItem mCapsule = {};
  QueueItem mRecovery = {};
  QueueItem mMainArea = {};
  QueueItem mBootArea = {};
  QueueItem mEnd = {};
};

TEST_F(SecFlashRecoveryTest, EspTargetGetsTheFileAndTheMachineRestartsAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(StartRecovery("1 1"));
  ASSERT_EQ(Parse({"/P", "/B", "/recovery:ESP"}), KIV_SUCCESS);
  EXPECT_TRUE(IsSecFlashRecoverySelected());
  EXPECT_NE(GetJeptSet().Commands & HXPR_JEPT_RECOVERY, 0u);
  gScriptedKeys = {'y'};
  ASSERT_EQ(Execute(), KIV_SUCCESS);
  EXPECT_EQ(ReadBytes("/boot/efi/RECOVERY.CAP"), mFile);
  EXPECT_EQ(SetMethods(), std::vector<std::string>({"hxpr type 0x70 sub 8: status 0x1 (set method op-type 1 sections "
                                                    "0x3 size 0x3000, error 0 (recovery from file RECOVERY.CAP))"}));
  EXPECT_NE(gScriptedOutput.find(" System is going to reboot, are you ready? (Y/N)..."), std::string::npos);
  // The restart comes last, after the flash access was given back.
  const std::vector<std::string> trace = TraceSinceOpen("");
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 1], "reboot");
  EXPECT_EQ(trace[trace.size() - 2], "flash disable");
}

TEST_F(SecFlashRecoveryTest, WithoutThePartitionTheFirmwareGetsTheBaseNameAndANoKeepsTheMachineRunning) {
  ASSERT_NO_FATAL_FAILURE(StartRecovery("1 1"));
  ASSERT_EQ(Parse({"/P", "/RECOVERY"}), KIV_SUCCESS);
  gScriptedKeys = {'n'};
  ASSERT_EQ(Execute(), KIV_SUCCESS);
  EXPECT_EQ(SetMethods(), std::vector<std::string>({"hxpr type 0x70 sub 8: status 0x1 (set method op-type 1 sections "
                                                    "0x2 size 0x3000, error 0 (recovery from file new.rom))"}));
  EXPECT_FALSE(Exists("/boot/efi/RECOVERY.CAP"));
  EXPECT_TRUE(TraceSinceOpen("reboot").empty());
}

TEST_F(SecFlashRecoveryTest, RefusalsHaveTheirStatuses) {
  const struct {
    const char* Name;
    const char* Methods;
    std::vector<std::string> Words;
    bool EspIsAFile;  // the partition's mount point is there but takes no file
    bool NoPartition;
    KivStatus Parsed;
    KivStatus Executed;
  } cases[] = {
      {"alone", "1 1", {"/RECOVERY"}, false, false, KIV_ERR_RECOVERY_ALONE, KIV_SUCCESS},
      {"no region word", "1 1", {"/K", "/RECOVERY"}, false, false, KIV_ERR_RECOVERY_ALONE, KIV_SUCCESS},
      {"with a capsule",
       "1 1",
       {"/P", "/CAPSULE", "/RECOVERY"},
       false,
       false,
       KIV_ERR_CAPSULE_AND_RECOVERY,
       KIV_SUCCESS},
      {"no partition", "1 1", {"/P", "/RECOVERY:esp"}, false, true, KIV_ERR_ESP_DRIVER_INIT, KIV_SUCCESS},
      {"policy without recovery",
       "2 2",
       {"/P", "/RECOVERY"},
       false,
       false,
       KIV_SUCCESS,
       KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED},
      {"boot block without recovery",
       "1 2",
       {"/B", "/RECOVERY"},
       false,
       false,
       KIV_SUCCESS,
       KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED},
      {"file not written", "1 1", {"/P", "/RECOVERY:esp"}, true, false, KIV_SUCCESS, KIV_ERR_ESP_COPY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ItemMachineTest::TearDown();
    ItemMachineTest::SetUp();
    mMain = 0;
    mBoot = 0;
    ASSERT_NO_FATAL_FAILURE(StartRecovery(c.Methods));
    if (c.NoPartition || c.EspIsAFile) {
      ASSERT_EQ(rmdir(HostPath("/boot/efi").c_str()), 0);
    }
    if (c.EspIsAFile) {
      ASSERT_TRUE(WriteMachineFile(Machine, "/boot/efi", {}));
    }
    EXPECT_EQ(Parse(c.Words), c.Parsed);
    if (c.Parsed == KIV_SUCCESS) {
      gScriptedKeys = {'y'};
      EXPECT_EQ(Execute(), c.Executed);
    }
    EXPECT_TRUE(TraceSinceOpen("reboot").empty());
  }
}

}  // namespace
