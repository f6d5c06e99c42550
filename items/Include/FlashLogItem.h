// The flash-log item: keeps the run's words during the parse pass, and its
// exit hook leaves them with the run's status in the firmware's flash log.
#pragma once

#include "KivBase.h"
#include "KivCore.h"

// The words of the run from position 1 on, each followed by one blank, the
// last blank left out, cut to capacity bytes; nothing is written past them
// (no terminator). Returns the length.
u32 JoinFlashLogWords(ArgList* args, char* text, u32 capacity);

// The exit hook: sends the record with the run's status once the parse pass
// kept the words; otherwise sends nothing.
void SendFlashLogAtExit();

// Forgets the kept words (the run's reset).
void ResetFlashLogItemState();
