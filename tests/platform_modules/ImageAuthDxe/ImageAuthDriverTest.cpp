// The image security driver on the DXE fake: its protocols and what they
// answer by origin and policy, the deferred queue through the Deferred
// Image Load protocol, the stop after a late load, the device-path policy,
// the measurement of well-formed, truncated and malformed images, and the
// trusted volumes it learns from the ROM area table and the volume HOBs.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "FakeDxe.h"
#include "ImageAuthDriver.h"
#include "PeBuilder.h"
#include "SignatureBytes.h"
#include "VerifyPlatform.h"

namespace KIV_TEST_FILE {

// These names differ only in Data1, which is enough for the driver's GUID comparisons to tell the
// volumes and the file apart.
constexpr EFI_GUID kTrustedVolume = {0xA, 0, 0, {0}};
constexpr EFI_GUID kPlainVolume = {0xB, 0, 0, {0}};
constexpr EFI_GUID kExtractedVolume = {0xC, 0, 0, {0}};
constexpr EFI_GUID kFile = {0xF, 0, 0, {0}};
// Written into the test image's PE Subsystem field, and expected back as the image type the
// measurement service records.
constexpr u32 kSubsystemBootDriver = 11;

// Each node is DevicePathNode(type, subtype, data). In the UEFI device path numbering, type 4
// subtype 7 is a firmware volume node, 4/6 a firmware file, 4/1 a hard-drive partition, 4/4 a file
// path and 3/11 a MAC address.
const std::vector<u8> kPciRoot = DevicePathNode(2, 1, std::vector<u8>(8, 0));
// The USB and SATA disk nodes differ only in their second byte. Whether a disk is removable comes
// from the block I/O media installed at that path, not from the node itself.
const std::vector<u8> kUsbDisk = DevicePathNode(1, 1, {0, 0x14});
const std::vector<u8> kSataDisk = DevicePathNode(1, 1, {0, 0x17});
const std::vector<u8> kHardDrive = DevicePathNode(4, 1, std::vector<u8>(38, 0));
const std::vector<u8> kFileNode = DevicePathNode(4, 4, {'\\', 0, 'a', 0, 0, 0});
const std::vector<u8> kMac = DevicePathNode(3, 11, std::vector<u8>(33, 0));
std::vector<u8> FvNode(const EFI_GUID& name) { return DevicePathNode(4, 7, GuidBytes(name)); }
const std::vector<u8> kFvFile = DevicePathNode(4, 6, GuidBytes(kFile));

// What the platform's protocols saw.
struct Seen {
  // Counts the halt callback passed to StartImageAuthDriver; the SMM lock test checks it.
  u32 Halts = 0;
  std::vector<std::vector<u32>> StatusCodes;  // {type, value, caller id's Data1}
  // 0 lets the path policy allow the load and 1 makes it forbid. Tests set it after constructing
  // Boot, because the constructor clears gSeen.
  int PolicyVerdict = 0;                      // set by the path policy
  EFI_STATUS PolicyStatus = EFI_SUCCESS;
  std::vector<std::pair<u16, UINTN>> Measured;  // {image type, size}
  // Records the block I/O pointer each partition-table measurement received, so a test can check
  // the disk's block I/O was used rather than the partition's.
  std::vector<const EFI_BLOCK_IO_PROTOCOL*> PartitionTables;
  bool PcdMeasurePartitions = false;
};
// The protocol callbacks are plain functions with no context pointer, so they share this global;
// each Boot resets it.
Seen gSeen;

EFI_STATUS EFIAPI ReportStatusCode(u32 type, u32 value, u32, const EFI_GUID* callerId, const void*) {
  gSeen.StatusCodes.push_back({type, value, callerId->Data1});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CheckPath(DEVICE_PATH_POLICY_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL*, u32* verdict) {
  *verdict = static_cast<u32>(gSeen.PolicyVerdict);
  return gSeen.PolicyStatus;
}
EFI_STATUS EFIAPI MeasurePeImage(UINTN, const void*, UINTN size, u64, u16 type, UINTN,
                                 const EFI_DEVICE_PATH_PROTOCOL*) {
  gSeen.Measured.push_back({type, size});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MeasurePartitionTable(EFI_BLOCK_IO_PROTOCOL* blockIo) {
  gSeen.PartitionTables.push_back(blockIo);
  return EFI_SUCCESS;
}
// Answers true only for the partition-table PCD token, and only when the case has asked for it.
BOOLEAN EFIAPI GetBool(UINTN token) { return token == kPcdMeasurePartitionTable && gSeen.PcdMeasurePartitions ? 1 : 0; }
// Declared ahead of gExtracted so that the definition after it can return that volume's address.
EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, u64* address);

// A volume image: the header's FvLength is all the driver reads of it.
struct VolumeBytes {
  std::vector<u8> Bytes = std::vector<u8>(64, 0);
  // The length is written little-endian at the FvLength offset; every other header byte stays
  // zero.
  explicit VolumeBytes(u64 length) { memcpy(&Bytes[kFirmwareVolumeLengthOffset], &length, 8); }
};
// Its address serves both as the FV3 HOB's base and as the extracted volume's physical address.
// That shared address is what links the extracted volume to its trusted parent. The 0x4000 length
// matches the HOB's length.
VolumeBytes gExtracted(0x4000);
EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, u64* address) {
  *address = reinterpret_cast<uintptr_t>(gExtracted.Bytes.data());
  return EFI_SUCCESS;
}

// Builds the HOB body past its generic header. It marks the volume as extracted and names the
// parent volume it came out of.
std::vector<u8> Fv3HobBody(u64 base, u64 length, const EFI_GUID& parent) {
  EFI_HOB_FIRMWARE_VOLUME3 hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  hob.ExtractedFv = 1;
  hob.FvName = parent;
  const u8* bytes = reinterpret_cast<const u8*>(&hob);
  return std::vector<u8>(bytes + sizeof(EFI_HOB_GENERIC_HEADER), bytes + sizeof(hob));
}

// kNoPath makes PathOf return an empty path, which Load turns into a null device path.
enum Origin { kFromTrustedVolume, kFromPlainVolume, kFromExtractedVolume, kFromUsb, kFromSata, kFromNetwork, kNoPath };

// The platform of one boot: disks, volumes, the ROM area HOB, and the
// driver started on it.
struct Boot {
  FakeDxe Dxe;
  // In EFI_BLOCK_IO_MEDIA's field order these are MediaId, RemovableMedia and MediaPresent. This
  // makes the USB disk removable and the SATA disk fixed.
  EFI_BLOCK_IO_MEDIA UsbMedia{1, 1, 1};
  EFI_BLOCK_IO_MEDIA SataMedia{2, 0, 1};
  EFI_BLOCK_IO_PROTOCOL UsbBlockIo{0, &UsbMedia};
  EFI_BLOCK_IO_PROTOCOL SataBlockIo{0, &SataMedia};
  // This block I/O shares the USB disk's media but sits at a path ending in a hard-drive node. The
  // measurement test checks the partition table is read through the disk's block I/O, not this
  // one.
  EFI_BLOCK_IO_PROTOCOL UsbPartition{0, &UsbMedia};
  std::vector<u8> UsbPath = DevicePathOf({kPciRoot, kUsbDisk});
  std::vector<u8> UsbPartitionPath = DevicePathOf({kPciRoot, kUsbDisk, kHardDrive});
  std::vector<u8> SataPath = DevicePathOf({kPciRoot, kSataDisk});
  std::vector<u8> TrustedFvPath = DevicePathOf({FvNode(kTrustedVolume)});
  std::vector<u8> PlainFvPath = DevicePathOf({FvNode(kPlainVolume)});
  std::vector<u8> ExtractedFvPath = DevicePathOf({FvNode(kExtractedVolume)});
  int Fv2 = 0;  // the volume protocol's interface is not read
  // Only GetPhysicalAddress is filled in, by AddExtractedVolume.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL ExtractedFvb{};
  EFI_STATUS_CODE_PROTOCOL StatusCode{ReportStatusCode};
  ImageAuthDriver Driver{};
  // These are set by Start and stay null if the driver did not install the matching protocol.
  EFI_SECURITY2_ARCH_PROTOCOL* Security2 = nullptr;
  EFI_SECURITY_ARCH_PROTOCOL* Security = nullptr;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* Deferred = nullptr;
  std::vector<u8> Image;

  Boot() {
    // The HOB list and handles must exist before Start, because the driver reads the ROM areas and
    // the present volumes when it starts.
    gSeen = {};
    // The ROM area table marks the volume trusted and names the plain one
    // without the mark.
    const std::vector<u8> romAreas =
        RomAreaHobBody({RomArea{kTrustedVolume, 0xFF000000, 0, 0x10000, 1, kRomAreaTrusted},
                        RomArea{kPlainVolume, 0xFF100000, 0, 0x10000, 1, 0}});
    // A HOB's length covers its 8-byte generic header plus the body, hence 8 + romAreas.size().
    Dxe.SetHobList(HobListBuilder()
                       .Raw(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<u16>(8 + romAreas.size()), romAreas)
                       .Raw(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3),
                            Fv3HobBody(reinterpret_cast<uintptr_t>(gExtracted.Bytes.data()), 0x4000, kTrustedVolume))
                       .Finish());
    // Installed so that the driver can report the halt status code the SMM lock test expects.
    Dxe.Install(nullptr, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &StatusCode);
    AddDevice(UsbPath, EFI_BLOCK_IO_PROTOCOL_GUID, &UsbBlockIo);
    AddDevice(UsbPartitionPath, EFI_BLOCK_IO_PROTOCOL_GUID, &UsbPartition);
    AddDevice(SataPath, EFI_BLOCK_IO_PROTOCOL_GUID, &SataBlockIo);
    // Only the trusted volume is present at start; tests add the plain and extracted volumes
    // later, as installations the driver has to notice.
    AddVolume(TrustedFvPath);
    Image = BuildPe({});
    // Offset 68 in the PE optional header is the Subsystem field for both PE32 and PE32+.
    PePut16(Image, OptionalOffset() + 68, kSubsystemBootDriver);
  }

  // A new handle with the device path and the protocol.
  EFI_HANDLE AddDevice(std::vector<u8>& path, const EFI_GUID& protocol, void* interface) {
    // Installing on a null handle creates a new handle; the protocol then joins that same handle.
    EFI_HANDLE handle = Dxe.Install(nullptr, kDevicePathProtocolGuid, path.data());
    return Dxe.Install(handle, protocol, interface);
  }
  EFI_HANDLE AddVolume(std::vector<u8>& path) { return AddDevice(path, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Fv2); }
  // The block-I/O-style volume protocol and the volume protocol go on one handle. The driver can
  // then read this volume's physical address and match it to the FV3 HOB.
  void AddExtractedVolume() {
    ExtractedFvb.GetPhysicalAddress = GetPhysicalAddress;
    EFI_HANDLE handle = AddDevice(ExtractedFvPath, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &ExtractedFvb);
    Dxe.Install(handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Fv2);
  }

  template <typename Protocol>
  Protocol* Located(const EFI_GUID& guid) {
    void* interface = nullptr;
    // A failed lookup gives null rather than whatever LocateProtocol left in interface.
    return EfiError(Dxe.BootServices()->LocateProtocol(&guid, nullptr, &interface)) ? nullptr
                                                                                    : static_cast<Protocol*>(interface);
  }
  EFI_STATUS Start() {
    // The halt hook only counts; nothing actually stops.
    const EFI_STATUS status =
        StartImageAuthDriver(&Driver, Dxe.ImageHandle(), Dxe.SystemTable(), {nullptr, [](void*) { gSeen.Halts++; }});
    Security2 = Located<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    Security = Located<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
    Deferred = Located<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
    return status;
  }
  ~Boot() {
    // Closing the library here means every test ends with the driver's events and handles
    // released. The fake then reports any misuse it recorded.
    CloseImageAuthLibrary(&Driver);
    EXPECT_TRUE(Dxe.Errors().empty());
  }

  static std::vector<u8> PathOf(Origin origin) {
    switch (origin) {
      case kFromTrustedVolume:
        return DevicePathOf({FvNode(kTrustedVolume), kFvFile});
      case kFromPlainVolume:
        return DevicePathOf({FvNode(kPlainVolume), kFvFile});
      case kFromExtractedVolume:
        return DevicePathOf({FvNode(kExtractedVolume), kFvFile});
      case kFromUsb:
        return DevicePathOf({kPciRoot, kUsbDisk, kHardDrive, kFileNode});
      case kFromSata:
        return DevicePathOf({kPciRoot, kSataDisk, kFileNode});
      case kFromNetwork:
        return DevicePathOf({kPciRoot, kMac});
      case kNoPath:
        break;
    }
    return {};
  }
  // Without a buffer, the image is passed as null with size 0, the way a connect-time check asks
  // about a device instead of an image. bootPolicy is passed through to the driver and shows up in
  // the deferred queue.
  EFI_STATUS Load(Origin origin, bool withBuffer = true, BOOLEAN bootPolicy = 0) {
    const std::vector<u8> path = PathOf(origin);
    return Security2->FileAuthentication(
        Security2, path.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
        withBuffer ? Image.data() : nullptr, withBuffer ? Image.size() : 0, bootPolicy);
  }
  ImageOrigin OriginOf(Origin origin) {
    const std::vector<u8> path = PathOf(origin);
    return ClassifyImageOrigin(&Driver.OriginServices, &Driver.Volumes,
                               reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()));
  }
  // The configuration table of the GUID, or null.
  const u8* Table(const EFI_GUID& guid) {
    const EFI_SYSTEM_TABLE* st = Dxe.SystemTable();
    // Walks the system table's configuration entries and returns the first whose GUID matches.
    for (UINTN index = 0; index < st->NumberOfTableEntries; index++) {
      if (GuidEqual(st->ConfigurationTable[index].VendorGuid, guid)) {
        return static_cast<const u8*>(st->ConfigurationTable[index].VendorTable);
      }
    }
    return nullptr;
  }
  // The actions of the image execution information table.
  std::vector<u32> Actions() {
    std::vector<u32> actions;
    const u8* table = Table(EFI_IMAGE_SECURITY_DATABASE_GUID);
    if (table == nullptr) {
      return actions;
    }
    // The table starts with a UINTN image count, followed by variable-length entries. Each entry
    // begins with an EFI_IMAGE_EXECUTION_INFO whose InfoSize gives the step to the next entry.
    UINTN count = 0;
    memcpy(&count, table, sizeof(count));
    const u8* entry = table + sizeof(UINTN);
    for (UINTN n = 0; n < count; n++) {
      EFI_IMAGE_EXECUTION_INFO head{};
      memcpy(&head, entry, sizeof(head));
      actions.push_back(head.Action);
      entry += head.InfoSize;
    }
    return actions;
  }
};

TEST(ImageAuthDriver, InstallsItsProtocolsAndClosesWithoutTrace) {
  Boot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  ASSERT_NE(boot.Security2, nullptr);
  ASSERT_NE(boot.Security, nullptr);
  ASSERT_NE(boot.Deferred, nullptr);
  // Both security architecture protocols sit on the same handles, while the deferred image load
  // protocol sits elsewhere.
  EXPECT_EQ(boot.Dxe.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID),
            boot.Dxe.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  EXPECT_NE(boot.Dxe.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID),
            boot.Dxe.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  // The ROM area HOB's copy is published for the drivers after this one.
  EXPECT_EQ(boot.Dxe.LivePool(EfiRuntimeServicesData), 1u);
  // The authentication-state operation is none of the handlers'.
  gSeen.PolicyVerdict = 1;
  const std::vector<u8> usb = Boot::PathOf(kFromUsb);
  EXPECT_EQ(boot.Security->FileAuthenticationState(boot.Security, 0,
                                                   reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(usb.data())),
            EFI_SUCCESS);

  // A second start finds the security architecture taken and leaves nothing.
  const size_t events = boot.Dxe.OpenEvents();
  const size_t pool = boot.Dxe.LivePool();
  // A second driver instance on the same boot must refuse to start and must also undo whatever it
  // opened or allocated before refusing.
  ImageAuthDriver second{};
  EXPECT_EQ(StartImageAuthDriver(&second, boot.Dxe.ImageHandle(), boot.Dxe.SystemTable(), {nullptr, nullptr}),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(boot.Dxe.OpenEvents(), events);
  EXPECT_EQ(boot.Dxe.LivePool(), pool);
  EXPECT_EQ(boot.Dxe.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID).size(), 1u);

  CloseImageAuthLibrary(&boot.Driver);
  EXPECT_EQ(boot.Dxe.OpenEvents(), 0u);
  // The published ROM area table is runtime pool, so it outlives the close.
  EXPECT_EQ(boot.Dxe.LivePool(), 1u);  // the published table stays
  EXPECT_TRUE(boot.Dxe.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID).empty());
  EXPECT_TRUE(boot.Dxe.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID).empty());
}

TEST(ImageAuthDriver, StartsWithoutHarmWhenPoolRunsOut) {
  // Each allocation of the start fails in turn: the driver still starts,
  // and what it could not keep (the ROM areas, the list of volumes, a
  // place in it) makes the volume untrusted, never trusted; its close
  // leaves nothing but the table it published.
  struct Case {
    size_t FailAt;
    EFI_STATUS TrustedImage;
  };
  // FailAt is the ordinal of the start's pool allocation that fails.
  const Case cases[] = {{1, EFI_ACCESS_DENIED},  // the ROM areas' copy
                        {2, EFI_SUCCESS},        // the published table
                        {3, EFI_ACCESS_DENIED},  // the volume handles
                        {4, EFI_ACCESS_DENIED},  // the trusted list
                        {5, EFI_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FailAt);
    Boot boot;
    boot.Dxe.FailPoolAt(c.FailAt);
    ASSERT_EQ(boot.Start(), EFI_SUCCESS);
    EXPECT_EQ(boot.Load(kFromTrustedVolume), c.TrustedImage);
    CloseImageAuthLibrary(&boot.Driver);
    EXPECT_EQ(boot.Dxe.OpenEvents(), 0u);
    // This is at most 1 rather than exactly 1, because in the second case the published table
    // itself is the failed allocation.
    EXPECT_LE(boot.Dxe.LivePool(), 1u);
  }
}

TEST(ImageAuthDriver, AnswersByOriginAndPolicy) {
  enum Policy { kNoPolicy, kAllows, kForbids, kForbidsWithError };
  struct Case {
    const char* Name;
    Origin From;
    bool Buffer;
    bool AfterEndOfDxe;
    Policy PathPolicy;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {"trusted volume before EndOfDxe", kFromTrustedVolume, true, false, kNoPolicy, EFI_SUCCESS},
      {"volume without the trusted mark", kFromPlainVolume, true, false, kNoPolicy, EFI_ACCESS_DENIED},
      {"volume extracted from a trusted one", kFromExtractedVolume, true, false, kNoPolicy, EFI_SUCCESS},
      {"removable media before EndOfDxe", kFromUsb, true, false, kNoPolicy, EFI_ACCESS_DENIED},
      {"fixed media before EndOfDxe", kFromSata, true, false, kNoPolicy, EFI_ACCESS_DENIED},
      {"network before EndOfDxe", kFromNetwork, true, false, kNoPolicy, EFI_ACCESS_DENIED},
      {"removable media without a buffer", kFromUsb, false, false, kNoPolicy, EFI_SUCCESS},
      {"no path", kNoPath, true, false, kNoPolicy, EFI_SUCCESS},
      {"removable media after EndOfDxe", kFromUsb, true, true, kNoPolicy, EFI_SUCCESS},
      {"policy allows", kFromTrustedVolume, true, false, kAllows, EFI_SUCCESS},
      {"policy forbids a trusted image", kFromTrustedVolume, true, false, kForbids, EFI_SECURITY_VIOLATION},
      {"policy forbids after EndOfDxe", kFromSata, true, true, kForbids, EFI_SECURITY_VIOLATION},
      {"policy forbids without a buffer", kFromUsb, false, false, kForbids, EFI_SECURITY_VIOLATION},
      {"policy without a path", kNoPath, true, false, kForbids, EFI_SUCCESS},
      {"policy verdict with an error", kFromTrustedVolume, true, false, kForbidsWithError, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Boot boot;
    // The plain and extracted volumes are added before Start, so the driver sees them as present
    // from the beginning.
    boot.AddVolume(boot.PlainFvPath);
    boot.AddExtractedVolume();
    DEVICE_PATH_POLICY_PROTOCOL policy{nullptr, CheckPath};
    if (c.PathPolicy != kNoPolicy) {
      boot.Dxe.Install(nullptr, kDevicePathPolicyProtocolGuid, &policy);
    }
    ASSERT_EQ(boot.Start(), EFI_SUCCESS);
    // These are set after Boot's constructor has cleared gSeen and before the load that consults
    // the policy.
    gSeen.PolicyVerdict = c.PathPolicy == kAllows ? 0 : 1;
    gSeen.PolicyStatus = c.PathPolicy == kForbidsWithError ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    if (c.AfterEndOfDxe) {
      // Signalling EndOfDxe flips the answer for media images from refused to allowed, as the USB
      // rows show.
      boot.Dxe.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    }
    EXPECT_EQ(boot.Load(c.From, c.Buffer), c.Expected);
  }
}

TEST(ImageAuthDriver, SignatureCheckJoinsAtThePolicySignal) {
  struct Case {
    const char* Name;
    bool Signal;
    bool Crypto;
    u8 SecureBoot;
    EFI_STATUS Expected;
    std::vector<u32> Actions;
  };
  const Case cases[] = {
      {"no signal: no check", false, true, 1, EFI_SUCCESS, {}},
      {"without the crypto service", true, false, 1, EFI_ACCESS_DENIED, {13}},
      {"unsigned, hash in no database", true, true, 1, EFI_ACCESS_DENIED, {1}},
      {"Secure Boot off", true, true, 0, EFI_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Boot boot;
    OpenSslCryptoService crypto;
    if (c.Crypto) {
      // Without this protocol the signature check cannot run. The table expects a refusal and a
      // single recorded action in that case.
      boot.Dxe.Install(nullptr, kCryptoServiceProtocolGuid, &crypto.Protocol);
    }
    // The SecureBoot variable is one byte, set per case; a 0 makes the check let the unsigned
    // image through with nothing recorded.
    boot.Dxe.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {c.SecureBoot});
    ASSERT_EQ(boot.Start(), EFI_SUCCESS);
    // EndOfDxe is signalled first, so the USB load is not refused for its origin and only the
    // signature check can refuse it.
    boot.Dxe.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    int signal = 0;
    if (c.Signal) {
      // Signalled twice: the check still runs once per image.
      boot.Dxe.Install(nullptr, kSecureBootPolicySignalGuid, &signal);
      boot.Dxe.Install(nullptr, kSecureBootPolicySignalGuid, &signal);
    }
    // The device-path policy and the measurement, and the check once.
    EXPECT_EQ(boot.Driver.Library.Count, c.Signal ? 3u : 2u);
    EXPECT_EQ(boot.Load(kFromUsb), c.Expected);
    EXPECT_EQ(boot.Load(kFromTrustedVolume), EFI_SUCCESS);
    // A connect check asks about a device, not an image: the image check
    // does not refuse it for want of one.
    EXPECT_EQ(boot.Load(kFromUsb, false), EFI_SUCCESS);
    // These are the actions the driver wrote into the image execution information table; the table
    // is absent or empty when no check ran.
    EXPECT_EQ(boot.Actions(), c.Actions);
  }
}

TEST(ImageAuthDriver, DeferredQueueThroughTheProtocol) {
  Boot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* deferred = boot.Deferred;
  // Two identical USB loads leave one queue entry, as index 1 below turns out to be the SATA load.
  // That entry keeps bootPolicy 1 as its boot-option flag.
  EXPECT_EQ(boot.Load(kFromUsb, true, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(boot.Load(kFromUsb, true, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(boot.Load(kFromSata), EFI_ACCESS_DENIED);

  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  // These are seeded with non-null values to show that GetImageInfo overwrites them: a queued
  // entry holds a path but no image buffer.
  void* image = &boot;
  UINTN size = 99;
  BOOLEAN bootOption = 0;
  ASSERT_EQ(deferred->GetImageInfo(deferred, 0, &path, &image, &size, &bootOption), EFI_SUCCESS);
  const std::vector<u8> usb = Boot::PathOf(kFromUsb);
  const std::vector<u8> sata = Boot::PathOf(kFromSata);
  EXPECT_EQ(std::vector<u8>(reinterpret_cast<u8*>(path), reinterpret_cast<u8*>(path) + usb.size()), usb);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(bootOption, 1);
  ASSERT_EQ(deferred->GetImageInfo(deferred, 1, &path, &image, &size, &bootOption), EFI_SUCCESS);
  EXPECT_EQ(bootOption, 0);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 2, &path, &image, &size, &bootOption), EFI_NOT_FOUND);

  // After EndOfDxe the platform loads the first again; the queue then drops it.
  boot.Dxe.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  // The reload now succeeds and removes the USB entry, so the SATA load moves up to index 0.
  EXPECT_EQ(boot.Load(kFromUsb), EFI_SUCCESS);
  ASSERT_EQ(deferred->GetImageInfo(deferred, 0, &path, &image, &size, &bootOption), EFI_SUCCESS);
  EXPECT_EQ(std::vector<u8>(reinterpret_cast<u8*>(path), reinterpret_cast<u8*>(path) + sata.size()), sata);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 1, &path, &image, &size, &bootOption), EFI_NOT_FOUND);

  // A null protocol pointer or any null output pointer is rejected before the queue is read.
  EXPECT_EQ(deferred->GetImageInfo(nullptr, 0, &path, &image, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, nullptr, &image, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, nullptr, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &image, nullptr, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST(ImageAuthDriver, StopsAtTheSmmLockAfterALateLoad) {
  struct Case {
    const char* Name;
    bool LockBeforeStart;
    Origin LateLoad;  // kNoPath: nothing loaded after EndOfDxe
    u32 Halts;
  };
  const Case cases[] = {
      {"nothing loaded late", false, kNoPath, 0},
      {"removable image loaded late", false, kFromUsb, 1},
      {"fixed-media image loaded late", false, kFromSata, 1},
      {"trusted image loaded late", false, kFromTrustedVolume, 0},
      {"locked before the driver started", true, kFromUsb, 0},
  };
  // The lock's interface is never read; only its installation matters.
  int lock = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Boot boot;
    if (c.LockBeforeStart) {
      boot.Dxe.Install(nullptr, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &lock);
    }
    ASSERT_EQ(boot.Start(), EFI_SUCCESS);
    boot.Dxe.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    if (c.LateLoad != kNoPath) {
      EXPECT_EQ(boot.Load(c.LateLoad), EFI_SUCCESS);
    }
    // The lock is installed twice, yet each case expects at most one halt and one status code.
    boot.Dxe.Install(nullptr, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &lock);
    boot.Dxe.Install(nullptr, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &lock);
    EXPECT_EQ(gSeen.Halts, c.Halts);
    // The status code's caller id is compared by its Data1 word alone, as ReportStatusCode records
    // it.
    const std::vector<std::vector<u32>> reported = {{kHaltStatusCodeType, kHaltStatusCodeValue, 0xF80697E9}};
    EXPECT_EQ(gSeen.StatusCodes, c.Halts ? reported : std::vector<std::vector<u32>>{});
  }
}

TEST(ImageAuthDriver, MeasuresOnlyWellFormedImagesFromOutside) {
  enum Service { kNoService, kPcd, kTcg, kNeither };
  struct Case {
    const char* Name;
    Service Tpm;
    Origin From;
    int Cut;  // -1: the whole image; else its first bytes
    bool CorruptSignature;
    EFI_STATUS Expected;
    size_t Measured;
    size_t PartitionTables;
  };
  const Case cases[] = {
      {"no measure service", kNoService, kFromUsb, -1, false, EFI_SUCCESS, 0, 0},
      {"removable image, partition table by the PCD", kPcd, kFromUsb, -1, false, EFI_SUCCESS, 1, 1},
      {"removable image, partition table by the TCG protocol", kTcg, kFromUsb, -1, false, EFI_SUCCESS, 1, 1},
      {"removable image, no partition table", kNeither, kFromUsb, -1, false, EFI_SUCCESS, 1, 0},
      {"no hard-drive node to cut at", kPcd, kFromSata, -1, false, EFI_SUCCESS, 1, 0},
      {"trusted image not measured", kPcd, kFromTrustedVolume, -1, false, EFI_SUCCESS, 0, 0},
      {"cut inside the PE headers", kPcd, kFromUsb, 0x80, false, EFI_INVALID_PARAMETER, 0, 0},
      {"cut before the PE signature", kPcd, kFromUsb, 0x42, false, EFI_INVALID_PARAMETER, 0, 0},
      {"under 64 bytes", kPcd, kFromUsb, 63, false, EFI_INVALID_PARAMETER, 0, 0},
      {"no buffer", kPcd, kFromUsb, 0, false, EFI_INVALID_PARAMETER, 0, 0},
      {"no PE signature", kPcd, kFromUsb, -1, true, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Boot boot;
    // The second member stays null; the cases reach only image measurement and partition-table
    // measurement.
    TPM_MEASURE_SERVICE_PROTOCOL tpm{MeasurePeImage, nullptr, MeasurePartitionTable};
    PCD_PPI pcd{};
    pcd.GetBool = GetBool;
    int tcg = 0;
    if (c.Tpm != kNoService) {
      boot.Dxe.Install(nullptr, kTpmMeasureServiceProtocolGuid, &tpm);
      // The PCD protocol is installed whenever a TPM service is. Only the kPcd case makes its
      // token answer true, so kTcg and kNeither rely on the TCG protocol's presence.
      boot.Dxe.Install(nullptr, EFI_PCD_PROTOCOL_GUID, &pcd);
    }
    gSeen.PcdMeasurePartitions = c.Tpm == kPcd;
    if (c.Tpm == kTcg) {
      boot.Dxe.Install(nullptr, EFI_TCG_PROTOCOL_GUID, &tcg);
    }
    ASSERT_EQ(boot.Start(), EFI_SUCCESS);
    if (c.CorruptSignature) {
      // The byte at the PE header's offset, where the signature begins, is overwritten so the
      // signature no longer matches.
      boot.Image[kPeTestLfanew] = 'X';
    }
    // The image sits alone in a buffer of its own size, so a read past it
    // shows under the sanitizers.
    const size_t size = c.Cut < 0 ? boot.Image.size() : static_cast<size_t>(c.Cut);
    std::vector<u8> buffer(boot.Image.begin(), boot.Image.begin() + static_cast<std::ptrdiff_t>(size));
    const std::vector<u8> path = Boot::PathOf(c.From);
    EXPECT_EQ(MeasureImageIntoTpm(&boot.Driver, 0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                  size == 0 ? nullptr : buffer.data(), size, 0),
              c.Expected);
    ASSERT_EQ(gSeen.Measured.size(), c.Measured);
    if (c.Measured != 0) {
      // The recorded size is the whole image's, and the type is the Subsystem value patched in by
      // Boot.
      EXPECT_EQ(gSeen.Measured[0], (std::pair<u16, UINTN>{kSubsystemBootDriver, boot.Image.size()}));
    }
    ASSERT_EQ(gSeen.PartitionTables.size(), c.PartitionTables);
    if (c.PartitionTables != 0) {
      // The disk's block I/O, not the partition's.
      EXPECT_EQ(gSeen.PartitionTables[0], &boot.UsbBlockIo);
    }
  }
}

TEST(ImageAuthDriver, LearnsTrustedVolumesUntilReadyToBoot) {
  Boot boot;
  ASSERT_EQ(boot.Start(), EFI_SUCCESS);
  // Present at the start, and named trusted by the ROM area HOB.
  EXPECT_EQ(boot.OriginOf(kFromTrustedVolume), kOriginTrustedVolume);
  // Installed later: judged at installation.
  boot.AddVolume(boot.PlainFvPath);
  boot.AddExtractedVolume();
  EXPECT_EQ(boot.OriginOf(kFromPlainVolume), kOriginUnknown);
  // The extracted volume counts as trusted through its FV3 HOB, whose base is this volume's
  // physical address and whose parent is the trusted volume.
  EXPECT_EQ(boot.OriginOf(kFromExtractedVolume), kOriginTrustedVolume);
  EXPECT_EQ(boot.Driver.Volumes.Count, 2u);
  // After ReadyToBoot no volume joins.
  boot.Dxe.SignalGroup(kEfiEventReadyToBootGuid);
  // A new path whose firmware volume node names the trusted volume, added after ReadyToBoot; the
  // count still stays at 2.
  std::vector<u8> late = DevicePathOf({FvNode(kTrustedVolume), FvNode(kTrustedVolume)});
  boot.AddVolume(late);
  EXPECT_EQ(boot.Driver.Volumes.Count, 2u);
  // The ROM area table is published from the HOB for later drivers.
  EXPECT_NE(boot.Table(kRomAreaTableGuid), nullptr);
}

std::vector<int> gRan;

// Records its id and returns the status its context points to, or success when the context is
// null, so one handler can be made to refuse.
template <int Id>
EFI_STATUS Handler(void* context, u32, const EFI_DEVICE_PATH_PROTOCOL*, const void*, UINTN, BOOLEAN) {
  gRan.push_back(Id);
  return context != nullptr ? *static_cast<EFI_STATUS*>(context) : EFI_SUCCESS;
}

TEST(SecurityManagement, RunsTheHandlersOfTheOperationInOrder) {
  EFI_STATUS refuse = EFI_ACCESS_DENIED;
  struct Case {
    const char* Name;
    u32 Operation;
    bool Image;
    bool SecondRefuses;
    std::vector<int> Ran;
    EFI_STATUS Expected;
  };
  // Handlers: 1 path policy (verify, connect), 2 measurement (measure, image
  // required), 3 signature check (verify, image required).
  const Case cases[] = {
      {"an image, every operation", 0xF, true, false, {1, 2, 3}, EFI_SUCCESS},
      {"a device, every operation", 0xF, false, false, {1}, EFI_SUCCESS},
      {"authentication state", EFI_AUTH_OPERATION_AUTHENTICATION_STATE, false, false, {}, EFI_SUCCESS},
      {"an image, verify only", EFI_AUTH_OPERATION_VERIFY_IMAGE, true, false, {1, 3}, EFI_SUCCESS},
      {"the first refusal ends the run", 0xF, true, true, {1, 2}, EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SecurityManagement library{};
    ASSERT_EQ(RegisterSecurity2Handler(&library, Handler<1>, nullptr, kCheckDevicePathPolicyMask), EFI_SUCCESS);
    ASSERT_EQ(RegisterSecurity2Handler(&library, Handler<2>, c.SecondRefuses ? &refuse : nullptr, kMeasureImageMask),
              EFI_SUCCESS);
    ASSERT_EQ(RegisterSecurity2Handler(&library, Handler<3>, nullptr, kAuthorizeImageMask), EFI_SUCCESS);
    gRan.clear();
    const u8 image[1] = {0};
    // A null image buffer skips handlers registered with the image-required bit; that is why only
    // handler 1 runs for a device.
    EXPECT_EQ(ExecuteSecurity2Handlers(&library, c.Operation, 0, nullptr, c.Image ? image : nullptr, 1, 0), c.Expected);
    EXPECT_EQ(gRan, c.Ran);
  }
  SecurityManagement full{};
  // Filling all kMaxSecurity2Handlers slots makes the next registration fail with
  // EFI_OUT_OF_RESOURCES.
  for (u32 index = 0; index < kMaxSecurity2Handlers; index++) {
    ASSERT_EQ(RegisterSecurity2Handler(&full, Handler<1>, nullptr, 1), EFI_SUCCESS);
  }
  EXPECT_EQ(RegisterSecurity2Handler(&full, Handler<1>, nullptr, 1), EFI_OUT_OF_RESOURCES);
  // A null handler is rejected, and so is a mask holding only the image-required bit, since that
  // mask names no operation.
  EXPECT_EQ(RegisterSecurity2Handler(&full, nullptr, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterSecurity2Handler(&full, Handler<1>, nullptr, EFI_AUTH_OPERATION_IMAGE_REQUIRED),
            EFI_INVALID_PARAMETER);
}

}  // namespace KIV_TEST_FILE
