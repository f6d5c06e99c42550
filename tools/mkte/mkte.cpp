// mkte: makes a PEI module's PE32 image and its terse executable (TE) form
// from the IA-32 ELF shared object the linker wrote.
//   mkte MODULE.so MODULE.efi MODULE.te
// The image keeps the ELF's addresses (each section's file offset equals
// its address, so that the TE form runs in place from flash), and its base
// relocations are the ELF's R_386_RELATIVE relocations; any other
// relocation, or an image without code, is refused.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ByteReader.h"
#include "TeConvert.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: mkte MODULE.so MODULE.efi MODULE.te\n");
    return 2;
  }
  std::vector<uint8_t> elf;
  if (!ReadFile(argv[1], &elf)) {
    fprintf(stderr, "mkte: cannot read %s\n", argv[1]);
    return 1;
  }
  TeModule module;
  std::vector<uint8_t> pe;
  std::string error;
  if (!ReadElf(ByteReader(elf.data(), elf.size()), &module, &error) || !MakePe32(module, &pe, &error)) {
    fprintf(stderr, "mkte: %s\n", error.c_str());
    return 1;
  }
  if (!WriteFile(argv[2], pe) || !WriteFile(argv[3], Pe32ToTe(pe))) {
    fprintf(stderr, "mkte: cannot write the images\n");
    return 1;
  }
  return 0;
}
