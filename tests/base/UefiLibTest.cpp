// The shared UEFI helpers: GUID equality, the configuration-table lookup,
// the bounds of a HOB list from its hand-off HOB and the walk over broken
// lists (zero and short lengths, a HOB past the end, an early end HOB).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "UefiLib.h"

namespace KIV_TEST_FILE {

// kOtherName differs from kName only in the last byte of its eight-byte array, and kThirdName only
// in its first field. Each has a single change, so a comparison that skipped either end would be
// caught.
constexpr EFI_GUID kName = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kOtherName = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};
constexpr EFI_GUID kThirdName = {0x11111112, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

TEST(CompareGuid, EveryByteCounts) {
  // EFI_GUID(kName) is a separate temporary, so a match comes from equal contents and not from
  // comparing one object with itself.
  EXPECT_TRUE(CompareGuid(kName, EFI_GUID(kName)));
  EXPECT_FALSE(CompareGuid(kName, kOtherName));
  EXPECT_FALSE(CompareGuid(kName, kThirdName));
}

TEST(GetSystemConfigurationTable, TheFirstOfTheGuidOrNull) {
  int first = 0, second = 0, third = 0;
  // kName appears at index 0 and at index 2, so the lookup must stop at the first match and return
  // &first, not &third.
  EFI_CONFIGURATION_TABLE tables[] = {{kName, &first}, {kOtherName, &second}, {kName, &third}};
  EFI_SYSTEM_TABLE system{};
  system.NumberOfTableEntries = 3;
  system.ConfigurationTable = tables;
  EXPECT_EQ(GetSystemConfigurationTable(&system, kName), &first);
  EXPECT_EQ(GetSystemConfigurationTable(&system, kOtherName), &second);
  EXPECT_EQ(GetSystemConfigurationTable(&system, kThirdName), nullptr);
  // With the count cut to 1, the kOtherName entry at index 1 is outside the range searched, even
  // though the array still holds it.
  system.NumberOfTableEntries = 1;
  EXPECT_EQ(GetSystemConfigurationTable(&system, kOtherName), nullptr) << "only the entries the count gives";
  // The count stays 1 while the array pointer is null, so the null pointer alone must give null.
  system.ConfigurationTable = nullptr;
  EXPECT_EQ(GetSystemConfigurationTable(&system, kName), nullptr);
  EXPECT_EQ(GetSystemConfigurationTable(nullptr, kName), nullptr);
}

// Appends size zero bytes and writes a generic header claiming length. The length may differ from
// size, so the tests can lay out HOBs whose headers lie.
void AddHob(std::vector<u8>& list, u16 type, u16 length, size_t size, const EFI_GUID* name = nullptr) {
  const size_t at = list.size();
  list.resize(at + size, 0);
  const EFI_HOB_GENERIC_HEADER header = {type, length, 0};
  memcpy(list.data() + at, &header, sizeof(header));
  // As much of the name as the HOB's bytes hold.
  if (name != nullptr && size > sizeof(header)) {
    memcpy(list.data() + at + sizeof(header), name, std::min(sizeof(*name), size - sizeof(header)));
  }
}

TEST(HobListOf, BoundedByTheHandOffHobsEnd) {
  struct Case {
    const char* Name;
    u16 Type;
    u16 Length;
    long EndOffset;  // of the end-of-list HOB, from the list's start
    bool Taken;
  };
  // kHandoff serves both as the hand-off HOB's honest header length and as the offset where the
  // HOBs after it would begin.
  constexpr long kHandoff = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  const Case cases[] = {
      {"a list of one GUID HOB", EFI_HOB_TYPE_HANDOFF, kHandoff, kHandoff + 32, true},
      {"an empty list", EFI_HOB_TYPE_HANDOFF, kHandoff, kHandoff, true},
      {"no hand-off HOB first", EFI_HOB_TYPE_GUID_EXTENSION, kHandoff, kHandoff + 32, false},
      {"a hand-off HOB too short for the table", EFI_HOB_TYPE_HANDOFF, kHandoff - 8, kHandoff + 32, false},
      {"an end inside the hand-off HOB", EFI_HOB_TYPE_HANDOFF, kHandoff, kHandoff - 8, false},
      {"an end before the list", EFI_HOB_TYPE_HANDOFF, kHandoff, -8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<u8> bytes(kHandoff + 32 + 8, 0);
    EFI_HOB_HANDOFF_INFO_TABLE handoff{};
    handoff.Header = {c.Type, c.Length, 0};
    // EfiEndOfHobList is an absolute address built from the buffer's own address, so an EndOffset
    // of -8 points just before the buffer.
    handoff.EfiEndOfHobList = reinterpret_cast<uintptr_t>(bytes.data()) + c.EndOffset;
    memcpy(bytes.data(), &handoff, sizeof(handoff));
    ByteReader list;
    ASSERT_EQ(HobListOf(bytes.data(), &list), c.Taken);
    EFI_HOB_HANDOFF_INFO_TABLE read{};
    // ReadHobHandoff depends only on type and length. In the "an end inside the hand-off HOB" case
    // it still succeeds while HobListOf refuses.
    EXPECT_EQ(ReadHobHandoff(bytes.data(), &read), c.Type == EFI_HOB_TYPE_HANDOFF && c.Length == kHandoff);
    if (c.Taken) {
      EXPECT_EQ(list.Data(), bytes.data());
      // In the "an empty list" case the size is kHandoff, so the reader covers the hand-off HOB
      // alone.
      EXPECT_EQ(list.Size(), static_cast<u64>(c.EndOffset));
    }
  }
  ByteReader list;
  EXPECT_FALSE(HobListOf(nullptr, &list));
}

TEST(GetFirstGuidHob, TheWalkEndsAtABrokenHob) {
  struct Hob {
    u16 Type;
    u16 Length;  // as the header says
    u16 Size;    // as laid out
    const EFI_GUID* Name;
  };
  constexpr u16 kGuid = EFI_HOB_TYPE_GUID_EXTENSION;
  struct Case {
    const char* Name;
    std::vector<Hob> Hobs;
    int Found;   // the index of the HOB found, or -1
    int Walked;  // the HOBs the walk gives
  };
  // In the "running past" case the second header claims 40 bytes but only 32 are laid out. The
  // list ends at 8+32=40 bytes while that HOB would reach 48, so the walk yields only the first. A
  // 16-byte GUID HOB holds just 8 bytes of the name after its 8-byte header, so it is passed over.
  const Case cases[] = {
      {"the first of the name", {{kGuid, 32, 32, &kOtherName}, {kGuid, 32, 32, &kName}, {kGuid, 32, 32, &kName}}, 1, 3},
      {"a GUID HOB too short for its name is passed over", {{kGuid, 16, 16, &kName}, {kGuid, 24, 24, &kName}}, 1, 2},
      {"a zero length ends the walk", {{7, 0, 8, nullptr}, {kGuid, 32, 32, &kName}}, -1, 0},
      {"a length shorter than the header ends it", {{7, 4, 8, nullptr}, {kGuid, 32, 32, &kName}}, -1, 0},
      {"the end-of-list HOB ends it", {{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 8, nullptr}, {kGuid, 32, 32, &kName}}, -1, 0},
      {"a HOB running past the list's end is refused", {{7, 8, 8, nullptr}, {kGuid, 40, 32, &kName}}, -1, 1},
      {"a HOB ending at the list's end is taken", {{7, 8, 8, nullptr}, {kGuid, 32, 32, &kName}}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<u8> bytes;
    std::vector<size_t> offsets;
    for (const Hob& hob : c.Hobs) {
      offsets.push_back(bytes.size());
      AddHob(bytes, hob.Type, hob.Length, hob.Size, hob.Name);
    }
    const ByteReader list(bytes.data(), bytes.size());
    ByteReader found;
    ASSERT_EQ(GetFirstGuidHob(list, kName, &found), c.Found >= 0);
    if (c.Found >= 0) {
      EXPECT_EQ(found.Data(), bytes.data() + offsets[c.Found]);
      // The reader found spans the length the header states, checked here against Length rather
      // than the laid-out Size.
      EXPECT_EQ(found.Size(), c.Hobs[c.Found].Length);
    }
    // The walk runs separately from the search. Every HOB it yields is checked against the offset
    // AddHob wrote it at, so a skipped or repeated HOB fails.
    HobWalk walk(list);
    EFI_HOB_GENERIC_HEADER header{};
    ByteReader hob;
    int walked = 0;
    while (walk.Next(&header, &hob)) {
      EXPECT_EQ(hob.Data(), bytes.data() + offsets[walked]);
      walked++;
    }
    EXPECT_EQ(walked, c.Walked);
    EXPECT_FALSE(walk.Next(&header, &hob)) << "an ended walk stays ended";
  }
}

}  // namespace KIV_TEST_FILE
