// Platform mode detection: the KTNV field walk over DSDTs that iasl compiled
// (and a few byte strings iasl never emits), the interface values read from
// the KTNV data, Tallow mode from either source, the BIMC and VRZK markers
// and the platform-capability item.
#include <gtest/gtest.h>

#include <string>

#include "../../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "FakePlatform.h"
#include "ItemRecord.h"
#include "ModuleIds.h"
#include "OptionState.h"
#include "PlatformMode.h"
#include "RomFile.h"
#include "TallowMachine.h"
#include "TallowNvs.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

Bytes Aml(const std::string& name) {
  const std::string text = ReadFileText(std::string(KIV_TEST_AML_DIR) + "/" + name + ".aml");
  EXPECT_FALSE(text.empty()) << name;
  return Bytes(text.begin(), text.end());
}

// OperationRegion (KTNV, SystemMemory, 0x7B000000, length), then the Field
// opcode with a package length of lengthBytes bytes, its name and flags, and
// the list.
Bytes HandMadeRegion(const Bytes& list, u16 length = 0x100, u32 lengthBytes = 1) {
  Bytes aml = {0x5B,
               0x80,
               'K',
               'T',
               'N',
               'V',
               0x00,
               0x0C,
               0x00,
               0x00,
               0x00,
               0x7B,
               0x0B,
               static_cast<u8>(length),
               static_cast<u8>(length >> 8),
               0x5B,
               0x81};
  const u32 size = static_cast<u32>(list.size() + 5 + lengthBytes);
  // One byte holds six bits of the length; more bytes hold four in the lead.
  aml.push_back(static_cast<u8>(lengthBytes == 1 ? size & 0x3F : ((lengthBytes - 1) << 6) | (size & 0x0F)));
  for (u32 i = 1; i < lengthBytes; i++) {
    aml.push_back(static_cast<u8>(size >> (4 + 8 * (i - 1))));
  }
  for (const u8 byte : Bytes{'K', 'T', 'N', 'V', 0x01}) {
    aml.push_back(byte);
  }
  for (const u8 byte : list) {
    aml.push_back(byte);
  }
  return aml;
}

const Bytes kNamedFields = {'K', 'T', 'M', 'A', 0x40, 0x04, 'K', 'T', 'M', 'S', 0x08, 'K', 'T', 'I', 'A', 0x10};

Bytes Prefixed(const Bytes& head, const Bytes& tail) {
  Bytes all = head;
  for (const u8 byte : tail) {
    all.push_back(byte);
  }
  return all;
}

TEST(TallowFieldWalk, FindsTheFieldsAsTheRegionLaysThemOut) {
  constexpr u64 kBase = 0x7B000000;
  const Bytes region = HandMadeRegion(kNamedFields);
  const struct {
    const char* Name;
    Bytes Dsdt;
    bool Found;
    u64 Ktma;
    u8 Fields;  // TALLOW_FIELD_* found
  } cases[] = {
      {"tallow-full", Aml("tallow-full"), true, kBase, 0x3F},
      {"tallow-no-ktfw-ktts", Aml("tallow-no-ktfw-ktts"), true, kBase, 0x0F},
      {"tallow-reserved-first", Aml("tallow-reserved-first"), true, kBase + 8, 0x3F},
      // A "KTNV" text before the region is passed over; the reserved
      // field's length and the Field's own take two bytes each.
      {"tallow-long-list", Aml("tallow-long-list"), true, kBase + 0x80, 0x3F},
      {"tallow-ktma-ffff0000", Aml("tallow-ktma-ffff0000"), true, 0xFFFF0000, 0x3F},
      {"tallow-no-field", Aml("tallow-no-field"), false, 0, 0},
      {"markers-none", Aml("markers-none"), false, 0, 0},
      // A field length in two bytes where one would do: 0x21 bits move the
      // fields after it on by 4 bytes.
      {"two-byte field length", HandMadeRegion(Prefixed({'P', 'A', 'D', '0', 0x41, 0x02}, kNamedFields)), true,
       kBase + 4, 0x07},
      // Lengths are summed in bits: fields shorter than a byte move the
      // ones after them once they add up to one.
      {"bit fields", HandMadeRegion(Prefixed({'B', 'I', 'T', '0', 0x03, 0x00, 0x04}, kNamedFields)), true, kBase, 0x07},
      {"bit fields making a byte", HandMadeRegion(Prefixed({'B', 'I', 'T', '0', 0x03, 0x00, 0x05}, kNamedFields)), true,
       kBase + 1, 0x07},
      // Bytes after the Field's end are no fields of it, whatever they
      // look like.
      {"bytes after the Field",
       Prefixed(HandMadeRegion({'K', 'T', 'M', 'A', 0x40, 0x04}), Bytes(kNamedFields.begin() + 6, kNamedFields.end())),
       true, kBase, 0x01},
      // A Field whose own length takes three bytes.
      {"three-byte Field length", HandMadeRegion(kNamedFields, 0x100, 3), true, kBase, 0x07},
      // The walk stops at the region's length ...
      {"region of 8 bytes", HandMadeRegion(kNamedFields, 8), true, kBase, 0x01},
      // ... and at the table's end.
      {"list cut short", Bytes(region.begin(), region.end() - 6), true, kBase, 0x03},
      {"region cut short", Bytes(region.begin(), region.begin() + 14), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TallowNvsFields fields;
    ASSERT_EQ(FindTallowNvsFields(ByteReader(c.Dsdt.data(), c.Dsdt.size()), &fields), c.Found);
    EXPECT_EQ(fields.Found, c.Fields);
    EXPECT_EQ(fields.Address[0], c.Ktma);
    if ((c.Fields & TALLOW_FIELD_KTTS) != 0) {
      EXPECT_EQ(fields.Address[1], c.Ktma + 8);
      EXPECT_EQ(fields.Address[2], c.Ktma + 9);
      EXPECT_EQ(fields.Address[3], c.Ktma + 13);
      EXPECT_EQ(fields.Address[4], c.Ktma + 19);
      EXPECT_EQ(fields.Address[5], c.Ktma + 20);
    }
  }
}

TEST(PlatformMarkers, EachMarkerSetsItsFlags) {
  const struct {
    const char* Name;
    const char* Flags;  // 2x2, OVT fault-tolerant, OVT normal, eMMC, runtime flash unavailable
  } cases[] = {
      {"markers-none", "00000"},  {"markers-bimc", "10000"},  {"markers-vrzk0", "00100"}, {"markers-vrzk1", "01000"},
      {"markers-vrzk2", "00111"}, {"markers-vrzk3", "01011"}, {"markers-both", "11111"},  {"tallow-full", "00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePlatform platform;
    FakePlatformScope scope(&platform);
    const Bytes dsdt = Aml(c.Name);
    ScanPlatformMarkers(ByteReader(dsdt.data(), dsdt.size()));
    const std::string flags = {static_cast<char>('0' + IsTwoPlusTwoPlatform()),
                               static_cast<char>('0' + IsOvtFaultTolerantMode()),
                               static_cast<char>('0' + IsOvtNormalMode()), static_cast<char>('0' + IsEmmcPlatform()),
                               static_cast<char>('0' + IsRuntimeFlashUnavailable())};
    EXPECT_EQ(flags, c.Flags);
  }
  // A marker at the table's very end has no mode byte to read.
  FakePlatform platform;
  FakePlatformScope scope(&platform);
  const Bytes cut = {'x', 'V', 'R', 'Z', 'K'};
  ScanPlatformMarkers(ByteReader(cut.data(), cut.size()));
  EXPECT_EQ(IsOvtNormalMode(), 0);
}

TEST(TallowInformation, QualifiesWithALevelAboveTwoAndTheFlag) {
  const struct {
    u8 Flag;
    u16 Level;
    bool Qualifies;
  } cases[] = {{1, 3, true}, {1, 2, false}, {0, 3, false}, {0xFF, 0xFFFF, true}, {0, 0, false}};
  for (const auto& c : cases) {
    const u8 answer[4] = {0, c.Flag, static_cast<u8>(c.Level), static_cast<u8>(c.Level >> 8)};
    EXPECT_EQ(TallowInfoQualifies(ByteReader(answer, sizeof answer)), c.Qualifies) << int{c.Flag} << " " << c.Level;
  }
  const u8 shortAnswer[3] = {0, 1, 3};
  EXPECT_FALSE(TallowInfoQualifies(ByteReader(shortAnswer, sizeof shortAnswer)));
}

class PlatformModeTest : public FlashMachineTest {
 protected:
  // The machine with a DSDT (none for an empty name), the KTNV data of the
  // profile at 0x7B000000 and the firmware's Tallow information answer.
  void Platform(const std::string& dsdt, const TallowProfile& profile, const char* info) {
    ForgetProgramState();
    Prepare(Version12Profile(), {{"tallow-info", info}});
    if (dsdt.empty()) {
      ASSERT_TRUE(RemoveMachineFile("/sys/firmware/acpi/tables/DSDT"));
    } else {
      ASSERT_TRUE(WriteMachineFile(Machine, "/sys/firmware/acpi/tables/DSDT", Aml(dsdt), 0444));
    }
    ASSERT_TRUE(WritePhysicalMemory(Machine, profile.NvsAddress, BuildTallowNvsData(profile)));
    Open();
  }
};

TEST_F(PlatformModeTest, TallowModeComesFromTheDescriptionOrTheFirmwaresAnswer) {
  TallowProfile full;
  TallowProfile noAddress;
  noAddress.MemoryAddress = 0;
  TallowProfile older;
  older.Ktfw = false;
  older.Ktts = false;
  TallowProfile olderNoAddress = older;
  olderNoAddress.MemoryAddress = 0;
  const struct {
    const char* Dsdt;
    TallowProfile Profile;
    const char* Info;
    KivStatus Status;
    TallowNvsInfo Values;
    u8 Tallow;
  } cases[] = {
      {"tallow-full", full, "off", KIV_SUCCESS, {0x70000000, 16, 0x820, 0, 1, 2}, 1},
      {"tallow-no-ktfw-ktts", older, "off", KIV_SUCCESS, {0x70000000, 16, 0x820, 0, 0, 0}, 1},
      // Address 0 is refused only without a KTFW field.
      {"tallow-full", noAddress, "off", KIV_SUCCESS, {0, 16, 0x820, 0, 1, 2}, 1},
      {"tallow-no-ktfw-ktts", olderNoAddress, "off", KIV_ERR_UNDEFINED, {0, 16, 0x820, 0, 0, 0}, 0},
      {"tallow-ktma-ffff0000", full, "off", KIV_ERR_UNDEFINED, {}, 0},
      {"tallow-no-field", full, "off", KIV_ERR_UNDEFINED, {}, 0},
      {"markers-none", full, "off", KIV_ERR_UNDEFINED, {}, 0},
      {"", full, "off", KIV_ERR_UNDEFINED, {}, 0},
      // Either source suffices.
      {"markers-none", full, "on", KIV_ERR_UNDEFINED, {}, 1},
      {"tallow-full", full, "refuse", KIV_SUCCESS, {0x70000000, 16, 0x820, 0, 1, 2}, 1},
      {"", full, "unanswered", KIV_ERR_UNDEFINED, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Dsdt) + " " + c.Info + " address " + std::to_string(c.Profile.MemoryAddress));
    Platform(c.Dsdt, c.Profile, c.Info);
    TallowNvsInfo info = {};
    ASSERT_EQ(ProbeTallowNvsInfo(&info), c.Status);
    EXPECT_EQ(info.Address, c.Values.Address);
    EXPECT_EQ(info.SizeMb, c.Values.SizeMb);
    EXPECT_EQ(info.IoTrapPort, c.Values.IoTrapPort);
    EXPECT_EQ(info.RecoveryAddress, c.Values.RecoveryAddress);
    EXPECT_EQ(info.KtfwValue, c.Values.KtfwValue);
    EXPECT_EQ(info.KttsValue, c.Values.KttsValue);
    SetTallowMode(1 - c.Tallow);
    DetectTallowMode();
    EXPECT_EQ(IsTallowMode(), c.Tallow);
  }
}

TEST_F(PlatformModeTest, TheRunsReadingNotesAMissingKtfwField) {
  TallowProfile older;
  older.Ktfw = false;
  Platform("tallow-no-ktfw-ktts", older, "off");
  ASSERT_EQ(ReadTallowNvsInfo(), KIV_SUCCESS);
  EXPECT_EQ(gTallowKtfwMissing, 1);
  EXPECT_EQ(gTallowNvs.IoTrapPort, 0x820u);
  Platform("tallow-full", TallowProfile{}, "off");
  ASSERT_EQ(ReadTallowNvsInfo(), KIV_SUCCESS);
  EXPECT_EQ(gTallowKtfwMissing, 0);
  EXPECT_EQ(gTallowNvs.KtfwValue, 1u);
}

// The platform-capability item on a two-plus-two platform: its parse step
// finds the marker, its execute step turns runtime flashing and the
// firmware-id comparison off.
TEST_F(PlatformModeTest, TheCapabilityItemAppliesTheTwoPlusTwoSettings) {
  for (const bool twoPlusTwo : {true, false}) {
    SCOPED_TRACE(twoPlusTwo);
    Platform(twoPlusTwo ? "markers-bimc" : "markers-none", TallowProfile{}, "off");
    gMachineOutput.clear();
    gPrint = CaptureMachineOutput;
    SetRomIdCheck(1);
    SetTwoPlusTwoPlatform(1);
    QueueItem item = ItemRecord(Id_ATC, 0x04, kAtcItem, 0);
    QueueItemList queue;
    ASSERT_EQ(PushQueueItem(&queue, &item), KIV_SUCCESS);
    ASSERT_EQ(item.Parse(&gArgList, &item), KIV_SUCCESS);
    EXPECT_EQ(item.Selected, 1);
    EXPECT_EQ(IsTwoPlusTwoPlatform(), twoPlusTwo ? 1 : 0);
    ASSERT_EQ(item.Execute(&queue, 0), KIV_SUCCESS);
    EXPECT_EQ(gMachineOutput, twoPlusTwo ? " 2X2 Mode Enable.\n" : "");
    EXPECT_EQ(IsRuntimeFlashUnavailable(), twoPlusTwo ? 1 : 0);
    EXPECT_EQ(GetRomIdCheck(), twoPlusTwo ? 0 : 1);
    ListClear(&queue);
  }
}

}  // namespace KIV_TEST_FILE
