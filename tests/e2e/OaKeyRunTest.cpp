// The OEM activation key items through the simulated program, typed as a
// user types them: the key written behind the system's "$FID" record or
// into an OA block ('J'), the firmware offered the change first, the notice
// SMI after a write, the deletion and a second one, the OEM command phases
// beside the key, and each refusal with the flash left as it was. Every
// byte of the flash but the key area (and, behind "$FID", the checksum of
// the FFS file that holds it) stays the same.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "ImageRunTest.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

const std::string kShapeWords = "--rom-size 2097152 --seed 3";
// A blank key area of the length a deletion expects.
const std::string kBlankFidWords = kShapeWords + " --oem-key-size 49";
const std::string kKey = "OEM-KEY-0123456789";
constexpr uint32_t kFidKeyOffset = 71;
constexpr uint32_t kFidAreaLength = 49;
constexpr uint32_t kFfsHeaderSize = 24;
constexpr uint32_t kFfsChecksumOffset = 17;

// The firmware leaves the key to the utility.
const FirmwareSettings kUtilityWrites = {{"oa-result", "0x10"}};

class OaKeyRunTest : public ImageRunTest {
 protected:
  void MakeOaMachine(const std::string& romWords, bool oaBlock, const FirmwareSettings& settings,
                     std::vector<std::string> more = {}) {
    if (oaBlock) {
      more.push_back("--oa-block");
    }
    more.push_back("--rom");
    more.push_back(romWords);
    ASSERT_NO_FATAL_FAILURE(Remake(more));
    mSystem = BuildRomFromWords(romWords, &mRows);
    mOaStart = 0;
    for (const BlockInfo& row : mRows) {
      if ((row.Type & 0x80) != 0) {
        mOaStart = row.StAddr;
      }
    }
    if (oaBlock) {
      std::fill_n(mSystem.Data.begin() + mOaStart, 0x10000, 0xFF);
    }
    ASSERT_EQ(Flash(), mSystem.Data);
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
  }

  // A key is at hand for the prompt after a failure. With built-in words
  // the program is configured with them. It starts in the test's folder, so
  // that a word can name a file there by a path of a set length, wherever
  // the folder lies.
  ChildResult Typed(const std::vector<std::string>& words, const std::string& builtIn = "") {
    ChildOptions options;
    options.Stdin = "x";
    options.WorkingDirectory = mDirectory;
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    return RunChild(builtIn.empty() ? std::string(KIV_PROGRAM_PATH) : Configured(builtIn), words, options);
  }

  std::string KeyFile(const std::string& bytes) { return WriteFile("key.bin", AsBytes(bytes)); }

  // The trace lines of the key's requests and of the flash writes.
  std::vector<std::string> KeyTrace() const {
    std::vector<std::string> lines;
    for (const std::string& line : Trace()) {
      if (line.rfind("hxpr type 0x5a", 0) == 0 || line.rfind("oa key notice", 0) == 0 ||
          line.rfind("flash erase", 0) == 0 || line.rfind("flash write", 0) == 0 ||
          line.rfind("hxpr type 0x57", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The flash with the area behind "$FID" holding bytes; the holding file's
  // data checksum is left for FfsDataChecksumSound to judge.
  Bytes WithFidArea(const Bytes& area) const {
    Bytes flash = mSystem.Data;
    std::copy(area.begin(), area.end(), flash.begin() + mSystem.FidOffset + kFidKeyOffset);
    flash[mSystem.FidFileOffset + kFfsChecksumOffset] = Flash()[mSystem.FidFileOffset + kFfsChecksumOffset];
    return flash;
  }

  // The firmware-id file's data and its data checksum add up to 0.
  bool FfsDataChecksumSound(const Bytes& flash) const {
    const uint32_t file = mSystem.FidFileOffset;
    const uint32_t size = flash[file + 20] | flash[file + 21] << 8 | flash[file + 22] << 16;
    uint8_t sum = flash[file + kFfsChecksumOffset];
    for (uint32_t i = file + kFfsHeaderSize; i < file + size; i++) {
      sum = static_cast<uint8_t>(sum + flash[i]);
    }
    return sum == 0;
  }

  // The block that holds the "$FID" record, as the trace names its erase.
  std::string FidBlockErase() const {
    const uint32_t block = mSystem.FidOffset & ~0xFFFFu;
    return "flash erase 0x" + HexText(block) + "+0x10000: done";
  }

  // Bytes of the machine's physical memory.
  std::string MemoryAt(uint64_t address, size_t length) const {
    std::string bytes(length, '\0');
    FILE* file = fopen((Machine + "/dev/mem").c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      EXPECT_EQ(fseeko(file, static_cast<off_t>(address), SEEK_SET), 0);
      bytes.resize(fread(bytes.data(), 1, length, file));
      fclose(file);
    }
    return bytes;
  }

  uint32_t mOaStart = 0;
};

Bytes Padded(const std::string& key, uint32_t length, uint8_t fill) {
  Bytes bytes(length, fill);
  std::copy(key.begin(), key.end(), bytes.begin());
  return bytes;
}

// The key behind "$FID": written, its file's checksum sound, only its block
// rewritten, the firmware told; deleted; deleted again (183). On a Tallow
// machine the words are the Tallow mode's: "/A:" or "/OAD" in the file's
// place runs the key's item without a ROM file, as on any other machine.
TEST_F(OaKeyRunTest, FidRecordKeyInsertedThenDeletedTwice) {
  for (const bool tallow : {false, true}) {
    SCOPED_TRACE(tallow ? "Tallow machine" : "plain machine");
    ASSERT_NO_FATAL_FAILURE(MakeOaMachine(
        kBlankFidWords, false, kUtilityWrites,
        tallow ? std::vector<std::string>{"--tallow", "--tallow-values", "0,0"} : std::vector<std::string>{}));
    const ChildResult inserted = Typed({"/A:" + KeyFile(kKey)});
    ASSERT_EQ(inserted.ExitStatus, 0) << inserted.Stdout;
    EXPECT_EQ(inserted.Stdout.find("Tallow Technology Is Enabled") != std::string::npos, tallow);
    const Bytes written = Flash();
    EXPECT_EQ(written, WithFidArea(Padded(kKey, kFidAreaLength, 0x00)));
    EXPECT_TRUE(FfsDataChecksumSound(written));
    std::vector<std::string> trace = KeyTrace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace.front(), "hxpr type 0x5a sub 1: status 0x1 (result 0x10, 18 bytes)");
    EXPECT_EQ(trace[1], FidBlockErase());
    EXPECT_EQ(trace.back(), "oa key notice 0xdf: taken");
    for (const std::string& line : trace) {
      if (line.rfind("flash ", 0) == 0) {
        EXPECT_NE(line.find(" 0x" + HexText(mSystem.FidOffset & ~0xFFFFu) + "+"), std::string::npos) << line;
      }
    }

    const ChildResult deleted = Typed({"/OAD"});
    ASSERT_EQ(deleted.ExitStatus, 0) << deleted.Stdout;
    const Bytes cleared = Flash();
    EXPECT_EQ(cleared, WithFidArea(Bytes(kFidAreaLength, 0xFF)));
    EXPECT_TRUE(FfsDataChecksumSound(cleared));
    trace = KeyTrace();
    EXPECT_EQ(trace.back().rfind("flash write 0x" + HexText(mSystem.FidOffset & ~0xFFFFu), 0), 0u) << trace.back();

    const ChildResult again = Typed({"/OAD"});
    EXPECT_EQ(again.ExitStatus, 183) << again.Stdout;
    EXPECT_NE(again.Stdout.find("b7 - Error: OA key is empty.\n"), std::string::npos) << again.Stdout;
    EXPECT_EQ(Flash(), cleared);
  }
}

// The key in an OA block: the block alone is rewritten, the key handed to
// the firmware in the notice; deleted; deleted again.
TEST_F(OaKeyRunTest, OaBlockKeyInsertedThenDeletedTwice) {
  ASSERT_NO_FATAL_FAILURE(MakeOaMachine(kShapeWords, true, {{"hxpr-unsupported", "0x5a"}}));
  const std::string block = "0x" + HexText(mOaStart) + "+0x10000";
  const std::string key = kKey + "-KEY-TAIL-PAST-THE-REQUESTS";
  const ChildResult inserted = Typed({"/A:" + KeyFile(key)});
  ASSERT_EQ(inserted.ExitStatus, 0) << inserted.Stdout;
  Bytes expected = mSystem.Data;
  std::copy(key.begin(), key.end(), expected.begin() + mOaStart);
  EXPECT_EQ(Flash(), expected);
  // The firmware had the key in the SMI buffer for the notice; it is gone.
  EXPECT_EQ(MemoryAt(std::stoull(SmiBufferText(), nullptr, 16), 0x100).find("KEY-TAIL"), std::string::npos);
  EXPECT_EQ(KeyTrace(), (std::vector<std::string>{"hxpr type 0x5a sub 1: status 0x0 (not served)",
                                                  "flash erase " + block + ": done", "flash write " + block + ": done",
                                                  "oa key notice 0xdf: taken"}));

  ASSERT_EQ(Typed({"/OAD"}).ExitStatus, 0);
  EXPECT_EQ(Flash(), mSystem.Data);
  const ChildResult again = Typed({"/OAD"});
  EXPECT_EQ(again.ExitStatus, 183) << again.Stdout;
  EXPECT_EQ(Flash(), mSystem.Data);
}

// The notice after a write names the notification file when the system's
// ROM carries it (0xEE, else 0xDF). On an eMMC platform the firmware alone
// keeps the key: it is offered and nothing is flashed; the notice follows
// only in the OVT mode ("/SM:4"), as the eMMC mode's filter keeps the notice
// item out, and not when the firmware took the key itself. Without runtime
// flash the notice is 0xDF whatever the ROM carries.
TEST_F(OaKeyRunTest, NoticeNamesTheNotificationFileAndFollowsAnEmmcOffer) {
  const std::string offered = "hxpr type 0x5a sub 1: status 0x1 (result 0x10, 18 bytes)";
  const std::string notifyWords = kBlankFidWords + " --oa-notify";
  const std::vector<std::string> emmc = {"--vrzk", "2"};
  const struct {
    const char* Name;
    std::string RomWords;
    std::vector<std::string> Machine;  // more of mkmachine's words
    std::string BuiltIn;
    FirmwareSettings Settings;
    bool Flashed;
    std::vector<std::string> Requests;  // the key's requests after the offer
  } cases[] = {
      {"no notification file", kBlankFidWords, {}, "", kUtilityWrites, true, {"oa key notice 0xdf: taken"}},
      {"notification file", notifyWords, {}, "", kUtilityWrites, true, {"oa key notice 0xee: taken"}},
      {"eMMC, its own mode", notifyWords, emmc, "", kUtilityWrites, false, {}},
      {"eMMC, OVT mode", notifyWords, emmc, "/SM:4", kUtilityWrites, false, {"oa key notice 0xdf: taken"}},
      {"eMMC, the firmware took the key", notifyWords, emmc, "/SM:4", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeOaMachine(c.RomWords, false, c.Settings, c.Machine));
    const ChildResult result = Typed({"/A:" + KeyFile(kKey)}, c.BuiltIn);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    std::vector<std::string> expected = {c.Settings.empty() ? "hxpr type 0x5a sub 1: status 0x1 (result 0x20, 18 bytes)"
                                                            : offered};
    const std::string block = "0x" + HexText(mSystem.FidOffset & ~0xFFFFu) + "+0x10000";
    if (c.Flashed) {
      expected.push_back("flash erase " + block + ": done");
      expected.push_back("flash write " + block + ": done");
    }
    expected.insert(expected.end(), c.Requests.begin(), c.Requests.end());
    EXPECT_EQ(KeyTrace(), expected);
    EXPECT_EQ(Flash(), c.Flashed ? WithFidArea(Padded(kKey, kFidAreaLength, 0x00)) : mSystem.Data);
  }
}

// A firmware that writes the key itself: no flash request follows, the OEM
// command phases still reach it, and the run ends well.
TEST_F(OaKeyRunTest, FirmwareTakesTheKeyAndTheOemPhasesStillRun) {
  ASSERT_NO_FATAL_FAILURE(MakeOaMachine(kBlankFidWords, false, {}));
  const ChildResult result = Typed({"/A:" + KeyFile(kKey), "/cmd:{OAID:ABC   :TBLID   }"});
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_EQ(Flash(), mSystem.Data);
  const std::string text = "text \"OAID:ABC   :TBLID   \")";
  EXPECT_EQ(KeyTrace(), (std::vector<std::string>{
                            "hxpr type 0x57 sub 5: status 0x1 (answer 1, " + text,
                            "hxpr type 0x57 sub 6: status 0x1 (answer 1, " + text,
                            "hxpr type 0x5a sub 1: status 0x1 (result 0x20, 18 bytes)",
                            "hxpr type 0x57 sub 7: status 0x1 (answer 1, " + text,
                            "hxpr type 0x57 sub 8: status 0x1 (answer 1, " + text,
                        }));
}

// The words from the program's built-in command line: the OEM command phases
// around the key's write, in the run's order, each with the text.
TEST_F(OaKeyRunTest, BuiltInWordsWriteTheKeyBetweenTheOemPhases) {
  ASSERT_NO_FATAL_FAILURE(MakeOaMachine(kBlankFidWords, false, kUtilityWrites));
  const std::string program = Configured("/A:" + KeyFile(kKey) + " /cmd:{OAID:NORDA1:VYR4Q2ZT}");
  ChildOptions options;
  options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
  const ChildResult result = RunChild(program, {"/q"}, options);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_EQ(Flash(), WithFidArea(Padded(kKey, kFidAreaLength, 0x00)));
  const std::string text = "text \"OAID:NORDA1:VYR4Q2ZT\")";
  const std::string block = "0x" + HexText(mSystem.FidOffset & ~0xFFFFu) + "+0x10000";
  EXPECT_EQ(KeyTrace(), (std::vector<std::string>{
                            "hxpr type 0x57 sub 5: status 0x1 (answer 1, " + text,
                            "hxpr type 0x57 sub 6: status 0x1 (answer 1, " + text,
                            "hxpr type 0x5a sub 1: status 0x1 (result 0x10, 18 bytes)",
                            "flash erase " + block + ": done",
                            "flash write " + block + ": done",
                            "oa key notice 0xdf: taken",
                            "hxpr type 0x57 sub 7: status 0x1 (answer 1, " + text,
                            "hxpr type 0x57 sub 8: status 0x1 (answer 1, " + text,
                        }));
}

// The key file's name has room for 127 characters. A longer one is refused
// with 30, nothing offered or written, never cut: its first 127 characters
// name another file here, which holds other bytes. The Tallow mode takes the
// word as its own option, with the same room.
TEST_F(OaKeyRunTest, KeyFileNameLongerThanItsRoomIsRefusedNotCut) {
  constexpr size_t kRoom = 127;
  // Paths relative to the test's folder, of exactly the length given.
  auto nameOf = [](size_t length) { return "./" + std::string(length - 2, 'k'); };
  const struct {
    size_t Length;
    bool Taken;
    bool Tallow = false;
  } cases[] = {{kRoom, true}, {kRoom + 1, false}, {kRoom + 3, false}, {255, false}, {kRoom + 3, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Length) + (c.Tallow ? " characters, Tallow machine" : " characters"));
    ASSERT_NO_FATAL_FAILURE(MakeOaMachine(
        kBlankFidWords, false, kUtilityWrites,
        c.Tallow ? std::vector<std::string>{"--tallow", "--tallow-values", "0,0"} : std::vector<std::string>{}));
    WriteFile(nameOf(kRoom), AsBytes("OTHER-BYTES-OF-THE-CUT-NAME"));
    const std::string name = nameOf(c.Length);
    WriteFile(name, AsBytes(kKey));
    ASSERT_EQ(name.size(), c.Length);
    const ChildResult result = Typed({"/A:" + name});
    if (c.Taken) {
      EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
      EXPECT_EQ(Flash(), WithFidArea(Padded(kKey, kFidAreaLength, 0x00)));
      continue;
    }
    EXPECT_EQ(result.ExitStatus, 48) << result.Stdout;
    EXPECT_NE(result.Stdout.find("30 - Error: Unable to open specified file.\n"), std::string::npos) << result.Stdout;
    EXPECT_EQ(Flash(), mSystem.Data);
    EXPECT_EQ(KeyTrace(), std::vector<std::string>{});
  }
}

// Each refusal ends with its report and leaves the flash as it was.
TEST_F(OaKeyRunTest, RefusalsLeaveTheFlashUntouched) {
  const std::string longKey(kFidAreaLength + 1, 'k');
  const struct {
    const char* Name;
    std::string RomWords;
    bool OaBlock;
    FirmwareSettings Settings;
    std::string Key;  // "": no file
    bool Delete;
    int Status;
    const char* Line;
    bool Unread = false;  // refused by its length before a byte is read
  } cases[] = {
      {"key larger than the area", kBlankFidWords, false, kUtilityWrites, longKey, false, 178,
       "b2 - Error: File Size is greater than image activation key length.\n"},
      {"firmware: data invalid",
       kBlankFidWords,
       false,
       {{"oa-result", "0x1"}},
       kKey,
       false,
       208,
       "d0 - Error: OA key data is invalid.\n"},
      {"firmware: already updated",
       kBlankFidWords,
       false,
       {{"oa-result", "0x4"}},
       kKey,
       false,
       209,
       "d1 - Error: BIOS has already updated OA.\n"},
      {"firmware: not allowed",
       kBlankFidWords,
       false,
       {{"oa-result", "0x8"}},
       kKey,
       false,
       210,
       "d2 - Error: BIOS does not allow updating OA.\n"},
      {"no key file", kBlankFidWords, false, kUtilityWrites, "", false, 48,
       "30 - Error: Unable to open specified file.\n"},
      {"empty key file", kBlankFidWords, false, kUtilityWrites, std::string(), false, 49,
       "31 - Error: Unable to read contents from specified file.\n"},
      {"deletion of a blank area", kBlankFidWords, false, {}, "", true, 183, "b7 - Error: OA key is empty.\n"},
      // The key's FFS file is neither block-aligned nor over erased bytes: it
      // cannot be rewritten by range with its checksum.
      {"secure flash",
       kBlankFidWords,
       false,
       {{"oa-result", "0x10"}, {"secure-flash", "4 4"}},
       kKey,
       false,
       74,
       "4a - Error: Platform data is not empty, And data address is not Alignment Block Address.\n"},
      {"key larger than the OA block", kShapeWords, true, kUtilityWrites, std::string(0x10001, 'k'), false, 178,
       "b2 - Error: File Size is greater than image activation key length.\n"},
      {"key far larger than the area", kBlankFidWords, false, kUtilityWrites, std::string(0x4000, 'k'), false, 178,
       "b2 - Error: File Size is greater than image activation key length.\n", true},
      {"key far larger than the OA block", kShapeWords, true, kUtilityWrites, std::string(0x40000, 'k'), false, 178,
       "b2 - Error: File Size is greater than image activation key length.\n", true},
      {"another key present", kShapeWords + " --oem-key OTHER --oem-key-size 49", false, kUtilityWrites, kKey, false,
       182, "b6 - Error: OA key is available, and OA Key is not the same as BIN file in the system.\n"},
      {"the same key present", kShapeWords + " --oem-key " + kKey + " --oem-key-size 49", false, kUtilityWrites, kKey,
       false, 191, "bf - Error: OA key is available, and OA Key is the same as BIN file in the system.\n"},
      {"a \"$FID\" without a key area", kShapeWords + " --oem-key-size 49 --fault fid-version", false, kUtilityWrites,
       kKey, false, 181, " - Warning: System doesn't have Activation Key, Activation Key update canceled.\n"},
      // The system image's own id check comes first.
      {"no \"$FID\"", kShapeWords + " --no-fid", false, kUtilityWrites, kKey, false, 4,
       "4 - Error: ROM file ROMID is not compatible with existing BIOS ROMID.\n"},
      {"deletion without \"$FID\"",
       kShapeWords + " --no-fid",
       false,
       {},
       "",
       true,
       181,
       "b5 - Error: No Support Activation Key error.\n"},
      {"deletion of an area of another length",
       kShapeWords + " --oem-key " + kKey,
       false,
       {},
       "",
       true,
       179,
       "b3 - Error: Image activation key larger than BIOS activation key.\n"},
  };
  // A refusal leaves the machine as it was: cases on the same machine share
  // it, each with its own answers of the firmware.
  std::string made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string machine = c.RomWords + (c.OaBlock ? " (OA block)" : "");
    if (machine != made) {
      ASSERT_NO_FATAL_FAILURE(MakeOaMachine(c.RomWords, c.OaBlock, {}));
      made = machine;
    }
    for (const auto& [key, value] : c.Settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    std::string word = "/OAD";
    bool watched = false;
    if (!c.Delete) {
      const bool emptyFile = std::string(c.Name) == "empty key file";
      const std::string file = c.Key.empty() && !emptyFile ? mDirectory + "/missing.bin" : KeyFile(c.Key);
      word = "/A:" + file;
      // Where the file system records reads. The key's length is a whole
      // number of pages: the C library reads the last part of a page when
      // it measures a file.
      watched = c.Unread && MarkUnread(file);
    }
    const ChildResult result = Typed({word});
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    if (watched) {
      EXPECT_FALSE(ReadSinceMarked(word.substr(3))) << "the key was read before it was refused";
    }
    EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    EXPECT_EQ(Flash(), mSystem.Data);
    for (const std::string& line : KeyTrace()) {
      EXPECT_EQ(line.rfind("flash ", 0), std::string::npos) << line;
      EXPECT_EQ(line.rfind("oa key notice", 0), std::string::npos) << line;
    }
  }
}

}  // namespace KIV_TEST_FILE
