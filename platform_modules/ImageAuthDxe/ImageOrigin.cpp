// Where an image comes from, judged from its device path, and which
// firmware volumes count as trusted.
#include "ImageOrigin.h"

#include <string.h>

#include "UefiLib.h"

namespace {

// Type and subtype numbers of device path nodes. IsNode matches them in pairs, and several
// subtypes share a value, so each one has meaning only together with its type.
constexpr u8 kHardwarePath = 1;
constexpr u8 kMemoryMapped = 3;
constexpr u8 kMessagingPath = 3;
constexpr u8 kMacAddress = 11;
constexpr u8 kMediaPath = 4;
constexpr u8 kVendorMedia = 3;
constexpr u8 kFilePath = 4;
constexpr u8 kFvFile = 6;
constexpr u8 kFirmwareVolume = 7;
constexpr u8 kRelativeOffsetRange = 8;
// The exact length a vendor media node must have before ClassifyVendorMediaNode reads its GUID and
// accepts it.
constexpr u32 kVendorMediaNodeSize = 20;

// Byte offsets within the ROM area table: the record size and stride fields, where records begin,
// and the bytes skipped at the start of each stride before a RomArea is copied.
constexpr u32 kRomAreaHobHeader = 24;
constexpr u32 kRomAreaRecordSizeField = 28;
constexpr u32 kRomAreaStrideField = 32;
constexpr u32 kRomAreaFirstRecord = 40;
constexpr u32 kRomAreaRecordSkip = 8;

const u8* Bytes(const EFI_DEVICE_PATH_PROTOCOL* node) { return reinterpret_cast<const u8*>(node); }
bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, u8 type, u8 subType) {
  return node->Type == type && node->SubType == subType;
}

// Accepts a path only when the firmware volume handle found by LocateDevicePath is followed, after
// any further volume nodes, by exactly one file node and then the end. That handle must also
// already be in the trusted list. Any other shape gives unknown.
ImageOrigin ClassifyFvFileNode(const ImageOriginServices* svc, const TrustedVolumes* volumes,
                               const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  if (EfiError(svc->LocateDevicePath(svc->Context, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &remaining, &handle))) {
    return kOriginUnknown;
  }
  const EFI_DEVICE_PATH_PROTOCOL* next = NextDevicePathNode(node);
  // The length check ends the walk on a zero-length node, which would otherwise never advance.
  while (IsNode(next, kMediaPath, kFirmwareVolume) && DevicePathNodeLength(next) >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    next = NextDevicePathNode(next);
  }
  // LocateDevicePath leaves remaining at the first node it could not match. Equality therefore
  // ties the located volume to the nodes just before the file node.
  if (next != remaining || !IsNode(next, kMediaPath, kFvFile) || !IsDevicePathEnd(NextDevicePathNode(next))) {
    return kOriginUnknown;
  }
  for (UINTN index = 0; index < volumes->Count; index++) {
    if (volumes->Handles[index] == handle) {
      return kOriginTrustedVolume;
    }
  }
  return kOriginUnknown;
}

// The PCI I/O handle must consume the path exactly up to this node, and this node must be the last
// one. A ROM whose attributes flag it as embedded counts as trusted; any other such ROM is an
// option ROM.
ImageOrigin ClassifyPciRomNode(const ImageOriginServices* svc, const TrustedVolumes*,
                               const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  u64 attributes = 0;
  if (EfiError(svc->LocateDevicePath(svc->Context, &EFI_PCI_IO_PROTOCOL_GUID, &remaining, &handle)) ||
      remaining != node || !IsDevicePathEnd(NextDevicePathNode(node)) ||
      EfiError(svc->GetPciIoAttributes(svc->Context, handle, &attributes))) {
    return kOriginUnknown;
  }
  return (attributes & kPciIoAttributeEmbeddedRom) != 0 ? kOriginTrustedVolume : kOriginOptionRom;
}

ImageOrigin ClassifyMemoryMappedNode(const ImageOriginServices* svc, const TrustedVolumes* volumes,
                                     const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  // The node is tried as a PCI ROM first. Only an unknown result sends it on to the firmware
  // volume file check.
  const ImageOrigin rom = ClassifyPciRomNode(svc, volumes, path, node);
  return rom != kOriginUnknown ? rom : ClassifyFvFileNode(svc, volumes, path, node);
}

// The result comes from the first protocol, BlockIo and then BlockIo2, that both locates a handle
// and reports removability. The node itself is not inspected.
ImageOrigin ClassifyMediaFileNode(const ImageOriginServices* svc, const TrustedVolumes*,
                                  const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL*) {
  for (const EFI_GUID* protocol : {&EFI_BLOCK_IO_PROTOCOL_GUID, &EFI_BLOCK_IO2_PROTOCOL_GUID}) {
    const EFI_DEVICE_PATH_PROTOCOL* remaining = path;
    EFI_HANDLE handle = nullptr;
    bool removable = false;
    if (!EfiError(svc->LocateDevicePath(svc->Context, protocol, &remaining, &handle)) &&
        !EfiError(svc->GetRemovableMedia(svc->Context, handle, protocol, &removable))) {
      return removable ? kOriginRemovable : kOriginFixed;
    }
  }
  return kOriginUnknown;
}

ImageOrigin ClassifyVendorMediaNode(const ImageOriginServices* svc, const TrustedVolumes*,
                                    const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  // Only a vendor node that is the first node of the path, is exactly 20 bytes long and carries
  // the built-in load-file GUID goes further.
  EFI_GUID vendor{};
  if (node != path || DevicePathNodeLength(node) != kVendorMediaNodeSize || !DevicePathNodeGuid(node, &vendor) ||
      !CompareGuid(vendor, kBuiltInLoadFileVendorGuid)) {
    return kOriginUnknown;
  }
  const EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* next = NextDevicePathNode(node);
  // The load-file handle must cover exactly the vendor node, so remaining has to land on the node
  // right after it.
  if (EfiError(svc->LocateDevicePath(svc->Context, &EFI_LOAD_FILE_PROTOCOL_GUID, &remaining, &handle)) ||
      remaining != next) {
    return kOriginUnknown;
  }
  // At most one firmware volume file node may sit between the vendor node and the end.
  if (IsNode(next, kMediaPath, kFvFile)) {
    next = NextDevicePathNode(next);
  }
  return IsDevicePathEnd(next) ? kOriginTrustedVolume : kOriginUnknown;
}

// Every path whose first matching node is a MAC address node is classed as removable.
ImageOrigin ClassifyMacNode(const ImageOriginServices*, const TrustedVolumes*, const EFI_DEVICE_PATH_PROTOCOL*,
                            const EFI_DEVICE_PATH_PROTOCOL*) {
  return kOriginRemovable;
}

struct OriginHandler {
  u8 Type;
  u8 SubType;
  ImageOrigin (*Classify)(const ImageOriginServices*, const TrustedVolumes*, const EFI_DEVICE_PATH_PROTOCOL* path,
                          const EFI_DEVICE_PATH_PROTOCOL* node);
};
// Each type and subtype pair appears once, so the order of entries does not change the result.
// ClassifyImageOrigin gives the whole path to the handler of the first node that matches.
constexpr OriginHandler kOriginHandlers[] = {
    {kMediaPath, kFirmwareVolume, ClassifyFvFileNode},      {kHardwarePath, kMemoryMapped, ClassifyMemoryMappedNode},
    {kMediaPath, kRelativeOffsetRange, ClassifyPciRomNode}, {kMediaPath, kFilePath, ClassifyMediaFileNode},
    {kMediaPath, kVendorMedia, ClassifyVendorMediaNode},    {kMessagingPath, kMacAddress, ClassifyMacNode},
};

bool InTrustedList(const TrustedVolumes* volumes, EFI_HANDLE handle) {
  for (UINTN index = 0; index < volumes->Count; index++) {
    if (volumes->Handles[index] == handle) {
      return true;
    }
  }
  return false;
}

// The first area the node names: a volume by its name, a memory range by
// its start address. Null for other nodes or when none matches.
const RomArea* AreaOfNode(const TrustedVolumes* volumes, const EFI_DEVICE_PATH_PROTOCOL* node) {
  EFI_GUID name{};
  u64 start = 0;
  const bool volume = IsNode(node, kMediaPath, kFirmwareVolume) && DevicePathNodeGuid(node, &name);
  // A memory-mapped node: memory type (u32), then the start and end
  // addresses.
  const bool memory = IsNode(node, kHardwarePath, kMemoryMapped) && DevicePathNodeLength(node) >= 24;
  // The start address sits at byte 8, after the 4-byte node header and the u32 memory type. The
  // length of at least 24 guarantees both addresses are present.
  if (memory) {
    memcpy(&start, Bytes(node) + 8, sizeof(start));
  }
  // When the node is neither kind, the loop never runs and the result is null.
  for (u32 index = 0; index < volumes->AreaCount && (volume || memory); index++) {
    const RomArea& area = volumes->Areas[index];
    if ((volume && CompareGuid(area.Name, name)) ||
        (memory && area.Address <= start && start <= area.Address + static_cast<u64>(area.Size))) {
      return &area;
    }
  }
  return nullptr;
}

// Trust is tried in this order: the explicit list, a trusted ROM area on the handle's own device
// path, the parent volume, and then the volume that a HOB names as its source. Each recursion
// raises depth by one.
bool IsTrustedVolumeAt(const ImageOriginServices* svc, const TrustedVolumes* volumes, EFI_HANDLE handle, u32 depth) {
  if (InTrustedList(volumes, handle)) {
    return true;
  }
  // A parent or extraction chain this deep is a cycle or a forgery.
  if (depth >= kMaxVolumeNesting) {
    return false;
  }
  const EFI_DEVICE_PATH_PROTOCOL* node = svc->GetDevicePath(svc->Context, handle);
  if (node == nullptr) {
    return false;
  }
  for (; !IsDevicePathEnd(node) && DevicePathNodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       node = NextDevicePathNode(node)) {
    const RomArea* area = AreaOfNode(volumes, node);
    if (area != nullptr && (area->Attributes & kRomAreaTrusted) != 0) {
      return true;
    }
    // An untrusted area matched on the last node ends the search as untrusted, without checking
    // parents or HOBs.
    if (area != nullptr && IsDevicePathEnd(NextDevicePathNode(node))) {
      return false;
    }
  }
  EFI_HANDLE parent = nullptr;
  if (EfiError(svc->GetVolumeParent(svc->Context, handle, &parent))) {
    return false;
  }
  // A successful call that returns no parent means a top-level volume, which can only be traced
  // through the extraction HOBs below.
  if (parent != nullptr) {
    return IsTrustedVolumeAt(svc, volumes, parent, depth + 1);
  }
  u64 base = 0;
  u64 length = 0;
  if (EfiError(svc->GetVolumeExtent(svc->Context, handle, &base, &length))) {
    return false;
  }
  // FV3 HOBs are searched first, and among them only those marked as extracted count. Plain HOBs
  // are searched second.
  for (const bool fv3 : {true, false}) {
    ExtractedVolume hob{};
    // GetVolumeHob returning false ends the scan, as when index runs past the last HOB.
    for (u32 index = 0; svc->GetVolumeHob(svc->Context, fv3, index, &hob); index++) {
      if (hob.BaseAddress != base || hob.Length != length || (fv3 && !hob.Extracted)) {
        continue;
      }
      EFI_HANDLE source = svc->FindFvHandleByName(svc->Context, &hob.FvName);
      if (source != nullptr) {
        // The first matching HOB whose source volume resolves decides the result, even when that
        // source turns out untrusted.
        return IsTrustedVolumeAt(svc, volumes, source, depth + 1);
      }
    }
  }
  return false;
}

// Returns true at once when a slot is free. When full, the list grows by ten slots: capacity 0
// becomes 10, and 10 becomes 20. Only Count handles are copied, and the old buffer is freed
// afterwards. On allocation failure it returns false and leaves the list unchanged.
bool GrowTrustedFvList(const ImageVerifyServices* pool, TrustedVolumes* volumes) {
  if (volumes->Count < volumes->Capacity) {
    return true;
  }
  const UINTN capacity = volumes->Capacity + 10;
  auto* handles =
      static_cast<EFI_HANDLE*>(pool->AllocatePool(pool->Context, kPoolBootServicesData, capacity * sizeof(EFI_HANDLE)));
  if (handles == nullptr) {
    return false;
  }
  if (volumes->Handles != nullptr) {
    memcpy(handles, volumes->Handles, volumes->Count * sizeof(EFI_HANDLE));
    pool->FreePool(pool->Context, volumes->Handles);
  }
  volumes->Handles = handles;
  volumes->Capacity = capacity;
  return true;
}

}  // namespace

// Returns how many RomArea records were copied, or zero on a bad header. The u16 length at offset
// 2 bounds the table; it must fit in the buffer and reach the first record.
u32 ReadRomAreaTable(const ByteReader& hob, RomArea* areas, u32 capacity) {
  u16 length = 0;
  u32 recordSize = 0;
  u32 stride = 0;
  if (!hob.ReadU16(2, &length) || length > hob.Size() || length < kRomAreaFirstRecord ||
      !hob.ReadU32(kRomAreaRecordSizeField, &recordSize) || !hob.ReadU32(kRomAreaStrideField, &stride) ||
      recordSize != sizeof(RomArea) || stride < kRomAreaRecordSkip + recordSize) {
    return 0;
  }
  static_assert(kRomAreaHobHeader < kRomAreaRecordSizeField);
  // For example, with stride 48 and length 136, (136 - 40) / 48 gives 2 records, read at offsets
  // 48 and 96.
  const u32 count = (length - kRomAreaFirstRecord) / stride;
  u32 copied = 0;
  for (; copied < count && copied < capacity; copied++) {
    const u64 record = kRomAreaFirstRecord + static_cast<u64>(copied) * stride + kRomAreaRecordSkip;
    // The first unreadable record ends the copy. Records already read are kept and counted.
    if (!hob.Read(record, &areas[copied])) {
      break;
    }
  }
  return copied;
}

// Walks the nodes from the start, and the first node that matches a handler decides the result. An
// unknown answer from that handler is final, and later nodes are not tried. A zero-length node met
// before any match gives unknown.
ImageOrigin ClassifyImageOrigin(const ImageOriginServices* services, const TrustedVolumes* volumes,
                                const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) {
    return kOriginUnknown;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return kOriginUnknown;
    }
    for (const OriginHandler& handler : kOriginHandlers) {
      if (IsNode(node, handler.Type, handler.SubType)) {
        return handler.Classify(services, volumes, path, node);
      }
    }
  }
  return kOriginUnknown;
}

bool IsTrustedFirmwareVolume(const ImageOriginServices* services, const TrustedVolumes* volumes, EFI_HANDLE handle) {
  // Recursion starts at depth zero, so kMaxVolumeNesting bounds the whole parent and extraction
  // chain.
  return IsTrustedVolumeAt(services, volumes, handle, 0);
}

void AddTrustedFvHandles(const ImageOriginServices* services, const ImageVerifyServices* pool, TrustedVolumes* volumes,
                         const EFI_HANDLE* handles, UINTN count) {
  // Stops once volumes->Closed is set, and skips handles already listed. A handle is also skipped
  // when the list cannot grow, and the loop carries on with the next one.
  for (UINTN index = 0; index < count && !volumes->Closed; index++) {
    if (!InTrustedList(volumes, handles[index]) && IsTrustedFirmwareVolume(services, volumes, handles[index]) &&
        GrowTrustedFvList(pool, volumes)) {
      volumes->Handles[volumes->Count++] = handles[index];
    }
  }
}
