// The DXE half of the recovery hand-off: the image that the PEI half copied
// (through the PEI fake's HOB list) written on the first EFI system
// partition that takes it, with file system fakes of several partitions
// on the DXE fake's handles; the message and the pause
// without the HOB; and failed writes that leave the old file.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "FakeDxe.h"
#include "FakeFileSystem.h"
#include "FakePei.h"
#include "ImageHandoffHob.h"
#include "PlatformGuids.h"
#include "RecoveryImageCopyPei.h"
#include "RecoveryImageSave.h"

namespace KIV_TEST_FILE {

const std::u16string kFileName = u"ZXMRD418.cap";
const std::u16string kTemporaryName = u"ZXMRD418.tmp";

// The DXE fake with the PEI fake's HOB list among its configuration tables
// and the partitions as handles that carry the system partition's mark and
// a file system. The platform's signal is an installation of its protocol.
struct Fixture {
  Fixture() {
    pei.SetBootMode(BOOT_ON_FLASH_UPDATE);
    dxe.AddConfigurationTable(kEfiHobListGuid, pei.HobList());
  }
  ~Fixture() {
    EXPECT_EQ(dxe.LivePool(), 0u) << "the handle buffer freed";
    EXPECT_TRUE(dxe.Errors().empty());
    for (FakeFileSystem* partition : partitions) {
      EXPECT_EQ(partition->OpenHandles(), 0u) << "every file and volume closed";
    }
  }
  void AddPartitions(std::initializer_list<FakeFileSystem*> list) {
    for (FakeFileSystem* partition : list) {
      EFI_HANDLE handle = dxe.Install(nullptr, gEfiPartTypeSystemPartGuid, nullptr);
      dxe.Install(handle, gEfiSimpleFileSystemProtocolGuid, partition->Protocol());
      partitions.push_back(partition);
    }
  }
  // The PEI half's copy of an image, named by its hand-off HOB.
  void HandOver(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> source(sizeof(ImageHandoffHob) - sizeof(EFI_HOB_GUID_TYPE), 0);
    const uint64_t address = reinterpret_cast<uintptr_t>(image.data());
    const auto size = static_cast<uint32_t>(image.size());
    memcpy(source.data() + kImageHandoffAddressData, &address, sizeof(address));
    memcpy(source.data() + kImageHandoffSizeData, &size, sizeof(size));
    pei.AddGuidHob(gRecoveryImageSourceHobGuid, source);
    ASSERT_EQ(CopyRecoveryImageToMemory(pei.Services(), nullptr, nullptr), EFI_SUCCESS);
  }
  EFI_STATUS Load() { return RegisterRecoverySave(dxe.ImageHandle(), dxe.SystemTable()); }
  void Signal() { dxe.Install(nullptr, gRecoverySaveSignalGuid, nullptr); }
  // The driver's load, then the platform's signal.
  void LoadAndSignal() {
    ASSERT_EQ(Load(), EFI_SUCCESS);
    ASSERT_EQ(dxe.OpenEvents(), 1u);
    Signal();
  }
  FakePei pei;
  FakeDxe dxe;
  std::vector<FakeFileSystem*> partitions;
};

std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> image(size);
  for (size_t index = 0; index < size; index++) {
    image[index] = static_cast<uint8_t>(index * 13 + index / 251);
  }
  return image;
}

TEST(RecoveryImageSave, TheFileLandsOnTheFirstPartitionThatTakesIt) {
  // The partitions outlive the fixture, which checks their handles.
  FakeFileSystem readOnly;
  FakeFileSystem writable;
  Fixture fixture;
  readOnly.SetReadOnly(true);
  readOnly.Files()[kFileName] = {1, 2, 3};
  writable.Files()[kTemporaryName] = std::vector<uint8_t>(5000, 0xEE);  // left by an earlier boot
  fixture.AddPartitions({&readOnly, &writable});
  const std::vector<uint8_t> image = Image(2 * 1024 * 1024 + 1);
  fixture.HandOver(image);

  ASSERT_EQ(fixture.Load(), EFI_SUCCESS);
  EXPECT_EQ(fixture.dxe.OpenEventTpls(), std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_TRUE(writable.Files().count(kFileName) == 0) << "nothing is written before the signal";
  fixture.dxe.Install(nullptr, gWatchdogRequestProtocolGuid, nullptr);
  EXPECT_TRUE(writable.Files().count(kFileName) == 0) << "another protocol is no signal";
  fixture.Signal();

  EXPECT_EQ(readOnly.Files().at(kFileName), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(writable.Files().count(kFileName), 1u);
  EXPECT_TRUE(writable.Files().at(kFileName) == image) << "byte-identical";
  EXPECT_EQ(writable.Files().count(kTemporaryName), 0u);
  EXPECT_TRUE(fixture.dxe.Console().empty());
  EXPECT_EQ(*fixture.dxe.Clock(), 0u);
}

TEST(RecoveryImageSave, AnOldFileIsReplacedOnlyByAWholeNewOne) {
  enum class Fault { None, WriteStops, FlushFails, ReadOnly };
  struct Case {
    const char* name;
    Fault fault;
    bool secondPartition;
  };
  const Case cases[] = {
      {"no fault", Fault::None, false},
      {"the write stops halfway", Fault::WriteStops, true},
      {"the flush fails", Fault::FlushFails, true},
      {"read-only", Fault::ReadOnly, true},
      {"the write stops, no other partition", Fault::WriteStops, false},
  };
  const std::vector<uint8_t> old(3000, 0x0D);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeFileSystem first;
    FakeFileSystem second;
    Fixture fixture;
    first.Files()[kFileName] = old;
    fixture.AddPartitions({&first});
    if (test.secondPartition) {
      fixture.AddPartitions({&second});
    }
    switch (test.fault) {
      case Fault::None:
        break;
      case Fault::WriteStops:
        first.FailWritesAfter(2048);
        break;
      case Fault::FlushFails:
        first.FailFlush();
        break;
      case Fault::ReadOnly:
        first.SetReadOnly(true);
        break;
    }
    const std::vector<uint8_t> image = Image(10000);
    fixture.HandOver(image);
    fixture.LoadAndSignal();

    const bool firstTakesIt = test.fault == Fault::None;
    EXPECT_TRUE(first.Files().at(kFileName) == (firstTakesIt ? image : old));
    EXPECT_EQ(first.Files().count(kTemporaryName), 0u) << "no partial copy stays";
    if (test.secondPartition) {
      ASSERT_EQ(second.Files().count(kFileName), 1u);
      EXPECT_TRUE(second.Files().at(kFileName) == image);
    }
  }
}

TEST(RecoveryImageSave, WithoutAUsableHobTheMessageAndTwentySeconds) {
  enum class Hob { None, SizeZero, AddressZero };
  for (Hob hob : {Hob::None, Hob::SizeZero, Hob::AddressZero}) {
    SCOPED_TRACE(static_cast<int>(hob));
    FakeFileSystem partition;
    Fixture fixture;
    fixture.AddPartitions({&partition});
    if (hob != Hob::None) {
      std::vector<uint8_t> data(sizeof(ImageHandoffHob) - sizeof(EFI_HOB_GUID_TYPE), 0);
      const uint64_t address = hob == Hob::SizeZero ? 0x100000 : 0;
      const uint32_t size = hob == Hob::SizeZero ? 0 : 4096;
      memcpy(data.data() + kImageHandoffAddressData, &address, sizeof(address));
      memcpy(data.data() + kImageHandoffSizeData, &size, sizeof(size));
      fixture.pei.AddGuidHob(gRecoveryImageHobGuid, data);
    }
    fixture.LoadAndSignal();
    EXPECT_EQ(fixture.dxe.Console(), "Can't get Recovery Hob");
    EXPECT_EQ(*fixture.dxe.Clock(), 20000000u);
    EXPECT_TRUE(partition.Files().empty());
  }
}

TEST(RecoveryImageSave, OnlyAFlashUpdateBootWaitsForTheSignal) {
  for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME, BOOT_IN_RECOVERY_MODE}) {
    FakeFileSystem partition;
    Fixture fixture;
    fixture.AddPartitions({&partition});
    fixture.HandOver(Image(100));
    fixture.pei.SetBootMode(mode);
    EXPECT_EQ(fixture.Load(), EFI_SUCCESS);
    EXPECT_EQ(fixture.dxe.OpenEvents(), 0u) << mode;
    fixture.Signal();
    EXPECT_TRUE(partition.Files().empty()) << mode;
  }
  // Without a HOB list the boot mode is unknown: no flash update either.
  FakeDxe dxe;
  EXPECT_EQ(RegisterRecoverySave(dxe.ImageHandle(), dxe.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(dxe.OpenEvents(), 0u);
}

}  // namespace KIV_TEST_FILE
