// The shared option state: selection slots read their item's byte live, plain
// values keep what was set, and the derived values follow.
#include <gtest/gtest.h>

#include "FakePlatform.h"
#include "OptionState.h"

namespace KIV_TEST_FILE {

// Pairs one item's binder and getter under a name, so every slot can be tested the same way.
struct Slot {
  const char* Name;
  void (*Bind)(const u8*);
  bool (*Get)();
};

// Token pasting builds both function names from the slot name, for example MainBiosOpen gives
// BindMainBiosOpenSelected and IsMainBiosOpenSelected.
#define KIV_SLOT(Name) \
  { #Name, Bind##Name##Selected, Is##Name##Selected }
constexpr Slot kSlots[] = {
    KIV_SLOT(MainBiosOpen), KIV_SLOT(BootBlockOpen), KIV_SLOT(NvRamOpen),
    KIV_SLOT(NCBFullOpen),  KIV_SLOT(NCBKnOpen),     KIV_SLOT(SECFlash),
    KIV_SLOT(SECUFlash),    KIV_SLOT(NsecxFlash),    KIV_SLOT(Qzrf),
    KIV_SLOT(Qzwrmf),       KIV_SLOT(QzrxnrBin),     KIV_SLOT(DeleteOemActKey),
    KIV_SLOT(Quiet),        KIV_SLOT(DefAns),        KIV_SLOT(SecFlashCapsule),
    KIV_SLOT(DelKzp),       KIV_SLOT(DisplayRomId),  KIV_SLOT(RHFullFlash),
    KIV_SLOT(RHLnFlash),    KIV_SLOT(RomHoleFlash),  KIV_SLOT(SecFlashRecovery),
};
#undef KIV_SLOT

class OptionStateTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

// Each getter reads through the pointer it was bound to on every call, so changing a byte changes
// the answer without rebinding. Setting one byte at a time shows that no two slots share a byte.
TEST_F(OptionStateTest, EachSelectionSlotReadsItsOwnItemLive) {
  u8 selected[std::size(kSlots)] = {};
  for (const Slot& slot : kSlots) {
    EXPECT_FALSE(slot.Get()) << slot.Name << " before its item's parse";
  }
  for (size_t i = 0; i < std::size(kSlots); i++) {
    kSlots[i].Bind(&selected[i]);
  }
  for (size_t i = 0; i < std::size(kSlots); i++) {
    SCOPED_TRACE(kSlots[i].Name);
    selected[i] = 1;
    for (size_t j = 0; j < std::size(kSlots); j++) {
      EXPECT_EQ(kSlots[j].Get(), i == j) << kSlots[j].Name;
    }
    selected[i] = 0;  // the item deselects itself
    EXPECT_FALSE(kSlots[i].Get());
  }
  // Once the slot is bound to nullptr, it reads false even though the old byte is 1.
  kSlots[0].Bind(nullptr);
  selected[0] = 1;
  EXPECT_FALSE(kSlots[0].Get());
}

// The result is 1 only when all three bound bytes are non-zero; a slot never bound reads as zero.
TEST_F(OptionStateTest, BootMainNvramNeedsAllThree) {
  u8 boot = 1, main = 1, nvram = 0;
  BindBootBlockOpenSelected(&boot);
  BindMainBiosOpenSelected(&main);
  EXPECT_EQ(AreBootMainNvramSelected(), 0);  // NVRAM item never bound
  BindNvRamOpenSelected(&nvram);
  EXPECT_EQ(AreBootMainNvramSelected(), 0);
  nvram = 1;
  EXPECT_EQ(AreBootMainNvramSelected(), 1);
  main = 0;
  EXPECT_EQ(AreBootMainNvramSelected(), 0);
}

TEST_F(OptionStateTest, PlainValuesStartClearKeepWhatIsSetAndResetClearsThem) {
  struct Value {
    void (*Set)(u8);
    u8 (*Get)();
  };
  const Value values[] = {
      {SetQzRegionTableLoaded, IsQzRegionTableLoaded},
      {SetQzCapsuleRequested, IsQzCapsuleRequested},
      {SetWrmRegionsPresent, HasWrmRegions},
      {SetRxnRegionsPresent, HasRxnRegions},
      {SetManufacturingMode, IsManufacturingMode},
      {SetAllRomHolesReplaced, AreAllRomHolesReplaced},
      {SetSkipSlpPreserve, IsSkipSlpPreserve},
      {SetSlpRomHoleFound, HasSlpRomHole},
      {SetRuntimeFlashUnavailable, IsRuntimeFlashUnavailable},
      {SetTwoPlusTwoPlatform, IsTwoPlusTwoPlatform},
      {SetOvtFaultTolerantMode, IsOvtFaultTolerantMode},
      {SetOvtNormalMode, IsOvtNormalMode},
      {SetEmmcPlatform, IsEmmcPlatform},
      {SetTallowMode, IsTallowMode},
      {SetTopSwapMode, IsTopSwapMode},
      {SetJbcSelected, IsJbcSelected},
      {SetModeOptionEnabled, IsModeOptionEnabled},
      {SetJeptSupported, IsJeptSupported},
  };
  // Each value must start at zero before it is set to 1.
  for (size_t i = 0; i < std::size(values); i++) {
    EXPECT_EQ(values[i].Get(), 0) << i;
    values[i].Set(1);
  }
  for (size_t i = 0; i < std::size(values); i++) {
    EXPECT_EQ(values[i].Get(), 1) << i;
  }
  // Clearing index 3 (the Rxn value) leaves index 4 at 1, so no two values share storage.
  values[3].Set(0);
  EXPECT_EQ(values[3].Get(), 0);
  EXPECT_EQ(values[4].Get(), 1);  // each value is its own
  SetTallowOptionValue("12");
  EXPECT_STREQ(GetTallowOptionValue(), "12");

  // The reset clears every plain value and sets the Tallow option text back to nullptr.
  ResetOptionState();
  for (const Value& value : values) {
    EXPECT_EQ(value.Get(), 0);
  }
  EXPECT_EQ(GetTallowOptionValue(), nullptr);
}

TEST_F(OptionStateTest, ValuesNothingSetsReadZero) {
  EXPECT_EQ(IsSkipRomFileHeader(), 0);
  EXPECT_EQ(IsDefaultTallowFilter(), 0);
  EXPECT_EQ(IsSecureFlashEnabled(), 0);  // no policy is ever obtained yet
}

}  // namespace
