// The Tallow image file: the header, the checksum, the module table and its
// lines, the packages, the regions and option words of the firmware rows,
// the platform's module order and skip lists, and the plain firmware image.
// Damaged files are refused without a read outside them (the sanitizer tree
// watches the file hub's exact buffers).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../ItemMachineTest.h"
#include "ArgWords.h"
#include "FakePlatform.h"
#include "ModuleIds.h"
#include "FileHub.h"
#include "FlashEngine.h"
#include "FlashIfc.h"
#include "TallowImage.h"
#include "TallowImageBuilder.h"
#include "TallowMachine.h"
#include "TallowOptions.h"

namespace KIV_TEST_FILE {

TallowPackageSpec Package(size_t size, uint8_t fill) { return {.Data = Bytes(size, fill)}; }

TallowModuleSpec Module(uint8_t type, const std::string& name, std::vector<TallowPackageSpec> packages) {
  return {.Type = type, .Name = name, .Description = name + " update", .Packages = std::move(packages)};
}

// Two small firmware modules, an EC module and an optional firmware module.
TallowImageSpec SmallImage() {
  TallowImageSpec spec;
  spec.Modules = {Module(1, "BIOS", {Package(0x100, 0x11), Package(0x80, 0x12)}),
                  Module(2, "ec", {Package(0x40, 0x21)}), Module(1, "NVS", {Package(0x30, 0x31)}),
                  Module(9, "OPT", {Package(0x20, 0x91)})};
  return spec;
}

void PutU32(Bytes& bytes, size_t at, uint32_t value) { memcpy(bytes.data() + at, &value, sizeof value); }

class TallowImageTest : public ::testing::Test {
 protected:
  void SetUp() override { InitFileHub(); }
  // A case of a table starts from what a new run holds, its output captured.
  static void StartCase() {
    ResetCoreState();
    InstallCapturePrint();
    InitFileHub();
  }

  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
};

TEST_F(TallowImageTest, ModuleLinesAreReadAsTheTableWritesThem) {
  struct Case {
    const char* Line;
    bool Good;
    u8 Type;
    const char* Name;
    u16 Count;
    const char* Description;
  };
  const std::string name31(31, 'n');
  const std::string name32(32, 'n');
  const std::string long254 = "1 A 1 ;" + std::string(247, 'd');
  const std::string long255 = long254 + "d";
  const std::string upper31(31, 'N');
  const std::string line31 = "1 " + name31 + " 2 ;x";
  const std::string line32 = "1 " + name32 + " 2 ;x";
  const Case cases[] = {
      {"1 BIOS 2 ;Main block\r", true, 1, "BIOS", 2, "Main block"},
      {"0  qz   3   ;QZ firmware", true, 0, "QZ", 3, "QZ firmware"},
      // The count must be followed by a blank before the ";".
      {"1 bios 2;Main", true, 1, "BIOS", 0, "Main"},
      // A later ";" starts the description afresh.
      {"9 opt 1 ;first;second", true, 9, "OPT", 1, "second"},
      {"2 EC 1 ;", true, 2, "EC", 1, ""},
      {line31.c_str(), true, 1, upper31.c_str(), 2, "x"},
      {line32.c_str(), false, 0, "", 0, ""},
      {long254.c_str(), true, 1, "A", 1, nullptr},
      {long255.c_str(), false, 0, "", 0, ""},
      // Numbers that do not fit their fields are refused, not wrapped.
      {"1 MAIN 65535 ;x", true, 1, "MAIN", 65535, "x"},
      {"1 MAIN 65536 ;x", false, 0, "", 0, ""},
      {"1 MAIN 4294967297 ;x", false, 0, "", 0, ""},
      {"1 MAIN -1 ;x", false, 0, "", 0, ""},
      {"255 X 1 ;x", true, 255, "X", 1, "x"},
      {"257 X 1 ;x", false, 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    TallowModuleRow row = {};
    const bool good = ParseTallowModuleLine(c.Line, static_cast<u32>(strlen(c.Line)), &row);
    ASSERT_EQ(good, c.Good);
    if (!good) {
      continue;
    }
    EXPECT_EQ(row.Type, c.Type);
    EXPECT_EQ(std::string(row.Name), std::string(c.Name));
    EXPECT_EQ(row.Count, c.Count);
    if (c.Description != nullptr) {
      EXPECT_STREQ(row.Description, c.Description);
    } else {
      EXPECT_EQ(strlen(row.Description), 247u);
    }
  }
}

// The example of the format: two firmware rows whose packages carry 0x200000
// and 0x600000 data bytes, over blocks of type 0 at 0 and type 1 at 0x200000.
TEST_F(TallowImageTest, FirmwareRowsTakeTheirRegionsAndWordsFromTheBlockTable) {
  TallowImageSpec spec;
  spec.Certified = false;
  spec.Modules = {Module(1, "BOOT", {Package(0x200000, 0xB0)}), Module(2, "EC", {Package(0x10, 0xEC)}),
                  Module(1, "MAIN", {Package(0x200000, 0xA0), Package(0x400000, 0xA1)})};
  const Bytes file = BuildTallowImage(spec);
  const ByteReader reader(file.data(), file.size());
  TallowImageHeader header;
  ASSERT_TRUE(ReadTallowImageHeader(reader, &header));
  ASSERT_TRUE(CheckTallowTable(reader, header));
  TallowModuleRow* rows = nullptr;
  u32 rowCount = 0;
  ASSERT_TRUE(ParseTallowModuleTable(reader, header.TableEnd, &rows, &rowCount));
  ASSERT_EQ(rowCount, 3u);
  EXPECT_EQ(rows[2].FirstPackage, 2);
  TallowPackageEntry entries[4];
  ASSERT_TRUE(WalkTallowPackages(reader, header.TableEnd, 4, entries));
  EXPECT_EQ(entries[0].Offset, header.TableEnd);
  EXPECT_EQ(entries[0].BodySize, 48u + 0x200000);
  EXPECT_EQ(entries[0].CertificateOffset, entries[0].Offset + entries[0].BodySize);
  EXPECT_EQ(entries[1].Offset, entries[0].Offset + entries[0].TotalSize);
  EXPECT_EQ(entries[3].Offset + entries[3].TotalSize, file.size());
  ASSERT_TRUE(MapTallowRowRegions(reader, entries, rows, rowCount));
  EXPECT_EQ(rows[0].RegionStart, 0u);
  EXPECT_EQ(rows[0].RegionSize, 0x200000u);
  EXPECT_EQ(rows[1].RegionSize, 0u);
  EXPECT_EQ(rows[2].RegionStart, 0x200000u);
  EXPECT_EQ(rows[2].RegionSize, 0x600000u);
  const BlockInfo blocks[] = {{0, 0x200000, 0}, {0x200000, 0x10000, 1}, {0x210000, 0x10000, 2}};
  AssignTallowRowWords(blocks, 3, rows, rowCount);
  EXPECT_STREQ(rows[0].OptionWord, "/B");
  EXPECT_STREQ(rows[1].OptionWord, "EC");
  EXPECT_STREQ(rows[2].OptionWord, "/P");
  EXPECT_EQ(rows[2].BlockType, 1);

  u32 size = 0;
  u8* image = ConcatTallowFirmwareData(reader, entries, rows, rowCount, &size);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(size, 0x800010u);
  EXPECT_EQ(image[0], 0xB0);
  EXPECT_EQ(image[0x200000], 0xEC);
  EXPECT_EQ(image[0x200010], 0xA0);
  EXPECT_EQ(image[size - 1], 0xA1);
  MemFree(image);
  MemFree(rows);
}

TEST_F(TallowImageTest, BlockTypesGiveTheirWords) {
  const struct {
    u8 Type;
    const char* Word;
  } cases[] = {{0, "/B"}, {4, "/B"}, {1, "/P"}, {5, "/P"}, {2, "/N"}, {6, "/N"}, {0x80, "/K"}, {0x4A, "/OA"}, {3, ""}};
  for (const auto& c : cases) {
    TallowModuleRow row = {.Type = 1, .RegionSize = 0x1000};
    const BlockInfo block = {0, 0x1000, c.Type};
    AssignTallowRowWords(&block, 1, &row, 1);
    EXPECT_STREQ(row.OptionWord, c.Word) << int{c.Type};
  }
  // A block that fits no region leaves the search where it was; once a row
  // took a block, later blocks match only later rows, so the block at 0
  // comes too late for the first row, which keeps type 0.
  TallowModuleRow rows[2] = {{.Type = 1, .RegionStart = 0, .RegionSize = 0x2000},
                             {.Type = 1, .RegionStart = 0x2000, .RegionSize = 0x2000}};
  const BlockInfo blocks[] = {{0x1000, 0x2000, 5}, {0x2000, 0x1000, 2}, {0x0, 0x1000, 1}};
  AssignTallowRowWords(blocks, 3, rows, 2);
  EXPECT_STREQ(rows[0].OptionWord, "/B");
  EXPECT_EQ(rows[0].BlockType, 0);
  EXPECT_STREQ(rows[1].OptionWord, "/N");
}

// Every file as the run loads it, with what the header check and the table
// load answer.
TEST_F(TallowImageTest, DamagedFilesAreRefusedWithoutAReadOutsideThem) {
  const std::string directory = MakeTempDirectory("kiv-tallow");
  ASSERT_NE(directory, "");
  const Bytes good = BuildTallowImage(SmallImage());
  const u32 tableEnd = static_cast<u32>(16 + TallowTableText(SmallImage()).size());
  const auto changed = [&good](auto change) {
    Bytes file = good;
    change(file);
    return file;
  };
  const auto faulty = [](TallowImageFault fault) {
    TallowImageSpec spec = SmallImage();
    spec.Fault = fault;
    return BuildTallowImage(spec);
  };
  const auto withLine = [](const std::string& line) {
    TallowImageSpec spec = SmallImage();
    spec.Modules[1].Line = line;
    return BuildTallowImage(spec);
  };
  struct Case {
    const char* Name;
    Bytes File;
    bool Tallow;   // CheckTallowImageHeader answers the file's TableEnd, else 0
    u32 Packages;  // LoadTallowModuleTable
  };
  const Case cases[] = {
      {"good", good, true, 5},
      {"eighth signature character differs", changed([](Bytes& f) { f[15] = 'X'; }), true, 5},
      {"seventh signature character differs", changed([](Bytes& f) { f[14] = 'X'; }), false, 0},
      {"TableEnd 0", changed([](Bytes& f) { PutU32(f, 0, 0); }), false, 0},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 15), false, 0},
      {"header alone", Bytes(good.begin(), good.begin() + 16), true, 0},
      {"TableEnd inside the header", faulty(TallowImageFault::ShortTable), true, 0},
      {"TableEnd past the file", changed([](Bytes& f) { PutU32(f, 0, static_cast<uint32_t>(f.size() + 1)); }), true, 0},
      {"bad checksum", faulty(TallowImageFault::BadChecksum), true, 0},
      {"title only", faulty(TallowImageFault::TitleOnly), true, 0},
      {"package past the end", faulty(TallowImageFault::PackagePastEnd), true, 0},
      {"cut inside the last certificate", Bytes(good.begin(), good.end() - 1), true, 0},
      // Script and data sizes whose sum wraps in 32 bits.
      {"sizes that wrap", changed([tableEnd](Bytes& f) {
         PutU32(f, tableEnd + 28, 0xFFFFFFF0u);
         PutU32(f, tableEnd + 32, 0x20);
       }),
       true, 0},
      {"name longer than its field", withLine("2 " + std::string(32, 'E') + " 1 ;x"), true, 0},
      {"line longer than its field", withLine("2 EC 1 ;" + std::string(250, 'x')), true, 0},
      {"line as long as its field", withLine("2 EC 1 ;" + std::string(246, 'x')), true, 5},
      // The counts must cover the file's packages exactly: the table and
      // its checksum are not signed.
      {"a byte behind the last package", changed([](Bytes& f) { f.push_back(0); }), true, 0},
      {"a count one short", withLine("2 EC 0 ;x"), true, 0},
      {"a count that wraps to 0 in its field", withLine("2 EC 65536 ;x"), true, 0},
      {"a type that wraps in its field", withLine("258 EC 1 ;x"), true, 0},
      {"a NUL in the table", withLine(std::string("2 EC 1 ;x\0", 10)), true, 0},
      {"a package that begins as its own answer", changed([tableEnd](Bytes& f) {
         const size_t second = tableEnd + 48 + 0x100 + 524;
         f[second] = 0;
         f[second + 1] = 0;
       }),
       true, 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = directory + "/image.bin";
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(c.File.data(), 1, c.File.size(), out), c.File.size());
    fclose(out);
    StartCase();
    gTallowImage.ImageName = path.c_str();
    TallowImageHeader header = {};
    uint32_t fileTableEnd = 0;
    memcpy(&fileTableEnd, c.File.data(), std::min<size_t>(c.File.size(), 4));
    const u32 expectedEnd = c.Tallow ? fileTableEnd : 0;
    ASSERT_EQ(CheckTallowImageHeader(&header), expectedEnd);
    if (expectedEnd == 0) {
      continue;
    }
    EXPECT_EQ(LoadTallowModuleTable(expectedEnd), c.Packages);
    EXPECT_EQ(gTallowImage.Rows != nullptr, c.Packages != 0);
  }
  RemoveTree(directory);
}

TEST_F(TallowImageTest, TheLoadedTableKeepsRowsPackagesAndOptions) {
  const std::string directory = MakeTempDirectory("kiv-tallow");
  const std::string path = directory + "/image.bin";
  const Bytes file = BuildTallowImage(SmallImage());
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(fwrite(file.data(), 1, file.size(), out), file.size());
  fclose(out);
  gTallowImage.ImageName = path.c_str();
  TallowImageHeader header = {};
  const u32 tableEnd = CheckTallowImageHeader(&header);
  ASSERT_EQ(LoadTallowModuleTable(tableEnd), 5u);
  ASSERT_EQ(gTallowImage.RowCount, 4u);
  EXPECT_STREQ(gTallowImage.Rows[1].Name, "EC");
  EXPECT_STREQ(gTallowImage.Rows[1].OptionWord, "EC");
  EXPECT_EQ(gTallowImage.Rows[3].FirstPackage, 4);
  EXPECT_EQ(gTallowImage.Rows[2].RegionStart, 0x180u);
  EXPECT_EQ(gTallowImage.Rows[2].Present, 1);
  EXPECT_EQ(gTallowOptions.Count, kTallowOptionRows);
  IndexTallowPackages(tableEnd, 5);
  ASSERT_EQ(gTallowImage.PackageCount, 5u);
  EXPECT_EQ(gTallowImage.Packages[4].Offset + gTallowImage.Packages[4].TotalSize, file.size());
  // The plain image ends before the first optional row.
  BuildTallowFirmwareImage();
  ASSERT_EQ(gTallowImage.FirmwareImageSize, 0x100u + 0x80 + 0x40 + 0x30);
  EXPECT_EQ(gTallowImage.FirmwareImage[0x1C0], 0x31);  // NVS after BIOS and EC
  RemoveTree(directory);
}

// The platform's module order and skip lists, as the machine's variables
// give them, over the rows of SmallImage (BIOS, EC, NVS, OPT).
class TallowVariablesTest : public LinuxMachineTest {};

TEST_F(TallowVariablesTest, OrderAndListsFollowTheRules) {
  struct Case {
    const char* Name;
    TallowVariables Variables;
    u8 FlowApplied;
    const char* Order;    // the rows' names after the flow, joined by ","
    const char* Present;  // the rows' Present flags after both lists
  };
  const Case cases[] = {
      {"no variables: the optional row is dropped", {}, 0, "BIOS,EC,NVS,OPT", "1110"},
      {"flow order", {.Flow = Bytes{3, 2, 1, 0}}, 1, "OPT,NVS,EC,BIOS", "1111"},
      {"flow too short", {.Flow = Bytes{1, 0, 2}}, 0, "BIOS,EC,NVS,OPT", "1110"},
      {"flow with a repeat", {.Flow = Bytes{1, 1, 2, 3}}, 0, "BIOS,EC,NVS,OPT", "1110"},
      {"flow past the rows", {.Flow = Bytes{0, 1, 2, 4}}, 0, "BIOS,EC,NVS,OPT", "1110"},
      // A readable non-BIOS list makes an unnamed row present again.
      {"non-BIOS list without the optional row", {.NonBiosArea = "BIOS,1"}, 0, "BIOS,EC,NVS,OPT", "1111"},
      {"non-BIOS flag 0 drops the row", {.NonBiosArea = "EC,0;NVS,1"}, 0, "BIOS,EC,NVS,OPT", "1011"},
      {"non-BIOS name at the text's end", {.NonBiosArea = "BIOS,1 EC"}, 0, "BIOS,EC,NVS,OPT", "1111"},
      // The skip list is upper-cased, and a name inside a longer one counts.
      {"skip list", {.SkipList = "nvs_a"}, 0, "BIOS,EC,NVS,OPT", "1100"},
      {"non-BIOS list, then the skip list", {.NonBiosArea = "OPT 1", .SkipList = "bios"}, 0, "BIOS,EC,NVS,OPT", "0110"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RemoveTree(HostPath("/sys/firmware/efi/efivars"));
    ASSERT_TRUE(WriteTallowVariables(Machine, c.Variables));
    ResetCoreState();
    const Bytes file = BuildTallowImage(SmallImage());
    const ByteReader reader(file.data(), file.size());
    TallowImageHeader header;
    ASSERT_TRUE(ReadTallowImageHeader(reader, &header));
    ASSERT_TRUE(ParseTallowModuleTable(reader, header.TableEnd, &gTallowImage.Rows, &gTallowImage.RowCount));
    for (u32 i = 0; i < gTallowImage.RowCount; i++) {
      gTallowImage.Rows[i].Selected = 1;
    }
    EXPECT_EQ(ApplyTallowFlashFlow(), c.FlowApplied);
    EXPECT_EQ(ApplyTallowSkipLists(), 1);
    std::string order;
    std::string present;
    for (u32 i = 0; i < gTallowImage.RowCount; i++) {
      order += std::string(i ? "," : "") + gTallowImage.Rows[i].Name;
      present += static_cast<char>('0' + gTallowImage.Rows[i].Present);
    }
    EXPECT_EQ(order, c.Order);
    EXPECT_EQ(present, c.Present);
  }
}

TEST(TallowVariableText, TakesTheLowBytesUpToTheFirstNul) {
  const struct {
    Bytes Data;
    const char* Text;
  } cases[] = {
      {{'A', 0, 'b', 0}, "Ab"},
      {{'A', 0, 'b', 0, 'c'}, "Ab"},  // an odd last byte is no character
      {{'A', 1, 0, 0, 'c', 0}, "A"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    char text[8];
    TallowVariableText(c.Data.data(), static_cast<u32>(c.Data.size()), text, sizeof text);
    EXPECT_STREQ(text, c.Text);
  }
  const Bytes longer = {'a', 0, 'b', 0, 'c', 0, 'd', 0};
  char small[3];
  TallowVariableText(longer.data(), static_cast<u32>(longer.size()), small, sizeof small);
  EXPECT_STREQ(small, "ab");
}

}  // namespace KIV_TEST_FILE

namespace KIV_TEST_FILE {

// The Tallow mode's ROM-file checks on a simulated machine: the working
// image is the plain firmware image built from the packages, not the file.
class TallowRomCheckTest : public ItemMachineTest {
 protected:
  // A run that has come as far as the ROM-file checks: the firmware
  // information read and the global item's steps done, as a run does them,
  // with every flash step allowed (as the pre-flash check item's parse step
  // leaves the engine).
  void StartRun() {
    ForgetProgramState();
    ListClear(&mQueue);
    InitFileHub();
    // The smallest ROM a shape allows keeps the system ROM's read short.
    StartAndReadTable(Version12Profile(RomShape{.RomSize = 2 * 1024 * 1024}));
    gPrint = CaptureMachineOutput;
    mGlobal = ItemRecord(Id_QelGlobal, 0x04, kQelGlobalItem, 1);
    ASSERT_EQ(PushQueueItem(&mQueue, &mGlobal), KIV_SUCCESS);
    ASSERT_EQ(kQelGlobalItem.AfterRegister(&mQueue, KIV_SUCCESS), KIV_SUCCESS);
    ArgWords words;
    words.Set({});
    ASSERT_EQ(mGlobal.Parse(&gArgList, &mGlobal), KIV_SUCCESS);
    ASSERT_EQ(mGlobal.Execute(&mQueue, 0), KIV_SUCCESS);
    gFlashEngineSettings.StepMask = FLASH_STEP_ALL;
  }
};

TEST_F(TallowRomCheckTest, TheWorkingImageIsThePlainFirmwareImage) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    StartRun();
    ASSERT_FALSE(HasFatalFailure());
    const u32 half = gRomSize / 2;
    TallowImageSpec spec;
    spec.Certified = false;
    spec.Fault = damaged ? TallowImageFault::BadChecksum : TallowImageFault::None;
    spec.Modules = {Module(1, "BOOT", {Package(half, 0xB0)}), Module(1, "MAIN", {Package(gRomSize - half, 0xA0)}),
                    Module(9, "OPT", {Package(0x100, 0x99)})};
    const Bytes file = BuildTallowImage(spec);
    ASSERT_TRUE(WriteMachineFile(Machine, "/update.tlw", file));
    const std::string path = HostPath("/update.tlw");
    gTallowImage.ImageName = path.c_str();
    TallowImageHeader header;
    const u32 tableEnd = CheckTallowImageHeader(&header);
    ASSERT_NE(tableEnd, 0u);
    const KivStatus status = LoadAndVerifyRomFile(path.c_str(), tableEnd);
    if (damaged) {
      // Nothing is built, so there is no image to check.
      EXPECT_EQ(GetWorkingImageSize(), 0u);
      continue;
    }
    ASSERT_EQ(status, KIV_SUCCESS);
    ASSERT_EQ(GetWorkingImageSize(), gRomSize);
    EXPECT_EQ(GetWorkingImageData()[0], 0xB0);
    EXPECT_EQ(GetWorkingImageData()[half], 0xA0);
    EXPECT_EQ(GetWorkingImageData()[gRomSize - 1], 0xA0);
  }
}

}  // namespace KIV_TEST_FILE
