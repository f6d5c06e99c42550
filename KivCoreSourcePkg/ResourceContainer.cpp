// The configuration container appended to the program's own file: found by
// its "@WQT" header, its tagged items read and unpacked.
#include "ResourceContainer.h"

#include <stdio.h>
#include <string.h>

#include "ByteReader.h"
#include "FileIo.h"
#include "KivBuildVariant.h"
#include "KivStatus.h"
#include "KivString.h"
#include "OsServices.h"
#include "UefiDecompress.h"

constinit ResourceList gResourceItemList;

namespace {

constexpr u32 kTagSize = 4;
// The program's file is scanned from its end in windows of this size, so a
// program without a container never holds more of itself than one window.
constexpr u32 kScanWindowSize = 64u << 10;
static_assert(kScanWindowSize % kResourceAlignment == 0);

// The container read from the program's own file (null when the items lie in
// an image a caller lent to ParseResourceContainer), and the compressed
// items unpacked for ViewEmbeddedItem; all of it lives until the reset.
struct UnpackedItem {
  const u8* Header;
  u8* Data;
};
constinit u8* mOwnContainer = nullptr;
constinit ItemList<UnpackedItem> mUnpackedItems;

// The container the registered items lie in, from its header (element 0):
// the scan matched its total length to the end of the file or image, so
// every registered header lies inside this view. Empty without a container.
ByteReader RegisteredContainer() {
  const u8* const* first = ListGetAt(&gResourceItemList, 0);
  u32 total = 0;
  if (first == nullptr || !ByteReader(*first, sizeof(ResourceContainerHeader))
                               .ReadU32(offsetof(ResourceContainerHeader, TotalLength), &total)) {
    return {};
  }
  return ByteReader(*first, total);
}

// Where a registered header lies in the container.
u64 OffsetInContainer(const ByteReader& container, const u8* at) { return static_cast<u64>(at - container.Data()); }

// A registered item's header and its bytes, header included, as far as its
// Length reaches; false when they do not lie inside the container.
bool ReadItem(const u8* at, ResourceItemHeader* header, ByteReader* item) {
  const ByteReader container = RegisteredContainer();
  const u64 offset = OffsetInContainer(container, at);
  return container.Read(offset, header) && container.Sub(offset, header->Length, item);
}

bool IsCompressed(const ResourceItemHeader& header) { return header.StoredSize != header.UnpackedSize; }

// An item whose sizes fit the room left to the container's end.
bool IsSoundItem(const ResourceItemHeader& header, u64 room) {
  if (header.Length > room) {
    return false;
  }
  if (u64{kResourceDataOffset} + header.StoredSize > header.Length) {
    return false;
  }
  if (IsCompressed(header)) {
    return header.StoredSize >= kEfiCompressedHeaderSize && header.UnpackedSize <= kResourceMaxUnpackedSize;
  }
  return true;
}

// The bytes at offsets [windowStart, windowStart + windowLength) of a file of
// fileSize bytes are in window; windowStart is 16-byte aligned. Finds the
// highest aligned offset of the window, from 16 on, holding the tag and a
// total length that reaches exactly to the end of the file: the tag text
// also appears inside the program itself. Only offsets whose tag and length
// lie inside the window are tested, so windows laid end to end from the file
// end down test every offset once.
bool FindHeaderInWindow(const u8* window, u64 windowStart, u64 windowLength, u64 fileSize, u64* found) {
  constexpr u64 kTagAndLength = offsetof(ResourceContainerHeader, TotalLength) + sizeof(u32);
  if (fileSize < kResourceAlignment + sizeof(ResourceContainerHeader) || windowLength < kTagAndLength) {
    return false;
  }
  const u64 lastHeader = fileSize - sizeof(ResourceContainerHeader);
  const u64 lastInWindow = windowStart + windowLength - kTagAndLength;
  const u64 top = (lastHeader < lastInWindow ? lastHeader : lastInWindow) & ~u64{kResourceAlignment - 1};
  const u64 lowest = windowStart > kResourceAlignment ? windowStart : kResourceAlignment;
  const ByteReader bytes(window, windowLength);
  for (u64 offset = top; offset >= lowest; offset -= kResourceAlignment) {
    const u64 at = offset - windowStart;
    u32 totalLength = 0;
    if (bytes.Matches(at, kResourceContainerTag, kTagSize) &&
        bytes.ReadU32(at + offsetof(ResourceContainerHeader, TotalLength), &totalLength) &&
        totalLength == fileSize - offset) {
      *found = offset;
      return true;
    }
  }
  return false;
}

// The offset of the container in the program's file, scanned from the end.
// Returns KIV_SUCCESS with found set or cleared, or KIV_ERR_OUT_OF_MEMORY /
// KIV_ERR_FILE_READ.
KivStatus FindContainerInFile(FILE* file, u32 fileSize, u64* offset, bool* found) {
  *found = false;
  u8* window = static_cast<u8*>(MemAlloc(kScanWindowSize));
  if (window == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  KivStatus status = KIV_SUCCESS;
  for (u64 windowEnd = fileSize; windowEnd > kResourceAlignment && !*found;) {
    // Every window but the last one read starts on the alignment.
    const u64 windowStart = windowEnd > kScanWindowSize
                                ? (windowEnd - kScanWindowSize + kResourceAlignment - 1) & ~u64{kResourceAlignment - 1}
                                : 0;
    const u32 length = static_cast<u32>(windowEnd - windowStart);
    if (FileReadAt(file, static_cast<u32>(windowStart), length, window) != length) {
      status = KIV_ERR_FILE_READ;
      break;
    }
    *found = FindHeaderInWindow(window, windowStart, length, fileSize, offset);
    windowEnd = windowStart;
  }
  MemFree(window);
  return status;
}

// The registered item with the tag, or null; the container header is found
// by its tag but is no item.
const u8* FindItemHeader(const char* tag) {
  const u8* header = nullptr;
  if (FindResource(tag, &header) == nullptr) {
    return nullptr;
  }
  const u8* const* container = ListGetAt(&gResourceItemList, 0);
  if (container == nullptr || header == *container) {
    return nullptr;
  }
  return header;
}

// A new MemAlloc buffer with the item's unpacked data (compressed items get
// kResourceUnpackSlack bytes more); null when there is no memory or the
// stream does not unpack to the unpacked size.
u8* UnpackItem(const ResourceItemHeader& header, const ByteReader& item) {
  const bool compressed = IsCompressed(header);
  const u32 room = header.UnpackedSize + (compressed ? kResourceUnpackSlack : 0);
  // MemAlloc of 0 bytes may give null: an empty item still gets a buffer.
  u8* buffer = static_cast<u8*>(MemAlloc(room == 0 ? 1 : room));
  if (buffer == nullptr) {
    return nullptr;
  }
  // The stream handed to the unpacker, from its size word on, lies inside
  // the item as the registration checked.
  if (!compressed) {
    if (!item.ReadBytes(kResourceDataOffset, buffer, header.StoredSize)) {
      MemFree(buffer);
      return nullptr;
    }
  } else if (!item.Contains(kResourceSizeFieldOffset, header.StoredSize) ||
             DecompressResource(buffer, room, item.Data() + kResourceSizeFieldOffset) != header.UnpackedSize) {
    MemFree(buffer);
    return nullptr;
  }
  return buffer;
}

// Steps of LoadResourceContainer from the program's path on: only the
// container is read, from the offset the scan from the end found, and kept
// until the reset. Returns 0 (also without a container) or the status a
// whole-file read would give: KIV_ERR_FILE_OPEN, KIV_ERR_FILE_READ (also for
// a malformed container) or KIV_ERR_OUT_OF_MEMORY.
// The file is only read: its close has nothing buffered to lose.
KivStatus ReadOwnContainer(const char* path) {
  ResetResourceContainer();
  // The statuses of a whole-file read.
  FILE* file = nullptr;
  if (const KivStatus status = OpenRegularFile(path, &file); status != KIV_SUCCESS) {
    return status;
  }
  const u32 size = FileGetSize(file);
  if (size == 0xFFFFFFFFu) {
    (void)FileClose(file);
    return KIV_ERR_OUT_OF_MEMORY;
  }
  u64 offset = 0;
  bool found = false;
  KivStatus status = FindContainerInFile(file, size, &offset, &found);
  if (status == KIV_SUCCESS && found) {
    const u32 length = static_cast<u32>(size - offset);
    mOwnContainer = static_cast<u8*>(MemAlloc(length));
    if (mOwnContainer == nullptr) {
      status = KIV_ERR_OUT_OF_MEMORY;
    } else if (FileReadAt(file, static_cast<u32>(offset), length, mOwnContainer) != length) {
      status = KIV_ERR_FILE_READ;
    } else if (!ListPushBack(&gResourceItemList, static_cast<const u8*>(mOwnContainer))) {
      status = KIV_ERR_OUT_OF_MEMORY;
    } else {
      status = RegisterContainerItems(mOwnContainer, mOwnContainer + sizeof(ResourceContainerHeader), length);
    }
  }
  (void)FileClose(file);
  if (status != KIV_SUCCESS) {
    ResetResourceContainer();
  }
  return status;
}

}  // namespace

bool FormOwnImageName(int argc, char** argv, char* name) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    return false;
  }
  const char* given = argv[0];
  const u32 length = StrLen(given);
  constexpr char kSuffix[] = ".EFI";
  constexpr u32 kSuffixLength = sizeof kSuffix - 1;
  const bool hasSuffix = length >= kSuffixLength && OptionEquals(given + length - kSuffixLength, kSuffix, true);
  // A name cut to the buffer would name another file.
  const int written = snprintf(name, kOwnImageNameSize, hasSuffix ? "%s" : "%s.EFI", given);
  return written > 0 && static_cast<u32>(written) < kOwnImageNameSize;
}

// The core reset runs this also where no OS services are installed: memory
// is handed back only when the module holds some.
void ResetResourceContainer() {
  ListClear(&gResourceItemList);
  for (u32 i = 0; i < ListCount(&mUnpackedItems); i++) {
    MemFree(ListGetAt(&mUnpackedItems, i)->Data);
  }
  ListClear(&mUnpackedItems);
  FreeAndForget(&mOwnContainer);
}

bool FindContainerHeader(const u8* image, u32 size) {
  u64 offset;
  if (image == nullptr || !FindHeaderInWindow(image, 0, size, size, &offset)) {
    return false;
  }
  return ListPushBack(&gResourceItemList, image + offset);
}

KivStatus RegisterContainerItems(const u8* image, const u8* firstItem, u32 size) {
  const ByteReader container(image, size);
  for (u64 offset = static_cast<u64>(firstItem - image); offset < size;) {
    ResourceItemHeader header;
    if (!container.Read(offset, &header)) {
      ResetResourceContainer();
      return KIV_ERR_FILE_READ;
    }
    if (header.Length == 0) {
      break;  // the writer's end mark
    }
    if (!IsSoundItem(header, size - offset)) {
      ResetResourceContainer();
      return KIV_ERR_FILE_READ;
    }
    if (!ListPushBack(&gResourceItemList, image + offset)) {
      ResetResourceContainer();
      return KIV_ERR_OUT_OF_MEMORY;
    }
    offset += header.Length;
  }
  return KIV_SUCCESS;
}

KivStatus ParseResourceContainer(const u8* image, u32 size) {
  ResetResourceContainer();
  // The scan leaves the container's header as the first element.
  const u8* const* header = FindContainerHeader(image, size) ? ListGetAt(&gResourceItemList, 0) : nullptr;
  if (header == nullptr) {
    return KIV_SUCCESS;
  }
  return RegisterContainerItems(image, *header + sizeof(ResourceContainerHeader), size);
}

KivStatus LoadResourceContainer(int argc, char** argv) {
  ResetResourceContainer();
  char ownName[kOwnImageNameSize];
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
  const KivStatus status = ReadOwnContainer(path);
  // A shell may start the image under a name that cannot be opened again.
  return kKivOwnImageFromFirstArgument && status == KIV_ERR_FILE_OPEN ? KIV_SUCCESS : status;
}

const u8* FindResource(const char* tag, const u8** header) {
  *header = nullptr;
  const ByteReader container = RegisteredContainer();
  for (u32 i = 0; i < ListCount(&gResourceItemList); i++) {
    const u8* item = *ListGetAt(&gResourceItemList, i);
    if (container.Matches(OffsetInContainer(container, item), tag, kTagSize)) {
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

namespace {

// The registered item of a tag: where it starts, its header and its bytes.
bool LocateItem(const char* tag, const u8** at, ResourceItemHeader* header, ByteReader* item) {
  *at = FindItemHeader(tag);
  return *at != nullptr && ReadItem(*at, header, item);
}

}  // namespace

bool GetEmbeddedItem(const char* tag, u8** data, u32* length) {
  *data = nullptr;
  *length = 0;
  const u8* at;
  ResourceItemHeader header;
  ByteReader item;
  u8* buffer = LocateItem(tag, &at, &header, &item) ? UnpackItem(header, item) : nullptr;
  if (buffer == nullptr) {
    return false;
  }
  *data = buffer;
  *length = header.UnpackedSize;
  return true;
}

bool ViewEmbeddedItem(const char* tag, u8** data, u32* length) {
  *data = nullptr;
  *length = 0;
  const u8* at;
  ResourceItemHeader header;
  ByteReader item;
  if (!LocateItem(tag, &at, &header, &item)) {
    return false;
  }
  if (!IsCompressed(header)) {
    // The container's bytes are the run's to use: read into memory of its
    // own, or lent for the run to ParseResourceContainer.
    *data = const_cast<u8*>(at) + kResourceDataOffset;
    *length = header.UnpackedSize;
    return true;
  }
  for (u32 i = 0; i < ListCount(&mUnpackedItems); i++) {
    const UnpackedItem* kept = ListGetAt(&mUnpackedItems, i);
    if (kept->Header == at) {
      *data = kept->Data;
      *length = header.UnpackedSize;
      return true;
    }
  }
  u8* buffer = UnpackItem(header, item);
  if (buffer == nullptr) {
    return false;
  }
  if (!ListPushBack(&mUnpackedItems, UnpackedItem{at, buffer})) {
    MemFree(buffer);
    return false;
  }
  *data = buffer;
  *length = header.UnpackedSize;
  return true;
}

bool GetEmbeddedItemSize(const char* tag, u32* length) {
  *length = 0;
  const u8* at = FindItemHeader(tag);
  if (at == nullptr) {
    return false;
  }
  ResourceItemHeader header;
  ByteReader item;
  if (!ReadItem(at, &header, &item)) {
    return false;
  }
  *length = header.UnpackedSize;
  return true;
}

KivStatus ExtractResourceToFile(const char* tag, const char* path) {
  u8* data = nullptr;
  u32 length = 0;
  if (!GetEmbeddedItem(tag, &data, &length)) {
    return KIV_ERR_LOAD_IMAGE;
  }
  FILE* file = FileOpen(path, FILE_OPEN_WRITE);
  KivStatus status = KIV_ERR_FILE_CREATE;
  if (file != nullptr) {
    const bool written = FileWriteAt(file, 0, length, data) == length;
    // Data still buffered is written at close; a failure there loses it too.
    status = FileClose(file);
    if (!written) {
      status = KIV_ERR_FILE_WRITE;
    }
  }
  MemFree(data);
  return status;
}
