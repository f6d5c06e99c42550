// The request core: the framing of every type, the version query and its
// cache, and the firmware's message read only inside the buffer.
#include "HxprCore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HxprFakeFirmware.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

class HxprCoreTest : public HxprFakeTest {};

TEST_F(HxprCoreTest, VersionQueryIsTheTwentySixBytesOfTheProtocol) {
  ASSERT_EQ(QueryHxprVersion(), KIV_SUCCESS);
  const auto requests = RequestsOf(HXPR_TYPE_VERSION);
  ASSERT_EQ(requests.size(), 1u);
  const Bytes expected = {'H',  'X',  'P',  'R',  0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x12, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0xAA, 0x55, 0xFF, 0xFF};
  EXPECT_EQ(Bytes(requests[0].begin(), requests[0].begin() + 26), expected);
  // Nothing of the work request reaches past the request.
  EXPECT_EQ(Bytes(requests[0].begin() + 26, requests[0].begin() + 1024), Bytes(1024 - 26, 0));
  EXPECT_EQ(mPlatform.SmiValues, std::vector<u8>{HXPR_SWSMI_PORT});
}

// Each answer of the firmware to the version query, and what the core makes
// of it.
struct VersionCase {
  const char* Name;
  bool Present;
  u16 Status;           // besides the plain "handled"
  const char* Message;  // null: none
  KivStatus Result;
  u16 Version;
  bool Error;
};

const VersionCase kVersionCases[] = {
    {"no HXPR", false, 0, nullptr, KIV_SUCCESS, 0, false},
    {"handled", true, 0, nullptr, KIV_SUCCESS, 0x210, false},
    {"handled with a message", true, 0, "note", KIV_SUCCESS, 0x210, false},
    {"error", true, HXPR_RS_ERROR, "broken", KIV_ERR_BIOS_REPORT, 0, true},
    {"error without message", true, HXPR_RS_ERROR, nullptr, KIV_ERR_BIOS_REPORT, 0, true},
};

TEST_F(HxprCoreTest, VersionQueryAnswers) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.Name);
    ResetHxprCoreState();
    mFirmware.Present = c.Present;
    mFirmware.VersionAnswer = [&c](u8* buffer) {
      SetStatusIn(buffer, static_cast<u16>(HXPR_RS_SUPPORT | c.Status));
      if (c.Message != nullptr) {
        SetMessageIn(buffer, 0x200, c.Message);
      }
    };
    EXPECT_EQ(QueryHxprVersion(), c.Result);
    EXPECT_EQ(IsHxprErrorReported(), c.Error);
    EXPECT_EQ(HasHxprMessage(), c.Message != nullptr);
    EXPECT_STREQ(GetHxprMessage(), c.Message != nullptr ? c.Message : "");
    EXPECT_EQ(GetHxprVersion(), c.Version);
  }
}

// A later query answered without a message keeps the earlier one: the text
// and its flag never part.
TEST_F(HxprCoreTest, KeptMessageStaysWithItsFlag) {
  mFirmware.VersionAnswer = [](u8* buffer) {
    SetStatusIn(buffer, HXPR_RS_SUPPORT | HXPR_RS_ERROR);
    SetMessageIn(buffer, 0x200, "HXPR disabled");
  };
  EXPECT_EQ(QueryHxprVersion(), KIV_ERR_BIOS_REPORT);
  mFirmware.VersionAnswer = nullptr;
  EXPECT_EQ(QueryHxprVersion(), KIV_SUCCESS);
  EXPECT_TRUE(HasHxprMessage());
  EXPECT_STREQ(GetHxprMessage(), "HXPR disabled");
}

TEST_F(HxprCoreTest, OnlyAKnownVersionIsCached) {
  mFirmware.Present = false;
  EXPECT_EQ(GetHxprVersion(), 0);
  EXPECT_EQ(GetHxprVersion(), 0);
  EXPECT_EQ(RequestsOf(HXPR_TYPE_VERSION).size(), 2u);  // asked again

  mFirmware.Present = true;
  EXPECT_EQ(GetHxprVersion(), 0x210);
  EXPECT_EQ(GetHxprVersion(), 0x210);
  EXPECT_EQ(RequestsOf(HXPR_TYPE_VERSION).size(), 3u);  // then kept
}

TEST_F(HxprCoreTest, VersionQueryWithoutBuffer) {
  ResetSmiBufferState();
  EXPECT_EQ(QueryHxprVersion(), KIV_ERR_BIOS_BUFFER);
  EXPECT_TRUE(mFirmware.Requests.empty());
}

// The record framing: unit size, kind and end mark of every type; the QZ
// record follows the firmware's version.
struct FramingCase {
  u8 Type;
  u16 Version;
  u16 UnitSize;
  u32 Kind;
};

const FramingCase kFramingCases[] = {
    {0x51, 0x210, 8, 0x40000000},  {0x52, 0x210, 4, 0x20000000},  {0x53, 0x210, 14, 0x10000000},
    {0x54, 0x210, 11, 0x08000000}, {0x55, 0x20F, 18, 0x04000000}, {0x55, 0x210, 30, 0x04000000},
    {0x57, 0x210, 12, 0x01000000}, {0x5A, 0x210, 20, 0x00000080}, {0x5B, 0x210, 2, 0x00010000},
    {0x5C, 0x210, 68, 0x00020000}, {0x5D, 0x210, 16, 0x00040000}, {0x70, 0x210, 2, 0x00000040},
    {0x71, 0x210, 13, 0x00000100}, {0x72, 0x210, 2, 0x00400000},  {0x73, 0x210, 283, 0x00080000},
};

TEST_F(HxprCoreTest, RecordFramingOfEveryType) {
  for (const FramingCase& c : kFramingCases) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int{c.Type} << " version 0x" << c.Version);
    ResetHxprCoreState();
    mFirmware.Version = c.Version;
    ASSERT_EQ(GetHxprVersion(), c.Version);
    Bytes work(1024, 0);
    ASSERT_EQ(InitHxprHeader(work, HxprRequestKindOf(c.Type)), KIV_SUCCESS);
    ASSERT_EQ(AddHxprRecord(work, c.Type, 1), KIV_SUCCESS);
    ASSERT_EQ(CloseHxprRecord(work, c.Type, 1), KIV_SUCCESS);
    const u32 end = 22u + c.UnitSize;
    HXPR_STRUCT_V2 header;
    memcpy(&header, work.data(), sizeof header);
    EXPECT_EQ(header.Version, c.Version);
    EXPECT_EQ(header.Size, end + 4);
    EXPECT_EQ(header.HxprRequestKind, c.Kind);
    EXPECT_EQ(Bytes(work.begin() + 18, work.begin() + 22),
              (Bytes{c.Type, 1, static_cast<u8>(c.UnitSize), static_cast<u8>(c.UnitSize >> 8)}));
    EXPECT_EQ(Bytes(work.begin() + end, work.begin() + end + 4), (Bytes{0xAA, 0x55, 0xFF, 0xFF}));
  }
}

// Builders write only inside the area they are given, down to a byte short.
TEST_F(HxprCoreTest, BuildersStayInsideTheArea) {
  const HxprOaKeyRecord record = {};
  for (u32 size : {0u, 17u, 21u, 45u}) {
    Bytes area(size + 8, 0xEE);
    EXPECT_EQ(BuildHxprRequest(std::span<u8>(area.data(), size), HXPR_TYPE_OA_KEY, record), KIV_ERR_OUT_OF_MEMORY)
        << size;
    EXPECT_EQ(Bytes(area.begin() + size, area.end()), Bytes(8, 0xEE)) << size;
  }
  Bytes exact(46, 0);
  EXPECT_EQ(BuildHxprRequest(std::span<u8>(exact), HXPR_TYPE_OA_KEY, record), KIV_SUCCESS);
}

// The firmware's message is read at Size, up to its NUL, the end of the
// buffer or 255 characters, whichever comes first.
struct MessageCase {
  const char* Name;
  u32 At;  // offset of the text; Size holds its low 16 bits
  std::string Text;
  bool Terminated;
  std::string Read;
};

TEST_F(HxprCoreTest, MessagesAreReadInsideTheBuffer) {
  const std::string longText(300, 'm');
  const MessageCase cases[] = {
      {"plain", 0x200, "Flash is locked", true, "Flash is locked"},
      {"empty", 0x200, "", true, ""},
      {"longer than kept", 0x200, longText, true, longText.substr(0, 255)},
      {"unterminated at the buffer's end", 0xFFFF - 9, "0123456789", false, "0123456789"},
  };
  mPlatform.PhysicalMemory.resize(0x10000);  // the buffer ends right after the last case's text
  ResetSmiBufferState();
  ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  ASSERT_EQ(SmiBufferSize, 0x10000u);
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.Name);
    memset(gpIntrBuf, 0, SmiBufferSize);
    SetStatusIn(gpIntrBuf, HXPR_RS_SUPPORT);
    SetMessageIn(gpIntrBuf, static_cast<u16>(c.At), c.Text, c.Terminated);
    char text[kHxprMessageMaxLength + 1];
    EXPECT_EQ(ReadHxprMessage(text), !c.Read.empty());
    EXPECT_EQ(std::string(text), c.Read);
    mPlatform.Output.clear();
    PrintHxprMessage();
    EXPECT_EQ(mPlatform.Output, c.Read.empty() ? "" : " - " + c.Read + " \n");
  }
  // Without the message bit there is no message, whatever Size says.
  SetStatusIn(gpIntrBuf, HXPR_RS_SUPPORT);
  char text[kHxprMessageMaxLength + 1];
  EXPECT_FALSE(ReadHxprMessage(text));
}

// A secret never reaches the log's dump of a request.
TEST_F(HxprCoreTest, MaskedRequestDumpHidesTheSecret) {
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(SetLogFile(log));
  SetLogMask(0xFF);
  memset(gpIntrBuf, 0, 64);
  Bytes request(64, 0);
  ASSERT_EQ(InitHxprHeader(request, 0x20000000), KIV_SUCCESS);
  ASSERT_EQ(PutHxprU16(request, offsetof(HXPR_STRUCT_V2, Size), 40), true);
  memcpy(request.data() + 26, "SECRETPW", 8);
  ASSERT_TRUE(PlaceHxprRequest(request));
  SendHxprRequestMasked(26, 8);
  fflush(log);
  rewind(log);
  std::string written;
  char chunk[256];
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, log)) > 0;) {
    written.append(chunk, got);
  }
  EXPECT_NE(written.find("HXPR request"), std::string::npos);
  EXPECT_EQ(written.find("SECRET"), std::string::npos);
  EXPECT_EQ(written.find("53 45 43"), std::string::npos);  // "SEC" in hex
  EXPECT_NE(written.find("2A 2A 2A"), std::string::npos) << written;
  ResetLog();
}

}  // namespace
