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
#include "TeConvert.h"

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
    fprintf(stderr, "techeck: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint32_t> slots;
  std::string error;
  if (!CheckTe(ByteReader(file.data(), file.size()), &slots, &error)) {
    fprintf(stderr, "techeck: %s\n", error.c_str());
    return 1;
  }
  for (uint32_t slot : slots) {
    printf("%08x\n", slot);
  }
  return 0;
}
