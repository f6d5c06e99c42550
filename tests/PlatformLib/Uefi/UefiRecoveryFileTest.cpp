// The recovery image written to the root of every EFI system partition:
// an older file is replaced whole, a failed write leaves no partial file,
// every file and volume is closed, and the answer says whether at least one
// partition holds the whole image.
#include "FakeUefiFirmware.h"

namespace KIV_TEST_FILE {

using FakeUefi::Bytes;
using FakeUefi::Firmware;
using FakeUefi::Partition;

// The UTF-16 key under which the fake partitions store the file; it is the same name as the narrow
// "RECOVERY.CAP" given to SetEspTargetFile, so a lookup by kName sees exactly what the write
// produced.
constexpr char16_t kName[] = u"RECOVERY.CAP";

// Each byte is its index XORed with 0x5C and cut to 8 bits: index 0 gives 0x5C, index 1 gives
// 0x5D, and index 256 gives 0x5C again, so a byte landing at the wrong offset shows up unless it
// moved by a multiple of 256.
Bytes Image(size_t size) {
  Bytes image(size);
  for (size_t i = 0; i < size; i++) {
    image[i] = static_cast<u8>(i ^ 0x5C);
  }
  return image;
}

// After every write: nothing left open, the handle list given back.
void ExpectAllReleased(const Firmware& firmware) {
  EXPECT_TRUE(firmware.OpenFiles.empty());
  EXPECT_TRUE(firmware.PoolBlocks.empty());
}

TEST(UefiRecoveryFile, EveryPartitionGetsTheWholeImage) {
  Firmware firmware;
  Partition& first = firmware.AddPartition();
  Partition& second = firmware.AddPartition();
  const Bytes image = Image(5000);
  // SetEspTargetFile only records the name and image; nothing reaches a partition until
  // WriteEspTargetFile runs.
  Uefi::SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
  EXPECT_TRUE(Uefi::WriteEspTargetFile());
  // operator[] inserts an empty vector for a missing name, so a partition without the file fails
  // this comparison instead of crashing.
  EXPECT_EQ(first.Files[kName], image);
  EXPECT_EQ(second.Files[kName], image);
  ExpectAllReleased(firmware);
}

TEST(UefiRecoveryFile, AnOlderFileIsReplacedNotOverwrittenInPlace) {
  const struct {
    const char* Name;
    size_t OldSize;
  } cases[] = {{"longer", 9000}, {"one byte longer", 5001}, {"same size", 5000}, {"shorter", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    Partition& partition = firmware.AddPartition();
    partition.Files[kName] = Bytes(c.OldSize, 0xEE);
    // An unrelated file on the same partition must come through byte for byte, so only the target
    // name is touched.
    partition.Files[u"OTHER.BIN"] = Bytes(3, 1);
    const Bytes image = Image(5000);
    Uefi::SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
    EXPECT_TRUE(Uefi::WriteEspTargetFile());
    EXPECT_EQ(partition.Files[kName], image);
    EXPECT_EQ(partition.Files[u"OTHER.BIN"], Bytes(3, 1));
    ExpectAllReleased(firmware);
  }
}

TEST(UefiRecoveryFile, APartitionThatFailsKeepsNoPartialFile) {
  const struct {
    const char* Name;
    long FirstFailsAfter;  // -1: the first partition's writes succeed
    long SecondFailsAfter;
    bool OldFiles;  // both partitions held an older file
    bool Expected;
  } cases[] = {
      {"first fails midway", 100, -1, false, true},
      {"second fails at once", -1, 0, true, true},
      {"both fail", 4999, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    Partition& first = firmware.AddPartition();
    Partition& second = firmware.AddPartition();
    first.FailWriteAfter = c.FirstFailsAfter;
    second.FailWriteAfter = c.SecondFailsAfter;
    // With older files present, a failed partition must end with no file at all. Neither the old
    // 9000 bytes nor the partial image may remain.
    if (c.OldFiles) {
      first.Files[kName] = Bytes(9000, 0xEE);
      second.Files[kName] = Bytes(9000, 0xEE);
    }
    const Bytes image = Image(5000);
    Uefi::SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
    EXPECT_EQ(Uefi::WriteEspTargetFile(), c.Expected);
    for (Partition* partition : {&first, &second}) {
      if (partition->FailWriteAfter >= 0) {
        EXPECT_EQ(partition->Files.count(kName), 0u);
      } else {
        EXPECT_EQ(partition->Files[kName], image);
      }
    }
    ExpectAllReleased(firmware);
  }
}

TEST(UefiRecoveryFile, PartitionsThatCannotBeWrittenAreSkipped) {
  const struct {
    const char* Name;
    void (*Break)(Partition&);
  } cases[] = {
      {"no device path", [](Partition& p) { p.HasDevicePath = false; }},
      {"no file system", [](Partition& p) { p.HasFileSystem = false; }},
      {"volume does not open", [](Partition& p) { p.OpenVolumeFails = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    Partition& broken = firmware.AddPartition();
    // Only the partition this case breaks goes wrong; with it alone the write must report false.
    c.Break(broken);
    const Bytes image = Image(64);
    Uefi::SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
    EXPECT_FALSE(Uefi::WriteEspTargetFile());
    EXPECT_EQ(broken.Files.count(kName), 0u);

    Partition& good = firmware.AddPartition();
    // No second SetEspTargetFile call: the target remembered from the first call is written to the
    // new partition, while the broken one is still passed over.
    EXPECT_TRUE(Uefi::WriteEspTargetFile());
    EXPECT_EQ(good.Files[kName], image);
    EXPECT_EQ(broken.Files.count(kName), 0u);
    ExpectAllReleased(firmware);
  }
}

TEST(UefiRecoveryFile, AnOlderFileThatCannotBeRemovedIsLeftAsItWas) {
  Firmware firmware;
  Partition& partition = firmware.AddPartition();
  // When the older file cannot be removed, the write fails for that partition and the old 9000
  // bytes stay exactly as they were.
  partition.DeleteFails = true;
  partition.Files[kName] = Bytes(9000, 0xEE);
  const Bytes image = Image(5000);
  Uefi::SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
  EXPECT_FALSE(Uefi::WriteEspTargetFile());
  EXPECT_EQ(partition.Files[kName], Bytes(9000, 0xEE));
  ExpectAllReleased(firmware);
}

TEST(UefiRecoveryFile, NothingIsWrittenWithoutPartitionsOrATarget) {
  const Bytes image = Image(64);
  {
    SCOPED_TRACE("no partition list");
    Firmware firmware;
    firmware.AddPartition();
    // The partition exists, but the firmware gives no list of handles, so no partition is reached.
    firmware.LocateFails = true;
    Uefi::SetEspTargetFile("RECOVERY.CAP", image.data(), static_cast<u32>(image.size()));
    EXPECT_FALSE(Uefi::WriteEspTargetFile());
  }
  {
    SCOPED_TRACE("nothing remembered");
    Firmware firmware;
    Partition& partition = firmware.AddPartition();
    // The expectation holds only if a new Firmware leaves no target remembered from the earlier
    // blocks or tests.
    EXPECT_FALSE(Uefi::WriteEspTargetFile());
    EXPECT_TRUE(partition.Files.empty());
  }
  {
    SCOPED_TRACE("a name too long for the file system's record");
    Firmware firmware;
    Partition& partition = firmware.AddPartition();
    // A 64-character name is refused, and the partition gets no file under any name.
    Uefi::SetEspTargetFile(std::string(64, 'R').c_str(), image.data(), static_cast<u32>(image.size()));
    EXPECT_FALSE(Uefi::WriteEspTargetFile());
    EXPECT_TRUE(partition.Files.empty());
  }
}

}  // namespace
