// The board facts module against the PEI fake and the board model: the
// facts HOB's bytes (blob, detection results, the PCDs at the end of PEI),
// the detection pad per chipset series, the raw section of the module's own
// volume, and the blobs that are refused.
#include <gtest/gtest.h>

#include <vector>

#include "BoardFactsPei.h"
#include "BoardModel.h"
#include "FakePei.h"
#include "PlatformGuids.h"
#include "WatchdogHw.h"

namespace KIV_TEST_FILE {

constexpr uint8_t kBlobByte = 0x77;

// A raw section holding size bytes of kBlobByte; the extended header when
// asked for.
std::vector<uint8_t> RawSection(uint32_t size, bool extended = false, uint8_t type = EFI_SECTION_RAW) {
  std::vector<uint8_t> section;
  const uint32_t header = extended ? 8 : 4;
  const uint32_t total = size + header;
  // The header is little-endian: the low three bytes hold the total size with the header, the top
  // byte the type; when extended, the size field is 0xFFFFFF and the 32-bit total follows.
  // Example: RawSection(440) totals 444 = 0x1BC, so the bytes start BC 01 00.
  const uint32_t word = (extended ? 0xFFFFFFu : total) | (static_cast<uint32_t>(type) << 24);
  for (int shift = 0; shift < 32; shift += 8) {
    section.push_back(static_cast<uint8_t>(word >> shift));
  }
  if (extended) {
    for (int shift = 0; shift < 32; shift += 8) {
      section.push_back(static_cast<uint8_t>(total >> shift));
    }
  }
  section.resize(total, kBlobByte);
  return section;
}

// A series-5 chipset with the device at 0:20.3 present and the board flag
// set, unless a test changes them.
struct FactsBoard {
  FactsBoard() {
    // LPC device id 0x5105 picks series 5 for the detection pad; the function at 0:20.3 being
    // present makes the device-present byte 1 without a pad read.
    board.AddPciFunction(0, 31, 0, 0x8086, 0x5105);
    board.AddPciFunction(0, 20, 3, 0x8086, 0x1234);
    board.BoardByte(kBoardFlag) = 1;
  }
  BoardModel board;
};

struct FactsPei {
  FactsPei() : pei(&pcds) {
    // Each facts PCD starts as a Bool 0 so the end-of-PEI copy has values to read; the first test
    // redefines them later.
    for (UINTN token : kBoardFactsPcds) {
      pcds.Define(token, FakePcdDatabase::Width::Bool, 0);
    }
    // Run hands the module this volume's file handle, and the blob is looked for only there, as
    // the other-volume case shows.
    volume = pei.AddVolume();
  }
  EFI_STATUS Run() { return BuildBoardFactsHob(pei.ModuleFileHandle(volume), pei.Services()); }
  FakePcdDatabase pcds;
  FakePei pei;
  size_t volume;
};

TEST(BoardFactsPei, TheHobHoldsTheBlobTheDetectionBytesAndAtTheEndOfPeiThePcds) {
  FactsBoard board;
  FactsPei facts;
  facts.pei.AddFile(facts.volume, gBoardFactsFileGuid, RawSection(440));
  ASSERT_EQ(facts.Run(), EFI_SUCCESS);
  auto hobs = facts.pei.GuidHobs(gBoardFactsHobGuid);
  ASSERT_EQ(hobs.size(), 1u);
  // The 24 bytes are the 8-byte generic HOB header plus the 16-byte GUID.
  EXPECT_EQ(hobs[0]->Header.HobLength, 464) << "24 + 440 bytes";

  // PCD 400, 392, 394, 390, 393, 395, 389, 388 to bytes 12-19.
  const std::vector<uint8_t> pcdValues = {1, 0, 1, 1, 0, 0, 1, 0};
  for (size_t index = 0; index < pcdValues.size(); index++) {
    facts.pcds.Define(kBoardFactsPcds[index], FakePcdDatabase::Width::Bool, pcdValues[index]);
  }
  const std::span<uint8_t> data = FakePei::Data(hobs[0]);
  EXPECT_EQ(data[12], kBlobByte) << "the PCDs wait for the end of PEI";
  const int endOfPei = 0;
  // Installing the end-of-PEI PPI runs the notify Run registered, so the values defined above, not
  // the zeros at Run time, land in bytes 12-19.
  facts.pei.InstallPpi(gEfiEndOfPeiSignalPpiGuid, &endOfPei);

  std::vector<uint8_t> expected(440, kBlobByte);
  for (size_t index = 0; index < pcdValues.size(); index++) {
    expected[12 + index] = pcdValues[index];
  }
  // Bytes the detection fill writes as 1 for the default board, with 426 written as 0; every other
  // byte past 19 must still be the blob byte.
  for (uint32_t offset : {408, 422, 423, 424, 431, 433, 434}) {
    expected[offset] = 1;
  }
  expected[426] = 0;
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 440), expected);
  // 0x80000020 is the notify-callback flag 0x20 with the terminate-list bit 0x80000000.
  EXPECT_EQ(facts.pei.Notifies().at(0)->Flags, 0x80000020u);
}

TEST(BoardFactsPei, DevicePresenceFromTheFunctionOrTheSeriesDetectionPad) {
  struct Case {
    const char* name;
    uint16_t lpcDeviceId;
    bool devicePresent;
    uint8_t portId;   // of the detection pad's group
    uint32_t offset;  // of the pad's register
    uint32_t padValue;
    uint8_t expected;
  };
  // With 0:20.3 absent, bit 11 of the pad chosen by the LPC id decides: clear gives 1, set gives
  // 0. Series 5 ids read port 0x6B offset 0x728, series 4 ids port 0xAC offset 0xF48.
  const Case cases[] = {
      {"function present", 0x5105, true, 0, 0, 0, 1},
      {"series 5, bit 11 clear", 0x5105, false, 0x6B, 0x728, 0x000007FF, 1},
      {"series 5, bit 11 set", 0x511F, false, 0x6B, 0x728, 0x00000800, 0},
      {"series 4, bit 11 clear", 0x5200, false, 0xAC, 0xF48, 0xFFFFF7FF, 1},
      {"series 4 second family, bit 11 set", 0x5241, false, 0xAC, 0xF48, 0x00000800, 0},
      {"unknown series: pad 0", 0x9999, false, 0xAF, 0x708, 0x00000800, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BoardModel board;
    board.AddPciFunction(0, 31, 0, 0x8086, test.lpcDeviceId);
    if (test.devicePresent) {
      board.AddPciFunction(0, 20, 3, 0x8086, 0x1234);
    } else {
      board.SetPrivateRegister(test.portId, test.offset, test.padValue);
    }
    // The fill overwrites only the detection bytes; the rest stays kBlobByte.
    std::vector<uint8_t> data(kBoardFactsMinimumSize, kBlobByte);
    FillBoardDetectionFields(data);
    EXPECT_EQ(data[kBoardFactsDevicePresent], test.expected);
  }
}

TEST(BoardFactsPei, BoardFlagByte) {
  // Only the exact value 1 gives 1; 2 and 0xFF give 0, so bit 0 alone does not decide.
  for (int flagValue : {0, 1, 2, 0xFF}) {
    FactsBoard board;
    const auto flag = static_cast<uint8_t>(flagValue);
    board.board.BoardByte(kBoardFlag) = flag;
    std::vector<uint8_t> data(kBoardFactsMinimumSize, kBlobByte);
    FillBoardDetectionFields(data);
    EXPECT_EQ(data[kBoardFactsBoardFlag], flag == 1 ? 1 : 0) << int{flag};
  }
}

TEST(BoardFactsPei, BlobsAndFilesThatPublishNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool otherVolume;
    bool published;
  };
  // A blob needs at least 435 bytes. 0xFFF8 - 24 bytes makes a HOB length of exactly 0xFFF8; one
  // byte more is refused, and 0xFFFF would wrap the 16-bit length. A section running past the file
  // or below its header size is refused.
  const std::vector<Case> cases = {
      {"the smallest blob", RawSection(435), false, true},
      {"one byte short of the detection bytes", RawSection(434), false, false},
      {"empty", RawSection(0), false, false},
      {"the largest blob a HOB carries", RawSection(0xFFF8 - 24, true), false, true},
      {"one byte more than a HOB carries", RawSection(0xFFF8 - 23, true), false, false},
      {"a blob whose HOB length would wrap", RawSection(0xFFFF, true), false, false},
      {"extended header", RawSection(600, true), false, true},
      {"not a raw section", RawSection(600, false, 0x10), false, false},
      {"section longer than the file",
       [] {
         auto file = RawSection(600);
         file.resize(500);
         return file;
       }(),
       false, false},
      {"section size below its header", {0x02, 0x00, 0x00, EFI_SECTION_RAW, 0, 0}, false, false},
      {"file shorter than a section header", {0x19, 0x00}, false, false},
      {"blob in another volume", RawSection(600), true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FactsBoard board;
    FactsPei facts;
    const size_t fileVolume = test.otherVolume ? facts.pei.AddVolume() : facts.volume;
    facts.pei.AddFile(fileVolume, gBoardFactsFileGuid, test.file);
    EXPECT_EQ(facts.Run(), EFI_SUCCESS);
    EXPECT_EQ(facts.pei.GuidHobs(gBoardFactsHobGuid).size(), test.published ? 1u : 0u);
    EXPECT_EQ(facts.pei.Notifies().size(), test.published ? 1u : 0u) << "the end-of-PEI copy goes with the HOB";
  }
}

TEST(BoardFactsPei, NoFileOrNoHobSpace) {
  // Without hobFails there is no file at all; with it the file exists but HOB creation fails.
  // Either way Run succeeds and registers no notify.
  for (bool hobFails : {false, true}) {
    FactsBoard board;
    FactsPei facts;
    if (hobFails) {
      facts.pei.AddFile(facts.volume, gBoardFactsFileGuid, RawSection(600));
      facts.pei.FailCreateHob();
    }
    EXPECT_EQ(facts.Run(), EFI_SUCCESS);
    EXPECT_TRUE(facts.pei.Notifies().empty());
    // Called directly with no facts HOB, the notify returns EFI_NOT_FOUND.
    EXPECT_EQ(CopyBoardPcdsToHob(facts.pei.Services(), nullptr, nullptr), EFI_NOT_FOUND);
  }
}

}  // namespace KIV_TEST_FILE
