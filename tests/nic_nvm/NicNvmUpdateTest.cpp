// The NVM image update against the controller model: the layout's rules
// as tables (pointer words, CRC-8, checksum, the new module's place), the
// section CRCs on the device, the image's modules, the sample layout's end
// state, the failures that must leave the running firmware in place, and a
// power-loss sweep over one whole update.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NicControllerModel.h"
#include "NicNvmFixture.h"
#include "NicNvmUpdate.h"

namespace KIV_TEST_FILE {

constexpr u32 kOldFirmware = 0x2000;
constexpr u32 kNewFirmware = 0xFD000;
constexpr u16 kKeptWords[] = {0x00, 0x01, 0x02, 0x0B, 0x10, 0x7F0, 0x7F1};

NicNvmLayout NewImageLayout() { return {.Version = 0x0200, .Seed = 2}; }

TEST(NicNvmLayoutRules, PointerWords) {
  struct Case {
    u16 Word;
    NicStatus Expected;
    u32 Offset;
  };
  const Case cases[] = {{0x8002, kNicSuccess, 0x2000}, {0x80FD, kNicSuccess, 0xFD000}, {0x8000, kNicSuccess, 0},
                        {0x1234, kNicSuccess, 0x1234}, {0x0000, kNicDeviceError, 7},   {0xFFFF, kNicDeviceError, 7}};
  for (const Case& test : cases) {
    u32 offset = 7;
    EXPECT_EQ(DecodeNvmPointer(test.Word, &offset), test.Expected) << test.Word;
    EXPECT_EQ(offset, test.Offset) << test.Word;
  }
}

TEST(NicNvmLayoutRules, SectionCrcAndChecksum) {
  const u16 section[] = {0x2103, 0x0201, 0x0403};
  // Over the bytes 03 00 01 02 03 04: the header's CRC byte counts as 0.
  EXPECT_EQ(NvmSectionCrc(section, 3), 0x98);
  EXPECT_EQ(NvmSectionCrc(section, 1), NvmSectionCrc(std::vector<u16>{0x0003}.data(), 1));
  EXPECT_EQ(NvmChecksum(0x0000), 0xBABA);
  EXPECT_EQ(NvmChecksum(0xBABA), 0x0000);
  EXPECT_EQ(NvmChecksum(0xBABB), 0xFFFF);
}

TEST(NicNvmLayoutRules, TheNewModuleNeverTouchesTheRunningOne) {
  struct Case {
    const char* Name;
    u32 Running;
    u32 Low;
    u32 FlashSize;
    NicStatus Expected;
    u32 Target;
  };
  constexpr u32 kSize = 0xFB000;
  const Case cases[] = {
      {"running above, room below", 0xFD000, 0x2000, 0x200000, kNicSuccess, 0x2000},
      {"running at the image's place", 0x2000, 0x2000, 0x200000, kNicSuccess, 0xFD000},
      // The running module starts below the image's place and reaches into
      // it; a wrapping subtraction would have put the new module on it.
      {"running just below, overlapping", 0x1000, 0x2000, 0x200000, kNicSuccess, 0xFD000},
      {"running far below", 0x1000, 0x100000, 0x200000, kNicSuccess, 0x100000},
      {"no room behind", 0x2000, 0x2000, 0x100000, kNicNotReady, 7},
      {"exactly no spare", 0x2000, 0x2000, 0xFD000 + kSize + 15, kNicNotReady, 7},
      {"16 bytes spare", 0x2000, 0x2000, 0xFD000 + kSize + 16, kNicSuccess, 0xFD000},
      {"place not on a sector", 0x2000, 0x2800, 0x200000, kNicInvalidArgument, 7},
  };
  for (const Case& test : cases) {
    u32 target = 7;
    EXPECT_EQ(ChooseModuleTarget(test.Running, kSize, test.Low, kSize, test.FlashSize, &target), test.Expected)
        << test.Name;
    EXPECT_EQ(target, test.Target) << test.Name;
  }
}

TEST(NicNvmImage, ModulesAreFoundOnlyInsideTheImageAndFromAValidBank) {
  struct Case {
    const char* Name;
    NicNvmLayout Layout;
    u32 Length;     // 0: the whole image
    int BreakBank;  // -1: none; else that bank's signature is cleared
    NicModuleType Type;
    NicStatus Expected;
    u32 Offset;
  };
  const Case cases[] = {
      {"shadow bank 0", {}, 0, -1, kNicModuleShadow, kNicSuccess, 0},
      {"shadow bank 1", {.Bank = 4096}, 0, -1, kNicModuleShadow, kNicSuccess, 4096},
      {"both banks invalid", {}, 0, 0, kNicModuleShadow, kNicInvalidArgument, 0},
      {"firmware with both banks invalid", {}, 0, 0, kNicModuleFirmware, kNicInvalidArgument, 0},
      {"image shorter than two banks", {}, 8191, -1, kNicModuleShadow, kNicInvalidArgument, 0},
      {"firmware module", {}, 0, -1, kNicModuleFirmware, kNicSuccess, 0x2000},
      {"free area", {}, 0, -1, kNicModuleFreeArea, kNicSuccess, 0xFD000},
      {"small layout", {.FirmwarePointer = 0, .SmallPointer = 0x8010}, 0, -1, kNicModuleFirmware, kNicSuccess, 0x10000},
      {"pointer words 0 and 0xFFFF", {.FirmwarePointer = 0}, 0, -1, kNicModuleFirmware, kNicDeviceError, 0},
      {"module past the end",
       {.FlashSize = 0x100000, .FirmwarePointer = 0x8080},
       0,
       -1,
       kNicModuleFirmware,
       kNicInvalidArgument,
       0},
      {"module 1 is not in images", {}, 0, -1, kNicModuleOne, kNicInvalidArgument, 0},
  };
  for (const Case& test : cases) {
    std::vector<u8> image = BuildNicNvm(test.Layout);
    if (test.BreakBank >= 0) {
      image[static_cast<u32>(test.BreakBank) + 37] = 0xFF;
    }
    u32 length = test.Length != 0 ? test.Length : static_cast<u32>(image.size());
    const u8* address = nullptr;
    u32 size = 0;
    EXPECT_EQ(LocateImageModule(image.data(), length, test.Type, &address, &size), test.Expected) << test.Name;
    if (test.Expected == kNicSuccess) {
      EXPECT_EQ(address, image.data() + test.Offset) << test.Name;
      EXPECT_LE(test.Offset + size, length) << test.Name;
    }
  }
}

// The sample layout: the device runs the module at 0x2000 and keeps the
// slot at 0xFD000 free; the image (a newer NVM of the same layout) carries
// its module at 0x2000.
struct SampleUpdate {
  std::vector<u8> Device = Cached({});
  std::vector<u8> Image = Cached(NewImageLayout());

  // The two layouts every test starts from, built once.
  static const std::vector<u8>& Cached(const NicNvmLayout& layout) {
    static const std::vector<u8> device = BuildNicNvm({});
    static const std::vector<u8> image = BuildNicNvm(NewImageLayout());
    return layout.Seed == 1 ? device : image;
  }
};

TEST(NicNvmDevice, ModulesOnTheDeviceAndUnknownTypes) {
  struct Case {
    const char* Name;
    NicModuleType Type;
    NicStatus Expected;
    u32 Offset;
    u32 Size;
  };
  const Case cases[] = {
      {"shadow bank", kNicModuleShadow, kNicSuccess, 0, 4096},
      {"module 1", kNicModuleOne, kNicSuccess, 0, 0xFB000},
      {"free area", kNicModuleFreeArea, kNicSuccess, 0xFD000, 0xFB000},
      {"firmware module", kNicModuleFirmware, kNicSuccess, 0x2000, 0xFB000},
      {"unknown type", static_cast<NicModuleType>(4), kNicInvalidArgument, 7, 7},
  };
  for (const Case& test : cases) {
    NicControllerModel model(SampleUpdate::Cached({}));
    u32 offset = 7;
    u32 size = 7;
    EXPECT_EQ(GetFlashModuleOffset(model.Hardware(), test.Type, &offset), test.Expected) << test.Name;
    EXPECT_EQ(GetFlashModuleSize(model.Hardware(), test.Type, &size), test.Expected) << test.Name;
    EXPECT_EQ(offset, test.Offset) << test.Name;
    EXPECT_EQ(size, test.Size) << test.Name;
    EXPECT_FALSE(model.SoftwareOwns()) << test.Name;
  }
}

// Shadow words of the CRC tests: word 0x150 names the section at 0x300.
std::unique_ptr<NicControllerModel> CrcModel() {
  auto model = std::make_unique<NicControllerModel>(SampleUpdate::Cached({}));
  const std::pair<u16, u16> words[] = {{0x150, 0x300},  {0x151, 0},      {0x152, 0xFFFF}, {0x153, 0xFFE},
                                       {0x300, 0x2103}, {0x301, 0x0201}, {0x302, 0x0403}, {0xFFE, 0x0005}};
  for (auto [index, value] : words) {
    model->SetShadow(index, value);
  }
  return model;
}

TEST(NicSectionCrc, ReadsTheNamedSectionAndTheIndexLimits) {
  struct Case {
    const char* Name;
    u64 Index;
    NicStatus Expected;
    u8 Crc;
    u16 Section;
    const char* Console;
  };
  const Case cases[] = {
      {"a section", 0x150, kNicSuccess, 0x98, 0x300, ""},
      {"no section", 0x151, kNicSuccess, 0, 0, ""},
      {"unset entry", 0x152, kNicSuccess, 0, 0xFFFF, ""},
      {"a section past the shadow RAM's end", 0x153, kNicCrcReadFailed, 0, 0,
       "Couldn't read offset 0x1000 for TradSec\n"},
      {"beyond the shadow RAM", 5000, kNicSuccess, 0, 0, ""},
      {"twice the index past 16 bits", 0x8000, kNicDeviceError, 0, 0, ""},
      {"beyond the flash", 0x200000, kNicInvalidArgument, 0, 0, "Pointer is higher than Size Pointer = 2097152\n"},
  };
  for (const Case& test : cases) {
    auto model = CrcModel();
    u8 crc = 0x55;
    u16 section = 0x55;
    EXPECT_EQ(ReadSectionCrc(model->Hardware(), test.Index, &crc, &section), test.Expected) << test.Name;
    if (test.Expected == kNicSuccess) {
      EXPECT_EQ(crc, test.Crc) << test.Name;
      EXPECT_EQ(section, test.Section) << test.Name;
    }
    EXPECT_EQ(model->Console(), test.Console) << test.Name;
    EXPECT_FALSE(model->SoftwareOwns()) << test.Name;
  }
  auto model = CrcModel();
  u8 crc = 0;
  EXPECT_EQ(ReadSectionCrc(model->Hardware(), 0x150, &crc, nullptr), kNicInvalidArgument);
  EXPECT_EQ(model->Console(), "Aditional CRC or location is NULL\n");
  model = CrcModel();
  u16 section = 0;
  model->Faults = {{0x12014, false, 1, 1, NicFaultKind::DeviceError}};
  EXPECT_EQ(ReadSectionCrc(model->Hardware(), 0x150, &crc, &section), kNicCrcReadFailed);
  EXPECT_EQ(model->Console(), "Couldn't read offset 0x150 for addCRCLoc\n");
}

TEST(NicSectionCrc, EvaluateWritesTheCrcIntoTheHeader) {
  struct Case {
    const char* Name;
    u64 Index;
    NicStatus Expected;
  };
  const Case cases[] = {{"a section", 0x150, kNicSuccess},
                        {"no section", 0x151, kNicSuccess},
                        {"unset entry", 0x152, kNicNotReady},
                        {"unreadable section", 0x153, kNicCrcReadFailed}};
  for (const Case& test : cases) {
    auto model = CrcModel();
    EXPECT_EQ(EvaluateFwSectionCrc(model->Hardware(), test.Index), test.Expected) << test.Name;
    EXPECT_EQ(model->Shadow(0x300), test.Index == 0x150 ? 0x9803 : 0x2103) << test.Name;
    EXPECT_FALSE(model->SoftwareOwns()) << test.Name;
  }
}

u16 BankWord(const std::vector<u8>& nvm, u16 index) { return NicNvmWord(nvm, 0, index); }

bool SameBytes(const std::vector<u8>& a, u32 aOffset, const std::vector<u8>& b, u32 bOffset, u32 length) {
  return std::equal(a.begin() + aOffset, a.begin() + aOffset + length, b.begin() + bOffset);
}

TEST(NicUpdateNvm, TheSampleLayoutReachesItsEndState) {
  SampleUpdate sample;
  NicControllerModel model(sample.Device);
  ASSERT_EQ(UpdateNvm(model.Hardware(), sample.Image.data(), sample.Image.size(), 0), kNicSuccess);
  EXPECT_EQ(model.Console(), "");
  EXPECT_TRUE(model.Violations().empty()) << model.Violations().front();
  EXPECT_FALSE(model.SoftwareOwns());

  model.PowerCycle();
  NicPowerUp power = model.PowerUp();
  ASSERT_EQ(power.Why, "");
  EXPECT_EQ(power.FirmwareOffset, kNewFirmware);
  const std::vector<u8>& flash = model.Flash();
  EXPECT_EQ(BankWord(flash, 0x40), 0x8002);
  EXPECT_EQ(BankWord(flash, 0x41), 0xFB);
  EXPECT_EQ(BankWord(flash, 0x4A), 0x80FD);
  EXPECT_TRUE(SameBytes(flash, kNewFirmware, sample.Image, kOldFirmware, 0xFB000));
  // The old module stays where it was until the next update frees it.
  EXPECT_TRUE(SameBytes(flash, kOldFirmware, sample.Device, kOldFirmware, 0xFB000));
  for (u16 index : kKeptWords) {
    EXPECT_EQ(BankWord(flash, index), BankWord(sample.Device, index)) << index;
  }
  // Every other word comes from the image, apart from the section headers'
  // CRC bytes and the checksum.
  for (u16 index = 3; index < 2048; index++) {
    bool header = std::find(std::begin(kNicFixtureSections), std::end(kNicFixtureSections), index) !=
                  std::end(kNicFixtureSections);
    bool own = std::find(std::begin(kKeptWords), std::end(kKeptWords), index) != std::end(kKeptWords);
    if (own || header || index == 0x3F || index == 0x40 || index == 0x41 || index == 0x4A) {
      continue;
    }
    EXPECT_EQ(BankWord(flash, index), BankWord(sample.Image, index)) << index;
  }
  // The section headers keep the image's lengths.
  for (u16 section : kNicFixtureSections) {
    EXPECT_EQ(BankWord(flash, section) & 0xFF, BankWord(sample.Image, section) & 0xFF) << section;
  }
  EXPECT_TRUE(SameBytes(flash, 4096, sample.Device, 4096, 4096));
}

// Until the shadow RAM is rewritten, the module update changes only the
// pointer words of the running shadow RAM (the device's own move of word
// 0x4A among them).
TEST(NicUpdateNvm, TheModuleUpdateMovesOnlyThePointerWords) {
  SampleUpdate sample;
  NicControllerModel model(sample.Device);
  ASSERT_EQ(UpdateFirmwareModule(model.Hardware(), sample.Image.data(), sample.Image.size(), 0), kNicSuccess);
  for (u16 index = 0; index < 2048; index++) {
    if (index != 0x40 && index != 0x41 && index != 0x4A) {
      EXPECT_EQ(model.Shadow(index), BankWord(sample.Device, index)) << index;
    }
  }
  EXPECT_EQ(model.Shadow(0x40), 0x8002);
  EXPECT_EQ(model.Shadow(0x41), 0xFB);
  EXPECT_EQ(model.Shadow(0x4A), 0x80FD);
}

// The sections that the committed list at word 0x51 names carry CRCs over
// the words that were committed: p+3 and p+7, and p+5 and p+6 because the
// first section is of the extended type. The fixture's three headers hold
// a stale CRC byte; the two sections added here hold the CRC over the
// image's own words, but cover words the device keeps: the firmware
// pointer 0x4A that the authentication moved, and word 0x7F1.
TEST(NicUpdateNvm, TheCommittedSectionsCarryCrcsOverWhatWasCommitted) {
  SampleUpdate sample;
  std::vector<u8>& image = sample.Image;
  const u16 list = BankWord(image, 0x51);
  struct Added {
    u16 Entry;  // of the list
    u16 Section;
    u16 Length;
  };
  const Added added[] = {{static_cast<u16>(list + 5), 0x48, 4}, {static_cast<u16>(list + 11), 0x7EE, 4}};
  const auto words = [](const std::vector<u8>& nvm, u16 section, u16 length) {
    std::vector<u16> values;
    for (u16 index = 0; index < length; index++) {
      values.push_back(BankWord(nvm, static_cast<u16>(section + index)));
    }
    return values;
  };
  for (const Added& section : added) {
    SetNicNvmWord(image, 0, section.Entry, section.Section);
    SetNicNvmWord(image, 0, section.Section, section.Length);
    std::vector<u16> own = words(image, section.Section, section.Length);
    SetNicNvmWord(image, 0, section.Section,
                  static_cast<u16>(NvmSectionCrc(own.data(), section.Length) << 8 | section.Length));
  }
  NicControllerModel model(sample.Device);
  ASSERT_EQ(UpdateNvm(model.Hardware(), image.data(), image.size(), 0), kNicSuccess);
  model.PowerCycle();
  ASSERT_EQ(model.PowerUp().Why, "");
  const std::vector<u8>& flash = model.Flash();
  // The kept words differ from the image's: a header copied from the image
  // would not match them.
  EXPECT_NE(BankWord(flash, 0x4A), BankWord(image, 0x4A));
  EXPECT_NE(BankWord(flash, 0x7F1), BankWord(image, 0x7F1));
  std::vector<u16> sections(std::begin(kNicFixtureSections), std::end(kNicFixtureSections));
  for (const Added& section : added) {
    sections.push_back(section.Section);
  }
  for (u16 section : sections) {
    u16 header = BankWord(flash, section);
    EXPECT_EQ(header & 0xFF, BankWord(image, section) & 0xFF) << section;
    std::vector<u16> committed = words(flash, section, header & 0xFF);
    EXPECT_EQ(header >> 8, NvmSectionCrc(committed.data(), static_cast<u32>(committed.size()))) << section;
  }
}

TEST(NicUpdateNvm, FailuresLeaveTheRunningFirmwareInPlace) {
  struct Case {
    const char* Name;
    NicNvmLayout Device;
    NicNvmLayout Image;
    NicModelOptions Options;
    std::vector<NicFaultRule> Faults;
    NicStatus Expected;
    bool FlashTouched;  // erases or writes happened
  };
  const Case cases[] = {
      {"layouts differ (image large, device small)",
       {.FirmwarePointer = 0xFFFF, .SmallPointer = 0x8002},
       NewImageLayout(),
       {},
       {},
       kNicInvalidArgument,
       false},
      {"no room for the new module",
       {.FlashSize = 0x100000},
       {.FlashSize = 0x100000, .Seed = 2},
       {},
       {},
       kNicNotReady,
       false},
      {"authentication refuses the module",
       {},
       NewImageLayout(),
       {.AuthenticationFails = true},
       {},
       kNicAuthFailed,
       true},
      {"authentication engine not ready",
       {},
       NewImageLayout(),
       {},
       {{0x12108, false, 1, 1, NicFaultKind::Stuck}},
       kNicNotReady,
       false},
      {"commit state not confirmed",
       {},
       NewImageLayout(),
       {},
       {{0x10, false, 1, 0, NicFaultKind::Stuck}},
       kNicNotReady,
       false},
      {"image's place on the shadow banks",
       {.FirmwarePointer = 0x80FD, .FreePointer = 0x8002},
       {.FreePointer = 0x8001, .Version = 0x0200, .Seed = 2},
       {},
       {},
       kNicModuleOverlap,
       false},
      {"module 1 in the way in mode 0",
       {.Module1Pointer = 0x819D},
       NewImageLayout(),
       {.ProgrammingMode = kNicModeSelfManaged},
       {},
       kNicModuleOverlap,
       false},
      {"flash write fails",
       {},
       NewImageLayout(),
       {},
       {{0x1204C, true, 5000, 1, NicFaultKind::DeviceError}},
       kNicDeviceError,
       true},
      {"device busy with a commit of its own",
       {},
       NewImageLayout(),
       {},
       {{0x10, false, 2, 0, NicFaultKind::Stuck}},
       kNicNotReady,
       true},
  };
  for (const Case& test : cases) {
    std::vector<u8> device = BuildNicNvm(test.Device);
    std::vector<u8> image = BuildNicNvm(test.Image);
    NicControllerModel model(device, test.Options);
    model.Faults = test.Faults;
    u32 events = 0;
    model.OnFlashEvent = [&](NicFlashEvent) { events++; };
    EXPECT_EQ(UpdateNvm(model.Hardware(), image.data(), image.size(), 0), test.Expected) << test.Name;
    EXPECT_EQ(events != 0, test.FlashTouched) << test.Name;
    EXPECT_FALSE(model.SoftwareOwns()) << test.Name;
    model.PowerCycle();
    NicPowerUp power = model.PowerUp();
    EXPECT_EQ(power.Why, "") << test.Name;
    EXPECT_TRUE(SameBytes(model.Flash(), 0, device, 0, 8192)) << test.Name;
  }
}

// A write the flash did not take (a byte of the module's second burst
// reads otherwise) is caught by the controller's authentication of the
// module, the one check of the written flash the controller offers: the
// running firmware stays.
TEST(NicUpdateNvm, AModuleTheFlashDidNotTakeIsRefusedByItsAuthentication) {
  SampleUpdate sample;
  NicControllerModel model(sample.Device);
  u32 writes = 0;
  model.OnFlashEvent = [&](NicFlashEvent event) {
    if (event == NicFlashEvent::Write && ++writes == 2) {
      model.Flash()[kNewFirmware + 0x100] = static_cast<u8>(~sample.Image[kOldFirmware + 0x100]);
    }
  };
  EXPECT_EQ(UpdateNvm(model.Hardware(), sample.Image.data(), sample.Image.size(), 0), kNicAuthFailed);
  EXPECT_TRUE(model.Violations().empty()) << model.Violations().front();
  EXPECT_FALSE(model.SoftwareOwns());
  model.PowerCycle();
  NicPowerUp power = model.PowerUp();
  EXPECT_EQ(power.Why, "");
  EXPECT_EQ(power.FirmwareOffset, kOldFirmware);
}

TEST(NicUpdateNvm, TheModuleWriteNeverTouchesTheRunningModuleOrTheBanks) {
  struct Case {
    const char* Name;
    u16 FreeArea;  // the device's word 0x40
    NicStatus Expected;
  };
  const Case cases[] = {{"free area inside the running module", 0x8003, kNicModuleOverlap},
                        {"free area on bank 1", 0x8001, kNicModuleOverlap},
                        {"free area below 0x2000, reaching into the running module", 0x1000, kNicModuleOverlap},
                        {"free area unset", 0xFFFF, kNicDeviceError}};
  std::vector<u8> module(0xFB000, 0x5A);
  for (const Case& test : cases) {
    NicControllerModel model(SampleUpdate::Cached({}));
    model.SetShadow(0x40, test.FreeArea);
    u32 events = 0;
    model.OnFlashEvent = [&](NicFlashEvent) { events++; };
    EXPECT_EQ(WriteModuleAndAuthenticate(model.Hardware(), module.data(), 0xFB000), test.Expected) << test.Name;
    EXPECT_EQ(events, 0u) << test.Name;
  }
}

TEST(NicUpdateNvm, RefusesImagesOutsideOneToTwoMegabytes) {
  SampleUpdate sample;
  for (u64 length : {u64{0xFFFFF}, u64{0x200001}}) {
    NicControllerModel model(sample.Device);
    sample.Image.resize(0x200001, 0xFF);
    EXPECT_EQ(UpdateNvm(model.Hardware(), sample.Image.data(), length, 0), kNicInvalidArgument) << length;
    EXPECT_TRUE(model.WriteLog().empty());
  }
  NicControllerModel model(sample.Device);
  EXPECT_EQ(UpdateNvm(model.Hardware(), nullptr, 0x100000, 0), kNicInvalidArgument);
  EXPECT_EQ(WriteShadowRamImage(model.Hardware(), nullptr, 2048), kNicInvalidArgument);
  EXPECT_EQ(WriteModuleAndAuthenticate(model.Hardware(), nullptr, 16), kNicInvalidArgument);
}

TEST(NicUpdateNvm, AuthenticationThatNeverFinishesTimesOutAfterFiveSeconds) {
  SampleUpdate sample;
  NicControllerModel model(sample.Device);
  // The readiness check and the start's read pass; every poll after them hangs.
  model.Faults = {{0x12108, false, 3, 0, NicFaultKind::Stuck}};
  u64 before = 0;
  model.OnFlashEvent = [&](NicFlashEvent) { before = model.ClockMicroseconds(); };
  EXPECT_EQ(UpdateNvm(model.Hardware(), sample.Image.data(), sample.Image.size(), 0), kNicAuthTimeout);
  EXPECT_EQ(model.ClockMicroseconds() - before, 25u * 200000);
  model.PowerCycle();
  EXPECT_EQ(model.PowerUp().FirmwareOffset, kOldFirmware);
}

TEST(NicUpdateNvm, WithoutACrcListNoSectionIsTouched) {
  std::vector<u8> device = BuildNicNvm({.CrcList = 0xFFFF});
  NicNvmLayout layout = NewImageLayout();
  layout.CrcList = 0xFFFF;
  std::vector<u8> image = BuildNicNvm(layout);
  NicControllerModel model(device);
  ASSERT_EQ(UpdateNvm(model.Hardware(), image.data(), image.size(), 0), kNicSuccess);
  model.PowerCycle();
  EXPECT_EQ(model.PowerUp().FirmwareOffset, kNewFirmware);
  EXPECT_EQ(BankWord(model.Flash(), kNicFixtureSections[0]), BankWord(image, kNicFixtureSections[0]));
}

// A power loss after any erase, write or commit of one update: the flash
// starts either the old firmware with the old NVM or the new firmware with
// the new, the device's own words are kept, and the other bank is never
// touched.
TEST(NicUpdateNvm, EveryPowerLossLeavesAStartableController) {
  SampleUpdate sample;
  NicControllerModel model(sample.Device);
  u32 events[3] = {};
  u32 newStarts = 0;
  std::vector<std::string> failures;
  model.OnFlashEvent = [&](NicFlashEvent event) {
    events[static_cast<int>(event)]++;
    NicPowerUp power = model.PowerUp();
    const std::vector<u8>& flash = model.Flash();
    std::string at = " after event " + std::to_string(events[0] + events[1] + events[2]);
    if (!power.Why.empty()) {
      failures.push_back(power.Why + at);
      return;
    }
    bool isNew = power.FirmwareOffset == kNewFirmware;
    newStarts += isNew ? 1 : 0;
    if (!isNew && (power.FirmwareOffset != kOldFirmware || !SameBytes(flash, 0, sample.Device, 0, 4096))) {
      failures.push_back("neither the old NVM nor the new" + at);
    }
    for (u16 index : kKeptWords) {
      if (power.Word(flash, index) != BankWord(sample.Device, index)) {
        failures.push_back("word " + std::to_string(index) + " changed" + at);
      }
    }
    if (isNew && (power.Word(flash, 0x40) != 0x8002 || power.Word(flash, 0x41) != 0xFB ||
                  power.Word(flash, 0x4A) != 0x80FD || power.Word(flash, 5) != 0x0200)) {
      failures.push_back("new firmware with other pointer words" + at);
    }
    if (!SameBytes(flash, 4096, sample.Device, 4096, 4096)) {
      failures.push_back("inactive bank changed" + at);
    }
  };
  ASSERT_EQ(UpdateNvm(model.Hardware(), sample.Image.data(), sample.Image.size(), 0), kNicSuccess);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  // 0xFB000 bytes: 251 sector erases, 4016 bursts, one commit.
  EXPECT_EQ(events[static_cast<int>(NicFlashEvent::Erase)], 251u);
  EXPECT_EQ(events[static_cast<int>(NicFlashEvent::Write)], 4016u);
  EXPECT_EQ(events[static_cast<int>(NicFlashEvent::Commit)], 1u);
  EXPECT_EQ(newStarts, 1u);
}

}  // namespace KIV_TEST_FILE
