// The EC items through the simulated program, their words in a configured
// program's built-in command line: "/E" writes the EC blocks of a whole ROM
// file or of an EC image merged into the system's copy, "/ECUF" only from a
// file with a newer EC version, and the EC image file item programs the
// controller's own flash through the firmware. Every other byte of the
// flash stays as it was, a refusal leaves the flash untouched, and each run
// leaves its words and status in the firmware's flash log.
#include <gtest/gtest.h>

#include <signal.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ImageRunTest.h"
#include "MachineBuilder.h"
#include "RomRecords.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

constexpr uint32_t kEcSize = 0x10000;
const std::string kShapeWords = "--rom-size 3145728 --ec-size 65536";
const std::string kSystemWords = kShapeWords + " --seed 1";
const std::string kFileWords = kShapeWords + " --seed 9";

// An EC image of size bytes: the "$ZOREC" header, seeded bytes and the
// checksum over every byte but its own two.
Bytes EcImage(uint32_t size, uint8_t seed) {
  Bytes image(size);
  for (uint32_t i = 0; i < size; i++) {
    image[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
  }
  RomEcImageHeader header = {};
  memcpy(header.Signature, "$ZOREC", 6);
  header.CoreVersion = 0x41;
  memcpy(image.data(), &header, sizeof header);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < size; i++) {
    if (i != offsetof(RomEcImageHeader, Checksum) && i != offsetof(RomEcImageHeader, Checksum) + 1) {
      sum = static_cast<uint16_t>(sum + image[i]);
    }
  }
  image[offsetof(RomEcImageHeader, Checksum)] = static_cast<uint8_t>(sum);
  image[offsetof(RomEcImageHeader, Checksum) + 1] = static_cast<uint8_t>(sum >> 8);
  return image;
}

class EcItemsRunTest : public ImageRunTest {
 protected:
  // A machine for the next case. One that an earlier case of the same words
  // left untouched (its flash as made, no firmware settings added) is
  // reused with its trace, flash log and EC flash removed: making a machine
  // costs more than the run.
  void MachineFor(const std::string& romWords, const std::vector<std::string>& more = {}) {
    std::vector<std::string> key = more;
    key.push_back(romWords);
    if (key == mReusable && Flash() == mSystem.Data) {
      for (const char* file : {"/trace.log", "/flash-log.txt", "/ec-flash.bin"}) {
        (void)remove((Machine + file).c_str());
      }
      return;
    }
    mReusable.clear();
    ASSERT_NO_FATAL_FAILURE(MakeMachine(romWords, more));
    mReusable = key;
  }
  // The machine was changed beyond its flash (settings, memory).
  void Changed() { mReusable.clear(); }

  // The system's flash with length bytes from source at the EC area.
  Bytes WithEc(const uint8_t* source, size_t length) const {
    Bytes flash = mSystem.Data;
    std::copy_n(source, length, flash.begin() + mSystem.EcOffset);
    return flash;
  }

  size_t CountLines(const std::string& prefix) const {
    size_t count = 0;
    for (const std::string& line : Trace()) {
      count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
  }

  size_t FlashWrites() const { return CountLines("flash erase ") + CountLines("flash write "); }

  // The one line of the firmware's flash log.
  std::string LogLine() const {
    std::string log = Read("/flash-log.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    return log;
  }

 private:
  std::vector<std::string> mReusable;
};

TEST_F(EcItemsRunTest, EcRegionWritesTheFilesEcBlocksOrAMergedImageAndNothingElse) {
  const RomImage file = BuildRomFromWords(kFileWords);
  const Bytes fileEc(file.Data.begin() + file.EcOffset, file.Data.begin() + file.EcOffset + kEcSize);
  const Bytes smaller = EcImage(0x6000, 5);
  const struct {
    const char* Name;
    Bytes File;
    Bytes Ec;  // what the EC area starts with afterwards
  } cases[] = {
      {"a whole ROM file", file.Data, fileEc},
      {"an EC image of the area's size", fileEc, fileEc},
      {"a smaller EC image", smaller, smaller},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    ASSERT_NE(file.Data, mSystem.Data);
    const ChildResult result = RunWith("/E", c.File);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(Flash(), WithEc(c.Ec.data(), c.Ec.size()));
    const std::string log = LogLine();
    EXPECT_NE(log.find(" code 0 \"Success: Successfully completed.\""), std::string::npos) << log;
    EXPECT_NE(log.find("new.rom /E\""), std::string::npos) << log;
  }
}

TEST_F(EcItemsRunTest, RefusalsReportLogAndLeaveTheFlashUntouched) {
  const Bytes ec = EcImage(0x6000, 5);
  Bytes badChecksum = ec;
  badChecksum[0x100] ^= 1;
  Bytes noHeader = ec;
  noHeader[0] = 'X';
  const Bytes whole = BuildRomFromWords(kFileWords).Data;
  const Bytes signedFile = BuildRomFromWords(kFileWords + " --signed").Data;
  const struct {
    const char* Name;
    std::string SystemWords;
    std::vector<std::string> Machine;  // mkmachine's words
    std::string BuiltIn;
    Bytes File;
    int Status;
    const char* Line;
    FirmwareSettings Settings;
  } cases[] = {
      {"EC image larger than the EC area",
       kSystemWords,
       {},
       "/E",
       EcImage(kEcSize + 0x1000, 5),
       163,
       "a3 - Error: Invalid EC ROM file.\n"},
      {"EC image checksum", kSystemWords, {}, "/E", badChecksum, 164, "a4 - Error: EC ROM file checksum error.\n"},
      {"no EC image header", kSystemWords, {}, "/E", noHeader, 172, "ac - Error: Invalid EC Header Table.\n"},
      {"no EC blocks",
       "--rom-size 3145728 --seed 1",
       {},
       "/E",
       whole,
       198,
       "c6 - Error: No EC blocks found in system ROM.\n"},
      {"no EC blocks to update",
       "--rom-size 3145728 --seed 1",
       {},
       "/ECUF",
       whole,
       198,
       "c6 - Error: No EC blocks found in system ROM.\n"},
      {"update from a smaller file",
       kSystemWords,
       {},
       "/ECUF",
       ec,
       3,
       "3 - Error: ROM file size does not match existing BIOS size.\n"},
      {"EC image for a signing firmware",
       kSystemWords,
       {"--secure-flash", "4,4"},
       "/E",
       ec,
       3,
       "3 - Error: ROM file size does not match existing BIOS size.\n"},
      {"unsigned file for a signing firmware",
       kSystemWords,
       {"--secure-flash", "4,4"},
       "/E",
       whole,
       30,
       "1e - Error: Secure Flash function is not supported on this file.\n"},
      {"policy without runtime updates",
       kSystemWords,
       {"--secure-flash", "2,4"},
       "/E",
       signedFile,
       23,
       "17 - Error: Unsupported Secure Flash policy.\n"},
      {"commit refused",
       kSystemWords,
       {"--secure-flash", "4,4"},
       "/E",
       signedFile,
       24,
       "18 - Error: Secure Flash Rom Verify fail.\n",
       {{"secure-flash-set-method", "refuse"}}},
      {"upload refused",
       kSystemWords,
       {"--secure-flash", "4,4"},
       "/E",
       signedFile,
       29,
       "1d - Error: Failed to load image into memory.\n",
       {{"secure-flash-piece", "refuse"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MachineFor(c.SystemWords, c.Machine));
    for (const auto& [key, value] : c.Settings) {
      Changed();
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    const ChildResult result = RunWith(c.BuiltIn, c.File);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    EXPECT_EQ(Flash(), mSystem.Data);
    EXPECT_EQ(FlashWrites(), 0u);
    const std::string log = LogLine();
    EXPECT_NE(log.find(" code " + std::to_string(c.Status) + " \""), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(strchr(c.Line, 'E'), strlen(strchr(c.Line, 'E')) - 1)), std::string::npos) << log;
  }
}

// A word alone names no file: the parse refuses it, the run ends with the
// usage screen and its status. The word is typed and built in alike, so
// that no default word joins it.
TEST_F(EcItemsRunTest, WordWithoutAFileEndsTheRunWithTheUsageScreen) {
  for (const char* word : {"/E", "/ECUF"}) {
    SCOPED_TRACE(word);
    ASSERT_NO_FATAL_FAILURE(MachineFor(kSystemWords));
    ChildOptions options;
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    options.Stdin = "x";
    const ChildResult result = RunChild(Configured(word), {word}, options);
    EXPECT_EQ(result.ExitStatus, 1) << result.Stdout;
    EXPECT_NE(result.Stdout.find("| Options:"), std::string::npos) << result.Stdout;
    EXPECT_NE(result.Stdout.find("1 - Error: Unknown command.\n"), std::string::npos) << result.Stdout;
    EXPECT_EQ(CountLines("flash read "), 0u);
    EXPECT_EQ(Flash(), mSystem.Data);
    EXPECT_NE(LogLine().find(" code 1 \"Error: Unknown command.\" command \"" + std::string(word) + "\""),
              std::string::npos);
  }
}

// The flash read of the version comparison fails: the run stops with 66
// before anything is written.
TEST_F(EcItemsRunTest, EcUpdateStopsWhenTheEcAreaCannotBeRead) {
  // The same version: the comparison's read is the run's last one, behind
  // the whole flash's, and nothing is written.
  const RomImage file = BuildRomFromWords(kFileWords);
  ASSERT_NO_FATAL_FAILURE(MachineFor(kSystemWords));
  ASSERT_EQ(RunWith("/ECUF", file.Data).ExitStatus, 0);
  size_t smi = 0;
  size_t lastRead = 0;
  for (const std::string& line : Trace()) {
    if (line.rfind("smi port=", 0) == 0) {
      smi++;
      lastRead = line.rfind("smi port=0xb2 value=0x21 ", 0) == 0 ? smi : lastRead;
    }
  }
  ASSERT_NE(lastRead, 0u);
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  Changed();
  ASSERT_TRUE(SetFirmwareSetting(Machine, "fail-smi", std::to_string(lastRead)));
  const ChildResult result = RunWith("/ECUF", file.Data, {}, "x");
  EXPECT_EQ(result.ExitStatus, 66) << result.Stdout;
  EXPECT_NE(result.Stdout.find("42 - Error: Problem reading flash.\n"), std::string::npos) << result.Stdout;
  EXPECT_EQ(result.Stdout.find(" Embedded Controller in system is newer"), std::string::npos) << result.Stdout;
  EXPECT_EQ(FlashWrites(), 0u);
  EXPECT_EQ(Flash(), mSystem.Data);
}

// Only a file whose EC version is newer under the "$ECB" mask is written;
// the others leave the flash alone without a single erase or write.
TEST_F(EcItemsRunTest, EcUpdateWritesOnlyANewerEcVersion) {
  const char kNotUpdated[] = " Embedded Controller in system is newer than in ROM file.  EC not updated.\n";
  const struct {
    const char* Name;
    const char* Version;
    bool CompareFlag;  // the "$ECB" asks for the comparison
    bool Written;
  } cases[] = {
      {"older", "0x034240", true, false},
      {"equal", "0x034241", true, false},
      {"newer", "0x034242", true, true},
      {"newer in the sub-version", "0x044241", true, true},
      {"newer, but the firmware forbids the comparison", "0x034242", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MachineFor(kSystemWords));
    if (!c.CompareFlag) {
      Changed();
      ASSERT_TRUE(WritePhysicalMemory(Machine, kEcInfoBlockAddress + offsetof(RomEcInfoBlock, Flags), Bytes{0}));
    }
    const RomImage file = BuildRomFromWords(kFileWords + " --ec-version " + c.Version);
    const ChildResult result = RunWith("/ECUF", file.Data);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(result.Stdout.find(kNotUpdated) == std::string::npos, c.Written) << result.Stdout;
    if (c.Written) {
      EXPECT_EQ(Flash(), WithEc(file.Data.data() + file.EcOffset, kEcSize));
    } else {
      EXPECT_EQ(Flash(), mSystem.Data);
      EXPECT_EQ(FlashWrites(), 0u);
    }
  }
}

// Under secure flash the signed file is uploaded and the session committed
// for the EC section before the first erase.
TEST_F(EcItemsRunTest, SecureEcRegionUploadsAndCommitsBeforeWriting) {
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, {"--secure-flash", "4,4"}));
  const RomImage file = BuildRomFromWords(kFileWords + " --signed");
  const ChildResult result = RunWith("/E", file.Data);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  size_t pieces = 0;
  bool committed = false;
  bool erasedBeforeCommit = false;
  for (const std::string& line : Trace()) {
    pieces += line.rfind("hxpr type 0x70 ", 0) == 0 && line.find("taken") != std::string::npos ? 1 : 0;
    committed = committed || line.find("set method op-type 4 sections 0x8") != std::string::npos;
    erasedBeforeCommit = erasedBeforeCommit || (!committed && line.rfind("flash erase ", 0) == 0);
  }
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(committed);
  EXPECT_FALSE(erasedBeforeCommit);
  const Bytes flash = Flash();
  const size_t ecInFile = file.EcOffset;
  EXPECT_TRUE(std::equal(flash.begin() + mSystem.EcOffset, flash.begin() + mSystem.EcOffset + kEcSize,
                         file.Data.begin() + ecInFile));
}

// Power lost after any SMI of an "/E" run: the run ends with a flash status
// and nothing outside the EC blocks changed.
TEST_F(EcItemsRunTest, PowerCutDuringTheEcWriteTouchesNothingOutsideTheEcBlocks) {
  const RomImage file = BuildRomFromWords(kFileWords);
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  ASSERT_EQ(RunWith("/E", file.Data).ExitStatus, 0);
  const auto [first, last] = FlashWriteSmis();
  ASSERT_NE(first, 0u);
  // Cuts spread over the erase, the writes and the verify.
  const size_t stride = std::max<size_t>(1, (last - first) / 3);
  for (size_t n = first - 1; n < last; n += stride) {
    SCOPED_TRACE("power-cut " + std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    ASSERT_TRUE(SetFirmwareSetting(Machine, "power-cut", std::to_string(n)));
    const ChildResult result = RunWith("/E", file.Data);
    EXPECT_TRUE(result.ExitStatus == 67 || result.ExitStatus == 68 || result.ExitStatus == 69) << result.Stdout;
    const Bytes flash = Flash();
    ASSERT_EQ(flash.size(), mSystem.Data.size());
    Bytes expected = flash;
    std::copy_n(mSystem.Data.begin(), mSystem.EcOffset, expected.begin());
    std::copy(mSystem.Data.begin() + mSystem.EcOffset + kEcSize, mSystem.Data.end(),
              expected.begin() + mSystem.EcOffset + kEcSize);
    EXPECT_EQ(flash, expected);
  }
}

// The EC image file goes to the controller's own flash through the
// firmware; its word is the firmware's keyed name 13, its file name may be
// an absolute path.
TEST_F(EcItemsRunTest, EcImageFileProgramsTheControllersFlash) {
  const Bytes image = EcImage(0x18000, 7);
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    Bytes File;  // empty: no file at all
    bool Create;
    int Status;
    const char* Line;
    bool Unread = false;  // refused by its length before a byte is read
  } cases[] = {
      {"programmed", {}, image, true, 0, nullptr},
      {"an erase that fails once is tried again", {{"ec-fail", "erase 21"}}, image, true, 0, nullptr},
      {"erase failing every time", {{"ec-fail", "erase"}}, image, true, 67, "43 - Error: Problem erasing flash.\n"},
      {"write failing every time", {{"ec-fail", "write"}}, image, true, 68, "44 - Error: Problem writing flash.\n"},
      {"verify failing every time", {{"ec-fail", "verify"}}, image, true, 69, "45 - Error: Problem verifying flash.\n"},
      // The firmware gives no size for its flash: the file cannot be measured
      // against it, whatever it holds.
      {"size query failing", {{"ec-fail", "size"}}, image, true, 163, "a3 - Error: Invalid EC ROM file.\n"},
      {"empty file", {}, Bytes(), true, 49, "31 - Error: Unable to read contents from specified file.\n"},
      {"missing file", {}, Bytes(), false, 48, "30 - Error: Unable to open specified file.\n"},
      {"larger than the EC flash", {}, EcImage(0x20400, 7), true, 163, "a3 - Error: Invalid EC ROM file.\n"},
      {"far larger than the EC flash", {}, EcImage(0x100000, 7), true, 163, "a3 - Error: Invalid EC ROM file.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    ASSERT_TRUE(SetFirmwareSetting(Machine, "keyed-string", "13 /ECX:"));
    for (const auto& [key, value] : c.Settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    const std::string path = mDirectory + "/ec.bin";
    (void)remove(path.c_str());
    // An empty vector has no data pointer to hand to fwrite.
    if (c.Create) {
      ASSERT_TRUE(WriteFileBytes(path, c.File.empty() ? "" : static_cast<const void*>(c.File.data()), c.File.size()));
    }
    // Where the file system records reads. The file's length is a whole
    // number of pages: the C library reads the last part of a page when it
    // measures a file.
    const bool watched = c.Unread && MarkUnread(path);
    const ChildResult result = RunWith("/ECX:" + path, mSystem.Data);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    if (watched) {
      EXPECT_FALSE(ReadSinceMarked(path)) << "the file was read before it was refused";
    }
    const Bytes ecFlash = AsBytes(Read("/ec-flash.bin"));
    if (c.Status == 0) {
      Bytes expected(0x20000, 0xFF);
      std::copy(c.File.begin(), c.File.end(), expected.begin());
      EXPECT_EQ(ecFlash, expected);
      EXPECT_NE(result.Stdout.find("Done"), std::string::npos) << result.Stdout;
    } else {
      EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    }
    // Chunks the firmware refused are sent again: no progress line passes
    // 100 %.
    int most = 0;
    for (size_t at = result.Stdout.find("%)"); at != std::string::npos; at = result.Stdout.find("%)", at + 1)) {
      const size_t open = result.Stdout.rfind('(', at);
      ASSERT_NE(open, std::string::npos);
      most = std::max(most, std::stoi(result.Stdout.substr(open + 1, at - open - 1)));
    }
    EXPECT_LE(most, 100);
    const size_t begins = CountLines("hxpr type 0x54 sub 1:");
    if (c.Status == 67) {
      EXPECT_EQ(CountLines("hxpr type 0x54 sub 2:"), 0u) << "nothing written after a failed erase";
    }
    // Every session opened is closed again, after a failure too.
    EXPECT_EQ(CountLines("hxpr type 0x54 sub 4:") != 0, begins != 0);
    EXPECT_EQ(CountLines("ec: left in flash mode"), 0u);
    EXPECT_EQ(Flash(), mSystem.Data);
  }
}

// A stop signal (a kill, a closed terminal) delivered after each EC request
// of an EC image file run. The begin is the run's first write: a stop after
// the size query, before it, cancels the update and the controller's flash
// keeps the old image. From the begin on the stop is held until the run's
// last write, so the controller's flash is never erased or half written and
// the controller has left flash mode: the stop takes effect once the new
// image is written, and the run keeps its status and says so.
TEST_F(EcItemsRunTest, StopSignalAfterAnyEcRequestEndsOnceTheControllersFlashIsWritten) {
  constexpr uint32_t kEcFlashSize = 0x20000;
  const Bytes image = EcImage(0x3000, 7);
  Bytes old(kEcFlashSize);
  for (uint32_t i = 0; i < kEcFlashSize; i++) {
    old[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  }
  Bytes fresh(kEcFlashSize, 0xFF);
  std::copy(image.begin(), image.end(), fresh.begin());
  const std::string path = mDirectory + "/ec.bin";
  ASSERT_TRUE(WriteFileBytes(path, image.data(), image.size()));
  const auto prepare = [&]() {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    ASSERT_TRUE(SetFirmwareSetting(Machine, "keyed-string", "13 /ECX:"));
    ASSERT_TRUE(WriteFileBytes(Machine + "/ec-flash.bin", old.data(), old.size()));
  };
  ASSERT_NO_FATAL_FAILURE(prepare());
  const ChildResult whole = RunWith("/ECX:" + path, mSystem.Data);
  ASSERT_EQ(whole.ExitStatus, 0) << whole.Stdout;
  ASSERT_EQ(AsBytes(Read("/ec-flash.bin")), fresh);
  // The SMI of each EC request, by its number in the run.
  std::vector<size_t> requests;
  size_t smi = 0;
  for (const std::string& line : Trace()) {
    smi += line.rfind("smi port=", 0) == 0 ? 1 : 0;
    if (line.rfind("hxpr type 0x54 ", 0) == 0) {
      requests.push_back(smi);
    }
  }
  // The size query, the begin, two erases, three writes, three verifies and
  // the end.
  ASSERT_EQ(requests.size(), 11u);
  for (size_t i = 0; i < requests.size(); i++) {
    const int signal = i % 2 == 0 ? SIGTERM : SIGHUP;
    SCOPED_TRACE("signal " + std::to_string(signal) + " after EC request " + std::to_string(i) + ", SMI " +
                 std::to_string(requests[i]));
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(SetFirmwareSetting(Machine, "stop-signal", std::to_string(signal) + "@" + std::to_string(requests[i])));
    const ChildResult result = RunWith("/ECX:" + path, mSystem.Data);
    if (i == 0) {
      EXPECT_EQ(result.ExitStatus, 12) << result.Stdout;
      EXPECT_NE(result.Stdout.find("c - Error: BIOS update cancelled by user.\n"), std::string::npos) << result.Stdout;
      EXPECT_TRUE(AsBytes(Read("/ec-flash.bin")) == old) << "the EC flash is not the old image";
      EXPECT_EQ(CountLines("hxpr type 0x54 sub 1:"), 0u) << "no session begun";
    } else {
      EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
      EXPECT_NE(result.Stdout.find(" Stopped after the update was written.\n"), std::string::npos) << result.Stdout;
      EXPECT_EQ(result.Stdout.find("Error"), std::string::npos) << result.Stdout;
      EXPECT_TRUE(AsBytes(Read("/ec-flash.bin")) == fresh) << "the EC flash is not the new image";
    }
    EXPECT_EQ(CountLines("ec: left in flash mode"), 0u);
    EXPECT_EQ(CountLines("hxpr type 0x54 sub 4:"), CountLines("hxpr type 0x54 sub 1:") != 0 ? 1u : 0u);
    EXPECT_EQ(Flash(), mSystem.Data);
  }
}

}  // namespace KIV_TEST_FILE
