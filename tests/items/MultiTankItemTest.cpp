// The multi-tank item against the simulated machine: two-tank files made by
// the ROM image builder, narrowed by the running firmware's "FIDT" table, by
// "/ATR" and by "/ATR:U" or "/ATR:D", files that are used as one image, and
// damaged files, which are refused without a read past their end.
#include "MultiTank.h"

#include <string.h>

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "ArgList.h"
#include "ArgWords.h"
#include "KovuChannel.h"
#include "RomFile.h"
#include "RomImageBuilder.h"

namespace KIV_TEST_FILE {

// Each tank is one whole 2 MiB ROM, so in a two-tank file tank 1 starts at byte 0x200000;
// ChosenTank divides by this size to tell the tanks apart.
constexpr RomShape kShape = {.RomSize = 2 * 1024 * 1024};
// A GUID other than kDefaultFirmwareGuid, so that a case can keep a matching id while its GUID
// fails to match.
constexpr EFI_GUID kOtherGuid = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

// Builds one tank image of kShape with the given firmware id and GUID; fid set to false leaves out
// the "$FID" record. A failed build is reported with the builder's error text, and whatever data
// the image holds is still returned.
Bytes BuildTank(const std::string& id, const EFI_GUID& guid = kDefaultFirmwareGuid, bool fid = true) {
  RomBuildOptions options;
  options.Rows = RomShapeRows(kShape, 0x10000);
  options.FirmwareId = id;
  options.FirmwareGuid = guid;
  options.Fid = fid;
  RomImage image;
  std::string error;
  EXPECT_TRUE(BuildRomImage(options, &image, &error)) << error;
  return image.Data;
}

// Function-local statics: each tank is built once per process and shared by every test, so the
// references stay valid across cases.
const Bytes& UpTank() {
  static const Bytes tank = BuildTank("TANKUP01");
  return tank;
}
const Bytes& DownTank() {
  static const Bytes tank = BuildTank("TANKDN01");
  return tank;
}
// Up first, then down: tank 0 carries TANKUP01 and tank 1 carries TANKDN01, which every expected
// tank number here relies on.
const Bytes& TwoTankFile() {
  static const Bytes file = BuildMultiTankFile({UpTank(), DownTank()});
  return file;
}

// The running firmware's "FIDT": the ACPI header and a "$FID" record of the
// id and GUID, cut to length bytes when given.
Bytes BuildFidt(const std::string& id, const EFI_GUID& guid = kDefaultFirmwareGuid, size_t length = 0) {
  // Zero-initialised so bytes that are not set stay zero. The id is copied as exactly 8 bytes, so
  // it must have at least 8 characters; every caller passes an 8-character id.
  RomFirmwareIdRecord record = {};
  memcpy(record.Signature, "$FID", 4);
  record.StructVersion = 4;
  record.Size = sizeof record;
  memcpy(record.FirmwareId, id.data(), 8);
  record.FirmwareGuid = guid;
  Bytes body;
  // The record's raw bytes become the table body as they lie in memory.
  const auto* bytes = reinterpret_cast<const u8*>(&record);
  for (size_t i = 0; i < sizeof record; i++) {
    body.push_back(bytes[i]);
  }
  // A nonzero length truncates the table. 36 keeps only the standard ACPI header; 60 ends inside
  // the "$FID" record.
  Bytes table = BuildAcpiTable("FIDT", 1, body);
  if (length != 0) {
    table.resize(length);
  }
  return table;
}

// Chooses which one of the two platform flags ParseAtr sets.
enum class Platform : u8 { Kovu, TwinRom };

class MultiTankItemTest : public FlashMachineTest {
 protected:
  // The start must leave gRomSize at 2 MiB, because ChosenTank and the size checks compare against
  // kShape.RomSize.
  void SetUp() override {
    FlashMachineTest::SetUp();
    StartAndReadTable(Version12Profile(kShape));
    gPrint = CaptureMachineOutput;
    gMachineOutput.clear();
    ASSERT_EQ(gRomSize, kShape.RomSize);
  }

  // Writes the table where the item reads the running firmware's FIDT. Each table case either
  // overwrites it or removes it, so no case inherits the previous one's table.
  void UseFidt(const Bytes& table) { ASSERT_TRUE(WriteMachineFile(Machine, "/sys/firmware/acpi/tables/FIDT", table)); }

  // The item's parse step on the platform over the words; the words left
  // unconsumed.
  std::vector<std::string> ParseAtr(Platform platform, const std::vector<std::string>& words) {
    // Both flags are set on every call, so the platform of an earlier case cannot carry over.
    SetKovuPresent(platform == Platform::Kovu);
    SetTwinRomPlatform(platform == Platform::TwinRom);
    // The item is registered once per test, at the end of the list, so its index is the count
    // before registration. Later calls reuse it and only run Parse again over the new words.
    if (mAtr == nullptr) {
      const u32 at = ListCount(&gQueueItemList);
      EXPECT_EQ(Register_ATR_QueueItem(&gQueueItemList), KIV_SUCCESS);
      QueueItem* const* slot = ListGetAt(&gQueueItemList, at);
      EXPECT_NE(slot, nullptr);
      mAtr = slot != nullptr ? *slot : nullptr;
    }
    mWords.Set(words, "MovraneLnx64-sim");
    EXPECT_EQ(mAtr->Parse(&gArgList, mAtr), KIV_SUCCESS);
    std::vector<std::string> left;
    // Index 0 is the program name and is skipped; only the words the parse left unconsumed are
    // returned.
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      const ArgRecord* record = *ListGetAt(&gArgList, i);
      if (record->Consumed == 0) {
        left.push_back(record->Argv);
      }
    }
    return left;
  }

  // The loaded ROM file, as the pre-flash check hands it to the hook.
  void Load(const Bytes& file) {
    // The copy lives in mFile so the pointers stay valid. File and image both cover the whole
    // copy, which is the state the hook starts from before it narrows them to one tank.
    mFile = file;
    SetRomFileData(mFile.data());
    SetRomFileSize(static_cast<u32>(mFile.size()));
    SetRomImageData(mFile.data());
    SetRomImageSize(static_cast<u32>(mFile.size()));
  }

  // The tank the ROM file and image point at: 0, 1, or -1 for the whole file.
  int ChosenTank() const {
    // The hook narrows the file and the image together, so both must agree. For example, choosing
    // tank 1 leaves data at mFile.data() + 0x200000 with size 0x200000, giving 0x200000 / 0x200000
    // = 1.
    const u8* data = GetRomFileData();
    const u32 size = GetRomFileSize();
    EXPECT_EQ(GetRomImageData(), data);
    EXPECT_EQ(GetRomImageSize(), size);
    if (data == mFile.data() && size == mFile.size()) {
      return -1;
    }
    EXPECT_EQ(size, kShape.RomSize);
    return static_cast<int>((data - mFile.data()) / kShape.RomSize);
  }

  QueueItem* mAtr = nullptr;
  Bytes mFile;

 private:
  ArgWords mWords;
};

// The check line is followed by " done" or " fail", and after done by the chosen tank's "Use"
// line.
constexpr char kCheckLine[] = " Check Bin file is multi tank ROM .........";

TEST_F(MultiTankItemTest, TankIsChosenByFidtAndByTheWords) {
  const struct {
    const char* Name;
    Platform On;
    std::vector<std::string> Words;
    Bytes Fidt;  // empty: the machine has no "FIDT"
    std::vector<std::string> Left;
    KivStatus Status;
    int Tank;
  } cases[] = {
      {"the running firmware's tank",
       Platform::Kovu,
       {"bios.bin"},
       BuildFidt("TANKDN01"),
       {"bios.bin"},
       KIV_SUCCESS,
       1},
      {"the other tank", Platform::Kovu, {"bios.bin", "/atr"}, BuildFidt("TANKDN01"), {"bios.bin"}, KIV_SUCCESS, 0},
      {"ids compare over the firmware's length",
       Platform::Kovu,
       {"bios.bin"},
       BuildFidt("TANKUxxx"),
       {"bios.bin"},
       KIV_SUCCESS,
       0},
      {"another GUID matches no tank",
       Platform::Kovu,
       {"bios.bin"},
       BuildFidt("TANKUP01", kOtherGuid),
       {"bios.bin"},
       KIV_ERR_MULTI_TANK_ROMID,
       -1},
      {"no tank is the running one, so none is the other",
       Platform::Kovu,
       {"bios.bin", "/ATR"},
       BuildFidt("NOTANK01"),
       {"bios.bin"},
       KIV_ERR_MULTI_TANK_ROMID,
       -1},
      {"no FIDT", Platform::Kovu, {"bios.bin"}, {}, {"bios.bin"}, KIV_ERR_MULTI_TANK_ROMID, -1},
      {"FIDT shorter than its record",
       Platform::Kovu,
       {"bios.bin"},
       BuildFidt("TANKUP01", kDefaultFirmwareGuid, 60),
       {"bios.bin"},
       KIV_ERR_MULTI_TANK_ROMID,
       -1},
      {"FIDT of its header only",
       Platform::Kovu,
       {"bios.bin"},
       BuildFidt("TANKUP01", kDefaultFirmwareGuid, 36),
       {"bios.bin"},
       KIV_ERR_MULTI_TANK_ROMID,
       -1},
      {"up without FIDT", Platform::TwinRom, {"bios.bin", "/ATR:U"}, {}, {"bios.bin"}, KIV_SUCCESS, 0},
      {"down over FIDT",
       Platform::TwinRom,
       {"bios.bin", "/atr:d"},
       BuildFidt("TANKUP01"),
       {"bios.bin"},
       KIV_SUCCESS,
       1},
      {"another letter stays unconsumed",
       Platform::TwinRom,
       {"bios.bin", "/ATR:X"},
       BuildFidt("TANKUP01"),
       {"bios.bin", "/ATR:X"},
       KIV_SUCCESS,
       0},
      {"\"/ATR\" is no word of a twin-ROM platform",
       Platform::TwinRom,
       {"bios.bin", "/ATR", "/ATR:UD"},
       {},
       {"bios.bin", "/ATR", "/ATR:UD"},
       KIV_ERR_MULTI_TANK_ROMID,
       -1},
      {"\"/ATR:U\" is no word of a KOVU platform",
       Platform::Kovu,
       {"bios.bin", "/ATR:U"},
       BuildFidt("TANKUP01"),
       {"bios.bin", "/ATR:U"},
       KIV_SUCCESS,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty Fidt means the machine has no table, so the file is removed rather than left over
    // from an earlier case.
    if (c.Fidt.empty()) {
      ASSERT_TRUE(RemoveMachineFile("/sys/firmware/acpi/tables/FIDT"));
    } else {
      UseFidt(c.Fidt);
    }
    EXPECT_EQ(ParseAtr(c.On, c.Words), c.Left);
    // The parse step installs SelectTankImage as the hook; the hook only runs after Load has
    // handed it the file.
    ASSERT_EQ(GetTankSelectHook(), SelectTankImage);
    Load(TwoTankFile());
    gMachineOutput.clear();
    EXPECT_EQ(GetTankSelectHook()(), c.Status);
    EXPECT_EQ(ChosenTank(), c.Tank);
    // The two-tank file itself is always accepted here ("done"); failures in this table come only
    // from choosing a tank, so the "Use" line appears only when a tank was chosen.
    std::string printed = std::string(kCheckLine) + " done\n";
    if (c.Tank >= 0) {
      printed += c.Tank == 0 ? " Use <<TANKUP01>> ROM to Flash.\n" : " Use <<TANKDN01>> ROM to Flash.\n";
    }
    EXPECT_EQ(gMachineOutput, printed);
  }
}

// Neither platform: no hook, and the item takes no word.
TEST_F(MultiTankItemTest, OtherPlatformsInstallNoHook) {
  // With neither KOVU nor twin-ROM set, the item must neither select itself nor install the hook.
  SetKovuPresent(false);
  SetTwinRomPlatform(false);
  const u32 at = ListCount(&gQueueItemList);
  ASSERT_EQ(Register_ATR_QueueItem(&gQueueItemList), KIV_SUCCESS);
  QueueItem* const* slot = ListGetAt(&gQueueItemList, at);
  ASSERT_NE(slot, nullptr);
  QueueItem* item = *slot;
  ASSERT_EQ(item->Parse(&gArgList, item), KIV_SUCCESS);
  EXPECT_EQ(item->Selected, 0);
  EXPECT_EQ(GetTankSelectHook(), nullptr);
}

// Writes the value little-endian into a copy at the offset; for example, 1 becomes bytes 01 00 00
// 00.
Bytes WithU32(Bytes file, size_t at, u32 value) {
  for (int i = 0; i < 4; i++) {
    file[at + i] = static_cast<u8>(value >> (8 * i));
  }
  return file;
}

// Keeps only the first size bytes, so the buffer ends exactly where the damaged file ends.
Bytes Cut(const Bytes& file, size_t size) {
  return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
}

// Files the hook passes on unchanged, and damaged two-tank files, which it
// refuses. The files are copied into buffers of their exact size, so that
// AddressSanitizer sees any read past their end.
TEST_F(MultiTankItemTest, DamagedFilesAreRefusedAndOthersPassUnchanged) {
  const size_t rom = kShape.RomSize;
  // Offsets in the good 4 MiB file: the header, its TankCount field, and the end of the header,
  // where the first tank's size lies at sizes and the second's at sizes + 4.
  const size_t header = MultiTankHeaderOffset(2 * rom);
  const size_t count = header + offsetof(MultiTankHeader, TankCount);
  const size_t sizes = header + sizeof(MultiTankHeader);
  const Bytes& good = TwoTankFile();
  const struct {
    const char* Name;
    Bytes File;
    KivStatus Status;
    const char* Printed;  // behind the check line; null: no check line
    int Tank;
  } cases[] = {
      {"one image", UpTank(), KIV_SUCCESS, nullptr, -1},
      {"larger, without a header", Cut(good, header), KIV_SUCCESS, nullptr, -1},
      {"header off the 2048 grid", Bytes(good.begin() + 1, good.end()), KIV_SUCCESS, nullptr, -1},
      {"one tank announced", WithU32(good, count, 1), KIV_SUCCESS, " fail\n", -1},
      {"no tank announced", WithU32(good, count, 0), KIV_SUCCESS, " fail\n", -1},
      {"header cut inside its count", Cut(good, count + 2), KIV_ERR_MULTI_TANK_ROMID, " fail\n", -1},
      {"header cut before the second size", Cut(good, sizes + 4), KIV_ERR_MULTI_TANK_ROMID, " fail\n", -1},
      {"a tank smaller than the ROM", WithU32(good, sizes + 4, static_cast<u32>(rom / 2)), KIV_ERR_MULTI_TANK_ROMID,
       " fail\n", -1},
      {"a tank larger than the ROM", WithU32(good, sizes, static_cast<u32>(rom * 2)), KIV_ERR_MULTI_TANK_ROMID,
       " fail\n", -1},
      {"the second tank leaves the file", BuildMultiTankFile({UpTank(), Cut(DownTank(), rom / 2)}),
       KIV_ERR_MULTI_TANK_ROMID, " fail\n", -1},
      {"announced sizes the file does not hold",
       WithU32(BuildMultiTankFile({UpTank(), Cut(DownTank(), rom / 2)}), MultiTankHeaderOffset(rom + rom / 2) + 28,
               static_cast<u32>(rom)),
       KIV_ERR_MULTI_TANK_ROMID, " fail\n", -1},
      {"a tank without \"$FID\"", BuildMultiTankFile({UpTank(), BuildTank("TANKDN01", kDefaultFirmwareGuid, false)}),
       KIV_ERR_MULTI_TANK_ROMID, " fail\n", -1},
      {"both tanks alike", BuildMultiTankFile({UpTank(), UpTank()}), KIV_ERR_MULTI_TANK_SAME_ROMID, " fail\n", -1},
      {"same id, other GUID", BuildMultiTankFile({UpTank(), BuildTank("TANKUP01", kOtherGuid)}), KIV_SUCCESS,
       " done\n Use <<TANKUP01>> ROM to Flash.\n", 0},
      {"more tanks announced than carried: the first two count", WithU32(good, count, 0xFFFFFFFF), KIV_SUCCESS,
       " done\n Use <<TANKUP01>> ROM to Flash.\n", 0},
  };
  // The running firmware names TANKUP01, so every file that passes the checks ends on tank 0.
  UseFidt(BuildFidt("TANKUP01"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Runs the parse again on a KOVU platform without "/ATR", so the running firmware's tank is
    // the one asked for.
    ParseAtr(Platform::Kovu, {"bios.bin"});
    Load(c.File);
    gMachineOutput.clear();
    EXPECT_EQ(SelectTankImage(), c.Status);
    EXPECT_EQ(ChosenTank(), c.Tank);
    // A null Printed means the hook did not treat the file as multi-tank and printed nothing,
    // leaving the whole file in use.
    EXPECT_EQ(gMachineOutput, c.Printed == nullptr ? "" : std::string(kCheckLine) + c.Printed);
  }
}

// What the check records of each tank, and where the header is found.
TEST_F(MultiTankItemTest, TankTableOfAGoodFile) {
  const Bytes& file = TwoTankFile();
  u32 header = 0;
  // For the 4 MiB file, the header is found at the offset MultiTankHeaderOffset gives for twice
  // the ROM size.
  ASSERT_TRUE(FindTankHeader(file.data(), static_cast<u32>(file.size()), &header));
  EXPECT_EQ(header, MultiTankHeaderOffset(2ull * kShape.RomSize));
  bool multiTank = false;
  // The check fills the tank rows that GetTankRow reads afterwards, so it must run first.
  ASSERT_EQ(CheckMultiTankImage(file.data(), static_cast<u32>(file.size()), &multiTank), KIV_SUCCESS);
  EXPECT_TRUE(multiTank);
  // Tank t starts at t * 0x200000 and is one ROM long; its FidOffset is counted from the tank's
  // start and points at its "$FID" record.
  for (u32 t = 0; t < kTankRows; t++) {
    SCOPED_TRACE(t);
    const TankRow* row = GetTankRow(t);
    EXPECT_STREQ(row->FirmwareId, t == 0 ? "TANKUP01" : "TANKDN01");
    EXPECT_EQ(memcmp(&row->FirmwareGuid, &kDefaultFirmwareGuid, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(row->Offset, t * kShape.RomSize);
    EXPECT_EQ(row->Size, kShape.RomSize);
    EXPECT_EQ(memcmp(file.data() + row->Offset + row->FidOffset, "$FID", 4), 0);
  }
}

}  // namespace
