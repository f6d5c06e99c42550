// The simulated KOVU module behind SMI 0x2A, driven by the utility's own
// channel: what its settings make it answer, its session, the packets it
// refuses, and the trace line of every request. Reading the settings is
// tested with the firmware's others (SimFirmwareTest).
#include "SimKovu.h"

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "KovuChannel.h"

namespace KIV_TEST_FILE {

// Fixture that starts a simulated machine and captures what the utility prints, so each case can
// compare both the returned statuses and the printed text.
class SimKovuTest : public FlashMachineTest {
 protected:
  // Output is cleared after Start, so anything printed while the machine starts is dropped and
  // only the case's own requests are compared.
  void StartWith(const FirmwareSettings& settings) {
    Start(Version12Profile(), settings);
    gPrint = CaptureMachineOutput;
    gMachineOutput.clear();
  }

  // Only trace lines tagged "kovu" since the machine was opened are returned, so the expected
  // traces list module requests alone.
  std::vector<std::string> KovuTrace() const { return TraceSinceOpen("kovu"); }
};

// A whole session: the text, the flash start and end, the close, each with
// the status the utility makes of the module's answer.
TEST_F(SimKovuTest, SessionAgainstTheModule) {
  // Each case pairs firmware settings with what the four session requests return, the module's
  // trace and the printed lines; the trace can hold an extra first line for the version query, as
  // in "default" with five lines for four requests.
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    // Indexed in the same order as the calls built in the loop below.
    KivStatus Results[4];  // send string, start flash, after flash, close
    std::vector<std::string> Trace;
    // Null means nothing at all is printed, not even the text line; an empty string means the text
    // line alone.
    const char* Printed;  // after the line of the text sent
  } cases[] = {
      {"default",
       {},
       {KIV_SUCCESS, KIV_SUCCESS, KIV_SUCCESS, KIV_SUCCESS},
       {"kovu version query: status 0x1 (version 0x200)", "kovu send-string: status 0x1 (reply 1, text \"hello\")",
        "kovu start-flash: status 0x1 (reply 1)", "kovu after-flash: status 0x1 (reply 1)",
        "kovu close: status 0x1 (reply 1)"},
       ""},
      {"no module",
       {{"kovu", "off"}},
       {KIV_ERR_KOVU_SSB_UNSUPPORTED, KIV_ERR_KOVU_SSB_UNSUPPORTED, KIV_ERR_KOVU_SSB_UNSUPPORTED,
        KIV_ERR_KOVU_SSB_UNSUPPORTED},
       // Without a version every command asks for it again.
       {"kovu: no KOVU module, unanswered", "kovu: no KOVU module, unanswered", "kovu: no KOVU module, unanswered",
        "kovu: no KOVU module, unanswered"},
       nullptr},
      {"version query refused",
       {{"kovu-query", "error KOVU is disabled"}},
       {KIV_ERR_KOVU_SSB_UNSUPPORTED, KIV_ERR_KOVU_SSB_UNSUPPORTED, KIV_ERR_KOVU_SSB_UNSUPPORTED,
        KIV_ERR_KOVU_SSB_UNSUPPORTED},
       {"kovu version query: status 0x19 (error, message \"KOVU is disabled\")",
        "kovu version query: status 0x19 (error, message \"KOVU is disabled\")",
        "kovu version query: status 0x19 (error, message \"KOVU is disabled\")",
        "kovu version query: status 0x19 (error, message \"KOVU is disabled\")"},
       nullptr},
      {"flash start refused",
       {{"kovu-start-flash", "error Battery too low"}},
       {KIV_SUCCESS, KIV_ERR_KOVU_SSB_REPORT, KIV_SUCCESS, KIV_SUCCESS},
       {"kovu version query: status 0x1 (version 0x200)", "kovu send-string: status 0x1 (reply 1, text \"hello\")",
        "kovu start-flash: status 0x11 (reply 4, message \"Battery too low\")",
        "kovu after-flash: status 0x1 (reply 1)", "kovu close: status 0x1 (reply 1)"},
       " - Battery too low\n"},
      {"close fails without a message",
       {{"kovu-close", "error"}},
       {KIV_SUCCESS, KIV_SUCCESS, KIV_SUCCESS, KIV_ERR_KOVU_SSB_REPORT},
       {"kovu version query: status 0x1 (version 0x200)", "kovu send-string: status 0x1 (reply 1, text \"hello\")",
        "kovu start-flash: status 0x1 (reply 1)", "kovu after-flash: status 0x1 (reply 1)",
        "kovu close: status 0x1 (reply 4)"},
       " - Error: An unknown error has occurred in the BIOS KOVU-SSB module.\n"},
      {"no string function: the session never opens",
       {{"kovu-send-string", "unsupported"}},
       {KIV_ERR_KOVU_SSB_UNSUPPORTED, KIV_ERR_KOVU_SSB_REPORT, KIV_ERR_KOVU_SSB_REPORT, KIV_SUCCESS},
       {"kovu version query: status 0x1 (version 0x200)", "kovu send-string: status 0x1 (reply 255)",
        "kovu start-flash: status 0x11 (reply 4, message \"KOVU-SSB: no string was received\")",
        "kovu after-flash: status 0x11 (reply 4, message \"KOVU-SSB: no string was received\")",
        "kovu close: status 0x1 (reply 1)"},
       " - KOVU-SSB: no string was received\n - KOVU-SSB: no string was received\n"},
      {"flash end not handled",
       {{"kovu-after-flash", "unhandled"}},
       {KIV_SUCCESS, KIV_SUCCESS, KIV_ERR_KOVU_UNSUPPORTED, KIV_SUCCESS},
       {"kovu version query: status 0x1 (version 0x200)", "kovu send-string: status 0x1 (reply 1, text \"hello\")",
        "kovu start-flash: status 0x1 (reply 1)", "kovu after-flash: status 0x0 (not handled)",
        "kovu close: status 0x1 (reply 1)"},
       ""},
      {"close answered with a message, another version",
       {{"kovu-close", "answer Switching back to the first ROM"}, {"kovu-version", "0x100"}},
       {KIV_SUCCESS, KIV_SUCCESS, KIV_SUCCESS, KIV_SUCCESS},
       {"kovu version query: status 0x1 (version 0x100)", "kovu send-string: status 0x1 (reply 1, text \"hello\")",
        "kovu start-flash: status 0x1 (reply 1)", "kovu after-flash: status 0x1 (reply 1)",
        "kovu close: status 0x11 (reply 1, message \"Switching back to the first ROM\")"},
       " - Switching back to the first ROM\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The KOVU state is reset before each start, so a version learned in one case is not reused in
    // the next and every expected trace begins with its own version query.
    ResetKovuState();
    StartWith(c.Settings);
    // A braced initializer list evaluates its elements left to right, so the requests run in
    // session order: text, flash start, flash end, close.
    const KivStatus results[] = {KovuSendString("hello"), KovuStartFlash(), KovuAfterFlash(), KovuCloseSession()};
    for (size_t i = 0; i < std::size(results); i++) {
      // The index is streamed so a failure names which of the four requests differed.
      EXPECT_EQ(results[i], c.Results[i]) << "request " << i;
    }
    EXPECT_EQ(KovuTrace(), c.Trace);
    // The text line is printed only when the command goes out.
    EXPECT_EQ(gMachineOutput, c.Printed == nullptr ? "" : std::string(" - Send String to BIOS : hello\n") + c.Printed);
    // Called after all checks for the case, before the next case resets and starts again.
    ForgetProgramState();
  }
}

// A packet the module cannot take is left as it came, so the utility sees
// the handled bit missing.
TEST_F(SimKovuTest, MalformedPacketsAreNotAnswered) {
  // Default settings, with the version read up front and checked against 0x200, the same value the
  // "default" session case traces.
  StartWith({});
  ASSERT_EQ(GetKovuVersion(), 0x200);
  // Each case overwrites one byte of an otherwise well-formed packet; for example, Size set to 42
  // moves where the module looks for the end mark, so it reports no end mark rather than a size
  // fault.
  const struct {
    const char* Name;
    u32 Offset;
    u8 Byte;
    const char* Line;
  } cases[] = {
      {"signature", 3, 'X', "kovu: bad signature, unanswered"},
      {"header size", offsetof(KovuPacket, HeaderSize), 17, "kovu: bad header size, unanswered"},
      {"packet kind", offsetof(KovuPacket, Kind) + 3, 0, "kovu: kind does not match the entry, unanswered"},
      {"entry kind", kKovuEntryOffset, 'V', "kovu: kind does not match the entry, unanswered"},
      {"entry count", kKovuEntryOffset + 1, 2, "kovu: bad entry size, unanswered"},
      {"unit size", kKovuEntryOffset + 2, 11, "kovu: bad entry size, unanswered"},
      {"end mark", kKovuCommandPacketSize - 1, 0xFE, "kovu: no end mark, unanswered"},
      {"size", offsetof(KovuPacket, Size), 42, "kovu: no end mark, unanswered"},
      {"version", offsetof(KovuPacket, Version), 0x01, "kovu: version mismatch, unanswered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Zeroing the packet region first means no byte from the previous case's corruption survives
    // into this one.
    memset(gpIntrBuf, 0, kKovuTextOffset);
    const std::span<u8> packet(gpIntrBuf, kKovuTextOffset);
    // A command packet with one command entry is built and closed, so the packet is well formed
    // before any byte is changed.
    ASSERT_EQ(InitKovuPacket(packet, KOVU_KIND_COMMAND), KIV_SUCCESS);
    ASSERT_EQ(AddKovuEntry(packet, KOVU_ENTRY_COMMAND, 1), KIV_SUCCESS);
    ASSERT_EQ(CloseKovuEntry(packet, KOVU_ENTRY_COMMAND, 1), KIV_SUCCESS);
    // The payload is a close command whose reply is still pending, copied into the entry's data
    // area.
    const KovuCommandData data = {KOVU_CMD_CLOSE, KOVU_REPLY_PENDING, kKovuTextOffset, 0};
    memcpy(gpIntrBuf + kKovuEntryDataOffset, &data, sizeof data);
    // The byte is changed only after the builders have run, so their own checks never see the
    // malformed field.
    gpIntrBuf[c.Offset] = c.Byte;
    // Snapshot of the request as sent, compared after the call.
    const Bytes sent(gpIntrBuf, gpIntrBuf + kKovuTextOffset);
    SendKovuRequest();
    // Only the last trace line is checked, which is the line for this request.
    EXPECT_EQ(KovuTrace().back(), c.Line);
    // An unchanged buffer means the reply stays pending, which is how the utility sees the request
    // as unanswered.
    EXPECT_EQ(Bytes(gpIntrBuf, gpIntrBuf + kKovuTextOffset), sent);
  }
}

}  // namespace
