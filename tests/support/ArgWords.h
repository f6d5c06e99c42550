// The run's argument list (gArgList) made of a program name and words, as a
// command line would give them; the words' text lives here, since the list
// borrows it. The core's reset frees the list.
#pragma once

#include <string>
#include <vector>

#include "ArgList.h"
#include "KivCore.h"

class ArgWords {
 public:
  void Set(const std::vector<std::string>& words, const char* program = "prog") {
    mWords.assign(1, program);
    mWords.insert(mWords.end(), words.begin(), words.end());
    mArgv.clear();
    for (std::string& word : mWords) {
      mArgv.push_back(word.data());
    }
    FreeArgList();
    BuildArgList(&gArgList, static_cast<int>(mArgv.size()), mArgv.data());
  }

 private:
  std::vector<std::string> mWords;
  std::vector<char*> mArgv;
};
