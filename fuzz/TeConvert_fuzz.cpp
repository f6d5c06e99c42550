// mkte's conversion on any ELF file: section tables and names outside the
// file, sections and relocations past 4 GiB or past the largest image,
// relocations of other kinds or outside the data, an entry outside the
// code. Whatever the input, nothing outside the file is read and nothing
// outside the image written; and the round trip holds: an ELF that mkte
// takes gives a TE image that techeck's check takes, relocating exactly
// the ELF's slots.
//
// The input: the ELF file.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "TeConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> elf(data, data + size);
  TeModule module;
  std::vector<uint8_t> pe;
  std::string error;
  if (!ReadElf(ByteReader(elf.data(), elf.size()), &module, &error) || !MakePe32(module, &pe, &error)) {
    return 0;
  }
  const std::vector<uint8_t> te = Pe32ToTe(pe);
  std::vector<uint32_t> slots;
  Check(CheckTe(ByteReader(te.data(), te.size()), &slots, &error));
  std::vector<uint32_t> expected = module.relocations;
  std::sort(expected.begin(), expected.end());
  std::sort(slots.begin(), slots.end());
  Check(slots == expected);
  return 0;
}
