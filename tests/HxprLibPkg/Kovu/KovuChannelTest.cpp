// The KOVU-SSB channel against a firmware that answers from the test: the
// packets byte for byte, the version query and its cache, every reply of a
// command and the status it gives, the session rule and the resources.
#include "KovuChannel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "SmiBuffer.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

// What the firmware writes into the packet it is given.
struct FirmwareAnswer {
  // Status comes first so the cases' brace lists read in field order as {Status, Version, Reply,
  // Message, MessageAt}; the default answer is a handled one.
  u16 Status = KOVU_RS_SUPPORT;
  u16 Version = 0x0203;           // the version query's answer
  // KovuFirmware writes the reply only when Reply is 0 or more, so -1 leaves whatever value the
  // channel put in the packet.
  int Reply = KOVU_REPLY_DONE;    // a command's reply code; -1 leaves it as sent
  const char* Message = nullptr;  // written at MessageAt (with its NUL) when given
  // KovuFirmware writes this offset into the packet's Size field, so Size tells the channel where
  // the message text starts.
  u16 MessageAt = 0x300;
};

// Each packet the firmware was sent: the packet part and the text behind it.
constexpr size_t kSeenBytes = kKovuTextOffset + 300;

// KovuFirmware is a free function, so what it answers and what it records live here at namespace
// scope; SetUp resets all three before each test.
FirmwareAnswer mQueryAnswer;
FirmwareAnswer mCommandAnswer;
std::vector<Bytes> mPackets;

// memcpy lets the value land at any offset without alignment concerns, in host byte order.
void Put16(u8* at, u16 value) { memcpy(at, &value, sizeof value); }

// The fake firmware acts only on the KOVU SMI with a buffer. It records the packet, then answers a
// command-kind packet from mCommandAnswer and every other kind from mQueryAnswer. It writes the
// status, then either the version (version kind) or the reply code, then an optional message
// placed at MessageAt.
void KovuFirmware(u8 value, u8* buffer) {
  if (value != SMI_KOVU || buffer == nullptr) {
    return;
  }
  // The recorded copy is the smaller of the buffer and kSeenBytes, so a small buffer is never read
  // past its end.
  mPackets.emplace_back(buffer, buffer + (SmiBufferSize < kSeenBytes ? SmiBufferSize : kSeenBytes));
  u32 kind = 0;
  memcpy(&kind, buffer + offsetof(KovuPacket, Kind), sizeof kind);
  // Any kind that is not a command, including the version query, is answered from mQueryAnswer.
  const FirmwareAnswer& answer = kind == KOVU_KIND_COMMAND ? mCommandAnswer : mQueryAnswer;
  Put16(buffer + offsetof(KovuPacket, ReturnStatus), answer.Status);
  if (kind == KOVU_KIND_VERSION) {
    Put16(buffer + offsetof(KovuPacket, Version), answer.Version);
  } else if (answer.Reply >= 0) {
    Put16(buffer + kKovuReplyOffset, static_cast<u16>(answer.Reply));
  }
  if (answer.Message != nullptr) {
    Put16(buffer + offsetof(KovuPacket, Size), answer.MessageAt);
    // A message may run to the buffer's end without its NUL.
    const size_t room = SmiBufferSize - answer.MessageAt;
    // Copying strlen+1 keeps the NUL, but the copy is cut to room. For example, with a 0x2000
    // buffer and MessageAt 0x1FFE, only 2 bytes fit and the NUL is dropped.
    memcpy(buffer + answer.MessageAt, answer.Message, std::min(strlen(answer.Message) + 1, room));
  }
}

// Turns space-separated hex tokens into bytes, one strtoul call per token. For example, "0A 1F"
// gives {0x0A, 0x1F}; spaces after each token are skipped.
Bytes Hex(const char* text) {
  Bytes bytes;
  for (const char* at = text; *at != '\0';) {
    char* end = nullptr;
    bytes.push_back(static_cast<u8>(strtoul(at, &end, 16)));
    at = end;
    while (*at == ' ') at++;
  }
  return bytes;
}

class KovuChannelTest : public ::testing::Test {
 protected:
  // The globals outlive each test, so they are cleared here before the fake firmware is installed.
  // Every channel call needs the SMI buffer, so allocation must succeed first.
  void SetUp() override {
    mPackets.clear();
    mQueryAnswer = {};
    mCommandAnswer = {};
    mPlatform.Firmware = KovuFirmware;
    ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  }

  // Counts only the SMIs raised with SMI_KOVU, so version queries and commands both count, and
  // other SMIs do not.
  size_t KovuSmis() const { return std::count(mPlatform.SmiValues.begin(), mPlatform.SmiValues.end(), SMI_KOVU); }

  FakePlatform mPlatform;
  // Declared after mPlatform, so the scope is built after the platform and destroyed before it.
  FakePlatformScope mScope{&mPlatform};
};

// Four commands produce five packets: the first send is preceded by the version query, and later
// commands reuse the cached version.
TEST_F(KovuChannelTest, PacketsAreByteExact) {
  // Whatever an earlier request left in the buffer must not reach the
  // firmware.
  memset(gpIntrBuf, 0xEE, SmiBufferSize);
  // The text sent here opens the session that the three later commands need.
  ASSERT_EQ(KovuSendString("hello"), KIV_SUCCESS);
  ASSERT_EQ(KovuStartFlash(), KIV_SUCCESS);
  ASSERT_EQ(KovuAfterFlash(), KIV_SUCCESS);
  ASSERT_EQ(KovuCloseSession(), KIV_SUCCESS);

  const struct {
    const char* Name;
    const char* Packet;
    const char* Text;  // at 1024, followed by its NUL; null for the query
  } cases[] = {
      {"version query", "4B 4F 56 55 00 00 1A 00 00 00 00 00 00 00 12 00 04 00 00 01 00 00 CC 88 FF FF", nullptr},
      {"send string",
       "4B 4F 56 55 03 02 26 00 00 00 00 01 00 00 12 00 04 00 57 01 0C 00 "
       "05 00 FF 00 00 04 00 00 05 00 00 00 CC 88 FF FF",
       "hello"},
      {"start flash",
       "4B 4F 56 55 03 02 26 00 00 00 00 01 00 00 12 00 04 00 57 01 0C 00 "
       "06 00 FF 00 00 04 00 00 05 00 00 00 CC 88 FF FF",
       "hello"},
      {"after flash",
       "4B 4F 56 55 03 02 26 00 00 00 00 01 00 00 12 00 04 00 57 01 0C 00 "
       "07 00 FF 00 00 04 00 00 05 00 00 00 CC 88 FF FF",
       "hello"},
      {"close",
       "4B 4F 56 55 03 02 26 00 00 00 00 01 00 00 12 00 04 00 57 01 0C 00 "
       "08 00 FF 00 00 04 00 00 05 00 00 00 CC 88 FF FF",
       "hello"},
  };
  // One query plus the four commands; the version is asked only once.
  ASSERT_EQ(mPackets.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].Name);
    const Bytes& seen = mPackets[i];
    const Bytes packet = Hex(cases[i].Packet);
    // Only the expected prefix is compared here; the bytes from there up to kKovuTextOffset are
    // checked for zeros next.
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + packet.size()), packet);
    // The rest of the packet part is clear.
    EXPECT_EQ(Bytes(seen.begin() + packet.size(), seen.begin() + kKovuTextOffset),
              Bytes(kKovuTextOffset - packet.size(), 0));
    // Every command packet carries the session's text, so "hello" is still sent with the flash and
    // close commands; the compare includes its NUL.
    if (cases[i].Text != nullptr) {
      const std::string text = cases[i].Text;
      EXPECT_EQ(std::string(seen.begin() + kKovuTextOffset, seen.begin() + kKovuTextOffset + text.size() + 1),
                std::string(text.c_str(), text.size() + 1));
    }
  }
  // Only the send prints a line; commands that reply done without a message print nothing.
  EXPECT_EQ(mPlatform.Output, " - Send String to BIOS : hello\n");
}

TEST_F(KovuChannelTest, TextIsCutTo255Characters) {
  const std::string text(300, 'a');
  ASSERT_EQ(KovuSendString(text.c_str()), KIV_SUCCESS);
  const Bytes& seen = mPackets.back();
  u32 length = 0;
  // TextLength sits in the command data, which starts at kKovuEntryDataOffset in the packet.
  memcpy(&length, seen.data() + kKovuEntryDataOffset + offsetof(KovuCommandData, TextLength), sizeof length);
  EXPECT_EQ(length, 255u);
  // 256 bytes: the 255 characters kept plus the NUL right after them.
  EXPECT_EQ(std::string(seen.begin() + kKovuTextOffset, seen.begin() + kKovuTextOffset + 256),
            std::string(255, 'a') + '\0');
}

// A zero status is no error, only version 0. The error bit counts only with the handled bit and
// then also yields version 0. A message bit with empty text keeps no message, and long text is cut
// to kKovuMessageMaxLength.
TEST_F(KovuChannelTest, VersionQueryAnswers) {
  const std::string longMessage(300, 'm');
  const std::string kept = longMessage.substr(0, kKovuMessageMaxLength);
  const struct {
    const char* Name;
    FirmwareAnswer Answer;
    KivStatus Result;
    u16 Version;
    const char* Message;  // kept; null: none
    bool Error;
  } cases[] = {
      {"no KOVU module", {0, 0x0203}, KIV_SUCCESS, 0, nullptr, false},
      {"answered", {KOVU_RS_SUPPORT, 0x0203}, KIV_SUCCESS, 0x0203, nullptr, false},
      {"answered with a message",
       {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0x0100, 1, "ready"},
       KIV_SUCCESS,
       0x0100,
       "ready",
       false},
      {"message bit, empty text",
       {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0x0100, 1, ""},
       KIV_SUCCESS,
       0x0100,
       nullptr,
       false},
      {"error with its message",
       {KOVU_RS_SUPPORT | KOVU_RS_ERROR | KOVU_RS_MESSAGE, 0x0203, 1, "KOVU disabled"},
       KIV_ERR_KOVU_REPORT,
       0,
       "KOVU disabled",
       true},
      {"error without a message", {KOVU_RS_SUPPORT | KOVU_RS_ERROR, 0x0203}, KIV_ERR_KOVU_REPORT, 0, nullptr, true},
      {"error bit without the handled bit", {KOVU_RS_ERROR, 0x0203}, KIV_SUCCESS, 0, nullptr, false},
      {"long message",
       {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0x0100, 1, longMessage.c_str()},
       KIV_SUCCESS,
       0x0100,
       kept.c_str(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the cached version and kept message, so each case goes through a fresh query instead
    // of an answer left by the previous case.
    ResetKovuState();
    mQueryAnswer = c.Answer;
    EXPECT_EQ(QueryKovuVersion(), c.Result);
    EXPECT_EQ(HasKovuMessage(), c.Message != nullptr);
    EXPECT_STREQ(GetKovuMessage(), c.Message == nullptr ? "" : c.Message);
    EXPECT_EQ(IsKovuErrorReported(), c.Error);
    EXPECT_EQ(GetKovuVersion(), c.Version);
  }
}

// The second answer carries no message bit, yet the message kept from the first answer is still
// reported.
TEST_F(KovuChannelTest, KeptMessageStaysWithItsFlag) {
  mQueryAnswer = {KOVU_RS_SUPPORT | KOVU_RS_ERROR | KOVU_RS_MESSAGE, 0, 1, "KOVU disabled"};
  EXPECT_EQ(QueryKovuVersion(), KIV_ERR_KOVU_REPORT);
  mQueryAnswer = {KOVU_RS_SUPPORT, 0x0203};
  EXPECT_EQ(QueryKovuVersion(), KIV_SUCCESS);
  EXPECT_TRUE(HasKovuMessage());
  EXPECT_STREQ(GetKovuMessage(), "KOVU disabled");
}

// A version of 0 is not cached, so each call asks again (2 SMIs). Once 0x0203 is answered it is
// cached, so two more calls add only one SMI (3 in all).
TEST_F(KovuChannelTest, FirmwareWithoutKovuIsAskedAtEveryCall) {
  mQueryAnswer.Status = 0;
  EXPECT_EQ(GetKovuVersion(), 0);
  EXPECT_EQ(GetKovuVersion(), 0);
  EXPECT_EQ(KovuSmis(), 2u);
  mQueryAnswer.Status = KOVU_RS_SUPPORT;
  EXPECT_EQ(GetKovuVersion(), 0x0203);
  EXPECT_EQ(GetKovuVersion(), 0x0203);
  EXPECT_EQ(KovuSmis(), 3u);
}

// Without the handled bit the reply does not matter. With it, done succeeds even with the error
// bit set, and error reports either the message or the unknown-error line. Any other reply (0, 2,
// or left as sent) is unsupported, though a message is still printed. Text without the message bit
// is never shown.
TEST_F(KovuChannelTest, CommandRepliesMapToStatuses) {
  const char* const kUnknown = " - Error: An unknown error has occurred in the BIOS KOVU-SSB module.\n";
  const struct {
    const char* Name;
    FirmwareAnswer Answer;
    KivStatus Result;
    const char* Printed;  // after the line of the text sent
  } cases[] = {
      {"not handled", {0, 0, -1}, KIV_ERR_KOVU_UNSUPPORTED, ""},
      {"not handled, though it replied done", {0, 0, KOVU_REPLY_DONE}, KIV_ERR_KOVU_UNSUPPORTED, ""},
      {"done", {KOVU_RS_SUPPORT, 0, KOVU_REPLY_DONE}, KIV_SUCCESS, ""},
      {"done with a message",
       {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0, KOVU_REPLY_DONE, "String taken"},
       KIV_SUCCESS,
       " - String taken\n"},
      {"done, the error bit ignored", {KOVU_RS_SUPPORT | KOVU_RS_ERROR, 0, KOVU_REPLY_DONE}, KIV_SUCCESS, ""},
      {"error with its message",
       {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0, KOVU_REPLY_ERROR, "Flash is locked"},
       KIV_ERR_KOVU_SSB_REPORT,
       " - Flash is locked\n"},
      {"error without a message", {KOVU_RS_SUPPORT, 0, KOVU_REPLY_ERROR}, KIV_ERR_KOVU_SSB_REPORT, kUnknown},
      {"error, message bit with an empty text",
       {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0, KOVU_REPLY_ERROR, ""},
       KIV_ERR_KOVU_SSB_REPORT,
       kUnknown},
      {"error, a text without the message bit",
       {KOVU_RS_SUPPORT, 0, KOVU_REPLY_ERROR, "hidden"},
       KIV_ERR_KOVU_SSB_REPORT,
       kUnknown},
      {"reply left as sent", {KOVU_RS_SUPPORT, 0, -1}, KIV_ERR_KOVU_SSB_UNSUPPORTED, ""},
      {"reply 0", {KOVU_RS_SUPPORT, 0, 0}, KIV_ERR_KOVU_SSB_UNSUPPORTED, ""},
      {"reply 2 with a message",
       {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0, 2, "Not now"},
       KIV_ERR_KOVU_SSB_UNSUPPORTED,
       " - Not now\n"},
  };
  // mQueryAnswer keeps its default, so the first case's query caches the version and later cases
  // send only their command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mCommandAnswer = c.Answer;
    mPlatform.Output.clear();
    EXPECT_EQ(KovuSendString("x"), c.Result);
    EXPECT_EQ(mPlatform.Output, std::string(" - Send String to BIOS : x\n") + c.Printed);
  }
}

TEST_F(KovuChannelTest, MessageIsReadOnlyInsideTheBuffer) {
  // The smallest buffer the platform may hand out ends before the highest
  // offset Size can name.
  mPlatform.PhysicalMemory.assign(0x2000, 0);
  ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  ASSERT_EQ(SmiBufferSize, 0x2000u);
  // Opens the session, so KovuStartFlash in the cases is allowed to send.
  ASSERT_EQ(KovuSendString("x"), KIV_SUCCESS);
  const struct {
    const char* Name;
    u16 At;
    const char* Printed;
  } cases[] = {
      {"ends at the buffer's end without its NUL", 0x1FFE, " - ab\n"},
      {"starts at the buffer's end", 0x2000, ""},
      {"starts past the buffer", 0xFFF0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Message stays null so KovuFirmware writes no text; the replacement firmware below writes
    // "ab" itself without a NUL.
    mCommandAnswer = {KOVU_RS_SUPPORT | KOVU_RS_MESSAGE, 0, KOVU_REPLY_DONE, nullptr};
    // The firmware writes its text itself here, as far as the buffer goes.
    mPlatform.Firmware = [](u8 value, u8* buffer) {
      KovuFirmware(value, buffer);
      Put16(buffer + offsetof(KovuPacket, Size), mCommandAnswer.MessageAt);
      // "ab" is written only when both bytes fit: 0x1FFE+2 equals 0x2000 and fits, while 0x2000
      // and 0xFFF0 do not. In those two cases Size still points there.
      if (mCommandAnswer.MessageAt + 2u <= SmiBufferSize) {
        memcpy(buffer + mCommandAnswer.MessageAt, "ab", 2);
      }
    };
    // Set after the lambda is installed, but the lambda reads it when the SMI is raised, so the
    // case's offset is the one used.
    mCommandAnswer.MessageAt = c.At;
    mPlatform.Output.clear();
    // The command still succeeds when the message offset is out of range; only the printed message
    // differs.
    EXPECT_EQ(KovuStartFlash(), KIV_SUCCESS);
    EXPECT_EQ(mPlatform.Output, c.Printed);
  }
}

// Without a session text, each session command and a null text fail with KIV_ERR_KOVU_REPORT
// before any SMI is raised.
TEST_F(KovuChannelTest, SessionCommandsNeedATextFirst) {
  const struct {
    const char* Name;
    KivStatus (*Send)();
  } cases[] = {
      {"start flash", KovuStartFlash},
      {"after flash", KovuAfterFlash},
      {"close", KovuCloseSession},
      {"no text", [] { return KovuSendString(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Send(), KIV_ERR_KOVU_REPORT);
    EXPECT_EQ(KovuSmis(), 0u);  // not even the version query
  }
}

TEST_F(KovuChannelTest, OnlyAClosedSessionForgetsItsText) {
  ASSERT_EQ(KovuSendString("hello"), KIV_SUCCESS);
  // A refused close keeps the session open: the text is still there.
  mCommandAnswer.Reply = KOVU_REPLY_ERROR;
  // The close is refused with an error reply.
  EXPECT_EQ(KovuCloseSession(), KIV_ERR_KOVU_SSB_REPORT);
  mCommandAnswer.Reply = KOVU_REPLY_DONE;
  // The refused close left the session open, so the flash command still goes out.
  EXPECT_EQ(KovuStartFlash(), KIV_SUCCESS);
  EXPECT_EQ(KovuCloseSession(), KIV_SUCCESS);
  // After a successful close, KovuAfterFlash fails without raising an SMI; the count taken here
  // proves that.
  const size_t sent = KovuSmis();
  EXPECT_EQ(KovuAfterFlash(), KIV_ERR_KOVU_REPORT);
  EXPECT_EQ(KovuSmis(), sent);
  // A new text opens a new session.
  EXPECT_EQ(KovuSendString("again"), KIV_SUCCESS);
  EXPECT_EQ(KovuAfterFlash(), KIV_SUCCESS);
}

// A query answered with status 0 stops the command before it is sent. Nothing is printed, not even
// the send line.
TEST_F(KovuChannelTest, WithoutAVersionNoCommandIsSent) {
  mQueryAnswer.Status = 0;
  EXPECT_EQ(KovuSendString("x"), KIV_ERR_KOVU_SSB_UNSUPPORTED);
  ASSERT_EQ(mPackets.size(), 1u);
  EXPECT_EQ(mPackets[0][offsetof(KovuPacket, Kind) + 3], 0);  // the version query only
  EXPECT_EQ(mPlatform.Output, "");
}

TEST_F(KovuChannelTest, ResourcesThatAreMissing) {
  // A copy of the fake services whose allocation always fails.
  OsServiceTable noMemory = kFakeOsServices;
  noMemory.MemAlloc = [](u32) -> void* { return nullptr; };
  const struct {
    const char* Name;
    bool VersionKnown;
    bool Memory;
    bool Buffer;
    KivStatus (*Call)();
    KivStatus Result;
  } cases[] = {
      {"query, no memory", false, false, true, QueryKovuVersion, KIV_ERR_OUT_OF_MEMORY},
      {"query, no SMI buffer", false, true, false, QueryKovuVersion, KIV_ERR_BIOS_BUFFER},
      {"command, no memory", true, false, true, [] { return KovuSendString("x"); }, KIV_ERR_OUT_OF_MEMORY},
      {"command, no SMI buffer", true, true, false, [] { return KovuSendString("x"); }, KIV_ERR_BIOS_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetKovuState();
    ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
    // Fetching the version first makes the command, not the query, the call that meets the missing
    // resource.
    if (c.VersionKnown) {
      ASSERT_EQ(GetKovuVersion(), 0x0203);
    }
    const size_t sent = KovuSmis();
    InstallOsServices(c.Memory ? &kFakeOsServices : &noMemory);
    if (!c.Buffer) {
      // Drops the SMI buffer that was just allocated.
      ResetSmiDataBuffer();
    }
    EXPECT_EQ(c.Call(), c.Result);
    // A missing resource stops the call before any SMI.
    EXPECT_EQ(KovuSmis(), sent);
    InstallOsServices(&kFakeOsServices);
  }
}

}  // namespace
