// The FMP payload apply driver against the DXE fake: the hook taken over
// only in a flash-update boot and chained with 0; the hand-off HOB's scan
// window, never past the staged image; the capsule file in each section
// form; embedded drivers through the fake's LoadImage registry; the
// matching rule, the NIC device-id toggle, the NIC-only PCD and the board
// flag; the progress tables; the instances the capsule brought removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BoardModel.h"
#include "CapsuleImageBuilder.h"
#include "SectionProtocols.h"
#include "CapsuleVolume.h"
#include "FakeDxe.h"
#include "FakePcdDatabase.h"
#include "FmpPayloadApply.h"
#include "WatchdogHw.h"

namespace KIV_TEST_FILE {

// The image type used by most tests, both for published instances and for payloads; no test here
// gives it special handling.
constexpr EFI_GUID kOtherType = {0x0A1B2C3D, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};

// A firmware management instance driven by its fields; it records every
// SetImage.
struct FakeFmp {
  // One recorded SetImage: the index, a copy of the image bytes, up to four bytes of vendor code,
  // and whether a progress callback came along.
  struct Call {
    u8 Index;
    std::vector<u8> Image;
    std::vector<u8> VendorCode;
    bool ProgressGiven;
  };
  // Only GetImageInfo and SetImage are filled in. Protocol is the first member, so the protocol
  // pointer the driver passes back can be cast to the whole FakeFmp.
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Protocol{GetImageInfo, nullptr, SetImage, nullptr, nullptr, nullptr};
  EFI_GUID Type{};
  u64 HardwareInstance = 0;
  // Reported by GetImageInfo. The matching test lowers it to 2 to show that a named hardware
  // instance is then not trusted.
  u32 DescriptorVersion = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  EFI_STATUS SetImageStatus = EFI_SUCCESS;
  // When set, SetImage hands back a pool copy of this text. Run's LivePool check then shows
  // whether the driver frees it.
  const char16_t* AbortReason = nullptr;
  // Needed for the pool allocations both callbacks make. AddFmp fills it in.
  EFI_BOOT_SERVICES* BootServices = nullptr;
  // Every SetImage is appended in call order, so a test can check both the count and what each
  // call received.
  std::vector<Call> Calls;

  // Follows the two-call size pattern and always describes one image. Index 1, Type and
  // HardwareInstance come from the fake's fields.
  static EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, UINTN* size,
                                        EFI_FIRMWARE_IMAGE_DESCRIPTOR* info, uint32_t* descriptorVersion,
                                        uint8_t* count, UINTN* descriptorSize, uint32_t*, CHAR16** packageName) {
    FakeFmp* fmp = reinterpret_cast<FakeFmp*>(self);
    // A buffer too small for one descriptor gets the needed size and EFI_BUFFER_TOO_SMALL. The
    // driver must then call again with a larger buffer.
    if (*size < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
      *size = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
      return EFI_BUFFER_TOO_SMALL;
    }
    *info = {};
    info->ImageIndex = 1;
    info->ImageTypeId = fmp->Type;
    info->HardwareInstance = fmp->HardwareInstance;
    *descriptorVersion = fmp->DescriptorVersion;
    *count = 1;
    *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    // A name the caller must free.
    if (!EfiError(fmp->BootServices->AllocatePool(EfiBootServicesData, 4, reinterpret_cast<void**>(packageName)))) {
      // Four bytes hold u"v" and its terminator, two UTF-16 units of two bytes each. The copy
      // happens only if the allocation succeeded.
      std::memcpy(*packageName, u"v", 4);
    }
    return EFI_SUCCESS;
  }
  // Records the call first, then reports 50 percent through the callback if one was given, then
  // returns the configured abort reason and status.
  static EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, uint8_t index, const void* image,
                                    UINTN size, const void* vendorCode,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress, CHAR16** abortReason) {
    FakeFmp* fmp = reinterpret_cast<FakeFmp*>(self);
    const u8* bytes = static_cast<const u8*>(image);
    std::vector<u8> vendor;
    if (vendorCode != nullptr) {
      // Exactly four bytes are read whenever vendor code is given, matching the four-byte codes
      // the tests build.
      vendor.assign(static_cast<const u8*>(vendorCode), static_cast<const u8*>(vendorCode) + 4);
    }
    fmp->Calls.push_back({index, std::vector<u8>(bytes, bytes + size), vendor, progress != nullptr});
    if (progress != nullptr) {
      // This single report of 50 is the source of the "progress 50" lines in the display tests.
      EXPECT_EQ(progress(50), EFI_SUCCESS);
    }
    if (fmp->AbortReason != nullptr) {
      // Counts the terminator and two bytes per unit: u"too old" is 7 units, so 8 × 2 = 16 bytes.
      size_t bytesOfReason = (std::char_traits<char16_t>::length(fmp->AbortReason) + 1) * 2;
      EXPECT_EQ(
          fmp->BootServices->AllocatePool(EfiBootServicesData, bytesOfReason, reinterpret_cast<void**>(abortReason)),
          EFI_SUCCESS);
      std::memcpy(*abortReason, fmp->AbortReason, bytesOfReason);
    }
    return fmp->SetImageStatus;
  }
};
// The reinterpret_casts in GetImageInfo and SetImage rely on this.
static_assert(offsetof(FakeFmp, Protocol) == 0);

// The update display, recording its calls.
std::vector<std::string> gDisplay;
// Keeps only the low byte of each UTF-16 unit, which is enough for the ASCII texts here. A null
// pointer gives an empty string.
std::string Narrow(const CHAR16* text) {
  std::string out;
  for (; text != nullptr && *text != 0; text++) {
    out += static_cast<char>(*text);
  }
  return out;
}
// Records "display <mode> <title> / <subtitle> <completion>". The fifth argument must be 0 and
// both cell pointers must be non-null.
void EFIAPI RecordDisplay(u8 mode, const CHAR16* title, const CHAR16* subtitle, UINTN zero, u64 completion, u64* cell1,
                          u64* cell2) {
  EXPECT_EQ(zero, 0u);
  EXPECT_NE(cell1, nullptr);
  EXPECT_NE(cell2, nullptr);
  gDisplay.push_back("display " + std::to_string(mode) + " " + Narrow(title) + " / " + Narrow(subtitle) + " " +
                     std::to_string(completion));
}
// Records "message <text>: <reason>". The third argument must be 1 and the scratch pointer
// non-null.
void EFIAPI RecordMessage(const CHAR16* text, const CHAR16* reason, u8 one, u64* scratch) {
  EXPECT_EQ(one, 1);
  EXPECT_NE(scratch, nullptr);
  gDisplay.push_back("message " + Narrow(text) + ": " + Narrow(reason));
}

// The platform's own table.
void EFIAPI TableOpen(const CHAR16* title, const CHAR16*) { gDisplay.push_back("table open " + Narrow(title)); }
void EFIAPI TableClose() { gDisplay.push_back("table close"); }
void EFIAPI TableMessage(const CHAR16* text, const CHAR16*) { gDisplay.push_back("table message " + Narrow(text)); }
EFI_STATUS EFIAPI TableProgress(UINTN completion) {
  gDisplay.push_back("table progress " + std::to_string(completion));
  return EFI_SUCCESS;
}
// The member order is open, close, message, progress. The progress test stores this table's
// address in the PCD to make it the one in use.
const FmpProgressTable kPlatformTable = {TableOpen, TableClose, TableMessage, TableProgress};

// The platform's previous hook.
std::vector<u64> gChained;
// Records the argument it is chained with. CallHook passes 0x1234, so an expected 0 shows the
// driver chains with its own value.
EFI_STATUS EFIAPI SavedHook(CAPSULE_HOOK_PROTOCOL*, u64 argument) {
  gChained.push_back(argument);
  return EFI_SUCCESS;
}

struct Platform;
// Lets the static Record reach the live Platform's Debug text. It is set in the constructor and
// cleared in the destructor, so only one Platform may exist at a time.
Platform* gPlatform = nullptr;

// The machine of a flash-update boot: the DXE fake with the PCD protocol,
// the board, the decompressor and the extraction protocol, and the staged
// image the hand-off HOB announces.
struct Platform {
  // Clears the driver's global state and the recorded lines. It then defines both PCDs as 0 and
  // installs the PCD, decompression and kTestSectionGuid extraction protocols on new handles.
  explicit Platform(EFI_BOOT_MODE bootMode = BOOT_ON_FLASH_UPDATE) : Mode(bootMode) {
    gPlatform = this;
    FmpPayloadApplyReset();
    gDisplay.clear();
    gChained.clear();
    Pcds.Define(kPcdNicPayloadsOnly, FakePcdDatabase::Width::Bool, 0);
    Pcds.Define(kPcdProgressTable, FakePcdDatabase::Width::U64, 0);
    Dxe.Install(nullptr, EFI_PCD_PROTOCOL_GUID, const_cast<PCD_PPI*>(Pcds.Ppi()));
    Dxe.Install(nullptr, kEfiDecompressProtocolGuid, ProjectDecompressProtocol());
    Dxe.Install(nullptr, kTestSectionGuid, &Extraction.Protocol);
  }
  // Leaves no dangling pointer for a later Record call.
  ~Platform() { gPlatform = nullptr; }

  // The staged image: zeroes of `bufferSize` bytes with the volume at
  // `offset`; the HOB announces `announced` bytes (all of them when 0).
  void Stage(const std::vector<u8>& volume, size_t offset = 0x1000, size_t bufferSize = 0x40000, u32 announced = 0,
             u8 status = 0) {
    // The buffer is rebuilt on each call. A volume that would not fit is not copied at all, which
    // leaves only zeroes.
    Image.assign(bufferSize, 0);
    if (offset + volume.size() <= bufferSize) {
      std::memcpy(Image.data() + offset, volume.data(), volume.size());
    }
    // For example, Stage(volume, 0x30000, 0x40000, 0x20000) puts the volume wholly behind the
    // announced 0x20000 bytes.
    Dxe.SetHobList(
        FlashUpdateHobList(Mode, Image.data(), static_cast<u32>(announced != 0 ? announced : bufferSize), status));
  }
  // Uses the default offset 0x1000 and a 0x40000-byte buffer.
  void StageCapsule(const std::vector<u8>& capsule) { Stage(CapsuleVolumeOf(capsule)); }
  // A HOB list that carries only the boot mode and no flash-update hand-off.
  void NoHob() { Dxe.SetHobList(HobListBuilder().BootMode(Mode).Finish()); }

  // Builds an instance without publishing it. Keeping each instance behind a unique_ptr keeps its
  // address, and so the installed Protocol pointer, stable as the vector grows.
  FakeFmp* AddFmp(const EFI_GUID& type, u64 hardwareInstance = 0) {
    Fmps.push_back(std::make_unique<FakeFmp>());
    Fmps.back()->Type = type;
    Fmps.back()->HardwareInstance = hardwareInstance;
    Fmps.back()->BootServices = Dxe.BootServices();
    return Fmps.back().get();
  }
  // Installs on a new handle each time. Publishing order is the handle order the driver finds.
  void Publish(FakeFmp* fmp) { Dxe.Install(nullptr, kEfiFirmwareManagementProtocolGuid, &fmp->Protocol); }
  FakeFmp* AddPublishedFmp(const EFI_GUID& type) {
    FakeFmp* fmp = AddFmp(type);
    Publish(fmp);
    return fmp;
  }

  // The entry, then the platform's call of the hook.
  EFI_STATUS Dispatch() {
    FmpApplyPlatform platform{Dxe.SystemTable(), Map, Record};
    return HookCapsuleDispatch(Dxe.ImageHandle(), &platform);
  }
  // Exactly one hook must be installed after dispatch. It is called with 0x1234 so chaining with 0
  // can be told apart.
  void CallHook() {
    std::vector<EFI_HANDLE> hooks = Dxe.HandlesWith(gCapsuleHookProtocolGuid);
    ASSERT_EQ(hooks.size(), 1u);
    auto* hook = static_cast<CAPSULE_HOOK_PROTOCOL*>(Dxe.Interface(hooks[0], gCapsuleHookProtocolGuid));
    EXPECT_EQ(hook->Hook(hook, 0x1234), EFI_SUCCESS);
  }
  // Requires a successful entry and hook call, then no pool left allocated and no error logged by
  // the fake.
  void Run() {
    ASSERT_EQ(Dispatch(), EFI_SUCCESS);
    CallHook();
    EXPECT_EQ(Dxe.LivePool(), 0u);
    EXPECT_TRUE(Dxe.Errors().empty());
  }

  static bool Map(u64 address, u64 length, ByteReader* view) { return FmpApplyIdentityMap(address, length, view); }
  static void Record(UINTN level, const char* text) {
    // Prefixes "E " for kDebugError and "I " for any other level. The text is appended as given,
    // so the tests search for lines with their own trailing newline.
    gPlatform->Debug += (level == kDebugError ? "E " : "I ") + std::string(text);
  }

  // Declared first and set in the initializer list, so Stage and NoHob see the requested boot
  // mode.
  EFI_BOOT_MODE Mode;
  FakeDxe Dxe;
  FakePcdDatabase Pcds;
  BoardModel Board;
  // Dxe is declared above, so it is already built when this initializer asks for its boot
  // services.
  FakeExtraction Extraction = MakeFakeExtraction(Dxe.BootServices());
  std::vector<u8> Image;
  std::vector<std::unique_ptr<FakeFmp>> Fmps;
  std::string Debug;
};

// The default item has version 3, index 1, no vendor code, hardware instance 0 and an 8-byte
// image.
std::vector<u8> Payload(const EFI_GUID& type, std::vector<u8> image = {1, 2, 3, 4, 5, 6, 7, 8}) {
  return FmpPayloadItem({.Type = type, .Image = std::move(image)});
}

// Outside a flash-update boot, the existing hook keeps its handle and interface.
TEST(FmpPayloadApplyEntry, OutsideAFlashUpdateBootNothingIsTouched) {
  Platform platform(BOOT_WITH_FULL_CONFIGURATION);
  platform.NoHob();
  CAPSULE_HOOK_PROTOCOL saved{SavedHook};
  EFI_HANDLE handle = platform.Dxe.Install(nullptr, gCapsuleHookProtocolGuid, &saved);
  EXPECT_EQ(platform.Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(platform.Dxe.HandlesWith(gCapsuleHookProtocolGuid), std::vector<EFI_HANDLE>{handle});
  EXPECT_EQ(platform.Dxe.Interface(handle, gCapsuleHookProtocolGuid), &saved);
}

// The first hook has no function, and only the last one's is chained, with 0. CallHook's assertion
// shows a single hook handle remains.
TEST(FmpPayloadApplyEntry, TakesOverEveryHookAndChainsTheLastWithZero) {
  Platform platform;
  platform.NoHob();
  CAPSULE_HOOK_PROTOCOL first{nullptr};
  CAPSULE_HOOK_PROTOCOL last{SavedHook};
  platform.Dxe.Install(nullptr, gCapsuleHookProtocolGuid, &first);
  platform.Dxe.Install(nullptr, gCapsuleHookProtocolGuid, &last);
  platform.Run();
  EXPECT_EQ(gChained, std::vector<u64>{0});
}

// Neither a missing HOB nor a hand-off status of 1 reaches the instance, but the saved hook is
// still chained with 0.
TEST(FmpPayloadApplyEntry, NoHobOrAFailedHandOffRunsNothingButStillChains) {
  struct Case {
    const char* Name;
    bool Hob;
    u8 Status;
  };
  for (const Case& test : {Case{"no HOB", false, 0}, Case{"hand-off status 1", true, 1}}) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    FakeFmp* fmp = platform.AddPublishedFmp(kOtherType);
    if (test.Hob) {
      platform.Stage(CapsuleVolumeOf(FmpCapsule({}, {Payload(kOtherType)})), 0x1000, 0x40000, 0, test.Status);
    } else {
      platform.NoHob();
    }
    CAPSULE_HOOK_PROTOCOL saved{SavedHook};
    platform.Dxe.Install(nullptr, gCapsuleHookProtocolGuid, &saved);
    platform.Run();
    EXPECT_TRUE(fmp->Calls.empty());
    EXPECT_EQ(gChained, std::vector<u64>{0});
  }
}

// The window follows the announced size and never reaches past it: the
// 16 MiB image is searched whole and no further, the 0x2001000-byte image
// from 16 MiB on.
TEST(FmpPayloadApplyScan, TheWindowsOfTheHandOffSizes) {
  // Each case gives the announced size, the buffer size, the volume's offset and whether the
  // payload is applied.
  constexpr u32 kMiB = 0x100000;
  struct Case {
    const char* Name;
    u32 Announced;
    size_t Buffer;
    size_t VolumeAt;
    bool Found;
  };
  // For example, the third case starts the volume 0x40 bytes before the announced 0x20000, so its
  // end lies outside the window. In the fifth case the buffer is 32 MiB but only 16 MiB is
  // announced, and the volume lies behind that.
  const Case cases[] = {
      {"plain, inside", 0x40000, 0x40000, 0x2010, true},
      {"plain, behind the image", 0x20000, 0x40000, 0x30000, false},
      {"plain, cut by the image's end", 0x20000, 0x40000, 0x20000 - 0x40, false},
      {"16 MiB, at its end", 16 * kMiB, 16 * kMiB, 16 * kMiB - 0x10000, true},
      {"16 MiB, behind the image", 16 * kMiB, 32 * kMiB, 16 * kMiB + 0x1000, false},
      {"split image, first half", 0x2001000, 0x2001000, 0x1000, false},
      {"split image, second half", 0x2001000, 0x2001000, 16 * kMiB + 0x1000, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    FakeFmp* fmp = platform.AddPublishedFmp(kOtherType);
    platform.Stage(CapsuleVolumeOf(FmpCapsule({}, {Payload(kOtherType)})), test.VolumeAt, test.Buffer, test.Announced);
    platform.Run();
    EXPECT_EQ(fmp->Calls.size(), test.Found ? 1u : 0u);
  }
}

// The capsule file is tried in each section form. Applied cases must hand over exactly the image
// {9, 8, 7, 6, 5}.
TEST(FmpPayloadApplyScan, EachSectionFormYieldsTheCapsule) {
  const std::vector<u8> capsule = FmpCapsule({}, {Payload(kOtherType, {9, 8, 7, 6, 5})});
  // This raw section is reused inside the compression and GUID-defined wrappers.
  const std::vector<u8> raw = Section(EFI_SECTION_RAW, capsule);
  struct Case {
    const char* Name;
    std::vector<u8> File;
    bool WithDecompressor;
    bool ExtractionFails;
    bool Applied;
  };
  std::vector<u8> noLength = raw;
  // Zeroes the 3-byte size of the section header, giving a section of length 0.
  noLength[0] = noLength[1] = noLength[2] = 0;
  std::vector<u8> storedLong = CompressionSection(raw, EFI_NOT_COMPRESSED);
  storedLong[4]++;  // UncompressedLength one past the stored bytes
  std::vector<u8> pastFile = raw;
  // Sets the top byte of the 3-byte size, so the section claims at least 0x7F0000 bytes, far past
  // its file.
  pastFile[2] = 0x7F;
  const Case cases[] = {
      {"raw file", CapsuleFile(capsule, EFI_FV_FILETYPE_RAW), true, false, true},
      {"raw section", CapsuleFile(raw), true, false, true},
      {"compressed section", CapsuleFile(CompressionSection(raw)), true, false, true},
      {"stored compression section", CapsuleFile(CompressionSection(raw, EFI_NOT_COMPRESSED)), true, false, true},
      {"GUID-defined section", CapsuleFile(GuidDefinedSection(kTestSectionGuid, raw)), true, false, true},
      {"compressed, no decompressor", CapsuleFile(CompressionSection(raw)), false, false, false},
      {"stored, shorter than its length", CapsuleFile(storedLong), true, false, false},
      {"compression of another type", CapsuleFile(CompressionSection(raw, 2)), true, false, false},
      {"GUID-defined, extraction fails", CapsuleFile(GuidDefinedSection(kTestSectionGuid, raw)), true, true, false},
      {"GUID-defined, no protocol", CapsuleFile(GuidDefinedSection(kOtherType, raw)), true, false, false},
      {"section of another type", CapsuleFile(Section(0x10, capsule)), true, false, false},
      {"section of length 0", CapsuleFile(noLength), true, false, false},
      {"section past its file", CapsuleFile(pastFile), true, false, false},
      {"compressed, inner section past the data",
       CapsuleFile(CompressionSection(std::vector<u8>(pastFile.begin(), pastFile.begin() + 40))), true, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    // Removes the decompression protocol installed by the constructor, leaving compressed sections
    // unreadable.
    if (!test.WithDecompressor) {
      platform.Dxe.BootServices()->UninstallProtocolInterface(platform.Dxe.HandlesWith(kEfiDecompressProtocolGuid)[0],
                                                              &kEfiDecompressProtocolGuid, ProjectDecompressProtocol());
    }
    platform.Extraction.Fail = test.ExtractionFails;
    FakeFmp* fmp = platform.AddPublishedFmp(kOtherType);
    // A first file comes before the capsule file, so the walk has to step over a file that is not
    // the capsule.
    platform.Stage(FirmwareVolume(gCapsuleVolumeGuid, {FfsFile(kOtherType, 0x07, {1, 2, 3}), test.File}));
    platform.Run();
    ASSERT_EQ(fmp->Calls.size(), test.Applied ? 1u : 0u);
    if (test.Applied) {
      EXPECT_EQ(fmp->Calls[0].Image, (std::vector<u8>{9, 8, 7, 6, 5}));
    }
  }
}

// The bytes include 0, 0x7F, 0x80 and 0xFF. GetInfo gives the output size, and the decoder is then
// called without a scratch buffer.
TEST(FmpPayloadApplyScan, TheLiteralStreamRoundTripsThroughTheDecoder) {
  std::vector<u8> data = {0, 1, 2, 0xFF, 0x80, 0x7F, 3};
  std::vector<u8> stream = EfiLiteralStream(data);
  u32 destinationSize = 0;
  u32 scratchSize = 0;
  EFI_DECOMPRESS_PROTOCOL* decompress = ProjectDecompressProtocol();
  ASSERT_EQ(
      decompress->GetInfo(decompress, stream.data(), static_cast<u32>(stream.size()), &destinationSize, &scratchSize),
      EFI_SUCCESS);
  std::vector<u8> out(destinationSize);
  ASSERT_EQ(decompress->Decompress(decompress, stream.data(), static_cast<u32>(stream.size()), out.data(),
                                   destinationSize, nullptr, 0),
            EFI_SUCCESS);
  EXPECT_EQ(out, data);
}

// Volume and file lengths of 0 or past their container end the walk.
TEST(FmpPayloadApplyScan, BrokenVolumeAndFileLengthsEndTheWalk) {
  // Offset 32 is the volume header's 8-byte FvLength. Offset 96 + 20 is the 3-byte size field in
  // the file header at 96. "FvLength 16" and a file size of 8 are below their headers' sizes.
  const std::vector<u8> good = CapsuleVolumeOf(FmpCapsule({}, {Payload(kOtherType)}));
  struct Case {
    const char* Name;
    u64 Offset;
    u64 Value;
    u32 Width;
  };
  const Case cases[] = {
      {"FvLength 0", 32, 0, 8},
      {"FvLength past the window", 32, 0x100000, 8},
      {"FvLength 16", 32, 16, 8},
      {"file size 0", 96 + 20, 0, 3},
      {"file size past the volume", 96 + 20, 0x10000, 3},
      {"file size below its header", 96 + 20, 8, 3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<u8> volume = good;
    // Writes the value's low Width bytes in little-endian order.
    std::memcpy(volume.data() + test.Offset, &test.Value, test.Width);
    Platform platform;
    FakeFmp* fmp = platform.AddPublishedFmp(kOtherType);
    platform.Stage(volume);
    platform.Run();
    EXPECT_TRUE(fmp->Calls.empty());
  }
}

// Embedded drivers load with the driver as parent; what they install is
// gone afterwards, what was there before stays.
FakeFmp* gEmbeddedFmp = nullptr;
// Installs the shared gEmbeddedFmp on a new handle, standing in for whatever an embedded driver
// would publish.
EFI_STATUS EFIAPI EmbeddedDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  EFI_HANDLE handle = nullptr;
  return systemTable->BootServices->InstallProtocolInterface(&handle, &kEfiFirmwareManagementProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &gEmbeddedFmp->Protocol);
}

// One instance is there before and one comes with the capsule's driver. Both take the payload, but
// only the earlier one is left afterwards.
TEST(FmpPayloadApplyCapsule, EmbeddedDriversRunAndTheirInstancesAreRemoved) {
  Platform platform;
  FakeFmp* before = platform.AddPublishedFmp(kOtherType);
  gEmbeddedFmp = platform.AddFmp(kOtherType);
  const std::vector<u8> driver = {'D', 'R', 'V', '1'};
  platform.Dxe.RegisterImage(driver, EmbeddedDriverEntry);
  CAPSULE_HOOK_PROTOCOL saved{SavedHook};
  platform.Dxe.Install(nullptr, gCapsuleHookProtocolGuid, &saved);
  // The first driver is no image the firmware can load: it is skipped.
  platform.StageCapsule(FmpCapsule({{'B', 'A', 'D'}, driver}, {Payload(kOtherType)}));
  platform.Run();
  ASSERT_EQ(platform.Dxe.Loads().size(), 1u);
  // The load's parent is the FMP apply driver's own image handle.
  EXPECT_EQ(platform.Dxe.Loads()[0]->Parent, platform.Dxe.ImageHandle());
  EXPECT_TRUE(platform.Dxe.Loads()[0]->Started);
  EXPECT_EQ(before->Calls.size(), 1u);
  EXPECT_EQ(gEmbeddedFmp->Calls.size(), 1u);
  std::vector<EFI_HANDLE> left = platform.Dxe.HandlesWith(kEfiFirmwareManagementProtocolGuid);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(platform.Dxe.Interface(left[0], kEfiFirmwareManagementProtocolGuid), &before->Protocol);
  EXPECT_EQ(gChained, std::vector<u64>{0});
}

TEST(FmpPayloadApplyCapsule, UnsoundCapsulesLoadAndApplyNothing) {
  const std::vector<u8> driver = {'D', 'R', 'V', '1'};
  std::vector<u8> good = FmpCapsule({driver}, {Payload(kOtherType)});
  // Rewrites entry `item` of the 8-byte item offsets that follow the 8-byte FMP header behind the
  // capsule header. Entry 0 is the driver and entry 1 the payload.
  auto withOffset = [&](u32 item, u64 value) {
    std::vector<u8> capsule = good;
    std::memcpy(capsule.data() + sizeof(EFI_CAPSULE_HEADER) + 8 + 8 * item, &value, 8);
    return capsule;
  };
  std::vector<u8> notFmp = good;
  // Flips one bit in the capsule's GUID, the first field of the header.
  notFmp[0] ^= 1;
  std::vector<u8> tooLong = good;
  u32 size = static_cast<u32>(good.size() + 1);
  // Byte 24 of the capsule header is CapsuleImageSize. It is set one byte past what was built.
  std::memcpy(tooLong.data() + 24, &size, 4);
  struct Case {
    const char* Name;
    std::vector<u8> Capsule;
  };
  // For example, "equal offsets" gives the payload 8 + 16, the offset the builder uses for the
  // driver. "last offset at the end" leaves the payload no bytes.
  const Case cases[] = {
      {"not an FMP capsule", notFmp},
      {"offsets out of order", withOffset(1, 8)},
      {"equal offsets", withOffset(1, 8 + 16)},
      {"last offset at the end", withOffset(1, good.size() - sizeof(EFI_CAPSULE_HEADER))},
      {"image size past the file", tooLong},
      {"no items", FmpCapsule({}, {})},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    gEmbeddedFmp = platform.AddFmp(kOtherType);
    platform.Dxe.RegisterImage(driver, EmbeddedDriverEntry);
    FakeFmp* fmp = platform.AddPublishedFmp(kOtherType);
    platform.StageCapsule(test.Capsule);
    platform.Run();
    // No driver is loaded either, so the whole capsule is rejected before anything runs.
    EXPECT_TRUE(platform.Dxe.Loads().empty());
    EXPECT_TRUE(fmp->Calls.empty());
  }
}

// Matching by type and, where the payload names one, hardware instance;
// a version-1 payload is never applied.
TEST(FmpPayloadApplyMatch, TypeHardwareInstanceAndVersion) {
  struct Case {
    const char* Name;
    u32 PayloadVersion;
    u64 PayloadInstance;
    u64 FmpInstance;
    u32 DescriptorVersion;
    bool Applied;
  };
  // A named instance is honoured only with descriptor version 3 or higher. Payload versions 1 and
  // 4 are refused, while 2 applies with the instance ignored.
  const Case cases[] = {
      {"no instance named: type alone", 3, 0, 7, 4, true},
      {"instance named and equal", 3, 7, 7, 4, true},
      {"instance named, another", 3, 7, 8, 4, false},
      {"instance named, descriptor version 2", 3, 7, 7, 2, false},
      {"version 2", 2, 7, 7, 3, true},
      {"version 1", 1, 0, 0, 4, false},
      {"version 4", 4, 0, 0, 4, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    FakeFmp* fmp = platform.AddFmp(kOtherType, test.FmpInstance);
    fmp->DescriptorVersion = test.DescriptorVersion;
    // A published instance of a different type that must never be called. Publishing it before fmp
    // keeps the match from depending on the first handle.
    FakeFmp* another = platform.AddPublishedFmp(kFakeLoadedImageProtocolGuid);
    platform.Publish(fmp);
    platform.StageCapsule(FmpCapsule({}, {FmpPayloadItem({.Version = test.PayloadVersion,
                                                          .Type = kOtherType,
                                                          .Index = 3,
                                                          .Image = {1, 2, 3},
                                                          .VendorCode = {0xA, 0xB, 0xC, 0xD},
                                                          .HardwareInstance = test.PayloadInstance})}));
    platform.Run();
    EXPECT_TRUE(another->Calls.empty());
    ASSERT_EQ(fmp->Calls.size(), test.Applied ? 1u : 0u);
    if (test.Applied) {
      EXPECT_EQ(fmp->Calls[0].Index, 3);
      EXPECT_EQ(fmp->Calls[0].Image, (std::vector<u8>{1, 2, 3}));
      EXPECT_EQ(fmp->Calls[0].VendorCode, (std::vector<u8>{0xA, 0xB, 0xC, 0xD}));
    }
  }
}

TEST(FmpPayloadApplyMatch, AnOuterHeaderInFrontOfTheImageIsSkipped) {
  Platform platform;
  FakeFmp* fmp = platform.AddPublishedFmp(kOtherType);
  // "MSS1", header length 20, words 1 < 2: the image begins 20 bytes on.
  std::vector<u8> image = {'M', 'S', 'S', '1', 20, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xDD};
  platform.StageCapsule(FmpCapsule({}, {Payload(kOtherType, image)}));
  platform.Run();
  ASSERT_EQ(fmp->Calls.size(), 1u);
  EXPECT_EQ(fmp->Calls[0].Image, (std::vector<u8>{0xEE, 0xDD}));
}

TEST(FmpPayloadApplyMatch, ImageOrVendorCodePastThePayloadIsNotApplied) {
  std::vector<u8> imagePast = Payload(kOtherType);
  u32 size = 0x100;
  // Offset 24 of the payload item is UpdateImageSize and offset 28 is UpdateVendorCodeSize. 0x100
  // reaches far past the 8-byte image.
  std::memcpy(imagePast.data() + 24, &size, 4);
  std::vector<u8> vendorPast = Payload(kOtherType);
  std::memcpy(vendorPast.data() + 28, &size, 4);
  for (const auto& payload : {imagePast, vendorPast}) {
    Platform platform;
    FakeFmp* fmp = platform.AddPublishedFmp(kOtherType);
    platform.StageCapsule(FmpCapsule({}, {payload}));
    platform.Run();
    EXPECT_TRUE(fmp->Calls.empty());
  }
}

// Two instances of one controller: the first takes the NIC payload, the
// second sees the same device id and the payload ends there.
TEST(FmpPayloadApplyPolicy, TheDeviceIdToggleWithTwoInstances) {
  Platform platform;
  FakeFmp* first = platform.AddFmp(gNicFmpImageTypeGuid);
  FakeFmp* second = platform.AddFmp(gNicFmpImageTypeGuid);
  platform.Publish(first);
  platform.Publish(second);
  // A progress protocol with a null interface. The display check shows that a NIC payload never
  // uses a progress table.
  platform.Dxe.Install(nullptr, gUpdateProgressProtocolGuid, nullptr);
  platform.StageCapsule(FmpCapsule({}, {Payload(gNicFmpImageTypeGuid, NicPayloadImage(0x1A40))}));
  platform.Run();
  EXPECT_EQ(first->Calls.size(), 1u);
  EXPECT_TRUE(second->Calls.empty());
  EXPECT_EQ(FmpApplyFlashedDeviceId(), 0);
  // A NIC payload never draws on the display.
  EXPECT_TRUE(gDisplay.empty());
  // The device id is logged at error level and the payload's type GUID at info level, each as its
  // own line.
  EXPECT_NE(platform.Debug.find("E [CheckCapsuleNVMDevID] CapsuleDeviceID: 0x1A40\n"), std::string::npos)
      << platform.Debug;
  EXPECT_NE(platform.Debug.find("I Payload->UpdateImageTypeId = 6E36078B-6B6F-42BC-981E-4C639AFA4D6D\n"),
            std::string::npos);
}

// The device id toggles per payload. The first copy is applied and records 0x1A40, the second sees
// the same id and is held back and clears it, and the third is applied again. That gives two calls
// and 0x1A40 at the end.
TEST(FmpPayloadApplyPolicy, RepeatedNicPayloadsAlternate) {
  Platform platform;
  FakeFmp* nic = platform.AddPublishedFmp(gNicFmpImageTypeGuid);
  std::vector<u8> payload = Payload(gNicFmpImageTypeGuid, NicPayloadImage(0x1A40));
  platform.StageCapsule(FmpCapsule({}, {payload, payload, payload}));
  platform.Run();
  EXPECT_EQ(nic->Calls.size(), 2u);
  EXPECT_EQ(FmpApplyFlashedDeviceId(), 0x1A40);
}

TEST(FmpPayloadApplyPolicy, NicImagesWhoseDeviceIdLiesOutsideAreHeldBack) {
  struct Case {
    const char* Name;
    std::vector<u8> Image;
  };
  std::vector<u8> cut = NicPayloadImage(0x1A40);
  // 8 + 24 + 16 + 20 = 68 bytes, which ends before the final image's device id.
  cut.resize(8 + 24 + 16 + 20);
  std::vector<u8> badSignature = NicPayloadImage(0x1A40);
  // Overwrites the first byte of "MSS1" behind the 8-byte count and the 24-byte certificate.
  badSignature[8 + 24] = 'X';
  std::vector<u8> innerPast = NicPayloadImage(0x1A40);
  innerPast[10] = 1;  // the certificate length 0x10018
  std::vector<u8> smallHeader = NicPayloadImage(0x1A40);
  // Sets the MSS1 header's length to 8, below the 16 the check needs.
  smallHeader[8 + 24 + 4] = 8;
  const Case cases[] = {
      {"device id past the image", cut},
      {"inner header past the image", innerPast},
      {"inner signature", badSignature},
      {"inner header below 16", smallHeader},
      {"too short for the certificate length", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    FakeFmp* nic = platform.AddPublishedFmp(gNicFmpImageTypeGuid);
    platform.StageCapsule(FmpCapsule({}, {Payload(gNicFmpImageTypeGuid, test.Image)}));
    platform.Run();
    EXPECT_TRUE(nic->Calls.empty());
    EXPECT_EQ(FmpApplyFlashedDeviceId(), 0);
  }
}

TEST(FmpPayloadApplyPolicy, TheNicOnlyPcdAndTheBoardFlag) {
  struct Case {
    const char* Name;
    bool NicOnly;
    u8 BoardFlag;
    bool OtherApplied;
    bool Class6Applied;
  };
  // The NIC-only PCD keeps back the two other types. Board flag 1 keeps back only the class-6
  // type, and flag 2 does not. The NIC payload is applied in every case.
  const Case cases[] = {
      {"defaults", false, 0, true, true},
      {"NIC payloads only", true, 0, false, false},
      {"board flag 1", false, 1, true, false},
      {"board flag 2", false, 2, true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    platform.Pcds.Define(kPcdNicPayloadsOnly, FakePcdDatabase::Width::Bool, test.NicOnly);
    // Sets the board byte the driver reads for the class-6 rule.
    platform.Board.BoardByte(kBoardFlag) = test.BoardFlag;
    FakeFmp* other = platform.AddFmp(kOtherType);
    FakeFmp* class6 = platform.AddFmp(gFirmwareClassGuid6);
    FakeFmp* nic = platform.AddFmp(gNicFmpImageTypeGuid);
    for (FakeFmp* fmp : {other, class6, nic}) {
      platform.Publish(fmp);
    }
    platform.StageCapsule(FmpCapsule({}, {Payload(kOtherType), Payload(gFirmwareClassGuid6),
                                          Payload(gNicFmpImageTypeGuid, NicPayloadImage(0x1A40))}));
    platform.Run();
    EXPECT_EQ(other->Calls.size(), test.OtherApplied ? 1u : 0u);
    EXPECT_EQ(class6->Calls.size(), test.Class6Applied ? 1u : 0u);
    EXPECT_EQ(nic->Calls.size(), 1u);
  }
}

// Per case, the platform table from the PCD wins over the protocol. The protocol shows open 0,
// update 50 and close 0, then a failure message with the abort reason. With neither, nothing is
// drawn.
TEST(FmpPayloadApplyProgress, TheTableInUse) {
  struct Case {
    const char* Name;
    bool PlatformTable;
    bool Protocol;
    EFI_STATUS SetImageStatus;
    std::vector<std::string> Display;
  };
  const std::string open = "display 1 OEM FMP Update / OEM FMP Update Progress 0";
  const std::string update = "display 2 OEM FMP Update / OEM FMP Update Progress 50";
  const std::string close = "display 3 OEM FMP Update / OEM FMP Update Progress 0";
  const Case cases[] = {
      {"protocol", false, true, EFI_SUCCESS, {open, update, close}},
      {"protocol, failure",
       false,
       true,
       EFI_DEVICE_ERROR,
       {open, update, close, "message OEM FMP Update failed: too old"}},
      {"platform table over the protocol",
       true,
       true,
       EFI_DEVICE_ERROR,
       {"table open OEM FMP Update", "table progress 50", "table close", "table message OEM FMP Update failed"}},
      {"neither", false, false, EFI_DEVICE_ERROR, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Platform platform;
    UPDATE_PROGRESS_PROTOCOL progress{};
    progress.Display = RecordDisplay;
    progress.Message = RecordMessage;
    if (test.Protocol) {
      platform.Dxe.Install(nullptr, gUpdateProgressProtocolGuid, &progress);
    }
    if (test.PlatformTable) {
      platform.Pcds.Define(kPcdProgressTable, FakePcdDatabase::Width::U64,
                           reinterpret_cast<uintptr_t>(&kPlatformTable));
    }
    FakeFmp* fmp = platform.AddFmp(kOtherType);
    fmp->SetImageStatus = test.SetImageStatus;
    // Set in every case, but the reason shows only in the protocol's failure message, because
    // TableMessage ignores its second text.
    fmp->AbortReason = u"too old";
    FakeFmp* next = platform.AddFmp(kOtherType);
    platform.Publish(fmp);
    platform.Publish(next);
    platform.StageCapsule(FmpCapsule({}, {Payload(kOtherType)}));
    platform.Run();
    // A failure does not keep the payload from the next instance.
    EXPECT_EQ(next->Calls.size(), 1u);
    // The next instance's own lines follow.
    gDisplay.resize(test.Display.empty() ? gDisplay.size() : std::min(gDisplay.size(), test.Display.size()));
    EXPECT_EQ(gDisplay, test.Display);
  }
}

// Wherever the pool runs out, nothing is left allocated and the instances
// the capsule brought are gone; a platform instance is never removed.
TEST(FmpPayloadApplyProgress, PoolExhaustionLeavesNothingBehind) {
  // Fails the n-th pool allocation for n from 1 to 12. Run still requires no live pool and no
  // logged error, and only the platform's instance remains.
  for (size_t failAt = 1; failAt <= 12; failAt++) {
    SCOPED_TRACE(failAt);
    Platform platform;
    FakeFmp* before = platform.AddPublishedFmp(kOtherType);
    gEmbeddedFmp = platform.AddFmp(kOtherType);
    const std::vector<u8> driver = {'D', 'R', 'V', '1'};
    platform.Dxe.RegisterImage(driver, EmbeddedDriverEntry);
    platform.StageCapsule(FmpCapsule({driver}, {Payload(kOtherType)}));
    platform.Dxe.FailPoolAt(failAt);
    platform.Run();
    std::vector<EFI_HANDLE> left = platform.Dxe.HandlesWith(kEfiFirmwareManagementProtocolGuid);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(platform.Dxe.Interface(left[0], kEfiFirmwareManagementProtocolGuid), &before->Protocol);
  }
}

}  // namespace KIV_TEST_FILE
