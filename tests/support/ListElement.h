// Element i of a list a test has filled at least that far. A test that reads
// past what is there stops at once, rather than reading through the null
// ListGetAt gives an empty list or taking the last element in its place.
#pragma once

#include <stdlib.h>

#include "ItemList.h"

template <typename T>
T& ListElement(ItemList<T>* list, u32 i) {
  if (i >= ListCount(list)) {
    abort();
  }
  return *ListGetAt(list, i);
}
