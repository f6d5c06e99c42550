// The machine's physical memory behind SimInPhysicalMemory and
// SimPhysicalPiece (SimFirmware.h). One header, two implementations: the
// Linux build maps the machine's sparse file dev/mem
// (SimPhysicalMemoryFile.cpp); the UEFI test build runs where physical
// memory is identity-mapped, so an address is the bytes themselves
// (uefi/SimPhysicalMemoryDirect.cpp).
#pragma once

#include <string>

// Takes the memory of the machine at root; a machine without memory has
// none, and every range lies outside it.
void SimPhysicalMemoryOpen(const std::string& root);
void SimPhysicalMemoryClose();
