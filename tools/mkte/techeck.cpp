// techeck: checks the structure of a terse executable (TE) image and prints
// the address of every slot its base relocations adjust, one per line, so
// that a test can compare them with the relocations of the linked module.
//   techeck MODULE.te
// Checked: the header (signature, IA-32, boot-service-driver subsystem, a
// stripped size that covers the header), every section inside the file and
// laid out to run in place (file offset = address once the stripped bytes
// are accounted for), the entry inside a code section, and relocation
// blocks that are whole, hold only 32-bit and padding entries, and adjust
// slots inside the image that point inside the image.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ByteReader.h"
#include "TeImage.h"

namespace {

int Fail(const std::string& message) {
  fprintf(stderr, "techeck: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: techeck MODULE.te\n");
    return 2;
  }
  std::vector<uint8_t> file;
  if (FILE* in = fopen(argv[1], "rb")) {
    int byte;
    while ((byte = fgetc(in)) != EOF) {
      file.push_back(static_cast<uint8_t>(byte));
    }
    fclose(in);
  } else {
    return Fail(std::string("cannot read ") + argv[1]);
  }
  const ByteReader te(file.data(), file.size());
  TeHeader header;
  if (!te.Read(0, &header)) {
    return Fail("shorter than a TE header");
  }
  if (header.Signature != kTeSignature || header.Machine != kMachineI386 ||
      header.Subsystem != kSubsystemBootServiceDriver || header.StrippedSize < sizeof(TeHeader)) {
    return Fail("not an IA-32 boot-service TE header");
  }
  // A PE file offset (or, since they are equal, an address) in the TE file.
  const uint64_t shift = header.StrippedSize - sizeof(TeHeader);
  std::vector<SectionHeader> sections(header.NumberOfSections);
  uint64_t imageEnd = 0;
  bool entryInCode = false;
  for (size_t index = 0; index < sections.size(); index++) {
    SectionHeader& section = sections[index];
    if (!te.Read(sizeof(TeHeader) + index * sizeof(SectionHeader), &section)) {
      return Fail("section table outside the file");
    }
    if (section.PointerToRawData != section.VirtualAddress || section.PointerToRawData < header.StrippedSize ||
        !te.Contains(section.PointerToRawData - shift, section.SizeOfRawData) ||
        section.VirtualSize > section.SizeOfRawData) {
      return Fail("section " + std::to_string(index) + " is not laid out to run in place");
    }
    imageEnd = std::max<uint64_t>(imageEnd, uint64_t{section.VirtualAddress} + section.SizeOfRawData);
    if ((section.Characteristics & 0x20) != 0 && header.AddressOfEntryPoint >= section.VirtualAddress &&
        header.AddressOfEntryPoint < uint64_t{section.VirtualAddress} + section.VirtualSize) {
      entryInCode = true;
    }
  }
  if (!entryInCode || header.BaseOfCode < header.StrippedSize) {
    return Fail("the entry lies outside the code");
  }
  ByteReader blocks;
  const DataDirectory relocations = header.Directories[0];
  if (relocations.VirtualAddress < header.StrippedSize ||
      !te.Sub(relocations.VirtualAddress - shift, relocations.Size, &blocks)) {
    return Fail("relocations outside the file");
  }
  std::vector<uint32_t> slots;
  for (uint64_t at = 0; at < blocks.Size();) {
    uint32_t page = 0;
    uint32_t size = 0;
    if (!blocks.ReadU32(at, &page) || !blocks.ReadU32(at + 4, &size) || size < 8 || size % 4 != 0 ||
        !blocks.Contains(at, size)) {
      return Fail("a broken relocation block");
    }
    for (uint64_t entry = at + 8; entry < at + size; entry += 2) {
      uint16_t value = 0;
      if (!blocks.ReadU16(entry, &value)) {
        return Fail("a broken relocation block");
      }
      const uint16_t type = value >> 12;
      if (type == kRelocAbsolute) {
        continue;
      }
      const uint64_t slot = uint64_t{page} + (value & 0xFFF);
      uint32_t target = 0;
      if (type != kRelocHighLow || slot < header.StrippedSize || slot + 4 > imageEnd ||
          !te.ReadU32(slot - shift, &target)) {
        return Fail("a relocation of another kind or outside the image");
      }
      if (target < header.StrippedSize || target >= imageEnd) {
        return Fail("a relocated pointer outside the image");
      }
      slots.push_back(static_cast<uint32_t>(slot));
    }
    at += size;
  }
  for (uint32_t slot : slots) {
    printf("%08x\n", slot);
  }
  return 0;
}
