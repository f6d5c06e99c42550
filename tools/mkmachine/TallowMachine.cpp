/*
 * Builds a DSDT in raw AML: an empty \_SB scope, then optionally the Tallow "KTNV" region and
 * field list, a BIMC name and a VRZK method. AddPlatformDsdt writes that table, then puts the
 * matching KTNV data into physical memory and the IoTrap and memory settings into firmware.conf.
 * WriteTallowVariables writes each Tallow variable that was given, as an immutable efivarfs file.
 */
#include "TallowMachine.h"

#include <string.h>

#include "MachineBuilder.h"
#include "TallowFirmwareRecords.h"

namespace {

// An AML package length of value (the lead byte's top bits count the bytes
// that follow; each carries 8 more bits above the lead's low 4).
// The bytes are appended one by one: GCC 12 at -O3 takes inserts into
// short vectors for overflows (as MachineBuilder.cpp notes).
void AppendLength(Bytes& to, uint32_t value) {
  // For example, 0x123 takes two bytes: the lead 0x43 (0x40 plus the low nibble 3), then 0x12.
  if (value < 0x40) {
    to.push_back(static_cast<uint8_t>(value));
  } else if (value < 0x1000) {
    to.push_back(static_cast<uint8_t>(0x40 | (value & 0x0F)));
    to.push_back(static_cast<uint8_t>(value >> 4));
  } else {
    to.push_back(static_cast<uint8_t>(0x80 | (value & 0x0F)));
    to.push_back(static_cast<uint8_t>(value >> 4));
    to.push_back(static_cast<uint8_t>(value >> 12));
  }
}

void Append(Bytes& to, const Bytes& bytes) {
  for (const uint8_t byte : bytes) {
    to.push_back(byte);
  }
}

// A package: the opcode, its length (which counts its own bytes) and the
// content.
void AppendPackage(Bytes& to, uint8_t opcode, const Bytes& content) {
  to.push_back(opcode);
  const uint32_t size = static_cast<uint32_t>(content.size());
  // The length counts its own bytes: one when size + 1 is below 0x40, otherwise two. For example,
  // 0x50 bytes of content encode 0x52 as 0x42, 0x05.
  AppendLength(to, size + 1 < 0x40 ? size + 1 : size + 2);
  Append(to, content);
}

void AppendName(Bytes& to, const char (&name)[5]) {
  for (size_t i = 0; i < 4; i++) {
    to.push_back(static_cast<uint8_t>(name[i]));
  }
}

// Little-endian, the low byte first, exactly width bytes.
void PutLe(Bytes& bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// A named field of bits, or a reserved one when named is false.
void AppendField(Bytes& list, const char (&name)[5], uint32_t bits, bool named) {
  // A left-out field still takes its bits as a reserved entry (0x00 plus the length), so every
  // later field keeps its offset.
  if (named) {
    AppendName(list, name);
  } else {
    list.push_back(0x00);
  }
  AppendLength(list, bits);
}

Bytes KtnvObjects(const TallowProfile& profile) {
  // OperationRegion (KTNV, SystemMemory, DWord offset, Word length)
  Bytes aml;
  aml.push_back(0x5B);
  aml.push_back(0x80);
  AppendName(aml, "KTNV");
  aml.push_back(0x00);
  aml.push_back(0x0C);
  PutLe(aml, profile.NvsAddress, 4);
  aml.push_back(0x0B);
  PutLe(aml, kTallowNvsRegionLength, 2);

  Bytes field;
  AppendName(field, "KTNV");
  field.push_back(0x01);  // ByteAcc, NoLock, Preserve
  AppendField(field, "KTMA", 64, true);
  AppendField(field, "KTMS", 8, true);
  AppendField(field, "KTIA", 16, true);
  AppendField(field, "    ", 16, false);
  AppendField(field, "KTRA", 32, true);
  AppendField(field, "    ", 16, false);
  AppendField(field, "KTFW", 8, profile.Ktfw);
  AppendField(field, "KTTS", 16, profile.Ktts);
  AppendField(field, "    ", (kTallowNvsRegionLength - sizeof(TallowNvsData)) * 8, false);
  // 0x5B is the extended-opcode prefix; AppendPackage writes the 0x81 FieldOp after it, then the
  // length and the list.
  aml.push_back(0x5B);
  AppendPackage(aml, 0x81, field);
  return aml;
}

// Zero, One, or a byte constant.
void AppendInteger(Bytes& to, uint8_t value) {
  // 0 and 1 are the single-byte ZeroOp and OneOp; anything larger takes the BytePrefix 0x0A.
  if (value > 1) {
    to.push_back(0x0A);
  }
  to.push_back(value);
}

}  // namespace

Bytes BuildPlatformDsdt(const TallowProfile* tallow, const PlatformMarkers& markers) {
  // Scope (\_SB) {}
  Bytes body;
  // The scope holds only its name, so the objects below follow it at the table's root.
  AppendPackage(body, 0x10, {'\\', '_', 'S', 'B', '_'});
  if (tallow != nullptr) {
    Append(body, KtnvObjects(*tallow));
  }
  if (markers.Bimc) {
    body.push_back(0x08);  // Name (BIMC, One)
    AppendName(body, "BIMC");
    body.push_back(0x01);
  }
  if (markers.Vrzk) {
    Bytes method;
    AppendName(method, "VRZK");
    // With --vrzk 5, the flags give 5 arguments and the body is Return 0x0A 0x05; the method
    // returns the value it was built with.
    method.push_back(static_cast<uint8_t>(*markers.Vrzk & 0x07));  // flags: the argument count
    method.push_back(0xA4);                                        // Return
    AppendInteger(method, *markers.Vrzk);
    AppendPackage(body, 0x14, method);
  }
  return BuildAcpiTable("DSDT", 2, body);
}

Bytes BuildTallowNvsData(const TallowProfile& profile) {
  TallowNvsData data = {};
  data.MemoryAddress = profile.MemoryAddress;
  data.MemorySizeMb = profile.MemorySizeMb;
  data.IoTrapPort = profile.IoTrapPort;
  data.RecoveryAddress = profile.RecoveryAddress;
  // A field the DSDT leaves out gets 0 in the data.
  data.KtfwValue = profile.Ktfw ? profile.KtfwValue : 0;
  data.KttsValue = profile.Ktts ? profile.KttsValue : 0;
  Bytes bytes(sizeof data);
  // The struct's bytes as laid out in memory form the data, at the addresses the KTNV fields name.
  memcpy(bytes.data(), &data, sizeof data);
  return bytes;
}

bool AddPlatformDsdt(const std::string& machine, const TallowProfile* tallow, const PlatformMarkers& markers) {
  if (!WriteMachineFile(machine, "/sys/firmware/acpi/tables/DSDT", BuildPlatformDsdt(tallow, markers), 0444)) {
    return false;
  }
  if (tallow == nullptr) {
    return true;
  }
  char port[16];
  char memory[48];
  snprintf(port, sizeof port, "0x%x", tallow->IoTrapPort);
  // The memory setting is an address plus a size in bytes: MemorySizeMb << 20, so 16 gives
  // 0x1000000.
  snprintf(memory, sizeof memory, "0x%x+0x%x", tallow->MemoryAddress, uint32_t{tallow->MemorySizeMb} << 20);
  return WritePhysicalMemory(machine, tallow->NvsAddress, BuildTallowNvsData(*tallow)) &&
         SetFirmwareSetting(machine, "tallow-iotrap", port) && SetFirmwareSetting(machine, "tallow-memory", memory);
}

bool WriteTallowVariables(const std::string& machine, const TallowVariables& variables) {
  // Attributes 0x07 are non-volatile, boot-service and runtime access; mode 0444 marks the file
  // immutable.
  const auto write = [&machine](const char* name, const EFI_GUID& guid, const Bytes& data) {
    return WriteMachineFile(machine, "/sys/firmware/efi/efivars/" + EfiVariableFileName(name, guid),
                            EfivarfsContent(0x07, data), 0444);
  };
  // Each char becomes two bytes, the char and then a zero, with no terminator added.
  const auto ucs2 = [](const std::string& text) {
    Bytes bytes;
    for (const char c : text) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(0);
    }
    return bytes;
  };
  // Only variables that hold a value are written, and the first failed write stops the rest.
  return (!variables.Flow || write(kTallowFlowVariable, kTallowFlowGuid, *variables.Flow)) &&
         (!variables.NonBiosArea || write(kTallowNonBiosVariable, kTallowListGuid, ucs2(*variables.NonBiosArea))) &&
         (!variables.SkipList || write(kTallowSkipVariable, kTallowListGuid, ucs2(*variables.SkipList)));
}
