// The capsule-pending rule over HOB lists of the DXE fake: FMP capsules
// with the NIC's payload directly, wrapped once, or not at all; malformed
// capsules and HOBs that must end the walk without a read outside them;
// and the lock decision with the top-swap bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CapsulePolicy.h"
#include "NicFmpBench.h"
#include "PiHob.h"

namespace KIV_TEST_FILE {

// A GUID the rule must not match, used both as a capsule GUID and as a payload type.
constexpr EFI_GUID kOtherType = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

template <typename Record>
void Put(std::vector<u8>& bytes, const Record& record) {
  // Appends the record's raw bytes, padding included, in host byte order.
  const u8* from = reinterpret_cast<const u8*>(&record);
  bytes.insert(bytes.end(), from, from + sizeof(record));
}

// Lays out a capsule header, zero padding up to headerSize, then the body, with CapsuleImageSize
// covering all of it. A 40-byte body with the default 32 gives a 72-byte capsule that says 72.
std::vector<u8> Capsule(const EFI_GUID& guid, const std::vector<u8>& body, u32 headerSize = 32) {
  EFI_CAPSULE_HEADER header{guid, headerSize, 0, static_cast<u32>(headerSize + body.size())};
  std::vector<u8> capsule;
  Put(capsule, header);
  // Pads the header out to headerSize; a headerSize below the header's own size would cut the
  // header off.
  capsule.resize(headerSize, 0);
  capsule.insert(capsule.end(), body.begin(), body.end());
  return capsule;
}

// An FMP capsule body with drivers (their bytes are four zeros) and payloads of the types.
std::vector<u8> FmpBody(u16 drivers, const std::vector<EFI_GUID>& payloads) {
  std::vector<u8> body;
  Put(body, EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER{1, drivers, static_cast<u16>(payloads.size())});
  // The items start right after the header and its table of 8-byte offsets, one per driver and per
  // payload. Each offset is counted from the start of this body, not from the capsule. With two
  // drivers and two payloads, the first item lies 32 bytes past the header.
  u64 offset = sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) + 8u * (drivers + payloads.size());
  std::vector<u8> items;
  for (u16 index = 0; index < drivers; index++) {
    Put(body, offset + items.size());
    items.insert(items.end(), 4, 0);
  }
  for (const EFI_GUID& type : payloads) {
    Put(body, offset + items.size());
    // Zero-initialized, so every size field stays zero and each payload is only its header.
    EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER image{};
    image.Version = 2;
    image.UpdateImageTypeId = type;
    image.UpdateImageIndex = 1;
    Put(items, image);
  }
  body.insert(body.end(), items.begin(), items.end());
  return body;
}

std::vector<u8> FmpCapsule(u16 drivers, const std::vector<EFI_GUID>& payloads) {
  return Capsule(kEfiFmpCapsuleGuid, FmpBody(drivers, payloads));
}

// The wrapper adds one capsule header in front of a whole inner capsule, which becomes its body.
std::vector<u8> Wrapped(const EFI_GUID& wrapper, const std::vector<u8>& inner) { return Capsule(wrapper, inner); }

// Installs a fresh HOB list on the bench's DXE fake with one capsule HOB per capsule, in order, so
// the rule must step over the leading HOB before it reaches any capsule.
bool Pending(NicFmpBench& bench, const std::vector<std::vector<u8>>& capsules) {
  HobListBuilder builder;
  builder.Raw(0x0004, 16, std::vector<u8>(8, 0));  // a HOB of another type first
  for (const std::vector<u8>& capsule : capsules) {
    builder.Capsule(capsule);
  }
  bench.Dxe.SetHobList(builder.Finish());
  return IsFmpCapsulePending(gFmpFirmware.Memory);
}

TEST(CapsulePending, TheCapsuleTable) {
  struct Case {
    const char* Name;
    std::vector<std::vector<u8>> Capsules;
    bool Expected;
  };
  std::vector<Case> cases = {
      {"no capsule", {}, false},
      {"NIC payload directly", {FmpCapsule(0, {NicFmpGuid})}, true},
      {"other payloads only", {FmpCapsule(0, {kOtherType, kOtherType})}, false},
      {"two drivers, NIC as the second payload", {FmpCapsule(2, {kOtherType, NicFmpGuid})}, true},
      {"NIC in the second capsule", {FmpCapsule(0, {kOtherType}), FmpCapsule(1, {NicFmpGuid})}, true},
      {"not an FMP capsule", {Capsule(kOtherType, FmpBody(0, {NicFmpGuid}))}, false},
      {"wrapper in a wrapper: one level only",
       {Wrapped(WrapperCapsuleGuids[0], Wrapped(WrapperCapsuleGuids[1], FmpCapsule(0, {NicFmpGuid})))},
       false},
      {"the all-zero entry wraps nothing", {Wrapped(EFI_GUID{}, FmpCapsule(0, {NicFmpGuid}))}, false},
      {"wrapped other payload", {Wrapped(WrapperCapsuleGuids[2], FmpCapsule(0, {kOtherType}))}, false},
  };
  // Every one of the six wrapper GUID entries, one level deep around the NIC payload, must count
  // as pending.
  for (u32 index = 0; index < 6; index++) {
    cases.push_back({"wrapped NIC payload", {Wrapped(WrapperCapsuleGuids[index], FmpCapsule(0, {NicFmpGuid}))}, true});
  }
  for (const Case& test : cases) {
    // A fresh bench per case, so no HOB list carries over from the previous case.
    NicFmpBench bench;
    EXPECT_EQ(Pending(bench, test.Capsules), test.Expected) << test.Name;
  }
  // A bench on which no HOB list was ever set.
  NicFmpBench bench;
  EXPECT_FALSE(IsFmpCapsulePending(gFmpFirmware.Memory)) << "no HOB list";
}

// Every case would be pending if the walk trusted the sizes; all must end
// without reading outside the capsule (the fuzz target covers the rest).
TEST(CapsulePending, SizesAndOffsetsAreCheckedAgainstTheCapsule) {
  // Layout of this capsule: the header with HeaderSize at 16 and CapsuleImageSize at 24, padded to
  // 32; then the FMP header at 32 with its counts at 36; then the first item offset at 40.
  std::vector<u8> good = FmpCapsule(0, {NicFmpGuid});
  auto withU32 = [](std::vector<u8> capsule, u32 offset, u32 value) {
    std::memcpy(capsule.data() + offset, &value, 4);
    return capsule;
  };
  auto withU64 = [](std::vector<u8> capsule, u32 offset, u64 value) {
    std::memcpy(capsule.data() + offset, &value, 8);
    return capsule;
  };
  struct Case {
    const char* Name;
    std::vector<u8> Capsule;
    u64 HobLength;  // of the capsule HOB's Length field
  };
  const Case cases[] = {
      {"item offset beyond the capsule", withU64(good, 32 + 8, 0x10000), good.size()},
      {"item offset at the very end", withU64(good, 32 + 8, good.size() - 32 - 4), good.size()},
      {"huge item offset", withU64(good, 32 + 8, ~0ull - 2), good.size()},
      {"header size beyond the capsule", withU32(good, 16, 0x10000), good.size()},
      {"header size smaller than the header", withU32(good, 16, 8), good.size()},
      {"image size smaller than the payload", withU32(good, 24, 40), good.size()},
      {"HOB shorter than the capsule", good, 40},
      {"HOB shorter than the header", good, 10},
      {"payload entries beyond the list", withU32(good, 32 + 4, 0x0001FFFF), good.size()},
  };
  for (const Case& test : cases) {
    NicFmpBench bench;
    HobListBuilder builder;
    // The HOB points at the test's own bytes, so the walk reads them in place and is bounded only
    // by the length given here.
    builder.CapsuleAt(reinterpret_cast<uintptr_t>(test.Capsule.data()), test.HobLength);
    bench.Dxe.SetHobList(builder.Finish());
    EXPECT_FALSE(IsFmpCapsulePending(gFmpFirmware.Memory)) << test.Name;
  }
  // The same path with nothing changed must still be pending, so each failure above comes from the
  // changed field alone.
  NicFmpBench bench;
  HobListBuilder builder;
  builder.CapsuleAt(reinterpret_cast<uintptr_t>(good.data()), good.size());
  bench.Dxe.SetHobList(builder.Finish());
  EXPECT_TRUE(IsFmpCapsulePending(gFmpFirmware.Memory)) << "the unchanged capsule";
}

TEST(CapsulePending, AHobOfLengthZeroOrBeyondTheListEndsTheWalk) {
  std::vector<u8> capsule = FmpCapsule(0, {NicFmpGuid});
  NicFmpBench bench;
  HobListBuilder zero;
  // A zero length gives no way to advance, so the capsule after it is never reached.
  zero.Raw(0x0004, 0).Capsule(capsule);
  bench.Dxe.SetHobList(zero.Finish());
  EXPECT_FALSE(IsFmpCapsulePending(gFmpFirmware.Memory));
  HobListBuilder beyond;
  // One bench serves all three lists; each SetHobList replaces the one before it.
  beyond.Raw(0x0004, 0xFFF0).Capsule(capsule);
  bench.Dxe.SetHobList(beyond.Finish());
  EXPECT_FALSE(IsFmpCapsulePending(gFmpFirmware.Memory));
  HobListBuilder shortHob;
  shortHob.Raw(EFI_HOB_TYPE_UEFI_CAPSULE, 16, std::vector<u8>(8, 0)).Capsule(capsule);
  bench.Dxe.SetHobList(shortHob.Finish());
  EXPECT_TRUE(IsFmpCapsulePending(gFmpFirmware.Memory)) << "a short capsule HOB is stepped over";
}

TEST(NicLock, DecisionTable) {
  struct Case {
    bool Capsule;
    u8 TopSwap0;
    u8 TopSwap1;
    bool Lock;
  };
  // Without a capsule, the lock is skipped only when both bytes are 0x10. 0xEF lacks the 0x10 bit
  // that 0xFF has, so one register without it keeps the lock. A pending capsule skips the lock
  // whatever the bytes are.
  const Case cases[] = {{false, 0x00, 0x00, true},  {false, 0x10, 0x00, true}, {false, 0x00, 0x10, true},
                        {false, 0x10, 0x10, false}, {false, 0xFF, 0xEF, true}, {true, 0x00, 0x00, false},
                        {true, 0x10, 0x10, false}};
  std::vector<u8> capsule = FmpCapsule(0, {NicFmpGuid});
  for (const Case& test : cases) {
    NicFmpBench bench;
    bench.TopSwap[0] = test.TopSwap0;
    bench.TopSwap[1] = test.TopSwap1;
    HobListBuilder builder;
    if (test.Capsule) {
      builder.Capsule(capsule);
    }
    bench.Dxe.SetHobList(builder.Finish());
    EXPECT_EQ(NicLockRequired(), test.Lock) << test.Capsule << " " << int{test.TopSwap0} << " " << int{test.TopSwap1};
  }
}

TEST(NicSystemChecks, AllowTheUpdateWhateverSetupHolds) {
  NicFmpBench bench;
  EXPECT_TRUE(NicCheckPower());
  // A 5000-byte all-zero Setup variable must not change the answer.
  bench.Dxe.SetVariable(u"Setup", SetupVariableGuid, EFI_VARIABLE_NON_VOLATILE, std::vector<u8>(5000, 0));
  EXPECT_TRUE(NicCheckPower());
  EXPECT_TRUE(NicCheckThermal());
  EXPECT_TRUE(NicCheckEnvironment());
}

}  // namespace KIV_TEST_FILE
