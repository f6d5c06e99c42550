// The ACPI table fields the utility reads, shared by both platform layers:
// the FADT's SMI command port.
#include "AcpiTableLayout.h"

bool FadtSmiCommandPort(const ByteReader& fadt, u16* port) {
  u32 field = 0;
  if (!fadt.ReadU32(kFadtSmiCommandOffset, &field) || (field & 0xFFFF) == 0) {
    return false;
  }
  *port = static_cast<u16>(field & 0xFFFF);
  return true;
}
