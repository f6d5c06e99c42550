// UEFI variables through efivarfs and the legacy sysfs interface, from files
// of any content and reported size, on an in-memory machine.
//
// Input: a mode byte (bits 0-1: 0 efivarfs, 1 an efivars directory that is
// not efivarfs beside the legacy interface, 2 the legacy interface alone,
// 3 none; bit 2: the variable exists; bit 3: its inode flags cannot be read
// or written; bit 4: it starts immutable), the u8-sized name, the 16 GUID
// bytes, a byte that moves the reported size away from the byte count, the
// u16-sized file content, and the rest: data to write.
//
// A read gives the variable's data (efivarfs: the file after its attribute
// bytes, all of it or nothing; legacy: as many bytes as the file reports,
// what the read did not fill zero) or fails with the outputs untouched. A
// write read back gives the data written, and efivarfs files are immutable
// again afterwards; a legacy write sends one record that holds the name, GUID,
// data and attributes, or nothing when they do not fit. No descriptor stays
// open.
#include <string.h>

#include <string>
#include <vector>

#include "EfiVariables.h"
#include "FakeHost.h"
#include "FuzzSupport.h"
#include "MachineBuilder.h"

namespace {

constexpr char kEfivarfs[] = "/sys/firmware/efi/efivars";
constexpr char kLegacy[] = "/sys/firmware/efi/vars";
constexpr char kNewVariable[] = "/sys/firmware/efi/vars/new_var";
// Names the file-name builder formats in full.
constexpr size_t kMaxNameLength = 80;
constexpr u32 kWrittenAttributes = 7;

enum Interface : u8 { kEfivarfsOnly = 0, kForeignEfivars = 1, kLegacyOnly = 2, kNoInterface = 3 };

struct Case {
  Interface Kind;
  bool Exists;
  bool FlagsFail;
  std::string Name;
  EFI_GUID Guid;
  std::vector<u8> Content;
  long long Reported;
  std::vector<u8> Written;

  bool Legacy() const { return Kind == kForeignEfivars || Kind == kLegacyOnly; }
  std::string FileName() const { return EfiVariableFileName(Name.c_str(), Guid); }
  std::string EfivarfsPath() const { return std::string(kEfivarfs) + "/" + FileName(); }
  std::string LegacyDirectory() const { return std::string(kLegacy) + "/" + FileName(); }
};

void MakeMachine(const Case& c, u8 mode) {
  FakeMachine& machine = Fake();
  if (c.Kind == kEfivarfsOnly || c.Kind == kForeignEfivars) {
    machine.Directories.insert(kEfivarfs);
  }
  if (c.Kind == kEfivarfsOnly) {
    machine.FileSystemTypes[kEfivarfs] = kEfivarfsMagic;
  }
  if (c.Legacy()) {
    machine.Directories.insert(kLegacy);
    machine.Files[kNewVariable] = {};
  }
  if (!c.Exists || c.Kind == kNoInterface) {
    return;
  }
  FakeFile file = {c.Content, c.Reported, (mode & 16) != 0 ? kFsImmutableFlag : 0u, c.FlagsFail};
  if (c.Legacy()) {
    machine.Directories.insert(c.LegacyDirectory());
    machine.Files[c.LegacyDirectory() + "/data"] = file;
    machine.Files[c.LegacyDirectory() + "/raw_var"] = {};
  } else {
    machine.Files[c.EfivarfsPath()] = file;
  }
}

// The outputs of a read, untouched when it fails.
struct ReadResult {
  KivStatus Status;
  std::vector<u8> Data;
};

ReadResult Read(const Case& c) {
  u8 sentinel = 0;
  u8* data = &sentinel;
  u32 size = 0xDEADBEEF;
  ReadResult result = {ReadEfiVariable(c.Name.c_str(), &c.Guid, &data, &size), {}};
  if (result.Status == KIV_SUCCESS) {
    result.Data.assign(data, data + size);
    MemFree(data);
  } else {
    Check(result.Status == KIV_ERR_UNDEFINED && data == &sentinel && size == 0xDEADBEEF);
  }
  return result;
}

void CheckRead(const Case& c) {
  const ReadResult result = Read(c);
  const u64 reported = c.Reported >= 0 ? static_cast<u64>(c.Reported) : c.Content.size();
  if (!c.Exists || c.Kind == kNoInterface) {
    Check(result.Status != KIV_SUCCESS);
  } else if (c.Legacy()) {
    Check(result.Status == KIV_SUCCESS && result.Data.size() == reported);
    for (u64 i = 0; i < reported; i++) {
      Check(result.Data[i] == (i < c.Content.size() ? c.Content[i] : 0));
    }
  } else if (reported >= 4 && c.Content.size() >= reported) {
    Check(result.Status == KIV_SUCCESS);
    Check(result.Data == std::vector<u8>(c.Content.begin() + 4, c.Content.begin() + static_cast<long>(reported)));
  } else {
    Check(result.Status != KIV_SUCCESS);
  }
}

u64 Le(const std::vector<u8>& bytes, size_t at, size_t width) {
  u64 value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= static_cast<u64>(bytes[at + i]) << (8 * i);
  }
  return value;
}

// The one record a legacy write sends, field by field.
void CheckLegacyRecord(const Case& c, const std::vector<u8>& record) {
  Check(record.size() == sizeof(LegacyEfiVariable));
  for (size_t i = 0; i < KIV_ARRAY_COUNT(LegacyEfiVariable{}.VariableName); i++) {
    const u64 unit = Le(record, offsetof(LegacyEfiVariable, VariableName) + 2 * i, 2);
    Check(unit == (i < c.Name.size() ? static_cast<u8>(c.Name[i]) : 0));
  }
  Check(memcmp(record.data() + offsetof(LegacyEfiVariable, VendorGuid), &c.Guid, sizeof c.Guid) == 0);
  Check(Le(record, offsetof(LegacyEfiVariable, DataSize), 8) == c.Written.size());
  for (size_t i = 0; i < sizeof LegacyEfiVariable{}.Data; i++) {
    Check(record[offsetof(LegacyEfiVariable, Data) + i] == (i < c.Written.size() ? c.Written[i] : 0));
  }
  Check(Le(record, offsetof(LegacyEfiVariable, Status), 8) == 0);
  Check(Le(record, offsetof(LegacyEfiVariable, Attributes), 4) == kWrittenAttributes);
}

void CheckWrite(const Case& c) {
  const KivStatus status =
      WriteEfiVariable(c.Name.c_str(), &c.Guid, c.Written.data(), static_cast<u32>(c.Written.size()));
  FakeMachine& machine = Fake();
  if (c.Kind == kNoInterface) {
    Check(status != KIV_SUCCESS);
    return;
  }
  if (c.Legacy()) {
    // An existing variable is rewritten through its raw_var, a new one
    // made through new_var.
    const std::string target = c.Exists ? c.LegacyDirectory() + "/raw_var" : kNewVariable;
    const std::vector<u8>& sent = machine.Files[target].Bytes;
    if (c.Written.size() <= sizeof LegacyEfiVariable{}.Data) {
      Check(status == KIV_SUCCESS);
      CheckLegacyRecord(c, sent);
    } else {
      Check(status != KIV_SUCCESS && sent.empty());
    }
    return;
  }
  const auto file = machine.Files.find(c.EfivarfsPath());
  if (!c.Exists || c.FlagsFail) {
    // efivarfs makes no variables, and the file cannot be made writable:
    // the legacy interface, which this machine lacks, is the only way.
    Check(status != KIV_SUCCESS);
    Check(c.Exists == (file != machine.Files.end()));
    if (c.Exists) {
      Check(file->second.Bytes == c.Content);
    }
    return;
  }
  Check(status == KIV_SUCCESS);
  Check((file->second.Flags & kFsImmutableFlag) != 0);
  Check(Le(file->second.Bytes, 0, 4) == kWrittenAttributes);
  const ReadResult back = Read(c);
  Check(back.Status == KIV_SUCCESS && back.Data == c.Written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u8 mode = input.Byte();
  Case c;
  c.Kind = static_cast<Interface>(mode & 3);
  c.Exists = (mode & 4) != 0;
  c.FlagsFail = (mode & 8) != 0;
  c.Name = input.Text8();
  c.Name = c.Name.substr(0, kMaxNameLength).c_str();  // a name ends at its first zero
  const std::span<const u8> guid = input.Bytes(sizeof(EFI_GUID));
  memset(&c.Guid, 0, sizeof c.Guid);
  memcpy(&c.Guid, guid.data(), guid.size());
  const int8_t shift = static_cast<int8_t>(input.Byte());
  const std::span<const u8> content = input.Sized16();
  c.Content.assign(content.begin(), content.end());
  const long long reported = static_cast<long long>(c.Content.size()) + shift * 16;
  c.Reported = shift == 0 ? -1 : (reported < 0 ? 0 : reported);
  const std::span<const u8> written = input.Rest();
  c.Written.assign(written.begin(), written.end());

  const OsServiceTable services = FuzzOsServices();
  StartFuzzRun(&services);
  InstallHostOperations(&kFakeHostOperations);
  MakeMachine(c, mode);

  CheckRead(c);
  CheckWrite(c);
  Check(FakeOpenFiles() == 0);

  ResetEfiVariablesState();
  ResetFakeHost();
  InstallHostOperations(nullptr);
  EndFuzzRun();
  InstallOsServices(nullptr);
  return 0;
}
