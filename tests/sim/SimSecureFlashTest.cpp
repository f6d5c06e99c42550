// The simulated firmware's secure flash, keyed strings and Tallow requests,
// driven by the library: the policy of the settings, the image reassembled
// in secure-image.bin, the set method's checks and what it leaves behind,
// and the Tallow answers on port 0xB2.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "../HxprLibPkg/HxprRequestBytes.h"
#include "AcpiTables.h"
#include "FakePlatform.h"
#include "KivHookTables.h"
#include "OptionState.h"
#include "RomRecords.h"
#include "SecureFlashLib.h"
#include "SimHxpr.h"
#include "SimSecureFlash.h"
#include "SmiDataBuffer.h"
#include "TallowRequests.h"
#include "TestSignature.h"
#include "TestFiles.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

// The header length of every signed image built here. It is stored little-endian at bytes 28 and
// 29 and is also where the payload starts, so an image is its payload's size plus 0x40.
constexpr u16 kHeaderLength = 0x40;

// A signed image: the GUID, the header's length at 28, the test signature,
// the payload. Built byte by byte: GCC 12 at -O3 warns falsely on a block
// copy into a vector it cannot prove non-empty.
Bytes SignedImage(const Bytes& payload) {
  // The header is built first and the payload appended behind it, so the header always takes
  // exactly kHeaderLength bytes.
  Bytes image;
  image.reserve(kHeaderLength + payload.size());
  for (u32 i = 0; i < kHeaderLength; i++) {
    u8 byte = 0;
    if (i < sizeof kSignedImageGuid) {
      byte = kSignedImageGuid[i];
    } else if (i == 28 || i == 29) {
      // Bytes 28 and 29 hold the length little-endian: 0x40 >> 0 puts 0x40 at 28, and 0x40 >> 8
      // puts 0x00 at 29.
      byte = static_cast<u8>(kHeaderLength >> (8 * (i - 28)));
    }
    image.push_back(byte);
  }
  for (const u8 byte : payload) {
    image.push_back(byte);
  }
  // The signature is written into the finished image in place. EXPECT is used because a gtest
  // ASSERT cannot be used in a function that returns a value, so a failed signing is recorded and
  // the image is still returned.
  EXPECT_TRUE(WriteTestSignature(image.data(), image.size()));
  return image;
}

// Fixture over the flash machine. StartWith opens a machine with settings and extra configuration
// lines and captures the console; Update plays an update item's note, upload and commit.
class SimSecureFlashTest : public FlashMachineTest {
 protected:
  void TearDown() override {
    FlashMachineTest::TearDown();
    gFakePlatform = nullptr;
  }

  // The settings, then the extra firmware.conf lines; the console goes to
  // mConsole.Output.
  void StartWith(const FirmwareSettings& settings = {}, const std::string& lines = "") {
    // Resetting core state and clearing the console come first so nothing from an earlier start in
    // the same test shows in this one. Several tests here start more than once.
    ResetCoreState();
    mConsole.Output.clear();
    Prepare(Version12Profile(), settings);
    // The extra lines are appended, after a newline, to the firmware.conf that Prepare wrote. This
    // happens before Open, so the machine opens with them in place.
    ASSERT_TRUE(WriteMachineText(Machine, "/firmware.conf", ReadText("/firmware.conf") + "\n" + lines));
    Open();
    gFakePlatform = &mConsole;
    // Printing goes through CapturePrint into mConsole.Output, which tests compare with the
    // firmware's console messages.
    gPrint = CapturePrint;
  }

  // The prefix matches every type whose number starts with 0x7. The secure flash (0x70), keyed
  // string (0x71) and Tallow (0x72) lines all come back, in trace order.
  std::vector<std::string> HxprTrace() const { return TraceSinceOpen("hxpr type 0x7"); }

  // What an update item does with an image: note, upload, commit.
  u8 Update(const Bytes& image, u8 method, std::initializer_list<u32> sections) {
    // Every section is noted with the same method and the image's full size before the upload,
    // which starts at offset 0. 0xEE marks a failed upload and lies outside the commit codes these
    // tests expect (0 to 6).
    for (const u32 section : sections) {
      NoteSecureSection(method, section, "rom.bin", static_cast<u32>(image.size()));
    }
    if (!UploadSecureImage(image.data(), static_cast<u32>(image.size()), 0, nullptr)) {
      return 0xEE;
    }
    return CommitFlashSession();
  }

  FakePlatform mConsole;
};

TEST_F(SimSecureFlashTest, DefaultMachineHasNoSecureFlash) {
  StartWith();
  // Without a secure-flash setting, the policy request is answered with status 0 and the policy
  // does not load.
  EXPECT_FALSE(LoadFlashPolicy());
  EXPECT_EQ(HxprTrace(), (std::vector<std::string>{"hxpr type 0x70 sub 4: status 0x0 (no secure flash)"}));
}

// The library's item as the run registers and executes it, and the core's
// view of the policy through the build's package hooks.
TEST_F(SimSecureFlashTest, LibraryItemLoadsThePolicyForTheRun) {
  const struct {
    FirmwareSettings Settings;
    const char* Line;
    u8 Enabled;
  } cases[] = {{{{"secure-flash", "7 3"}}, "Get Flash Policy from BIOS - Succeed\n", 1},
               {{}, "Get Flash Policy from BIOS - Fail\n", 0}};
  // The setting "7 3" makes the item log success and turn secure flash on. No setting makes it log
  // failure and leave it off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    StartWith(c.Settings);
    ASSERT_EQ(RegisterSecureFlashQueueItem(&gQueueItemList), KIV_SUCCESS);
    // The item is taken from the list's last slot, straight after registering it.
    QueueItem* item = *ListGetAt(&gQueueItemList, ListCount(&gQueueItemList) - 1);
    // The record is packed: its fields are copied out before they are bound.
    const char* const name = item->Name;
    const QueueExecuteFunction execute = item->Execute;
    ASSERT_STREQ(name, "ID_SECURE_FLASH_LIB");
    ASSERT_NE(execute, nullptr);
    // The item's log line is looked for in stderr, captured while the mask is 4. The mask goes
    // back to 1 afterwards so later cases log as before.
    SetLogMask(4);
    const std::string log = CaptureStream(stderr, [&] { EXPECT_EQ(execute(&gQueueItemList, 1), KIV_SUCCESS); });
    SetLogMask(1);
    EXPECT_NE(log.find(c.Line), std::string::npos) << log;
    EXPECT_EQ(IsSecureFlashEnabled(), c.Enabled);
    // Clearing the list makes the next case register into an empty list, whose last slot is again
    // the new item.
    ListClear(&gQueueItemList);
  }
}

TEST_F(SimSecureFlashTest, CapsuleImageUploadedAndLeftPending) {
  StartWith({{"secure-flash", "7 3"}});
  ASSERT_TRUE(LoadFlashPolicy());
  SecureFlashPolicy policy = {};
  ASSERT_TRUE(CopyFlashPolicy(&policy));
  // With policy "7 3", 7 comes back as OtherAreaMethods and 3 as BootBlockMethods.
  EXPECT_EQ(policy.OtherAreaMethods, 7);
  EXPECT_EQ(policy.BootBlockMethods, 3);
  // A payload of 0x8801 - 0x40 bytes makes an image of 0x8801. The trace shows it uploaded as
  // 0x8800 bytes and then 1, and accepted as a capsule with sections 0x3, sections 0 and 1 as
  // bits.
  const Bytes image = SignedImage(PatternBytes(0x8801 - kHeaderLength));
  EXPECT_EQ(Update(image, SECURE_METHOD_CAPSULE, {0, 1}), 0);
  // The reassembled upload, the pending capsule and its description all reflect the same image.
  // The description's size is the full 0x8801, header included.
  EXPECT_EQ(ReadBytes("/secure-image.bin"), image);
  EXPECT_EQ(ReadBytes("/pending-capsule.bin"), image);
  EXPECT_EQ(ReadText("/pending-capsule.txt"), "op-type 2 capsule\nsections 0x3\nsize 0x8801\n");
  EXPECT_EQ(HxprTrace(), (std::vector<std::string>{
                             "hxpr type 0x70 sub 4: status 0x1 (policy other 0x7 boot 0x3)",
                             "hxpr type 0x70 sub 2: status 0x1 (piece 0x0+0x8800, taken)",
                             "hxpr type 0x70 sub 2: status 0x1 (piece 0x8800+0x1, taken)",
                             "hxpr type 0x70 sub 8: status 0x1 (set method op-type 2 sections 0x3 size 0x8801, "
                             "error 0 (pending capsule))",
                         }));
  // An accepted capsule prints nothing.
  EXPECT_EQ(mConsole.Output, "");
}

TEST_F(SimSecureFlashTest, RuntimeUpdateWritesThePayloadOverTheFlash) {
  // Runtime method 4 is allowed for both areas by "4 4". The payload, exactly the flash's size,
  // replaces the flash at once and no capsule is left pending.
  StartWith({{"secure-flash", "4 4"}});
  ASSERT_TRUE(LoadFlashPolicy());
  const Bytes payload = PatternBytes(Flash().size(), 7);
  EXPECT_EQ(Update(SignedImage(payload), SECURE_METHOD_RUNTIME, {0, 1, 2}), 0);
  EXPECT_EQ(Flash(), payload);
  EXPECT_FALSE(Exists("/pending-capsule.bin"));
}

TEST_F(SimSecureFlashTest, SetMethodRefusals) {
  // The good image is a signed 0x100-byte payload, 0x140 bytes in all. The unsigned copy differs
  // only in the first GUID byte.
  const Bytes good = SignedImage(PatternBytes(0x100));
  Bytes unsignedImage = good;
  unsignedImage[0] ^= 1;
  // Each row names a firmware setting and a note the commit should refuse, with its code and
  // console line. In "size of another image" the note says 0x200 while 0x140 bytes were uploaded,
  // hence code 4. Section 0 is checked against the setting's second number and section 2 against
  // its first; with 1 there, method 2 and method 4 are both refused with code 5.
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    Bytes Image;
    u8 Method;
    u32 Section;
    u32 ImageSize;  // 0: the image's
    u8 ErrorCode;
    const char* Message;
  } cases[] = {
      {"refused by the setting",
       {{"secure-flash", "7 7"}, {"secure-flash-set-method", "refuse"}},
       good,
       2,
       1,
       0,
       2,
       " - Secure flash: refused \n"},
      {"refused in the record's terms", {{"secure-flash", "7 7"}, {"hxpr-refuse", "0x70"}}, good, 2, 1, 0, 0xEE, ""},
      {"not signed", {{"secure-flash", "7 7"}}, unsignedImage, 2, 1, 0, 3, " - Secure flash: image not signed \n"},
      {"size of another image",
       {{"secure-flash", "7 7"}},
       good,
       2,
       1,
       0x200,
       4,
       " - Secure flash: ImageSize is not the upload's size 0x140 \n"},
      {"boot block method not allowed",
       {{"secure-flash", "7 1"}},
       good,
       2,
       0,
       0,
       5,
       " - Secure flash: method not allowed \n"},
      {"other areas' method not allowed",
       {{"secure-flash", "1 7"}},
       good,
       4,
       2,
       0,
       5,
       " - Secure flash: method not allowed \n"},
      {"runtime payload not the flash's size",
       {{"secure-flash", "7 7"}},
       good,
       4,
       1,
       0,
       6,
       " - Secure flash: payload is not the flash's size \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith(c.Settings);
    // The policy must load for every row except the one expecting 0xEE. That row's firmware
    // refuses type 0x70, so it refuses the policy request too.
    ASSERT_TRUE(LoadFlashPolicy() || c.ErrorCode == 0xEE);
    NoteSecureSection(c.Method, c.Section, nullptr, c.ImageSize != 0 ? c.ImageSize : static_cast<u32>(c.Image.size()));
    // A refused upload ends the row here: only 0xEE expects it, and there is nothing to commit.
    if (!UploadSecureImage(c.Image.data(), static_cast<u32>(c.Image.size()), 0, nullptr)) {
      EXPECT_EQ(c.ErrorCode, 0xEE);
      continue;
    }
    EXPECT_EQ(CommitFlashSession(), c.ErrorCode);
    EXPECT_EQ(mConsole.Output, c.Message);
    // No row, however it is refused, leaves a capsule pending.
    EXPECT_FALSE(Exists("/pending-capsule.bin"));
  }
}

// An image that carries its signed header inside (the BIOS region of a
// whole-flash file) is its own payload: the capsule is kept and the next
// start writes it; a changed byte breaks its signature.
TEST_F(SimSecureFlashTest, ImageWithItsHeaderInsideIsItsOwnPayload) {
  // The file marker sits at 0x1000 and the signed header 24 bytes into it, at 0x1018. The row
  // flipping kHeaderAt + 40 changes byte 0x1040, inside the header, while 0x20000 lies in the
  // payload.
  constexpr u32 kFileAt = 0x1000;
  constexpr u32 kHeaderAt = kFileAt + 24;
  const struct {
    const char* Name;
    long FlippedByte;  // -1: none
    u8 ErrorCode;
  } cases[] = {{"signed", -1, 0}, {"payload changed", 0x20000, 3}, {"signature changed", kHeaderAt + 40, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith({{"secure-flash", "7 3"}});
    ASSERT_TRUE(LoadFlashPolicy());
    const Bytes before = Flash();
    Bytes image = PatternBytes(before.size(), 7);
    // Byte by byte, as SignedImage builds its header.
    const auto put = [&image](size_t at, const void* bytes, size_t length) {
      for (size_t i = 0; i < length; i++) {
        image[at + i] = static_cast<const u8*>(bytes)[i];
      }
    };
    put(kFileAt, &kEmbeddedHeaderFileGuid, sizeof kEmbeddedHeaderFileGuid);
    put(kHeaderAt, kSignedImageGuid, sizeof kSignedImageGuid);
    // The header length 0x40 is stored as SignedImage stores it: the low byte at 28 and zero at
    // 29. The end GUID follows right after the header, at 0x1058.
    image[kHeaderAt + 28] = kHeaderLength;
    image[kHeaderAt + 29] = 0;
    put(kHeaderAt + kHeaderLength, &kEmbeddedHeaderEndGuid, sizeof kEmbeddedHeaderEndGuid);
    // Signing happens after every marker is in place. Any flip comes after signing, so it breaks
    // the match and the commit answers 3.
    ASSERT_TRUE(WriteEmbeddedTestSignature(image.data(), image.size()));
    if (c.FlippedByte >= 0) {
      image[static_cast<size_t>(c.FlippedByte)] ^= 0x01;
    }
    EXPECT_EQ(Update(image, SECURE_METHOD_CAPSULE, {1}), c.ErrorCode);
    EXPECT_EQ(Exists("/pending-capsule.bin"), c.ErrorCode == 0);
    // The next start runs in every row. With nothing pending, the flash stays as it was.
    SimApplyPendingUpdate();
    Bytes expected = before;
    for (const BlockInfo& row : Version12Profile().Rows) {
      // Only rows of type 1 take the image's bytes, matching the single section noted. A refused
      // image leaves every row as before.
      if (c.ErrorCode == 0 && row.Type == 1) {
        std::copy(image.begin() + row.StAddr, image.begin() + row.StAddr + row.BlockSize,
                  expected.begin() + row.StAddr);
      }
    }
    EXPECT_EQ(Flash(), expected);
  }
}

// The machine's next start: the pending capsule's sections written over
// the flash as the block table lays them out, nothing else touched.
TEST_F(SimSecureFlashTest, NextStartWritesThePendingSections) {
  StartWith({{"secure-flash", "7 3"}});
  ASSERT_TRUE(LoadFlashPolicy());
  const Bytes before = Flash();
  const Bytes payload = PatternBytes(before.size(), 7);
  // Sections 0 and 2 are noted, so the description reads sections 0x5. The size 0x1000040 is the
  // flash-sized payload of 0x1000000 plus the 0x40 header.
  ASSERT_EQ(Update(SignedImage(payload), SECURE_METHOD_CAPSULE, {0, 2}), 0);
  SimApplyPendingUpdate();
  Bytes expected = before;
  for (const BlockInfo& row : Version12Profile().Rows) {
    // Only the rows of the two noted section types are copied from the payload; every other byte
    // keeps its old value.
    if (row.Type == 0 || row.Type == 2) {
      std::copy(payload.begin() + row.StAddr, payload.begin() + row.StAddr + row.BlockSize,
                expected.begin() + row.StAddr);
    }
  }
  EXPECT_EQ(Flash(), expected);
  EXPECT_NE(Flash(), before);
  EXPECT_FALSE(Exists("/pending-capsule.bin"));
  EXPECT_FALSE(Exists("/pending-capsule.txt"));
  // The trace counts rows: 0x40000 bytes in 4 rows and 0x80000 in 8 both make 0x10000 bytes a row.
  EXPECT_EQ(
      TraceSinceOpen("start: "),
      (std::vector<std::string>{"start: pending capsule op-type 2 sections 0x5 size 0x1000040",
                                "start: pending update writes the boot block: 0x40000 bytes in 4 rows",
                                "start: pending update writes the NVRAM: 0x80000 bytes in 8 rows",
                                "start: pending update applied, 0 ROM holes kept", "start: pending update removed"}));
  // Nothing is pending any more: a second start does nothing.
  SimApplyPendingUpdate();
  // Still five lines: the second start found nothing pending and traced nothing.
  EXPECT_EQ(TraceSinceOpen("start: ").size(), 5u);
}

// A damaged pending capsule is refused at the start: the flash stays as it
// was and the pending files go.
TEST_F(SimSecureFlashTest, NextStartRefusesADamagedCapsule) {
  // Each row damages the pending files in one way after a good update. Flipping bit 0x40 of byte
  // 28 turns the header length 0x40 into 0. Flipping bit 0 of byte 29, in an image of 0x10 + 0x40
  // bytes, makes the length 0x140, past the image's 0x50 bytes. Both are answered "image not
  // signed".
  const struct {
    const char* Name;
    u32 PayloadSize;          // 0: the flash's
    long FlippedByte;         // of pending-capsule.bin; -1: none
    u8 Flip;                  // the bits flipped there
    const char* Description;  // replaces pending-capsule.txt; "": kept; null: removed
    const char* Reason;
  } cases[] = {
      {"signature", 0, kHeaderLength + 100, 0x01, "", "signature does not match"},
      {"signature bytes", 0, 40, 0x01, "", "signature does not match"},
      {"GUID", 0, 0, 0x01, "", "image not signed"},
      {"header shorter than the signature", 0, 28, 0x40, "", "image not signed"},
      {"header past the image", 0x10, 29, 0x01, "", "image not signed"},
      {"size other than accepted", 0, -1, 0, "op-type 2 capsule\nsections 0x3\nsize 0x1000041\n",
       "the image is not the size the set method accepted"},
      {"payload of another size", 0x10000, -1, 0, "", "payload is not the flash's size"},
      {"unknown section", 0, -1, 0, "op-type 2 capsule\nsections 0x13\nsize 0x1000040\n", "no section it knows"},
      {"description missing", 0, -1, 0, nullptr, "its files cannot be read"},
      {"description unreadable", 0, -1, 0, "capsule, please\n", "its files cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith({{"secure-flash", "7 3"}});
    ASSERT_TRUE(LoadFlashPolicy());
    const Bytes before = Flash();
    const Bytes image = SignedImage(PatternBytes(c.PayloadSize != 0 ? c.PayloadSize : before.size(), 9));
    ASSERT_EQ(Update(image, SECURE_METHOD_CAPSULE, {0, 1}), 0);
    // Only the pending copy is damaged; the image in hand stays good.
    if (c.FlippedByte >= 0) {
      Bytes pending = image;
      pending[static_cast<size_t>(c.FlippedByte)] ^= c.Flip;
      ASSERT_TRUE(WriteMachineFile(Machine, "/pending-capsule.bin", pending));
    }
    // Null removes the description, an empty string keeps the one Update wrote, and any other text
    // replaces it.
    if (c.Description == nullptr) {
      ASSERT_TRUE(RemoveMachineFile("/pending-capsule.txt"));
    } else if (c.Description[0] != '\0') {
      ASSERT_TRUE(WriteMachineText(Machine, "/pending-capsule.txt", c.Description));
    }
    SimApplyPendingUpdate();
    // Whatever the reason, the flash is untouched and both pending files are removed. The trace
    // names the reason before the removal.
    EXPECT_EQ(Flash(), before);
    EXPECT_FALSE(Exists("/pending-capsule.bin"));
    EXPECT_FALSE(Exists("/pending-capsule.txt"));
    EXPECT_EQ(TraceSinceOpen("start: "),
              (std::vector<std::string>{std::string("start: pending update refused (") + c.Reason + ")",
                                        "start: pending update removed"}));
  }
}

// Pieces the firmware does not take: its busy byte stays set.
TEST_F(SimSecureFlashTest, PiecesChecked) {
  const Bytes piece = PatternBytes(0x100);
  // A DataAddress of 0 lets LoadSecureImagePiece send the piece itself, succeeding only where the
  // line says "taken". Any other address goes into a hand-built request. Offset 0x200 leaves a gap
  // after the first piece's 0x100 bytes, so it is out of range.
  const struct {
    const char* Name;
    u32 Offset;
    u64 DataAddress;  // 0: the buffer's + 45
    const char* Line;
  } cases[] = {
      {"hole before the piece", 0x200, 0, "hxpr type 0x70 sub 2: status 0x1 (piece 0x200+0x100, out of range)"},
      {"data elsewhere", 0, 0x7A000100,
       "hxpr type 0x70 sub 2: status 0x1 (piece 0x0+0x100, data not at the buffer + 45)"},
      {"at the end of the upload", 0x100, 0, "hxpr type 0x70 sub 2: status 0x1 (piece 0x100+0x100, taken)"},
  };
  StartWith({{"secure-flash", "7 7"}});
  // The first piece, 0x100 bytes at offset 0, is taken before the rows. The refused rows add
  // nothing, so the last row still lands at 0x100 and secure-image.bin ends as the piece twice.
  ASSERT_TRUE(LoadSecureImagePiece(piece.data(), 0, 0x100, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.DataAddress == 0) {
      EXPECT_EQ(LoadSecureImagePiece(piece.data(), c.Offset, 0x100, nullptr), strstr(c.Line, "taken") != nullptr);
    } else {
      ASSERT_NE(PrepareSecureFlashRequest(SECURE_FLASH_IMAGE_PIECE), nullptr);
      // The hand-built request carries the other address and has its last field written as 1.
      // After the SMI, the byte at kSecurePieceBusyOffset is still expected to be 1.
      const SecureImagePiece head = {c.DataAddress, c.Offset, 0x100, 1};
      memcpy(gpIntrBuf + kSecureBlockOffset, &head, sizeof head);
      SendSecureFlashSmi();
      EXPECT_EQ(gpIntrBuf[kSecurePieceBusyOffset], 1);
    }
    EXPECT_EQ(HxprTrace().back(), c.Line);
  }
  EXPECT_EQ(ReadBytes("/secure-image.bin"), Cat({piece, piece}));
}

TEST_F(SimSecureFlashTest, KeyedStringsFromTheSettings) {
  // Each keyed-string line is a key, a name and optional data. The name here runs to 16
  // characters, and the data of key 8 is "two words".
  StartWith({}, "keyed-string 6 /MFG\nkeyed-string 8 0123456789ABCDEF two words\n");
  ASSERT_TRUE(LoadKeyedStringTable());
  EXPECT_EQ(KeyedStringCount(), 2u);
  EXPECT_STREQ(FindKeyedName(6), "/MFG");
  EXPECT_STREQ(FindKeyedName(8), "0123456789ABCDEF");
  // Ten bytes are compared, so the data's terminating zero is checked too.
  EXPECT_EQ(memcmp(FindKeyedData(8), "two words\0", 10), 0);
  EXPECT_EQ(HxprTrace().back(), "hxpr type 0x71 sub 0: status 0x1 (2 keyed strings)");

  // A start without keyed strings: the table does not load and the name from the earlier start is
  // no longer found.
  StartWith();
  EXPECT_FALSE(LoadKeyedStringTable());
  EXPECT_EQ(FindKeyedName(6), nullptr);
}

// ---------------------------------------------------------------------------
// Tallow

TEST_F(SimSecureFlashTest, TallowInformationAndActiveAnswers) {
  // The answer buffer is filled with 0x5A first, so bytes the firmware leaves alone show as 0x5A.
  // "refuse" makes ReadTallowInfo return -1 and "unanswered" returns 0; both leave the bytes
  // untouched. The count is read little-endian from bytes 2 and 3, and is 3 with "on".
  const struct {
    const char* Info;
    int Result;
    u8 Enabled;  // byte 1 of the answer; 0x5A: untouched
    u16 Count;   // u16 at 2
  } infos[] = {{"on", 0, 1, 3}, {"off", 0, 0, 0}, {"refuse", -1, 0x5A, 0x5A5A}, {"unanswered", 0, 0x5A, 0x5A5A}};
  for (const auto& c : infos) {
    SCOPED_TRACE(c.Info);
    StartWith({{"tallow-info", c.Info}});
    u8 info[kTallowInfoSize];
    memset(info, 0x5A, sizeof info);
    EXPECT_EQ(ReadTallowInfo(info), c.Result);
    EXPECT_EQ(info[1], c.Enabled);
    EXPECT_EQ(info[2] | info[3] << 8, c.Count);
  }
  const struct {
    const char* Setting;
    bool Active;
  } actives[] = {{"yes", true}, {"no", false}, {"unanswered", false}};
  for (const auto& c : actives) {
    SCOPED_TRACE(c.Setting);
    StartWith({{"tallow-active", c.Setting}});
    EXPECT_EQ(QueryTallowActive(), c.Active);
  }
}

TEST_F(SimSecureFlashTest, TallowPackageUploadedAndApplied) {
  StartWith();
  const Bytes image = SignedImage(PatternBytes(0x300));
  ASSERT_TRUE(LoadTallowImagePiece(image.data(), 0, static_cast<u32>(image.size()), nullptr));
  // A recovery set for the EC section. The description reads sections 0x8, the EC section's bit,
  // and size 0x340, the 0x300 payload plus the 0x40 header.
  FlashSessionBlock block = {};
  block.FlashOpType = SECURE_METHOD_RECOVERY;
  block.ROMSection = 1u << SECURE_SECTION_EC;
  block.ImageSize = static_cast<u32>(image.size());
  EXPECT_EQ(SetTallowMethod(&block), 0);
  EXPECT_EQ(ReadBytes("/pending-capsule.bin"), image);
  EXPECT_EQ(ReadText("/pending-capsule.txt"), "op-type 1 recovery\nsections 0x8\nsize 0x340\n");
}

// On a machine whose FADT names port 0x66, the Tallow requests still go to
// 0xB2; one that reached the firmware through 0x66 would not be answered.
TEST_F(SimSecureFlashTest, TallowRequestsGoToPort0xB2) {
  Prepare(Version12Profile(), {{"tallow-active", "yes"}});
  // The FADT naming port 0x66 is written before Open, so the machine opens with gSmiPort at 0x66.
  ASSERT_TRUE(WriteMachineFile(Machine, "/sys/firmware/acpi/tables/FACP", BuildFadt(0x66)));
  Open();
  ASSERT_EQ(gSmiPort, 0x66);
  u8 info[kTallowInfoSize] = {};
  (void)ReadTallowInfo(info);
  (void)QueryTallowActive();
  // There are two writes of 0x26 to port 0xB2, one for each request, and none through 0x66.
  EXPECT_EQ(TraceSinceOpen("out port=0xb2 width=1 value=0x26").size(), 2u);
  EXPECT_TRUE(TraceSinceOpen("smi port=0x66 value=0x26").empty());

  // A Tallow request prepared by hand and triggered on HXPR_SWSMI_PORT reaches the firmware
  // through 0x66 here, as its trace line says. The firmware answers status 0 and leaves the answer
  // byte 0.
  ASSERT_NE(PrepareTallowRequest(TALLOW_ACTIVE_QUERY), nullptr);
  (void)TriggerSmi(HXPR_SWSMI_PORT);
  EXPECT_EQ(HxprTrace().back(), "hxpr type 0x72 sub 128: status 0x0 (Tallow request on port 0x66, not 0xb2)");
  EXPECT_EQ(gpIntrBuf[kSecureAnswerOffset], 0);
}

// Each row is read into a fresh settings record, so an earlier row cannot affect a later one. Near
// misses stand beside the accepted forms. For secure-flash these are one number, a word other than
// "off", or 8 as the first number. For keyed-string they are a key without a name, a key that is
// not a number, or a 17-character name where 16 are taken.
TEST_F(SimSecureFlashTest, SettingsRead) {
  const struct {
    const char* Key;
    const char* Value;
    bool Taken;
  } cases[] = {
      {"secure-flash", "7 3", true},
      {"secure-flash", "0x4 0x1", true},
      {"secure-flash", "off", true},
      {"secure-flash", "8 1", false},
      {"secure-flash", "7", false},
      {"secure-flash", "on", false},
      {"secure-flash-set-method", "refuse", true},
      {"secure-flash-set-method", "accept", true},
      {"secure-flash-set-method", "no", false},
      {"keyed-string", "6 /MFG", true},
      {"keyed-string", "6 /MFG some data", true},
      {"keyed-string", "6", false},
      {"keyed-string", "x /MFG", false},
      {"keyed-string", "6 0123456789ABCDEFG", false},
      {"tallow-info", "on", true},
      {"tallow-info", "refuse", true},
      {"tallow-info", "maybe", false},
      {"tallow-active", "yes", true},
      {"tallow-active", "unanswered", true},
      {"tallow-active", "1", false},
  };
  for (const auto& c : cases) {
    SimHxprSettings settings;
    EXPECT_EQ(SimReadHxprSetting(c.Key, c.Value, &settings), c.Taken) << c.Key << " " << c.Value;
  }
}

}  // namespace
