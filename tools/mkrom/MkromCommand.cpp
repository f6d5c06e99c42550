#include "MkromCommand.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "RomImageBuilder.h"

namespace {

constexpr char kUsage[] =
    "usage: mkrom [options] FILE\n"
    "Writes a ROM image to FILE and prints where its parts lie.\n";

// The rows of the image's layout: the size of the rows does not change the
// image, only the runs they make.
constexpr uint32_t kRowSize = 64 * 1024;

}  // namespace

int RunMkrom(const std::vector<std::string>& words, std::string* layout, std::string* text) {
  layout->clear();
  text->clear();
  RomShape shape;
  RomBuildOptions options;
  std::vector<std::string> rest;
  std::string error;
  if (!ParseRomWords(words, &shape, &options, &rest, &error) || rest.size() != 1 || rest[0].empty() ||
      rest[0][0] == '-') {
    *text = (error.empty() ? std::string() : "mkrom: " + error + "\n") + kUsage + kRomWordsUsage;
    return 2;
  }
  options.Rows = RomShapeRows(shape, kRowSize);
  if (options.Rows.empty()) {
    *text = "mkrom: the ROM and EC sizes give no layout (multiples of 64 KiB, a main block of 1 MiB)\n";
    return 2;
  }
  RomImage image;
  if (!BuildRomImage(options, &image, &error)) {
    *text = "mkrom: " + error + "\n";
    return 1;
  }
  FILE* file = fopen(rest[0].c_str(), "wb");
  bool written = file != nullptr && fwrite(image.Data.data(), 1, image.Data.size(), file) == image.Data.size();
  written = file != nullptr && fclose(file) == 0 && written;
  if (!written) {
    *text = "mkrom: cannot write " + rest[0] + ": " + strerror(errno) + "\n";
    return 1;
  }
  *layout = FormatRomLayout(image);
  return 0;
}
