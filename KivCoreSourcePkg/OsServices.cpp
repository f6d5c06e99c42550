// The installed OS service table, through which the core reaches the
// platform it runs on.
#include "OsServices.h"

#include <string.h>

constinit const OsServiceTable* gOsServices = nullptr;

void InstallOsServices(const OsServiceTable* table) { gOsServices = table; }

char* StrDuplicate(const char* text, u32 length) {
  if (length == 0xFFFFFFFFu) {
    return nullptr;  // no room for the terminator
  }
  char* copy = static_cast<char*>(MemAlloc(length + 1));
  if (copy != nullptr) {
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}
