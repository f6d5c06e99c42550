// The DXE half of the recovery hand-off: the image that the PEI half copied
// (through the PEI fake's HOB list) written on the first EFI system
// partition that takes it, with file system fakes of several partitions
// behind a small stand-in for the DXE services; the message and the pause
// without the HOB; and failed writes that leave the old file.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "FakeFileSystem.h"
#include "FakePei.h"
#include "ImageHandoffHob.h"
#include "PlatformGuids.h"
#include "RecoveryImageCopyPei.h"
#include "RecoveryImageSave.h"

namespace KIV_TEST_FILE {

const std::u16string kFileName = u"ZXMRD418.cap";
const std::u16string kTemporaryName = u"ZXMRD418.tmp";

// The services this driver calls: partitions as handles, a console, a
// virtual clock and notify events that the test signals.
struct Dxe {
  std::vector<FakeFileSystem*> partitions;
  std::u16string console;
  uint64_t clock = 0;
  int liveHandleBuffers = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void* context = nullptr;
  EFI_TPL tpl = 0;
  const EFI_GUID* notifyProtocol = nullptr;
  int closedEvents = 0;
};
Dxe* gDxe = nullptr;
int gEvent = 0;

EFI_STATUS EFIAPI CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event) {
  EXPECT_EQ(type, EVT_NOTIFY_SIGNAL);
  gDxe->tpl = tpl;
  gDxe->notify = notify;
  gDxe->context = context;
  *event = &gEvent;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT, void**) {
  gDxe->notifyProtocol = protocol;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT) {
  gDxe->closedEvents++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void*, UINTN* count,
                                     EFI_HANDLE** buffer) {
  EXPECT_EQ(type, ByProtocol);
  EXPECT_EQ(memcmp(protocol, &gEfiPartTypeSystemPartGuid, sizeof(EFI_GUID)), 0);
  if (gDxe->partitions.empty()) {
    return EFI_NOT_FOUND;
  }
  *count = gDxe->partitions.size();
  *buffer = new EFI_HANDLE[gDxe->partitions.size()];
  for (size_t index = 0; index < gDxe->partitions.size(); index++) {
    (*buffer)[index] = gDxe->partitions[index];
  }
  gDxe->liveHandleBuffers++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  EXPECT_EQ(memcmp(protocol, &gEfiSimpleFileSystemProtocolGuid, sizeof(EFI_GUID)), 0);
  *interface = static_cast<FakeFileSystem*>(handle)->Protocol();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FreePool(void* buffer) {
  delete[] static_cast<EFI_HANDLE*>(buffer);
  gDxe->liveHandleBuffers--;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  gDxe->clock += microseconds;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  gDxe->console += text;
  return EFI_SUCCESS;
}
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL gConOut = {nullptr, OutputString};

struct Fixture {
  Fixture() {
    gDxe = &dxe;
    pei.SetBootMode(BOOT_ON_FLASH_UPDATE);
    services = DXE_SERVICES{.CreateEvent = CreateEvent,
                            .RegisterProtocolNotify = RegisterProtocolNotify,
                            .CloseEvent = CloseEvent,
                            .LocateHandleBuffer = LocateHandleBuffer,
                            .HandleProtocol = HandleProtocol,
                            .FreePool = FreePool,
                            .Stall = Stall,
                            .ConOut = &gConOut,
                            .HobList = pei.HobList()};
  }
  ~Fixture() {
    EXPECT_EQ(dxe.liveHandleBuffers, 0);
    for (FakeFileSystem* partition : dxe.partitions) {
      EXPECT_EQ(partition->OpenHandles(), 0u) << "every file and volume closed";
    }
    gDxe = nullptr;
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
  // The driver's load, then the platform's signal.
  void LoadAndSignal() {
    ASSERT_EQ(RegisterRecoverySave(&services), EFI_SUCCESS);
    ASSERT_NE(dxe.notify, nullptr);
    dxe.notify(&gEvent, dxe.context);
  }
  FakePei pei;
  Dxe dxe;
  DXE_SERVICES services{};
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
  fixture.dxe.partitions = {&readOnly, &writable};
  const std::vector<uint8_t> image = Image(2 * 1024 * 1024 + 1);
  fixture.HandOver(image);

  ASSERT_EQ(RegisterRecoverySave(&fixture.services), EFI_SUCCESS);
  EXPECT_EQ(fixture.dxe.tpl, TPL_CALLBACK);
  ASSERT_NE(fixture.dxe.notifyProtocol, nullptr);
  EXPECT_EQ(memcmp(fixture.dxe.notifyProtocol, &gRecoverySaveSignalGuid, sizeof(EFI_GUID)), 0);
  EXPECT_TRUE(writable.Files().count(kFileName) == 0) << "nothing is written before the signal";
  fixture.dxe.notify(&gEvent, fixture.dxe.context);

  EXPECT_EQ(readOnly.Files().at(kFileName), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(writable.Files().count(kFileName), 1u);
  EXPECT_TRUE(writable.Files().at(kFileName) == image) << "byte-identical";
  EXPECT_EQ(writable.Files().count(kTemporaryName), 0u);
  EXPECT_TRUE(fixture.dxe.console.empty());
  EXPECT_EQ(fixture.dxe.clock, 0u);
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
    fixture.dxe.partitions = {&first};
    if (test.secondPartition) {
      fixture.dxe.partitions.push_back(&second);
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
    fixture.dxe.partitions = {&partition};
    if (hob != Hob::None) {
      std::vector<uint8_t> data(sizeof(ImageHandoffHob) - sizeof(EFI_HOB_GUID_TYPE), 0);
      const uint64_t address = hob == Hob::SizeZero ? 0x100000 : 0;
      const uint32_t size = hob == Hob::SizeZero ? 0 : 4096;
      memcpy(data.data() + kImageHandoffAddressData, &address, sizeof(address));
      memcpy(data.data() + kImageHandoffSizeData, &size, sizeof(size));
      fixture.pei.AddGuidHob(gRecoveryImageHobGuid, data);
    }
    fixture.LoadAndSignal();
    EXPECT_EQ(fixture.dxe.console, u"Can't get Recovery Hob");
    EXPECT_EQ(fixture.dxe.clock, 20000000u);
    EXPECT_TRUE(partition.Files().empty());
  }
}

TEST(RecoveryImageSave, OnlyAFlashUpdateBootWaitsForTheSignal) {
  for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME, BOOT_IN_RECOVERY_MODE}) {
    Fixture fixture;
    fixture.pei.SetBootMode(mode);
    EXPECT_EQ(RegisterRecoverySave(&fixture.services), EFI_SUCCESS);
    EXPECT_EQ(fixture.dxe.notify, nullptr) << mode;
  }
}

}  // namespace KIV_TEST_FILE
