// The JEPT command set: which update steps the run was asked for, as one
// block of bits for a firmware that takes them (HXPR type 0x5D). The option
// items add their bits while parsing, option control adds and removes bits
// by the firmware's answer; the sending exists, but no flow of this build
// reaches it.
#pragma once

#include "JeptRecords.h"
#include "KivCore.h"
#include "KivUefiTypes.h"

// Pre-parse hook: clears the set and its counters for a new run; keeps the
// run going.
void ResetJeptState(ArgList* args, u8* continueFlag);
// The same for the reset list and the tests.
void ClearJeptSet();

void AddJeptCommand(u64 bits);
void RemoveJeptCommand(u64 bits);
// A numbered command: HXPR_JEPT_KN or HXPR_JEPT_LN with n up to 15 in their
// own bits, HXPR_JEPT_RN (and KN or LN beyond 15) in the SMBIOS-type map,
// each counted. False, and nothing changed, for any other command.
bool AddJeptIndexedCommand(u64 command, u8 n);
// The reverse: the command bit goes when its count reaches 0.
bool RemoveJeptIndexedCommand(u64 command, u8 n);
// Stores the GUID and sets HXPR_JEPT_ROMHOLE; false for a null GUID.
bool SetJeptRomHoleGuid(const EFI_GUID* guid);
// Clears the GUID and HXPR_JEPT_ROMHOLE when it is the stored one; false
// otherwise.
bool ClearJeptRomHoleGuid(const EFI_GUID* guid);
// The set without its length field.
void CopyJeptSet(u8 (&out)[kJeptSetLength]);
// 1 << n; 0 for a bit the 64 bits do not have.
u64 BitFromIndex(u8 n);

const JeptCommandSet& GetJeptSet();
u8 GetJeptKnCount();
u8 GetJeptLnCount();
u8 GetJeptSmbiosCount();

// Clears the SMI data buffer and builds the request head (Size 42); the
// buffer, or an empty span without one.
std::span<u8> PrepareJeptRequest();
// Sub-functions 1 and 2: KIV_ERR_UNKNOWN_COMMAND without a buffer or a
// record, KIV_ERR_BIOS_REPORT when the firmware did not handle the request,
// reported an error or answered a Status other than 0.
KivStatus SendJeptStart(const JeptPayloadHead* start);
KivStatus SendJeptCommandSet(const JeptCommandSet* set);
// The start record, then the set when the start was accepted.
KivStatus SendJeptSet();
// The set's debug listing through gPrint.
void DumpJeptSet();
