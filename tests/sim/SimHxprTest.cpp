// The simulated firmware's HXPR handler: what it takes as a well-formed
// request, and its answers to the clients, with the settings that change
// them.
#include "SimHxpr.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>

#include <deque>
#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "FakePlatform.h"
#include "HxprCore.h"
#include "HxprFlashLog.h"
#include "HxprOaKey.h"
#include "HxprOemCmd.h"
#include "HxprPassword.h"
#include "HxprRomIdPolicy.h"
#include "HxprRomIdentity.h"
#include "OsServiceHub.h"
#include "ScriptedConsole.h"

namespace KIV_TEST_FILE {

// Key reads come from the scripted console and printing goes to the scripted output. Dialogue
// tests therefore fill gScriptedKeys and compare gScriptedOutput.
class SimHxprTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    // ReadKey is replaced before any machine starts, so that masked input draws only from
    // gScriptedKeys.
    Host.ReadKey = NextScriptedKey;
    ResetScriptedConsole();
  }

  void StartWith(const FirmwareSettings& settings = {}) {
    Start(Version12Profile(), settings);
    gPrint = PrintToScriptedOutput;
  }

  std::vector<std::string> HxprTrace() const { return TraceSinceOpen("hxpr"); }
};

// ---------------------------------------------------------------------------
// The header check

using Bytes = std::vector<u8>;

// Builds a zeroed 2048-byte request: a header for the type's kind, then one record sized for the
// type at the given version, then closed. The version decides the record's unit size, as the
// older-firmware case below relies on.
Bytes Built(u8 type, u16 version = 0x210) {
  Bytes request(2048, 0);
  EXPECT_EQ(InitHxprHeader(request, HxprRequestKindOf(type)), KIV_SUCCESS);
  EXPECT_EQ(AddHxprRecordSized(request, type, 1, HxprUnitSize(type, version)), KIV_SUCCESS);
  EXPECT_EQ(CloseHxprRecord(request, type, 1), KIV_SUCCESS);
  return request;
}

// The value is copied with memcpy in host byte order, so an odd offset needs no aligned store.
void Put16(Bytes& bytes, size_t at, u16 value) { memcpy(bytes.data() + at, &value, sizeof value); }
void Put32(Bytes& bytes, size_t at, u32 value) { memcpy(bytes.data() + at, &value, sizeof value); }

struct CheckCase {
  const char* Name;
  Bytes Request;
  const char* Reason;  // null: taken
};

// Each broken case starts from a well-formed request and changes one field. The offsets follow the
// case names: 0 signature, 6 Size, 8 kind, 14 header size, 18 type, 20 unit size, 37 end mark.
TEST_F(SimHxprTest, HeaderCheck) {
  std::vector<CheckCase> cases;
  // Every type in kHxprTypes must pass when built normally, so a change in either the builder or
  // the check shows up here for any type.
  for (const HxprTypeInfo& info : kHxprTypes) {
    cases.push_back({"well formed", Built(info.TypeCode), nullptr});
  }
  Bytes request = Built(HXPR_TYPE_OEM_CMD);
  request[0] = 'X';
  cases.push_back({"signature", request, "bad signature"});
  request = Built(HXPR_TYPE_OEM_CMD);
  Put16(request, 14, 17);
  cases.push_back({"header size", request, "bad header size"});
  request = Built(HXPR_TYPE_OEM_CMD);
  Put32(request, 8, 0x80);
  cases.push_back({"kind of another type", request, "kind does not match the type"});
  request = Built(HXPR_TYPE_OEM_CMD);
  request[18] = 0x99;
  cases.push_back({"unknown type", request, "unknown type"});
  request = Built(HXPR_TYPE_OEM_CMD);
  Put16(request, 20, 13);
  cases.push_back({"unit size", request, "bad record size"});
  request = Built(HXPR_TYPE_OEM_CMD);
  request[37] = 0;
  cases.push_back({"end mark cut", request, "no end mark"});
  request = Built(HXPR_TYPE_OEM_CMD);
  Put16(request, 6, 39);
  cases.push_back({"Size past the end mark", request, "no end mark"});
  // A record sized for version 0x20F still passes a check made at 0x210, so the older unit size is
  // accepted.
  cases.push_back({"QZ record of an older firmware", Built(HXPR_TYPE_QZ_REGION, 0x20F), nullptr});
  // The documented exceptions: the password text and the slice's address
  // stand where the end mark would.
  request = Built(HXPR_TYPE_PASSWORD);
  // For a password send, Size is set to 26 and the text sits at 26, where the end mark would be.
  // The same layout under a query is refused, so the exception depends on the subcommand.
  request[24] = PASSWORD_SEND;
  Put16(request, 6, 26);
  memcpy(request.data() + 26, "secret", 6);
  cases.push_back({"password text", request, nullptr});
  request[24] = PASSWORD_QUERY;
  cases.push_back({"password query without end mark", request, "no end mark"});
  request = Built(HXPR_TYPE_ROM_IDENTITY);
  request[22] = ROM_IDENTITY_SLICE;
  // For a slice, the address at offset 90 takes the end mark's place. Under the ask subcommand the
  // same bytes are refused.
  Put32(request, 90, 0x7A000400);
  cases.push_back({"slice address", request, nullptr});
  request[22] = ROM_IDENTITY_ASK;
  cases.push_back({"ask without end mark", request, "no end mark"});
  request = Built(HXPR_TYPE_VERSION);
  // Cut to 18 bytes, the request lacks its type byte at offset 18, so the check reports "unknown
  // type" before it looks for an end mark.
  request.resize(18);
  cases.push_back({"header only", request, "unknown type"});

  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each request is checked as firmware version 0x210 would check it.
    const char* reason = SimCheckHxprRequest(ByteReader(c.Request.data(), c.Request.size()), 0x210);
    EXPECT_STREQ(reason, c.Reason);
  }
}

// ---------------------------------------------------------------------------
// Version

TEST_F(SimHxprTest, VersionAndItsSettings) {
  StartWith();
  EXPECT_EQ(GetHxprVersion(), 0x210);
  EXPECT_EQ(HxprTrace(), (std::vector<std::string>{"hxpr type 0x00 sub 0: status 0x1 (version 0x210)"}));

  // Clears what the client learned from the previous start before the machine restarts with other
  // settings.
  ForgetProgramState();
  StartWith({{"hxpr-version", "0x20f"}});
  EXPECT_EQ(GetHxprVersion(), 0x20F);

  ForgetProgramState();
  StartWith({{"hxpr", "off"}});
  // Each call with HXPR off raises its own SMI, two in all, so a failed lookup is not remembered.
  // The OEM command and the flash log then return their own unsupported codes.
  EXPECT_EQ(GetHxprVersion(), 0);
  EXPECT_EQ(GetHxprVersion(), 0);
  EXPECT_EQ(SmiCount(HXPR_SWSMI_PORT), 2u);
  EXPECT_EQ(HxprTrace(), (std::vector<std::string>(2, "hxpr type 0x00 sub 0: status 0x0 (no HXPR)")));
  EXPECT_EQ(SendOemCommandText("x"), KIV_ERR_OEMCMD_UNSUPPORTED);
  EXPECT_EQ(SendFlashLog(0), KIV_ERR_EMPTY_229);

  ForgetProgramState();
  // An error setting for type 0x00 makes the query return KIV_ERR_BIOS_REPORT, and the firmware's
  // text is kept for GetHxprMessage.
  StartWith({{"hxpr-error", "0x00 Firmware HXPR fault"}});
  EXPECT_EQ(QueryHxprVersion(), KIV_ERR_BIOS_REPORT);
  EXPECT_TRUE(IsHxprErrorReported());
  EXPECT_STREQ(GetHxprMessage(), "Firmware HXPR fault");
}

// ---------------------------------------------------------------------------
// Each client against the firmware's ordinary answer and the settings that
// change it.

struct ClientCase {
  const char* Name;
  FirmwareSettings Settings;
  // The client call under test; its status is compared with Result.
  KivStatus (*Run)();
  KivStatus Result;
  // trace[1] holds the client's line, after the version query's line.
  const char* Trace;  // the client's trace line
  const char* Printed;
};

KivStatus OemText() { return SendOemCommandText("fw text"); }
KivStatus FlashLog() { return SendFlashLog(0); }
// The bool answer is turned into a status through GetOaKeyError, so every client returns a
// KivStatus the table can compare.
KivStatus OaWrite() {
  u8 data[4] = {1, 2, 3, 4};
  return SendOaKeyData(data, 0, sizeof data, false) ? KIV_SUCCESS : GetOaKeyError();
}

// The table maps answers to statuses. For the OEM command, answer 1 succeeds, 2 becomes
// KIV_ERR_BIOS_REPORT and 15 KIV_ERR_OEMCMD_UNSUPPORTED. For OA data, result 0x20 succeeds, 0x8 is
// denied, 0x4 already updated and 0x1 invalid. Only the OEM error case prints the firmware's text.
TEST_F(SimHxprTest, ClientAnswers) {
  const ClientCase cases[] = {
      {"OEM command", {}, OemText, KIV_SUCCESS, "hxpr type 0x57 sub 5: status 0x1 (answer 1, text \"fw text\")", ""},
      {"OEM command refused",
       {{"hxpr-refuse", "0x57"}},
       OemText,
       KIV_ERR_BIOS_REPORT,
       "hxpr type 0x57 sub 5: status 0x1 (answer 2, text \"fw text\")",
       ""},
      {"OEM command not served",
       {{"hxpr-unsupported", "0x57"}},
       OemText,
       KIV_ERR_OEMCMD_UNSUPPORTED,
       "hxpr type 0x57 sub 5: status 0x0 (not served)",
       ""},
      {"OEM command error",
       {{"hxpr-error", "0x57 Command rejected"}},
       OemText,
       KIV_ERR_OEMCMD_UNSUPPORTED,
       "hxpr type 0x57 sub 5: status 0x19 (error)",
       " - Command rejected\n"},
      {"OEM command answer",
       {{"oem-answer", "15"}},
       OemText,
       KIV_ERR_OEMCMD_UNSUPPORTED,
       "hxpr type 0x57 sub 5: status 0x1 (answer 15, text \"fw text\")",
       ""},
      {"flash log", {}, FlashLog, KIV_SUCCESS, "hxpr type 0x73 sub 0: status 0x1 (logged)", ""},
      {"flash log refused",
       {{"hxpr-refuse", "0x73"}},
       FlashLog,
       KIV_ERR_EMPTY_230,
       "hxpr type 0x73 sub 0: status 0x1 (refused)",
       ""},
      {"flash log not served",
       {{"hxpr-unsupported", "0x73"}},
       FlashLog,
       KIV_ERR_OEMCMD_UNSUPPORTED,
       "hxpr type 0x73 sub 0: status 0x0 (not served)",
       ""},
      {"OA data", {}, OaWrite, KIV_SUCCESS, "hxpr type 0x5a sub 1: status 0x1 (result 0x20, 4 bytes)", ""},
      {"OA data refused",
       {{"hxpr-refuse", "0x5a"}},
       OaWrite,
       KIV_ERR_OA_UPDATE_DENIED,
       "hxpr type 0x5a sub 1: status 0x1 (result 0x8, 4 bytes)",
       ""},
      {"OA data not served",
       {{"hxpr-unsupported", "0x5a"}},
       OaWrite,
       KIV_ERR_OA_UPDATE_UNSUPPORTED,
       "hxpr type 0x5a sub 1: status 0x0 (not served)",
       ""},
      {"OA data already there",
       {{"oa-result", "4"}},
       OaWrite,
       KIV_ERR_OA_ALREADY_UPDATED,
       "hxpr type 0x5a sub 1: status 0x1 (result 0x4, 4 bytes)",
       ""},
      {"OA data invalid",
       {{"oa-result", "1"}},
       OaWrite,
       KIV_ERR_OA_DATA_INVALID,
       "hxpr type 0x5a sub 1: status 0x1 (result 0x1, 4 bytes)",
       ""},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case is queried for the version first, so its trace holds exactly two lines: the
    // version, then the client's.
    ResetCoreState();
    gScriptedOutput.clear();
    StartWith(c.Settings);
    ASSERT_EQ(GetHxprVersion(), 0x210);
    EXPECT_EQ(c.Run(), c.Result);
    const auto trace = HxprTrace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[1], c.Trace);
    EXPECT_EQ(gScriptedOutput, c.Printed);
  }
}

TEST_F(SimHxprTest, OaDataKeptAndReturned) {
  // The return code comes from oa-code and is reported apart from the result value.
  StartWith({{"oa-result", "0x8022"}, {"oa-code", "7"}});
  u8 data[4] = {9, 8, 7, 6};
  ASSERT_TRUE(SendOaKeyData(data, 0, sizeof data, false));
  EXPECT_TRUE(HasOaKeyReturnCode());
  EXPECT_EQ(GetOaKeyReturnCode(), 7);
  // The firmware's copy comes back over the caller's.
  u8 back[4] = {0, 0, 0, 0};
  // back is sent as the data, so the firmware's held copy becomes zeros and the bytes copied back
  // stay zero.
  ASSERT_TRUE(SendOaKeyData(back, 0, sizeof back, false));
  EXPECT_EQ(Bytes(back, back + 4), (Bytes{0, 0, 0, 0}));  // a write replaces what the firmware held
  // A null buffer of length 0 with the last argument true is accepted.
  EXPECT_TRUE(SendOaKeyData(nullptr, 0, 0, true));
}

// ---------------------------------------------------------------------------
// Password

TEST_F(SimHxprTest, NoPasswordSet) {
  StartWith();
  u16 length = 0;
  // status starts at 0xEE, so the check proves the query wrote 0 when no password is set.
  u8 status = 0xEE;
  char message[64];
  EXPECT_FALSE(QueryFirmwarePassword(&length, &status, message, sizeof message));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(HxprTrace().back(), "hxpr type 0x52 sub 1: status 0x1 (none)");
}

TEST_F(SimHxprTest, PasswordDialogueAndLockout) {
  // The length the firmware allows, 8, is set apart from the 6-letter password, and ReadMaskedLine
  // is limited by that length.
  StartWith({{"firmware-password", "s3cret"}, {"firmware-password-length", "8"}});
  u16 length = 0;
  u8 status = 0;
  ASSERT_TRUE(QueryFirmwarePassword(&length, &status, nullptr, 0));
  EXPECT_EQ(length, 8);
  EXPECT_EQ(status, kPasswordIsSet);

  // Backspace at the start, a mistake taken back, Enter.
  gScriptedKeys = {8, 's', '3', 'x', 8, 'c', 'r', 'e', 't', 13};
  char* line = nullptr;
  ASSERT_EQ(ReadMaskedLine(length, &line), KIV_SUCCESS);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "s3cret");
  EXPECT_EQ(gScriptedOutput, "***\b \b****\n");
  EXPECT_TRUE(SendFirmwarePassword(line, &status));
  FreeMaskedLine(line);
  EXPECT_EQ(status, kPasswordAccepted);
  EXPECT_EQ(GetPasswordMessage(), nullptr);

  // Three wrong ones, one more letter than the firmware takes: locked.
  for (int attempt = 1; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    // Nine letters are typed, but only 8 are kept, giving "s3cretxy". The status stays 0 until the
    // third failure sets the lockout bit.
    gScriptedKeys = {'s', '3', 'c', 'r', 'e', 't', 'x', 'y', 'z', 13};
    ASSERT_EQ(ReadMaskedLine(length, &line), KIV_SUCCESS);
    EXPECT_STREQ(line, "s3cretxy");
    EXPECT_FALSE(SendFirmwarePassword(line, &status));
    FreeMaskedLine(line);
    EXPECT_EQ(status, attempt == 3 ? kPasswordLockedOut : 0);
    EXPECT_STREQ(GetPasswordMessage(), " - Invalid password \n");
  }
  // Once locked, the query reports both set and locked, and even the right password is rejected.
  ASSERT_TRUE(QueryFirmwarePassword(&length, &status, nullptr, 0));
  EXPECT_EQ(status, kPasswordIsSet | kPasswordLockedOut);
  EXPECT_FALSE(SendFirmwarePassword("s3cret", &status));
  EXPECT_EQ(status, kPasswordLockedOut);

  // Neither the trace nor the buffer kept it.
  for (const std::string& traced : Trace()) {
    EXPECT_EQ(traced.find("s3cret"), std::string::npos) << traced;
  }
  EXPECT_EQ(Bytes(gpIntrBuf + 26, gpIntrBuf + 34), Bytes(8, 0));
  EXPECT_EQ(HxprTrace().back(), "hxpr type 0x52 sub 2: status 0x11 (rejected, 3 of 3)");
}

// ---------------------------------------------------------------------------
// ROM identity and ROM-ID policy

TEST_F(SimHxprTest, RomIdentityMarkerAndSlice) {
  // The 6-byte marker is placed at 0x1000 of the image, and the slice sent is 256 bytes. When the
  // image has no marker, the send still returns true, but the firmware's answer differs.
  StartWith({{"rom-identity-marker", "$MYROM"}});
  ASSERT_TRUE(GetRomIdentityMarker());
  EXPECT_EQ(RomIdentityMarkerLength(), 6u);
  Bytes image(0x20000, 0xA5);
  memcpy(image.data() + 0x1000, "$MYROM", 6);
  EXPECT_TRUE(SendRomIdentitySlice(image.data(), image.size()));
  EXPECT_FALSE(IsRomIdentityErrorReported());
  EXPECT_EQ(HxprTrace().back(), "hxpr type 0x5c sub 2: status 0x1 (slice 256 bytes, accepted)");

  const Bytes other(0x20000, 0xA5);
  EXPECT_TRUE(SendRomIdentitySlice(other.data(), other.size()));
  EXPECT_EQ(HxprTrace().back(), "hxpr type 0x5c sub 4: status 0x1 (marker not in the image)");

  ResetCoreState();
  // When the firmware refuses, no marker is known, and the slice send does nothing yet returns
  // true.
  StartWith({{"hxpr-refuse", "0x5c"}});
  ASSERT_TRUE(GetRomIdentityMarker());
  EXPECT_TRUE(SendRomIdentitySlice(image.data(), image.size()));  // no marker: nothing sent
  EXPECT_EQ(HxprTrace().back(), "hxpr type 0x5c sub 1: status 0x1 (no marker)");
}

struct PolicyCase {
  const char* Policy;
  bool Result;
  u16 Flags;
  const char* Trace;
};

// Forbid still returns true, but with error and message flags and status 0x19. With no slice the
// call returns false and zeroes flags over the 0xBEEF start value.
TEST_F(SimHxprTest, RomIdPolicySteps) {
  const PolicyCase cases[] = {
      {"allow", true, HXPR_RS_SUPPORT, "hxpr type 0x53 sub 2: status 0x1 (slice 0x10+0x20, allowed)"},
      {"forbid", true, HXPR_RS_SUPPORT | HXPR_RS_ERROR | HXPR_RS_MESSAGE,
       "hxpr type 0x53 sub 2: status 0x19 (slice 0x10+0x20, forbidden)"},
      {"no-slice", false, 0, "hxpr type 0x53 sub 1: status 0x1 (no slice)"},
  };
  const Bytes image(0x1000, 0x5A);
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.Policy);
    ResetCoreState();
    StartWith({{"romid-policy", c.Policy}, {"romid-slice", "0x10+0x20"}});
    ASSERT_NE(GetHxprVersion(), 0);  // found at registration in a run
    u16 flags = 0xBEEF;
    EXPECT_EQ(SendRomIdPolicyRequest(image.data(), image.size(), &flags), c.Result);
    EXPECT_EQ(flags, c.Flags);
    EXPECT_EQ(HxprTrace().back(), c.Trace);
  }
  // Checked after the last case, no-slice.
  EXPECT_EQ(GetRomIdPolicyMessage(), nullptr);
}

// ---------------------------------------------------------------------------
// Flash log and its time stamp

// The stamp is the local time of the process's zone: a zone far from UTC
// shows a stamp in UTC.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    // The old value is copied into a std::string, because setenv may invalidate the pointer getenv
    // returned. tzset makes later local-time conversions use the new zone.
    const char* old = getenv("TZ");
    mHadZone = old != nullptr;
    mOld = old != nullptr ? old : "";
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FixedZone() {
    // Restores TZ if it was set, or removes it, so the tests that follow see the process's
    // original zone.
    mHadZone ? setenv("TZ", mOld.c_str(), 1) : unsetenv("TZ");
    tzset();
  }

 private:
  bool mHadZone;
  std::string mOld;
};

// Formats a moment as the 14 digits YYYYMMDDHHMMSS in UTC. Shifted by a zone's offset, it predicts
// that zone's local stamp.
std::string UtcStamp(time_t moment) {
  struct tm utc;
  gmtime_r(&moment, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  return text;
}

// In a POSIX TZ, "-2" means two hours east of UTC. 1700000000 is 22:13:20 UTC on 14 Nov 2023, so
// in XYZ-2 it is 00:13:20 on the 15th. 1704067199 is 23:59:59 UTC on 31 Dec 2023, which reads
// 18:59:59 at +5 and 00:59:59 on 1 Jan 2024 at -1.
TEST_F(SimHxprTest, LocalTimeOfTheZone) {
  const struct {
    const char* Zone;
    long long Seconds;
    KivLocalTime Time;
  } cases[] = {
      {"UTC0", 1700000000, {2023, 11, 14, 22, 13, 20}},
      {"XYZ-2", 1700000000, {2023, 11, 15, 0, 13, 20}},  // past midnight
      {"ABC+5", 1704067199, {2023, 12, 31, 18, 59, 59}},
      {"ABC-1", 1704067199, {2024, 1, 1, 0, 59, 59}},  // past the year's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Zone);
    FixedZone zone(c.Zone);
    KivLocalTime time = {};
    ASSERT_TRUE(LocalTimeAt(c.Seconds, &time));
    EXPECT_EQ(time.Year, c.Time.Year);
    EXPECT_EQ(time.Month, c.Time.Month);
    EXPECT_EQ(time.Day, c.Time.Day);
    EXPECT_EQ(time.Hour, c.Time.Hour);
    EXPECT_EQ(time.Minute, c.Time.Minute);
    EXPECT_EQ(time.Second, c.Time.Second);
  }
}

TEST_F(SimHxprTest, FlashLogLineInTheMachine) {
  // XYZ-14 is 14 hours east of UTC, so the stamp equals UTC plus 14 hours, a date that differs
  // from UTC's.
  FixedZone zone("XYZ-14");
  StartWith();
  SetFlashLogText("rom.bin /p", 10);
  const time_t before = time(nullptr);
  ASSERT_EQ(SendFlashLog(KIV_ERR_OUT_OF_MEMORY), KIV_SUCCESS);
  const time_t after = time(nullptr);
  const std::string log = ReadText("/flash-log.txt");
  // A 14-digit time stamp, then the rest of the line.
  const std::string rest = " code 34 \"Error: Unable to allocate required memory.\" command \"rom.bin /p\"\n";
  ASSERT_EQ(log.size(), 14 + rest.size()) << log;
  EXPECT_EQ(log.substr(14), rest);
  const std::string stamp = log.substr(0, 14);
  // Either bound may match, in case the clock ticked a second between before and after.
  EXPECT_TRUE(stamp == UtcStamp(before + 14 * 3600) || stamp == UtcStamp(after + 14 * 3600)) << stamp;

  ASSERT_EQ(SendFlashLog(0x123), KIV_SUCCESS);
  // 0x123 is logged as code 255 with the unknown-error text.
  EXPECT_NE(ReadText("/flash-log.txt").find(" code 255 \"Unknown Error...\""), std::string::npos);
}

// The line shows the record's words whole, up to the 128 bytes it holds: a
// command line that names a real path is longer than the trace's short
// texts. Bytes that are not printable text are escaped, so a record stays
// one line.
TEST_F(SimHxprTest, FlashLogLineShowsTheWholeCommandLine) {
  StartWith();
  const std::string path = "/home/fleet/firmware-updates/2024/revision-b/signed-images/board-b7/new.rom /p /b /n";
  // 1 + 118 + 9 gives exactly 128 bytes, the whole record.
  const std::string whole = "/" + std::string(118, 'd') + " /p /b /n";
  const struct {
    const char* Name;
    std::string Words;
    std::string Shown;
  } cases[] = {
      {"a real path, longer than 64 bytes", path, "\"" + path + "\""},
      {"all 128 bytes of the record", whole, "\"" + whole + "\""},
      {"quote, backslash, control and high bytes", std::string("a\"b\\c\n\t\x01\x7f\xff", 10),
       "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every Words is at most 128 bytes, so its length fits in a u8.
    SetFlashLogText(c.Words.data(), static_cast<u8>(c.Words.size()));
    ASSERT_EQ(SendFlashLog(0), KIV_SUCCESS);
    const std::string log = ReadText("/flash-log.txt");
    // The search starts before the trailing newline, so it finds the end of the previous line.
    const size_t start = log.rfind('\n', log.size() - 2) + 1;  // npos + 1: the first line
    // Skips the 14-digit time stamp.
    EXPECT_EQ(log.substr(start + 14), " code 0 \"Success: Successfully completed.\" command " + c.Shown + "\n");
  }
}

}  // namespace
