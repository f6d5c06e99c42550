// The secure-flash library and the Tallow requests on the fake platform: the
// bytes of every request, the upload in pieces, the one commit of a run, the
// set method's waits, the keyed string table and the firmware's answers
// that do not fit.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <tuple>
#include <vector>

#include "HxprFakeFirmware.h"
#include "HxprRequestBytes.h"
#include "KivHookTables.h"
#include "SecureFlashLib.h"
#include "SmiDataBuffer.h"
#include "TestFiles.h"
#include "TallowRequests.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

// Tests drive the secure-flash and Tallow library calls against a fake platform whose firmware
// hook, AnswerSecure, stands in for the BIOS. It reads the request type and sub-function from the
// shared SMI buffer, reassembles uploaded pieces into a staging vector and writes back whatever
// answer the test stored in the global SecureFirmware. SetUp points gSecure at the fixture's
// mSecure and installs the hook, and TearDown clears the pointer. Tests then check results, logged
// and printed text, SMI ports and values, and the order of "smi" and "sleep" events. Library state
// that lasts a run is cleared with ResetSecureFlashState between loop cases.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A substring test, so log checks can skip the prefix that comes before each "]".
bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// A firmware that takes secure-flash and Tallow requests: it reassembles
// the pieces and answers as a test sets it.
struct SecureFirmware {
  // When false, the policy block is left as the library sent it, and the policy is not loaded.
  bool AnswerPolicy = true;
  // When false, 1 goes into the piece's busy byte, which ends the upload after that piece.
  bool TakePieces = true;
  u8 ErrorCode = 0;                         // the set method's answer
  u8 TallowAnswer = 1;                      // the answer byte of the Tallow requests
  // Every image piece in arrival order, compared whole against each case's expected split.
  std::vector<std::pair<u32, u32>> Pieces;  // offset, length
  // Grows to the furthest offset plus length seen, so bytes before an upload's start offset stay
  // zero.
  Bytes Staged;
};
// The hook is a plain function pointer and cannot capture, so the fixture's state is reached
// through this global.
SecureFirmware* gSecure = nullptr;

// Requests of any other type return before the "smi" event is pushed, so Events only records
// secure-flash and Tallow requests.
void AnswerSecure(u8* buffer) {
  const u8 type = buffer[kHxprRecordOffset];
  if (type != HXPR_TYPE_SECURE_FLASH && type != HXPR_TYPE_TALLOW) {
    return;
  }
  // Pushed before answering, so the set-method test can see sleeps on either side of it.
  gFakePlatform->Events.push_back("smi");
  const u8 sub = buffer[kHxprRecordDataOffset];
  // Tallow image pieces and set methods skip this branch and are handled below by the secure-flash
  // branches, whose sub-function codes they share (2 and 8 in the request cases).
  if (type == HXPR_TYPE_TALLOW && sub != TALLOW_IMAGE_PIECE && sub != TALLOW_SET_METHOD) {
    buffer[kSecureAnswerOffset] = gSecure->TallowAnswer;
    if (gSecure->TallowAnswer == kTallowAnswered) {
      // Only the information and exchange requests carry a block to rewrite; the active query gets
      // just the answer byte.
      const u32 length = sub == TALLOW_READ_INFO ? kTallowInfoSize : sub == TALLOW_EXCHANGE ? kTallowExchangeSize : 0;
      for (u32 i = 0; i < length; i++) {
        // Each byte becomes its complement plus its index, so an answered copy differs from the
        // caller's untouched buffer. For example, 0x5A at index 35 becomes 0xA5 + 35 = 0xC8.
        buffer[kSecureBlockOffset + i] = static_cast<u8>(~buffer[kSecureBlockOffset + i] + i);
      }
    }
    return;
  }
  // The key bytes run 0xC0 + i and wrap through the u8 cast, so the last of 256 is 0xBF.
  if (sub == SECURE_FLASH_POLICY && gSecure->AnswerPolicy) {
    SecureFlashPolicy policy = {};
    policy.OtherAreaMethods = 0x06;
    policy.BootBlockMethods = 0x02;
    for (u32 i = 0; i < sizeof policy.Key; i++) {
      policy.Key[i] = static_cast<u8>(0xC0 + i);
    }
    memcpy(buffer + kSecureBlockOffset, &policy, sizeof policy);
  } else if (sub == SECURE_FLASH_IMAGE_PIECE) {
    // Copied out into a local rather than read in place from the byte buffer.
    SecureImagePiece piece;
    memcpy(&piece, buffer + kSecureBlockOffset, sizeof piece);
    const u32 offset = piece.Offset;
    const u32 length = piece.Length;
    gSecure->Pieces.emplace_back(offset, length);
    // Offset plus length is summed in 64 bits, so it cannot wrap before the resize.
    if (gSecure->Staged.size() < u64{offset} + length) {
      gSecure->Staged.resize(u64{offset} + length);
    }
    memcpy(gSecure->Staged.data() + offset, buffer + kSecurePieceDataOffset, length);
    // 0 tells the library the piece was taken.
    buffer[kSecurePieceBusyOffset] = gSecure->TakePieces ? 0 : 1;
  } else if (sub == SECURE_FLASH_SET_METHOD) {
    // Both secure-flash and Tallow set-method requests get this error code.
    buffer[kSessionErrorCodeOffset] = gSecure->ErrorCode;
  }
}

// Adding i / 251 to i * 13 keeps the pattern from repeating every 256 bytes, so a piece staged at
// the wrong offset shows up as a mismatch.
Bytes PatternImage(size_t size) {
  Bytes image(size);
  for (size_t i = 0; i < size; i++) {
    image[i] = static_cast<u8>(i * 13 + i / 251);
  }
  return image;
}

// Each progress callback's total, done and active values, kept global for the plain callback and
// cleared in SetUp.
std::vector<std::tuple<u32, u32, u32>> mProgress;
void RecordProgress(u32 total, u32 done, u32 active) { mProgress.emplace_back(total, done, active); }

class SecureFlashTest : public HxprFakeTest {
 protected:
  // The base setup runs first, and the hook and print capture go on top of it.
  void SetUp() override {
    HxprFakeTest::SetUp();
    gSecure = &mSecure;
    mFirmware.Answer = AnswerSecure;
    gPrint = CapturePrint;
    mProgress.clear();
  }
  // gSecure is cleared before the base teardown, so a late answer meets null rather than a
  // destroyed mSecure.
  void TearDown() override {
    gSecure = nullptr;
    HxprFakeTest::TearDown();
  }

  size_t Sent(u8 type) const { return RequestsOf(type).size(); }

  // The level-4 log of what runs, as text (the log goes to standard error).
  template <typename Action>
  std::string LogOf(Action action) {
    // Level 4 is on only while the action runs, and the mask returns to 1 afterwards.
    SetLogMask(4);
    const std::string text = CaptureStream(stderr, action);
    SetLogMask(1);
    return text;
  }

  SecureFirmware mSecure;
};

// ---------------------------------------------------------------------------
// Requests byte for byte

const Bytes kSecureHead = {0x70, 1, 2, 0};
// Each expected header holds the request type, two fields and then a zero; the sub-function and
// end mark follow it in each case.
const Bytes kTallowHead = {0x72, 1, 2, 0};
// The piece header at offset 28 takes 17 bytes, so data starts at 28 + 17 = 45. Its first field is
// the physical address of that byte, followed by 0, the offset 0x10 and the length 3.
const Bytes kPieceHead = Cat({Le32(kBufferPhysical + 45), Le32(0), Le32(0x10), Le32(3), {1}});

FlashSessionBlock SampleBlock() {
  FlashSessionBlock block = {};
  block.FlashOpType = SECURE_METHOD_CAPSULE;
  block.ROMSection = 0x0B;
  memcpy(block.FwImage, "rom.bin", 7);
  block.ImageSize = 0x1234;
  return block;
}
// The expected wire form of SampleBlock: op type 2, section 0x0B as 32 bits, the name padded with
// 9 zeros to 16 bytes, then the size 0x1234.
const Bytes kSampleBlockSent =
    Cat({{2}, Le32(0x0B), Text("rom.bin"), Bytes(9, 0), Le32(0x1234), Le32(0), {1}, Le32(0)});

// Each case names an action and the request type, then lists spans of expected bytes at buffer
// offsets; the header and sub-function sit at offset 18.
const HxprRequestCase kRequestCases[] = {
    {"secure flash, policy",
     [](FakePlatform&) {
       SecureFlashPolicy policy;
       (void)GetFlashPolicy(&policy);
     },
     0x70,
     0x40,
     28,
     {{18, Cat({kSecureHead, {4, 0}, kEndMark})}, {28, Bytes(258, 0)}, {286, {1}}}},
    {"secure flash, image piece",
     [](FakePlatform&) {
       const u8 piece[] = {'a', 'b', 'c'};
       (void)LoadSecureImagePiece(piece, 0x10, 3, nullptr);
     },
     0x70,
     0x40,
     28,
     {{18, Cat({kSecureHead, {2, 0}, kEndMark})}, {28, kPieceHead}, {45, Cat({Text("abc"), {0}})}}},
    {"secure flash, set method",
     [](FakePlatform&) {
       FlashSessionBlock block = SampleBlock();
       (void)SetFlashMethod(&block);
     },
     0x70,
     0x40,
     28,
     {{18, Cat({kSecureHead, {8, 0}, kEndMark})}, {28, Cat({kSampleBlockSent, {0}})}}},
    {"keyed string table",
     [](FakePlatform&) { (void)LoadKeyedStringTable(); },
     0x71,
     0x100,
     39,
     {{18, {0x71, 1, 13, 0}}, {22, Bytes(13, 0)}, {35, kEndMark}}},
    {"Tallow, information",
     [](FakePlatform&) {
       u8 info[kTallowInfoSize];
       (void)ReadTallowInfo(info);
     },
     0x72,
     0x400000,
     1064,
     {{18, Cat({kTallowHead, {1, 0}, kEndMark})}, {28, Bytes(1036, 0)}}},
    {"Tallow, image piece",
     [](FakePlatform&) {
       const u8 piece[] = {'a', 'b', 'c'};
       (void)LoadTallowImagePiece(piece, 0x10, 3, nullptr);
     },
     0x72,
     0x400000,
     28,
     {{18, Cat({kTallowHead, {2, 0}, kEndMark})}, {28, kPieceHead}, {45, Text("abc")}}},
    {"Tallow, set method",
     [](FakePlatform&) {
       FlashSessionBlock block = SampleBlock();
       (void)SetTallowMethod(&block);
     },
     0x72,
     0x400000,
     28,
     {{18, Cat({kTallowHead, {8, 0}, kEndMark})}, {28, kSampleBlockSent}}},
    {"Tallow, record exchange",
     [](FakePlatform&) {
       u8 record[kTallowExchangeSize];
       for (u32 i = 0; i < sizeof record; i++) {
         record[i] = static_cast<u8>(i + 1);
       }
       (void)ExchangeTallowRecord(record);
     },
     0x72,
     0x400000,
     64,
     {{18, Cat({kTallowHead, {0x10, 0}, kEndMark})}, {28, Cat({{1, 2, 3, 4}, Bytes{5, 6, 7, 8}})}, {63, {36, 0}}}},
    {"Tallow, active query",
     [](FakePlatform&) { (void)QueryTallowActive(); },
     0x72,
     0x400000,
     28,
     {{18, Cat({kTallowHead, {0x80, 0}, kEndMark})}, {28, Bytes(64, 0)}}},
};

// ExpectRequests runs every case and compares the listed spans of the buffer as it was sent.
TEST_F(SecureFlashTest, RequestsByteForByte) {
  // The firmware leaves them as they came.
  mFirmware.Answer = nullptr;
  ExpectRequests(kRequestCases);
}

// ---------------------------------------------------------------------------
// The policy and the library item

TEST_F(SecureFlashTest, PolicyLoadedOnlyWhenTheFirmwareClearsBusy) {
  // GetFlashPolicyFromBios returns success either way; only the log line and the loaded flag tell
  // the outcome.
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    // A loaded policy lasts the whole run, so it is reset before each pass.
    ResetSecureFlashState();
    mSecure.AnswerPolicy = answer;
    const std::string log = LogOf([] { EXPECT_EQ(GetFlashPolicyFromBios(nullptr, 0), KIV_SUCCESS); });
    EXPECT_TRUE(Has(log, "] Get Flash Policy from BIOS...\n"));
    EXPECT_TRUE(Has(log, std::string("] Get Flash Policy from BIOS - ") + (answer ? "Succeed" : "Fail"))) << log;
    EXPECT_EQ(IsFlashPolicyLoaded(), answer);
    SecureFlashPolicy policy = {};
    EXPECT_EQ(CopyFlashPolicy(&policy), answer);
    EXPECT_EQ(GetFlashPolicyKey() != nullptr, answer);
    if (answer) {
      EXPECT_EQ(policy.OtherAreaMethods, 0x06);
      EXPECT_EQ(policy.BootBlockMethods, 0x02);
      // Checks that the whole 256-byte key was copied, down to its wrapped last byte.
      EXPECT_EQ(GetFlashPolicyKey()[255], static_cast<u8>(0xC0 + 255));
      EXPECT_EQ(GetFlashOpType(), kFlashOpTypeNone);
    }
  }
}

// Registering the queue item resets the loaded flag set by LoadFlashPolicy.
TEST_F(SecureFlashTest, RegistrationClearsTheFlags) {
  ASSERT_TRUE(LoadFlashPolicy());
  ASSERT_TRUE(IsFlashPolicyLoaded());
  ASSERT_EQ(RegisterSecureFlashQueueItem(&gQueueItemList), KIV_SUCCESS);
  EXPECT_FALSE(IsFlashPolicyLoaded());
}

// With no SMI buffer, each entry point returns its own failure value (nullptr, false, -1, 0xFF or
// 0) and no SMI is triggered.
TEST_F(SecureFlashTest, WithoutABufferNothingIsSent) {
  FreeSmiBuffer();
  ResetSmiDataBuffer();
  SecureFlashPolicy policy;
  FlashSessionBlock block = SampleBlock();
  u8 info[kTallowInfoSize] = {};
  const u8 piece[4] = {};
  EXPECT_EQ(PrepareSecureFlashRequest(SECURE_FLASH_POLICY), nullptr);
  EXPECT_EQ(PrepareTallowRequest(TALLOW_ACTIVE_QUERY), nullptr);
  EXPECT_FALSE(GetFlashPolicy(&policy));
  EXPECT_FALSE(LoadSecureImagePiece(piece, 0, sizeof piece, nullptr));
  EXPECT_EQ(SetFlashMethod(&block), -1);
  EXPECT_EQ(CommitFlashSession(), 0xFF);
  EXPECT_EQ(SetTallowMethod(&block), -1);
  EXPECT_FALSE(QueryTallowActive());
  EXPECT_EQ(ReadTallowInfo(info), 0);
  EXPECT_TRUE(mPlatform.SmiValues.empty());
}

// A message that runs to the buffer's end without a terminator is read up
// to there and no further.
TEST_F(SecureFlashTest, UnterminatedMessageAtTheBuffersEnd) {
  mSecure.AnswerPolicy = false;
  // The five characters fill the buffer's last five bytes exactly, leaving no room for a
  // terminator.
  mFirmware.Answer = [](u8* buffer) { SetMessageIn(buffer, static_cast<u16>(SmiBufferSize - 5), "busy!", false); };
  SecureFlashPolicy policy;
  EXPECT_FALSE(GetFlashPolicy(&policy));
  EXPECT_EQ(mPlatform.Output, " - busy! \n");
}

// ---------------------------------------------------------------------------
// The run's block

TEST_F(SecureFlashTest, LowestMethodWinsAndSectionsAddUp) {
  // Sections 0, 1 and 3 become bits 1 + 2 + 8 = 0x0B. Recovery is chosen over runtime and capsule,
  // and the size stays 0x100.
  ASSERT_TRUE(LoadFlashPolicy());
  const struct {
    u8 Method;
    u32 Section;
  } notes[] = {{SECURE_METHOD_RUNTIME, 0}, {SECURE_METHOD_RECOVERY, 1}, {SECURE_METHOD_CAPSULE, 3}};
  for (const auto& note : notes) {
    NoteSecureSection(note.Method, note.Section, nullptr, 0x100);
  }
  EXPECT_EQ(GetFlashOpType(), SECURE_METHOD_RECOVERY);
  EXPECT_EQ(u32{GetFlashSessionBlock().ROMSection}, 0x0Bu);
  EXPECT_EQ(u32{GetFlashSessionBlock().ImageSize}, 0x100u);
}

// A short name is zero-padded even after a 16-byte earlier name; a long name is cut to 16 bytes
// with no terminator.
TEST_F(SecureFlashTest, RomFileNameKeepsItsFirst16Bytes) {
  const struct {
    const char* Name;
    Bytes FwImage;
  } cases[] = {{"bios.rom", Cat({Text("bios.rom"), Bytes(8, 0)})},
               {"a-very-long-rom-file-name.bin", Text("a-very-long-rom-")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetSecureFlashState();
    NoteSecureSection(SECURE_METHOD_CAPSULE, 1, "previous-name-xx", 1);
    NoteSecureSection(SECURE_METHOD_CAPSULE, 1, c.Name, 0x800000);
    const FlashSessionBlock& block = GetFlashSessionBlock();
    EXPECT_EQ(Bytes(block.FwImage, block.FwImage + sizeof block.FwImage), c.FwImage);
  }
}

// ---------------------------------------------------------------------------
// Upload

TEST_F(SecureFlashTest, ImageGoesUpInPiecesOf0x8800) {
  const struct {
    const char* Name;
    u32 Size;
    u32 Start;
    std::vector<std::pair<u32, u32>> Pieces;
  } cases[] = {
      {"one byte past a piece", 0x8801, 0, {{0, 0x8800}, {0x8800, 1}}},
      {"two whole pieces, no remainder", 2 * 0x8800, 0, {{0, 0x8800}, {0x8800, 0x8800}}},
      {"shorter than a piece", 0x100, 0, {{0, 0x100}}},
      {"from a start offset", 0x8801, 0x1000, {{0x1000, 0x8800}, {0x9800, 1}}},
  };
  // Each piece adds one (size, offset, 1) progress entry, and a final (0, 0, 0) closes the upload.
  // For example, 0x8801 bytes from 0x1000 go up as 0x8800 at 0x1000 and then 1 at 0x9800.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetSecureFlashState();
    mSecure.Pieces.clear();
    mSecure.Staged.clear();
    mProgress.clear();
    const Bytes image = PatternImage(c.Size);
    EXPECT_TRUE(UploadSecureImage(image.data(), c.Size, c.Start, RecordProgress));
    EXPECT_EQ(mSecure.Pieces, c.Pieces);
    // Staged is compared only from the start offset, since the bytes before it are zero padding.
    EXPECT_EQ(Bytes(mSecure.Staged.begin() + c.Start, mSecure.Staged.end()), image);
    std::vector<std::tuple<u32, u32, u32>> progress;
    for (const auto& [offset, length] : c.Pieces) {
      progress.emplace_back(c.Size, offset, 1);
    }
    progress.emplace_back(0, 0, 0);
    EXPECT_EQ(mProgress, progress);
  }
}

// The refused first piece ends that upload. The retry sends both pieces (3 in all), and once it
// succeeds, later uploads in the run send nothing.
TEST_F(SecureFlashTest, OneUploadPerRunAndAPieceNotTakenEndsIt) {
  const Bytes image = PatternImage(0x8801);
  mSecure.TakePieces = false;
  EXPECT_FALSE(UploadSecureImage(image.data(), 0x8801, 0, nullptr));
  EXPECT_EQ(mSecure.Pieces.size(), 1u);
  mSecure.TakePieces = true;
  EXPECT_TRUE(UploadSecureImage(image.data(), 0x8801, 0, nullptr));
  EXPECT_EQ(mSecure.Pieces.size(), 3u);
  // Uploaded: the next item's upload sends nothing.
  EXPECT_TRUE(UploadSecureImage(image.data(), 0x8801, 0, nullptr));
  EXPECT_EQ(mSecure.Pieces.size(), 3u);
}

// Sizes are checked in 64 bits before anything is copied or sent.
TEST_F(SecureFlashTest, PiecesAndImagesBeyondWhatFitsAreNotSent) {
  const Bytes piece(0x11000);
  // 0xFFFFFF80 + 0x100 passes 2^32, so the image is refused before any piece goes out.
  EXPECT_FALSE(UploadSecureImage(piece.data(), 0x100, 0xFFFFFF80u, nullptr));
  EXPECT_FALSE(LoadSecureImagePiece(piece.data(), 0xFFFFFFF0u, 0x20, nullptr));
  EXPECT_FALSE(LoadTallowImagePiece(piece.data(), 0xFFFFFFF0u, 0x20, nullptr));
  // The buffer holds 0x11000 - 45 bytes of a piece.
  EXPECT_FALSE(LoadSecureImagePiece(piece.data(), 0, SmiBufferSize - 44, nullptr));
  EXPECT_TRUE(mPlatform.SmiValues.empty());
  // Piece data starts at buffer byte 45, so SmiBufferSize - 45 is the largest piece. Its single
  // progress entry has done equal to total.
  EXPECT_TRUE(LoadSecureImagePiece(piece.data(), 0, SmiBufferSize - 45, RecordProgress));
  EXPECT_EQ(mProgress, (std::vector<std::tuple<u32, u32, u32>>{{SmiBufferSize - 45, SmiBufferSize - 45, 1}}));
}

// ---------------------------------------------------------------------------
// Commit

TEST_F(SecureFlashTest, OneAcceptedCommitPerRun) {
  const struct {
    const char* Name;
    u8 ErrorCode;
    size_t SecondSends;
  } cases[] = {{"accepted", 0, 0}, {"refused", 2, 1}};
  // An accepted commit (error 0) is remembered, so the second call sends nothing; a refused one
  // (2) sends again. The two requests per pass are the policy and the set method.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetSecureFlashState();
    mFirmware.Requests.clear();
    mSecure.ErrorCode = c.ErrorCode;
    ASSERT_TRUE(LoadFlashPolicy());
    NoteSecureSection(SECURE_METHOD_CAPSULE, 1, "rom.bin", 0x1000);
    EXPECT_EQ(CommitFlashSession(), c.ErrorCode);
    EXPECT_EQ(Sent(HXPR_TYPE_SECURE_FLASH), 2u);
    const Bytes sent = RequestsOf(HXPR_TYPE_SECURE_FLASH).back();
    // Section 1 is sent as bit 1, so 2 follows op type 2.
    EXPECT_EQ(Slice(sent, 28, 5), Cat({{2}, Le32(2)}));
    EXPECT_EQ(GetFlashSessionBlock().ErrorCode, c.ErrorCode);
    EXPECT_EQ(CommitFlashSession(), c.ErrorCode);
    EXPECT_EQ(Sent(HXPR_TYPE_SECURE_FLASH), 2u + c.SecondSends);
  }
}

// The waits come in units of 10 ms; only a wait before makes the lines.
TEST_F(SecureFlashTest, SetMethodWaitsAroundTheSmi) {
  const struct {
    u32 Before;
    u32 After;
    std::vector<std::string> Events;
    std::string Printed;
  } cases[] = {
      {0, 5, {"smi", "sleep 50"}, ""},
      {0, 0, {"smi"}, ""},
      {3,
       0,
       {"sleep 30", "smi"},
       "[EGM_SFMDT] Secure Flash SetMethod SMI Before Delay Time:3...\n"
       "[EGM_SFMDT] Secure Flash SetMethod SMI After Delay Time:0...\n"},
      {2,
       7,
       {"sleep 20", "smi", "sleep 70"},
       "[EGM_SFMDT] Secure Flash SetMethod SMI Before Delay Time:2...\n"
       "[EGM_SFMDT] Secure Flash SetMethod SMI After Delay Time:7...\n"},
  };
  // Each unit of delay is 10 ms of sleep; the two printed lines appear only when the before-delay
  // is non-zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Before << "/" << c.After);
    SetSfmdtBeforeDelay(c.Before);
    SetSfmdtAfterDelay(c.After);
    mPlatform.Events.clear();
    mPlatform.Output.clear();
    FlashSessionBlock block = SampleBlock();
    EXPECT_EQ(SetFlashMethod(&block), 0);
    EXPECT_EQ(mPlatform.Events, c.Events);
    EXPECT_EQ(mPlatform.Output, c.Printed);
  }
}

// ---------------------------------------------------------------------------
// Signed images

TEST_F(SecureFlashTest, PayloadOfASignedImage) {
  // The signed-image GUID goes at the start, with a 16-bit payload offset at byte 28.
  auto signedImage = [](u16 payload, size_t size) {
    Bytes image = PatternImage(size);
    memcpy(image.data(), kSignedImageGuid, sizeof kSignedImageGuid);
    memcpy(image.data() + 28, &payload, sizeof payload);
    return image;
  };
  Bytes unsignedImage = signedImage(0x40, 0x100);
  // Flipping a bit in byte 15 spoils the GUID.
  unsignedImage[15] ^= 1;
  const struct {
    const char* Name;
    Bytes Image;
    long Payload;  // -1: none
  } cases[] = {
      {"signed", signedImage(0x40, 0x100), 0x40},
      {"payload of one byte", signedImage(0xFF, 0x100), 0xFF},
      {"not signed", unsignedImage, -1},
      {"payload offset at the end", signedImage(0x100, 0x100), -1},
      {"header length short of its own fields", signedImage(29, 0x100), -1},
      {"header length just past its own fields", signedImage(30, 0x100), 30},
      {"too short for the offset field", Slice(signedImage(0x10, 0x100), 0, 29), -1},
      {"empty", {}, -1},
  };
  // The offset must lie below the image size and at or past 30, where the header's fields end (28
  // + 2). An image of 29 bytes cannot hold the field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const u8* payload = FindSignedImagePayload(c.Image.data(), static_cast<u32>(c.Image.size()));
    EXPECT_EQ(payload == nullptr ? -1 : payload - c.Image.data(), c.Payload);
  }
}

// ---------------------------------------------------------------------------
// Keyed string table

void PutRow(u8* buffer, u32 at, u8 key, const std::string& name, u8 data) {
  // Key, 16-byte Name and 256-byte Data make the 273-byte row used for spacing below.
  OptionNameEntry row = {};
  row.Key = key;
  memcpy(row.Name, name.data(), name.size());
  memset(row.Data, data, sizeof row.Data);
  memcpy(buffer + at, &row, sizeof row);
}

void AnswerTable(u8* buffer, u8 status, u8 entriesOffset, u16 count) {
  KeyedStringAnswer answer = {};
  answer.Status = status;
  answer.EntriesOffset = entriesOffset;
  answer.Count = count;
  PutRecordIn(buffer, answer);
}

TEST_F(SecureFlashTest, KeyedStringTableRowsAndNames) {
  // Record data begins at 22, so EntriesOffset 17 puts the first row at 39. Two rows share key 6,
  // and the lookup returns the first, "/MFG".
  mFirmware.Answer = [](u8* buffer) {
    AnswerTable(buffer, kKeyedTablePresent, 17, 3);
    PutRow(buffer, 39, 6, "/MFG", 0x11);
    PutRow(buffer, 39 + 273, 8, "0123456789ABCDEF", 0x22);  // no terminator in its field
    PutRow(buffer, 39 + 2 * 273, 6, "/second", 0x33);
  };
  ASSERT_TRUE(LoadKeyedStringTable());
  EXPECT_EQ(KeyedStringCount(), 3u);
  ASSERT_NE(FindKeyedName(6), nullptr);
  EXPECT_STREQ(FindKeyedName(6), "/MFG");
  EXPECT_EQ(FindKeyedData(6)[255], 0x11);
  ASSERT_NE(FindKeyedName(8), nullptr);
  // A 16-character name with no terminator in its field still reads back as all 16 characters.
  EXPECT_EQ(std::string(FindKeyedName(8)), "0123456789ABCDEF");
  EXPECT_EQ(FindKeyedData(8)[0], 0x22);
  EXPECT_EQ(FindKeyedName(7), nullptr);
  EXPECT_EQ(FindKeyedData(7), nullptr);
  FreeKeyedStringTable();
  EXPECT_EQ(FindKeyedName(6), nullptr);
  EXPECT_EQ(KeyedStringCount(), 0u);
}

// Count x 273 from EntriesOffset is taken only as far as the buffer reaches.
TEST_F(SecureFlashTest, KeyedRowsBeyondTheBufferAreNotTaken) {
  // Static so the captureless lambda can read it. It counts the whole rows that fit after byte 22
  // + 255.
  static u32 fit;
  fit = (SmiBufferSize - 22 - 255) / 273;
  mFirmware.Answer = [](u8* buffer) {
    // Count claims 0xFFFF rows, but only the rows that fit are loaded.
    AnswerTable(buffer, kKeyedTablePresent, 255, 0xFFFF);
    for (u32 i = 0; i < fit; i++) {
      PutRow(buffer, 22 + 255 + i * 273, static_cast<u8>(i), "row", static_cast<u8>(i));
    }
  };
  ASSERT_TRUE(LoadKeyedStringTable());
  EXPECT_EQ(KeyedStringCount(), fit);
  ASSERT_NE(FindKeyedData(static_cast<u8>(fit - 1)), nullptr);
  EXPECT_EQ(FindKeyedData(static_cast<u8>(fit - 1))[0], static_cast<u8>(fit - 1));
  EXPECT_EQ(FindKeyedName(static_cast<u8>(fit)), nullptr);
}

TEST_F(SecureFlashTest, KeyedTableAbsent) {
  // Both 0 and 2 count as absent, leaving no rows.
  for (const u8 status : {u8{0}, u8{2}}) {
    SCOPED_TRACE(static_cast<int>(status));
    static u8 answered;
    answered = status;
    mFirmware.Answer = [](u8* buffer) {
      AnswerTable(buffer, answered, 17, 1);
      PutRow(buffer, 39, 6, "/MFG", 0);
    };
    EXPECT_FALSE(LoadKeyedStringTable());
    EXPECT_EQ(FindKeyedName(6), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Tallow

TEST_F(SecureFlashTest, TallowRequestsGoToPort0xB2WhateverTheSmiPort) {
  // The secure-flash port is set to 0x66 to show that the five Tallow requests still go to 0xB2
  // with value 0x26.
  gSmiPort = 0x66;
  u8 info[kTallowInfoSize];
  u8 record[kTallowExchangeSize] = {};
  FlashSessionBlock block = SampleBlock();
  const u8 piece[] = {1, 2, 3};
  (void)ReadTallowInfo(info);
  (void)ExchangeTallowRecord(record);
  (void)QueryTallowActive();
  EXPECT_EQ(SetTallowMethod(&block), 0);
  EXPECT_TRUE(LoadTallowImagePiece(piece, 0, sizeof piece, nullptr));
  EXPECT_EQ(mPlatform.SmiPorts, std::vector<u16>(5, 0xB2));
  EXPECT_EQ(mPlatform.SmiValues, Bytes(5, 0x26));
  // The secure-flash requests go to the machine's port.
  SecureFlashPolicy policy;
  ASSERT_TRUE(GetFlashPolicy(&policy));
  EXPECT_EQ(mPlatform.SmiPorts.back(), 0x66);
}

TEST_F(SecureFlashTest, TallowAnswers) {
  const struct {
    u8 Answer;
    int Result;  // of ReadTallowInfo and ExchangeTallowRecord
    bool Copied;
    bool Active;
  } cases[] = {{1, 0, true, true}, {2, -1, false, false}, {0, 0, false, false}, {3, 0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Answer));
    mSecure.TallowAnswer = c.Answer;
    u8 info[kTallowInfoSize];
    memset(info, 0x5A, sizeof info);
    EXPECT_EQ(ReadTallowInfo(info), c.Result);
    // The firmware's answer is ~0 + i over the cleared block.
    EXPECT_EQ(info[0], c.Copied ? 0xFF : 0x5A);
    EXPECT_EQ(info[kTallowInfoSize - 1], c.Copied ? static_cast<u8>(0xFF + kTallowInfoSize - 1) : 0x5A);
    u8 record[kTallowExchangeSize];
    memset(record, 0x5A, sizeof record);
    EXPECT_EQ(ExchangeTallowRecord(record), c.Result);
    EXPECT_EQ(record[35], c.Copied ? static_cast<u8>(~0x5A + 35) : 0x5A);
    EXPECT_EQ(QueryTallowActive(), c.Active);
  }
}

// The error code 7 is returned and written into the block. The message the hook puts in is not
// printed, and the log traces the block before and after the SMI.
TEST_F(SecureFlashTest, TallowSetMethodTracesTheBlockAndPrintsNoMessage) {
  mSecure.ErrorCode = 7;
  mFirmware.Answer = [](u8* buffer) {
    AnswerSecure(buffer);
    SetMessageIn(buffer, 0x200, "not shown");
  };
  FlashSessionBlock block = SampleBlock();
  i8 result = 0;
  const std::string log = LogOf([&] { result = SetTallowMethod(&block); });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(block.ErrorCode, 7);
  EXPECT_EQ(mPlatform.Output, "");
  EXPECT_TRUE(Has(log, "] Before sending...\n"));
  EXPECT_TRUE(Has(log, "] FlashSessionBlock ErrorCode: 0x01\n"));
  EXPECT_TRUE(Has(log, "] ShadowFlash\n"));
  EXPECT_TRUE(Has(log, "] HXPR_SWSMI_PORT 0x26 in\n"));
  EXPECT_TRUE(Has(log, "] HXPR_SWSMI_PORT 0x26 out\n"));
  EXPECT_TRUE(Has(log, "] After sending...\n"));
  EXPECT_TRUE(Has(log, "] FlashSessionBlock ErrorCode: 0x07\n"));
  EXPECT_TRUE(Has(log, "] \tFlashOpType : 0x02\n"));
}

}  // namespace
