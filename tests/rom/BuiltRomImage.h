// A ROM image from the builder for a test: the shape's block rows of 64 KiB
// (16 MiB without an EC area by default) with the test's options.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "RomImageBuilder.h"

inline RomImage BuiltRomImage(const RomBuildOptions& changes = {}, const RomShape& shape = {}) {
  RomBuildOptions options = changes;
  options.Rows = RomShapeRows(shape, 64 * 1024);
  RomImage image;
  std::string error;
  EXPECT_TRUE(BuildRomImage(options, &image, &error)) << error;
  return image;
}
