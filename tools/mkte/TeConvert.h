// The conversion mkte makes and the check techeck makes, as functions over
// bytes: the ELF reader, the PE32 writer, the TE form and the TE check.
// Every offset, size and address from a file is checked against the file
// and against a 32-bit image before it is used; a refusal says why in
// *error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ByteReader.h"

// The largest image mkte makes: a PEI module runs in place from flash, and
// no flash part is larger. Anything past it is a broken file, not a module.
inline constexpr uint32_t kLargestTeImage = 16u << 20;

struct TeSection {
  uint32_t address = 0;
  uint32_t size = 0;           // in memory
  std::vector<uint8_t> bytes;  // in the file (zeros for NOBITS)
};

struct TeModule {
  TeSection text;
  TeSection data;
  uint32_t entry = 0;
  uint32_t end = 0;  // of everything the ELF loads
  std::vector<uint32_t> relocations;
};

// Reads the ELF: its code and data output sections (named .text and .data
// by the link script), the entry and the relative relocations, each of
// which must adjust a slot of the data that points into the image.
[[nodiscard]] bool ReadElf(const ByteReader& elf, TeModule* module, std::string* error);
// The PE32 image: the ELF's addresses kept, so that each section's file
// offset equals its address, and a .reloc section of the relocations.
[[nodiscard]] bool MakePe32(const TeModule& module, std::vector<uint8_t>* pe, std::string* error);
// The TE form of an image MakePe32 made: a TE header in place of the PE
// headers before the section table; the rest of the file as it is.
std::vector<uint8_t> Pe32ToTe(const std::vector<uint8_t>& pe);
// Checks a TE image: the header (signature, IA-32, boot-service-driver
// subsystem, a stripped size that covers the header), every section inside
// the file and laid out to run in place, the entry inside a code section,
// and relocation blocks that are whole, hold only 32-bit and padding
// entries, and adjust slots inside the image that point inside the image.
// The slots in the order the blocks list them.
[[nodiscard]] bool CheckTe(const ByteReader& te, std::vector<uint32_t>* slots, std::string* error);
