// The signed-image header and the FFS checksum walk on any image: the
// detection, the attachment of an embedded header and the removal of a
// leading one keep every view inside the bytes they were given (the input
// is the image, exactly as large), an attached header puts the whole image
// behind it unchanged, and the checksum walk ends. The firmware's flash
// policy is not asked for, so the detection only looks.
#include <stdlib.h>
#include <string.h>

#include "FuzzSupport.h"
#include "RomFile.h"
#include "RomLayout.h"

namespace {

bool Inside(const u8* part, u32 length, const u8* image, u32 imageLength) {
  return part >= image && u64(part - image) + length <= imageLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    return 0;
  }
  const OsServiceTable services = FuzzOsServices();
  StartFuzzRun(&services);
  InitRomFileState();
  const u32 length = static_cast<u32>(size);
  // A block of exactly the image's length, so that a read past it is seen.
  u8* image = static_cast<u8*>(malloc(length == 0 ? 1 : length));
  if (length != 0) {
    memcpy(image, data, length);
  }

  const bool leading = IsSignedImageHeader(image, length);
  const bool embedded = HasEmbeddedSignedHeader(image, length);

  u8* joined = image;
  u32 joinedSize = length;
  if (AttachEmbeddedSignedHeader(&joined, &joinedSize)) {
    // The attachment looks for the header file and the header, not for the
    // GUID that ends the embedded header: it may succeed where the
    // detection sees none.
    Check(joinedSize > length && joined != image);
    Check(IsSignedImageHeader(joined, joinedSize));
    Check(memcmp(joined + (joinedSize - length), image, length) == 0);
  } else {
    Check(joined == image && joinedSize == length);
  }

  u8* payload = image;
  u32 payloadSize = length;
  if (StripSignedImageHeader(&payload, &payloadSize)) {
    Check(leading);
    Check(payload > image && payloadSize > 0 && Inside(payload, payloadSize, image, length));
    Check(payload + payloadSize == image + length);
  } else {
    Check(payload == image && payloadSize == length);
  }

  SetWorkingImage(image, length);
  Check(DetectSecureImage() == 1);
  Check(GetRomImageData() == image && GetRomImageSize() == length);
  Check(IsSecureImage() == ((leading || embedded) ? 1 : 0));

  const u8 valid = ValidateFfsChecksums(image, length);
  Check(valid == 0 || valid == 1);

  ResetRomFileState();
  free(image);
  EndFuzzRun();
  return 0;
}
