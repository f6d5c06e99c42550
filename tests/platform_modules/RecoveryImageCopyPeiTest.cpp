// The PEI half of the recovery hand-off against the PEI fake: the copy into
// whole pages once the DXE IPL PPI is installed, the hand-off HOB's bytes,
// and each failure leaving no HOB behind.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "FakePei.h"
#include "ImageHandoffHob.h"
#include "PlatformGuids.h"
#include "RecoveryImageCopyPei.h"

namespace KIV_TEST_FILE {

// The data of a source HOB naming an image in memory.
std::vector<uint8_t> SourceHobData(const void* image, uint32_t size) {
  // Only the HOB's data part is built, the hand-off structure less its GUID HOB header, so both
  // field offsets are taken from the start of this buffer; AddGuidHob adds the header and the name
  // in front.
  std::vector<uint8_t> data(sizeof(ImageHandoffHob) - sizeof(EFI_HOB_GUID_TYPE), 0);
  // The address field is 64 bits wide whatever the host's pointer width.
  const uint64_t address = reinterpret_cast<uintptr_t>(image);
  memcpy(data.data() + kImageHandoffAddressData, &address, sizeof(address));
  memcpy(data.data() + kImageHandoffSizeData, &size, sizeof(size));
  return data;
}

// Each byte is index * 7 + index / 4096, truncated, so each page differs from the one before it:
// index 0 gives 0, and index 4096 gives (28672 + 1) mod 256 = 1. A page copied to the wrong place
// fails the memcmp.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> image(size);
  for (size_t index = 0; index < size; index++) {
    image[index] = static_cast<uint8_t>(index * 7 + index / 4096);
  }
  return image;
}

TEST(RecoveryImageCopyPei, WaitsForTheDxeIplPpiThenCopiesIntoWholePages) {
  struct Case {
    uint32_t size;
    UINTN pages;
  };
  // Sizes round up to whole 4096-byte pages: 1 and 4096 take one page, 4097 takes two, and 2 MiB +
  // 1 = 2097153 takes 512 + 1 = 513.
  for (const Case& test : {Case{1, 1}, Case{4096, 1}, Case{4097, 2}, Case{2 * 1024 * 1024 + 1, 513}}) {
    SCOPED_TRACE(test.size);
    FakePei pei;
    const std::vector<uint8_t> image = Pattern(test.size);
    pei.AddGuidHob(gRecoveryImageSourceHobGuid, SourceHobData(image.data(), test.size));

    ASSERT_EQ(RegisterRecoveryImageCopy(nullptr, pei.Services()), EFI_SUCCESS);
    ASSERT_EQ(pei.Notifies().size(), 1u);
    EXPECT_EQ(pei.Notifies()[0]->Flags, 0x80000020u);
    // Registration only queues the notification, so no pages are taken until the PPI appears.
    EXPECT_TRUE(pei.Allocations().empty()) << "nothing is copied before the DXE IPL PPI";

    const int dxeIpl = 0;
    // The copy happens inside this installation, through the notification registered above.
    pei.InstallPpi(gEfiDxeIplPpiGuid, &dxeIpl);
    ASSERT_EQ(pei.Allocations().size(), 1u);
    EXPECT_EQ(pei.Allocations()[0].pages, test.pages);
    EXPECT_EQ(pei.Allocations()[0].type, EfiBootServicesData);

    const auto hobs = pei.GuidHobs(gRecoveryImageHobGuid);
    ASSERT_EQ(hobs.size(), 1u);
    // 49 bytes asked for, rounded up to 56 by the core.
    EXPECT_EQ(hobs[0]->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(hobs[0]->Header.HobLength, 56);
    ImageHandoffHob handoff;
    memcpy(&handoff, hobs[0], sizeof(handoff));
    // Unary + passes each field by value rather than by reference.
    EXPECT_EQ(+handoff.ImageAddress, pei.Allocations()[0].address);
    EXPECT_EQ(+handoff.ImageSize, test.size);
    // The status byte and the unused bytes are left as the core gave them.
    EXPECT_EQ(handoff.Status, 0xA5);
    EXPECT_EQ(handoff.Unused1[0], 0xA5);
    EXPECT_EQ(handoff.Unused2[7], 0xA5);
    // The whole image is compared byte for byte at the address the HOB reports.
    EXPECT_EQ(
        memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(handoff.ImageAddress)), image.data(), test.size),
        0);
  }
}

TEST(RecoveryImageCopyPei, FailuresPublishNoHandoffHob) {
  const std::vector<uint8_t> image = Pattern(100);
  enum class Fault { NoSourceHob, ShortSourceHob, NoPages, NoHob, OtherHobsOnly };
  struct Case {
    Fault fault;
    EFI_STATUS status;
    size_t allocations;
  };
  // Only NoHob leaves an allocation: the pages are taken before the HOB creation fails. Every
  // other case fails before any pages are asked for.
  for (const Case& test : {Case{Fault::NoSourceHob, EFI_NOT_FOUND, 0}, Case{Fault::ShortSourceHob, EFI_NOT_FOUND, 0},
                           Case{Fault::NoPages, EFI_OUT_OF_RESOURCES, 0}, Case{Fault::NoHob, EFI_OUT_OF_RESOURCES, 1},
                           Case{Fault::OtherHobsOnly, EFI_NOT_FOUND, 0}}) {
    SCOPED_TRACE(static_cast<int>(test.fault));
    FakePei pei;
    std::vector<uint8_t> source = SourceHobData(image.data(), 100);
    switch (test.fault) {
      case Fault::NoSourceHob:
        break;
      case Fault::ShortSourceHob:
        // The size field would reach past the HOB.
        source.resize(kImageHandoffSizeData + 3);
        pei.AddGuidHob(gRecoveryImageSourceHobGuid, source);
        break;
      case Fault::NoPages:
        pei.AddGuidHob(gRecoveryImageSourceHobGuid, source);
        pei.FailAllocatePages();
        break;
      case Fault::NoHob:
        pei.AddGuidHob(gRecoveryImageSourceHobGuid, source);
        pei.FailCreateHob();
        break;
      // HOBs under other GUIDs, even the hand-off HOB's own GUID, are not taken as the source.
      case Fault::OtherHobsOnly:
        pei.AddGuidHob(gFlashUpdateImageHobGuid, source);
        pei.AddGuidHob(gRecoveryImageHobGuid, source);
        break;
    }
    // The count is taken first because OtherHobsOnly adds a hand-off HOB itself; the check is that
    // the call adds none.
    const size_t handoffsBefore = pei.GuidHobs(gRecoveryImageHobGuid).size();
    // The copy is called directly here, with no descriptor or PPI, unlike the first test, which
    // reaches it through the notification.
    EXPECT_EQ(CopyRecoveryImageToMemory(pei.Services(), nullptr, nullptr), test.status);
    EXPECT_EQ(pei.Allocations().size(), test.allocations);
    EXPECT_EQ(pei.GuidHobs(gRecoveryImageHobGuid).size(), handoffsBefore);
  }
}

}  // namespace KIV_TEST_FILE
