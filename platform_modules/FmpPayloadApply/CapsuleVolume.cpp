// The way from the staged firmware image to its FMP capsule: the capsule
// volume, the capsule file and its sections.
#include "CapsuleVolume.h"

#include <string.h>

#include "PiPei.h"
#include "UefiLib.h"

namespace {

constexpr u64 kSixteenMiB = 0x1000000;
constexpr u64 kSplitImageSize = 0x2001000;
constexpr u64 kScanStep = 16;
constexpr u32 kFfsFileEnd = 0xFFFFFF;

u32 Size24(const u8 size[3]) { return size[0] | (u32{size[1]} << 8) | (u32{size[2]} << 16); }

// The section at the start of bytes: its header length and its data, which
// must lie inside bytes; false for a length of 0, one shorter than its own
// header or one past the end.
[[nodiscard]] bool SectionAt(ByteReader bytes, u8* type, u64* headerLength, ByteReader* sectionData) {
  EFI_COMMON_SECTION_HEADER header{};
  if (!bytes.Read(0, &header)) {
    return false;
  }
  u64 size = Size24(header.Size);
  *headerLength = sizeof(EFI_COMMON_SECTION_HEADER);
  if (size == kSectionSizeExtended) {
    u32 extended = 0;
    if (!bytes.ReadU32(sizeof(EFI_COMMON_SECTION_HEADER), &extended)) {
      return false;
    }
    size = extended;
    *headerLength = sizeof(EFI_COMMON_SECTION_HEADER) + 4;
  }
  *type = header.Type;
  return size >= *headerLength && bytes.Sub(*headerLength, size - *headerLength, sectionData);
}

[[nodiscard]] EFI_STATUS PoolCopy(EFI_BOOT_SERVICES* bootServices, ByteReader bytes, SectionData* data) {
  void* block = nullptr;
  // A view of memory is never larger than the address space.
  const UINTN size = static_cast<UINTN>(bytes.Size());
  // A zero-sized pool block still gives the receiver something to free.
  EFI_STATUS status = bootServices->AllocatePool(EfiBootServicesData, size == 0 ? 1 : size, &block);
  if (EfiError(status)) {
    return status;
  }
  if (bytes.Size() != 0) {
    memcpy(block, bytes.Data(), size);
  }
  *data = {block, static_cast<const u8*>(block), bytes.Size()};
  return EFI_SUCCESS;
}

// The unpacked bytes of an encapsulation begin with a section; its data is
// the result, inside the pool block that holds the unpacked bytes (which
// is freed when the section is unsound).
[[nodiscard]] EFI_STATUS InnerSection(EFI_BOOT_SERVICES* bootServices, void* pool, ByteReader unpacked,
                                      SectionData* data) {
  u8 type = 0;
  u64 headerLength = 0;
  ByteReader inner;
  if (!SectionAt(unpacked, &type, &headerLength, &inner)) {
    bootServices->FreePool(pool);
    return EFI_NOT_FOUND;
  }
  *data = {pool, inner.Data(), inner.Size()};
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS CompressedSection(EFI_BOOT_SERVICES* bootServices, ByteReader body, SectionData* data) {
  EFI_COMPRESSION_SECTION_BODY header{};
  ByteReader packed;
  if (!body.Read(0, &header) || !body.Tail(sizeof(header), &packed)) {
    return EFI_NOT_FOUND;
  }
  if (header.UncompressedLength == 0 ||
      (header.CompressionType != EFI_NOT_COMPRESSED && header.CompressionType != EFI_STANDARD_COMPRESSION)) {
    return EFI_SUCCESS;
  }
  if (header.CompressionType == EFI_NOT_COMPRESSED) {
    // Stored bytes: the section must hold them all, which is known before
    // anything is allocated for them.
    ByteReader stored;
    if (!packed.Sub(0, header.UncompressedLength, &stored)) {
      return EFI_NOT_FOUND;
    }
    SectionData copy{};
    EFI_STATUS status = PoolCopy(bootServices, stored, &copy);
    return EfiError(status) ? status
                            : InnerSection(bootServices, copy.Pool, ByteReader(copy.Pool, stored.Size()), data);
  }
  EFI_DECOMPRESS_PROTOCOL* decompress = nullptr;
  EFI_STATUS status =
      bootServices->LocateProtocol(&kEfiDecompressProtocolGuid, nullptr, reinterpret_cast<void**>(&decompress));
  u32 destinationSize = 0;
  u32 scratchSize = 0;
  // The protocol takes a 32-bit source size; a section's length fits, its
  // size field being 32 bits at most.
  u32 packedSize = static_cast<u32>(packed.Size());
  void* source = const_cast<u8*>(packed.Data());
  if (!EfiError(status)) {
    status = decompress->GetInfo(decompress, source, packedSize, &destinationSize, &scratchSize);
  }
  if (!EfiError(status) && destinationSize != header.UncompressedLength) {
    status = EFI_BAD_BUFFER_SIZE;
  }
  u8* unpacked = nullptr;
  if (!EfiError(status)) {
    status = bootServices->AllocatePool(EfiBootServicesData, destinationSize, reinterpret_cast<void**>(&unpacked));
  }
  void* scratch = nullptr;
  if (!EfiError(status)) {
    status = bootServices->AllocatePool(EfiBootServicesData, scratchSize == 0 ? 1 : scratchSize, &scratch);
    if (EfiError(status)) {
      bootServices->FreePool(unpacked);
    }
  }
  if (!EfiError(status)) {
    status = decompress->Decompress(decompress, source, packedSize, unpacked, destinationSize, scratch, scratchSize);
    bootServices->FreePool(scratch);
    if (EfiError(status)) {
      bootServices->FreePool(unpacked);
    }
  }
  if (EfiError(status)) {
    return status;
  }
  return InnerSection(bootServices, unpacked, ByteReader(unpacked, destinationSize), data);
}

[[nodiscard]] EFI_STATUS GuidDefinedSection(EFI_BOOT_SERVICES* bootServices, const u8* section, ByteReader body,
                                            SectionData* data) {
  EFI_GUID_DEFINED_SECTION_BODY header{};
  if (!body.Read(0, &header)) {
    return EFI_NOT_FOUND;
  }
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* extraction = nullptr;
  EFI_STATUS status =
      bootServices->LocateProtocol(&header.SectionDefinitionGuid, nullptr, reinterpret_cast<void**>(&extraction));
  if (EfiError(status)) {
    return status;
  }
  void* output = nullptr;
  UINTN outputSize = 0;
  u32 authentication = 0;
  status = extraction->ExtractSection(extraction, section, &output, &outputSize, &authentication);
  if (EfiError(status)) {
    return status;
  }
  if (output == nullptr) {
    return EFI_NOT_FOUND;
  }
  return InnerSection(bootServices, output, ByteReader(output, outputSize), data);
}

}  // namespace

ByteReader CapsuleScanWindow(ByteReader image) {
  ByteReader window = image;
  if (image.Size() == kSplitImageSize) {
    // The second half of a split image holds the capsule volume.
    if (!image.Tail(kSixteenMiB, &window)) {
      return {};
    }
  }
  return window;
}

bool FindCapsuleVolume(ByteReader window, ByteReader* volume) {
  for (u64 position = 0; position < window.Size(); position += kScanStep) {
    EFI_FIRMWARE_VOLUME_HEADER header{};
    if (!window.Read(position, &header)) {
      // No whole header fits behind this step, nor behind a later one.
      return false;
    }
    if (header.Signature == EFI_FVH_SIGNATURE &&
        window.Matches(position + header.ExtHeaderOffset, &gCapsuleVolumeGuid, sizeof(EFI_GUID))) {
      return window.Tail(position, volume);
    }
  }
  return false;
}

void FreeSectionData(EFI_BOOT_SERVICES* bootServices, SectionData* data) {
  if (data->Pool != nullptr) {
    bootServices->FreePool(data->Pool);
  }
  *data = {nullptr, nullptr, 0};
}

EFI_STATUS FindFileInFirmwareVolume(EFI_BOOT_SERVICES* bootServices, ByteReader volume, SectionData* data) {
  *data = {nullptr, nullptr, 0};
  EFI_FIRMWARE_VOLUME_HEADER outer{};
  ByteReader bounded;
  if (!volume.Read(0, &outer) || outer.FvLength <= 16 || !volume.Sub(0, outer.FvLength, &bounded)) {
    return EFI_NOT_FOUND;
  }
  u64 offset = 0;
  while (offset + 16 < bounded.Size()) {
    if (!bounded.Matches(offset + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &gEfiFirmwareFileSystem2Guid,
                         sizeof(EFI_GUID))) {
      offset += kScanStep;
      continue;
    }
    EFI_FIRMWARE_VOLUME_HEADER header{};
    ByteReader inner;
    if (!bounded.Read(offset, &header) || header.FvLength == 0 || !bounded.Sub(offset, header.FvLength, &inner)) {
      return EFI_NOT_FOUND;
    }
    u64 file = header.HeaderLength;
    EFI_FFS_FILE_HEADER fileHeader{};
    while (inner.Read(file, &fileHeader)) {
      u32 size = Size24(fileHeader.Size);
      ByteReader fileBytes;
      if (size == kFfsFileEnd || size < sizeof(EFI_FFS_FILE_HEADER) || !inner.Sub(file, size, &fileBytes)) {
        break;
      }
      if (CompareGuid(fileHeader.Name, gCapsuleFileGuid)) {
        return GetFileSectionData(bootServices, fileBytes, data);
      }
      file = (file + size + 7) & ~u64{7};
    }
    offset += header.FvLength;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetFileSectionData(EFI_BOOT_SERVICES* bootServices, ByteReader file, SectionData* data) {
  *data = {nullptr, nullptr, 0};
  EFI_FFS_FILE_HEADER header{};
  ByteReader contents;
  if (!file.Read(0, &header) || !file.Tail(sizeof(header), &contents)) {
    return EFI_NOT_FOUND;
  }
  if (header.Type == EFI_FV_FILETYPE_RAW) {
    return PoolCopy(bootServices, contents, data);
  }
  u8 type = 0;
  u64 headerLength = 0;
  ByteReader body;
  if (!SectionAt(contents, &type, &headerLength, &body)) {
    return EFI_NOT_FOUND;
  }
  switch (type) {
    case EFI_SECTION_RAW: {
      // The rest of the file, as a raw section is taken to fill it.
      ByteReader rest;
      return contents.Tail(headerLength, &rest) ? PoolCopy(bootServices, rest, data) : EFI_NOT_FOUND;
    }
    case EFI_SECTION_COMPRESSION:
      return CompressedSection(bootServices, body, data);
    case EFI_SECTION_GUID_DEFINED:
      return GuidDefinedSection(bootServices, contents.Data(), body, data);
    default:
      return EFI_SUCCESS;
  }
}
