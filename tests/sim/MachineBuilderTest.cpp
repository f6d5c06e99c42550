// The tables of a built machine are well-formed ACPI tables; its block
// table profiles answer byte for byte as the firmware lays them out; and
// mkmachine's words make the machine they describe.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "MachineBuilder.h"
#include "MkmachineCommand.h"
#include "QzMachine.h"
#include "TempTree.h"

namespace KIV_TEST_FILE {

// Builds the value from four bytes starting at offset, lowest byte first, so 44 33 22 11 reads as
// 0x11223344. It does no bounds check, so callers assert the size before reading.
uint32_t Le32(const Bytes& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Checks the common ACPI header on each built table: the signature in bytes 0..3, the total length
// at 4, the revision at 8, and a checksum that makes all bytes add up to zero modulo 256.
TEST(MachineBuilder, TablesCarryTheirSignatureLengthAndChecksum) {
  const struct {
    const char* Signature;
    Bytes Table;
    uint8_t Revision;
  } cases[] = {{"FACP", BuildFadt(0xB2), 6}, {"DSDT", BuildDsdt(), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Signature);
    // 36 is the length of the ACPI header, and every read below falls inside it; the ASSERT stops
    // this case before those reads can go past a shorter table.
    ASSERT_GE(c.Table.size(), 36u);
    EXPECT_EQ(std::string(c.Table.begin(), c.Table.begin() + 4), c.Signature);
    EXPECT_EQ(Le32(c.Table, 4), c.Table.size());
    EXPECT_EQ(c.Table[8], c.Revision);
    // Starting the sum with 0u keeps it unsigned, and the & 0xFF keeps only its low byte, which is
    // zero when the checksum byte balances the rest.
    EXPECT_EQ(std::accumulate(c.Table.begin(), c.Table.end(), 0u) & 0xFF, 0u);
  }
  const Bytes fadt = BuildFadt(0x1234);
  // A revision-6 FADT is a fixed 276 bytes, whatever port it is given.
  EXPECT_EQ(fadt.size(), 276u);
  EXPECT_EQ(Le32(fadt, 48), 0x1234u);
}

TEST(MachineBuilder, VariableFileNamesUseLowerCaseGuids) {
  EXPECT_EQ(EfiVariableFileName("SecureBoot", kGlobalVariableGuid), "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  // The efivarfs file holds the 4-byte little-endian attributes and then the data, so attributes
  // 0x06 with one data byte 0x01 give five bytes.
  EXPECT_EQ(EfivarfsContent(0x06, {0x01}), (Bytes{0x06, 0, 0, 0, 0x01}));
}

// Two bytes, lowest first; the int promotion leaves room for the shift, and the result always fits
// in 16 bits.
uint32_t Le16(const Bytes& bytes, size_t offset) { return bytes[offset] | bytes[offset + 1] << 8; }

// One 9-byte table row: start address, block size, then a one-byte type. The defaulted operator==
// lets EXPECT_EQ compare whole rows.
struct Row {
  uint32_t StAddr;
  uint32_t BlockSize;
  uint8_t Type;
  bool operator==(const Row&) const = default;
};

// The fields sit at +0, +4 and +8 of the row, which makes a row 9 bytes long.
Row RowAt(const Bytes& bytes, size_t offset) {
  return {Le32(bytes, offset), Le32(bytes, offset + 4), bytes[offset + 8]};
}

std::string Text(const Bytes& bytes, size_t offset, size_t size) {
  return std::string(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + size));
}

// A version-12 answer has a 16-byte head, 256 rows of 9 bytes from offset 16, then "$BPT" with its
// one-byte length and then "$BTS". That is 16 + 2304 = 2320 bytes up to the end of the rows, and
// 2329 in all.
TEST(MachineBuilder, Version12AnswerHasItsRowsAt16AndTheRecordsBehindThem) {
  RomInfoProfile profile = Version12Profile();
  profile.ECVersionOffset = 0x11223344;
  profile.ECVersionMask = 0x55667788;
  profile.BptLength = 7;
  profile.Bts = true;
  const Bytes answer = BuildRomInfoAnswer(profile);
  const size_t rowsEnd = 16 + 256 * 9;
  ASSERT_EQ(answer.size(), rowsEnd + 5 + 4);
  // The first dword gives the whole answer's length, records included.
  EXPECT_EQ(Le32(answer, 0), answer.size());
  EXPECT_EQ(answer[4], 0);  // Implemented: filled in at the first call
  EXPECT_EQ(answer[5], 12);
  EXPECT_EQ(Le16(answer, 6), 256u);
  EXPECT_EQ(Le32(answer, 8), 0x11223344u);
  EXPECT_EQ(Le32(answer, 12), 0x55667788u);
  // Offset 20 lies inside row 0, at its BlockSize field (16 + 4), so it reads row 0's size.
  EXPECT_EQ(Le32(answer, 20), 0x10000u);  // where the block unit is read
  // The cases sit at the edges of each run of one type: rows 0–7 are type 2, rows 8–11 are 0x80,
  // rows 12–251 are 1 and rows 252–255 are 0. Row i starts at i * 0x10000, and 256 rows cover 16
  // MiB.
  const struct {
    size_t Index;
    Row Expected;
  } rows[] = {
      {0, {0, 0x10000, 2}},           {7, {0x70000, 0x10000, 2}},    {8, {0x80000, 0x10000, 0x80}},
      {11, {0xB0000, 0x10000, 0x80}}, {12, {0xC0000, 0x10000, 1}},   {251, {0xFB0000, 0x10000, 1}},
      {252, {0xFC0000, 0x10000, 0}},  {255, {0xFF0000, 0x10000, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Index);
    // Row i is at 16 + 9 * i; for example, row 251 is at 2275.
    EXPECT_EQ(RowAt(answer, 16 + 9 * row.Index), row.Expected);
  }
  EXPECT_EQ(Text(answer, rowsEnd, 4), "$BPT");
  EXPECT_EQ(answer[rowsEnd + 4], 7);
  EXPECT_EQ(Text(answer, rowsEnd + 5, 4), "$BTS");
  // A version-12 profile has no second answer, so its extended answer is empty.
  EXPECT_EQ(BuildRomInfoExAnswer(profile), Bytes{});
}

// Version 14 splits the answer in two. The first call gets only a 16-byte head, and the second
// gets a 26-byte head, the rows, then "$BPT" and its length byte: 26 + 36 + 5 = 67 bytes.
TEST(MachineBuilder, Version14AnswersAreAHeadThenTheCoarseRowsAt26) {
  RomInfoProfile profile = Version14Profile();
  // Even with BptLength 0 the "$BPT" record is still written, at 62, with a zero length byte.
  profile.BptLength = 0;
  const Bytes first = BuildRomInfoAnswer(profile);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(Le32(first, 0), 16u);
  EXPECT_EQ(first[4], 1);  // left set: the firmware answers in a second call
  EXPECT_EQ(first[5], 14);
  // The first answer holds no rows, yet it already gives the count of 4 that the second answer
  // lays out.
  EXPECT_EQ(Le16(first, 6), 4u);

  const Bytes second = BuildRomInfoExAnswer(profile);
  ASSERT_EQ(second.size(), 26u + 4 * 9 + 5);
  EXPECT_EQ(Le32(second, 0), second.size());
  EXPECT_EQ(second[4], 0);
  EXPECT_EQ(second[5], 14);
  EXPECT_EQ(Le16(second, 6), 4u);
  EXPECT_EQ(Le32(second, 16), 0x1000000u);  // BiosRomSize
  EXPECT_EQ(Le32(second, 20), 0x1000u);     // BaseBlockSize
  EXPECT_EQ(Le16(second, 24), 0u);
  // These are the runs of the version-12 table merged into one row each: 8, 4, 240 and 4 rows of
  // 0x10000 give 0x80000, 0x40000, 0xF00000 and 0x40000. Together they end at 0x1000000, and each
  // size is a multiple of the 0x1000 base block.
  const Row rows[] = {{0, 0x80000, 2}, {0x80000, 0x40000, 0x80}, {0xC0000, 0xF00000, 1}, {0xFC0000, 0x40000, 0}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RowAt(second, 26 + 9 * i), rows[i]);
  }
  // 62 = 26 + 4 * 9, the first byte after the rows.
  EXPECT_EQ(Text(second, 62, 4), "$BPT");
  EXPECT_EQ(second[66], 0);
}

// A version below 12 (10 here) has an 8-byte head, so its two rows sit at 8 and 17 and "$BTS"
// follows at 8 + 2 * 9 = 26.
TEST(MachineBuilder, LegacyVersionsHaveTheirRowsAt8) {
  RomInfoProfile profile = Version12Profile();
  profile.Version = 10;
  profile.Rows = {{0, 0x8000, 1}, {0x8000, 0x8000, 0}};
  profile.Bts = true;
  const Bytes answer = BuildRomInfoAnswer(profile);
  ASSERT_EQ(answer.size(), 8u + 2 * 9 + 4);
  EXPECT_EQ(answer[5], 10);
  EXPECT_EQ(Le16(answer, 6), 2u);
  EXPECT_EQ(RowAt(answer, 8), (Row{0, 0x8000, 1}));
  EXPECT_EQ(RowAt(answer, 17), (Row{0x8000, 0x8000, 0}));
  EXPECT_EQ(Text(answer, 26, 4), "$BTS");
}

// The rows of each profile cover its flash from 0, without a gap.
TEST(MachineBuilder, ProfileRowsTileTheFlash) {
  for (const RomInfoProfile& profile : {Version12Profile(), Version14Profile()}) {
    SCOPED_TRACE(profile.Version);
    // next is 64-bit, so adding up a flash of 16 MiB or more cannot wrap, and a gap or an overlap
    // shows up at the next row's start.
    uint64_t next = 0;
    for (const BlockInfo& row : profile.Rows) {
      EXPECT_EQ(row.StAddr, next);
      next += row.BlockSize;
      // A zero BaseBlockSize skips the multiple check, which also avoids taking a modulo by zero.
      if (profile.BaseBlockSize != 0) {
        EXPECT_EQ(row.BlockSize % profile.BaseBlockSize, 0u);
      }
    }
    // The rows must end exactly at the flash size, neither short of it nor past it.
    EXPECT_EQ(next, profile.RomSize);
  }
}

// Each test gets a fresh temporary directory, which TearDown removes. Machine names a path inside
// it that SetUp does not create; the tests make it.
class MachineFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDirectory = MakeTempDirectory("kiv-builder");
    // An empty name means the directory could not be made; the ASSERT ends the test before any
    // path is built on it.
    ASSERT_NE(mDirectory, "");
    Machine = mDirectory + "/machine";
  }
  void TearDown() override { RemoveTree(mDirectory); }

  // path is relative to the machine and begins with '/'; the file's text is returned as bytes.
  Bytes Read(const std::string& path) const {
    const std::string text = ReadFileText(Machine + path);
    return Bytes(text.begin(), text.end());
  }

  // Makes the machine afresh with mkmachine's words; it prints nothing.
  void MakeWithWords(std::vector<std::string> words) {
    // Removing the machine first means files from an earlier case, such as the FIDT table, cannot
    // be mistaken for this case's output.
    RemoveTree(Machine);
    // The machine path is always the last word, and words is taken by value so the caller's list
    // is left as it was.
    words.push_back(Machine);
    std::string text;
    // A failed ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_EQ(RunMkmachine(words, &text), 0) << text;
    EXPECT_EQ(text, "");
  }

  // size bytes of the machine's physical memory at address.
  Bytes ReadMemory(uint64_t address, size_t size) const {
    // The buffer starts as 0xEE, so any bytes a short or failed read leaves unfilled show as 0xEE
    // rather than as zeros.
    Bytes bytes(size, 0xEE);
    FILE* memory = fopen((Machine + "/dev/mem").c_str(), "rb");
    EXPECT_NE(memory, nullptr);
    if (memory != nullptr) {
      EXPECT_EQ(fseek(memory, static_cast<long>(address), SEEK_SET), 0);
      EXPECT_EQ(fread(bytes.data(), 1, size, memory), size);
      fclose(memory);
    }
    return bytes;
  }

  // A file of the given size beside the machine; of zeros it is sparse.
  std::string Image(size_t size, uint8_t fill) {
    const std::string name = "/image-" + std::to_string(size);
    // For a zero fill, an empty file is written and truncate then extends it to size, leaving a
    // hole. For any other fill, all the bytes are written and truncate leaves the size as it is.
    EXPECT_TRUE(WriteMachineFile(mDirectory, name, fill != 0 ? Bytes(size, fill) : Bytes{}));
    EXPECT_EQ(truncate((mDirectory + name).c_str(), static_cast<off_t>(size)), 0);
    return mDirectory + name;
  }

  // True when the file holds size bytes, all of one value.
  bool HoldsOnly(const std::string& path, size_t size, uint8_t value) const {
    FILE* file = fopen((Machine + path).c_str(), "rb");
    if (file == nullptr) {
      return false;
    }
    uint8_t chunk[0x10000];
    size_t total = 0, got;
    bool same = true;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
      same = same && std::all_of(chunk, chunk + got, [value](uint8_t byte) { return byte == value; });
      total += got;
    }
    fclose(file);
    return same && total == size;
  }

  std::string Machine;
  std::string mDirectory;
};

// Every test makes a default machine: its 16 MiB of flash take no room.
TEST_F(MachineFilesTest, DefaultMachineHasTheVersion12ProfileOnASparseFlash) {
  std::string error;
  ASSERT_TRUE(MakeDefaultMachine(Machine, &error)) << error;
  EXPECT_EQ(Read("/rom-info.bin"), BuildRomInfoAnswer(Version12Profile()));
  EXPECT_FALSE(PathExists(Machine + "/rom-info-ex.bin"));
  struct stat info;
  ASSERT_EQ(stat((Machine + "/flash.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0x1000000);
  EXPECT_EQ(info.st_blocks, 0);
}

// A version-14 profile writes the extended answer. Writing a version-12 profile after it removes
// that file and resizes the flash to the new RomSize.
TEST_F(MachineFilesTest, WritingAProfileReplacesTheOneBefore) {
  ASSERT_TRUE(MakeMachineDirectory(Machine, ""));
  RomInfoProfile small = Version12Profile();
  small.Rows = {{0, 0x1000, 1}};
  small.RomSize = 0x1000;
  ASSERT_TRUE(WriteRomInfoProfile(Machine, Version14Profile()));
  EXPECT_EQ(Read("/rom-info-ex.bin"), BuildRomInfoExAnswer(Version14Profile()));
  ASSERT_TRUE(WriteRomInfoProfile(Machine, small));
  EXPECT_EQ(Read("/rom-info.bin"), BuildRomInfoAnswer(small));
  EXPECT_FALSE(PathExists(Machine + "/rom-info-ex.bin"));
  // The flash now holds exactly 0x1000 zero bytes, the small profile's RomSize.
  EXPECT_TRUE(HoldsOnly("/flash.bin", 0x1000, 0));
}

TEST_F(MachineFilesTest, MkmachineWordsChooseTheProfileAndTheFlash) {
  RomInfoProfile withRecords = Version12Profile();
  withRecords.BptLength = 9;
  withRecords.Bts = true;
  withRecords.Fps = true;
  RomInfoProfile v14WithBts = Version14Profile();
  v14WithBts.Bts = true;
  // The image is exactly the 16 MiB flash size and filled with 0xA5, so the "image" case can tell
  // copied bytes from the zeros of a blank flash.
  const std::string image = Image(0x1000000, 0xA5);
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    RomInfoProfile Profile;
    uint8_t Flash;
  } cases[] = {
      {"default", {}, Version12Profile(), 0},
      {"v12", {"--rom-info", "v12"}, Version12Profile(), 0},
      {"v14", {"--rom-info", "v14", "--bts"}, v14WithBts, 0},
      {"records", {"--bpt", "9", "--bts", "--fps"}, withRecords, 0},
      {"image", {"--flash-image", image}, Version12Profile(), 0xA5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeWithWords(c.Words));
    EXPECT_EQ(Read("/rom-info.bin"), BuildRomInfoAnswer(c.Profile));
    // For the version-12 cases the expected extended answer is empty, so the file must hold
    // nothing.
    EXPECT_EQ(Read("/rom-info-ex.bin"), BuildRomInfoExAnswer(c.Profile));
    EXPECT_TRUE(HoldsOnly("/flash.bin", 0x1000000, c.Flash));
  }
}

// The QZ profile's flash is the whole SPI image: the descriptor region with
// its signature, the other regions, then the BIOS region holding the image.
TEST_F(MachineFilesTest, MkmachineQzProfileMakesAWholeFlash) {
  const std::string image = Image(0x1000000, 0xA5);
  std::string text;
  ASSERT_EQ(RunMkmachine({"--qz-profile", "--flash-image", image, Machine}, &text), 0) << text;
  const Bytes flash = Read("/flash.bin");
  // The flash is the region bytes up to kQzBiosRegionBase followed by the whole 16 MiB image.
  ASSERT_EQ(flash.size(), kQzBiosRegionBase + 0x1000000u);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + kQzBiosRegionBase), BuildQzRegionBytes(1));
  EXPECT_EQ(Bytes(flash.begin() + 16, flash.begin() + 20), Bytes({0x5A, 0xA5, 0xF0, 0x0F}));
  EXPECT_TRUE(std::all_of(flash.begin() + kQzBiosRegionBase, flash.end(), [](uint8_t byte) { return byte == 0xA5; }));
  const Bytes conf = Read("/firmware.conf");
  const std::string lines(conf.begin(), conf.end());
  EXPECT_NE(lines.find("qz-profile on\n"), std::string::npos);
  // Both region lines must appear together and in this order.
  EXPECT_NE(lines.find("qz-region 3 0x3000+0x1d000 QZR\nqz-region 5 0x20000+0x1000000 BIOS\n"), std::string::npos);
}

// Bad words give status 2 and the usage text. Words that parse but cannot be acted on give status
// 1 and a "mkmachine: " message. In every case no machine is left behind.
TEST_F(MachineFilesTest, MkmachineRefusesBadProfileWordsAndAWrongSizedImage) {
  const std::string missing = mDirectory + "/no-image";
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    int Status;
    const char* Text;  // the start of what is printed
  } cases[] = {
      {"unknown version", {"--rom-info", "v13"}, 2, "usage: mkmachine"},
      {"no version", {"--rom-info"}, 2, "usage: mkmachine"},
      {"record length past a byte", {"--bpt", "256"}, 2, "usage: mkmachine"},
      {"negative record length", {"--bpt", "-1"}, 2, "usage: mkmachine"},
      {"image short by a byte", {"--flash-image", Image(0xFFFFFF, 0)}, 1, "mkmachine: "},
      {"image long by a byte", {"--flash-image", Image(0x1000001, 0)}, 1, "mkmachine: "},
      {"no image", {"--flash-image", missing}, 1, "mkmachine: cannot read "},
      {"a word the builder does not know", {"--rom", "--seed 1 --bogus"}, 2, "usage: mkmachine"},
      {"an image and builder words", {"--rom", "", "--flash-image", Image(0x1000000, 0)}, 2, "usage: mkmachine"},
      {"an EC area of half a row", {"--rom", "--ec-size 0x8000"}, 1, "mkmachine: "},
      {"mailbox revision 0", {"--mailbox", "0"}, 2, "usage: mkmachine"},
      {"mailbox revision past 16 bits", {"--mailbox", "0x10000"}, 2, "usage: mkmachine"},
      {"mailbox SMI past a byte", {"--mailbox", "2", "--mailbox-smi", "256"}, 2, "usage: mkmachine"},
      {"mailbox SMI without a mailbox", {"--mailbox-smi", "0"}, 2, "usage: mkmachine"},
      {"no table without a mailbox", {"--mailbox-no-table"}, 2, "usage: mkmachine"},
      {"a firmware name without an image", {"--fidt"}, 2, "usage: mkmachine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> words = c.Words;
    words.push_back(Machine);
    std::string text;
    EXPECT_EQ(RunMkmachine(words, &text), c.Status);
    // rfind with position 0 can only match at the start, so this checks that the output begins
    // with c.Text.
    EXPECT_EQ(text.rfind(c.Text, 0), 0u) << text;
    // Nothing is removed between cases, so each case must leave no machine for the next one to
    // start clean.
    EXPECT_FALSE(PathExists(Machine));
  }
}

// The builder's words make the flash, the block table follows the image's
// layout, and the E0000h segment tells where its EC image lies.
TEST_F(MachineFilesTest, MkmachineRomWordsGiveTheFlashItsProfileAndEcInfoBlock) {
  for (const char* version : {"v12", "v14"}) {
    SCOPED_TRACE(version);
    // The builder's words come as one string with leading and doubled spaces, and they must still
    // parse.
    ASSERT_NO_FATAL_FAILURE(MakeWithWords({"--rom-info", version, "--rom", " --ec-size 0x20000  --seed 5 --signed"}));
    // The first value equals the 16 MiB flash and the second the --ec-size given above.
    const RomShape shape = {0x1000000, 0x20000};
    const RomInfoProfile profile = strcmp(version, "v14") == 0 ? Version14Profile(shape) : Version12Profile(shape);
    EXPECT_EQ(Read("/rom-info.bin"), BuildRomInfoAnswer(profile));
    EXPECT_EQ(Read("/rom-info-ex.bin"), BuildRomInfoExAnswer(profile));
    // The same rows and seed are expected to give the same image again. The image is built without
    // --signed because the flash holds only the BIOS image.
    RomBuildOptions options;
    options.Rows = profile.Rows;
    options.Seed = 5;
    RomImage image;
    std::string error;
    ASSERT_TRUE(BuildRomImage(options, &image, &error)) << error;
    // The flash holds the BIOS image, not the signed header of the file.
    const Bytes flash = Read("/flash.bin");
    EXPECT_EQ(flash, image.Data);
    // The block holds "$ECB" at 0, the EC start at 5 and the EC size at 9; byte 4 is not checked.
    const Bytes block = ReadMemory(0xE0000, 31);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "$ECB");
    const uint32_t ecStart = Le32(block, 5);
    EXPECT_EQ(Le32(block, 9), 0x20000u);
    // Asserting first keeps the marker read below inside the flash.
    ASSERT_LT(ecStart, flash.size());
    EXPECT_EQ(std::string(flash.begin() + ecStart, flash.begin() + ecStart + 6), "$ZOREC");
  }
}

// "FIDT" names the firmware of the image: its id at table offset 43 and its
// GUID at 52, where the multi-tank selection reads them, in a table whose
// bytes sum to 0. Without the word there is no table.
TEST_F(MachineFilesTest, MkmachineFidtNamesTheImagesFirmware) {
  // Every byte of the GUID differs, so a field stored in the wrong place or order cannot pass.
  constexpr EFI_GUID kGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
  ASSERT_NO_FATAL_FAILURE(MakeWithWords({"--fidt", "--rom", "--seed 2 --id TANKDN01 --guid " + RomGuidText(kGuid)}));
  const Bytes table = Read("/sys/firmware/acpi/tables/FIDT");
  // A 36-byte ACPI header followed by a 71-byte body.
  ASSERT_EQ(table.size(), 36u + 71u);
  EXPECT_EQ(std::string(table.begin(), table.begin() + 4), "FIDT");
  EXPECT_EQ(Le32(table, 4), table.size());
  // The uint8_t sum wraps modulo 256, which has the same effect as the & 0xFF used elsewhere.
  uint8_t sum = 0;
  for (uint8_t byte : table) {
    sum = static_cast<uint8_t>(sum + byte);
  }
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(std::string(table.begin() + 36, table.begin() + 40), "$FID");
  EXPECT_EQ(std::string(table.begin() + 43, table.begin() + 51), "TANKDN01");
  // Compared against the GUID's in-memory layout, field for field.
  EXPECT_EQ(memcmp(table.data() + 52, &kGuid, sizeof kGuid), 0);

  // MakeWithWords removes the old machine, so a missing FIDT here shows that it is written only
  // with --fidt.
  ASSERT_NO_FATAL_FAILURE(MakeWithWords({"--rom", "--seed 2"}));
  EXPECT_FALSE(PathExists(Machine + "/sys/firmware/acpi/tables/FIDT"));
}

// With a descriptor the machine's flash is the builder's whole flash.
TEST_F(MachineFilesTest, MkmachineRomWordsWithTheQzProfileGiveTheWholeFlash) {
  ASSERT_NO_FATAL_FAILURE(MakeWithWords({"--qz-profile", "--rom", "--seed 1"}));
  RomBuildOptions options;
  options.Rows = Version12Profile().Rows;
  // With the QZ profile the expected flash is the builder's whole flash rather than just its BIOS
  // image.
  options.WholeFlash = true;
  RomImage image;
  std::string error;
  ASSERT_TRUE(BuildRomImage(options, &image, &error)) << error;
  EXPECT_EQ(Read("/flash.bin"), image.Data);
}

// The table the utility reads, the mailbox in memory naming the buffer it
// lends, and the firmware's settings, all from mkmachine's words.
TEST_F(MachineFilesTest, MkmachineMailboxWordsMakeTheTableTheMailboxAndTheSettings) {
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    bool Table;
    uint16_t Revision;
    uint32_t SwSmiNumber;
    const char* SmiSetting;
  } cases[] = {
      {"revision 2", {"--mailbox", "2"}, true, 2, 0xD9, "mailbox-smi 0xd9"},
      {"revision 1, no SMI named", {"--mailbox", "1", "--mailbox-smi", "0"}, true, 1, 0, "mailbox-smi 0x0"},
      {"no table",
       {"--mailbox", "2", "--mailbox-no-table", "--mailbox-smi", "0x44"},
       false,
       2,
       0x44,
       "mailbox-smi 0x44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeWithWords(c.Words));
    const Bytes table = Read("/sys/firmware/acpi/tables/UEFI");
    if (c.Table) {
      ASSERT_EQ(table.size(), sizeof(SmmMailboxTable));
      // The table's bytes must add up to zero modulo 256.
      EXPECT_EQ(std::accumulate(table.begin(), table.end(), 0u) & 0xFF, 0u);
      EXPECT_EQ(Le32(table, 0), kSmmMailboxTableSignature);
      EXPECT_EQ(Le32(table, 4), sizeof(SmmMailboxTable));
      // The GUID follows straight after the 36-byte header.
      EXPECT_EQ(memcmp(table.data() + 36, &kSmmMailboxTableGuid, 16), 0);
      // The revision is a 16-bit little-endian value at 54.
      EXPECT_EQ(table[54] | table[55] << 8, c.Revision);
      EXPECT_EQ(Le32(table, 56), kDefaultMailboxAddress);
      EXPECT_EQ(Le32(table, 60), 0u);
      EXPECT_EQ(Le32(table, 64), c.SwSmiNumber);
    } else {
      // With --mailbox-no-table there is no table to read, so Read returns nothing.
      EXPECT_TRUE(table.empty());
    }
    const Bytes mailbox = ReadMemory(kDefaultMailboxAddress, sizeof(SecureSmmMailbox));
    // Every byte is zero except 8..11, which read little-endian as 0x7C010000, the same address as
    // the mailbox-buffer line below.
    Bytes expected(sizeof(SecureSmmMailbox), 0);
    expected[8] = 0x00;
    expected[9] = 0x00;
    expected[10] = 0x01;
    expected[11] = 0x7C;
    EXPECT_EQ(mailbox, expected);
    const std::string settings = ReadFileText(Machine + "/firmware.conf");
    for (const std::string& line :
         {std::string("mailbox 0x7c000000\n"), std::string("mailbox-buffer 0x7c010000\n"),
          "mailbox-revision " + std::to_string(c.Revision) + "\n", std::string(c.SmiSetting) + "\n"}) {
      // Each setting must appear as a whole line, newline included.
      EXPECT_NE(settings.find(line), std::string::npos) << line;
    }
  }
}

// The secure-flash option becomes the firmware.conf line the simulator reads
// its policy from; methods beyond the three bits are refused.
TEST_F(MachineFilesTest, MkmachineSecureFlashMethods) {
  std::string printed;
  // The method is given in hex and written in decimal, as "7 3".
  ASSERT_EQ(RunMkmachine({"--secure-flash", "0x7,3", Machine}, &printed), 0) << printed;
  const Bytes conf = Read("/firmware.conf");
  const std::string text(conf.begin(), conf.end());
  // The leading newline means the line must follow another line; it is not the file's first line.
  EXPECT_NE(text.find("\nsecure-flash 7 3\n"), std::string::npos) << text;
  // These are refused: a method past the three bits (8), a missing second value, an empty part,
  // and a negative value.
  for (const char* methods : {"8,1", "7", "7,", ",3", "-1,3"}) {
    SCOPED_TRACE(methods);
    RemoveTree(Machine);
    EXPECT_EQ(RunMkmachine({"--secure-flash", methods, Machine}, &printed), 2);
    EXPECT_FALSE(PathExists(Machine));
  }
}

}  // namespace
