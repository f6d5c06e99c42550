#include "ResourceContainer.h"

#include <stdio.h>
#include <string.h>

#include "FileHub.h"
#include "FileIo.h"
#include "KivBuildVariant.h"
#include "KivStatus.h"
#include "KivString.h"
#include "OsServices.h"
#include "UefiDecompress.h"

constinit ResourceList gResourceItemList;

namespace {

constexpr u32 kTagSize = 4;
constexpr u32 kOwnNameSize = 256;

// The image of a UEFI build is named by argument 0, with ".EFI" added when
// the name lacks it.
bool FormOwnImageName(int argc, char** argv, char* name) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    return false;
  }
  const char* given = argv[0];
  const u32 length = StrLen(given);
  constexpr char kSuffix[] = ".EFI";
  constexpr u32 kSuffixLength = sizeof kSuffix - 1;
  const bool hasSuffix =
      length >= kSuffixLength && OptionEquals(given + length - kSuffixLength, kSuffix, true);
  // A name cut to the buffer would name another file.
  const int written = snprintf(name, kOwnNameSize, hasSuffix ? "%s" : "%s.EFI", given);
  return written > 0 && static_cast<u32>(written) < kOwnNameSize;
}

ResourceItemHeader ReadItemHeader(const u8* at) {
  ResourceItemHeader header;
  memcpy(&header, at, sizeof header);
  return header;
}

bool IsCompressed(const ResourceItemHeader& header) {
  return header.StoredSize != header.UnpackedSize;
}

// An item whose sizes fit the room left to the container's end.
bool IsSoundItem(const ResourceItemHeader& header, u64 room) {
  if (header.Length > room) {
    return false;
  }
  if (u64{kResourceDataOffset} + header.StoredSize > header.Length) {
    return false;
  }
  if (IsCompressed(header)) {
    return header.StoredSize >= kEfiCompressedHeaderSize &&
           header.UnpackedSize <= kResourceMaxUnpackedSize;
  }
  return true;
}

}  // namespace

void ResetResourceContainer() { ListClear(&gResourceItemList); }

bool FindContainerHeader(const u8* image, u32 size) {
  if (image == nullptr || size < sizeof(ResourceContainerHeader)) {
    return false;
  }
  // Only a header whose length reaches exactly to the end is the container:
  // the tag text also appears inside the program itself.
  for (u32 offset = (size - kTagSize) & ~(kResourceAlignment - 1); offset >= kResourceAlignment;
       offset -= kResourceAlignment) {
    if (memcmp(image + offset, kResourceContainerTag, kTagSize) != 0 ||
        size - offset < sizeof(ResourceContainerHeader)) {
      continue;
    }
    ResourceContainerHeader header;
    memcpy(&header, image + offset, sizeof header);
    if (header.TotalLength == size - offset) {
      return ListPushBack(&gResourceItemList, image + offset);
    }
  }
  return false;
}

int RegisterContainerItems(const u8* image, const u8* firstItem, u32 size) {
  const u8* end = image + size;
  for (const u8* item = firstItem; item < end;) {
    const u64 room = static_cast<u64>(end - item);
    if (room < sizeof(ResourceItemHeader)) {
      ResetResourceContainer();
      return KIV_ERR_FILE_READ;
    }
    const ResourceItemHeader header = ReadItemHeader(item);
    if (header.Length == 0) {
      break;  // the writer's end mark
    }
    if (!IsSoundItem(header, room)) {
      ResetResourceContainer();
      return KIV_ERR_FILE_READ;
    }
    if (!ListPushBack(&gResourceItemList, item)) {
      ResetResourceContainer();
      return KIV_ERR_OUT_OF_MEMORY;
    }
    item += header.Length;
  }
  return KIV_SUCCESS;
}

int ParseResourceContainer(const u8* image, u32 size) {
  ResetResourceContainer();
  // The scan leaves the container's header as the first element.
  const u8* const* header = FindContainerHeader(image, size) ? ListGetAt(&gResourceItemList, 0) : nullptr;
  if (header == nullptr) {
    return KIV_SUCCESS;
  }
  return RegisterContainerItems(image, *header + sizeof(ResourceContainerHeader), size);
}

int LoadResourceContainer(int argc, char** argv) {
  ResetResourceContainer();
  char ownName[kOwnNameSize];
  const char* path = nullptr;
  if (kKivOwnImageFromFirstArgument) {
    if (!FormOwnImageName(argc, argv, ownName)) {
      return KIV_SUCCESS;
    }
    path = ownName;
  } else if (gOsServices->GetProgramPath != nullptr) {
    path = gOsServices->GetProgramPath();
    if (path == nullptr || path[0] == '\0') {
      return KIV_ERR_OUT_OF_MEMORY;
    }
  } else {
    return KIV_SUCCESS;  // a platform without a file of its own carries no container
  }
  u8* image = nullptr;
  u32 size = 0;
  const int status = LoadWholeFile(path, &image, &size);
  if (status != KIV_SUCCESS) {
    // A shell may start the image under a name that cannot be opened again.
    return kKivOwnImageFromFirstArgument && status == KIV_ERR_FILE_OPEN ? KIV_SUCCESS : status;
  }
  return ParseResourceContainer(image, size);
}

const u8* FindResource(const char* tag, const u8** header) {
  *header = nullptr;
  for (u32 i = 0; i < ListCount(&gResourceItemList); i++) {
    const u8* item = *ListGetAt(&gResourceItemList, i);
    if (memcmp(item, tag, kTagSize) == 0) {
      *header = item;
      return item + kResourceDataOffset;
    }
  }
  return nullptr;
}

u32 DecompressResource(u8* destination, u32 destinationSize, const u8* item) {
  u32 storedSize;
  memcpy(&storedSize, item, sizeof storedSize);
  // The registration checked that the stored size lies inside the image.
  return EfiDecompress({destination, destinationSize}, {item, storedSize});
}

bool GetEmbeddedItem(const char* tag, u8** data, u32* length) {
  *data = nullptr;
  *length = 0;
  const u8* at = nullptr;
  const u8* bytes = FindResource(tag, &at);
  // The container header, first in the list and so the first of its tag to be
  // found, holds no data.
  if (bytes == nullptr || memcmp(at, kResourceContainerTag, kTagSize) == 0) {
    return false;
  }
  const ResourceItemHeader header = ReadItemHeader(at);
  const bool compressed = IsCompressed(header);
  const u32 room = header.UnpackedSize + (compressed ? kResourceUnpackSlack : 0);
  // MemAlloc of 0 bytes may give null: an empty item still gets a buffer.
  u8* buffer = static_cast<u8*>(MemAlloc(room == 0 ? 1 : room));
  if (buffer == nullptr) {
    return false;
  }
  if (!compressed) {
    MemCopy(buffer, bytes, header.StoredSize);
  } else if (DecompressResource(buffer, room, at + kResourceSizeFieldOffset) != header.UnpackedSize) {
    MemFree(buffer);
    return false;
  }
  *data = buffer;
  *length = header.UnpackedSize;
  return true;
}

bool ExtractResourceToFile(const char* tag, const char* path) {
  u8* data = nullptr;
  u32 length = 0;
  if (!GetEmbeddedItem(tag, &data, &length)) {
    return false;
  }
  FILE* file = FileOpen(path, FILE_OPEN_WRITE);
  bool written = false;
  if (file != nullptr) {
    written = FileWriteAt(file, 0, length, data) == length;
    written = FileClose(file) && written;
  }
  MemFree(data);
  return written;
}
