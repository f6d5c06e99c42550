// The device-id scan against the PEI fake: marks of the recognised present
// entries, PCD 396 from the last present entry, a list shorter than 31
// entries, and a missing list.
#include <gtest/gtest.h>

#include <vector>

#include "DeviceIdScanPei.h"
#include "FakePei.h"
#include "PlatformGuids.h"

namespace KIV_TEST_FILE {

// One list entry; ListData places its fields at kDeviceIdPresent, kDeviceIdValue and
// kDeviceIdMark.
struct Entry {
  uint8_t present;
  uint16_t id;
  uint8_t mark;
};

std::vector<uint8_t> ListData(const std::vector<Entry>& entries, size_t count = kDeviceIdEntries) {
  // Entries past those given stay zero and so count as not present; the id is stored
  // little-endian.
  std::vector<uint8_t> data(count * kDeviceIdEntrySize, 0);
  for (size_t index = 0; index < entries.size(); index++) {
    uint8_t* entry = data.data() + index * kDeviceIdEntrySize;
    entry[kDeviceIdPresent] = entries[index].present;
    entry[kDeviceIdValue] = static_cast<uint8_t>(entries[index].id);
    entry[kDeviceIdValue + 1] = static_cast<uint8_t>(entries[index].id >> 8);
    entry[kDeviceIdMark] = entries[index].mark;
  }
  return data;
}

TEST(DeviceIdScanPei, MarksRecognisedPresentEntriesAndReportsTheLastPresentOne) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<uint8_t> marks;
    uint8_t kind;
  };
  // Recognised ids here are 0x5A10, 0x5A20 and 0x5A11; each present one is marked, and any nonzero
  // present byte, such as 2, counts. The PCD follows the last present entry: 1 for 0x5A20, 2 for
  // 0x5A11, 0 when unknown or none is present.
  const std::vector<Case> cases = {
      {"listed pair, then the further id", {{1, 0x5A10, 0}, {1, 0x5A20, 0}, {0, 0x5A11, 0}}, {1, 1, 0}, 1},
      {"further id, then the pair", {{1, 0x5A20, 0}, {2, 0x5A11, 0}}, {1, 1}, 2},
      {"the last present entry unknown", {{1, 0x5A10, 0}, {1, 0x1234, 0}}, {1, 0}, 0},
      {"entries not present count for nothing", {{0, 0x5A10, 0}, {0, 0x5A20, 0}}, {0, 0}, 0},
      {"a mark already set stays", {{1, 0x1234, 1}, {1, 0x5A11, 0}}, {1, 1}, 2},
      {"ids with the bytes swapped are other ids", {{1, 0x105A, 0}, {1, 0x205A, 0}}, {0, 0}, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakePcdDatabase pcds;
    // 0xEE as the start value makes a written 0 visible.
    pcds.Define(kPcdDeviceIdKind, FakePcdDatabase::Width::U8, 0xEE);
    FakePei pei(&pcds);
    EFI_HOB_GUID_TYPE* hob = pei.AddGuidHob(gDeviceIdListHobGuid, ListData(test.entries));
    // Registering only sets up the notify; the scan runs when the end-of-PEI PPI is installed.
    ASSERT_EQ(RegisterDeviceIdScan(nullptr, pei.Services()), EFI_SUCCESS);
    const int endOfPei = 0;
    pei.InstallPpi(gEfiEndOfPeiSignalPpiGuid, &endOfPei);

    const std::span<uint8_t> data = FakePei::Data(hob);
    for (size_t index = 0; index < test.marks.size(); index++) {
      EXPECT_EQ(data[index * kDeviceIdEntrySize + kDeviceIdMark], test.marks[index]) << "entry " << index;
    }
    EXPECT_EQ(pcds.Value(kPcdDeviceIdKind), test.kind);
  }
}

TEST(DeviceIdScanPei, AShortListIsScannedAsFarAsItGoes) {
  FakePcdDatabase pcds;
  pcds.Define(kPcdDeviceIdKind, FakePcdDatabase::Width::U8, 0xEE);
  FakePei pei(&pcds);
  // Two whole entries and part of a third, which would be a listed id.
  std::vector<uint8_t> data = ListData({{1, 0x5A20, 0}, {0, 0, 0}, {1, 0x5A10, 0}}, 3);
  // Two entries and five bytes leave the third id unscanned: only entry 0 is marked, and the kind
  // comes from 0x5A20.
  data.resize(2 * kDeviceIdEntrySize + 5);
  EFI_HOB_GUID_TYPE* hob = pei.AddGuidHob(gDeviceIdListHobGuid, data);
  EXPECT_EQ(ScanDeviceIdTable(pei.Services(), hob), EFI_SUCCESS);
  EXPECT_EQ(FakePei::Data(hob)[kDeviceIdMark], 1);
  EXPECT_EQ(pcds.Value(kPcdDeviceIdKind), 1u);
}

TEST(DeviceIdScanPei, WithoutTheListThePcdIsNotWritten) {
  FakePcdDatabase pcds;
  pcds.Define(kPcdDeviceIdKind, FakePcdDatabase::Width::U8, 0xEE);
  FakePei pei(&pcds);
  // The PCD stays unwritten when the notify runs without the list HOB.
  EXPECT_EQ(OnEndOfPeiScanDeviceIds(pei.Services(), nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(pcds.Written().empty());
}

}  // namespace KIV_TEST_FILE
