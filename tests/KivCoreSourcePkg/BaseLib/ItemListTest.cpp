// The list container's boundaries: what index access, erase and pop do at
// and past the ends.
#include <gtest/gtest.h>

#include <vector>

#include "ItemList.h"

namespace KIV_TEST_FILE {

// Holds n pointers into its own Values, which read 0, 10, 20 and so on; Values is sized once and
// never grows, so the pointers stay valid, and the destructor frees only the list nodes.
struct ListOf {
  ItemList<int*> List;
  std::vector<int> Values;

  explicit ListOf(int n) : Values(static_cast<size_t>(n)) {
    for (int i = 0; i < n; i++) {
      Values[static_cast<size_t>(i)] = i * 10;
      EXPECT_TRUE(ListPushBack(&List, &Values[static_cast<size_t>(i)]));
    }
  }
  ~ListOf() { ListClear(&List); }

  std::vector<int> Contents() {
    std::vector<int> out;
    for (u32 i = 0; i < ListCount(&List); i++) {
      out.push_back(**ListGetAt(&List, i));
    }
    return out;
  }
};

TEST(ItemList, GetAtReturnsTheElementOrTheLastOnePastTheEnd) {
  ListOf l(3);
  struct Case {
    u32 Index;
    int Expected;
  };
  // Past the end, the last element comes back: index 3 and index 1000 both give 20.
  for (const Case& c : {Case{0, 0}, Case{1, 10}, Case{2, 20}, Case{3, 20}, Case{1000, 20}}) {
    EXPECT_EQ(**ListGetAt(&l.List, c.Index), c.Expected) << "index " << c.Index;
  }
}

TEST(ItemList, NodeAtPastTheEndIsTheTailSentinel) {
  ListOf empty(0);
  // An empty list has only its sentinels, so index 0 already lands on the tail.
  EXPECT_EQ(ListNodeAt(&empty.List, 0), &empty.List.Tail);
  ListOf l(2);
  EXPECT_NE(ListNodeAt(&l.List, 1), &l.List.Tail);
  EXPECT_EQ(ListNodeAt(&l.List, 2), &l.List.Tail);
  EXPECT_EQ(ListNodeAt(&l.List, 7), &l.List.Tail);
}

TEST(ItemList, EraseAt) {
  struct Case {
    int Size;
    u32 Index;
    std::vector<int> Left;
  };
  for (const Case& c : {
           // Erasing at or past the count removes the last element; in a one-element list, index 5
           // removes the only one.
           Case{0, 0, {}},        // empty list is left alone
           Case{3, 0, {10, 20}},  // first
           Case{3, 1, {0, 20}},   // middle
           Case{3, 2, {0, 10}},   // last
           Case{3, 3, {0, 10}},   // at the count: the last goes
           Case{3, 99, {0, 10}},  // past the count: the last goes
           Case{1, 5, {}},
       }) {
    ListOf l(c.Size);
    ListEraseAt(&l.List, c.Index);
    EXPECT_EQ(l.Contents(), c.Left) << "size " << c.Size << " index " << c.Index;
    EXPECT_EQ(ListCount(&l.List), c.Left.size());
  }
}

TEST(ItemList, PopBackAndClearOnEmptyListDoNothing) {
  ListOf l(0);
  ListPopBack(&l.List);
  ListClear(&l.List);
  EXPECT_TRUE(ListIsEmpty(&l.List));
  // An empty list is exactly Head linked to Tail both ways, so the links must survive pop and
  // clear.
  EXPECT_EQ(l.List.Head.Next, &l.List.Tail);
  EXPECT_EQ(l.List.Tail.Previous, &l.List.Head);
}

TEST(ItemList, InsertAtPlacesTheValueAtTheIndexOrAtTheEnd) {
  int x = 99;
  struct Case {
    int Size;
    u32 Index;
    std::vector<int> After;
  };
  // Insertion goes before the element now at the index, so size 3 at index 2 gives 0, 10, 99, 20;
  // any index at or past the count appends.
  for (const Case& c : {Case{0, 0, {99}}, Case{0, 5, {99}}, Case{3, 0, {99, 0, 10, 20}}, Case{3, 2, {0, 10, 99, 20}},
                        Case{3, 3, {0, 10, 20, 99}}, Case{3, 50, {0, 10, 20, 99}}}) {
    ListOf l(c.Size);
    ASSERT_TRUE(ListInsertAt(&l.List, c.Index, &x));
    // Values are pointers: read them back through the list.
    std::vector<int> got = l.Contents();
    EXPECT_EQ(got, c.After) << "size " << c.Size << " index " << c.Index;
  }
}

TEST(ItemList, ClearLeavesTheValuesAlone) {
  ListOf l(3);
  ListClear(&l.List);
  EXPECT_EQ(ListCount(&l.List), 0u);
  // Clear releases nodes but never the pointed-to ints.
  EXPECT_EQ(l.Values, (std::vector<int>{0, 10, 20}));
}

TEST(ItemList, IndexWalksStayCorrectAcrossChangesInAnyDirection) {
  // The walk cache must never hand out a stale position: mix forward and
  // backward walks with erases and appends and compare with a vector.
  ListOf l(50);
  std::vector<int> model = l.Contents();
  int next = 1000;
  // Sized up front for all rounds, so pointers into them stay valid as the list grows from 50 by
  // one per round.
  std::vector<int> extra(100);
  std::vector<int> inserted(100);
  for (int round = 0; round < 20; round++) {
    for (u32 i = 0; i < model.size(); i++) {
      ASSERT_EQ(**ListGetAt(&l.List, i), model[i]);
    }
    // i-- > 0 walks size-1 down to 0 without the unsigned index wrapping.
    for (u32 i = static_cast<u32>(model.size()); i-- > 0;) {
      ASSERT_EQ(**ListGetAt(&l.List, i), model[i]);
    }
    // (round*7) mod size spreads erases over front, middle and end.
    const u32 victim = static_cast<u32>((round * 7) % model.size());
    ListEraseAt(&l.List, victim);
    model.erase(model.begin() + victim);
    extra[static_cast<size_t>(round)] = next++;
    ASSERT_TRUE(ListPushBack(&l.List, &extra[static_cast<size_t>(round)]));
    model.push_back(extra[static_cast<size_t>(round)]);
    // Reads the middle right after an append, before any full walk.
    ASSERT_EQ(**ListGetAt(&l.List, static_cast<u32>(model.size() / 2)), model[model.size() / 2]);
    const u32 at = static_cast<u32>((round * 5) % model.size());
    inserted[static_cast<size_t>(round)] = -round;
    ASSERT_TRUE(ListInsertAt(&l.List, at, &inserted[static_cast<size_t>(round)]));
    model.insert(model.begin() + at, -round);
  }
}

TEST(ItemList, ValuesAreStoredInTheNodes) {
  struct Record {
    char Name[8];
    int Number;
  };
  ItemList<Record> list;
  Record* r = ListPushBackNew(&list);
  ASSERT_NE(r, nullptr);
  // ListPushBackNew stores the value itself in the node and returns a pointer into it.
  EXPECT_EQ(r->Number, 0);  // a new value starts zeroed
  r->Number = 7;
  const Record* stored = ListGetAt(&list, 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Number, 7);
  ListClear(&list);
}

}  // namespace
