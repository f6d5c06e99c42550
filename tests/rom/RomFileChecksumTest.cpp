// The FFS checksum walk over whole images of the ROM image builder, whose
// files carry real data checksums over thousands of bytes: a sound image
// passes, and each checksum fault the builder can put in fails.
#include <gtest/gtest.h>

#include <string>

#include "RomFile.h"
#include "RomImageBuilder.h"

namespace {

class RomFileChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override { InitRomFileState(); }
  void TearDown() override { ResetRomFileState(); }
};

TEST_F(RomFileChecksumTest, BuilderImages) {
  struct Case {
    const char* Name;
    u32 Faults;
    u8 Valid;
  };
  const Case kCases[] = {
      // The first main file has the checksum attribute over 0x1234 bytes of
      // seeded data: the sum must not lose its carries on the way.
      {"sound", 0, 1},
      {"volume-checksum", kRomFaultVolumeChecksum, 0},
      {"file-header", kRomFaultFileHeader, 0},
      {"file-data", kRomFaultFileData, 0},
  };
  for (const Case& c : kCases) {
    for (const u32 seed : {1u, 2u, 7u}) {
      SCOPED_TRACE(std::string(c.Name) + " seed " + std::to_string(seed));
      RomBuildOptions options;
      options.Rows = RomShapeRows({}, 64 * 1024);
      options.Seed = seed;
      options.Faults = c.Faults;
      RomImage image;
      std::string error;
      ASSERT_TRUE(BuildRomImage(options, &image, &error)) << error;
      EXPECT_EQ(ValidateFfsChecksums(image.Data.data(), static_cast<u32>(image.Data.size())), c.Valid);
    }
  }
}

}  // namespace
