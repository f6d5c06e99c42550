// The memory helpers over the platform's service table.
#include <gtest/gtest.h>

#include <vector>

#include "FakePlatform.h"
#include "OsServices.h"

namespace KIV_TEST_FILE {

std::vector<void*> mFreed;

int RecordingMemFree(void* block) {
  mFreed.push_back(block);
  return kFakeOsServices.MemFree(block);
}

// A holder is freed once and left null, however often it is freed; one that
// holds nothing reaches no service, so a reset may run before a platform's
// table is installed.
TEST(OsServicesTest, FreeAndForgetFreesAHeldBlockOnceAndLeavesTheHolderNull) {
  const OsServiceTable* installed = gOsServices;
  OsServiceTable recording = kFakeOsServices;
  recording.MemFree = RecordingMemFree;
  InstallOsServices(&recording);
  mFreed.clear();
  u8* block = static_cast<u8*>(MemAlloc(16));
  ASSERT_NE(block, nullptr);
  u8* holder = block;
  FreeAndForget(&holder);
  FreeAndForget(&holder);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(mFreed, std::vector<void*>{block});

  InstallOsServices(nullptr);
  u32* nothing = nullptr;
  FreeAndForget(&nothing);
  EXPECT_EQ(nothing, nullptr);
  InstallOsServices(installed);
}

}  // namespace KIV_TEST_FILE
