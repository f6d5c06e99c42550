/*
 * Stands in for the platform's protocols and hand-off data for the FMP payload apply driver. A
 * decompress protocol reads sizes from a compressed block's header and hands the packed stream
 * after that header to the project's decoder. A GUID-defined section extraction copies a section's
 * bytes past its DataOffset into a pool block taken from the boot services it was made with. A HOB
 * list builder wraps one flash-update image hand-off HOB, holding the image's address, announced
 * size and status, behind a boot-mode HOB. The extraction casts the protocol pointer it gets back
 * to FakeExtraction, so Protocol must stay that struct's first member.
 */
#include "SectionProtocols.h"

#include <cstring>

#include "ImageHandoffHob.h"
#include "PlatformGuids.h"
#include "UefiDecompress.h"

namespace {

EFI_STATUS EFIAPI GetInfo(EFI_DECOMPRESS_PROTOCOL*, void* source, uint32_t sourceSize, uint32_t* destinationSize,
                          uint32_t* scratchSize) {
  if (sourceSize < kEfiCompressedHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  // The output size is the header's second 32-bit word; the first word is the packed length that
  // Decompress reads. The scratch size is a fixed answer, and Decompress ignores the scratch
  // buffer.
  std::memcpy(destinationSize, static_cast<u8*>(source) + 4, 4);
  *scratchSize = 64;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Decompress(EFI_DECOMPRESS_PROTOCOL*, void* source, uint32_t sourceSize, void* destination,
                             uint32_t destinationSize, void*, uint32_t) {
  u32 packed = 0;
  if (sourceSize < kEfiCompressedHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(&packed, source, 4);
  // The subtraction cannot wrap because sourceSize was checked against the header size above. A
  // packed length running past the source's end is refused before the decoder sees it.
  if (packed > sourceSize - kEfiCompressedHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  std::span<const u8> stream(static_cast<const u8*>(source) + kEfiCompressedHeaderSize, packed);
  size_t written = EfiDecompressStream(std::span<u8>(static_cast<u8*>(destination), destinationSize), stream);
  // A stream that decodes to fewer or more bytes than the caller sized for counts as a failure,
  // not a partial success.
  return written == destinationSize ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_DECOMPRESS_PROTOCOL gDecompress = {GetInfo, Decompress};

EFI_STATUS EFIAPI ExtractSection(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* self, const void* inputSection,
                                 void** outputBuffer, UINTN* outputSize, uint32_t* authenticationStatus) {
  // This cast holds only while Protocol is FakeExtraction's first member, so the protocol pointer
  // the driver passes back is the struct's address.
  auto* extraction = reinterpret_cast<FakeExtraction*>(self);
  if (extraction->Fail) {
    return EFI_DEVICE_ERROR;
  }
  // The caller has checked the section's length against its file; the
  // data offset is the section's own word.
  const u8* section = static_cast<const u8*>(inputSection);
  // Little-endian 24-bit size from the common section header. The extended-size marker moves the
  // real size into the next 32-bit word and makes the header 8 bytes instead of 4.
  u32 size = section[0] | (u32{section[1]} << 8) | (u32{section[2]} << 16);
  u32 header = 4;
  if (size == kSectionSizeExtended) {
    std::memcpy(&size, section + 4, 4);
    header = 8;
  }
  u16 dataOffset = 0;
  std::memcpy(&dataOffset, section + header + offsetof(EFI_GUID_DEFINED_SECTION_BODY, DataOffset), 2);
  // The offset must lie past the GUID-defined body and not past the section's end, so size -
  // dataOffset below cannot underflow. When dataOffset equals size, the output is an empty block.
  if (dataOffset < header + sizeof(EFI_GUID_DEFINED_SECTION_BODY) || dataOffset > size) {
    return EFI_INVALID_PARAMETER;
  }
  *outputSize = size - dataOffset;
  // The caller owns the pool block. On an allocation failure nothing is copied, the authentication
  // status is still zeroed, and the allocation's status is returned.
  EFI_STATUS status = extraction->BootServices->AllocatePool(EfiBootServicesData, *outputSize, outputBuffer);
  if (!EfiError(status)) {
    std::memcpy(*outputBuffer, section + dataOffset, *outputSize);
  }
  *authenticationStatus = 0;
  return status;
}

}  // namespace

std::vector<u8> FlashUpdateHobList(EFI_BOOT_MODE bootMode, const u8* image, u32 announced, u8 status) {
  ImageHandoffHob hob{};
  hob.Header.Name = gFlashUpdateImageHobGuid;
  hob.ImageAddress = reinterpret_cast<uintptr_t>(image);
  hob.Status = status;
  hob.ImageSize = announced;
  // The body after the generic header, the HOB's length rounded up to 8.
  constexpr u16 kLength = (sizeof(ImageHandoffHob) + 7) & ~7u;
  // The body is zero-filled to the rounded length. The generic header is left out because the
  // builder writes it from the type and length passed to Raw.
  std::vector<u8> body(kLength - sizeof(EFI_HOB_GENERIC_HEADER), 0);
  std::memcpy(body.data(), reinterpret_cast<const u8*>(&hob) + sizeof(EFI_HOB_GENERIC_HEADER),
              sizeof(hob) - sizeof(EFI_HOB_GENERIC_HEADER));
  return HobListBuilder().BootMode(bootMode).Raw(EFI_HOB_TYPE_GUID_EXTENSION, kLength, body).Finish();
}

EFI_DECOMPRESS_PROTOCOL* ProjectDecompressProtocol() { return &gDecompress; }

// The extraction starts out answering normally; a test sets Fail to make it report
// EFI_DEVICE_ERROR.
FakeExtraction MakeFakeExtraction(EFI_BOOT_SERVICES* bootServices) { return {{ExtractSection}, bootServices, false}; }
