// flash.bin behind the flash's bytes in memory (SimFlash.h). One header, two
// implementations: the Linux build reads the file into huge pages and writes
// in place (SimFlashFile.cpp); the UEFI test build reads the test disk's file
// whole and writes through the shell's files (uefi/SimFlashFileUefi.cpp).
// When the flash writes, each change as its request ends or the changed
// pieces at the machine's flush, is the machine's (SimMachineWritesThrough).
#pragma once

#include <string>

#include "KivBase.h"

// Opens the file at path: its size and whether it can be written. A file
// that cannot be opened has size 0.
void SimFlashFileOpen(const std::string& path, u64* size, bool* writable);
// Releases the bytes and closes the file.
void SimFlashFileClose();

// The file's bytes (its size at the open) in memory that stays until
// SimFlashFileRelease; null when they cannot be read whole.
u8* SimFlashFileLoad();
void SimFlashFileRelease();

// Writes length bytes to the file at offset. 0, or the error number. Only
// async-signal-safe calls in the Linux build: a crash handler may call it.
int SimFlashFileWrite(const u8* bytes, u64 length, u64 offset);
