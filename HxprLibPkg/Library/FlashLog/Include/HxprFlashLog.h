// The flash-log request (HXPR type 0x73): every run leaves one line in the
// firmware's flash log with its status, the status's text, the local time
// and the command line.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// Keeps the command line for the log record: its first length bytes, at
// most 128. A null text keeps an empty one.
void SetFlashLogText(const char* text, u8 length);

// Sends the record with the run's status. A status beyond one byte is
// logged as 0xFF (with its own text), never as a smaller code that could
// read as success. 0 logged; 229 without HXPR or when the firmware answers
// something else; 230 refused; 174 not handled; 34 without memory.
KivStatus SendFlashLog(int runStatus);

// The record's one-byte code for a run status.
u8 FlashLogResultCode(int runStatus);
// "YYYYMMDDhhmmss" of the platform's local time (all zeros without a
// clock), with its terminator.
void FormatFlashLogTimeStamp(char (&stamp)[16]);

// Frees the work request and forgets the text: tests and the run's reset.
void ResetFlashLogState();
