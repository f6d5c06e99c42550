// The small HXPR clients on the fake platform: the bytes of every request
// they send, and each client's reading of the firmware's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlashIfc.h"
#include "HxprFakeFirmware.h"
#include "HxprFlashLog.h"
#include "HxprOaKey.h"
#include "HxprOemCmd.h"
#include "HxprPassword.h"
#include "HxprRequestBytes.h"
#include "HxprRomIdPolicy.h"
#include "HxprRomIdentity.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

// Copies only the characters, with no terminating zero, so Text("abc") is three bytes; a case that
// needs a terminator appends it itself, as the flash log case does with {0} after the command
// text.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An image with the ROM identity marker at 100.
Bytes MarkedImage(size_t size = 300) {
  // The image is filled with a varied pattern so that a slice taken from the wrong offset would
  // not compare equal to the expected bytes.
  Bytes image(size);
  for (size_t i = 0; i < size; i++) {
    // Each byte is i * 7 + 1 cut to 8 bits, e.g. byte 40 holds 281 & 0xFF = 25.
    image[i] = static_cast<u8>(i * 7 + 1);
  }
  // The marker replaces bytes 100 to 103; the slice case expects the 16 bytes from offset 100, so
  // the slice begins at the marker itself.
  memcpy(image.data() + 100, "$RID", 4);
  return image;
}

// The fake-firmware fixture plus a lookup of the last request of one type, for tests that decode
// the record a client has just sent.
class HxprClientsTest : public HxprFakeTest {
 protected:
  // The last request of a type, as the firmware received it.
  Bytes LastOf(u8 type) const {
    // With no request of that type recorded, an empty Bytes comes back instead of calling back()
    // on an empty vector.
    const auto requests = RequestsOf(type);
    return requests.empty() ? Bytes{} : requests.back();
  }
};

// ---------------------------------------------------------------------------
// Requests byte for byte: the header's variable fields, the record header,
// and the bytes each request carries at their offsets.

void SendLog(FakePlatform& platform) {
  // A fixed local time makes the time stamp field expected at 22 + 132 known in advance.
  platform.LocalTime = KivLocalTime{2026, 3, 4, 5, 6, 7};
  // The command text and its length 10; the record is expected to hold the length byte 10, the
  // text and a zero, starting at 22 + 148.
  SetFlashLogText("rom.bin /p", 10);
  (void)SendFlashLog(KIV_ERR_OUT_OF_MEMORY);
}

// In every case offset 18 holds the type, then a 1, then the record length in two little-endian
// bytes; the record starts at 22 and the end mark follows it. For the flash log, 0x011B = 283
// record bytes run to 304, the mark sits at 305 and the whole request is 309 bytes. The ROM
// identity cases follow the same sum: 22 + 68 = 90 for the mark, 94 in all.
const HxprRequestCase kRequestCases[] = {
    {"flash log",
     SendLog,
     0x73,
     0x80000,
     309,
     {{18, {0x73, 1, 0x1B, 0x01}},
      {22, Cat({{0, 1, 34, 42}, Text("Error: Unable to allocate required memory.")})},
      {22 + 132, Cat({Text("20260304050607"), {0, 0}})},
      {22 + 148, Cat({{10}, Text("rom.bin /p"), {0}})},
      {22 + 277, {0, 0, 0, 0, 0, 4}},
      {305, kEndMark}}},
    {"ROM identity, ask",
     [](FakePlatform&) { (void)GetRomIdentityMarker(); },
     0x5C,
     0x20000,
     94,
     {{18, {0x5C, 1, 68, 0}}, {22, Cat({{1, 0, 0, 0}, Bytes(64, 0)})}, {90, kEndMark}}},
    {"ROM identity, slice",
     [](FakePlatform&) {
       (void)GetRomIdentityMarker();
       // The expected slice is cut from a fresh MarkedImage, which matches because the image is
       // rebuilt the same way each time; the record carries sub-function 2, the length 0x10 and
       // the marker text.
       const Bytes image = MarkedImage();
       (void)SendRomIdentitySlice(image.data(), image.size());
     },
     0x5C,
     0x20000,
     94,
     {{22, Cat({{2, 0, 0x10, 0}, Text("$RID"), Bytes(60, 0)})},
      {90, kBulkAddress},
      {1024, Slice(MarkedImage(), 100, 16)}}},
    {"ROM identity, marker not found",
     [](FakePlatform&) {
       (void)GetRomIdentityMarker();
       // An all-zero image holds no marker, so the record carries sub-function 4 and offset 90
       // keeps the end mark instead of a bulk address.
       const Bytes image(300, 0);
       (void)SendRomIdentitySlice(image.data(), image.size());
     },
     0x5C,
     0x20000,
     94,
     {{22, Cat({{4, 0, 0x10, 0}, Text("$RID")})}, {90, kEndMark}}},
    {"OEM activation data, write",
     [](FakePlatform&) {
       // Six bytes written at offset 0x10: the record holds sub-function 1, that offset, the bulk
       // address and the length 6, while the bytes themselves are expected at 1024.
       u8 data[] = {'K', 'E', 'Y', '1', '2', '3'};
       (void)SendOaKeyData(data, 0x10, sizeof data, false);
     },
     0x5A,
     0x80,
     46,
     {{18, {0x5A, 1, 20, 0}},
      {22, Cat({{1, 0, 0, 0}, Le32(0x10), kBulkAddress, Le32(6)})},
      {42, kEndMark},
      {1024, Text("KEY123")}}},
    {"OEM activation data, delete",
     [](FakePlatform&) { (void)SendOaKeyData(nullptr, 0, 0, true); },
     0x5A,
     0x80,
     46,
     {{22, Cat({{2, 0, 0, 0}, Le32(0), kBulkAddress, Le32(0)})}, {42, kEndMark}}},
    {"OEM command, text",
     [](FakePlatform&) { (void)SendOemCommandText("hello"); },
     0x57,
     0x1000000,
     38,
     {{18, {0x57, 1, 12, 0}},
      {22, Cat({Le16(5), Le16(15), Le32(1024), Le32(5)})},
      {34, kEndMark},
      {1024, Text("hello")}}},
    {"OEM command, start of flash",
     [](FakePlatform&) {
       (void)SendOemCommandText("hello");
       (void)SendOemStartFlash();
     },
     0x57,
     0x1000000,
     38,
     {{22, Cat({Le16(6), Le16(15), Le32(1024), Le32(5)})}, {1024, Text("hello")}}},
    {"OEM command, after flash",
     [](FakePlatform&) {
       (void)SendOemCommandText("hello");
       (void)SendOemAfterFlash();
     },
     0x57,
     0x1000000,
     38,
     {{22, Cat({Le16(7), Le16(15), Le32(1024), Le32(5)})}}},
    {"OEM command, before the end",
     [](FakePlatform&) {
       (void)SendOemCommandText("hello");
       (void)SendOemBeforeEnd();
     },
     0x57,
     0x1000000,
     38,
     {{22, Cat({Le16(8), Le16(15), Le32(1024), Le32(5)})}}},
    {"firmware password, query",
     [](FakePlatform&) {
       // Outputs the query needs; this case checks only the request bytes, so their values are not
       // looked at.
       u16 length;
       u8 status;
       char message[64];
       (void)QueryFirmwarePassword(&length, &status, message, sizeof message);
     },
     0x52,
     0x20000000,
     30,
     {{18, {0x52, 1, 4, 0}}, {22, {0, 0, 1, 0}}, {26, kEndMark}}},
    {"firmware password, send",
     [](FakePlatform&) {
       // The query runs first; the send record is expected to carry the length 8 in its first two
       // bytes and the sub-function 2, then "abc" padded with five zeros to that length at 26.
       u16 length;
       u8 status;
       char message[64];
       (void)QueryFirmwarePassword(&length, &status, message, sizeof message);
       (void)SendFirmwarePassword("abc", &status);
     },
     0x52,
     0x20000000,
     26,
     {{22, {8, 0, 2, 0}}, {26, Cat({Text("abc"), Bytes(5, 0)})}}},
    {"ROM-ID policy, ask",
     [](FakePlatform&) {
       // The flags output is not checked here; only the ask request's bytes are.
       u16 flags;
       (void)SendRomIdPolicyRequest(nullptr, 0, &flags);  // no image: no slice follows
     },
     0x53,
     0x10000000,
     40,
     {{18, {0x53, 1, 14, 0}}, {22, Cat({{1, 0}, Bytes(12, 0)})}, {36, kEndMark}}},
    {"ROM-ID policy, slice",
     [](FakePlatform&) {
       // The fake's default answer asks for 8 bytes from offset 4, so the slice request is
       // expected to carry sub-function 2, answer 3, those two numbers, and image bytes 4 to 11
       // right after the end mark, at 40.
       const Bytes image = MarkedImage();
       u16 flags;
       (void)SendRomIdPolicyRequest(image.data(), image.size(), &flags);
     },
     0x53,
     0x10000000,
     40,
     {{22, Cat({{2, 3}, Le32(4), Bytes(4, 0), Le32(8)})}, {36, kEndMark}, {40, Slice(MarkedImage(), 4, 8)}}},
};

// Each case's action runs against the fake firmware and the request it sent is compared at the
// listed offsets.
TEST_F(HxprClientsTest, RequestsByteForByte) { ExpectRequests(kRequestCases); }

// ---------------------------------------------------------------------------
// Flash log

struct FlashLogCase {
  // Present says whether the fake answers as HXPR firmware at all, Status is the header status it
  // writes, Answer the record's Status byte, and Result what SendFlashLog must return.
  const char* Name;
  bool Present;
  u16 Status;
  u8 Answer;
  KivStatus Result;
};

TEST_F(HxprClientsTest, FlashLogAnswers) {
  // Only a supported status with kFlashLogLogged succeeds; kFlashLogRefused has its own code,
  // while a zero or any other byte, such as 3, gives the same code as a missing HXPR.
  const FlashLogCase cases[] = {
      {"no HXPR", false, 0, 0, KIV_ERR_EMPTY_229},
      {"not handled", true, 0, kFlashLogLogged, KIV_ERR_OEMCMD_UNSUPPORTED},
      {"logged", true, HXPR_RS_SUPPORT, kFlashLogLogged, KIV_SUCCESS},
      {"refused", true, HXPR_RS_SUPPORT, kFlashLogRefused, KIV_ERR_EMPTY_230},
      {"left as it was", true, HXPR_RS_SUPPORT, 0, KIV_ERR_EMPTY_229},
      {"something else", true, HXPR_RS_SUPPORT, 3, KIV_ERR_EMPTY_229},
  };
  for (const FlashLogCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the core state, which includes the cached version, so one case's presence answer does
    // not leak into the next.
    ResetHxprCoreState();
    mFirmware.Present = c.Present;
    // Capturing c by reference holds because SendFlashLog runs inside this iteration, while c is
    // still alive.
    mFirmware.Answer = [&c](u8* buffer) {
      SetStatusIn(buffer, c.Status);
      // The record is copied out, changed and put back, so only its Status byte differs and the
      // header status set just before stays.
      auto record = RecordIn<HxprFlashLogRecord>(buffer);
      record.Status = c.Answer;
      PutRecordIn(buffer, record);
    };
    EXPECT_EQ(SendFlashLog(0), c.Result);
  }
}

// A status too large for the record's byte never wraps to a smaller code
// (0x100 would read as success); its own text still goes with it.
TEST_F(HxprClientsTest, FlashLogResultCodeSaturates) {
  // Each pair is a status and the byte it must become: 0 through 0xFF pass unchanged, and anything
  // larger, like -1, becomes 0xFF.
  const std::pair<int, u8> codes[] = {{0, 0},        {1, 1},        {0xFE, 0xFE},  {0xFF, 0xFF},
                                      {0x100, 0xFF}, {0x101, 0xFF}, {45280, 0xFF}, {-1, 0xFF}};
  for (const auto& [status, code] : codes) {
    EXPECT_EQ(FlashLogResultCode(status), code) << status;
  }
  // This status also ends up as 0xFF in the record, while the result text is still this status's
  // own message.
  ASSERT_EQ(SendFlashLog(KIV_ERR_CPLD_UNSUPPORTED), KIV_SUCCESS);
  const auto record = RecordIn<HxprFlashLogRecord>(LastOf(HXPR_TYPE_FLASH_LOG).data());
  EXPECT_EQ(record.ResultCode, 0xFF);
  EXPECT_EQ(std::string(record.ResultText, record.ResultTextLength),
            "Error: BIOS doesn't support process CPLD command information.");
}

TEST_F(HxprClientsTest, FlashLogTextAndTimeStampFields) {
  // A command line past the field's 128 bytes is cut to them.
  const std::string line(200, 'w');
  SetFlashLogText(line.c_str(), 200);
  // A three-digit year and a one-digit second show the zero padding: the year takes four digits
  // with a leading zero, the other fields two each, and bytes 14 and 15 of the field stay zero.
  mPlatform.LocalTime = KivLocalTime{987, 12, 31, 23, 59, 9};
  ASSERT_EQ(SendFlashLog(0), KIV_SUCCESS);
  auto record = RecordIn<HxprFlashLogRecord>(LastOf(HXPR_TYPE_FLASH_LOG).data());
  EXPECT_EQ(record.CommandTextLength, 128);
  EXPECT_EQ(std::string(record.CommandText, 128), line.substr(0, 128));
  EXPECT_EQ(std::string(record.TimeStamp, 16), std::string("09871231235909\0\0", 16));

  // Without a clock the stamp is all zeros; without arguments, no text.
  mPlatform.LocalTime.reset();
  SetFlashLogText(nullptr, 0);
  ASSERT_EQ(SendFlashLog(0), KIV_SUCCESS);
  record = RecordIn<HxprFlashLogRecord>(LastOf(HXPR_TYPE_FLASH_LOG).data());
  // Only the 14 digit characters are compared.
  EXPECT_EQ(std::string(record.TimeStamp, 14), "00000000000000");
  EXPECT_EQ(record.CommandTextLength, 0);
}

// ---------------------------------------------------------------------------
// OEM command

struct OemCase {
  const char* Name;
  bool Present;
  u16 Status;
  u16 RetSts;
  KivStatus Result;
};

TEST_F(HxprClientsTest, OemCommandAnswers) {
  // An error bit in the status decides even when the record's return status is zero; a return
  // status other than done or untouched, such as 2, is a refusal.
  const OemCase cases[] = {
      {"no HXPR", false, 0, 0, KIV_ERR_OEMCMD_UNSUPPORTED},
      {"not handled", true, 0, kOemCmdDone, KIV_ERR_OEMCMD_UNSUPPORTED},
      {"done", true, HXPR_RS_SUPPORT, kOemCmdDone, KIV_SUCCESS},
      {"left untouched", true, HXPR_RS_SUPPORT, kOemCmdUntouched, KIV_ERR_OEMCMD_UNSUPPORTED},
      {"refused", true, HXPR_RS_SUPPORT, 2, KIV_ERR_BIOS_REPORT},
      {"error", true, HXPR_RS_SUPPORT | HXPR_RS_ERROR, 0, KIV_ERR_BIOS_REPORT},
  };
  for (const OemCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetHxprCoreState();
    ResetOemCommandState();
    mFirmware.Present = c.Present;
    mFirmware.Answer = [&c](u8* buffer) {
      SetStatusIn(buffer, c.Status);
      auto record = RecordIn<HXPR_OEM_CMD>(buffer);
      record.dwRetSts = c.RetSts;
      PutRecordIn(buffer, record);
    };
    // All four phases go through SendOemCommand and are mapped the same way, so one answer row
    // covers each of them.
    for (u16 phase : {OEM_PHASE_TEXT, OEM_PHASE_START_FLASH, OEM_PHASE_AFTER_FLASH, OEM_PHASE_BEFORE_END}) {
      EXPECT_EQ(SendOemCommand(phase), c.Result) << phase;
    }
  }
}

TEST_F(HxprClientsTest, OemPhasesNeedTheText) {
  // With no text stored, a null text and every phase are refused with KIV_ERR_BIOS_REPORT, and the
  // check below shows none of them reached the firmware.
  EXPECT_EQ(SendOemCommandText(nullptr), KIV_ERR_BIOS_REPORT);
  EXPECT_EQ(SendOemStartFlash(), KIV_ERR_BIOS_REPORT);
  EXPECT_EQ(SendOemAfterFlash(), KIV_ERR_BIOS_REPORT);
  EXPECT_EQ(SendOemBeforeEnd(), KIV_ERR_BIOS_REPORT);
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_OEM_CMD).empty());

  // The fake's answer carries a message; the client prints it as " - noted" on a line of its own.
  mFirmware.Answer = [](u8* buffer) { SetMessageIn(buffer, 0x200, "noted"); };
  EXPECT_EQ(SendOemCommandText(std::string(300, 't').c_str()), KIV_SUCCESS);
  // 300 characters are held to 255 in the record's TextLength.
  EXPECT_EQ(RecordIn<HXPR_OEM_CMD>(LastOf(HXPR_TYPE_OEM_CMD).data()).TextLength, 255u);
  EXPECT_EQ(mPlatform.Output, " - noted\n");
  // With the text held, the start-of-flash phase is accepted.
  EXPECT_EQ(SendOemStartFlash(), KIV_SUCCESS);
  EXPECT_EQ(SendOemBeforeEnd(), KIV_SUCCESS);
  // The last phase let the text go.
  EXPECT_EQ(SendOemAfterFlash(), KIV_ERR_BIOS_REPORT);
}

// ---------------------------------------------------------------------------
// OEM activation data

struct OaCase {
  // Result is the firmware's answer word, Taken what SendOaKeyData returns, Error what
  // GetOaKeyError gives afterwards, DataBack whether the caller's bytes were replaced by the
  // answer, and HasCode whether a return code is reported.
  const char* Name;
  u16 Result;
  bool Taken;
  KivStatus Error;
  bool DataBack;
  bool HasCode;
};

TEST_F(HxprClientsTest, OaKeyAnswers) {
  // The last three rows mix several answer bits in one word, checking which bit decides the result
  // and that the code is reported whenever its bit is set.
  const OaCase cases[] = {
      {"not supported", 0, false, KIV_ERR_OA_UPDATE_UNSUPPORTED, false, false},
      {"invalid", OA_RESULT_INVALID, false, KIV_ERR_OA_DATA_INVALID, false, false},
      {"data returned", OA_RESULT_DATA_RETURNED, true, KIV_SUCCESS, true, false},
      {"already updated", OA_RESULT_ALREADY_UPDATED, false, KIV_ERR_OA_ALREADY_UPDATED, false, false},
      {"not allowed", OA_RESULT_NOT_ALLOWED, false, KIV_ERR_OA_UPDATE_DENIED, false, false},
      {"not taken", OA_RESULT_NOT_TAKEN, false, KIV_SUCCESS, false, false},
      {"done", OA_RESULT_DONE, true, KIV_SUCCESS, false, false},
      {"code and data returned", 0x8012, true, KIV_SUCCESS, true, true},
      {"invalid beats data returned", 0x0003, false, KIV_ERR_OA_DATA_INVALID, false, false},
      {"code with refusal", 0x8008, false, KIV_ERR_OA_UPDATE_DENIED, false, true},
  };
  for (const OaCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOaKeyState();
    mFirmware.Answer = [&c](u8* buffer) {
      auto record = RecordIn<HxprOaKeyRecord>(buffer);
      record.Result = c.Result;
      record.Code = 0x5C;
      record.Length = 0x10000;  // the firmware's Length is not what is copied
      PutRecordIn(buffer, record);
      // 0x10000 bytes of 0xD7 wait at 1024; the data check below expects exactly the caller's six
      // bytes replaced, no more.
      memset(buffer + 1024, 0xD7, 0x10000);
    };
    Bytes data(6, 'k');
    Bytes guard(16, 0);
    // Offset 0 and length 6, with the delete flag off.
    EXPECT_EQ(SendOaKeyData(data.data(), 0, 6, false), c.Taken);
    EXPECT_EQ(GetOaKeyError(), c.Error);
    EXPECT_EQ(data, c.DataBack ? Bytes(6, 0xD7) : Bytes(6, 'k'));
    EXPECT_EQ(HasOaKeyReturnCode(), c.HasCode);
    if (c.HasCode) {
      EXPECT_EQ(GetOaKeyReturnCode(), 0x5C);
    }
  }
}

TEST_F(HxprClientsTest, OaKeyDataMustFitTheBuffer) {
  // 0x10C00 bytes is the largest length accepted; one byte more is refused with an out-of-memory
  // error before any request is sent.
  Bytes data(0x10C00 + 1, 1);
  EXPECT_FALSE(SendOaKeyData(data.data(), 0, static_cast<u32>(data.size()), false));
  EXPECT_EQ(GetOaKeyError(), KIV_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_OA_KEY).empty());
  EXPECT_TRUE(SendOaKeyData(data.data(), 0, 0x10C00, false));
}

TEST_F(HxprClientsTest, OaKeyPrintsTheFirmwaresMessage) {
  mFirmware.Answer = [](u8* buffer) { SetMessageIn(buffer, 0x300, "Key stored"); };
  u8 data[2] = {1, 2};
  EXPECT_TRUE(SendOaKeyData(data, 0, sizeof data, false));
  // This client frames the message with a space on each side, unlike the OEM command's leading
  // dash.
  EXPECT_EQ(mPlatform.Output, " Key stored \n");
}

// ---------------------------------------------------------------------------
// ROM identity

struct MarkerCase {
  const char* Name;
  u8 SubFunction;
  std::string Marker;
  u32 Length;
};

TEST_F(HxprClientsTest, RomIdentityMarkerLength) {
  // As the rows read, a sub-function with bit 7 set gives the length in its low bits, 0x85 giving
  // 5 and 0x80 giving 0, held to the 64-byte field, so 0xFF gives 64; otherwise the marker text's
  // own length counts, and a text without a terminator counts the full 64.
  const MarkerCase cases[] = {
      {"length given", 0x85, "$ROMID", 5},
      {"text length", 0x01, "$ROMID", 6},
      {"given zero", 0x80, "$ROMID", 0},
      {"given past the field", 0xFF, std::string(64, 'x'), 64},
      {"unterminated text", 0x01, std::string(64, 'y'), 64},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mFirmware.Answer = [&c](u8* buffer) {
      // Sub-function, validity, a zero, then the marker bytes copied over the zeroed field.
      HxprRomIdentityRecord record = {c.SubFunction, kRomIdentityValid, 0, {}};
      memcpy(record.Marker, c.Marker.data(), c.Marker.size());
      PutRecordIn(buffer, record);
    };
    ASSERT_TRUE(GetRomIdentityMarker());
    EXPECT_EQ(RomIdentityMarkerLength(), c.Length);
  }
}

TEST_F(HxprClientsTest, RomIdentitySliceLength) {
  // 100 bytes before the end of a 2 MB image, and the firmware names no
  // slice length: the slice is what is left.
  mFirmware.Answer = [](u8* buffer) {
    auto record = RecordIn<HxprRomIdentityRecord>(buffer);
    // Only the answer with sub-function 0x84 is changed; every other request keeps the fake's
    // default answer.
    if (record.SubFunction == 0x84) {
      record.SliceLength = 0;
      PutRecordIn(buffer, record);
    }
  };
  ASSERT_TRUE(GetRomIdentityMarker());
  // 2 << 20 is 2 MB; the marker sits 100 bytes before the end, so only 100 bytes remain after its
  // start.
  Bytes image(2 << 20, 0);
  memcpy(image.data() + image.size() - 100, "$RID", 4);
  ASSERT_TRUE(SendRomIdentitySlice(image.data(), image.size()));
  EXPECT_EQ(RecordIn<HxprRomIdentityRecord>(LastOf(HXPR_TYPE_ROM_IDENTITY).data()).SliceLength, 100);

  // Far from the end: the default 1024.
  memcpy(image.data() + 4096, "$RID", 4);
  // The marker near the end is still present; the length 1024 and not 100 shows the one at 4096 is
  // the one used.
  ASSERT_TRUE(SendRomIdentitySlice(image.data(), image.size()));
  EXPECT_EQ(RecordIn<HxprRomIdentityRecord>(LastOf(HXPR_TYPE_ROM_IDENTITY).data()).SliceLength, 1024);
}

TEST_F(HxprClientsTest, RomIdentityAnswers) {
  // Without a valid marker nothing is sent.
  mFirmware.Answer = [](u8* buffer) { PutRecordIn(buffer, HxprRomIdentityRecord{}); };
  ASSERT_TRUE(GetRomIdentityMarker());
  const Bytes image = MarkedImage();
  EXPECT_TRUE(SendRomIdentitySlice(image.data(), image.size()));
  // The slice call still reports success, yet only the marker request reached the firmware.
  EXPECT_EQ(RequestsOf(HXPR_TYPE_ROM_IDENTITY).size(), 1u);

  // The error flag: the status's error bit for the marker, the Result's
  // bit 1 for the slice.
  mFirmware.Answer = [](u8* buffer) {
    SetStatusIn(buffer, HXPR_RS_SUPPORT | HXPR_RS_ERROR);
    SetMessageIn(buffer, 0x200, "Marker kept");
  };
  ASSERT_TRUE(GetRomIdentityMarker());
  EXPECT_TRUE(IsRomIdentityErrorReported());
  ASSERT_TRUE(HasRomIdentityMessage());
  EXPECT_STREQ(GetRomIdentityMessage(), " Marker kept \n");

  mFirmware.Answer = [](u8* buffer) {
    auto record = RecordIn<HxprRomIdentityRecord>(buffer);
    record.Result = kRomIdentitySliceError;
    PutRecordIn(buffer, record);
  };
  // The error flag now comes from the Result bit alone, and this answer carries no message, so
  // none is kept.
  EXPECT_TRUE(SendRomIdentitySlice(image.data(), image.size()));
  EXPECT_TRUE(IsRomIdentityErrorReported());
  EXPECT_FALSE(HasRomIdentityMessage());
  EXPECT_EQ(GetRomIdentityMessage(), nullptr);

  mPlatform.Output.clear();
  // A null image fails at once, with the debug line as the only output.
  EXPECT_FALSE(SendRomIdentitySlice(nullptr, 0));
  EXPECT_EQ(mPlatform.Output, "- [DBG] File Error !!!\n");
}

// ---------------------------------------------------------------------------
// ROM-ID policy

struct PolicyCase {
  const char* Name;
  u8 Answer;
  u32 Offset;
  u32 Length;
  u64 ImageSize;
  bool Result;
  u16 Flags;
  bool SliceSent;
};

TEST_F(HxprClientsTest, RomIdPolicyAnswers) {
  // The policy request uses the cached version, so reading it here first caches 0x210.
  ASSERT_EQ(GetHxprVersion(), 0x210);
  // The request leaves room for 2008 slice bytes, so 2009 fails; a slice must end inside the
  // image, so 4088 + 8 = 4096 fits and 4089 + 8 does not; 0xFFFFFFF8 + 8 would wrap to 0 in 32
  // bits and is still refused. When the slice goes out, flags carry 0x0009 from the slice answer;
  // every refused case clears them.
  const PolicyCase cases[] = {
      {"no slice wanted", 0, 0, 8, 4096, false, 0, false},
      {"wanted, not asked", 1, 0, 8, 4096, true, 0, false},
      {"answer 2 lacks bit 0", 2, 0, 8, 4096, false, 0, false},
      {"slice", 3, 0, 8, 4096, true, 0x0009, true},
      {"largest slice", 3, 0, 2008, 4096, true, 0x0009, true},
      {"slice past the request", 3, 0, 2009, 4096, false, 0, false},
      {"slice ends at the image's end", 3, 4088, 8, 4096, true, 0x0009, true},
      {"slice past the image", 3, 4089, 8, 4096, false, 0, false},
      {"offset past the image", 3, 0xFFFFFFF8, 8, 4096, false, 0, false},
  };
  // Each byte equals its offset cut to 8 bits, so a slice copied from the wrong offset shows.
  Bytes image(4096);
  for (size_t i = 0; i < image.size(); i++) {
    image[i] = static_cast<u8>(i);
  }
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mFirmware.Requests.clear();
    mFirmware.Answer = [&c](u8* buffer) {
      auto record = RecordIn<HxprRomIdPolicyRecord>(buffer);
      if (record.SubFunction == ROMID_POLICY_ASK) {
        record.Answer = c.Answer;
        record.Offset = c.Offset;
        record.Length = c.Length;
        PutRecordIn(buffer, record);
      } else {
        // The slice answer gets a supported status with the error bit; the flags expected for a
        // sent slice come from it.
        SetStatusIn(buffer, HXPR_RS_SUPPORT | HXPR_RS_ERROR);
      }
    };
    u16 flags = 0xBEEF;
    EXPECT_EQ(SendRomIdPolicyRequest(image.data(), c.ImageSize, &flags), c.Result);
    EXPECT_EQ(flags, c.Flags);
    const auto requests = RequestsOf(HXPR_TYPE_ROMID_POLICY);
    ASSERT_EQ(requests.size(), c.SliceSent ? 2u : 1u);
    if (c.SliceSent) {
      // The slice bytes sit at 40, just past the end mark that closes the record at 36.
      EXPECT_EQ(Bytes(requests[1].begin() + 40, requests[1].begin() + 40 + c.Length),
                Bytes(image.begin() + c.Offset, image.begin() + c.Offset + c.Length));
    }
  }
}

TEST_F(HxprClientsTest, RomIdPolicyMessageAndNoHxpr) {
  mFirmware.Answer = [](u8* buffer) {
    if (RecordIn<HxprRomIdPolicyRecord>(buffer).SubFunction == ROMID_POLICY_SLICE) {
      SetMessageIn(buffer, 0x400, "Bypass denied");
    }
  };
  const Bytes image = MarkedImage();
  u16 flags = 0;
  ASSERT_EQ(GetHxprVersion(), 0x210);
  EXPECT_TRUE(SendRomIdPolicyRequest(image.data(), image.size(), &flags));
  // The flags are the slice answer's status, here support plus the message bit the fake's message
  // sets.
  EXPECT_EQ(flags, HXPR_RS_SUPPORT | HXPR_RS_MESSAGE);
  EXPECT_STREQ(GetRomIdPolicyMessage(), " - Bypass denied \n");

  ResetHxprCoreState();
  mFirmware.Present = false;
  flags = 0xBEEF;
  // Without HXPR the request fails, the flags are cleared from 0xBEEF to 0, and no message is
  // kept.
  EXPECT_FALSE(SendRomIdPolicyRequest(image.data(), image.size(), &flags));
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(GetRomIdPolicyMessage(), nullptr);
}

// The request takes the version the run found and asks for none itself: a
// firmware whose version is not cached is sent nothing at all.
TEST_F(HxprClientsTest, RomIdPolicyWithoutCachedVersionSendsNothing) {
  const Bytes image = MarkedImage();
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    ResetHxprCoreState();
    mFirmware.Present = present;
    mFirmware.Requests.clear();
    u16 flags = 0xBEEF;
    EXPECT_FALSE(SendRomIdPolicyRequest(image.data(), image.size(), &flags));
    // Flags are cleared even though nothing is sent, and asking for the version is left to the
    // run.
    EXPECT_EQ(flags, 0);
    EXPECT_TRUE(mFirmware.Requests.empty());
    EXPECT_EQ(GetCachedHxprVersion(), 0);
  }
}

// ---------------------------------------------------------------------------
// Firmware password

struct QueryCase {
  const char* Name;
  u16 Status;
  u8 Answer;
  bool Result;
  u16 Length;
};

TEST_F(HxprClientsTest, PasswordQueryAnswers) {
  // Only a supported answer with kPasswordIsSet reports a password, with the length 12 taken from
  // the record; the locked-out bit beside it does not change the result.
  const QueryCase cases[] = {
      {"not handled", 0, kPasswordIsSet, false, 0},
      {"no password", HXPR_RS_SUPPORT, 0, false, 0},
      {"password set", HXPR_RS_SUPPORT, kPasswordIsSet, true, 12},
      {"set, no tries left", HXPR_RS_SUPPORT, kPasswordIsSet | kPasswordLockedOut, true, 12},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mFirmware.Answer = [&c](u8* buffer) {
      SetStatusIn(buffer, c.Status);
      PutRecordIn(buffer, HxprPasswordRecord{12, PASSWORD_QUERY, c.Answer});
    };
    u16 length = 0;
    u8 status = 0xEE;
    char message[8] = "x";
    EXPECT_EQ(QueryFirmwarePassword(&length, &status, message, sizeof message), c.Result);
    EXPECT_EQ(length, c.Length);
    // Without a supported status the status output keeps its 0xEE; otherwise it receives the
    // record's answer byte.
    EXPECT_EQ(status, c.Status == 0 ? 0xEE : c.Answer);
    // An answer without a message leaves the caller's buffer empty, replacing the "x" put there.
    EXPECT_STREQ(message, "");
  }
}

// The firmware's prompt is cut to the caller's buffer.
TEST_F(HxprClientsTest, PasswordQueryMessageIsBounded) {
  mFirmware.Answer = [](u8* buffer) { SetMessageIn(buffer, 0x200, "Enter the supervisor password"); };
  u16 length = 0;
  u8 status = 0;
  char message[9];
  memset(message, 'Z', sizeof message);
  // With a size of 6, five characters and the terminator fill message[0] to message[5], so
  // message[6] keeps its 'Z'.
  EXPECT_TRUE(QueryFirmwarePassword(&length, &status, message, 6));
  EXPECT_STREQ(message, "Enter");
  EXPECT_EQ(message[6], 'Z');
}

TEST_F(HxprClientsTest, PasswordSendAnswersAndWipe) {
  const struct {
    const char* Name;
    u16 Status;
    u8 Answer;
    bool Accepted;
  } cases[] = {
      {"accepted", HXPR_RS_SUPPORT, kPasswordAccepted, true},
      {"rejected", HXPR_RS_SUPPORT, 0, false},
      {"rejected, locked", HXPR_RS_SUPPORT, kPasswordLockedOut, false},
      {"not handled", 0, kPasswordAccepted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mFirmware.Answer = [&c](u8* buffer) {
      auto record = RecordIn<HxprPasswordRecord>(buffer);
      if (record.SubFunction == PASSWORD_SEND) {
        SetStatusIn(buffer, c.Status);
        record.Status = c.Answer;
        PutRecordIn(buffer, record);
        if (!c.Accepted) {
          SetMessageIn(buffer, 0x200, "Invalid password");
        }
      }
    };
    u16 length = 0;
    u8 status = 0;
    // The query accepts a null message buffer of size 0; the default fake answers with the length
    // 8 the send uses.
    ASSERT_TRUE(QueryFirmwarePassword(&length, &status, nullptr, 0));
    ASSERT_EQ(length, 8);
    EXPECT_EQ(SendFirmwarePassword("hunter2", &status), c.Accepted);
    const Bytes sent = LastOf(HXPR_TYPE_PASSWORD);
    // Seven characters and a zero fill the 8-byte length the query gave.
    EXPECT_EQ(std::string(sent.begin() + 26, sent.begin() + 34), std::string("hunter2\0", 8));
    // The buffer no longer holds it, whatever the answer.
    EXPECT_EQ(Bytes(gpIntrBuf + 26, gpIntrBuf + 34), Bytes(8, 0));
    // A message is kept only for a supported answer that rejects the password.
    if (c.Status != 0 && !c.Accepted) {
      EXPECT_STREQ(GetPasswordMessage(), " - Invalid password \n");
    } else {
      EXPECT_EQ(GetPasswordMessage(), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// Masked entry

struct LineCase {
  // Maximum is the longest line accepted, Keys the key codes fed in order, Line the text handed
  // back and Echo what was printed.
  const char* Name;
  u16 Maximum;
  std::vector<int> Keys;
  std::string Line;
  std::string Echo;
};

TEST_F(HxprClientsTest, ReadMaskedLineKeys) {
  // Trace of the third row: a and b echo "**", backspace takes b back with "\b \b", c echoes "*",
  // delete takes it back, d echoes "*", and the line feed ends the line with "\n", leaving "ad".
  // Backspace with nothing typed and letters past Maximum echo nothing.
  const LineCase cases[] = {
      {"backspace at the start", 4, {8, 'a', 'b', 13}, "ab", "**\n"},
      {"more letters than allowed", 4, {'a', 'b', 'c', 'd', 'e', 'f', 13}, "abcd", "****\n"},
      {"backspace and delete", 8, {'a', 'b', 8, 'c', 127, 'd', 10}, "ad", "**\b \b*\b \b*\n"},
      {"control keys ignored", 8, {1, 27, 'x', 9, 0x100, 13}, "x", "*\n"},
      {"end of input ends the line", 8, {'q'}, "q", "*\n"},
      {"Enter at once", 8, {13, 'z'}, "", "\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mPlatform.Keys.assign(c.Keys.begin(), c.Keys.end());
    mPlatform.Output.clear();
    mPlatform.Events.clear();
    char* line = nullptr;
    ASSERT_EQ(ReadMaskedLine(c.Maximum, &line), KIV_SUCCESS);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), c.Line);
    // What was taken back is gone, not just hidden behind the terminator.
    EXPECT_EQ(Bytes(line + c.Line.size(), line + c.Maximum + 1), Bytes(c.Maximum + 1 - c.Line.size(), 0));
    EXPECT_EQ(mPlatform.Output, c.Echo);
    // The keyboard is switched on before the first key and off after the last.
    EXPECT_EQ(mPlatform.Events.front(), "keyboard 1");
    EXPECT_EQ(mPlatform.Events.back(), "keyboard 0");
    FreeMaskedLine(line);
  }
  mPlatform.Events.clear();
  char* none = nullptr;
  // A Maximum of 0 hands out no line and never touches the keyboard.
  EXPECT_EQ(ReadMaskedLine(0, &none), KIV_SUCCESS);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(mPlatform.Events.empty());
}

// The flash is handed back while the user types and taken again after.
TEST_F(HxprClientsTest, ReadMaskedLineGivesTheFlashBack) {
  ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
  mPlatform.SmiValues.clear();
  mPlatform.Keys = {'a', 13};
  char* line = nullptr;
  EXPECT_EQ(ReadMaskedLine(4, &line), KIV_SUCCESS);
  FreeMaskedLine(line);
  // One disable before the typing and one enable after it, in that order, and the flash ends
  // enabled again.
  EXPECT_EQ(mPlatform.SmiValues, (std::vector<u8>{SMI_FLASH_DISABLE, SMI_FLASH_ENABLE}));
  EXPECT_TRUE(IsFlashEnabled());
}

// The answer of the firmware to the next flash enable; 0 grants it.
u8 mEnableRefusal = 0;

// Writes the chosen refusal into the Status byte of the block request whenever a flash enable
// arrives with a buffer.
void RefusingFirmware(u8 value, u8* buffer) {
  if (value == SMI_FLASH_ENABLE && buffer != nullptr) {
    buffer[offsetof(FlashBlockRequest, Status)] = mEnableRefusal;
  }
}

// A run that held the flash and cannot take it back after the typing must
// not go on as if it could: the refusal is the result and the typed line is
// not handed out. A run that held nothing loses nothing by a refusal.
TEST_F(HxprClientsTest, ReadMaskedLineReportsARefusedFlashReenable) {
  mPlatform.Firmware = RefusingFirmware;
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    // The first enable must be granted, so the refusal is set only after it.
    mEnableRefusal = 0;
    if (held) {
      ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
    }
    mEnableRefusal = kFlashEnableWriteProtected;
    mPlatform.Keys = {'a', 13};
    char* line = nullptr;
    EXPECT_EQ(ReadMaskedLine(4, &line), held ? KIV_ERR_WRITE_PROTECTED : KIV_SUCCESS);
    EXPECT_EQ(line == nullptr, held);
    FreeMaskedLine(line);
    // Whether the flash was held or not, it is left disabled.
    EXPECT_FALSE(IsFlashEnabled());
  }
}

}  // namespace
