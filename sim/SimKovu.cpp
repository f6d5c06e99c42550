/*
 * Simulates a KOVU firmware module that answers requests arriving through an SMI.
 * SimReadKovuSetting fills the settings from firmware.conf keys, and SimKovuOpen installs them and
 * resets the session. SimServeKovu reads a 1024-byte packet at the physical address held in the
 * frame's EBX and checks its framing and version. It then answers either the version query or a
 * command according to that request's configured mode, writes the status, reply and optional
 * message back to memory, and logs one trace line. Across requests the module keeps one session
 * flag: send-string opens it, start-flash and after-flash need it, and close clears it.
 */
#include "SimKovu.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "KovuChannel.h"
#include "SimFraming.h"
#include "SimMachine.h"

namespace {

// The packet part of a request; the text lies behind it at its own offset.
constexpr size_t kPacketBytes = 1024;
// The module's message lies here, clear of both packets.
constexpr u16 kMessageOffset = 0x200;
// A text longer than this is not read (the utility sends at most 255
// characters).
constexpr u32 kTextLimit = 0x1000;

// Installed by SimKovuOpen and read by every serving path; the Answers array shares its index
// order with kRequestNames.
constinit SimKovuSettings mSettings;
// Reset by both SimKovuOpen and SimKovuClose, so a new configuration always starts with no
// session.
constinit bool mSessionOpen = false;

struct RequestName {
  const char* Key;    // the firmware.conf key
  const char* Trace;  // in trace.log
};
// Row order must match the Answers indices: AnswerFor maps the send-string through close commands
// onto consecutive entries, and CommandName turns an answer pointer back into a row index here.
constexpr RequestName kRequestNames[SIM_KOVU_REQUESTS] = {
    {"kovu-query", "version query"},
    {"kovu-send-string", "send-string"},
    {"kovu-start-flash", "start-flash"},
    {"kovu-after-flash", "after-flash"},
    {"kovu-close", "close"},
};

// Holds a reference to the caller's packet buffer, so every Put lands in the bytes written back
// later. Status starts with the support bit and gains further bits by OR; a non-empty Message
// makes SimServeKovu attach it.
struct Exchange {
  std::vector<u8>& Packet;
  u64 At;  // the packet's physical address
  u16 Status = KOVU_RS_SUPPORT;
  std::string Message;
  std::string Detail;  // for the trace line
};

std::string Hex(u64 value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

template <typename Value>
void Put(std::vector<u8>& packet, size_t at, Value value) {
  memcpy(packet.data() + at, &value, sizeof value);
}

// In error mode the version field is left as the utility sent it, and only the error bit and the
// configured message go back.
void ServeQuery(Exchange& exchange, const SimKovuAnswer& answer) {
  exchange.Message = answer.Message;
  if (answer.Mode == SimKovuMode::Error) {
    exchange.Status |= KOVU_RS_ERROR;
    exchange.Detail = "error";
    return;
  }
  Put(exchange.Packet, offsetof(KovuPacket, Version), mSettings.Version);
  exchange.Detail = "version " + Hex(mSettings.Version);
}

// The session: a text opens it, the flash start and end need it, the close
// ends it. A reply of 4 carries the module's reason.
u16 ServeSession(Exchange& exchange, const KovuCommandData& data) {
  switch (data.Command) {
    case KOVU_CMD_SEND_STRING: {
      // A length over the limit yields an empty buffer, so nothing large is allocated. The first
      // condition then fails: a TextLength of 0x2000 gives a zero-size vector, readable is false,
      // and an error reply follows.
      std::vector<u8> text(data.TextLength <= kTextLimit ? data.TextLength : 0);
      const bool readable =
          data.TextLength <= kTextLimit && SimReadPhysical(exchange.At + data.TextOffset, text.data(), text.size());
      if (!readable) {
        exchange.Message = "KOVU-SSB: the string cannot be read";
        exchange.Detail = "text " + std::to_string(data.TextLength) + " bytes at " + Hex(data.TextOffset);
        return KOVU_REPLY_ERROR;
      }
      mSessionOpen = true;
      exchange.Detail = "text " + SimDescribeBytes(text.data(), text.size());
      return KOVU_REPLY_DONE;
    }
    case KOVU_CMD_START_FLASH:
    case KOVU_CMD_AFTER_FLASH:
      if (!mSessionOpen) {
        exchange.Message = "KOVU-SSB: no string was received";
        return KOVU_REPLY_ERROR;
      }
      return KOVU_REPLY_DONE;
    case KOVU_CMD_CLOSE:
      mSessionOpen = false;
      return KOVU_REPLY_DONE;
    default:
      // An unknown command gets back the reply value it arrived with.
      return data.Reply;  // not one of the module's functions
  }
}

// The reply starts as the packet's own Reply field, so unsupported mode returns it unchanged.
// Error mode forces the error reply and the configured message. Answer mode runs the session rules
// and uses the configured message only if those rules set none.
void ServeCommand(Exchange& exchange, const SimKovuAnswer& answer) {
  KovuCommandData data;
  memcpy(&data, exchange.Packet.data() + kKovuEntryDataOffset, sizeof data);
  u16 reply = data.Reply;
  if (answer.Mode == SimKovuMode::Error) {
    reply = KOVU_REPLY_ERROR;
    exchange.Message = answer.Message;
  } else if (answer.Mode == SimKovuMode::Answer) {
    reply = ServeSession(exchange, data);
    if (exchange.Message.empty()) {
      exchange.Message = answer.Message;
    }
  }
  Put(exchange.Packet, kKovuReplyOffset, reply);
  // Gives, for example, "reply 4, text ..." when the session code left detail, or just "reply 4"
  // otherwise.
  exchange.Detail = "reply " + std::to_string(reply) + (exchange.Detail.empty() ? "" : ", " + exchange.Detail);
}

// The setting a command answers by; null for a command the module does not
// know.
const SimKovuAnswer* AnswerFor(u16 command) {
  // Commands outside the send-string to close range get no setting; SimServeKovu then traces them
  // as "command N" and serves them as unsupported.
  if (command < KOVU_CMD_SEND_STRING || command > KOVU_CMD_CLOSE) {
    return nullptr;
  }
  return &mSettings.Answers[SIM_KOVU_SEND_STRING + (command - KOVU_CMD_SEND_STRING)];
}

const char* CommandName(u16 command) {
  const SimKovuAnswer* answer = AnswerFor(command);
  // The pointer difference from the start of Answers is the request index.
  return answer == nullptr ? nullptr : kRequestNames[answer - mSettings.Answers].Trace;
}

// The version query or a command, each in its own packet kind.
const char* CheckKind(const KovuPacket& header, const KovuEntry& entry) {
  const bool query = header.Kind == KOVU_KIND_VERSION && entry.Kind == KOVU_ENTRY_VERSION;
  const bool command = header.Kind == KOVU_KIND_COMMAND && entry.Kind == KOVU_ENTRY_COMMAND;
  return query || command ? nullptr : "kind does not match the entry";
}

// Always succeeds; the unit size depends only on the entry kind.
bool EntryUnitSize(u8 kind, u16, u16* unitSize) {
  *unitSize = KovuUnitSize(kind);
  return true;
}

// Rules handed to SimCheckFramedRequest; with EndMarkReplaced null, no replaced end mark is
// reported.
constexpr SimFrameRules kKovuFrame = {
    .Signature = KOVU_SIGNATURE,
    .EndMark = KOVU_END_MARK,
    .NoEntry = "no entry",
    .CheckKind = CheckKind,
    .UnitSize = EntryUnitSize,
    .BadSize = "bad entry size",
    .EndMarkReplaced = nullptr,
};

// "MODE" or "MODE MESSAGE"; a message goes with answer and error only, and
// the version query is answered or refused with an error.
bool ReadAnswer(const std::string& value, bool query, SimKovuAnswer* answer) {
  // The mode is the text before the first space or tab, and the message is the rest after that run
  // of blanks. For "error bad flash", mode is "error" and message is "bad flash". "unsupported x"
  // is rejected, as is any query mode other than answer or error. Messages are cut to
  // kKovuMessageMaxLength.
  const size_t space = value.find_first_of(" \t");
  const std::string mode = value.substr(0, space);
  const size_t messageAt = space == std::string::npos ? std::string::npos : value.find_first_not_of(" \t", space);
  const std::string message = messageAt == std::string::npos ? "" : value.substr(messageAt);
  const struct {
    const char* Name;
    SimKovuMode Mode;
    bool Message;
    bool Query;
  } kModes[] = {
      {"answer", SimKovuMode::Answer, true, true},
      {"error", SimKovuMode::Error, true, true},
      {"unsupported", SimKovuMode::Unsupported, false, false},
      {"unhandled", SimKovuMode::Unhandled, false, false},
  };
  for (const auto& row : kModes) {
    if (mode == row.Name) {
      if ((!message.empty() && !row.Message) || (query && !row.Query)) {
        return false;
      }
      *answer = {row.Mode, message.substr(0, kKovuMessageMaxLength)};
      return true;
    }
  }
  return false;
}

using Settings = SimKovuSettings;
constexpr SimSettingRow<Settings> kSettingRows[] = {
    {"kovu", [](const std::string& v, Settings* s) { return SimReadSwitch(v, &s->Present); }},
    {"kovu-version", [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->Version); }},
};

}  // namespace

// The rows, then one answer setting per request (kRequestNames).
bool SimReadKovuSetting(const std::string& key, const std::string& value, SimKovuSettings* settings) {
  // The table keys are checked first, then the per-request answer keys; any other key returns
  // false.
  if (const SimSettingRow<Settings>* row = SimFindSettingRow(kSettingRows, key)) {
    return row->Read(value, settings);
  }
  for (u8 request = 0; request < SIM_KOVU_REQUESTS; request++) {
    if (key == kRequestNames[request].Key) {
      return ReadAnswer(value, request == SIM_KOVU_QUERY, &settings->Answers[request]);
    }
  }
  return false;
}

void SimKovuOpen(const SimKovuSettings& settings) {
  mSettings = settings;
  mSessionOpen = false;
}

// Installs default-constructed settings, which also clears the session.
void SimKovuClose() { SimKovuOpen(SimKovuSettings{}); }

const char* SimCheckKovuPacket(const ByteReader& packet, u16 version) {
  if (const char* reason = SimCheckFramedRequest(packet, version, kKovuFrame)) {
    return reason;
  }
  // A command comes from a utility that asked the version first.
  KovuPacket header;
  (void)packet.Read(0, &header);
  // Only commands must carry the configured version; the version query is exempt so the utility
  // can learn it first.
  if (header.Kind == KOVU_KIND_COMMAND && header.Version != version) {
    return "version mismatch";
  }
  return nullptr;
}

void SimServeKovu(SimSmi& smi) {
  const u64 at = smi.Frame->Ebx;
  // The buffer starts zeroed and is read whole, then written back whole at the end.
  std::vector<u8> packet(kPacketBytes, 0);
  if (!SimReadPhysical(at, packet.data(), packet.size())) {
    SimTrace("kovu: request outside memory, unanswered");
    return;
  }
  // With no module present nothing is written back, so the request stays as the utility left it.
  if (!mSettings.Present) {
    SimTrace("kovu: no KOVU module, unanswered");
    return;
  }
  const ByteReader view(packet.data(), packet.size());
  if (const char* reason = SimCheckKovuPacket(view, mSettings.Version)) {
    SimTrace("kovu: %s, unanswered", reason);
    return;
  }
  KovuPacket header;
  u16 command = 0;
  (void)view.Read(0, &header);
  (void)view.ReadU16(kKovuEntryDataOffset, &command);
  const bool query = header.Kind == KOVU_KIND_VERSION;
  // The answer is null only for a command outside the known range; the query always has a setting.
  const SimKovuAnswer* answer = query ? &mSettings.Answers[SIM_KOVU_QUERY] : AnswerFor(command);
  const std::string name = query                  ? "version query"
                           : CommandName(command) ? CommandName(command)
                                                  : "command " + std::to_string(command);
  Exchange exchange{packet, at};
  // Unhandled mode returns before any write, so memory keeps the request unchanged and the trace
  // shows status 0.
  if (answer != nullptr && answer->Mode == SimKovuMode::Unhandled) {
    SimTrace("kovu %s: status 0x0 (not handled)", name.c_str());
    return;
  }
  if (query) {
    ServeQuery(exchange, *answer);
  } else {
    ServeCommand(exchange, answer != nullptr ? *answer : SimKovuAnswer{SimKovuMode::Unsupported, ""});
  }
  if (!exchange.Message.empty()) {
    exchange.Status |= KOVU_RS_MESSAGE;
    // The Size field is pointed at offset 0x200, and the message is copied there together with its
    // terminating NUL.
    Put(packet, offsetof(KovuPacket, Size), kMessageOffset);
    memcpy(packet.data() + kMessageOffset, exchange.Message.c_str(), exchange.Message.size() + 1);
    exchange.Detail += ", message " + SimDescribeBytes(exchange.Message.data(), exchange.Message.size());
  }
  // The status is stored last and the whole packet is written back; the result of that write is
  // not checked.
  Put(packet, offsetof(KovuPacket, ReturnStatus), exchange.Status);
  (void)SimWritePhysical(at, packet.data(), packet.size());
  SimTrace("kovu %s: status 0x%x (%s)", name.c_str(), exchange.Status, exchange.Detail.c_str());
}
