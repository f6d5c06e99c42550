// mkte: makes a PEI module's PE32 image and its terse executable (TE) form
// from the IA-32 ELF shared object the linker wrote.
//   mkte MODULE.so MODULE.efi MODULE.te
// The image keeps the ELF's addresses (each section's file offset equals
// its address, so that the TE form runs in place from flash), and its base
// relocations are the ELF's R_386_RELATIVE relocations; any other
// relocation, or an image without code, is refused.
#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ByteReader.h"
#include "TeImage.h"

namespace {

constexpr uint32_t kAlignment = 0x20;

uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

bool Fail(const char* message, const std::string& detail = "") {
  fprintf(stderr, "mkte: %s%s%s\n", message, detail.empty() ? "" : ": ", detail.c_str());
  return false;
}

bool ReadFile(const char* path, std::vector<uint8_t>* bytes) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  uint8_t buffer[65536];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    bytes->insert(bytes->end(), buffer, buffer + count);
  }
  fclose(file);
  return true;
}

bool WriteFile(const char* path, const std::vector<uint8_t>& bytes) {
  FILE* file = fopen(path, "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && written;
}

struct Section {
  uint32_t address = 0;
  uint32_t size = 0;           // in memory
  std::vector<uint8_t> bytes;  // in the file (zeros for NOBITS)
};

struct Image {
  Section text;
  Section data;
  uint32_t entry = 0;
  uint32_t end = 0;  // of everything the ELF loads
  std::vector<uint32_t> relocations;
};

// Reads the ELF: its code and data output sections (named .text and .data
// by the link script), the entry and the relative relocations.
bool ReadElf(const ByteReader& elf, Image* image) {
  Elf32_Ehdr header;
  if (!elf.Read(0, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_machine != EM_386 || header.e_shentsize != sizeof(Elf32_Shdr)) {
    return Fail("not an IA-32 ELF file");
  }
  std::vector<Elf32_Shdr> sections(header.e_shnum);
  for (uint32_t index = 0; index < header.e_shnum; index++) {
    if (!elf.Read(header.e_shoff + uint64_t{index} * sizeof(Elf32_Shdr), &sections[index])) {
      return Fail("section table outside the file");
    }
  }
  ByteReader names;
  if (header.e_shstrndx >= sections.size() ||
      !elf.Sub(sections[header.e_shstrndx].sh_offset, sections[header.e_shstrndx].sh_size, &names)) {
    return Fail("section names outside the file");
  }
  image->entry = header.e_entry;
  for (const Elf32_Shdr& section : sections) {
    if ((section.sh_flags & SHF_ALLOC) == 0) {
      continue;
    }
    image->end = std::max(image->end, section.sh_addr + section.sh_size);
    std::string name;
    for (uint64_t at = section.sh_name; at < names.Size() && names.Data()[at] != 0; at++) {
      name += static_cast<char>(names.Data()[at]);
    }
    if (name == ".text" || name == ".data") {
      Section& target = name == ".text" ? image->text : image->data;
      target.address = section.sh_addr;
      target.size = section.sh_size;
      target.bytes.assign(section.sh_size, 0);
      if (section.sh_type != SHT_NOBITS && !elf.ReadBytes(section.sh_offset, target.bytes.data(), section.sh_size)) {
        return Fail("section outside the file", name);
      }
    }
    if (section.sh_type == SHT_REL) {
      for (uint32_t at = 0; at + sizeof(Elf32_Rel) <= section.sh_size; at += sizeof(Elf32_Rel)) {
        Elf32_Rel relocation;
        if (!elf.Read(uint64_t{section.sh_offset} + at, &relocation)) {
          return Fail("relocations outside the file");
        }
        if (ELF32_R_TYPE(relocation.r_info) == R_386_NONE) {
          continue;
        }
        if (ELF32_R_TYPE(relocation.r_info) != R_386_RELATIVE) {
          return Fail("a relocation other than R_386_RELATIVE", std::to_string(ELF32_R_TYPE(relocation.r_info)));
        }
        image->relocations.push_back(relocation.r_offset);
      }
    } else if (section.sh_type == SHT_RELA) {
      return Fail("RELA relocations in an IA-32 image");
    }
  }
  if (image->text.size == 0 || image->entry < image->text.address ||
      image->entry >= image->text.address + image->text.size) {
    return Fail("no code, or the entry outside it");
  }
  for (uint32_t slot : image->relocations) {
    const Section& data = image->data;
    if (slot < data.address || slot + 4 > data.address + data.size) {
      return Fail("a relocation outside the data", std::to_string(slot));
    }
  }
  return true;
}

template <typename Record>
void Put(std::vector<uint8_t>* bytes, size_t offset, const Record& record) {
  if (bytes->size() < offset + sizeof(record)) {
    bytes->resize(offset + sizeof(record), 0);
  }
  memcpy(bytes->data() + offset, &record, sizeof(record));
}

// The base relocation blocks, one per 4 KiB page, each padded to four bytes.
std::vector<uint8_t> RelocationBlocks(std::vector<uint32_t> slots) {
  std::sort(slots.begin(), slots.end());
  std::map<uint32_t, std::vector<uint16_t>> pages;
  for (uint32_t slot : slots) {
    pages[slot & ~0xFFFu].push_back(static_cast<uint16_t>((kRelocHighLow << 12) | (slot & 0xFFF)));
  }
  std::vector<uint8_t> blocks;
  for (auto& [page, entries] : pages) {
    if (entries.size() % 2 != 0) {
      entries.push_back(kRelocAbsolute << 12);
    }
    const size_t at = blocks.size();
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
  section.SizeOfRawData = AlignUp(size, kAlignment);
  section.PointerToRawData = address;
  section.Characteristics = characteristics;
  return section;
}

bool MakePe32(const Image& image, std::vector<uint8_t>* pe) {
  constexpr uint32_t kSections = 3;
  const uint32_t headersEnd = kPeSectionTableOffset + kSections * sizeof(SectionHeader);
  if (image.text.address < headersEnd || image.text.address % kAlignment != 0 || image.data.address % kAlignment != 0 ||
      (image.data.size != 0 && image.data.address < image.text.address + image.text.size)) {
    return Fail("the link script's layout is not the one expected");
  }
  const std::vector<uint8_t> relocations = RelocationBlocks(image.relocations);
  const uint32_t relocAddress = AlignUp(image.end, kAlignment);
  const SectionHeader sections[kSections] = {
      MakeSection(".text", image.text.address, image.text.size, kSectionCode),
      MakeSection(".data", image.data.address, image.data.size, kSectionData),
      MakeSection(".reloc", relocAddress, static_cast<uint32_t>(relocations.size()), kSectionReloc),
  };

  Pe32Headers headers{};
  headers.Signature = 0x00004550;  // "PE\0\0"
  headers.Machine = kMachineI386;
  headers.NumberOfSections = kSections;
  headers.SizeOfOptionalHeader = sizeof(Pe32Headers) - 24;
  headers.Characteristics = 0x010E;  // executable, 32-bit, line numbers and symbols stripped
  headers.Magic = 0x010B;
  headers.SizeOfCode = sections[0].SizeOfRawData;
  headers.SizeOfInitializedData = sections[1].SizeOfRawData + sections[2].SizeOfRawData;
  headers.AddressOfEntryPoint = image.entry;
  headers.BaseOfCode = image.text.address;
  headers.BaseOfData = image.data.address;
  headers.SectionAlignment = kAlignment;
  headers.FileAlignment = kAlignment;
  headers.SizeOfImage = AlignUp(relocAddress + static_cast<uint32_t>(relocations.size()), kAlignment);
  headers.SizeOfHeaders = image.text.address;
  headers.Subsystem = kSubsystemBootServiceDriver;
  headers.NumberOfRvaAndSizes = 16;
  headers.Directories[kBaseRelocDirectory] = {relocAddress, static_cast<uint32_t>(relocations.size())};

  pe->assign(headers.SizeOfImage, 0);
  (*pe)[0] = 'M';
  (*pe)[1] = 'Z';
  Put(pe, 0x3C, kPeHeaderOffset);
  Put(pe, kPeHeaderOffset, headers);
  for (uint32_t index = 0; index < kSections; index++) {
    Put(pe, kPeSectionTableOffset + index * sizeof(SectionHeader), sections[index]);
  }
  memcpy(pe->data() + image.text.address, image.text.bytes.data(), image.text.bytes.size());
  memcpy(pe->data() + image.data.address, image.data.bytes.data(), image.data.bytes.size());
  memcpy(pe->data() + relocAddress, relocations.data(), relocations.size());
  return true;
}

// The TE form: a TE header in place of the PE headers before the section
// table; the rest of the file as it is.
std::vector<uint8_t> Pe32ToTe(const std::vector<uint8_t>& pe) {
  Pe32Headers headers;
  memcpy(&headers, pe.data() + kPeHeaderOffset, sizeof(headers));
  TeHeader te{};
  te.Signature = kTeSignature;
  te.Machine = headers.Machine;
  te.NumberOfSections = static_cast<uint8_t>(headers.NumberOfSections);
  te.Subsystem = static_cast<uint8_t>(headers.Subsystem);
  te.StrippedSize = static_cast<uint16_t>(kPeSectionTableOffset);
  te.AddressOfEntryPoint = headers.AddressOfEntryPoint;
  te.BaseOfCode = headers.BaseOfCode;
  te.ImageBase = headers.ImageBase;
  te.Directories[0] = headers.Directories[kBaseRelocDirectory];
  std::vector<uint8_t> bytes(sizeof(te));
  memcpy(bytes.data(), &te, sizeof(te));
  bytes.insert(bytes.end(), pe.begin() + kPeSectionTableOffset, pe.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: mkte MODULE.so MODULE.efi MODULE.te\n");
    return 2;
  }
  std::vector<uint8_t> elf;
  if (!ReadFile(argv[1], &elf)) {
    Fail("cannot read", argv[1]);
    return 1;
  }
  Image image;
  std::vector<uint8_t> pe;
  if (!ReadElf(ByteReader(elf.data(), elf.size()), &image) || !MakePe32(image, &pe)) {
    return 1;
  }
  if (!WriteFile(argv[2], pe) || !WriteFile(argv[3], Pe32ToTe(pe))) {
    Fail("cannot write the images");
    return 1;
  }
  return 0;
}
