// Configured copies of a program (its built-in command line set by packer),
// kept in the build tree across test programs and runs: the suites run
// hundreds of configurations, most of them more than once (the mailbox
// copies of every test among them), and a copy costs a packer process and
// several megabytes written.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>

#include "ChildProcess.h"
#include "Sha256.h"
#include "TempTree.h"

// The copy of program whose "@CMD" item holds words; "" (with a failure
// recorded) when packer refused. A copy is named by the program (path,
// size, time of its last change) and the words, so a rebuilt program gets
// new copies; it is written under a name of its own and then linked into
// place, so tests running side by side never run a half-written copy.
inline std::string ConfiguredProgram(const std::string& program, const std::string& words) {
  struct stat info;
  if (stat(program.c_str(), &info) != 0) {
    ADD_FAILURE() << "no program " << program;
    return std::string();
  }
  const std::string key = program + '\n' + std::to_string(info.st_size) + '\n' + std::to_string(info.st_mtim.tv_sec) +
                          '.' + std::to_string(info.st_mtim.tv_nsec) + '\n' + words;
  const std::string directory = KIV_CONFIGURED_CACHE_DIR;
  const std::string copy =
      directory + "/" +
      kivtest::Sha256Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (PathExists(copy)) {
    return copy;
  }
  mkdir(directory.c_str(), 0755);
  const std::string partial = copy + ".part-" + std::to_string(getpid());
  const std::string item = partial + ".cmd";
  if (!WriteFileBytes(item, words.data(), words.size())) {
    ADD_FAILURE() << "cannot write " << item;
    return std::string();
  }
  const ChildResult packed = RunChild(KIV_FIXTURE_PACKER_PATH, {program, partial, "@CMD", item});
  remove(item.c_str());
  // Linked, never renamed over: a copy another test already put in place,
  // and may be running, stays the one file of its name.
  const bool placed = packed.ExitStatus == 0 && (link(partial.c_str(), copy.c_str()) == 0 || errno == EEXIST);
  remove(partial.c_str());
  if (!placed) {
    ADD_FAILURE() << "packer: " << packed.Stderr;
    return std::string();
  }
  return copy;
}
