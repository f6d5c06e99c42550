// The fixture of the runs that flash a builder image: a machine whose flash
// holds one builder image and a new file of the same firmware, the words
// reaching the items through a configured program's built-in command line
// (the argument check admits only a few words after the file).
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "ConfiguredPrograms.h"
#include "RomImageBuilder.h"
#include "RomWords.h"
#include "SimulatedMachine.h"
#include "TestFiles.h"

using FirmwareSettings = std::vector<std::pair<std::string, std::string>>;

inline Bytes AsBytes(const std::string& text) {
  Bytes bytes(text.size());
  if (!text.empty()) {
    memcpy(bytes.data(), text.data(), text.size());
  }
  return bytes;
}

class ImageRunTest : public SimulatedMachineTest {
 protected:
  void MakeMachine(const std::string& romWords, std::vector<std::string> more = {}) {
    more.push_back("--rom");
    more.push_back(romWords);
    ASSERT_NO_FATAL_FAILURE(Remake(more));
    // The builder is deterministic: a sweep that remakes the same machine
    // builds its image once.
    if (romWords != mSystemWords || mSystem.Data.empty()) {
      mSystem = BuildRomFromWords(romWords, &mRows);
      mSystemWords = romWords;
    }
    ASSERT_EQ(Flash(), mSystem.Data);
  }

  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = mDirectory + "/" + name;
    EXPECT_TRUE(WriteFileBytes(path, bytes.data(), bytes.size())) << path;
    return path;
  }

  // A copy of the simulated program whose built-in command line is words.
  std::string Configured(const std::string& words) { return ConfiguredProgram(mProgram, words); }

  // The file, then the typed words, through the program configured with
  // the built-in words (none: the plain program); input is what the keyboard
  // gives.
  ChildResult RunWith(const std::string& builtIn, const Bytes& file, const std::vector<std::string>& typed = {},
                      const std::string& input = "") {
    std::vector<std::string> words = {WriteFile("new.rom", file)};
    words.insert(words.end(), typed.begin(), typed.end());
    ChildOptions options;
    options.Stdin = input;
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    return RunChild(builtIn.empty() ? mProgram : Configured(builtIn), words, options);
  }

  Bytes Flash() const { return ReadFileData(Machine + "/flash.bin"); }

  // The numbers (from 1, in trace order) of the first flash-erase SMI and of
  // the last erase, write or read SMI from there on: the span a power-cut
  // sweep covers. {0, 0} when the run erased nothing.
  std::pair<size_t, size_t> FlashWriteSmis() const {
    size_t first = 0;
    size_t last = 0;
    size_t smi = 0;
    for (const std::string& line : Trace()) {
      if (line.rfind("smi port=", 0) != 0) {
        continue;
      }
      smi++;
      const bool erase = line.rfind("smi port=0xb2 value=0x22 ", 0) == 0;
      first = first == 0 && erase ? smi : first;
      if (first != 0 && (erase || line.rfind("smi port=0xb2 value=0x23 ", 0) == 0 ||
                         line.rfind("smi port=0xb2 value=0x21 ", 0) == 0)) {
        last = smi;
      }
    }
    return {first, last};
  }

  RomImage mSystem;
  std::vector<BlockInfo> mRows;
  // The simulated program the runs start (configured copies are made of it).
  std::string mProgram = KIV_PROGRAM_PATH;

 private:
  std::string mSystemWords;
};
