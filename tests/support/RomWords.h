// A builder image made from mkrom's words (its options as one blank-separated
// text, without the file), as the end-to-end tests describe their files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RomImageBuilder.h"

inline std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return words;
}

// The image of the words over 64 KiB rows; the rows go to *rows when asked.
inline RomImage BuildRomFromWords(const std::string& words, std::vector<BlockInfo>* rows = nullptr) {
  RomShape shape;
  RomBuildOptions options;
  std::vector<std::string> rest;
  std::string error;
  EXPECT_TRUE(ParseRomWords(SplitWords(words), &shape, &options, &rest, &error)) << error;
  options.Rows = RomShapeRows(shape, 64 * 1024);
  if (rows != nullptr) {
    *rows = options.Rows;
  }
  RomImage image;
  EXPECT_TRUE(BuildRomImage(options, &image, &error)) << error;
  return image;
}
