// Where an image comes from, judged from its device path: a trusted
// firmware volume or a built-in image, an option ROM, removable or network
// media, or fixed media; and which firmware volumes count as trusted (the
// platform's ROM area table marks them, directly or through the volume
// they were extracted from).
//
// Device paths and handles are the firmware's own memory; the ROM area
// table comes from a HOB and is read through a ByteReader.
#pragma once

#include "ByteReader.h"
#include "ImageVerify.h"
#include "KivBase.h"
#include "UefiImageSecurity.h"

inline constexpr EFI_GUID kRomAreaTableGuid = {
    0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
inline constexpr EFI_GUID kBuiltInLoadFileVendorGuid = {
    0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID = {
    0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};
inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = {
    0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// PCI I/O attribute of a device whose option ROM is built into the
// platform firmware.
inline constexpr u64 kPciIoAttributeEmbeddedRom = 0x4000;
// ROM area attribute of an area whose volumes are trusted.
inline constexpr u32 kRomAreaTrusted = 0x200;

// One area of the ROM area table (40 bytes).
#pragma pack(push, 1)
struct RomArea {
  EFI_GUID Name;   // offset 0
  u64 Address;     // offset 16
  u32 Offset;      // offset 24
  u32 Size;        // offset 28
  u32 Type;        // offset 32
  u32 Attributes;  // offset 36
};
#pragma pack(pop)
static_assert(sizeof(RomArea) == 40);
static_assert(offsetof(RomArea, Attributes) == 36);

// A firmware volume that a HOB says was extracted from another.
struct ExtractedVolume {
  u64 BaseAddress;
  u64 Length;
  bool Extracted;   // FV2 HOBs always count as extracted
  EFI_GUID FvName;  // of the volume it was extracted from
};

// The platform as the classifier and the volume tracking see it. Every
// slot is required.
struct ImageOriginServices {
  void* Context;
  // LocateDevicePath: the handle nearest along the path that has the
  // protocol; the path moves to the nodes after that handle's path.
  EFI_STATUS(*LocateDevicePath)
  (void* context, const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* handle);
  // The PCI I/O attributes of the handle (operation Get).
  EFI_STATUS (*GetPciIoAttributes)(void* context, EFI_HANDLE handle, u64* attributes);
  // The RemovableMedia flag of the handle's block I/O (or block I/O 2)
  // media.
  EFI_STATUS (*GetRemovableMedia)(void* context, EFI_HANDLE handle, const EFI_GUID* protocol, bool* removable);
  // The handle's device path; null when it has none.
  const EFI_DEVICE_PATH_PROTOCOL* (*GetDevicePath)(void* context, EFI_HANDLE handle);
  // The ParentHandle of the handle's volume block protocol (null for a
  // volume of its own); an error when the handle has no such protocol.
  EFI_STATUS (*GetVolumeParent)(void* context, EFI_HANDLE handle, EFI_HANDLE* parent);
  // The volume's physical address and the FvLength of its header there.
  EFI_STATUS (*GetVolumeExtent)(void* context, EFI_HANDLE handle, u64* base, u64* length);
  // The index-th FV3 (fv3 true) or FV2 HOB; false past the last.
  bool (*GetVolumeHob)(void* context, bool fv3, u32 index, ExtractedVolume* volume);
  // The first volume handle whose device path ends in a firmware-volume
  // node of that name; null when none.
  EFI_HANDLE (*FindFvHandleByName)(void* context, const EFI_GUID* name);
};

// The volumes judged trusted so far. Capacity grows by 10 handles.
struct TrustedVolumes {
  EFI_HANDLE* Handles;
  UINTN Count;
  UINTN Capacity;
  bool Closed;           // ReadyToBoot passed: no volume joins any more
  const RomArea* Areas;  // the ROM area table's records
  u32 AreaCount;
};

// Copies the records of the ROM area table's HOB (or configuration table
// of the same layout) into areas; the count copied, at most capacity. A
// HOB too short for its header, or a record size other than 40 or a stride
// shorter than the record, gives 0.
u32 ReadRomAreaTable(const ByteReader& hob, RomArea* areas, u32 capacity);

// The origin code of the path (ImageOrigin).
ImageOrigin ClassifyImageOrigin(const ImageOriginServices* services, const TrustedVolumes* volumes,
                                const EFI_DEVICE_PATH_PROTOCOL* path);

// Whether the volume is trusted. Volumes nest through parent handles and
// extraction HOBs; the walk follows at most kMaxVolumeNesting of them, so a
// cycle among them ends untrusted.
inline constexpr u32 kMaxVolumeNesting = 8;
bool IsTrustedFirmwareVolume(const ImageOriginServices* services, const TrustedVolumes* volumes, EFI_HANDLE handle);

// The installation notification of the volume protocol: every trusted
// volume of the handles joins the list (until ReadyToBoot). A list that
// cannot grow skips the volume.
void AddTrustedFvHandles(const ImageOriginServices* services, const ImageVerifyServices* pool, TrustedVolumes* volumes,
                         const EFI_HANDLE* handles, UINTN count);
