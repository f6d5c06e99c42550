/*
 * Turns mkrom's words into a ROM shape and build options, builds the image, and writes it to the
 * file alone, as a two-tank file, or repacked as a Tallow image. ParseRomWords runs first and
 * leaves the words it does not know in rest; "--tallow" and "--down-tank ID" are then taken out of
 * rest, so exactly one word, the output path, must remain. The layout text is filled only after
 * the file is written, and it always describes the first image built, even when the file holds two
 * tanks or a Tallow image.
 */
#include "MkromCommand.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "RomImageBuilder.h"
#include "TallowImageBuilder.h"

namespace {

constexpr char kUsage[] =
    "usage: mkrom [options] [--down-tank ID] FILE\n"
    "Writes a ROM image to FILE and prints where its parts lie.\n"
    "  --down-tank ID     a two-tank file: the image, then the same image with\n"
    "                     the firmware id ID, then the multi-tank header\n"
    "  --tallow           a Tallow image of the ROM image: one module per area,\n"
    "                     in packages of at most 512 KiB\n";

// A Tallow image's packages, at most.
constexpr uint32_t kTallowPackageMax = 512 * 1024;

// Takes "--tallow" out of the words.
bool TakeFlag(std::vector<std::string>* rest, const char* flag) {
  // Only the first "--tallow" is removed; a repeated one stays in rest and then fails the check
  // that one word is left.
  for (size_t i = 0; i < rest->size(); i++) {
    if ((*rest)[i] == flag) {
      rest->erase(rest->begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// Takes "--down-tank ID" out of the words; false when the word has no id of
// 8 characters.
bool TakeDownTank(std::vector<std::string>* rest, std::string* id) {
  for (size_t i = 0; i < rest->size(); i++) {
    if ((*rest)[i] != "--down-tank") {
      continue;
    }
    // "--down-tank" as the last word, or followed by an id of any other length, fails the whole
    // parse.
    if (i + 1 >= rest->size() || (*rest)[i + 1].size() != 8) {
      return false;
    }
    *id = (*rest)[i + 1];
    // Removes the flag and its id together, so rest keeps only the words still unclaimed.
    rest->erase(rest->begin() + static_cast<std::ptrdiff_t>(i), rest->begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return true;
  }
  // No "--down-tank" at all is not an error: id stays empty, which RunMkrom reads as a single-tank
  // file.
  return true;
}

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
  std::string downTank;
  const bool parsed = ParseRomWords(words, &shape, &options, &rest, &error);
  const bool tallow = TakeFlag(&rest, "--tallow");
  // The path must be the only word left and must not look like an option; a Tallow image and a
  // two-tank file exclude each other.
  if (!parsed || !TakeDownTank(&rest, &downTank) || rest.size() != 1 || rest[0].empty() || rest[0][0] == '-' ||
      (tallow && !downTank.empty())) {
    *text = (error.empty() ? std::string() : "mkrom: " + error + "\n") + kUsage + kRomWordsUsage;
    return 2;
  }
  // With 64 KiB rows a 16 MiB ROM gives 256 rows; the row size only decides how the regions are
  // split, not the bytes.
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
  Bytes content = image.Data;
  if (!downTank.empty()) {
    // The second tank copies every option, so it differs from the first only where the firmware id
    // reaches.
    RomBuildOptions down = options;
    down.FirmwareId = downTank;
    RomImage second;
    if (!BuildRomImage(down, &second, &error)) {
      *text = "mkrom: " + error + "\n";
      return 1;
    }
    content = BuildMultiTankFile({image.Data, second.Data});
  }
  if (tallow) {
    // The Tallow image is made from the first image's data and rows alone.
    content = BuildTallowImage(TallowSpecOfRom(image.Data, options.Rows, kTallowPackageMax));
  }
  FILE* file = fopen(rest[0].c_str(), "wb");
  // fclose runs even after a short write, and written stays false if either the write or the close
  // failed.
  bool written = file != nullptr && fwrite(content.data(), 1, content.size(), file) == content.size();
  written = file != nullptr && fclose(file) == 0 && written;
  if (!written) {
    *text = "mkrom: cannot write " + rest[0] + ": " + strerror(errno) + "\n";
    return 1;
  }
  *layout = FormatRomLayout(image);
  return 0;
}
