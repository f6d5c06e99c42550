// packer: writes a copy of a program with a configuration container appended.
//
//   packer <program> <output> [-c] TAG FILE [[-c] TAG FILE]...
//
// Each TAG FILE pair adds an item with the bytes of FILE. With -c, FILE holds
// data compressed in the EFI 1.1 format with its standard 8-byte header, and
// the item is stored compressed.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ContainerWriter.h"

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* data) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  const std::string bytes = content.str();
  data->assign(bytes.begin(), bytes.end());
  return true;
}

int Usage() {
  fprintf(stderr, "usage: packer <program> <output> [-c] TAG FILE [[-c] TAG FILE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return Usage();
  }
  std::vector<PackItem> items;
  for (int i = 3; i < argc;) {
    const bool compressed = std::string(argv[i]) == "-c";
    if (compressed) {
      i++;
    }
    if (i + 1 >= argc) {
      return Usage();
    }
    const std::string tag = argv[i];
    const std::string path = argv[i + 1];
    i += 2;
    if (tag.size() != 4) {
      fprintf(stderr, "packer: a tag has four characters: %s\n", tag.c_str());
      return 2;
    }
    std::vector<uint8_t> data;
    if (!ReadFile(path, &data)) {
      fprintf(stderr, "packer: cannot read %s\n", path.c_str());
      return 1;
    }
    if (!compressed) {
      items.push_back(PlainItem(tag, data));
      continue;
    }
    PackItem item;
    if (!CompressedItemFromStandardStream(tag, data, &item)) {
      fprintf(stderr, "packer: not a compressed stream: %s\n", path.c_str());
      return 1;
    }
    // Equal size words mark a plain item to the reader.
    if (item.Data.size() + 8 == item.UnpackedSize) {
      fprintf(stderr, "packer: store %s plain: its stream is as long as its data\n", path.c_str());
      return 1;
    }
    items.push_back(item);
  }

  std::vector<uint8_t> program;
  if (!ReadFile(argv[1], &program)) {
    fprintf(stderr, "packer: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> packed = AppendContainer(program, items);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
  out.close();
  if (!out) {
    fprintf(stderr, "packer: cannot write %s\n", argv[2]);
    return 1;
  }
  // The copy is a program like its original.
  struct stat info;
  if (stat(argv[1], &info) == 0) {
    chmod(argv[2], info.st_mode & 07777);
  }
  return 0;
}
