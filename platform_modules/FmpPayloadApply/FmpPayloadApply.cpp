// FmpPayloadApply: the platform's capsule hook taken over at a flash-update
// boot, and each payload of the staged capsule handed to its FMP instances.
#include "FmpPayloadApply.h"

#include <stdarg.h>
#include <string.h>

#include "BoardIo.h"
#include "CapsuleVolume.h"
#include "ImageHandoffHob.h"
#include "ModuleLib.h"
#include "PiPei.h"
#include "PlatformGuids.h"
#include "WatchdogHw.h"

namespace {

// Compared with the image's first u32 in SkipOuterHeader and with the inner header's first u32 in
// CheckCapsuleNVMDevID.
constexpr u32 kNicImageSignature = 0x3153534D;  // "MSS1"
// Where the image starts in a payload: 40 bytes in for a header of version 2, 48 for version 3
// (see PayloadImage).
constexpr u64 kImageHeaderVersion2 = 40;
constexpr u64 kImageHeaderVersion3 = 48;
// Offset of the u16 device id from the start of the final NIC image.
constexpr u64 kDeviceIdOffset = 26;
// Offsets in the payload header that ReadPayloadHeader reads the image type and the hardware
// instance from.
constexpr u32 kImageTypeIdOffset = 4;
constexpr u32 kHardwareInstanceOffset = 32;
// The inner NIC header's size must be at least this, and more than this many bytes must follow the
// inner header's start.
constexpr u32 kSixteenBytes = 16;

// Passed to the chosen progress table's Open, and kFailed to its Message when SetImage fails with
// an abort reason.
constexpr CHAR16 kTitle[] = u"OEM FMP Update";
constexpr CHAR16 kSubtitle[] = u"OEM FMP Update Progress";
constexpr CHAR16 kFailed[] = u"OEM FMP Update failed";

// Handles comes from a pool buffer that LocateHandleBuffer allocates; FreeHandles gives it back
// and empties the list.
struct HandleList {
  EFI_HANDLE* Handles;
  UINTN Count;
};

// The one state of the driver, shared by the hook, the payload loop and the progress functions;
// FmpPayloadApplyReset puts it back to zeros.
struct DriverState {
  FmpApplyPlatform Platform;
  EFI_HANDLE ImageHandle;
  // The capsule hook removed at install time; after the staged capsule is applied, it is still
  // called.
  CAPSULE_HOOK_PROTOCOL* SavedHook;
  // FMP handles taken before any embedded driver starts; RemoveCapsuleFmpInstances keeps these and
  // removes the rest. Freed at the end of ApplyStagedCapsule.
  HandleList PreexistingFmpHandles;
  // FMP handles taken after the embedded drivers started; it holds the older handles too. Payloads
  // are matched only against these.
  HandleList CapsuleFmpHandles;
  // The search after the embedded drivers started failed: the removal
  // searches again rather than leave their instances behind.
  bool CapsuleFmpHandlesMissing;
  // The NIC device id let through last; CheckCapsuleNVMDevID sets and clears it.
  u16 HasFlashedDeviceID;
  // The display the protocol table draws on, found when it was chosen.
  UPDATE_PROGRESS_PROTOCOL* Progress;
  // Stored by OpenUpdateProgress so that the close and update calls draw the same strings.
  const CHAR16* Title;
  const CHAR16* Subtitle;
  // Passed by address to every Display call, so the display's two cells last from open through
  // update to close.
  u64 Cells[2];
};

// Zero-initialised, so SavedHook, Progress and the handle lists start empty before
// HookCapsuleDispatch runs.
constinit DriverState mState = {};
constinit CAPSULE_HOOK_PROTOCOL mOwnHook = {ApplyEmbeddedFmpCapsule};

// Needs mState.Platform, which HookCapsuleDispatch copies in first.
EFI_BOOT_SERVICES* BootServices() { return mState.Platform.SystemTable->BootServices; }

// A view of memory is never larger than the address space.
UINTN MemorySize(ByteReader view) { return static_cast<UINTN>(view.Size()); }

// --- Debug text ---

void Append(char* buffer, u32 size, u32* length, char character) {
  // One byte is kept for the terminator, so with size 160 at most 159 characters are kept and
  // later ones are dropped.
  if (*length + 1 < size) {
    buffer[(*length)++] = character;
    buffer[*length] = '\0';
  }
}

// Writes the lowest digits nibbles, highest first; for value 0x1A2B and 4 digits the shifts are
// 12, 8, 4, 0, giving "1A2B". Higher bits are ignored.
void AppendHex(char* buffer, u32 size, u32* length, u64 value, u32 digits) {
  for (u32 digit = digits; digit > 0; digit--) {
    Append(buffer, size, length, "0123456789ABCDEF"[(value >> ((digit - 1) * 4)) & 0xF]);
  }
}

// Writes the 8-4-4-4-12 form: the dashes before Data4 bytes 0 and 2 split the last eight bytes
// into 2 and 6.
void AppendGuid(char* buffer, u32 size, u32* length, const EFI_GUID& guid) {
  AppendHex(buffer, size, length, guid.Data1, 8);
  Append(buffer, size, length, '-');
  AppendHex(buffer, size, length, guid.Data2, 4);
  Append(buffer, size, length, '-');
  AppendHex(buffer, size, length, guid.Data3, 4);
  for (u32 index = 0; index < 8; index++) {
    if (index == 0 || index == 2) {
      Append(buffer, size, length, '-');
    }
    AppendHex(buffer, size, length, guid.Data4[index], 2);
  }
}

// The debug print's formats used here: %g (an EFI_GUID*) and %0<n>X (a u32).
void Debug(UINTN level, const char* format, ...) {
  // Without a platform debug callback nothing is formatted at all.
  if (mState.Platform.Debug == nullptr) {
    return;
  }
  char buffer[160] = {};
  u32 length = 0;
  va_list arguments;
  va_start(arguments, format);
  // Anything else, including a lone '%' or other conversions, is copied as it stands; a '%' at the
  // end fails the at[1] checks before any further byte is read.
  for (const char* at = format; *at != '\0'; at++) {
    if (at[0] == '%' && at[1] == 'g') {
      AppendGuid(buffer, sizeof(buffer), &length, *va_arg(arguments, const EFI_GUID*));
      at++;
    } else if (at[0] == '%' && at[1] == '0' && at[2] >= '1' && at[2] <= '8' && at[3] == 'X') {
      AppendHex(buffer, sizeof(buffer), &length, va_arg(arguments, u32), static_cast<u32>(at[2] - '0'));
      at += 3;
    } else {
      Append(buffer, sizeof(buffer), &length, *at);
    }
  }
  va_end(arguments);
  mState.Platform.Debug(level, buffer);
}

// --- Platform values ---

const void* HobList() { return GetSystemConfigurationTable(mState.Platform.SystemTable, kEfiHobListGuid); }

// Looked up again on every call; null when no PCD protocol is installed.
const PCD_PPI* PcdProtocol() {
  void* pcd = nullptr;
  return EfiError(BootServices()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &pcd)) ? nullptr
                                                                                         : static_cast<PCD_PPI*>(pcd);
}

// False without the PCD protocol, so every payload type is then looked at.
bool NicPayloadsOnly() {
  const PCD_PPI* pcd = PcdProtocol();
  return pcd != nullptr && pcd->GetBool(kPcdNicPayloadsOnly) != 0;
}

// The handles that carry an FMP instance now. EFI_NOT_FOUND (none) leaves
// an empty list; any other failure is the caller's to weigh.
[[nodiscard]] EFI_STATUS FmpHandles(HandleList* list) {
  *list = {nullptr, 0};
  EFI_STATUS status = BootServices()->LocateHandleBuffer(ByProtocol, &kEfiFirmwareManagementProtocolGuid, nullptr,
                                                         &list->Count, &list->Handles);
  // Cleared again on failure so that FreeHandles never frees a buffer the call did not return.
  if (EfiError(status)) {
    *list = {nullptr, 0};
  }
  // No instances at all counts as success with an empty list.
  return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

void FreeHandles(HandleList* list) {
  // The list is emptied afterwards, so a second call does nothing.
  if (list->Handles != nullptr) {
    BootServices()->FreePool(list->Handles);
  }
  *list = {nullptr, 0};
}

// --- Progress tables ---

void EFIAPI OpenUpdateProgress(const CHAR16* title, const CHAR16* subtitle) {
  // Kept even without the protocol, for the later close and update calls.
  mState.Title = title;
  mState.Subtitle = subtitle;
  if (mState.Progress != nullptr) {
    mState.Progress->Display(kDisplayOpen, title, subtitle, 0, 0, &mState.Cells[0], &mState.Cells[1]);
  }
}

void EFIAPI CloseUpdateProgress() {
  if (mState.Progress != nullptr) {
    mState.Progress->Display(kDisplayClose, mState.Title, mState.Subtitle, 0, 0, &mState.Cells[0], &mState.Cells[1]);
  }
}

void EFIAPI ShowUpdateMessage(const CHAR16* text, const CHAR16* reason) {
  if (mState.Progress != nullptr) {
    u64 scratch = 0;
    // The message goes through the protocol's Message with the count 1 and a scratch cell of its
    // own.
    mState.Progress->Message(text, reason, 1, &scratch);
  }
}

// As the progress callback given to SetImage it always returns EFI_SUCCESS, drawn or not.
EFI_STATUS EFIAPI ReportUpdateProgress(UINTN completion) {
  if (mState.Progress != nullptr) {
    mState.Progress->Display(kDisplayUpdate, mState.Title, mState.Subtitle, 0, completion, &mState.Cells[0],
                             &mState.Cells[1]);
  }
  return EFI_SUCCESS;
}

// Used for both Open and Message of the no-op table; the parameters are ignored.
void EFIAPI ProgressNoOp(const CHAR16*, const CHAR16*) {}
void EFIAPI ProgressNoOpClose() {}
EFI_STATUS EFIAPI ProgressCallbackNoOp(UINTN) { return EFI_SUCCESS; }

// Picks the table in this order: the no-op table for a NIC payload, the platform's table from the
// PCD, the update-progress protocol's table, and the no-op table as a last resort.
const FmpProgressTable* ChooseProgressTable(bool nicPayload) {
  // Cleared first, so the protocol functions draw only on a protocol this choice found; the other
  // tables leave it null.
  mState.Progress = nullptr;
  if (nicPayload) {
    return &kNoOpProgressTable;
  }
  const PCD_PPI* pcd = PcdProtocol();
  u64 platformTable = pcd != nullptr ? pcd->Get64(kPcdProgressTable) : 0;
  // The PCD holds a 64-bit address; it is used only when it is non-zero and fits a pointer on this
  // build.
  if (platformTable != 0 && platformTable <= UINTPTR_MAX) {
    return reinterpret_cast<const FmpProgressTable*>(static_cast<uintptr_t>(platformTable));
  }
  void* progress = nullptr;
  if (EfiError(BootServices()->LocateProtocol(&gUpdateProgressProtocolGuid, nullptr, &progress))) {
    return &kNoOpProgressTable;
  }
  mState.Progress = static_cast<UPDATE_PROGRESS_PROTOCOL*>(progress);
  return &kProtocolProgressTable;
}

// --- Payloads ---

struct PayloadHeader {
  u32 Version;
  EFI_GUID Type;
  u64 HardwareInstance;
};

// Version and type must be readable. A hardware instance that cannot be read stays 0, so a short
// version-2 payload is still matched on its type only.
[[nodiscard]] bool ReadPayloadHeader(ByteReader payload, PayloadHeader* header) {
  *header = {};
  if (!payload.ReadU32(0, &header->Version) || !payload.Read(kImageTypeIdOffset, &header->Type)) {
    return false;
  }
  if (header->Version >= 2 && !payload.ReadU64(kHardwareInstanceOffset, &header->HardwareInstance)) {
    header->HardwareInstance = 0;
  }
  return true;
}

// The image inside the payload (after its header of version 2 or 3) and
// its vendor code; false when either reaches past the payload.
[[nodiscard]] bool PayloadImage(ByteReader payload, ByteReader* image, const void** vendorCode) {
  // Example: version 3, image size 0x100, vendor code size 0x10 gives an image at [48, 304) and
  // vendor code at [304, 320). Without vendor code, vendorCode is null.
  u32 version = 0;
  u32 imageSize = 0;
  u32 vendorCodeSize = 0;
  if (!payload.ReadU32(0, &version) || (version != 2 && version != 3) ||
      !payload.ReadU32(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize), &imageSize) ||
      !payload.ReadU32(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateVendorCodeSize), &vendorCodeSize)) {
    return false;
  }
  u64 start = version == 3 ? kImageHeaderVersion3 : kImageHeaderVersion2;
  if (!payload.Sub(start, imageSize, image)) {
    return false;
  }
  *vendorCode = nullptr;
  if (vendorCodeSize != 0) {
    ByteReader vendor;
    if (!payload.Sub(start + imageSize, vendorCodeSize, &vendor)) {
      return false;
    }
    *vendorCode = vendor.Data();
  }
  return true;
}

// An image that opens with an "MSS1" header whose two words at 8 and 12
// are in order begins behind that header (its length is the word at 4).
[[nodiscard]] bool SkipOuterHeader(ByteReader* image) {
  // Anything that is not such a header leaves the image as it is and returns true; false only when
  // the header length cannot be read or reaches past the image.
  u32 signature = 0;
  u32 low = 0;
  u32 high = 0;
  u32 headerSize = 0;
  if (image->ReadU32(0, &signature) && signature == kNicImageSignature && image->ReadU32(8, &low) &&
      image->ReadU32(12, &high) && low < high) {
    return image->ReadU32(4, &headerSize) && image->Tail(headerSize, image);
  }
  return true;
}

// The NIC policy: the final image's device id, and a payload whose id is
// the one let through last is held back once (two instances of one
// controller take the payload once). False: the payload ends here.
[[nodiscard]] bool CheckCapsuleNVMDevID(ByteReader payload) {
  // Follows two headers. The word at 8 gives inner = 8 + distance, and the inner header's size
  // gives the final image. Example: distance 0x38, inner 0x40, inner size 0x20, final 0x60, device
  // id read at 0x7A.
  ByteReader image;
  const void* vendorCode = nullptr;
  if (!PayloadImage(payload, &image, &vendorCode) || !SkipOuterHeader(&image)) {
    return false;
  }
  u32 distance = 0;
  u32 innerSignature = 0;
  u32 innerSize = 0;
  if (!image.ReadU32(8, &distance)) {
    return false;
  }
  u64 inner = u64{8} + distance;
  // More than 16 bytes must follow the inner start, and the inner header must carry the same
  // signature with a size of at least 16.
  if (inner >= image.Size() || image.Size() - inner <= kSixteenBytes || !image.ReadU32(inner, &innerSignature) ||
      innerSignature != kNicImageSignature || !image.ReadU32(inner + 4, &innerSize) || innerSize < kSixteenBytes) {
    return false;
  }
  u64 finalOffset = u64{innerSize} + inner;
  u16 deviceId = 0;
  // The final offset must fit 32 bits and its device id must lie inside the image.
  if (finalOffset > UINT32_MAX || !image.ReadU16(finalOffset + kDeviceIdOffset, &deviceId)) {
    return false;
  }
  Debug(kDebugError, "[CheckCapsuleNVMDevID] Final Image at 0x%08X\n",
        static_cast<u32>(reinterpret_cast<uintptr_t>(image.Data() + finalOffset)));
  Debug(kDebugError, "[CheckCapsuleNVMDevID] Final ImageSize 0x%08X\n", static_cast<u32>(image.Size() - finalOffset));
  Debug(kDebugError, "[CheckCapsuleNVMDevID] CapsuleDeviceID: 0x%04X\n", u32{deviceId});
  Debug(kDebugError, "[CheckCapsuleNVMDevID] HasFlashedDeviceID: 0x%04X\n", u32{mState.HasFlashedDeviceID});
  // A toggle: three payloads with id A go pass, held back, pass, because holding one back clears
  // the stored id.
  if (deviceId == mState.HasFlashedDeviceID) {
    mState.HasFlashedDeviceID = 0;
    return false;
  }
  mState.HasFlashedDeviceID = deviceId;
  return true;
}

// NIC payloads go only by the device-id rule; others are refused when the NIC-only PCD is set. The
// sixth firmware class is also refused when the board flag register reads 1.
[[nodiscard]] bool PolicyAllows(ByteReader payload, const EFI_GUID& type) {
  if (CompareGuid(type, gNicFmpImageTypeGuid)) {
    return CheckCapsuleNVMDevID(payload);
  }
  if (NicPayloadsOnly()) {
    return false;
  }
  return !(CompareGuid(type, gFirmwareClassGuid6) && BoardIo()->MmioRead8(kBoardFlag) == 1);
}

// OutOfPool stops the whole search over instances in ApplyFmpPayload.
enum class Match { Yes, No, OutOfPool };

// Whether the instance's first image descriptor is of the payload's type
// (and hardware instance, where the payload names one).
Match InstanceMatches(EFI_HANDLE handle, const PayloadHeader& payload) {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = nullptr;
  if (EfiError(BootServices()->HandleProtocol(handle, &kEfiFirmwareManagementProtocolGuid,
                                              reinterpret_cast<void**>(&fmp)))) {
    return Match::No;
  }
  UINTN size = 0;
  u32 descriptorVersion = 0;
  u8 descriptorCount = 0;
  UINTN descriptorSize = 0;
  u32 packageVersion = 0;
  CHAR16* packageName = nullptr;
  // The first call has no buffer and only asks for the size; any status but EFI_BUFFER_TOO_SMALL,
  // success included, counts as no match.
  EFI_STATUS status = fmp->GetImageInfo(fmp, &size, nullptr, &descriptorVersion, &descriptorCount, &descriptorSize,
                                        &packageVersion, &packageName);
  if (packageName != nullptr) {
    BootServices()->FreePool(packageName);
    packageName = nullptr;
  }
  if (status != EFI_BUFFER_TOO_SMALL) {
    return Match::No;
  }
  void* descriptors = nullptr;
  // Sized from the first call's answer.
  if (EfiError(BootServices()->AllocatePool(EfiBootServicesData, size, &descriptors))) {
    return Match::OutOfPool;
  }
  status = fmp->GetImageInfo(fmp, &size, static_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(descriptors), &descriptorVersion,
                             &descriptorCount, &descriptorSize, &packageVersion, &packageName);
  if (packageName != nullptr) {
    BootServices()->FreePool(packageName);
  }
  // Only the first descriptor is compared, though the view spans every descriptor returned.
  ByteReader first(descriptors, size);
  EFI_GUID type{};
  u64 hardwareInstance = 0;
  bool matches = !EfiError(status) && first.Read(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId), &type) &&
                 CompareGuid(type, payload.Type);
  // The hardware instance is compared only when the payload is version 2 or later and names a
  // non-zero one; the instance must then report descriptor version 3 or later.
  if (matches && payload.Version >= 2 && payload.HardwareInstance != 0) {
    matches = descriptorVersion >= 3 &&
              first.ReadU64(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance), &hardwareInstance) &&
              hardwareInstance == payload.HardwareInstance;
  }
  BootServices()->FreePool(descriptors);
  return matches ? Match::Yes : Match::No;
}

// Hands the copy to one instance; the result is SetImage's status.
EFI_STATUS SetInstanceImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp, ByteReader copy, bool nicPayload) {
  // Chosen before the image checks, so even a rejected copy resets mState.Progress.
  const FmpProgressTable* table = ChooseProgressTable(nicPayload);
  ByteReader image;
  const void* vendorCode = nullptr;
  u8 imageIndex = 0;
  // The image index comes from the copy's own capsule image header.
  if (!PayloadImage(copy, &image, &vendorCode) || !SkipOuterHeader(&image) ||
      !copy.ReadU8(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageIndex), &imageIndex)) {
    return EFI_INVALID_PARAMETER;
  }
  table->Open(kTitle, kSubtitle);
  CHAR16* abortReason = nullptr;
  EFI_STATUS status =
      fmp->SetImage(fmp, imageIndex, image.Data(), MemorySize(image), vendorCode, table->Progress, &abortReason);
  table->Close();
  // The abort reason is a pool string the instance returns; it is shown only on failure but always
  // freed.
  if (abortReason != nullptr) {
    if (EfiError(status)) {
      table->Message(kFailed, abortReason);
    }
    BootServices()->FreePool(abortReason);
  }
  return status;
}

void RemoveCapsuleFmpInstances() {
  HandleList& capsule = mState.CapsuleFmpHandles;
  // When the earlier search failed, the list is searched again; if that search also fails, nothing
  // is removed and the flag stays set.
  if (mState.CapsuleFmpHandlesMissing && EfiError(FmpHandles(&capsule))) {
    return;
  }
  mState.CapsuleFmpHandlesMissing = false;
  const HandleList& before = mState.PreexistingFmpHandles;
  for (UINTN index = 0; index < capsule.Count; index++) {
    bool preexisting = false;
    for (UINTN old = 0; old < before.Count; old++) {
      // A handle found in the earlier list keeps its instance; only handles new since the embedded
      // drivers started lose theirs.
      preexisting = preexisting || before.Handles[old] == capsule.Handles[index];
    }
    void* fmp = nullptr;
    if (!preexisting &&
        !EfiError(BootServices()->HandleProtocol(capsule.Handles[index], &kEfiFirmwareManagementProtocolGuid, &fmp))) {
      (void)BootServices()->UninstallProtocolInterface(capsule.Handles[index], &kEfiFirmwareManagementProtocolGuid,
                                                       fmp);
    }
  }
  FreeHandles(&capsule);
}

void LoadEmbeddedDriver(ByteReader driver) {
  void* copy = nullptr;
  const UINTN size = MemorySize(driver);
  // A driver that cannot be copied is skipped; the payloads still run.
  if (EfiError(BootServices()->AllocatePool(EfiBootServicesData, size, &copy))) {
    return;
  }
  memcpy(copy, driver.Data(), size);
  EFI_HANDLE image = nullptr;
  // The image is loaded from the buffer with this driver as its parent. Its start status is not
  // checked, so a driver that fails still counts as tried.
  if (!EfiError(BootServices()->LoadImage(0, mState.ImageHandle, nullptr, copy, size, &image))) {
    (void)BootServices()->StartImage(image, nullptr, nullptr);
  }
  // LoadImage has taken its own copy of the image: the source buffer is
  // ours to free whatever it answered.
  BootServices()->FreePool(copy);
}

void ApplyStagedCapsule() {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(HobList(), gFlashUpdateImageHobGuid);
  if (hob == nullptr) {
    return;
  }
  ByteReader handoff = GuidHobData(hob);
  u64 address = 0;
  u8 status = 0xFF;
  u32 size = 0;
  // The status offset is taken against the GUID HOB's data, so the GUID HOB header's size is
  // subtracted. Only a status of 0 goes on.
  if (!handoff.ReadU64(kImageHandoffAddressData, &address) ||
      !handoff.ReadU8(offsetof(ImageHandoffHob, Status) - sizeof(EFI_HOB_GUID_TYPE), &status) ||
      !handoff.ReadU32(kImageHandoffSizeData, &size) || status != 0) {
    return;
  }
  ByteReader image;
  ByteReader volume;
  // The platform's Map turns the handoff address into a view; the capsule volume is then looked
  // for in the scan window of that image.
  if (!mState.Platform.Map(address, size, &image) || !FindCapsuleVolume(CapsuleScanWindow(image), &volume)) {
    return;
  }
  SectionData capsule{};
  // A null Data with success means a file section type that is not handled; the release runs in
  // both cases.
  if (EfiError(FindFileInFirmwareVolume(BootServices(), volume, &capsule)) || capsule.Data == nullptr) {
    FreeSectionData(BootServices(), &capsule);
    return;
  }
  // Without the list of the instances already there, the removal could not
  // tell them from the capsule's: nothing is started then.
  if (!EfiError(FmpHandles(&mState.PreexistingFmpHandles))) {
    ProcessFmpCapsule(ByteReader(capsule.Data, capsule.Size));
  }
  // Runs whether or not the search succeeded, since a failed search leaves the list empty.
  FreeHandles(&mState.PreexistingFmpHandles);
  FreeSectionData(BootServices(), &capsule);
}

}  // namespace

// Entries in the order Open, Close, Message, Progress, which SetInstanceImage relies on.
const FmpProgressTable kProtocolProgressTable = {OpenUpdateProgress, CloseUpdateProgress, ShowUpdateMessage,
                                                 ReportUpdateProgress};
const FmpProgressTable kNoOpProgressTable = {ProgressNoOp, ProgressNoOpClose, ProgressNoOp, ProgressCallbackNoOp};

bool FmpApplyIdentityMap(u64 address, u64 length, ByteReader* view) {
  // Refuses address 0, addresses past the pointer range, and lengths that would wrap. On a 64-bit
  // build, 0xFFFFFFFFFFFFF000 with length 0x2000 is refused.
  if (address == 0 || address > UINTPTR_MAX || length > UINTPTR_MAX - address) {
    return false;
  }
  *view = ByteReader(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), length);
  return true;
}

EFI_STATUS HookCapsuleDispatch(EFI_HANDLE ImageHandle, const FmpApplyPlatform* Platform) {
  // Copied before anything else, since BootServices and HobList read it.
  mState.Platform = *Platform;
  EFI_BOOT_MODE bootMode = 0;
  // At any other boot mode the driver returns success having installed nothing.
  if (!HobListBootMode(HobList(), &bootMode) || bootMode != BOOT_ON_FLASH_UPDATE) {
    return EFI_SUCCESS;
  }
  mState.ImageHandle = ImageHandle;
  HandleList hooks = {nullptr, 0};
  if (!EfiError(BootServices()->LocateHandleBuffer(ByProtocol, &gCapsuleHookProtocolGuid, nullptr, &hooks.Count,
                                                   &hooks.Handles))) {
    for (UINTN index = 0; index < hooks.Count; index++) {
      void* hook = nullptr;
      if (!EfiError(BootServices()->HandleProtocol(hooks.Handles[index], &gCapsuleHookProtocolGuid, &hook))) {
        // With several hooks installed, each is uninstalled and the last one found is the one kept
        // for chaining.
        mState.SavedHook = static_cast<CAPSULE_HOOK_PROTOCOL*>(hook);
        (void)BootServices()->UninstallProtocolInterface(hooks.Handles[index], &gCapsuleHookProtocolGuid, hook);
      }
    }
    FreeHandles(&hooks);
  }
  EFI_HANDLE handle = nullptr;
  // A null handle makes InstallProtocolInterface create a new handle for this driver's hook.
  return BootServices()->InstallProtocolInterface(&handle, &gCapsuleHookProtocolGuid, EFI_NATIVE_INTERFACE, &mOwnHook);
}

// Applies the staged capsule first, then calls the saved hook with 0 and ignores what it answers;
// the result here is always EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI ApplyEmbeddedFmpCapsule(CAPSULE_HOOK_PROTOCOL*, u64) {
  ApplyStagedCapsule();
  if (mState.SavedHook != nullptr) {
    mState.SavedHook->Hook(mState.SavedHook, 0);
  }
  return EFI_SUCCESS;
}

void ProcessFmpCapsule(ByteReader capsule) {
  EFI_CAPSULE_HEADER header{};
  ByteReader body;
  // The capsule must carry the FMP capsule GUID, and its body runs from HeaderSize to
  // CapsuleImageSize inside the capsule.
  if (!capsule.Read(0, &header) || !CompareGuid(header.CapsuleGuid, kEfiFmpCapsuleGuid) ||
      header.HeaderSize > header.CapsuleImageSize ||
      !capsule.Sub(header.HeaderSize, header.CapsuleImageSize - header.HeaderSize, &body)) {
    return;
  }
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER fmpHeader{};
  if (!body.Read(0, &fmpHeader)) {
    return;
  }
  const u32 drivers = fmpHeader.EmbeddedDriverCount;
  const u32 items = drivers + fmpHeader.PayloadItemCount;
  if (items == 0) {
    return;
  }
  // Item k runs from its offset to the next item's, the last to the end.
  auto itemOffset = [&](u32 index, u64* offset) { return body.ReadU64(sizeof(fmpHeader) + u64{index} * 8, offset); };
  u64 previous = 0;
  for (u32 index = 0; index < items; index++) {
    u64 offset = 0;
    // Every offset is checked before any driver loads: inside the body and strictly rising.
    // Example: body 0x1000 with offsets 0x20 and 0x200 gives items [0x20, 0x200) and [0x200,
    // 0x1000).
    if (!itemOffset(index, &offset) || offset >= body.Size() || (index > 0 && offset <= previous)) {
      return;
    }
    previous = offset;
  }
  // After that check the reads here cannot fail, so each part is non-empty.
  auto item = [&](u32 index) {
    u64 start = 0;
    u64 end = body.Size();
    ByteReader part;
    (void)itemOffset(index, &start);
    if (index + 1 < items) {
      (void)itemOffset(index + 1, &end);
    }
    (void)body.Sub(start, end - start, &part);
    return part;
  };
  // The embedded drivers are the leading items and all start before any payload, so their FMP
  // instances exist for the handle search below.
  for (u32 index = 0; index < drivers; index++) {
    LoadEmbeddedDriver(item(index));
  }
  // Taken after the drivers start, so a failed search leaves no instance to match;
  // RemoveCapsuleFmpInstances then searches again.
  mState.CapsuleFmpHandlesMissing = EfiError(FmpHandles(&mState.CapsuleFmpHandles));
  for (u32 index = drivers; index < items; index++) {
    ByteReader payload = item(index);
    (void)ApplyFmpPayload(payload.Data(), MemorySize(payload));
  }
  // Runs once, after every payload was tried.
  RemoveCapsuleFmpInstances();
}

EFI_STATUS ApplyFmpPayload(const u8* payload, UINTN payloadSize) {
  // EFI_NOT_FOUND stays when no instance matches; otherwise the result is the last matching
  // instance's status.
  EFI_STATUS result = EFI_NOT_FOUND;
  PayloadHeader header{};
  if (!ReadPayloadHeader(ByteReader(payload, payloadSize), &header)) {
    return result;
  }
  // NIC payloads get the no-op progress table.
  const bool nicPayload = CompareGuid(header.Type, gNicFmpImageTypeGuid);
  for (UINTN index = 0; index < mState.CapsuleFmpHandles.Count; index++) {
    EFI_HANDLE handle = mState.CapsuleFmpHandles.Handles[index];
    Match match = InstanceMatches(handle, header);
    if (match == Match::OutOfPool) {
      return result;
    }
    if (match == Match::No) {
      continue;
    }
    u8* copy = nullptr;
    // Each matching instance gets a fresh copy of the payload; a failed allocation ends the loop.
    if (EfiError(BootServices()->AllocatePool(EfiBootServicesData, payloadSize, reinterpret_cast<void**>(&copy)))) {
      return EFI_OUT_OF_RESOURCES;
    }
    memcpy(copy, payload, payloadSize);
    ByteReader copied(copy, payloadSize);
    Debug(kDebugInfo, "Payload->UpdateImageTypeId = %g\n", &header.Type);
    // The policy is asked again for each matching instance. Two instances of one NIC id get pass
    // and then held back, and the refusal ends the loop with EFI_INVALID_PARAMETER.
    if (!PolicyAllows(copied, header.Type)) {
      BootServices()->FreePool(copy);
      return EFI_INVALID_PARAMETER;
    }
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = nullptr;
    result =
        BootServices()->HandleProtocol(handle, &kEfiFirmwareManagementProtocolGuid, reinterpret_cast<void**>(&fmp));
    if (!EfiError(result)) {
      result = SetInstanceImage(fmp, copied, nicPayload);
    }
    BootServices()->FreePool(copy);
  }
  return result;
}

void FmpPayloadApplyReset() {
  // Puts the driver back to its first state, hook table included.
  mState = {};
  mOwnHook = {ApplyEmbeddedFmpCapsule};
}

u16 FmpApplyFlashedDeviceId() { return mState.HasFlashedDeviceID; }
