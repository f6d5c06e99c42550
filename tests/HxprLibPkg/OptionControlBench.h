// What option control's tests work on: the run's argument list made of
// words, and a queue of bare items whose Selected flags the passes change.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ArgWords.h"
#include "KivCore.h"

class OptionControlBench {
 public:
  using Words = std::vector<std::string>;

  OptionControlBench() = default;
  ~OptionControlBench() { ListClear(&mQueue); }
  OptionControlBench(const OptionControlBench&) = delete;
  OptionControlBench& operator=(const OptionControlBench&) = delete;

  // gArgList with the program name and the words; the core's reset frees it.
  void SetWords(const Words& words) { mWords.Set(words); }

  Words ListWords() const {
    Words words;
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      words.push_back((*ListGetAt(&gArgList, i))->Argv);
    }
    return words;
  }

  // One item for each id, the given ones selected.
  void MakeQueue(const std::vector<u32>& ids, const std::vector<u32>& selected) {
    ListClear(&mQueue);
    mItems.assign(ids.size(), QueueItem{});
    for (size_t i = 0; i < ids.size(); i++) {
      mItems[i].ModuleId = ids[i];
      mItems[i].Selected = std::find(selected.begin(), selected.end(), ids[i]) != selected.end() ? 1 : 0;
      if (!ListPushBack(&mQueue, &mItems[i])) {
        mItems.clear();
        ListClear(&mQueue);
        return;
      }
    }
  }

  // In queue order.
  std::vector<u32> SelectedIds() const {
    std::vector<u32> ids;
    for (const QueueItem& item : mItems) {
      if (item.Selected != 0) {
        ids.push_back(u32{item.ModuleId});  // a copy: the packed field may sit unaligned
      }
    }
    return ids;
  }

  QueueItemList* Queue() { return &mQueue; }

 private:
  ArgWords mWords;
  QueueItemList mQueue;
  std::vector<QueueItem> mItems;
};
