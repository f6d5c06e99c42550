// The named callback registry: callbacks registered under a name, all
// called in registration order when the name is invoked.
#include "CallbackRegistry.h"

#include <string.h>

#include "KivStatus.h"

namespace {

// One entry per distinct name, kept in first-registration order; constinit makes it empty before
// any code runs.
constinit ItemList<NamedCallbackEntry> mRegistry;

NamedCallbackEntry* FindEntry(const char* name) {
  const size_t length = strlen(name);
  // A name longer than the name field can never have been stored, so it cannot match.
  if (length > kCallbackNameSize) {
    return nullptr;
  }
  for (u32 i = 0; i < ListCount(&mRegistry); i++) {
    NamedCallbackEntry* entry = ListGetAt(&mRegistry, i);
    if (memcmp(entry->Name, name, length) == 0) {
      return entry;
    }
  }
  return nullptr;
}

}  // namespace

void InitCallbackRegistry() {
  for (u32 i = 0; i < ListCount(&mRegistry); i++) {
    // Each entry's callback list is cleared before the registry list that holds the entries.
    ListClear(&ListGetAt(&mRegistry, i)->Callbacks);
  }
  ListClear(&mRegistry);
}

KivStatus RegisterNamedCallback(const char* name, NamedCallback callback) {
  NamedCallbackEntry* entry = FindEntry(name);
  if (entry == nullptr) {
    // A name that fills the whole field is refused, so strncpy always leaves a terminator.
    if (strlen(name) >= kCallbackNameSize) {
      return KIV_ERR_UNDEFINED;
    }
    entry = ListPushBackNew(&mRegistry);
    if (entry == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
    strncpy(entry->Name, name, kCallbackNameSize);
  }
  // Duplicates are kept: a callback registered twice runs twice per invoke.
  return ListPushBack(&entry->Callbacks, callback) ? KIV_SUCCESS : KIV_ERR_OUT_OF_MEMORY;
}

void InvokeNamedCallbacks(const char* name, void* value) {
  NamedCallbackEntry* entry = FindEntry(name);
  // Invoking a name that was never registered does nothing.
  if (entry == nullptr) {
    return;
  }
  for (u32 i = 0; i < ListCount(&entry->Callbacks); i++) {
    (*ListGetAt(&entry->Callbacks, i))(value);
  }
}
