// packer: writes a copy of a program with a configuration container appended.
//
//   packer <program> <output> [-c] TAG FILE [[-c] TAG FILE]...
//
// Each TAG FILE pair adds an item with the bytes of FILE. With -c, FILE holds
// data compressed in the EFI 1.1 format with its standard 8-byte header, and
// the item is stored compressed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CommandLineCheck.h"
#include "ContainerWriter.h"
#include "EmbeddedConfig.h"
#include "UefiDecompress.h"

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* data) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  data->clear();
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
    data->insert(data->end(), chunk, chunk + got);
  }
  const bool read = ferror(file) == 0;
  fclose(file);
  return read;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote <= 0) {
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// The program's bytes go from file to file in the kernel: the test suites
// configure programs of several megabytes hundreds of times, and a copy
// through this process's memory was most of packer's time.
bool CopyProgram(int from, int to, off_t size) {
  off_t left = size;
  while (left > 0) {
    const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
    if (copied <= 0) {
      break;
    }
    left -= copied;
  }
  // File systems without the call get a plain copy of what is left.
  if (left > 0 && lseek(from, size - left, SEEK_SET) == size - left &&
      lseek(to, size - left, SEEK_SET) == size - left) {
    static uint8_t chunk[1 << 20];
    while (left > 0) {
      const ssize_t got = read(from, chunk, sizeof chunk);
      if (got <= 0 || !WriteAll(to, chunk, static_cast<size_t>(got))) {
        return false;
      }
      left -= got;
    }
  }
  return left == 0;
}

// The program, zeros to a 16-byte boundary, then the container: the bytes
// AppendContainer gives, written without holding the program. The copy is
// written beside the output and renamed onto it, so the output may be the
// program itself (the build configures its programs in place) and is never
// left half written.
bool WritePacked(const char* programPath, const char* outputPath, const std::vector<PackItem>& items) {
  const int from = open(programPath, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (from < 0 || fstat(from, &info) != 0) {
    fprintf(stderr, "packer: cannot read %s\n", programPath);
    if (from >= 0) {
      close(from);
    }
    return false;
  }
  const std::string partial = std::string(outputPath) + ".packing-" + std::to_string(getpid());
  // The copy is a program like its original.
  const int to = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
  if (to < 0) {
    fprintf(stderr, "packer: cannot write %s\n", outputPath);
    close(from);
    return false;
  }
  std::vector<uint8_t> tail(static_cast<size_t>((16 - info.st_size % 16) % 16), 0);
  const std::vector<uint8_t> container = BuildContainer(items);
  tail.insert(tail.end(), container.begin(), container.end());
  bool written = CopyProgram(from, to, info.st_size) && WriteAll(to, tail.data(), tail.size());
  written = fchmod(to, info.st_mode & 07777) == 0 && written;
  written = close(to) == 0 && written;
  close(from);
  written = written && rename(partial.c_str(), outputPath) == 0;
  if (!written) {
    fprintf(stderr, "packer: cannot write %s\n", outputPath);
    unlink(partial.c_str());
  }
  return written;
}

// A built-in command line the program could not run as written is refused
// here, where its writer is, rather than by every run of the program.
bool CheckCommandLine(const PackItem& item, const std::string& path) {
  std::string fault;
  std::vector<uint8_t> text = item.Data;
  if (item.Compressed) {
    fault = CommandLineLengthFault(item.UnpackedSize);
    if (fault.empty()) {
      text.assign(item.UnpackedSize, 0);
      if (EfiDecompressStream(text, item.Data) != text.size()) {
        fault = "its stream does not unpack to the " + std::to_string(item.UnpackedSize) + " bytes its header gives";
      }
    }
  }
  if (fault.empty()) {
    fault = CommandLineFault(text);
  }
  if (!fault.empty()) {
    fprintf(stderr, "packer: %s %s: %s\n", item.Tag.c_str(), path.c_str(), fault.c_str());
    return false;
  }
  return true;
}

int Usage() {
  fprintf(stderr,
          "usage: packer <program> <output> [-c] TAG FILE [[-c] TAG FILE]...\n"
          "Each TAG FILE pair adds an item with the bytes of FILE; with -c, FILE holds data\n"
          "compressed in the EFI 1.1 format (8-byte header) and the item is stored compressed.\n"
          "The tags the programs read:\n"
          "  @CMD  the built-in command line: words separated by single blanks (%u characters)\n"
          "  @ROM  a built-in ROM image, used when the run names no file\n"
          "  @DIS  rows of options to disable or hide\n"
          "  @VER  a version text; its first byte chooses the banner\n"
          "  @QDV  the kernel driver's source archive (the build appends it)\n",
          kMaxCommandLineLength);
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
    PackItem item;
    if (!compressed) {
      item = PlainItem(tag, data);
    } else if (!CompressedItemFromStandardStream(tag, data, &item)) {
      fprintf(stderr, "packer: not a compressed stream: %s\n", path.c_str());
      return 1;
    } else if (item.Data.size() + 8 == item.UnpackedSize) {
      // Equal size words mark a plain item to the reader.
      fprintf(stderr, "packer: store %s plain: its stream is as long as its data\n", path.c_str());
      return 1;
    }
    if (tag == "@CMD" && !CheckCommandLine(item, path)) {
      return 1;
    }
    items.push_back(item);
  }

  return WritePacked(argv[1], argv[2], items) ? 0 : 1;
}
