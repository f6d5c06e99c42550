// The firmware password request (HXPR type 0x52) and its masked entry.
//
// The password passes through three places: the line ReadMaskedLine
// returns, the SMI data buffer while it is sent, and nothing else. Both are
// overwritten once it is sent or given up (FreeMaskedLine, and
// SendFirmwarePassword on every path), in a way the compiler cannot leave
// out; no log level shows it (the request's dump shows '*' in its place).
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// Asks whether a password is set (sub-function 1). False when the firmware
// does not handle the request or no password is set; otherwise true with
// the length it takes, which SendFirmwarePassword then uses. The status
// byte (bit 2: no attempts left) and the firmware's message (up to
// messageCapacity - 1 characters, "" without one) are given out either way
// once the firmware answered.
[[nodiscard]] bool QueryFirmwarePassword(u16* length, u8* status, char* message, u32 messageCapacity);
// Sends the text (sub-function 2) with the length the query gave: its
// characters, zeros after its end. True when the firmware accepted it;
// status is its status byte. The text's copy in the SMI data buffer is
// wiped before returning.
[[nodiscard]] bool SendFirmwarePassword(const char* text, u8* status);
// " - <message> \n" of the last send, or null.
const char* GetPasswordMessage();

// Reads a line of at most maximum characters without showing them: each
// one is echoed as '*', backspace and delete take the last one back,
// Enter (or the end of the input) ends the line, other control keys are
// ignored, and so are keys past the maximum. Flash access is given back and
// the keyboard unlocked while the user types. KIV_SUCCESS with a null line
// for maximum 0 and without memory; the caller gives a line to
// FreeMaskedLine. When the run held flash access before and the firmware
// refuses it back afterwards, the typed line is wiped and dropped and the
// refusal is the result: the run no longer holds the access.
KivStatus ReadMaskedLine(u16 maximum, char** line);
// Wipes and frees a line of ReadMaskedLine; null is ignored.
void FreeMaskedLine(char* line);

void ResetPasswordState();
