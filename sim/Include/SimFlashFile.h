// flash.bin behind the flash's bytes in memory (SimFlash.h). One header, two
// implementations: the Linux build reads the file into huge pages and writes
// each change through in place as the request that made it ends
// (SimFlashFile.cpp); the UEFI test build reads the test disk's file whole
// and writes the changed pieces back through the shell's files when the run
// ends (uefi/SimFlashFileUefi.cpp).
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

// Whether each change goes to the file as its request ends (the Linux build:
// a program killed then leaves the erases and writes done so far, as a real
// part keeps them), or waits for the machine's flush (the UEFI test build,
// whose test disk is written once, when the run ends).
extern const bool kSimFlashFileWritesThrough;

// Writes length bytes to the file at offset. 0, or the error number. Only
// async-signal-safe calls in the Linux build: a crash handler may call it.
int SimFlashFileWrite(const u8* bytes, u64 length, u64 offset);
