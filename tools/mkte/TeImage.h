// The PE32 and terse executable (TE) headers that mkte writes and techeck
// reads.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
inline constexpr uint16_t kTeSignature = 0x5A56;       // "VZ"
inline constexpr uint32_t kSectionCode = 0x60000020;   // code, execute, read
inline constexpr uint32_t kSectionData = 0xC0000040;   // initialised data, read, write
inline constexpr uint32_t kSectionReloc = 0x42000040;  // initialised data, discardable, read
inline constexpr uint16_t kRelocHighLow = 3;
inline constexpr uint16_t kRelocAbsolute = 0;

#pragma pack(push, 1)
struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

struct SectionHeader {
  char Name[8];                   // offset 0
  uint32_t VirtualSize;           // offset 8
  uint32_t VirtualAddress;        // offset 12
  uint32_t SizeOfRawData;         // offset 16
  uint32_t PointerToRawData;      // offset 20
  uint32_t PointerToRelocations;  // offset 24
  uint32_t PointerToLinenumbers;  // offset 28
  uint16_t NumberOfRelocations;   // offset 32
  uint16_t NumberOfLinenumbers;   // offset 34
  uint32_t Characteristics;       // offset 36
};

// The headers of a PE32 image from the "PE\0\0" signature on.
struct Pe32Headers {
  uint32_t Signature;  // offset 0
  uint16_t Machine;    // offset 4, the COFF header
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
  uint16_t Magic;  // offset 24, the optional header
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint32_t BaseOfData;
  uint32_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t OsVersion[2];
  uint16_t ImageVersion[2];
  uint16_t SubsystemVersion[2];
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint32_t StackAndHeap[4];
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory Directories[16];  // 5: base relocations
};

struct TeHeader {
  uint16_t Signature;            // offset 0
  uint16_t Machine;              // offset 2
  uint8_t NumberOfSections;      // offset 4
  uint8_t Subsystem;             // offset 5
  uint16_t StrippedSize;         // offset 6, the PE bytes this header replaces
  uint32_t AddressOfEntryPoint;  // offset 8
  uint32_t BaseOfCode;           // offset 12
  uint64_t ImageBase;            // offset 16
  DataDirectory Directories[2];  // offset 24: base relocations, debug
};
#pragma pack(pop)
static_assert(sizeof(SectionHeader) == 40);
static_assert(sizeof(Pe32Headers) == 4 + 20 + 224);
static_assert(offsetof(Pe32Headers, Directories) == 24 + 96);
static_assert(sizeof(TeHeader) == 40);

inline constexpr uint32_t kPeHeaderOffset = 0x40;
// The section table's offset in a PE32 file: what a TE header replaces.
inline constexpr uint32_t kPeSectionTableOffset = kPeHeaderOffset + sizeof(Pe32Headers);
inline constexpr uint32_t kBaseRelocDirectory = 5;
