// Named callback registry: callbacks registered under a name are all called,
// in registration order, when the name is invoked. Modules use it to signal
// each other by name.
#pragma once

#include "ItemList.h"
#include "KivBase.h"
#include "KivStatus.h"

using NamedCallback = void (*)(void* value);

inline constexpr u32 kCallbackNameSize = 32;

struct NamedCallbackEntry {
  char Name[kCallbackNameSize];  // at most 31 characters; not necessarily terminated
  ItemList<NamedCallback> Callbacks;
};

void InitCallbackRegistry();

// The first entry whose name begins with the given name gets the callback.
// Without one, a new entry is made; a name of 32 characters or more is
// refused with KIV_ERR_UNDEFINED; KIV_ERR_OUT_OF_MEMORY when no memory is
// left.
KivStatus RegisterNamedCallback(const char* name, NamedCallback callback);

// Calls the callbacks of the first entry whose name begins with the given
// name; nothing when there is none.
void InvokeNamedCallbacks(const char* name, void* value);
