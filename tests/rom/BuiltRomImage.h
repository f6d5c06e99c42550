// A ROM image from the builder for a test: the shape's block rows of 64 KiB
// (16 MiB without an EC area by default) with the test's options.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <utility>

#include "RomImageBuilder.h"

namespace built_rom_image {

// Every field the builder reads, as bytes: the key of the images already
// built. A new option must be added here; the size check below says so.
inline std::string Key(const RomBuildOptions& o, const RomShape& shape) {
  static_assert(sizeof(RomBuildOptions) == (sizeof(void*) == 8 ? 136 : 104),
                "a new build option: add it to the key of the images already built");
  std::string key;
  const auto add = [&key](const auto& value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); };
  const auto text = [&](const std::string& value) {
    add(value.size());
    key += value;
  };
  add(shape.RomSize);
  add(shape.EcSize);
  add(o.Seed);
  add(o.FirmwareGuid);
  text(o.FirmwareId);
  text(o.OemKey);
  add(o.OemKeySize);
  add(o.Fid);
  add(o.RomHoles);
  add(o.SlpHoles);
  add(o.SignedHeader);
  add(o.EmbeddedSignedHeader);
  add(o.Recovery);
  add(o.WholeFlash);
  add(o.Faults);
  add(o.EcVersion);
  return key;
}

}  // namespace built_rom_image

// Built once for each set of options and copied out: a sweep builds the
// same few images case after case. The last few are kept.
inline RomImage BuiltRomImage(const RomBuildOptions& changes = {}, const RomShape& shape = {}) {
  static std::deque<std::pair<std::string, RomImage>> built;
  const std::string key = built_rom_image::Key(changes, shape);
  for (const auto& [k, image] : built) {
    if (k == key) {
      return image;
    }
  }
  RomBuildOptions options = changes;
  options.Rows = RomShapeRows(shape, 64 * 1024);
  RomImage image;
  std::string error;
  EXPECT_TRUE(BuildRomImage(options, &image, &error)) << error;
  if (built.size() == 4) {
    built.pop_front();
  }
  built.emplace_back(key, image);
  return image;
}
