// The EC requests on the fake platform: the bytes of each step, the reading
// of the firmware's answers, the chunk loops and the battery check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HxprEc.h"
#include "HxprFakeFirmware.h"
#include "HxprRequestBytes.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

// Byte i is (i * 13 + 5) cut to eight bits, so byte 0 is 5, byte 1 is 18 and byte 20 is 265 - 256
// = 9. Because 13 is odd, the pattern repeats every 256 bytes and no sooner.
Bytes Image(size_t size) {
  Bytes image(size);
  for (size_t i = 0; i < size; i++) {
    image[i] = static_cast<u8>(i * 13 + 5);
  }
  return image;
}

// Words 1 and 2, and two bytes that are no whole word.
const Bytes kSmallImage = {1, 0, 0, 0, 2, 0, 0, 0, 0x77, 0x88};

// The firmware's Status for every EC step (the size query answering
// kAnsweredKb and kAnsweredUnit), or the per-request script when one is set.
struct EcAnswers {
  // This answers every EC request that Script does not cover. The size query also goes by it.
  u16 Status = EC_STATUS_DONE;
  u32 AnsweredKb = 0;
  u32 AnsweredUnit = 0;
  std::vector<u16> Script;  // Status of the nth EC request; past its end, Status
  // Counts the EC requests answered so far and indexes Script. Afresh copies a fresh EcAnswers, so
  // each case starts again at 0.
  size_t Sent = 0;
};

// Every call of a loop's progress, in order.
std::vector<std::vector<u32>> gProgress;
// The order {done, total, chunk} matters: the tests read gProgress[i][0] as the bytes done.
void RecordProgress(u32 done, u32 total, u32 chunk) { gProgress.push_back({done, total, chunk}); }

class HxprEcTest : public HxprFakeTest {
 protected:
  // Replaces the base fixture's empty Answer. It runs after PlainHxprAnswer, which has already set
  // the header status word to HXPR_RS_SUPPORT. Requests of any other type keep just the plain
  // answer.
  void SetUp() override {
    HxprFakeTest::SetUp();
    gPrint = CapturePrint;
    mFirmware.Answer = [this](u8* buffer) {
      if (buffer[kHxprRecordOffset] != HXPR_TYPE_EC_UPDATE) {
        return;
      }
      auto record = RecordIn<HxprEcRecord>(buffer);
      // Script {EC_STATUS_WRITE, EC_STATUS_WRITE} with Status EC_STATUS_DONE fails the first two
      // EC requests and passes every later one.
      record.Status = mEc.Sent < mEc.Script.size() ? mEc.Script[mEc.Sent] : mEc.Status;
      mEc.Sent++;
      // Only the size query gets sizes back: Length carries the size in KB and Checksum carries
      // the erase unit.
      if (record.SubFunction == EC_SUB_QUERY_SIZE) {
        record.Length = mEc.AnsweredKb;
        record.Checksum = mEc.AnsweredUnit;
      }
      PutRecordIn(buffer, record);
    };
  }

  // Decodes the record of each EC update request the firmware saw, in the order sent.
  std::vector<HxprEcRecord> EcRecords() const {
    std::vector<HxprEcRecord> records;
    for (const auto& request : RequestsOf(HXPR_TYPE_EC_UPDATE)) {
      records.push_back(RecordIn<HxprEcRecord>(request.data()));
    }
    return records;
  }

  // A case of its own: a new run of the EC client, these answers.
  void Afresh(const EcAnswers& answers) {
    // The client keeps state between calls: an open begin, and the erase unit from a size query.
    // Without this reset, one case's query would change the next case's erase chunks.
    ResetEcState();
    // The copied answers bring Sent back to 0, so a Script starts again with the first request.
    mEc = answers;
    mFirmware.Requests.clear();
    gProgress.clear();
  }

  EcAnswers mEc;
};

// ---------------------------------------------------------------------------
// Requests byte for byte

const HxprRequestCase kEcRequestCases[] = {
    {"begin",
     [](FakePlatform&) { (void)BeginEcFlash(); },
     0x54,
     0x08000000,
     37,
     {{18, {0x54, 1, 11, 0}}, {22, Cat({{1}, Le16(0), Le32(0), Le32(0)})}, {33, kEndMark}, {37, Le32(0)}}},
    {"begin with an argument",
     [](FakePlatform&) { (void)SendEcRequest(EC_SUB_BEGIN, 0, 0x12345678, nullptr); },
     0x54,
     0x08000000,
     37,
     {{22, Cat({{1}, Le16(0), Le32(0), Le32(0)})}, {33, kEndMark}, {37, Le32(0x12345678)}}},
    {"size query",
     [](FakePlatform&) {
       // This is the image size the query compares against. The expected bytes show only
       // sub-function 8 and zero fields, not this value.
       u32 size = 0x20000;
       (void)GetEcFlashSize(&size, nullptr);
     },
     0x54,
     0x08000000,
     37,
     {{22, Cat({{8}, Le16(0), Le32(0), Le32(0)})}, {33, kEndMark}}},
    {"erase",
     [](FakePlatform&) { (void)EraseEcFlash(0x3000, nullptr); },
     0x54,
     0x08000000,
     37,
     {{22, Cat({{16}, Le16(0), Le32(0), Le32(0x3000)})}, {33, kEndMark}}},
    {"write",
     [](FakePlatform&) { (void)WriteEcFlash(static_cast<u32>(kSmallImage.size()), kSmallImage.data(), nullptr); },
     0x54,
     0x08000000,
     37,
     {{22, Cat({{2}, Le16(0), Le32(~3u), Le32(10)})}, {33, kBulkAddress}, {1024, kSmallImage}}},
    {"verify",
     [](FakePlatform&) { (void)VerifyEcFlash(static_cast<u32>(kSmallImage.size()), kSmallImage.data(), nullptr); },
     0x54,
     0x08000000,
     37,
     {{22, Cat({{32}, Le16(0), Le32(~3u), Le32(10)})}, {33, kBulkAddress}, {1024, kSmallImage}}},
    {"end",
     [](FakePlatform&) {
       (void)BeginEcFlash();
       (void)EndEcFlash();
     },
     0x54,
     0x08000000,
     37,
     {{22, Cat({{4}, Le16(0), Le32(0), Le32(0)})}, {33, kEndMark}}},
    {"battery check",
     [](FakePlatform&) { (void)CheckEcBattery(); },
     0x5B,
     0x10000,
     28,
     {{18, {0x5B, 1, 2, 0}}, {22, {1, 0}}, {24, kEndMark}}},
};

// For each case, ExpectRequests starts a fresh run and learns the version first. It then checks
// the 18-byte header and every listed span of the last request of that type.
TEST_F(HxprEcTest, RequestsByteForByte) { ExpectRequests(kEcRequestCases); }

// The checksum sums little-endian u32 words, drops trailing bytes that make no whole word, wraps
// modulo 2^32 and returns the complement. For example, 0x01020304 + 0x10 = 0x01020314, and
// 0xFFFFFFFF + 2 wraps to 1.
TEST_F(HxprEcTest, DwordChecksum) {
  const struct {
    const char* Name;
    Bytes Data;
    u32 Sum;
  } cases[] = {
      {"no data", {}, 0},
      {"one word", {1, 0, 0, 0}, ~1u},
      {"bytes short of a word are not summed", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF}, ~1u},
      {"shorter than a word", {0xFF, 0xFF, 0xFF}, ~0u},
      {"little-endian words", {0x04, 0x03, 0x02, 0x01, 0x10, 0, 0, 0}, ~0x01020314u},
      {"the sum wraps", {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}, ~1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty case passes nullptr. With zero length the result is 0, not ~0, while 1 to 3 bytes
    // give ~0.
    EXPECT_EQ(EcDwordChecksum(c.Data.empty() ? nullptr : c.Data.data(), static_cast<u32>(c.Data.size())), c.Sum);
  }
  const u8 word[4] = {1, 2, 3, 4};
  // A real pointer with length 0 also gives 0, so the zero result does not depend on the null
  // pointer.
  EXPECT_EQ(EcDwordChecksum(word, 0), 0u);
}

// ---------------------------------------------------------------------------
// The firmware's answer

struct EcAnswerCase {
  const char* Name;
  u8 SubFunction;
  // The header status word is written over whole, so 0 also clears the support bit that the plain
  // answer set.
  u16 Handled;  // the header's status word
  u16 Status;   // the record's
  KivStatus Result;
};

// Begin, end and write pass only with HXPR_RS_SUPPORT and exactly one known record bit,
// EC_STATUS_DONE. Erase and verify also pass on a record status of 0. A header error bit does not
// matter once the record says done.
TEST_F(HxprEcTest, AnswerToStatus) {
  const EcAnswerCase cases[] = {
      {"done", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_DONE, KIV_SUCCESS},
      {"checksum", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_CHECKSUM, KIV_ERR_EC_ROM_CHECKSUM},
      {"flash mode", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_FLASH_MODE, KIV_ERR_EC_FLASH_MODE},
      {"erase", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_ERASE, KIV_ERR_EC_ERASE},
      {"initial programming", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_INIT_PROGRAM, KIV_ERR_EC_INIT_PROGRAM},
      {"transmit", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_TRANSMIT, KIV_ERR_EC_TRANSMIT},
      {"write", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_WRITE, KIV_ERR_EC_WRITE},
      {"exit programming", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_EXIT_PROGRAM, KIV_ERR_EC_EXIT_PROGRAM},
      {"chip id", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_CHIP_ID, KIV_ERR_ROM_CHIP_ID},
      {"untouched write", EC_SUB_WRITE, HXPR_RS_SUPPORT, 0, KIV_ERR_EC_DENIES_UPDATE},
      {"two bits", EC_SUB_WRITE, HXPR_RS_SUPPORT, EC_STATUS_DONE | EC_STATUS_CHECKSUM, KIV_ERR_EC_DENIES_UPDATE},
      {"unknown bit", EC_SUB_WRITE, HXPR_RS_SUPPORT, 0x0200, KIV_ERR_EC_DENIES_UPDATE},
      {"not handled", EC_SUB_WRITE, 0, EC_STATUS_DONE, KIV_ERR_EC_DENIES_UPDATE},
      {"untouched erase", EC_SUB_ERASE, HXPR_RS_SUPPORT, 0, KIV_SUCCESS},
      {"untouched verify", EC_SUB_VERIFY, HXPR_RS_SUPPORT, 0, KIV_SUCCESS},
      {"erase error", EC_SUB_ERASE, HXPR_RS_SUPPORT, EC_STATUS_ERASE, KIV_ERR_EC_ERASE},
      {"verify not handled", EC_SUB_VERIFY, 0, 0, KIV_ERR_EC_DENIES_UPDATE},
      {"untouched begin", EC_SUB_BEGIN, HXPR_RS_SUPPORT, 0, KIV_ERR_EC_DENIES_UPDATE},
      {"untouched end", EC_SUB_END, HXPR_RS_SUPPORT, 0, KIV_ERR_EC_DENIES_UPDATE},
      {"error bit, record done", EC_SUB_END, HXPR_RS_SUPPORT | HXPR_RS_ERROR, EC_STATUS_DONE, KIV_SUCCESS},
  };
  const u8 data[8] = {};
  for (const EcAnswerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // This replaces the fixture's EC answer for the loop. Every case gets its own header status
    // and record Status, whatever the sub-function.
    mFirmware.Answer = [&c](u8* buffer) {
      SetStatusIn(buffer, c.Handled);
      auto record = RecordIn<HxprEcRecord>(buffer);
      record.Status = c.Status;
      PutRecordIn(buffer, record);
    };
    // Only write and verify carry data. The other sub-functions are sent with nullptr, but all are
    // sent with length 8.
    const bool carries = c.SubFunction == EC_SUB_WRITE || c.SubFunction == EC_SUB_VERIFY;
    EXPECT_EQ(SendEcRequest(c.SubFunction, sizeof data, 0, carries ? data : nullptr), c.Result);
  }
}

TEST_F(HxprEcTest, MessageOnlyFromAHandledAnswer) {
  // SetMessageIn ORs the message bit into the plain answer's support bit, so the message is
  // printed. The record Status stays 0, which a begin counts as a denial.
  mFirmware.Answer = [](u8* buffer) { SetMessageIn(buffer, 0x200, "EC busy"); };
  EXPECT_EQ(SendEcRequest(EC_SUB_BEGIN, 0, 0, nullptr), KIV_ERR_EC_DENIES_UPDATE);
  EXPECT_EQ(mPlatform.Output, " - EC busy \n");
  mPlatform.Output.clear();
  mFirmware.Answer = [](u8* buffer) {
    SetMessageIn(buffer, 0x200, "EC busy");
    // The header word is now only the message bit, without support, so the same text is not
    // printed.
    SetStatusIn(buffer, HXPR_RS_MESSAGE);
  };
  EXPECT_EQ(SendEcRequest(EC_SUB_BEGIN, 0, 0, nullptr), KIV_ERR_EC_DENIES_UPDATE);
  EXPECT_EQ(mPlatform.Output, "");
}

// The size query compares the firmware's size with the image's and brings
// the erase unit; the erase goes by it while it is whole 4 KiB pages.
TEST_F(HxprEcTest, SizeQueryAndEraseUnit) {
  const struct {
    const char* Name;
    u32 ImageSize;
    u32 AnsweredKb;
    u32 AnsweredUnit;
    KivStatus Result;
    u32 SizeBack;
    std::vector<u32> EraseChunks;  // of a 0x14000-byte erase after the query
  } cases[] = {
      {"sizes agree", 0x20000, 128, 0x4000, KIV_SUCCESS, 0x20000, {0x4000, 0x4000, 0x4000, 0x4000, 0x4000}},
      {"firmware smaller", 0x20000, 64, 0x4000, KIV_ERR_EC_ROM_INVALID, 0x10000, {0x10000, 0x4000}},
      {"a part KB of the image", 0x20000 + 1023, 128, 0x1000, KIV_SUCCESS, 0x20000, std::vector<u32>(20, 0x1000)},
      {"unit not whole pages", 0x20000, 128, 0x1800, KIV_SUCCESS, 0x20000, {0x10000, 0x4000}},
      {"no unit", 0x20000, 128, 0, KIV_SUCCESS, 0x20000, {0x10000, 0x4000}},
      {"size past a u32 in bytes", 0x20000, 0xFFFFFFFF, 0x1000, KIV_ERR_EC_ROM_INVALID, 0xFFFFFFFF, {0x10000, 0x4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Status stays EC_STATUS_DONE, so every request passes and only the sizes vary.
    Afresh({.AnsweredKb = c.AnsweredKb, .AnsweredUnit = c.AnsweredUnit});
    u32 size = c.ImageSize;
    EXPECT_EQ(GetEcFlashSize(&size, RecordProgress), c.Result);
    EXPECT_EQ(size, c.SizeBack);
    // The query reports progress once, with done and total at 0 and the image's size in KB as the
    // chunk.
    EXPECT_EQ(gProgress, (std::vector<std::vector<u32>>{{0, 0, c.ImageSize / 1024}}));
    // The 0x14000-byte erase uses whatever unit this query left behind.
    ASSERT_EQ(EraseEcFlash(0x14000, nullptr), KIV_SUCCESS);
    std::vector<u32> chunks;
    for (const HxprEcRecord& record : EcRecords()) {
      if (record.SubFunction == EC_SUB_ERASE) {
        chunks.push_back(record.Length);
      }
    }
    EXPECT_EQ(chunks, c.EraseChunks);
  }
  // Without an answer there is no size, not even the last query's.
  mFirmware.Present = false;
  u32 size = 0x20000;
  EXPECT_EQ(GetEcFlashSize(&size, nullptr), KIV_ERR_EC_DENIES_UPDATE);
  EXPECT_EQ(size, 0u);
}

// ---------------------------------------------------------------------------
// The chunk loops

TEST_F(HxprEcTest, WriteGoesIn4KiBChunks) {
  // 65537 = 16 * 4096 + 1, so the write takes 16 full chunks and a last chunk of one byte. That
  // last chunk's checksum is ~0, because it has no whole word.
  const Bytes image = Image(65537);
  // gProgress is global and may still hold calls from an earlier test.
  gProgress.clear();
  ASSERT_EQ(WriteEcFlash(static_cast<u32>(image.size()), image.data(), RecordProgress), KIV_SUCCESS);
  const auto requests = RequestsOf(HXPR_TYPE_EC_UPDATE);
  ASSERT_EQ(requests.size(), 17u);
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(i);
    const u32 length = i < 16 ? 4096 : 1;
    const auto record = RecordIn<HxprEcRecord>(requests[i].data());
    EXPECT_EQ(record.SubFunction, EC_SUB_WRITE);
    EXPECT_EQ(record.Length, length);
    // Each chunk's data starts at byte 1024 of its request. Its checksum covers only that chunk.
    EXPECT_EQ(Slice(requests[i], 1024, length), Slice(image, i * 4096, length));
    EXPECT_EQ(record.Checksum, EcDwordChecksum(image.data() + i * 4096, length));
    EXPECT_EQ(gProgress[i], (std::vector<u32>{static_cast<u32>(i * 4096 + length), 65537, length}));
  }
}

// Every other request fails, from the first.
std::vector<u16> Alternating(size_t count) {
  std::vector<u16> script;
  for (size_t i = 0; i < count; i++) {
    // Even indexes fail with EC_STATUS_WRITE and odd indexes pass.
    script.push_back(i % 2 == 0 ? EC_STATUS_WRITE : EC_STATUS_DONE);
  }
  return script;
}

// Failures are counted over the whole loop: a chunk is sent again until it
// goes through, and the 21st failure ends the loop with its status.
TEST_F(HxprEcTest, ChunkFailures) {
  const struct {
    const char* Name;
    u8 SubFunction;
    u32 Length;
    std::vector<u16> Script;
    u16 After;  // Status past the script
    KivStatus Result;
    size_t Sent;
    // There is one progress call per request, failed or not. A failed call repeats the last done
    // value.
    std::vector<u32> DoneAfterEach;  // the first few progress calls
  } cases[] = {
      {"fails twice, then goes",
       EC_SUB_WRITE,
       8192,
       {EC_STATUS_WRITE, EC_STATUS_WRITE},
       EC_STATUS_DONE,
       KIV_SUCCESS,
       4,
       {0, 0, 4096, 8192}},
      {"never goes", EC_SUB_VERIFY, 8192, {}, EC_STATUS_TRANSMIT, KIV_ERR_EC_TRANSMIT, 21, {0, 0, 0}},
      {"the 21st failure's status",
       EC_SUB_ERASE,
       0x10000,
       std::vector<u16>(20, EC_STATUS_ERASE),
       EC_STATUS_CHIP_ID,
       KIV_ERR_ROM_CHIP_ID,
       21,
       {0, 0}},
      {"failures of several chunks add up",
       EC_SUB_WRITE,
       30 * 4096,
       Alternating(60),
       EC_STATUS_DONE,
       KIV_ERR_EC_WRITE,
       41,
       {0, 4096, 4096, 8192}},
      {"nothing to do", EC_SUB_WRITE, 0, {}, EC_STATUS_WRITE, KIV_SUCCESS, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // After becomes the status for every request past the script.
    Afresh({.Status = c.After, .Script = c.Script});
    const Bytes image = Image(c.Length);
    const KivStatus result = c.SubFunction == EC_SUB_ERASE   ? EraseEcFlash(c.Length, RecordProgress)
                             : c.SubFunction == EC_SUB_WRITE ? WriteEcFlash(c.Length, image.data(), RecordProgress)
                                                             : VerifyEcFlash(c.Length, image.data(), RecordProgress);
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(RequestsOf(HXPR_TYPE_EC_UPDATE).size(), c.Sent);
    EXPECT_EQ(gProgress.size(), c.Sent);
    for (size_t i = 0; i < c.DoneAfterEach.size() && i < gProgress.size(); i++) {
      EXPECT_EQ(gProgress[i][0], c.DoneAfterEach[i]) << i;
    }
  }
  // An image that is not there is not sent.
  mFirmware.Requests.clear();
  // A null image with a nonzero length is refused before anything is sent.
  EXPECT_EQ(WriteEcFlash(16, nullptr, nullptr), KIV_ERR_EC_ROM_INVALID);
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_EC_UPDATE).empty());
}

TEST_F(HxprEcTest, EndOnlyAfterABegin) {
  // With no begin in this run, End sends nothing and passes.
  EXPECT_EQ(EndEcFlash(), KIV_SUCCESS);
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_EC_UPDATE).empty());
  mEc.Status = EC_STATUS_FLASH_MODE;
  // A failed begin leaves the run closed, so the following End sends nothing. The one request is
  // the begin.
  EXPECT_EQ(BeginEcFlash(), KIV_ERR_EC_FLASH_MODE);
  EXPECT_EQ(EndEcFlash(), KIV_SUCCESS);
  EXPECT_EQ(RequestsOf(HXPR_TYPE_EC_UPDATE).size(), 1u);
  mEc.Status = EC_STATUS_DONE;
  EXPECT_EQ(BeginEcFlash(), KIV_SUCCESS);
  mEc.Status = EC_STATUS_EXIT_PROGRAM;
  // After a successful begin, End sends EC_SUB_END and returns that request's status.
  EXPECT_EQ(EndEcFlash(), KIV_ERR_EC_EXIT_PROGRAM);
  const auto records = EcRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(u8{records.back().SubFunction}, EC_SUB_END);
  // A new run starts closed.
  ResetEcState();
  mFirmware.Requests.clear();
  EXPECT_EQ(EndEcFlash(), KIV_SUCCESS);
  EXPECT_TRUE(RequestsOf(HXPR_TYPE_EC_UPDATE).empty());
}

// ---------------------------------------------------------------------------
// Battery

TEST_F(HxprEcTest, BatteryAnswers) {
  const struct {
    const char* Name;
    bool Present;
    u16 Handled;
    u8 Answer;
    const char* Message;  // null: none
    bool Result;
    KivStatus Error;
    const char* Printed;
  } cases[] = {
      {"no HXPR", false, 0, 0, nullptr, true, KIV_ERR_EC_BATTERY_UNSUPPORTED, ""},
      {"allowed", true, HXPR_RS_SUPPORT, 0, nullptr, true, KIV_SUCCESS, ""},
      {"allowed, other answer", true, HXPR_RS_SUPPORT, 1, nullptr, true, KIV_SUCCESS, ""},
      {"refused", true, HXPR_RS_SUPPORT, EC_BATTERY_REFUSED, nullptr, false, KIV_ERR_BIOS_REPORT, ""},
      {"refused with a message", true, HXPR_RS_SUPPORT, EC_BATTERY_REFUSED, "Battery low", false, KIV_ERR_BIOS_REPORT,
       " - Battery low \n"},
      {"not handled", true, 0, EC_BATTERY_REFUSED, "Battery low", true, KIV_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts as a new run, so no error or output from an earlier case carries over.
    ResetHxprCoreState();
    ResetEcState();
    mPlatform.Output.clear();
    mFirmware.Present = c.Present;
    mFirmware.Answer = [&c](u8* buffer) {
      auto record = RecordIn<HxprEcBatteryRecord>(buffer);
      record.Answer = c.Answer;
      PutRecordIn(buffer, record);
      if (c.Message != nullptr) {
        SetMessageIn(buffer, 0x200, c.Message);
      }
      // This is written last and replaces the whole word, including the message bit SetMessageIn
      // set. That is why the bit is ORed back here.
      SetStatusIn(buffer, static_cast<u16>(c.Handled | (c.Message != nullptr ? HXPR_RS_MESSAGE : 0)));
    };
    EXPECT_EQ(CheckEcBattery(), c.Result);
    EXPECT_EQ(GetEcBatteryError(), c.Error);
    EXPECT_EQ(mPlatform.Output, c.Printed);
  }
}

}  // namespace
