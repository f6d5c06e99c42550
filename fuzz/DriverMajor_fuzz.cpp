// The driver's major number from /proc/devices, through the host seam of an
// in-memory machine.
//
// Input: a mode byte. Mode bit 0 clear: the rest is the file as it stands.
// Set: the rest describes devices, each a byte (bit 0: a block device, bit 1:
// named "varazidu"), a u16 major and, for other names, a u8-sized name; the
// file is written in the kernel's layout.
//
// The major is the one of the first character device named "varazidu" with
// a major above 0; block devices never count, and neither does anything past
// the part of the file that is read.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "DriverManager.h"
#include "FakeHost.h"
#include "FuzzSupport.h"

namespace {

constexpr char kProcDevices[] = "/proc/devices";
constexpr char kDriverName[] = "varazidu";
// The most of the file the lookup reads.
constexpr size_t kReadLimit = 16384;
// Devices written in the kernel's layout stay within what is read.
constexpr size_t kMaxDevices = 48;

int MajorOf(const std::string& file) {
  Fake().Files[kProcDevices].Bytes.assign(file.begin(), file.end());
  const int major = FindDriverMajor();
  Check(FakeOpenFiles() == 0);
  return major;
}

// A major the lookup gives stands in the file before " varazidu".
bool NamesMajor(const std::string& file, int major) {
  const std::string read = file.substr(0, kReadLimit).c_str();
  const std::string name = std::string(" ") + kDriverName;
  for (size_t at = read.find(name); at != std::string::npos; at = read.find(name, at + 1)) {
    size_t first = at;
    while (first > 0 && isdigit(static_cast<unsigned char>(read[first - 1]))) {
      first--;
    }
    if (first < at && strtol(read.substr(first, at - first).c_str(), nullptr, 10) == major) {
      return true;
    }
  }
  return false;
}

void CheckFileAsItStands(const std::string& file) {
  const int major = MajorOf(file);
  Check(major >= 0);
  if (major > 0) {
    Check(NamesMajor(file, major));
  }
  if (file.size() > kReadLimit) {
    Check(MajorOf(file.substr(0, kReadLimit)) == major);
  } else {
    // A blank line ends the character devices: what follows cannot count.
    Check(MajorOf(file + "\n\nBlock devices:\n  9 " + kDriverName + "\n") == major);
  }
}

std::string CleanName(const std::string& name) {
  std::string clean;
  for (const char c : name) {
    if (c != '\0' && !isspace(static_cast<unsigned char>(c))) {
      clean.push_back(c);
    }
  }
  return clean.empty() ? "x" : clean;
}

void CheckKernelLayout(FuzzInput& input) {
  std::string characters;
  std::string blocks;
  int expected = 0;
  for (size_t i = 0; i < kMaxDevices && !input.Empty(); i++) {
    const u8 kind = input.Byte();
    const u16 major = input.U16();
    const std::string name = (kind & 2) != 0 ? kDriverName : CleanName(input.Text8());
    char line[300];
    snprintf(line, sizeof line, "%3u %s\n", major, name.c_str());
    if ((kind & 1) != 0) {
      blocks += line;
    } else {
      characters += line;
      if (expected == 0 && major > 0 && name == kDriverName) {
        expected = major;
      }
    }
  }
  Check(MajorOf("Character devices:\n" + characters + "\nBlock devices:\n" + blocks) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u8 mode = input.Byte();

  const OsServiceTable services = FuzzOsServices();
  StartFuzzRun(&services);
  InstallHostOperations(&kFakeHostOperations);
  if ((mode & 1) != 0) {
    CheckKernelLayout(input);
  } else {
    CheckFileAsItStands(FuzzInput::AsText(input.Rest()));
  }
  ResetFakeHost();
  InstallHostOperations(nullptr);
  EndFuzzRun();
  InstallOsServices(nullptr);
  return 0;
}
