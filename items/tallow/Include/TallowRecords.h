// The records of the Tallow update mode: the image file's header, the module
// rows and package table built from it, and the option table's rows. The
// file's records are read through ByteReader, never cast in place; the rows
// are the mode's own, packed as the rest of the mode expects them.
#pragma once

#include <stddef.h>

#include "KivBase.h"

// The first 16 bytes of a Tallow image.
struct __attribute__((packed)) TallowImageHeader {
  u32 TableEnd;       // 0: offset of the first package; the module table is bytes 16 .. TableEnd - 1
  u32 Checksum;       // 4: kTallowChecksumBase plus the table's bytes, wrapping in 32 bits
  char Signature[8];  // 8: kTallowImageSignature; only the first 7 characters are compared
};
static_assert(sizeof(TallowImageHeader) == 16);
static_assert(offsetof(TallowImageHeader, Checksum) == 4);
static_assert(offsetof(TallowImageHeader, Signature) == 8);

inline constexpr char kTallowImageSignature[] = "_ZORQUIL";
inline constexpr u32 kTallowSignatureCompared = 7;
inline constexpr u32 kTallowChecksumBase = 8594;

// A package: a 48-byte header of which the utility reads two sizes, the
// script, the data (the firmware content), then a certificate of fixed size.
inline constexpr u32 kTallowPackageHeaderSize = 48;
inline constexpr u32 kTallowPackageScriptSizeOffset = 28;
inline constexpr u32 kTallowPackageDataSizeOffset = 32;
inline constexpr u32 kTallowPackageCertificateSize = 524;

// A package's first two bytes lie where the firmware leaves its status word
// once it has taken the package, and a status word of 0 means done. A
// header that began with 0 could not be told from that answer when the
// firmware never gave one, so no package header begins so.
inline constexpr bool IsTallowPackageLead(u16 lead) { return lead != 0; }

// Module types of the table's lines.
enum : u8 {
  TALLOW_MODULE_QZ = 0,
  TALLOW_MODULE_FIRMWARE = 1,
  TALLOW_MODULE_EC = 2,
  TALLOW_MODULE_FIRMWARE_OPTIONAL = 9,  // dropped when the platform gives no module order
};

inline constexpr u32 kTallowNameSize = 32;          // 31 characters and the terminator
inline constexpr u32 kTallowDescriptionSize = 255;  // 254 characters and the terminator
inline constexpr u32 kTallowLineMax = 254;

// One module line of the table.
struct __attribute__((packed)) TallowModuleRow {
  u8 Type;                                   // 0: TALLOW_MODULE_*
  char Name[kTallowNameSize];                // 1: upper case
  u16 Count;                                 // 33: packages of the module
  char Description[kTallowDescriptionSize];  // 35: printed while flashing
  u16 FirstPackage;                          // 290: the counts of the rows before it, summed
  u32 RegionStart;                           // 292: type 1: offset in the plain firmware image
  u32 RegionSize;                            // 296: type 1: data bytes of its packages
  u8 BlockType;                              // 300: type 1: the first firmware block inside the region
  char OptionWord[32];                       // 301: the word that selects the row; empty: none
  u8 Selected;                               // 333: chosen for flashing
  u8 Present;                                // 334: allowed on this platform
};
static_assert(sizeof(TallowModuleRow) == 335);
static_assert(offsetof(TallowModuleRow, FirstPackage) == 290);
static_assert(offsetof(TallowModuleRow, OptionWord) == 301);

// One package of the file, as its offsets say.
struct __attribute__((packed)) TallowPackageEntry {
  u32 Offset;             // 0: the package's start
  u32 TotalSize;          // 4: header, script, data and certificate
  u32 BodyOffset;         // 8: = Offset
  u32 BodySize;           // 12: header, script and data
  u32 CertificateOffset;  // 16: Offset + BodySize
  u32 CertificateSize;    // 20: kTallowPackageCertificateSize
  u32 Reserved[3];        // 24: 0
};
static_assert(sizeof(TallowPackageEntry) == 36);

// One row of the option table.
inline constexpr u32 kTallowOptionKeySize = 32;
inline constexpr u32 kTallowOptionValueSize = 510;
struct __attribute__((packed)) TallowOptionRow {
  char Key[kTallowOptionKeySize];      // 0: the option word, upper case
  char Value[kTallowOptionValueSize];  // 32: the row's number, the text after its key, or the "/CMD:" text
  u8 TargetId;                         // 542: module id of the item that serves it
  u8 Given;                            // 543: the word was on the command line
  u8 Allowed;                          // 544: 1 for every row once built
};
static_assert(sizeof(TallowOptionRow) == 545);
static_assert(offsetof(TallowOptionRow, TargetId) == 542);

inline constexpr u32 kTallowOptionRows = 42;
