// The QZ region requests on the fake platform: the bytes of each form, the
// reading of the firmware's tables, the chunk upload, the commit with its
// spinner and retries, and the bounded waits on a firmware that stays busy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzFakeFirmware.h"
#include "QzRegion.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

// Byte i is i * 31 + 7 plus i / 4096, cut to eight bits. Since 4096 * 31 is a multiple of 256,
// byte 4096 is 8 while byte 0 is 7. So each 4 KiB chunk differs from the one before it, and a
// resent chunk can be told apart from the next one.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) {
    bytes[i] = static_cast<u8>(i * 31 + 7 + i / 4096);
  }
  return bytes;
}

// The rows lie end to end over 0..0x8000. The two rows in front of the BIOS row hold 0x1000 +
// 0x3000 = 0x4000 bytes, which is the total and the four chunks the tests below expect.
const std::vector<QzBlockEntry> kRows = {
    QzRow("FDT", 0, 0x1000, QZ_REGION_DESCRIPTOR),
    QzRow("QZR", 0x1000, 0x3000, QZ_REGION_QZR),
    QzRow("BIOS", 0x4000, 0x4000, QZ_REGION_BIOS),
};

// Each progress callback's (offset, total, chunk) triple, in call order. The fixture clears it,
// and so do the cases that compare it.
std::vector<std::vector<u32>> gProgress;
void RecordProgress(u32 offset, u32 total, u32 chunk) { gProgress.push_back({offset, total, chunk}); }

// Every test starts with kRows as the block table the fake firmware answers.
class QzRegionTest : public QzFakeTest {
 protected:
  void SetUp() override {
    QzFakeTest::SetUp();
    gProgress.clear();
    mFirmware.Rows = kRows;
  }

  // The answers of the extended requests in turn: {Status, ResultFlags};
  // past the script, processed.
  void Script(std::vector<std::pair<u8, u16>> answers) {
    // The lambda keeps its own copy of the answers. n is the fake's Seen.size(), so clearing Seen
    // starts the script again from its first answer.
    mFirmware.Ext = [answers](size_t n, QzExtRequest* answer, u8*) {
      if (n < answers.size()) {
        answer->Status = answers[n].first;
        answer->ResultFlags = answers[n].second;
      }
    };
  }
};

// The record's unit length and end-mark place depend on the HXPR version. The end mark sits at 18
// + 4 + unit (40 or 52), and the header's length field is that place plus 4.
TEST_F(QzRegionTest, BasicRecordFollowsTheHxprVersion) {
  struct Case {
    u16 Version;
    u16 Unit;
    u32 EndMark;
  };
  for (const Case c : {Case{0x20F, 18, 40}, Case{0x210, 30, 52}}) {
    SCOPED_TRACE(c.Version);
    ASSERT_NO_FATAL_FAILURE(Afresh());
    mFirmware.Version = c.Version;
    ASSERT_TRUE(InitQzEntire());
    const Bytes& request = mFirmware.LastRequest;
    EXPECT_EQ(Slice(request, 0, 18), Cat({{'H', 'X', 'P', 'R'},
                                          Le16(c.Version),
                                          Le16(static_cast<u16>(c.EndMark + 4)),
                                          Le32(0x04000000),
                                          Le16(0),
                                          Le16(18),
                                          Le16(4)}));
    // The record starts at 18 as type, 1 and unit length. Byte 23 is data[1], where the fake reads
    // the sub-function.
    EXPECT_EQ(Slice(request, 18, 4), Cat({{HXPR_TYPE_QZ_REGION, 1}, Le16(c.Unit)}));
    EXPECT_EQ(request[23], QZ_SUB_ENTIRE_INIT);
    EXPECT_EQ(Slice(request, c.EndMark, 4), kEndMark);
  }
}

// The table request is longer than the usual 1024 bytes: its end mark must
// still reach the firmware.
TEST_F(QzRegionTest, TableAndInformationRequestsReachTheFirmwareWhole) {
  // The table request runs past 1024 bytes. The total of 1356 is the end mark at 1352 plus 4, and
  // the unit of 1330 is 1352 minus the data offset of 22.
  ASSERT_TRUE(LoadQzBlockTable());
  const Bytes& table = mFirmware.LastRequest;
  EXPECT_EQ(Slice(table, 6, 2), Le16(1356));
  EXPECT_EQ(Slice(table, 18, 4), Cat({{HXPR_TYPE_QZ_REGION, 1}, Le16(1330)}));
  EXPECT_EQ(Slice(table, 22, 4), Bytes({0, QZ_SUB_BLOCK_TABLE, 0, 0}));
  EXPECT_EQ(Slice(table, 1352, 4), kEndMark);

  // WRM mode with version 45 is enough for WRM support; RegionInformationModes shows 44 is not.
  mFirmware.Region = {kQzDone, QZ_SUB_REGION_INFO, QZ_MODE_WRM, 45};
  ASSERT_TRUE(GetQzRegionInfo());
  const Bytes& info = mFirmware.LastRequest;
  EXPECT_EQ(Slice(info, 18, 4), Cat({{HXPR_TYPE_QZ_REGION, 1}, Le16(24)}));
  EXPECT_EQ(Slice(info, 22, 24), Bytes({0xFF, 11, 0, 0, 0, 5, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Slice(info, 46, 4), kEndMark);
  EXPECT_TRUE(IsWrmSupported());
  EXPECT_FALSE(IsQzInfoMode3());
}

// The cases run without Afresh, so each answer replaces the last. The invalid answer shows that
// every mode flag is false once the status is not kQzDone, even in whole-file mode.
TEST_F(QzRegionTest, RegionInformationModes) {
  struct Case {
    QzRegionInfo Answer;
    bool Valid, Mode3, Rxn, Wrm;
  };
  const Case cases[] = {
      {{kQzDone, 11, QZ_MODE_WHOLE_FILE, 0}, true, true, false, false},
      {{kQzDone, 11, QZ_MODE_RXN, 0}, true, false, true, false},
      {{kQzDone, 11, QZ_MODE_WRM, 44}, true, false, false, false},
      {{kQzDone, 11, QZ_MODE_WRM, 45}, true, false, false, true},
      {{0, 11, QZ_MODE_WHOLE_FILE, 0}, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The trace number joins mode and version, as mode * 100 + version.
    SCOPED_TRACE(static_cast<int>(c.Answer.Mode) * 100 + c.Answer.Version);
    mFirmware.Region = c.Answer;
    EXPECT_EQ(GetQzRegionInfo(), c.Valid);
    EXPECT_EQ(IsQzInfoMode3(), c.Mode3);
    EXPECT_EQ(IsQzRxnMode(), c.Rxn);
    EXPECT_EQ(IsWrmSupported(), c.Wrm);
  }
  // An unhandled request counts as unsupported, not as an invalid answer.
  mFirmware.Handles = false;
  EXPECT_FALSE(GetQzRegionInfo());
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_INFO_UNSUPPORTED);
}

// The default fake Info carries a BIOS region length of 0xB00000, which the kept information must
// show.
TEST_F(QzRegionTest, InitialisationKeepsTheFirmwareInformation) {
  ASSERT_TRUE(InitQzSorrel());
  ASSERT_NE(QzKeptInfo(), nullptr);
  EXPECT_EQ(u32{QzKeptInfo()->BiosRegionLength}, 0xB00000u);
  EXPECT_EQ(mFirmware.Subs, Bytes({QZ_SUB_SORREL_INIT}));

  mFirmware.Refuse = true;
  EXPECT_FALSE(InitQzEntire());
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_ENTIRE_UNSUPPORTED);
  // The Sorrel initialisation had succeeded: its information stays.
  EXPECT_NE(QzKeptInfo(), nullptr);
  // A refused entire initialisation leaves the Sorrel information in place. Only the close below
  // clears it.
  EXPECT_FALSE(InitQzSorrel());
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_SORREL_UNSUPPORTED);

  mFirmware.Refuse = false;
  ASSERT_TRUE(OpenQzUpdate());
  EXPECT_EQ(CloseQzUpdate(), KIV_SUCCESS);
  EXPECT_EQ(GetQzError(), KIV_SUCCESS);
  EXPECT_EQ(QzKeptInfo(), nullptr);
}

// The first part reads the kRows table; the cases then vary its size and the firmware's answers.
TEST_F(QzRegionTest, BlockTablesAreReadWithinTheRecord) {
  ASSERT_TRUE(LoadQzBlockTable());
  EXPECT_EQ(GetQzBlockCount(), 3);
  EXPECT_STREQ(GetQzBlockCommand(2), "BIOS");
  EXPECT_STREQ(GetQzBlockDescription(1), "QZR region");
  EXPECT_EQ(GetQzBlockAddress(1), 0x1000u);
  EXPECT_EQ(GetQzBlockSize(1), 0x3000u);
  EXPECT_EQ(GetQzBlockType(2), QZ_REGION_BIOS);
  EXPECT_EQ(GetQzBlockTotal(), 0x4000u);
  EXPECT_EQ(GetQzBlockCommand(3), nullptr);

  struct Case {
    const char* Name;
    size_t Rows;
    std::optional<u16> Count;
    bool Present;
    bool Handles;
    bool Second;
    bool Loaded;
    KivStatus Error;
  };
  // Seventeen rows fill the record. A count of 18 fails even with only 17 rows present, and a
  // count of 0xFFFF is refused before any row is read.
  const Case cases[] = {
      {"17 rows fill the record", 17, std::nullopt, true, true, false, true, KIV_SUCCESS},
      {"18 rows do not fit", 17, 18, true, true, false, false, KIV_ERR_QZ_INFO_UNSUPPORTED},
      {"a count far past the buffer", 1, 0xFFFF, true, true, false, false, KIV_ERR_QZ_INFO_UNSUPPORTED},
      {"no table", 3, std::nullopt, false, true, false, false, KIV_ERR_QZ_INFO_UNSUPPORTED},
      {"not handled", 3, std::nullopt, true, false, false, false, KIV_ERR_QZ_INFO_UNSUPPORTED},
      {"second table", 2, std::nullopt, true, true, true, true, KIV_SUCCESS},
      {"second table not handled", 2, std::nullopt, true, false, true, false, KIV_ERR_CPLD_UNSUPPORTED},
      {"second table absent", 2, std::nullopt, false, true, true, false, KIV_ERR_QZ_INFO_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Afresh resets the library state but not mFirmware, so each case sets every firmware field it
    // depends on.
    ASSERT_NO_FATAL_FAILURE(Afresh());
    std::vector<QzBlockEntry> rows(c.Rows, QzRow("OPR", 0x100, 0x200, QZ_REGION_OPR));
    (c.Second ? mFirmware.SecondRows : mFirmware.Rows) = rows;
    mFirmware.Count = c.Count;
    mFirmware.TablePresent = c.Present;
    mFirmware.Handles = c.Handles;
    EXPECT_EQ(c.Second ? LoadSecondBlockTable() : LoadQzBlockTable(), c.Loaded);
    EXPECT_EQ(GetQzError(), c.Error);
    // A failed load leaves a count of 0, not a partial table.
    EXPECT_EQ(c.Second ? GetSecondBlockCount() : GetQzBlockCount(), c.Loaded ? c.Rows : 0u);
    if (c.Second && c.Loaded) {
      EXPECT_EQ(GetSecondBlockCode(1), QZ_REGION_OPR);
    }
  }
}

// Status and result flags are judged together. QZ_RESULT_FAILED in the flags fails like the failed
// status, and any status other than processed or failed counts as unsupported.
TEST_F(QzRegionTest, ExtendedAnswers) {
  struct Case {
    const char* Name;
    bool Handles;
    u8 Status;
    u16 Flags;
    KivStatus Result;
    bool Busy;
  };
  const Case cases[] = {
      {"processed", true, QZ_EXT_PROCESSED, 0, KIV_SUCCESS, false},
      {"busy", true, QZ_EXT_PROCESSED, QZ_RESULT_BUSY, KIV_SUCCESS, true},
      {"failed bit", true, QZ_EXT_PROCESSED, QZ_RESULT_FAILED, KIV_ERR_QZ_REFLASH, false},
      {"failed", true, QZ_EXT_FAILED, 0, KIV_ERR_QZ_REFLASH, false},
      {"other status", true, 3, 0, KIV_ERR_QZ_INFO_UNSUPPORTED, false},
      {"untouched", true, QZ_EXT_UNTOUCHED, 0, KIV_ERR_QZ_INFO_UNSUPPORTED, false},
      {"not handled", false, QZ_EXT_PROCESSED, 0, KIV_ERR_QZ_INFO_UNSUPPORTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    mFirmware.Handles = c.Handles;
    Script({{c.Status, c.Flags}});
    mFirmware.Seen.clear();
    // busy starts at the opposite of the expected value, so the check proves the call wrote it.
    bool busy = !c.Busy;
    EXPECT_EQ(SendQzExtendedRequest(nullptr, 0, 3, QZ_CMD_COMMIT, 0, 0, &busy), c.Result);
    EXPECT_EQ(busy, c.Busy);
  }
}

// The firmware's text follows the answered Length of data bytes, so it sits at 1024 + 8.
TEST_F(QzRegionTest, FirmwareTextBehindTheDataIsPrinted) {
  mFirmware.Ext = [](size_t, QzExtRequest* answer, u8* buffer) {
    answer->ResultFlags = QZ_RESULT_MESSAGE;
    answer->Length = 8;
    memcpy(buffer + 1024 + 8, "Region locked", 14);
  };
  bool busy = false;
  EXPECT_EQ(SendQzExtendedRequest(nullptr, 0, 3, QZ_CMD_COMMIT, 0, 0, &busy), KIV_SUCCESS);
  // The text is printed after 55 spaces and a carriage return.
  EXPECT_EQ(mPlatform.Output, std::string(55, ' ') + "\r - Region locked\n");
}

// A region of 4096 x k + 1 bytes goes in k + 1 chunks of 4096 bytes, the
// last holding one byte and zeros; each carries the sum of its words.
TEST_F(QzRegionTest, ChunksOfARegion) {
  // With k = 0 the single chunk holds one data byte and 4095 zeros. With k = 2, 8193 bytes go as
  // three chunks.
  for (const u32 k : {0u, 1u, 2u}) {
    SCOPED_TRACE(k);
    mFirmware.Seen.clear();
    gProgress.clear();
    const Bytes data = Pattern(4096 * k + 1);
    ASSERT_TRUE(UploadQzBuffer(data.data(), static_cast<u32>(data.size()), RecordProgress));
    ASSERT_EQ(mFirmware.Seen.size(), k + 1);
    for (u32 i = 0; i <= k; i++) {
      const QzSeen& seen = mFirmware.Seen[i];
      const QzExtRequest& r = seen.Record;
      Bytes expected(4096, 0);
      // The expected chunk is zero-padded to 4096, because the checksum and the bulk both cover
      // the padding.
      memcpy(expected.data(), data.data() + 4096 * i, std::min<size_t>(4096, data.size() - 4096 * i));
      EXPECT_EQ(seen.Bulk, expected);
      u16 sum = 0;
      for (size_t at = 0; at < expected.size(); at += 2) {
        // The checksum is the 16-bit sum of little-endian words and wraps on overflow.
        sum = static_cast<u16>(sum + expected[at] + (expected[at + 1] << 8));
      }
      EXPECT_EQ(u32{r.Checksum}, sum);
      EXPECT_EQ(r.SubFunction, QZ_SUB_EXTENDED);
      EXPECT_EQ(r.Status, QZ_EXT_UNTOUCHED);
      EXPECT_EQ(r.Command, QZ_CMD_CHUNK);
      EXPECT_EQ(r.Region, 0);
      EXPECT_EQ(u32{r.Blocks}, 4096u);
      EXPECT_EQ(u32{r.Length}, 4096u);
      // The data address is the buffer's physical base plus 1024, the same offset where the fake
      // reads the bulk.
      EXPECT_EQ(u32{r.DataAddress}, kBufferPhysical + 1024);
      EXPECT_EQ(u32{r.EndAddress}, kBufferPhysical + 1024 + 4096);
      EXPECT_EQ(gProgress[i], std::vector<u32>({4096 * i, static_cast<u32>(data.size()), 4096}));
    }
    // After the chunks, one last progress call reports kQzProgressEnd with the same total and
    // chunk size.
    EXPECT_EQ(gProgress.back(), std::vector<u32>({kQzProgressEnd, static_cast<u32>(data.size()), 4096}));
  }
}

// With six bytes: 0xFFFF + 0x0002 + 0x1234 = 0x11235, kept as 0x1235. With five bytes, 0xFFFF +
// 0x0002 wraps to 0x0001, and the odd byte 0x34 adds as a low byte to give 0x0035.
TEST_F(QzRegionTest, WordChecksum) {
  const Bytes words = {0xFF, 0xFF, 0x02, 0x00, 0x34, 0x12};
  EXPECT_EQ(QzWordChecksum(words.data(), 6), 0x1235);
  EXPECT_EQ(QzWordChecksum(words.data(), 5), 0x0035);
  EXPECT_EQ(QzWordChecksum(nullptr, 0), 0);
}

// The QZ data the block table sizes: rows other than the BIOS region (or,
// in whole-file mode, other than the OPR region), and never past the image.
TEST_F(QzRegionTest, UpdateSizesTheDataFromTheTables) {
  struct Case {
    const char* Name;
    u8 Mode;
    bool ValidInfo;
    u32 ImageLength;
    bool Done;
    size_t Chunks;
  };
  // Whole-file mode counts all three rows, 0x8000 bytes or 8 chunks. Without region information
  // the fake's runtime length of 0x500000 gives 0x500 chunks, and an image one byte short of it is
  // refused. The rows need 0x4000 bytes, so 0x3FFF fails.
  const Case cases[] = {
      {"rows but the BIOS", QZ_MODE_NORMAL, true, 0x8000, true, 4},
      {"rows but OPR in whole-file mode", QZ_MODE_WHOLE_FILE, true, 0x8000, true, 8},
      {"the runtime length without region information", QZ_MODE_NORMAL, false, 0x500000, true, 0x500},
      {"runtime length past the image", QZ_MODE_NORMAL, false, 0x4FFFFF, false, 0},
      {"rows past the image", QZ_MODE_NORMAL, true, 0x3FFF, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Afresh());
    mFirmware.Seen.clear();
    // A status of 0 makes the region information invalid.
    mFirmware.Region = {static_cast<u8>(c.ValidInfo ? kQzDone : 0), 11, c.Mode, 0};
    ASSERT_TRUE(InitQzEntire());
    EXPECT_EQ(GetQzRegionInfo(), c.ValidInfo);
    ASSERT_TRUE(LoadQzBlockTable());
    const Bytes image = Pattern(c.ImageLength);
    EXPECT_EQ(UpdateQzBlocks(image.data(), c.ImageLength, nullptr), c.Done);
    EXPECT_EQ(mFirmware.Seen.size(), c.Chunks);
    EXPECT_EQ(GetQzError(), c.Done ? KIV_SUCCESS : KIV_ERR_ROM_IMAGE_INVALID);
  }
}

// Without region information the begin takes the larger size: 0x500000 runtime bytes, or 0x500
// blocks, against the table's 0x4000. Once the information is valid, the table's four blocks are
// used.
TEST_F(QzRegionTest, BeginSizesTheUpdate) {
  ASSERT_TRUE(InitQzEntire());
  ASSERT_TRUE(LoadQzBlockTable());
  ASSERT_TRUE(BeginQzUpdate());
  // Without region information: the larger of the table and the runtime length.
  EXPECT_EQ(u32{mFirmware.Seen.back().Record.Blocks}, 0x500u);
  EXPECT_EQ(mFirmware.Seen.back().Record.Region, QZ_REGION_ALL);
  ASSERT_TRUE(GetQzRegionInfo());
  ASSERT_TRUE(BeginQzUpdate());
  EXPECT_EQ(u32{mFirmware.Seen.back().Record.Blocks}, 4u);
  ASSERT_TRUE(FinishQzUpdate());
  EXPECT_EQ(mFirmware.Seen.back().Record.Command, QZ_CMD_FINISH);
}

// Each region commits with its own name in the spinner; a firmware busy three
// times shows three steps of it and is not asked again once done.
TEST_F(QzRegionTest, CommitShowsTheSpinner) {
  struct Case {
    u8 Region;
    u8 WrmVersion;
    const char* Name;
  };
  // Region 14 is named "WRM" only when the WRM version is 45. Unlisted codes such as 5 and 17 are
  // named "Unknown".
  const Case cases[] = {
      {0, 0, "FDT"},     {1, 0, "PDR"},   {2, 0, "GBE"},     {3, 0, "QZR"},       {4, 0, "OPR"},
      {5, 0, "Unknown"}, {6, 0, "DER"},   {8, 0, "BMC, EC"}, {11, 0, "10 GbE"},   {12, 0, "Oprom"},
      {14, 0, "REGE"},   {14, 45, "WRM"}, {15, 0, "REGF"},   {16, 0, "2nd BIOS"}, {17, 0, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Afresh());
    mPlatform.Output.clear();
    mFirmware.Seen.clear();
    mFirmware.Region = {kQzDone, 11, QZ_MODE_WRM, c.WrmVersion};
    ASSERT_TRUE(GetQzRegionInfo());
    ASSERT_TRUE(LoadQzBlockTable());
    Script({{1, QZ_RESULT_BUSY}, {1, QZ_RESULT_BUSY}, {1, QZ_RESULT_BUSY}});
    EXPECT_EQ(CommitQzRegion(c.Region), KIV_SUCCESS);
    const std::string line = std::string(" - Update ") + c.Name + " ........................ ";
    EXPECT_EQ(mPlatform.Output, line + "|\r" + line + "/\r" + line + "-\r");
    EXPECT_EQ(Commands(), Bytes({QZ_CMD_COMMIT, QZ_CMD_POLL, QZ_CMD_POLL, QZ_CMD_POLL}));
    for (const QzSeen& seen : mFirmware.Seen) {
      EXPECT_EQ(seen.Record.Region, c.Region);
    }
  }
}

TEST_F(QzRegionTest, SpinnerTurnsRound) {
  for (int i = 0; i < 5; i++) {
    ShowUpdateSpinner(true, 3);
  }
  ShowUpdateSpinner(false, 3);
  const std::string line = " - Update QZR ........................ ";
  EXPECT_EQ(mPlatform.Output, line + "|\r" + line + "/\r" + line + "-\r" + line + "\\\r" + line + "|\r");
}

// A failure answer is retried after the engine's pause, with 0x40 added to
// the command; a request not handled is retried as it was.
TEST_F(QzRegionTest, CommitRetries) {
  struct Case {
    const char* Name;
    std::vector<std::pair<u8, u16>> Answers;
    Bytes Commands;
    KivStatus Result;
  };
  const Case cases[] = {
      {"a failure", {{QZ_EXT_FAILED, 0}}, {QZ_CMD_COMMIT, 0x44}, KIV_SUCCESS},
      {"a failure while polling",
       {{1, QZ_RESULT_BUSY}, {1, QZ_RESULT_FAILED}},
       {QZ_CMD_COMMIT, QZ_CMD_POLL, 0x48},
       KIV_SUCCESS},
      {"not supported", {{3, 0}}, {QZ_CMD_COMMIT, QZ_CMD_COMMIT}, KIV_SUCCESS},
      {"failures past the tries",
       {{2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}},
       {QZ_CMD_COMMIT, 0x44, 0x44, 0x44, 0x44, 0x44},
       KIV_ERR_QZ_REFLASH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Afresh());
    mFirmware.Seen.clear();
    mPlatform.Events.clear();
    ASSERT_TRUE(LoadQzBlockTable());
    Script(c.Answers);
    EXPECT_EQ(CommitQzRegion(QZ_REGION_QZR), c.Result);
    EXPECT_EQ(Commands(), c.Commands);
    EXPECT_EQ(GetRetryDelay(), kQzRetryDelayMs);
    // The first platform event is the retry pause, a 10 ms sleep.
    EXPECT_EQ(mPlatform.Events[0], "sleep 10");
    EXPECT_EQ(GetQzError(), c.Result);
  }
}

// Without a loaded block table the commit sends no request and still succeeds.
TEST_F(QzRegionTest, CommitWithoutATableSendsNothing) {
  EXPECT_EQ(CommitQzRegion(QZ_REGION_QZR), KIV_SUCCESS);
  EXPECT_TRUE(mFirmware.Seen.empty());
}

// A firmware that never stops answering busy cannot hold the run: the wait
// ends after a bounded number of answers with the failure status.
TEST_F(QzRegionTest, BusyForeverEndsWithAFailure) {
  // Setting RetryCount to 1 keeps the busy bound from being multiplied by retries. KeepBulk false
  // keeps the kQzMaxBusyAnswers records small.
  gFlashEngineSettings.RetryCount = 1;
  mFirmware.KeepBulk = false;
  mFirmware.Ext = [](size_t, QzExtRequest* answer, u8*) { answer->ResultFlags = QZ_RESULT_BUSY; };
  ASSERT_TRUE(LoadQzBlockTable());
  EXPECT_EQ(CommitQzRegion(QZ_REGION_QZR), KIV_ERR_QZ_REFLASH);
  EXPECT_EQ(mFirmware.Seen.size(), kQzMaxBusyAnswers);
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_REFLASH);

  mFirmware.Seen.clear();
  // Upload and signed write stop at the same busy bound as the commit.
  const Bytes data = Pattern(10);
  EXPECT_FALSE(UploadQzBuffer(data.data(), 10, nullptr));
  EXPECT_EQ(mFirmware.Seen.size(), kQzMaxBusyAnswers);
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_REFLASH);

  mFirmware.Seen.clear();
  EXPECT_EQ(WriteQzSignedUpload(data.data(), 10, nullptr), KIV_ERR_QZ_REFLASH);
  EXPECT_EQ(mFirmware.Seen.size(), kQzMaxBusyAnswers);
}

// A chunk that fails is sent again up to the retry count; one that keeps
// failing ends the upload with its status.
TEST_F(QzRegionTest, ChunkRetries) {
  // 5000 bytes go as two chunks. Chunk 0 is answered failed, then busy, and is sent a third time
  // before chunk 1. That gives four requests, and Seen[2] carries chunk 0's bytes again.
  const Bytes data = Pattern(5000);
  Script({{QZ_EXT_FAILED, 0}, {1, QZ_RESULT_BUSY}});
  ASSERT_TRUE(UploadQzBuffer(data.data(), 5000, nullptr));
  EXPECT_EQ(mFirmware.Seen.size(), 4u);
  EXPECT_EQ(mFirmware.Seen[0].Bulk, mFirmware.Seen[2].Bulk);

  mFirmware.Seen.clear();
  // When every answer fails, chunk 0 is sent kDefaultRetryCount times and the upload gives up.
  mFirmware.Ext = [](size_t, QzExtRequest* answer, u8*) { answer->Status = QZ_EXT_FAILED; };
  EXPECT_FALSE(UploadQzBuffer(data.data(), 5000, nullptr));
  EXPECT_EQ(mFirmware.Seen.size(), u32{kDefaultRetryCount});
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_REFLASH);
}

TEST_F(QzRegionTest, SignedUpload) {
  // 4196 bytes go as a full chunk and then 100 bytes. Signed chunks carry no checksum and are not
  // padded, so the second holds only 100 bytes.
  const Bytes data = Pattern(4096 + 100);
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    mFirmware.Seen.clear();
    gProgress.clear();
    // The fallback changes only the sub-function, from QZ_SUB_SIGNED to QZ_SUB_EXTENDED; the
    // commands stay the same.
    SetQzUploadFallback(fallback);
    ASSERT_EQ(BeginQzSignedUpload(), KIV_SUCCESS);
    ASSERT_EQ(WriteQzSignedUpload(data.data(), static_cast<u32>(data.size()), RecordProgress), KIV_SUCCESS);
    ASSERT_EQ(EndQzSignedUpload(), KIV_SUCCESS);
    EXPECT_EQ(Commands(), Bytes({QZ_CMD_SIGNED_START, QZ_CMD_SIGNED_CHUNK, QZ_CMD_SIGNED_CHUNK, QZ_CMD_SIGNED_END}));
    for (const QzSeen& seen : mFirmware.Seen) {
      EXPECT_EQ(seen.Record.SubFunction, fallback ? QZ_SUB_EXTENDED : QZ_SUB_SIGNED);
    }
    const QzExtRequest& last = mFirmware.Seen[2].Record;
    EXPECT_EQ(u32{last.Blocks}, 2u);
    EXPECT_EQ(u32{last.Index}, 1u);
    EXPECT_EQ(u32{last.Length}, 100u);
    EXPECT_EQ(u32{last.Checksum}, 0u);
    EXPECT_EQ(mFirmware.Seen[2].Bulk, Bytes(data.begin() + 4096, data.end()));
    // Signed progress reports each chunk's real length and ends with kQzProgressEnd, 0, 0, unlike
    // the plain upload.
    EXPECT_EQ(gProgress, std::vector<std::vector<u32>>({{0, 4196, 4096}, {4096, 4196, 100}, {kQzProgressEnd, 0, 0}}));
  }
  // The failed second chunk ends the write after two requests, with no resend.
  Script({{1, 0}, {QZ_EXT_FAILED, 0}});
  mFirmware.Seen.clear();
  EXPECT_EQ(WriteQzSignedUpload(data.data(), static_cast<u32>(data.size()), nullptr), KIV_ERR_QZ_REFLASH);
  EXPECT_EQ(mFirmware.Seen.size(), 2u);
}

TEST_F(QzRegionTest, WrmUpdate) {
  const Bytes data = Pattern(100);
  // Before the second table holds a WRM row, the begin fails without sending anything.
  EXPECT_FALSE(BeginWrmUpdate(100));
  EXPECT_TRUE(mFirmware.Seen.empty());
  mFirmware.SecondRows = {QzRow("WRM", 0, 0x1000, QZ_REGION_WRM)};
  ASSERT_TRUE(LoadSecondBlockTable());
  ASSERT_TRUE(LoadQzBlockTable());
  // 0x1001 bytes round up to two 4 KiB blocks.
  ASSERT_TRUE(BeginWrmUpdate(0x1001));
  ASSERT_TRUE(UploadWrmData(data.data(), 100, nullptr));
  ASSERT_TRUE(SendWrmCommandMask(0x12345678));
  ASSERT_TRUE(CommitWrmRegion());
  ASSERT_TRUE(FinishWrmUpdate());
  EXPECT_EQ(Commands(), Bytes({QZ_CMD_WRM_BEGIN, QZ_CMD_CHUNK, QZ_CMD_WRM_MASK, QZ_CMD_COMMIT, QZ_CMD_FINISH}));
  EXPECT_EQ(u32{mFirmware.Seen[0].Record.Blocks}, 2u);
  // The command mask travels in the DataAddress field.
  EXPECT_EQ(u32{mFirmware.Seen[2].Record.DataAddress}, 0x12345678u);
  EXPECT_EQ(mFirmware.Seen[3].Record.Region, QZ_REGION_WRM);
}

// Every begin announces the 4 KiB blocks the chunks after it fill: a short
// last chunk is a block of its own, so a size under 4 KiB is one block.
TEST_F(QzRegionTest, BeginsAnnounceTheBlocksRoundedUp) {
  const struct {
    u32 Size;
    u32 Blocks;
  } sizes[] = {{0, 0}, {1, 1}, {0xFFF, 1}, {0x1000, 1}, {0x1001, 2}, {0x2FFF, 3}, {0xFFFFFFFF, 0x100000}};
  struct Begin {
    const char* Name;
    u8 Command;
    bool (*Send)(u32 size);
  };
  const Begin begins[] = {
      {"update", QZ_CMD_BEGIN, BeginQzUpdateWithSize},
      {"file capsule", QZ_CMD_FILE_CAPSULE, [](u32 size) { return BeginQzFileCapsule(size) == KIV_SUCCESS; }},
      {"data capsule", QZ_CMD_DATA_CAPSULE, [](u32 size) { return BeginQzDataCapsule(size) == KIV_SUCCESS; }},
  };
  for (const Begin& begin : begins) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(begin.Name) + " of " + std::to_string(size.Size));
      mFirmware.Seen.clear();
      ASSERT_TRUE(begin.Send(size.Size));
      ASSERT_EQ(mFirmware.Seen.size(), 1u);
      EXPECT_EQ(mFirmware.Seen[0].Record.Command, begin.Command);
      EXPECT_EQ(u32{mFirmware.Seen[0].Record.Blocks}, size.Blocks);
    }
  }
  mFirmware.Seen.clear();
  ASSERT_EQ(ApplyQzLocalUpdate(), KIV_SUCCESS);
  EXPECT_EQ(Commands(), Bytes({QZ_CMD_LOCAL_UPDATE}));
}

// The whole update's begin counts the rows' bytes in blocks the same way.
TEST_F(QzRegionTest, WholeUpdateBeginRoundsUpTheRows) {
  // The begin counts 3 blocks, so the BIOS row is left out. 0x1000 + 0x1801 = 0x2801 bytes round
  // up to 3, while adding the BIOS row's 0x1000 would give 4.
  mFirmware.Rows = {QzRow("FDT", 0, 0x1000, 0), QzRow("GBE", 0x1000, 0x1801, 2), QzRow("BIOS", 0x2801, 0x1000, 5)};
  ASSERT_TRUE(GetQzRegionInfo());
  ASSERT_TRUE(LoadQzBlockTable());
  ASSERT_TRUE(BeginQzUpdate());
  EXPECT_EQ(u32{mFirmware.Seen.back().Record.Blocks}, 3u);
}

// These entry points print trace lines. The dump prints the fake's default Info fields.
TEST_F(QzRegionTest, DebugDumps) {
  ASSERT_TRUE(HXPR_QZ_CheckSupport());
  EXPECT_EQ(mPlatform.Output, "HXPR_QZ Run Case 3\nHXPR_SWSMI_QZ eMFD_QZ_INIT\nHXPR_QZ_CheckSupport OK\n");
  mPlatform.Output.clear();
  EXPECT_EQ(QzRegionRequestWithDump(QZ_SUB_SORREL_INIT, nullptr), KIV_SUCCESS);
  EXPECT_EQ(mPlatform.Output,
            "- Dump QZ Info :\n  ReturnStatus     : 0x1\n  SubFunction      : 0x0\n"
            "  QZRuntimeBase    : 0x00000000\n  QZRuntimeLength  : 0x00500000\n"
            "  BiosRegionBase   : 0x00500000\n  BiosRegionLength : 0x00B00000\n");
  mPlatform.Output.clear();
  mFirmware.Rows = {kRows[1]};
  ASSERT_TRUE(HXPR_QZR_Load());
  EXPECT_EQ(mPlatform.Output,
            "HXPR_QZR_Load\n- [DBG] QZ Total Block Count : 0x1\n- [DBG] QZ Block Info : \n"
            "        [0] - Addr : 0x1000, Size : 0x3000, Type : 0x3, Lock : 0x0\n"
            "             - Cmd : \"QZR\", Descriotion : \"QZR region\"\n");
  mPlatform.Output.clear();
  // An absent table and an unhandled request print different trace lines, ending in ....2 and
  // ....1.
  mFirmware.TablePresent = false;
  EXPECT_FALSE(HXPR_QZR_Load());
  EXPECT_EQ(mPlatform.Output, "HXPR_QZR_Load\npHXPR_QZ_INFO->bReturnStatus == 0\nQZ_INFO_NO_SUPPORT....2\n");
  mPlatform.Output.clear();
  mFirmware.Handles = false;
  EXPECT_FALSE(HXPR_QZR_Load());
  EXPECT_EQ(mPlatform.Output,
            "HXPR_QZR_Load\n!(((PHXPR_STRUCT_V2)gpIntrBuf)->dwRetuenStatus & HXPR_RS_SUPPORT)....1\n"
            "QZ_INFO_NO_SUPPORT....1\n");
  mPlatform.Output.clear();
  // Handles is still false here, so the Sorrel check fails.
  EXPECT_FALSE(HXPR_QZ_Sorrel_CheckSupport());
  EXPECT_EQ(mPlatform.Output, "HXPR_QZ Run Case 0\nHXPR_SWSMI_QZ eMFD_SRL_INIT\nHXPR_QZ_Sorrel_CheckSupport Fail\n");
}

}  // namespace
