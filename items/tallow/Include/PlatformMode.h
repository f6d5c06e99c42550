// Platform mode detection: Tallow mode, the 2+2 platform and the OVT modes,
// recorded in the option state.
#pragma once

#include "ByteReader.h"

// Decides the platform flags before the options are parsed: Tallow mode
// from the KTNV description or the firmware's Tallow information answer,
// then ScanDsdtPlatformFlags.
void DetectTallowMode();

// The DSDT's markers: "BIMC" (a two-plus-two platform) and "VRZK", whose
// following byte carries the OVT mode (bit 0 fault-tolerant, bit 1 eMMC).
// Every occurrence counts; flags are only ever set here. No DSDT: nothing.
void ScanDsdtPlatformFlags();
// The same over a table in hand.
void ScanPlatformMarkers(ByteReader dsdt);

// True when a Tallow information answer says the interface is there: its
// u16 at offset 2 above 2 and its byte at offset 1 nonzero.
bool TallowInfoQualifies(ByteReader answer);

// The private two-plus-two flag the execute step reads: tests only.
void ResetPlatformModeState();
