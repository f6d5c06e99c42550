// The origin classifier over device paths of every kind it knows, the
// trusted-volume judgement (ROM areas, parent volumes, extraction HOBs, a
// cycle among them), the ROM area table's HOB, and the deferred-image queue
// with the stop after a late load.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DeferredImages.h"
#include "ImageOrigin.h"
#include "SignatureBytes.h"
#include "VerifyPlatform.h"

namespace KIV_TEST_FILE {

// Tests four pieces of the image-origin code: the classifier that turns a loaded image's device
// path into an origin, the judgement of whether a firmware-volume handle is trusted, the reader of
// the ROM area table HOB, and the queue that holds images refused before EndOfDxe. Platform is a
// fake whose service callbacks answer only from maps and lists that each case fills. It passes
// itself as the services' Context and re-points the area table before every call. Each
// table-driven case gets a fresh Platform or queue, runs its setup, makes one call and compares
// the result, so no state carries from one case to the next.
constexpr EFI_GUID kVolumeA = {0xA, 0, 0, {0}};
// kVolumeA, kVolumeB and kFile differ only in Data1, and Data1 is all that FindFvHandleByName keys
// on.
constexpr EFI_GUID kVolumeB = {0xB, 0, 0, {0}};
constexpr EFI_GUID kFile = {0xF, 0, 0, {0}};
// Shared nodes with payloads of fixed length. Provider prefixes are joined from these same
// vectors, so a case path built from them matches a provider's prefix byte for byte.
const std::vector<u8> kAcpi = DevicePathNode(2, 1, std::vector<u8>(8, 0));
const std::vector<u8> kPci = DevicePathNode(1, 1, {0, 2});
const std::vector<u8> kHardDrive = DevicePathNode(4, 1, std::vector<u8>(38, 0));
// The payload is the UTF-16 string "\a" with its terminator, so this node is a file path after the
// disk node.
const std::vector<u8> kFilePath = DevicePathNode(4, 4, {'\\', 0, 'a', 0, 0, 0});
const std::vector<u8> kMac = DevicePathNode(3, 11, std::vector<u8>(33, 0));
const std::vector<u8> kRomOffset = DevicePathNode(4, 8, std::vector<u8>(20, 0));
std::vector<u8> FvNode(const EFI_GUID& name) { return DevicePathNode(4, 7, GuidBytes(name)); }
std::vector<u8> FvFileNode() { return DevicePathNode(4, 6, GuidBytes(kFile)); }
std::vector<u8> VendorNode(const EFI_GUID& vendor) { return DevicePathNode(4, 3, GuidBytes(vendor)); }
// Payload bytes 4..11 hold the start and bytes 12..19 the inclusive end of a 4 KiB range. For
// example, start 0xFF000000 gives end 0xFF000FFF. The first four bytes stay zero.
std::vector<u8> MemoryNode(u64 start) {
  std::vector<u8> payload(20, 0);
  memcpy(&payload[4], &start, 8);
  const u64 end = start + 0xFFF;
  memcpy(&payload[12], &end, 8);
  return DevicePathNode(1, 3, payload);
}

// Fake handles made from small integers. The fake only compares them and uses them as map keys and
// never dereferences them.
EFI_HANDLE H(uintptr_t value) { return reinterpret_cast<EFI_HANDLE>(value); }

// Handles with protocols on device-path prefixes, PCI and block media
// answers, and volumes with their paths, parents, extents and HOBs.
struct Platform {
  // One handle that LocateDevicePath returns for Protocol when the requested path starts with
  // Prefix.
  struct Provider {
    const EFI_GUID* Protocol;
    std::vector<u8> Prefix;  // the handle's path without its end node
    EFI_HANDLE Handle;
  };
  // Searched in order. The longest matching prefix wins, and on a tie of equal length the first
  // one pushed wins, because the comparison is strict.
  std::vector<Provider> Providers;
  // A handle missing from any of these maps makes the matching service return EFI_UNSUPPORTED (or
  // nullptr for Paths), which is how a case makes a lookup fail.
  std::map<EFI_HANDLE, u64> PciAttributes;
  std::map<EFI_HANDLE, bool> Removable;
  std::map<EFI_HANDLE, std::vector<u8>> Paths;
  // A handle mapped to nullptr answers with success and no parent, which ends the parent walk
  // without an error.
  std::map<EFI_HANDLE, EFI_HANDLE> Parents;  // handles with a volume block protocol
  std::map<EFI_HANDLE, std::pair<u64, u64>> Extents;
  // Records of the FV3 and FV2 extraction HOBs. GetVolumeHob returns false for an index past the
  // end of a list.
  std::vector<ExtractedVolume> Fv3;
  std::vector<ExtractedVolume> Fv2;
  std::map<u32, EFI_HANDLE> ByName;  // by the name's Data1
  // Copied into Volumes by Classify and Trusted just before the call, because the vector may
  // reallocate while a case's setup fills it.
  std::vector<RomArea> Areas;
  TrustedVolumes Volumes{};
  ImageOriginServices Services{};

  // The callbacks capture nothing, so they convert to plain function pointers and reach the fake
  // only through Context. Context is this, so a Platform must stay where it was built: a copy
  // would keep pointing at the original.
  Platform() {
    Services = {
        .Context = this,
        .LocateDevicePath =
            [](void* context, const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* handle) {
              // Mimics a device-path lookup. It finds the provider with the longest prefix of the
              // requested path for the protocol, returns its handle, and advances *path past that
              // prefix to the remaining nodes.
              const Platform* self = static_cast<Platform*>(context);
              const u8* bytes = reinterpret_cast<const u8*>(*path);
              const size_t size = GetDevicePathSize(*path);
              const Provider* best = nullptr;
              for (const Provider& provider : self->Providers) {
                // Prefix.size() < size makes the prefix strictly shorter than the whole path,
                // including its end node, so a match always leaves at least the end node behind.
                // For example, ACPI+PCI+ROM-offset matched by the PCI provider leaves *path on the
                // ROM-offset node.
                if (memcmp(provider.Protocol, protocol, 16) == 0 && provider.Prefix.size() < size &&
                    memcmp(provider.Prefix.data(), bytes, provider.Prefix.size()) == 0 &&
                    (best == nullptr || provider.Prefix.size() > best->Prefix.size())) {
                  best = &provider;
                }
              }
              if (best == nullptr) {
                return EFI_NOT_FOUND;
              }
              *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + best->Prefix.size());
              *handle = best->Handle;
              return EFI_SUCCESS;
            },
        .GetPciIoAttributes =
            [](void* context, EFI_HANDLE handle, u64* attributes) {
              const auto& map = static_cast<Platform*>(context)->PciAttributes;
              // The comma expression stores the attributes and then yields EFI_SUCCESS. Without an
              // entry, the call fails.
              return map.count(handle) ? (*attributes = map.at(handle), EFI_SUCCESS) : EFI_UNSUPPORTED;
            },
        .GetRemovableMedia =
            [](void* context, EFI_HANDLE handle, const EFI_GUID*, bool* removable) {
              const auto& map = static_cast<Platform*>(context)->Removable;
              return map.count(handle) ? (*removable = map.at(handle), EFI_SUCCESS) : EFI_UNSUPPORTED;
            },
        .GetDevicePath =
            [](void* context, EFI_HANDLE handle) {
              const auto& map = static_cast<Platform*>(context)->Paths;
              // Returns a pointer into the map's own vector, valid only while that entry is left
              // unchanged.
              return map.count(handle) ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(map.at(handle).data())
                                       : nullptr;
            },
        .GetVolumeParent =
            [](void* context, EFI_HANDLE handle, EFI_HANDLE* parent) {
              const auto& map = static_cast<Platform*>(context)->Parents;
              return map.count(handle) ? (*parent = map.at(handle), EFI_SUCCESS) : EFI_UNSUPPORTED;
            },
        .GetVolumeExtent =
            [](void* context, EFI_HANDLE handle, u64* base, u64* length) {
              const auto& map = static_cast<Platform*>(context)->Extents;
              if (!map.count(handle)) {
                return EFI_UNSUPPORTED;
              }
              *base = map.at(handle).first;
              *length = map.at(handle).second;
              return EFI_SUCCESS;
            },
        .GetVolumeHob =
            [](void* context, bool fv3, u32 index, ExtractedVolume* volume) {
              const auto& list = fv3 ? static_cast<Platform*>(context)->Fv3 : static_cast<Platform*>(context)->Fv2;
              // The fv3 flag selects which list is read. The volume is copied out only when the
              // index is in range.
              return index < list.size() ? (*volume = list[index], true) : false;
            },
        .FindFvHandleByName =
            [](void* context, const EFI_GUID* name) {
              const auto& map = static_cast<Platform*>(context)->ByName;
              // The GUID is packed: its first field is copied out, not bound.
              const u32 key = name->Data1;
              return map.count(key) ? map.at(key) : nullptr;
            },
    };
  }
  // An empty vector is passed as a null path, which is the "no path" case.
  ImageOrigin Classify(const std::vector<u8>& path) {
    Volumes.Areas = Areas.data();
    Volumes.AreaCount = static_cast<u32>(Areas.size());
    return ClassifyImageOrigin(&Services, &Volumes,
                               path.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()));
  }
  bool Trusted(EFI_HANDLE handle) {
    Volumes.Areas = Areas.data();
    Volumes.AreaCount = static_cast<u32>(Areas.size());
    return IsTrustedFirmwareVolume(&Services, &Volumes, handle);
  }
};

TEST(ImageOrigin, ClassifiedByTheFirstKnownNode) {
  struct Case {
    const char* Name;
    std::vector<u8> Path;
    std::function<void(Platform&)> Setup;
    ImageOrigin Expected;
  };
  // One handle serves as the volume handle in every case, so a volume counts as trusted only by
  // being listed in Volumes.Handles.
  EFI_HANDLE trustedFv = H(1);
  const auto fvProvider = [trustedFv](EFI_GUID name, bool trusted) {
    return [=](Platform& p) {
      p.Providers.push_back({&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, FvNode(name), trustedFv});
      if (trusted) {
        // Volumes.Handles must outlive this lambda call, so the array is static. Each call
        // rewrites it with the same handle.
        static EFI_HANDLE handles[1];
        handles[0] = trustedFv;
        p.Volumes.Handles = handles;
        p.Volumes.Count = 1;
      }
    };
  };
  // With answers false, no attributes are stored, so GetPciIoAttributes fails for the PCI handle.
  const auto pci = [](u64 attributes, bool answers) {
    return [=](Platform& p) {
      p.Providers.push_back({&EFI_PCI_IO_PROTOCOL_GUID, JoinNodes({kAcpi, kPci}), H(2)});
      if (answers) {
        p.PciAttributes[H(2)] = attributes;
      }
    };
  };
  // The disk provider is registered under the given block protocol, so cases can offer block I/O
  // or block I/O 2 alone.
  const auto disk = [](const EFI_GUID* protocol, bool removable) {
    return [=](Platform& p) {
      p.Providers.push_back({protocol, JoinNodes({kAcpi, kPci, kHardDrive}), H(3)});
      p.Removable[H(3)] = removable;
    };
  };
  // A load-file provider whose prefix is the vendor node carrying the built-in vendor GUID.
  const auto loadFile = [](Platform& p) {
    p.Providers.push_back({&EFI_LOAD_FILE_PROTOCOL_GUID, VendorNode(kBuiltInLoadFileVendorGuid), H(4)});
  };
  const auto none = [](Platform&) {};
  const Case cases[] = {
      {"a file of a trusted volume", DevicePathOf({FvNode(kVolumeA), FvFileNode()}), fvProvider(kVolumeA, true),
       kOriginTrustedVolume},
      {"a file of another volume", DevicePathOf({FvNode(kVolumeA), FvFileNode()}), fvProvider(kVolumeA, false),
       kOriginUnknown},
      {"a node after the file", DevicePathOf({FvNode(kVolumeA), FvFileNode(), kFilePath}), fvProvider(kVolumeA, true),
       kOriginUnknown},
      {"no volume protocol on the path", DevicePathOf({FvNode(kVolumeA), FvFileNode()}), none, kOriginUnknown},
      {"memory-mapped volume", DevicePathOf({MemoryNode(0xFF000000), FvFileNode()}),
       [trustedFv](Platform& p) {
         // The memory-mapped volume uses the memory node itself as the provider prefix, so the
         // lookup stops at the firmware-file node.
         static EFI_HANDLE handles[1];
         handles[0] = trustedFv;
         p.Providers.push_back({&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, MemoryNode(0xFF000000), trustedFv});
         p.Volumes.Handles = handles;
         p.Volumes.Count = 1;
       },
       kOriginTrustedVolume},
      {"embedded option ROM", DevicePathOf({kAcpi, kPci, kRomOffset}), pci(kPciIoAttributeEmbeddedRom, true),
       kOriginTrustedVolume},
      {"option ROM of a card", DevicePathOf({kAcpi, kPci, kRomOffset}), pci(0, true), kOriginOptionRom},
      {"option ROM whose attributes fail", DevicePathOf({kAcpi, kPci, kRomOffset}), pci(0, false), kOriginUnknown},
      {"option ROM with a node after it", DevicePathOf({kAcpi, kPci, kRomOffset, kFilePath}), pci(0, true),
       kOriginUnknown},
      {"removable disk", DevicePathOf({kAcpi, kPci, kHardDrive, kFilePath}), disk(&EFI_BLOCK_IO_PROTOCOL_GUID, true),
       kOriginRemovable},
      {"fixed disk", DevicePathOf({kAcpi, kPci, kHardDrive, kFilePath}), disk(&EFI_BLOCK_IO_PROTOCOL_GUID, false),
       kOriginFixed},
      {"removable disk with block I/O 2 only", DevicePathOf({kAcpi, kPci, kHardDrive, kFilePath}),
       disk(&EFI_BLOCK_IO2_PROTOCOL_GUID, true), kOriginRemovable},
      {"file without block I/O", DevicePathOf({kAcpi, kPci, kHardDrive, kFilePath}), none, kOriginUnknown},
      {"built-in load file", DevicePathOf({VendorNode(kBuiltInLoadFileVendorGuid)}), loadFile, kOriginTrustedVolume},
      {"built-in load file with its file", DevicePathOf({VendorNode(kBuiltInLoadFileVendorGuid), FvFileNode()}),
       loadFile, kOriginTrustedVolume},
      // The first known node decides, even when a later one would.
      {"built-in load file, then a path", DevicePathOf({VendorNode(kBuiltInLoadFileVendorGuid), kFilePath}), loadFile,
       kOriginUnknown},
      {"vendor media of another vendor", DevicePathOf({VendorNode(kVolumeB)}), loadFile, kOriginUnknown},
      {"vendor media not first", DevicePathOf({kAcpi, VendorNode(kBuiltInLoadFileVendorGuid)}), loadFile,
       kOriginUnknown},
      {"network", DevicePathOf({kAcpi, kPci, kMac}), none, kOriginRemovable},
      {"no known node", DevicePathOf({kAcpi, kPci}), none, kOriginUnknown},
      {"no path", {}, none, kOriginUnknown},
  };
  // Each case gets its own Platform, so providers and answers from earlier cases cannot leak into
  // later ones.
  for (const Case& test : cases) {
    Platform platform;
    test.Setup(platform);
    EXPECT_EQ(platform.Classify(test.Path), test.Expected) << test.Name;
  }
}

// Sets only the name, address, size and attributes. The two fields left at zero are not read by
// these cases.
RomArea Area(const EFI_GUID& name, u64 address, u32 size, u32 attributes) {
  return RomArea{name, address, 0, size, 0, attributes};
}

TEST(TrustedVolumes, JudgedByAreaParentAndOrigin) {
  struct Case {
    const char* Name;
    std::function<void(Platform&)> Setup;
    bool Expected;
  };
  const Case cases[] = {
      {"its area is trusted",
       [](Platform& p) {
         // The area table is searched by the volume's name. kVolumeA matches the second entry,
         // which carries the trusted flag.
         p.Paths[H(1)] = DevicePathOf({FvNode(kVolumeA)});
         p.Areas = {Area(kVolumeB, 0, 0, kRomAreaTrusted), Area(kVolumeA, 0, 0, kRomAreaTrusted)};
       },
       true},
      {"its area is not trusted",
       [](Platform& p) {
         p.Paths[H(1)] = DevicePathOf({FvNode(kVolumeA)});
         // The first area named kVolumeA has no trusted flag, and the case expects false even
         // though a later entry for the same name is trusted. The null parent ends the walk
         // without an error.
         p.Areas = {Area(kVolumeA, 0, 0, 0), Area(kVolumeA, 0, 0, kRomAreaTrusted)};
         p.Parents[H(1)] = nullptr;
       },
       false},
      {"its memory lies in a trusted area",
       [](Platform& p) {
         // The node's range 0xFF800000..0xFF800FFF lies inside the area 0xFF000000..0xFFFFFFFF,
         // whose size is 0x1000000.
         p.Paths[H(1)] = DevicePathOf({MemoryNode(0xFF800000)});
         p.Areas = {Area(kVolumeB, 0xFF000000, 0x1000000, kRomAreaTrusted)};
       },
       true},
      {"no device path", [](Platform&) {}, false},
      {"no volume block protocol", [](Platform& p) { p.Paths[H(1)] = DevicePathOf({kAcpi}); }, false},
      {"a trusted parent",
       [](Platform& p) {
         // H(1) has no volume node of its own. Trust comes from its parent H(2), whose kVolumeA
         // path names a trusted area.
         p.Paths[H(1)] = DevicePathOf({kAcpi});
         p.Parents[H(1)] = H(2);
         p.Paths[H(2)] = DevicePathOf({FvNode(kVolumeA)});
         p.Areas = {Area(kVolumeA, 0, 0, kRomAreaTrusted)};
       },
       true},
      {"extracted from a trusted volume (FV3)",
       [](Platform& p) {
         // H(1)'s extent (base 0x1000, length 0x2000) matches both FV3 records. The second names
         // kVolumeA, which resolves to H(2), a volume in a trusted area.
         p.Paths[H(1)] = DevicePathOf({kAcpi});
         p.Parents[H(1)] = nullptr;
         p.Extents[H(1)] = {0x1000, 0x2000};
         p.Fv3 = {{0x1000, 0x2000, false, kVolumeB}, {0x1000, 0x2000, true, kVolumeA}};
         p.ByName[kVolumeA.Data1] = H(2);
         p.ByName[kVolumeB.Data1] = H(3);
         p.Paths[H(2)] = DevicePathOf({FvNode(kVolumeA)});
         p.Areas = {Area(kVolumeA, 0, 0, kRomAreaTrusted)};
       },
       true},
      {"extracted from a trusted volume (FV2)",
       [](Platform& p) {
         p.Paths[H(1)] = DevicePathOf({kAcpi});
         p.Parents[H(1)] = nullptr;
         p.Extents[H(1)] = {0x1000, 0x2000};
         // The first FV2 record has length 0x3000, not H(1)'s 0x2000. Only the second record
         // matches, and it resolves to the trusted H(2).
         p.Fv2 = {{0x1000, 0x3000, true, kVolumeB}, {0x1000, 0x2000, true, kVolumeA}};
         p.ByName[kVolumeA.Data1] = H(2);
         p.Paths[H(2)] = DevicePathOf({FvNode(kVolumeA)});
         p.Areas = {Area(kVolumeA, 0, 0, kRomAreaTrusted)};
       },
       true},
      {"parents in a cycle",
       [](Platform& p) {
         // H(1) and H(2) are each other's parent. The judgement must end and answer false instead
         // of walking forever.
         p.Paths[H(1)] = DevicePathOf({kAcpi});
         p.Paths[H(2)] = DevicePathOf({kAcpi});
         p.Parents[H(1)] = H(2);
         p.Parents[H(2)] = H(1);
       },
       false},
      {"a volume extracted from itself",
       [](Platform& p) {
         // The matching record names kVolumeA, which resolves back to H(1) itself, and the case
         // expects false.
         p.Paths[H(1)] = DevicePathOf({kAcpi});
         p.Parents[H(1)] = nullptr;
         p.Extents[H(1)] = {0x1000, 0x2000};
         p.Fv3 = {{0x1000, 0x2000, true, kVolumeA}};
         p.ByName[kVolumeA.Data1] = H(1);
       },
       false},
  };
  // Every case judges H(1), so each setup describes the platform around that one handle.
  for (const Case& test : cases) {
    Platform platform;
    test.Setup(platform);
    EXPECT_EQ(platform.Trusted(H(1)), test.Expected) << test.Name;
  }
}

TEST(TrustedVolumes, ListGrowsByTenAndClosesAtReadyToBoot) {
  Platform platform;
  VerifyPlatform pool;
  // Handles 1..12 carry kVolumeA paths except handle 5, whose kVolumeB has no area. That leaves 11
  // trusted handles.
  platform.Areas = {Area(kVolumeA, 0, 0, kRomAreaTrusted)};
  std::vector<EFI_HANDLE> handles;
  for (uintptr_t index = 1; index <= 12; index++) {
    platform.Paths[H(index)] = DevicePathOf({FvNode(index == 5 ? kVolumeB : kVolumeA)});
    handles.push_back(H(index));
  }
  platform.Volumes.Areas = platform.Areas.data();
  platform.Volumes.AreaCount = 1;
  // Adding 11 handles grows the list in steps of ten, so capacity reaches 20. The list's storage
  // comes from the pool of the VerifyPlatform.
  AddTrustedFvHandles(&platform.Services, &pool.Services, &platform.Volumes, handles.data(), handles.size());
  EXPECT_EQ(platform.Volumes.Count, 11u);
  EXPECT_EQ(platform.Volumes.Capacity, 20u);
  // The flag is set directly, standing for ReadyToBoot. After it, a trusted handle is no longer
  // added.
  platform.Volumes.Closed = true;
  const EFI_HANDLE late = H(13);
  platform.Paths[late] = DevicePathOf({FvNode(kVolumeA)});
  AddTrustedFvHandles(&platform.Services, &pool.Services, &platform.Volumes, &late, 1);
  EXPECT_EQ(platform.Volumes.Count, 11u);
}

// Lays out a 40-byte header: the u16 length at byte 2, the table GUID at 8, the record size at 28
// and the stride at 32. Each record then follows as 8 leading bytes plus the RomArea, padded to
// the stride with 0xEE.
std::vector<u8> RomAreaHob(u32 recordSize, u32 stride, const std::vector<RomArea>& areas, u16 lengthDelta = 0) {
  std::vector<u8> hob(40, 0);
  memcpy(&hob[8], &kRomAreaTableGuid, 16);
  memcpy(&hob[28], &recordSize, 4);
  memcpy(&hob[32], &stride, 4);
  for (const RomArea& area : areas) {
    // A stride shorter than 8 + sizeof(RomArea) still emits whole records, so only the header's
    // stride is short.
    std::vector<u8> record(stride < 8 + sizeof(area) ? 8 + sizeof(area) : stride, 0xEE);
    memcpy(&record[8], &area, sizeof(area));
    hob.insert(hob.end(), record.begin(), record.end());
  }
  // The delta wraps in 16 bits. A delta of 0xFFFF yields one less than the bytes built, cutting
  // the last byte of the second record, while a delta of 1 claims a byte past the data.
  const u16 length = static_cast<u16>(hob.size() + lengthDelta);
  memcpy(&hob[2], &length, 2);
  return hob;
}

TEST(TrustedVolumes, RomAreaTableHob) {
  const std::vector<RomArea> areas = {Area(kVolumeA, 0xFF000000, 0x10000, kRomAreaTrusted), Area(kVolumeB, 0, 0, 0)};
  struct Case {
    const char* Name;
    std::vector<u8> Hob;
    u32 Expected;
  };
  const Case cases[] = {
      {"two records", RomAreaHob(40, 48, areas), 2},
      {"a wider stride", RomAreaHob(40, 64, areas), 2},
      {"a HOB length that cuts the second record", RomAreaHob(40, 48, areas, 0xFFFF), 1},
      {"a HOB length past the data", RomAreaHob(40, 48, areas, 1), 0},
      {"records of another size", RomAreaHob(32, 48, areas), 0},
      {"a stride shorter than a record", RomAreaHob(40, 40, areas), 0},
      {"a header only", RomAreaHob(40, 48, {}), 0},
  };
  for (const Case& test : cases) {
    // Room for four records, more than any case holds, so a count below two comes from the reader
    // and not from the buffer.
    RomArea read[4]{};
    EXPECT_EQ(ReadRomAreaTable(ByteReader(test.Hob.data(), test.Hob.size()), read, 4), test.Expected) << test.Name;
    // Checks the first record only when something was read. It must be the trusted area at
    // 0xFF000000.
    if (test.Expected != 0) {
      EXPECT_EQ(read[0].Address, 0xFF000000u) << test.Name;
      EXPECT_EQ(read[0].Attributes, kRomAreaTrusted) << test.Name;
    }
  }
}

TEST(DeferredImages, QueueBeforeAndAfterEndOfDxe) {
  // Steps: load an image (0 or 1) before or after EndOfDxe, or list the
  // queue; what each returns and the rows left.
  enum Op { kLoad, kEndOfDxe, kList };
  struct Step {
    Op What;
    int Image;
    EFI_STATUS Expected;
  };
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
    std::vector<int> Rows;  // images left, in order, after the steps
    // The expected answer of MustHaltAtReadyToLock. It is true only in the cases where an image is
    // loaded after EndOfDxe.
    bool Halt;
  };
  const Case cases[] = {
      {"a load before EndOfDxe is queued and refused", {{kLoad, 0, EFI_ACCESS_DENIED}}, {0}, false},
      {"a double load gives one row", {{kLoad, 0, EFI_ACCESS_DENIED}, {kLoad, 0, EFI_ACCESS_DENIED}}, {0}, false},
      {"two images, two rows", {{kLoad, 0, EFI_ACCESS_DENIED}, {kLoad, 1, EFI_ACCESS_DENIED}}, {0, 1}, false},
      {"the reload after EndOfDxe runs and the list compacts",
       {{kLoad, 0, EFI_ACCESS_DENIED},
        {kLoad, 1, EFI_ACCESS_DENIED},
        {kEndOfDxe, 0, EFI_SUCCESS},
        {kLoad, 0, EFI_SUCCESS},
        {kList, 0, EFI_SUCCESS}},
       {1},
       true},
      {"an image first seen after EndOfDxe", {{kEndOfDxe, 0, EFI_SUCCESS}, {kLoad, 1, EFI_SUCCESS}}, {}, true},
      {"nothing loaded late", {{kLoad, 0, EFI_ACCESS_DENIED}, {kEndOfDxe, 0, EFI_SUCCESS}}, {0}, false},
  };
  // Image 1's path is longer than image 0's, so a listed path's size alone tells which image a row
  // holds.
  const std::vector<u8> paths[2] = {FilePathDevicePath(u"\\a.efi"), FilePathDevicePath(u"\\a.efi\\b")};
  for (const Case& test : cases) {
    VerifyPlatform pool;
    DeferredImageQueue queue = NewDeferredImageQueue(&pool.Services);
    for (const Step& step : test.Steps) {
      const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(paths[step.Image].data());
      // The queue is given only this byte's address. Its value is never inspected.
      const u8 buffer = 0;
      EFI_STATUS status = EFI_SUCCESS;
      if (step.What == kLoad) {
        // The boot-option flag is the image index, so each listed row's flag must equal its image.
        status = DeferUntrustedImage(&queue, kOriginRemovable, path, &buffer, static_cast<BOOLEAN>(step.Image));
      } else if (step.What == kEndOfDxe) {
        MarkEndOfDxeReached(&queue);
      } else {
        const EFI_DEVICE_PATH_PROTOCOL* listed = nullptr;
        // Non-null and non-zero sentinels show that the enumeration overwrites them with nullptr
        // and 0.
        void* image = &queue;
        UINTN size = 1;
        BOOLEAN bootOption = 0;
        status = EnumerateDeferredImage(&queue, 0, &listed, &image, &size, &bootOption);
      }
      EXPECT_EQ(status, step.Expected) << test.Name;
    }
    std::vector<int> rows;
    // Enumerates rows by index until a call stops returning EFI_SUCCESS. The rows seen must match
    // the expected order.
    for (UINTN index = 0;; index++) {
      const EFI_DEVICE_PATH_PROTOCOL* listed = nullptr;
      void* image = &queue;
      UINTN size = 1;
      BOOLEAN bootOption = 9;
      if (EnumerateDeferredImage(&queue, index, &listed, &image, &size, &bootOption) != EFI_SUCCESS) {
        break;
      }
      const int which = GetDevicePathSize(listed) == paths[0].size() ? 0 : 1;
      EXPECT_EQ(memcmp(listed, paths[which].data(), paths[which].size()), 0) << test.Name;
      EXPECT_EQ(bootOption, which) << test.Name;
      EXPECT_EQ(image, nullptr) << test.Name;
      EXPECT_EQ(size, 0u) << test.Name;
      rows.push_back(which);
    }
    EXPECT_EQ(rows, test.Rows) << test.Name;
    EXPECT_EQ(MustHaltAtReadyToLock(queue), test.Halt) << test.Name;
    // Freeing the queue must return every block it took from the pool, so the pool ends empty.
    FreeDeferredImages(&queue);
    EXPECT_TRUE(pool.Pool.empty()) << test.Name;
  }
}

TEST(DeferredImages, WhatGoesThroughTheQueue) {
  struct Case {
    const char* Name;
    ImageOrigin Origin;
    bool Path;
    bool Buffer;
    EFI_STATUS Expected;
  };
  // Only a trusted-volume origin passes. A missing buffer or path returns success without queuing.
  const Case cases[] = {
      {"trusted volume", kOriginTrustedVolume, true, true, EFI_SUCCESS},
      {"option ROM", kOriginOptionRom, true, true, EFI_ACCESS_DENIED},
      {"removable", kOriginRemovable, true, true, EFI_ACCESS_DENIED},
      {"fixed", kOriginFixed, true, true, EFI_ACCESS_DENIED},
      {"unknown", kOriginUnknown, true, true, EFI_ACCESS_DENIED},
      {"no buffer", kOriginRemovable, true, false, EFI_SUCCESS},
      {"no path", kOriginTrustedVolume, false, true, EFI_SUCCESS},
  };
  const std::vector<u8> path = FilePathDevicePath(u"\\a.efi");
  for (const Case& test : cases) {
    VerifyPlatform pool;
    DeferredImageQueue queue = NewDeferredImageQueue(&pool.Services);
    const u8 buffer = 0;
    EXPECT_EQ(DeferUntrustedImage(&queue, test.Origin,
                                  test.Path ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()) : nullptr,
                                  test.Buffer ? &buffer : nullptr, 0),
              test.Expected)
        << test.Name;
    FreeDeferredImages(&queue);
  }
  // Missing arguments of GetImageInfo.
  VerifyPlatform pool;
  DeferredImageQueue queue = NewDeferredImageQueue(&pool.Services);
  const EFI_DEVICE_PATH_PROTOCOL* listed = nullptr;
  void* image = nullptr;
  UINTN size = 0;
  BOOLEAN bootOption = 0;
  // Each null argument is rejected with EFI_INVALID_PARAMETER before anything is read. An empty
  // queue then answers EFI_NOT_FOUND for index 0.
  EXPECT_EQ(EnumerateDeferredImage(nullptr, 0, &listed, &image, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnumerateDeferredImage(&queue, 0, nullptr, &image, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnumerateDeferredImage(&queue, 0, &listed, nullptr, &size, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnumerateDeferredImage(&queue, 0, &listed, &image, nullptr, &bootOption), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnumerateDeferredImage(&queue, 0, &listed, &image, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnumerateDeferredImage(&queue, 0, &listed, &image, &size, &bootOption), EFI_NOT_FOUND);
}

}  // namespace KIV_TEST_FILE
