// The benchmarks' ROM images: the image builder's default 16 MiB layout in
// 64 KiB blocks, one image per seed and OEM key.
#pragma once

#include <string>

#include "RomImageBuilder.h"

inline RomImage BuildBenchImage(u32 seed, const std::string& key) {
  RomBuildOptions options;
  options.Rows = RomShapeRows({}, 64 * 1024);
  options.Seed = seed;
  options.OemKey = key;
  RomImage image;
  std::string error;
  (void)BuildRomImage(options, &image, &error);
  return image;
}
