// ItemList: the one list container of the utility. A doubly linked list with
// head and tail sentinels and an element count; values live in the nodes and
// the list never frees what a pointer value points to.
//
// Elements are reached by index. To keep loops of the form
//   for (i = 0; i < ListCount(l); i++) ListGetAt(l, i)
// linear overall, the list remembers the node of the last index it reached
// and walks from there (or from the nearer end). Any unlink forgets it.
#pragma once

#include <new>

#include "KivBase.h"
#include <stdlib.h>

struct ItemLink {
  ItemLink* Next;
  ItemLink* Previous;
};

template <typename T>
struct ItemNode {
  ItemLink Link;  // first member: a node is reached from its link
  T Value;
};

template <typename T>
struct ItemList {
  ItemLink Head;
  ItemLink Tail;
  u32 Count;
  // Walk cache: the node of index CursorIndex, or null.
  ItemLink* Cursor;
  u32 CursorIndex;

  constexpr ItemList() : Head{&Tail, nullptr}, Tail{nullptr, &Head}, Count(0), Cursor(nullptr), CursorIndex(0) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
};

namespace ItemListDetail {

template <typename T>
inline ItemNode<T>* NodeOf(ItemLink* link) {
  return reinterpret_cast<ItemNode<T>*>(link);
}

// Node of element i for 0 <= i < Count, using the walk cache.
template <typename T>
ItemLink* LinkAt(ItemList<T>* list, u32 i) {
  ItemLink* link;
  u32 at;
  const u32 last = list->Count - 1;
  // Candidate starting points: the first element, the last, the cursor.
  u32 bestCost = i;
  link = list->Head.Next;
  at = 0;
  if (last - i < bestCost) {
    bestCost = last - i;
    link = list->Tail.Previous;
    at = last;
  }
  if (list->Cursor != nullptr) {
    const u32 c = list->CursorIndex;
    const u32 cost = c > i ? c - i : i - c;
    if (cost < bestCost) {
      link = list->Cursor;
      at = c;
    }
  }
  while (at < i) {
    link = link->Next;
    at++;
  }
  while (at > i) {
    link = link->Previous;
    at--;
  }
  list->Cursor = link;
  list->CursorIndex = i;
  return link;
}

}  // namespace ItemListDetail

template <typename T>
void ListInit(ItemList<T>* list) {
  list->Head.Next = &list->Tail;
  list->Head.Previous = nullptr;
  list->Tail.Previous = &list->Head;
  list->Tail.Next = nullptr;
  list->Count = 0;
  list->Cursor = nullptr;
  list->CursorIndex = 0;
}

template <typename T>
u32 ListCount(const ItemList<T>* list) {
  return list->Count;
}

template <typename T>
bool ListIsEmpty(const ItemList<T>* list) {
  return list->Count == 0;
}

// Value of element i; an index at or past the end gives the last element.
// Callers never ask an empty list; null is returned if they do.
template <typename T>
T* ListGetAt(ItemList<T>* list, u32 i) {
  if (list->Count == 0) {
    return nullptr;
  }
  if (i >= list->Count) {
    i = list->Count - 1;
  }
  return &ItemListDetail::NodeOf<T>(ItemListDetail::LinkAt(list, i))->Value;
}

// Node i; the tail sentinel for an empty list or an index past the end.
template <typename T>
ItemLink* ListNodeAt(ItemList<T>* list, u32 i) {
  if (i >= list->Count) {
    return &list->Tail;
  }
  return ItemListDetail::LinkAt(list, i);
}

// Links a new node with a default-constructed value in before next and
// returns the value, or null when no memory is left.
template <typename T>
T* ListLinkNewBefore(ItemList<T>* list, ItemLink* next) {
  void* memory = malloc(sizeof(ItemNode<T>));
  if (memory == nullptr) {
    return nullptr;
  }
  ItemNode<T>* node = new (memory) ItemNode<T>{};
  node->Link.Next = next;
  node->Link.Previous = next->Previous;
  next->Previous->Next = &node->Link;
  next->Previous = &node->Link;
  list->Count++;
  if (next != &list->Tail) {
    list->Cursor = nullptr;  // the elements from here on moved up by one
  }
  return &node->Value;
}

// Appends a node with a default-constructed value and returns the value, or
// null when no memory is left.
template <typename T>
T* ListPushBackNew(ItemList<T>* list) {
  return ListLinkNewBefore(list, &list->Tail);
}

// Appends a copy of value; false when no memory is left.
template <typename T>
[[nodiscard]] bool ListPushBack(ItemList<T>* list, const T& value) {
  T* slot = ListPushBackNew(list);
  if (slot == nullptr) {
    return false;
  }
  *slot = value;
  return true;
}

// Links a copy of value in before element i (at the end when i is at or
// past the count), so that it becomes element i; false when no memory is left.
template <typename T>
[[nodiscard]] bool ListInsertAt(ItemList<T>* list, u32 i, const T& value) {
  T* slot = ListLinkNewBefore(list, ListNodeAt(list, i));
  if (slot == nullptr) {
    return false;
  }
  *slot = value;
  return true;
}

template <typename T>
void ListUnlink(ItemList<T>* list, ItemLink* link) {
  link->Previous->Next = link->Next;
  link->Next->Previous = link->Previous;
  list->Count--;
  list->Cursor = nullptr;
  ItemNode<T>* node = ItemListDetail::NodeOf<T>(link);
  node->~ItemNode<T>();
  free(node);
}

// Erases element i; an index at or past the end erases the last element; an
// empty list is left alone.
template <typename T>
void ListEraseAt(ItemList<T>* list, u32 i) {
  if (list->Count == 0) {
    return;
  }
  ItemLink* link = ListNodeAt(list, i);
  if (link == &list->Tail) {
    link = list->Tail.Previous;
  }
  ListUnlink(list, link);
}

template <typename T>
void ListPopBack(ItemList<T>* list) {
  if (list->Count != 0) {
    ListUnlink(list, list->Tail.Previous);
  }
}

// Removes every node. The values are not freed.
template <typename T>
void ListClear(ItemList<T>* list) {
  while (list->Count != 0) {
    ListPopBack(list);
  }
}
