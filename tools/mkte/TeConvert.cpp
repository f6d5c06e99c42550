/*
 * Turns an IA-32 ELF module into a PE32 image and then a TE image, and checks TE images. ReadElf
 * fills a TeModule with the .text and .data bytes, the entry point and the R_386_RELATIVE slots.
 * MakePe32 lays these out with file offsets equal to addresses and appends a .reloc section after
 * the module's end. Pe32ToTe replaces everything in front of the section table with a TE header.
 * CheckTe reads such a file back, requires a run-in-place layout and returns the relocated slots
 * as image addresses.
 */
#include "TeConvert.h"

#include <elf.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "TeImage.h"

namespace {

constexpr uint32_t kAlignment = 0x20;

// Values below kLargestTeImage only, so that nothing overflows.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

bool Refuse(std::string* error, const std::string& message) {
  *error = message;
  return false;
}

// Zero-extends the vector when the record would run past its end. RelocationBlocks relies on this
// growth, while MakePe32 sizes its vector beforehand.
template <typename Record>
void Put(std::vector<uint8_t>* bytes, size_t offset, const Record& record) {
  if (bytes->size() < offset + sizeof(record)) {
    bytes->resize(offset + sizeof(record), 0);
  }
  memcpy(bytes->data() + offset, &record, sizeof(record));
}

// The base relocation blocks, one per 4 KiB page, each padded to four bytes.
std::vector<uint8_t> RelocationBlocks(std::vector<uint32_t> slots) {
  // The map already orders pages, and sorting orders the entries within each page. Each entry
  // holds its type in the top four bits and its offset in the page in the low 12.
  std::sort(slots.begin(), slots.end());
  std::map<uint32_t, std::vector<uint16_t>> pages;
  for (uint32_t slot : slots) {
    pages[slot & ~0xFFFu].push_back(static_cast<uint16_t>((kRelocHighLow << 12) | (slot & 0xFFF)));
  }
  std::vector<uint8_t> blocks;
  for (auto& [page, entries] : pages) {
    // An odd count gets one absolute-type filler entry, which CheckTe skips, so every block size
    // is a multiple of four. For example, slots 0x1004 and 0x2008 give two 12-byte blocks.
    if (entries.size() % 2 != 0) {
      entries.push_back(kRelocAbsolute << 12);
    }
    const size_t at = blocks.size();
    // Each block is laid out as the page address, then the block's byte size including this 8-byte
    // head, then the entries.
    Put(&blocks, at, page);
    Put(&blocks, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
    for (size_t index = 0; index < entries.size(); index++) {
      Put(&blocks, at + 8 + 2 * index, entries[index]);
    }
  }
  return blocks;
}

SectionHeader MakeSection(const char* name, uint32_t address, uint32_t size, uint32_t characteristics) {
  SectionHeader section{};
  strncpy(section.Name, name, sizeof(section.Name));
  section.VirtualSize = size;
  section.VirtualAddress = address;
  // Raw data sits at the section's address and is rounded up to 32 bytes, so the file matches the
  // loaded image. For example, 0x1234 bytes of .text occupy 0x1240.
  section.SizeOfRawData = AlignUp(size, kAlignment);
  section.PointerToRawData = address;
  section.Characteristics = characteristics;
  return section;
}

}  // namespace

bool ReadElf(const ByteReader& elf, TeModule* module, std::string* error) {
  Elf32_Ehdr header;
  if (!elf.Read(0, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_machine != EM_386 || header.e_shentsize != sizeof(Elf32_Shdr)) {
    return Refuse(error, "not an IA-32 ELF file");
  }
  // The count is widened to 64 bits before the multiply, so this range check cannot overflow.
  if (!elf.Contains(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf32_Shdr))) {
    return Refuse(error, "section table outside the file");
  }
  std::vector<Elf32_Shdr> sections(header.e_shnum);
  for (uint32_t index = 0; index < header.e_shnum; index++) {
    if (!elf.Read(header.e_shoff + uint64_t{index} * sizeof(Elf32_Shdr), &sections[index])) {
      return Refuse(error, "section table outside the file");
    }
  }
  ByteReader names;
  // Section names come from this table and end at a NUL or at the table's end.
  if (header.e_shstrndx >= sections.size() ||
      !elf.Sub(sections[header.e_shstrndx].sh_offset, sections[header.e_shstrndx].sh_size, &names)) {
    return Refuse(error, "section names outside the file");
  }
  module->entry = header.e_entry;
  for (const Elf32_Shdr& section : sections) {
    if ((section.sh_flags & SHF_ALLOC) == 0) {
      continue;
    }
    const uint64_t sectionEnd = uint64_t{section.sh_addr} + section.sh_size;
    // Capping every loaded end at kLargestTeImage keeps AlignUp and MakePe32's sums within 32
    // bits.
    if (sectionEnd > kLargestTeImage) {
      return Refuse(error, "a section beyond the largest image");
    }
    module->end = std::max(module->end, static_cast<uint32_t>(sectionEnd));
    std::string name;
    uint8_t character = 0;
    for (uint64_t at = section.sh_name; names.ReadU8(at, &character) && character != 0; at++) {
      name += static_cast<char>(character);
    }
    // Only .text and .data are kept; other loaded sections only raise module->end. A NOBITS
    // section keeps zeroed bytes of its size.
    if (name == ".text" || name == ".data") {
      TeSection& target = name == ".text" ? module->text : module->data;
      target.address = section.sh_addr;
      target.size = section.sh_size;
      target.bytes.assign(section.sh_size, 0);
      if (section.sh_type != SHT_NOBITS && !elf.ReadBytes(section.sh_offset, target.bytes.data(), section.sh_size)) {
        return Refuse(error, "section outside the file: " + name);
      }
    }
  }
  // Relocations once the data is known: each slot must hold an address
  // inside the image, or the image would be relocated to point elsewhere.
  for (const Elf32_Shdr& section : sections) {
    // RELA sections are refused wherever they occur, while other non-REL sections are skipped.
    if (section.sh_type == SHT_RELA) {
      return Refuse(error, "RELA relocations in an IA-32 image");
    }
    if (section.sh_type != SHT_REL) {
      continue;
    }
    for (uint32_t at = 0; at + sizeof(Elf32_Rel) <= section.sh_size; at += sizeof(Elf32_Rel)) {
      Elf32_Rel relocation;
      if (!elf.Read(uint64_t{section.sh_offset} + at, &relocation)) {
        return Refuse(error, "relocations outside the file");
      }
      if (ELF32_R_TYPE(relocation.r_info) == R_386_NONE) {
        continue;
      }
      // R_386_NONE entries are skipped, and every type other than R_386_RELATIVE is refused.
      if (ELF32_R_TYPE(relocation.r_info) != R_386_RELATIVE) {
        return Refuse(error,
                      "a relocation other than R_386_RELATIVE: " + std::to_string(ELF32_R_TYPE(relocation.r_info)));
      }
      const TeSection& data = module->data;
      const uint64_t slot = relocation.r_offset;
      uint32_t target = 0;
      // The whole 4-byte slot must lie inside .data, and the pointer it holds is read from the
      // section bytes that were just copied.
      if (slot < data.address || slot + 4 > uint64_t{data.address} + data.size ||
          !ByteReader(data.bytes.data(), data.bytes.size()).ReadU32(slot - data.address, &target)) {
        return Refuse(error, "a relocation outside the data: " + std::to_string(slot));
      }
      // One past the end is an address too (the end of a table).
      if (target < kPeSectionTableOffset || target > module->end) {
        return Refuse(error, "a relocated pointer outside the image: " + std::to_string(slot));
      }
      module->relocations.push_back(relocation.r_offset);
    }
  }
  if (module->text.size == 0 || module->entry < module->text.address ||
      module->entry >= uint64_t{module->text.address} + module->text.size) {
    return Refuse(error, "no code, or the entry outside it");
  }
  return true;
}

bool MakePe32(const TeModule& module, std::vector<uint8_t>* pe, std::string* error) {
  constexpr uint32_t kSections = 3;
  // The three-entry section table ends at headersEnd. .text must start at or after it on a 32-byte
  // boundary, and .data must start after .text, or headers, code and data would overlap in the
  // run-in-place layout.
  const uint32_t headersEnd = kPeSectionTableOffset + kSections * sizeof(SectionHeader);
  if (module.text.address < headersEnd || module.text.address % kAlignment != 0 ||
      module.data.address % kAlignment != 0 || module.data.address < module.text.address + module.text.size) {
    return Refuse(error, "the link script's layout is not the one expected");
  }
  const std::vector<uint8_t> relocations = RelocationBlocks(module.relocations);
  // Bounding the .reloc size keeps relocAddress plus that size free of overflow.
  if (relocations.size() > kLargestTeImage) {
    return Refuse(error, "more relocations than the largest image holds");
  }
  // Both below kLargestTeImage, so neither sum nor alignment overflows.
  const uint32_t relocAddress = AlignUp(module.end, kAlignment);
  const SectionHeader sections[kSections] = {
      MakeSection(".text", module.text.address, module.text.size, kSectionCode),
      MakeSection(".data", module.data.address, module.data.size, kSectionData),
      MakeSection(".reloc", relocAddress, static_cast<uint32_t>(relocations.size()), kSectionReloc),
  };

  Pe32Headers headers{};
  headers.Signature = 0x00004550;  // "PE\0\0"
  headers.Machine = kMachineI386;
  headers.NumberOfSections = kSections;
  // The optional header's size is the record's size minus the 4-byte signature and the 20-byte
  // file header in front of it.
  headers.SizeOfOptionalHeader = sizeof(Pe32Headers) - 24;
  headers.Characteristics = 0x010E;  // executable, 32-bit, line numbers and symbols stripped
  headers.Magic = 0x010B;
  headers.SizeOfCode = sections[0].SizeOfRawData;
  headers.SizeOfInitializedData = sections[1].SizeOfRawData + sections[2].SizeOfRawData;
  headers.AddressOfEntryPoint = module.entry;
  headers.BaseOfCode = module.text.address;
  headers.BaseOfData = module.data.address;
  headers.SectionAlignment = kAlignment;
  headers.FileAlignment = kAlignment;
  // The image ends at the aligned end of .reloc, and the headers are taken to end where .text
  // begins.
  headers.SizeOfImage = AlignUp(relocAddress + static_cast<uint32_t>(relocations.size()), kAlignment);
  headers.SizeOfHeaders = module.text.address;
  headers.Subsystem = kSubsystemBootServiceDriver;
  headers.NumberOfRvaAndSizes = 16;
  // Pe32ToTe copies this directory into the TE header's first directory slot.
  headers.Directories[kBaseRelocDirectory] = {relocAddress, static_cast<uint32_t>(relocations.size())};

  // Every section lies below the module's end (ReadElf took them from the
  // loaded ones), which lies below the relocations.
  pe->assign(headers.SizeOfImage, 0);
  (*pe)[0] = 'M';
  (*pe)[1] = 'Z';
  // Offset 0x3C holds the PE header's offset, and the bytes between "MZ" and it stay zero.
  Put(pe, 0x3C, kPeHeaderOffset);
  Put(pe, kPeHeaderOffset, headers);
  for (uint32_t index = 0; index < kSections; index++) {
    Put(pe, kPeSectionTableOffset + index * sizeof(SectionHeader), sections[index]);
  }
  std::copy(module.text.bytes.begin(), module.text.bytes.end(), pe->begin() + module.text.address);
  std::copy(module.data.bytes.begin(), module.data.bytes.end(), pe->begin() + module.data.address);
  std::copy(relocations.begin(), relocations.end(), pe->begin() + relocAddress);
  return true;
}

std::vector<uint8_t> Pe32ToTe(const std::vector<uint8_t>& pe) {
  Pe32Headers headers;
  memcpy(&headers, pe.data() + kPeHeaderOffset, sizeof(headers));
  TeHeader te{};
  te.Signature = kTeSignature;
  te.Machine = headers.Machine;
  te.NumberOfSections = static_cast<uint8_t>(headers.NumberOfSections);
  te.Subsystem = static_cast<uint8_t>(headers.Subsystem);
  // StrippedSize is the number of PE bytes the TE header replaces. A PE offset X therefore lands
  // at X - StrippedSize + sizeof(te) in the TE file, and CheckTe undoes this with its shift.
  // Addresses inside the headers stay PE addresses.
  te.StrippedSize = static_cast<uint16_t>(kPeSectionTableOffset);
  te.AddressOfEntryPoint = headers.AddressOfEntryPoint;
  te.BaseOfCode = headers.BaseOfCode;
  te.ImageBase = headers.ImageBase;
  te.Directories[0] = headers.Directories[kBaseRelocDirectory];
  // MakePe32's image holds its section table and the sections behind it.
  const size_t rest = pe.size() - kPeSectionTableOffset;
  std::vector<uint8_t> bytes(sizeof(te) + rest);
  memcpy(bytes.data(), &te, sizeof(te));
  memcpy(bytes.data() + sizeof(te), pe.data() + kPeSectionTableOffset, rest);
  return bytes;
}

bool CheckTe(const ByteReader& te, std::vector<uint32_t>* slots, std::string* error) {
  TeHeader header;
  if (!te.Read(0, &header)) {
    return Refuse(error, "shorter than a TE header");
  }
  // The stripped size must cover at least the TE header, or the shift computed below would wrap.
  if (header.Signature != kTeSignature || header.Machine != kMachineI386 ||
      header.Subsystem != kSubsystemBootServiceDriver || header.StrippedSize < sizeof(TeHeader)) {
    return Refuse(error, "not an IA-32 boot-service TE header");
  }
  // A PE file offset (or, since they are equal, an address) in the TE file.
  const uint64_t shift = header.StrippedSize - sizeof(TeHeader);
  std::vector<SectionHeader> sections(header.NumberOfSections);
  uint64_t imageEnd = 0;
  bool entryInCode = false;
  for (size_t index = 0; index < sections.size(); index++) {
    SectionHeader& section = sections[index];
    if (!te.Read(sizeof(TeHeader) + index * sizeof(SectionHeader), &section)) {
      return Refuse(error, "section table outside the file");
    }
    // Each section must run in place. Its raw offset must equal its address and lie behind the
    // stripped headers, its raw bytes must be in the file after the shift, and its virtual size
    // must fit within its raw size.
    if (section.PointerToRawData != section.VirtualAddress || section.PointerToRawData < header.StrippedSize ||
        !te.Contains(section.PointerToRawData - shift, section.SizeOfRawData) ||
        section.VirtualSize > section.SizeOfRawData) {
      return Refuse(error, "section " + std::to_string(index) + " is not laid out to run in place");
    }
    // imageEnd is the highest raw end of any section, and relocation slots and targets must lie
    // below it.
    imageEnd = std::max<uint64_t>(imageEnd, uint64_t{section.VirtualAddress} + section.SizeOfRawData);
    // 0x20 is the PE code-section characteristic. The entry must fall within one such section's
    // virtual size.
    if ((section.Characteristics & 0x20) != 0 && header.AddressOfEntryPoint >= section.VirtualAddress &&
        header.AddressOfEntryPoint < uint64_t{section.VirtualAddress} + section.VirtualSize) {
      entryInCode = true;
    }
  }
  if (!entryInCode || header.BaseOfCode < header.StrippedSize) {
    return Refuse(error, "the entry lies outside the code");
  }
  ByteReader blocks;
  const DataDirectory relocations = header.Directories[0];
  // The relocation table is reached through the TE header's first directory, translated by the
  // same shift.
  if (relocations.VirtualAddress < header.StrippedSize ||
      !te.Sub(relocations.VirtualAddress - shift, relocations.Size, &blocks)) {
    return Refuse(error, "relocations outside the file");
  }
  slots->clear();
  for (uint64_t at = 0; at < blocks.Size();) {
    uint32_t page = 0;
    uint32_t size = 0;
    // A block size below 8 would stop at from advancing. The size must also be a multiple of four
    // and fit inside the directory.
    if (!blocks.ReadU32(at, &page) || !blocks.ReadU32(at + 4, &size) || size < 8 || size % 4 != 0 ||
        !blocks.Contains(at, size)) {
      return Refuse(error, "a broken relocation block");
    }
    for (uint64_t entry = at + 8; entry < at + size; entry += 2) {
      uint16_t value = 0;
      if (!blocks.ReadU16(entry, &value)) {
        return Refuse(error, "a broken relocation block");
      }
      const uint16_t type = value >> 12;
      if (type == kRelocAbsolute) {
        continue;
      }
      // The entry's low 12 bits are added to the page address. For example, page 0x1000 with
      // offset 0x004 gives slot 0x1004.
      const uint64_t slot = uint64_t{page} + (value & 0xFFF);
      uint32_t target = 0;
      if (type != kRelocHighLow || slot < header.StrippedSize || slot + 4 > imageEnd ||
          !te.ReadU32(slot - shift, &target)) {
        return Refuse(error, "a relocation of another kind or outside the image");
      }
      if (target < header.StrippedSize || target >= imageEnd) {
        return Refuse(error, "a relocated pointer outside the image");
      }
      // Slots are returned as image addresses, in the order the blocks list them.
      slots->push_back(static_cast<uint32_t>(slot));
    }
    at += size;
  }
  return true;
}
