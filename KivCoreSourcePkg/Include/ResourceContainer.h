// The configuration container appended to the utility's own executable: a
// 16-byte header tagged "@WQT" at a 16-byte aligned offset, then tagged
// items back to back, each starting at a multiple of 16 from the header.
// Other tools write this format, so every byte is fixed.
#pragma once

#include <stddef.h>

#include "ItemList.h"
#include "KivBase.h"
#include "KivStatus.h"

#pragma pack(push, 1)
struct ResourceContainerHeader {
  char Tag[4];      // "@WQT"
  u32 TotalLength;  // bytes of the container, header included
  u32 Format;       // not read
  u32 Marker;       // 0xFFFFFFFF
};
struct ResourceItemHeader {
  char Tag[4];
  u32 Length;        // 24 + stored size, rounded up to a multiple of 16
  u32 Reserved;      // not read
  u32 Marker;        // 0xFFFFFFFF
  u32 StoredSize;    // with UnpackedSize, the compressed format's own header
  u32 UnpackedSize;  // when the two differ
};
#pragma pack(pop)
static_assert(sizeof(ResourceContainerHeader) == 16);
static_assert(offsetof(ResourceContainerHeader, TotalLength) == 4);
static_assert(sizeof(ResourceItemHeader) == 24);
static_assert(offsetof(ResourceItemHeader, Length) == 4);
static_assert(offsetof(ResourceItemHeader, StoredSize) == 16);
static_assert(offsetof(ResourceItemHeader, UnpackedSize) == 20);

inline constexpr char kResourceContainerTag[] = "@WQT";
inline constexpr u32 kResourceAlignment = 16;
// Offset of the size words an unpacker is handed, and of the plain data.
inline constexpr u32 kResourceSizeFieldOffset = offsetof(ResourceItemHeader, StoredSize);
inline constexpr u32 kResourceDataOffset = sizeof(ResourceItemHeader);
// Room a compressed item is unpacked into beyond its unpacked size.
inline constexpr u32 kResourceUnpackSlack = 0x8000;
// No item unpacks to more: the largest flash part's image, and far from the
// u32 limit, so that no size sum can wrap.
inline constexpr u32 kResourceMaxUnpackedSize = 64u << 20;

// Item headers inside the container (read from the program's file and kept
// until ResetResourceContainer, or inside the image lent to
// ParseResourceContainer); element 0 is the container header.
using ResourceList = ItemList<const u8*>;
extern ResourceList gResourceItemList;

// Registers the items of the container at the end of the program's own
// file. The file is scanned from its end in small windows and only the
// container itself is kept, so a program without one reads itself through
// one window and holds no copy of itself.
// Returns KIV_SUCCESS (also when there is no container), or a status: the own
// path is
// unknown (KIV_ERR_OUT_OF_MEMORY), the file cannot be opened or read
// (KIV_ERR_FILE_OPEN, KIV_ERR_FILE_READ, KIV_ERR_OUT_OF_MEMORY as for a
// whole-file read), or its container is malformed (KIV_ERR_FILE_READ).
KivStatus LoadResourceContainer(int argc, char** argv);

// The image of a UEFI build is named by argument 0, with ".EFI" added when
// the name does not end so (in any case). False, with name unspecified,
// without argument 0 or when the name does not fit kOwnImageNameSize bytes.
inline constexpr u32 kOwnImageNameSize = 256;
bool FormOwnImageName(int argc, char** argv, char* name);

// The backward scan: appends the header of the container that ends exactly
// at the image end. False when there is none.
bool FindContainerHeader(const u8* image, u32 size);
// Appends every item header from firstItem (inside image) on. Returns
// KIV_SUCCESS, or KIV_ERR_FILE_READ for an item whose sizes do not fit the
// container (then nothing of the container stays registered).
KivStatus RegisterContainerItems(const u8* image, const u8* firstItem, u32 size);
// The same steps over a whole image in memory; the list is emptied first.
// The image stays the caller's and must outlive the list; the run may change
// the bytes of an item handed out by ViewEmbeddedItem. Returns KIV_SUCCESS or
// KIV_ERR_FILE_READ.
KivStatus ParseResourceContainer(const u8* image, u32 size);

// The item's data (header + 24), or null; header receives the item header,
// or null. The first registered element with the tag wins, so "@WQT" finds
// the container header.
const u8* FindResource(const char* tag, const u8** header);
// The tag's data, unpacked when stored compressed, in a new MemAlloc buffer
// the caller frees (compressed items get kResourceUnpackSlack bytes more).
// False when the item is absent or does not unpack to its unpacked size.
[[nodiscard]] bool GetEmbeddedItem(const char* tag, u8** data, u32* length);
// The tag's data without a copy: a plain item's bytes in place, a compressed
// item unpacked once and kept. Valid until ResetResourceContainer; the
// caller does not free it. False as for GetEmbeddedItem.
[[nodiscard]] bool ViewEmbeddedItem(const char* tag, u8** data, u32* length);
// The unpacked size the item's header gives, without unpacking it (a stream
// that does not unpack to it still counts). False when the item is absent.
[[nodiscard]] bool GetEmbeddedItemSize(const char* tag, u32* length);
// Writes the tag's unpacked data to a new file. KIV_SUCCESS when all of it
// was written; KIV_ERR_LOAD_IMAGE when the item is absent or does not
// unpack, KIV_ERR_FILE_CREATE when the file cannot be opened,
// KIV_ERR_FILE_WRITE when not every byte reached it.
KivStatus ExtractResourceToFile(const char* tag, const char* path);
// Unpacks an item handed over from its stored-size word; returns the bytes
// written. destination holds at least the unpacked size.
u32 DecompressResource(u8* destination, u32 destinationSize, const u8* item);

// Empties the list and releases what the module keeps: the container read
// from the program's file and the unpacked items (exit and tests).
void ResetResourceContainer();
