// Items driven in process on a simulated machine: the machine fixture with
// scripted keys and the file hub, and the run state the items leave behind
// given back after each test.
#pragma once

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "FileHub.h"
#include "ItemBehaviours.h"
#include "ItemRecord.h"
#include "RegionDescriptors.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "ScriptedConsole.h"
#include "SecureFlashLib.h"

#include <string>
#include <vector>

class ItemMachineTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    Host.ReadKey = NextScriptedKey;
    ResetScriptedConsole();
    InitFileHub();
  }
  void TearDown() override {
    ListClear(&mQueue);
    FlashMachineTest::TearDown();
  }

  // The run's argument list from the words (the program name first), then
  // the queue's parse pass and the execute pass over the selected items,
  // each ended by the first failure, whose status is returned.
  KivStatus ParseAndExecute(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    FreeArgList();
    BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
    for (u32 i = 0; i < ListCount(&mQueue); i++) {
      QueueItem* item = *ListGetAt(&mQueue, i);
      if (item->Parse != nullptr) {
        if (const KivStatus status = item->Parse(&gArgList, item); status != KIV_SUCCESS) {
          return status;
        }
      }
    }
    for (u32 i = 0; i < ListCount(&mQueue); i++) {
      QueueItem* item = *ListGetAt(&mQueue, i);
      if (item->Selected != 0 && item->Execute != nullptr) {
        if (const KivStatus status = item->Execute(&mQueue, i); status != KIV_SUCCESS) {
          return status;
        }
      }
    }
    return KIV_SUCCESS;
  }

  // The items that frame an update in the build's queue: the secure-flash
  // policy, the global item and (withChecks) the pre-flash checks before the
  // region items; the end item after them, with the global item's own
  // registration step.
  void QueueUpdateHead(bool withChecks = true) {
    constexpr QueueItemBehaviour kPolicyItem = {.Execute = GetFlashPolicyFromBios};
    mPolicy = ItemRecord(ID_SECURE_FLASH, 0x00, kPolicyItem, 1);
    mGlobal = ItemRecord(Id_QelGlobal, 0x04, kQelGlobalItem, 1);
    mCheck = ItemRecord(Id_QelGlobalCheck, 0x39, kQelGlobalCheckItem, 0);
    for (QueueItem* item : {&mPolicy, &mGlobal, &mCheck}) {
      if (item != &mCheck || withChecks) {
        EXPECT_EQ(PushQueueItem(&mQueue, item), KIV_SUCCESS);
      }
    }
  }
  void QueueUpdateEnd() {
    mEnd = ItemRecord(Id_QelGlobal_End, 0x04, kQelGlobalEndItem, 1);
    EXPECT_EQ(PushQueueItem(&mQueue, &mEnd), KIV_SUCCESS);
    EXPECT_EQ(kQelGlobalItem.AfterRegister(&mQueue, KIV_SUCCESS), KIV_SUCCESS);
  }

  QueueItemList mQueue;
  QueueItem mPolicy = {};
  QueueItem mGlobal = {};
  QueueItem mCheck = {};
  QueueItem mEnd = {};
};
