// The kernel's soft-lockup watchdog: switched off for a run, so that long
// firmware calls do not trip it, and restored at exit.
#pragma once

// Notes the watchdog's value and switches it off when it is on. A missing or
// unreadable watchdog file is left alone.
void DisableWatchdog();
// Writes back the value DisableWatchdog switched off; nothing when it
// switched nothing off.
void RestoreWatchdog();

// Forgets the noted value: tests only.
void ResetWatchdogState();
