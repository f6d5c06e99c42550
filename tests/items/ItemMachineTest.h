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

  QueueItemList mQueue;
};
