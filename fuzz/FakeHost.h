// An in-memory machine behind the Linux layer's host seam, for the targets
// that feed the layer the machine's files: every file lives in a map by its
// absolute path, and a mapping of a device is a fresh heap block of exactly
// the length asked for, so that the sanitizer sees a step past it. The ports
// go to the target's own handler. Commands, the driver and the process
// actions fail or stop the run: nothing reaches the real machine.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostOperations.h"

struct FakeFile {
  std::vector<u8> Bytes;
  // The size stat reports; negative: the byte count. sysfs reports sizes
  // that are not the count a read gives.
  long long ReportedSize = -1;
  u32 Flags = 0;           // the inode flags
  bool FlagsFail = false;  // reading or writing the inode flags fails
};

struct FakeMachine {
  std::map<std::string, FakeFile> Files;
  std::set<std::string> Directories;  // without a trailing "/"
  // statfs f_type by directory; other directories report an ordinary disk.
  std::map<std::string, u64> FileSystemTypes;
  // Devices whose mappings are heap blocks ("/dev/mem").
  std::set<std::string> MappableDevices;
  // The machine's ports: a port write with its register frame (the
  // firmware's SMI handlers answer in the frame). Null: the port
  // instructions are refused (no I/O privilege).
  void (*PortOut)(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame) = nullptr;
};

// The machine the fake host serves; empty at first.
FakeMachine& Fake();
// Forgets the machine. Every descriptor and mapping must be gone by then.
void ResetFakeHost();
// Descriptors and mappings still held.
size_t FakeOpenFiles();
size_t FakeLiveMappings();

// The host table over Fake().
extern const HostOperations kFakeHostOperations;
