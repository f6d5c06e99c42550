// The firmware's KOVU module behind SMI 0x2A: it checks the packet, answers
// the version query and runs the KOVU-SSB session (a text opens it, the
// flash start and end need it, the close ends it), as SimFirmware.h's
// handlers do; sim/README.md lists every answer and setting.
#pragma once

#include <string>

#include "ByteReader.h"
#include "SimFirmware.h"

// How the module answers one request, in place of its ordinary answer.
enum class SimKovuMode : u8 {
  Answer,       // the ordinary answer (with the message, when one is set)
  Unhandled,    // the packet is not handled: status 0, nothing answered
  Unsupported,  // handled, the reply code left as it came: not supported
  Error,        // the version query: the error bit; a command: reply 4
};

struct SimKovuAnswer {
  SimKovuMode Mode = SimKovuMode::Answer;
  std::string Message;  // empty: no message
};

// The requests a setting can name: the version query and commands 5 to 8.
enum SimKovuRequest : u8 {
  SIM_KOVU_QUERY,
  SIM_KOVU_SEND_STRING,
  SIM_KOVU_START_FLASH,
  SIM_KOVU_AFTER_FLASH,
  SIM_KOVU_CLOSE,
  SIM_KOVU_REQUESTS,
};

struct SimKovuSettings {
  bool Present = true;  // false: no KOVU module, SMI 0x2A unanswered
  u16 Version = 0x0200;
  SimKovuAnswer Answers[SIM_KOVU_REQUESTS];
};

// The firmware.conf lines of the module: false when the key is not one of
// them or its value cannot be read (value is the rest of the line).
bool SimReadKovuSetting(const std::string& key, const std::string& value, SimKovuSettings* settings);

// Takes the settings and forgets the session of an earlier run.
void SimKovuOpen(const SimKovuSettings& settings);
void SimKovuClose();

// Why the module does not take the packet, or null when it is well formed:
// the version query or one command, framed and closed, a command carrying
// the module's version.
const char* SimCheckKovuPacket(const ByteReader& packet, u16 version);

void SimServeKovu(SimSmi& smi);
