// The OEM command request (HXPR type 0x57): a text from the command line is
// handed to the firmware before the flash, and the firmware is told of the
// flash's start, its end and the end of the run.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// Sends the phase with the kept text: 0 done; 174 without HXPR, not
// handled or left untouched by the firmware; 13 any other answer; 34
// without memory.
KivStatus SendOemCommand(u16 phase);
// Keeps the text (at most 255 characters) and sends it (phase 5). A null
// text: 13.
KivStatus SendOemCommandText(const char* text);
// Phases 6 and 7, and 8, after which the work request and the text are let
// go when it succeeded. 13 when no text was sent before.
KivStatus SendOemStartFlash();
KivStatus SendOemAfterFlash();
KivStatus SendOemBeforeEnd();

void ResetOemCommandState();
