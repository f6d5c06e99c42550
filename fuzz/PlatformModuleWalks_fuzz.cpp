// The platform modules' walks over bytes another boot phase leaves: the
// first raw section of a firmware file (section sizes of 24 bits, the
// extended size, sizes shorter than their header or past the file), and the
// HOB list (zero, short and overlong lengths, GUID HOBs too short for their
// name, HOBs running past the end). Whatever the input, nothing outside the
// file or the list is read, and what is found lies inside them.
//
// The input: a selector byte; for 0, the file; for 1, the GUID to find, a
// boot mode (u32), then the HOBs. The list is the input's HOBs behind a
// hand-off HOB whose end names the end-of-list HOB written after them, as
// the firmware lays a list out; each list is a heap block of its own size.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "BoardIo.h"
#include "FuzzInput.h"
#include "ModuleLib.h"
#include "PiHob.h"

namespace {

// The walks touch no hardware; the seam answers as an empty bus would.
uint8_t Read8(uint64_t) { return 0xFF; }
uint16_t Read16(uint64_t) { return 0xFFFF; }
uint32_t Read32(uint64_t) { return 0xFFFFFFFF; }
void Write8(uint64_t, uint8_t) {}
uint8_t In8(uint16_t) { return 0xFF; }
void Out8(uint16_t, uint8_t) {}
void Cpuid(uint32_t, uint32_t registers[4]) { memset(registers, 0, 4 * sizeof(uint32_t)); }
constexpr BOARD_IO kNoBoard = {Read8, Read16, Read32, Write8, In8, Out8, Cpuid};

bool Inside(const uint8_t* start, size_t size, const uint8_t* part, size_t length) {
  return part >= start && part <= start + size && length <= static_cast<size_t>(start + size - part);
}

void Section(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  ByteReader section;
  if (FirstRawSection(ByteReader(file.data(), file.size()), &section)) {
    Check(Inside(file.data(), file.size(), section.Data(), section.Size()));
    Check(section.Data() >= file.data() + 4);
  }
}

void Hobs(const uint8_t* data, size_t size) {
  EFI_GUID name{};
  uint32_t bootMode = 0;
  if (size < sizeof(name) + sizeof(bootMode)) {
    return;
  }
  memcpy(&name, data, sizeof(name));
  memcpy(&bootMode, data + sizeof(name), sizeof(bootMode));
  data += sizeof(name) + sizeof(bootMode);
  size -= sizeof(name) + sizeof(bootMode);

  std::vector<uint8_t> list(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + size + sizeof(EFI_HOB_GENERIC_HEADER));
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
  handoff.BootMode = bootMode;
  handoff.EfiEndOfHobList = reinterpret_cast<uintptr_t>(list.data() + list.size() - sizeof(EFI_HOB_GENERIC_HEADER));
  const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(end), 0};
  memcpy(list.data(), &handoff, sizeof(handoff));
  memcpy(list.data() + sizeof(handoff), data, size);
  memcpy(list.data() + list.size() - sizeof(end), &end, sizeof(end));

  EFI_BOOT_MODE mode = 0;
  Check(HobListBootMode(list.data(), &mode) && mode == bootMode);
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(static_cast<const void*>(list.data()), name);
  if (hob != nullptr) {
    const ByteReader hobData = GuidHobData(hob);
    Check(Inside(list.data(), list.size() - sizeof(end), hobData.Data(), hobData.Size()));
    std::vector<uint8_t> copy(hobData.Size());
    Check(hobData.ReadBytes(0, copy.data(), copy.size()));
  }
}

}  // namespace

const BOARD_IO* BoardIo() { return &kNoBoard; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  if ((data[0] & 1) == 0) {
    Section(data + 1, size - 1);
  } else {
    Hobs(data + 1, size - 1);
  }
  return 0;
}
