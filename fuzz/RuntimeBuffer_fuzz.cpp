// The firmware's runtime buffer as the SMI data buffer: named by the UEFI
// variable "VarRtmh" (any content, through efivarfs or the legacy interface)
// or by the firmware's answer to SMI 0x7F, on an in-memory machine whose
// physical memory is mapped block by block.
//
// Input: a mode byte (bit 0: the legacy interface instead of efivarfs;
// bit 1: "VarRtmh" exists; bit 2: /dev/mem opens; bit 3: the firmware
// answers SMI 0x7F), the u8-sized variable data, and the u32 the firmware
// answers in Ebx. The machine has no "UEFI" table and its firmware leaves
// the secure buffer's two lock tries unanswered, so the runtime buffer's
// provider is the one asked.
//
// A buffer handed out lies below 4 GiB (the firmware hears 32 bits of its
// address), at the address its source named, within the size that source
// allows, and is mapped over its whole length; when the memory is released
// nothing stays mapped.
#include <string.h>

#include <string>
#include <vector>

#include "AcpiTables.h"
#include "EfiVariables.h"
#include "FakeHost.h"
#include "FuzzSupport.h"
#include "MachineBuilder.h"
#include "PhysicalMemory.h"
#include "SmiDataBuffer.h"
#include "PortIo.h"
#include "SmiBuffer.h"

namespace {

constexpr char kEfivarfs[] = "/sys/firmware/efi/efivars";
constexpr char kLegacy[] = "/sys/firmware/efi/vars";
constexpr char kDevMem[] = "/dev/mem";

u32 mSmiAnswer = 0;
bool mSmiRaised = false;

// The firmware: SMI 0x7F names its runtime buffer in Ebx.
void FirmwarePorts(u16, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  if (width == 1 && (frame->Eax & 0xFF) == kRuntimeBufferSmi) {
    frame->Ebx = mSmiAnswer;
    mSmiRaised = true;
  }
}

void MakeVariable(bool legacy, const std::vector<u8>& data) {
  const std::string name = EfiVariableFileName(kRuntimeBufferVariableName, kRuntimeBufferVariableGuid);
  if (legacy) {
    Fake().Directories.insert(std::string(kLegacy) + "/" + name);
    Fake().Files[std::string(kLegacy) + "/" + name + "/data"].Bytes = data;
  } else {
    Fake().Files[std::string(kEfivarfs) + "/" + name].Bytes = EfivarfsContent(0x06, data);
  }
}

u64 Le(const std::vector<u8>& bytes, size_t at) {
  u64 value = 0;
  for (size_t i = 0; i < 8; i++) {
    value |= static_cast<u64>(bytes[at + i]) << (8 * i);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u8 mode = input.Byte();
  const bool legacy = (mode & 1) != 0;
  const bool variable = (mode & 2) != 0;
  const bool devMem = (mode & 4) != 0;
  const bool firmwareAnswers = (mode & 8) != 0;
  const std::span<const u8> record = input.Sized8();
  const std::vector<u8> variableData(record.begin(), record.end());
  mSmiAnswer = input.U32();
  mSmiRaised = false;

  OsServiceTable services = FuzzOsServices();
  services.MapPhysicalMemory = MapPhysicalMemory;
  services.UnmapPhysicalMemory = UnmapPhysicalMemory;
  services.AllocPhysicalBuffer = AllocPhysicalBuffer;
  services.FreePhysicalBuffer = FreePhysicalBuffer;
  services.ReadAcpiTable = ReadAcpiTable;
  services.IoWrite8WithRegisters = IoWrite8WithRegisters;
  StartFuzzRun(&services);
  InstallHostOperations(&kFakeHostOperations);
  FakeMachine& machine = Fake();
  if (legacy) {
    machine.Directories.insert(kLegacy);
  } else {
    machine.Directories.insert(kEfivarfs);
    machine.FileSystemTypes[kEfivarfs] = kEfivarfsMagic;
  }
  if (variable) {
    MakeVariable(legacy, variableData);
  }
  if (devMem) {
    machine.Files[kDevMem] = {};
    machine.MappableDevices.insert(kDevMem);
  }
  if (firmwareAnswers) {
    machine.PortOut = FirmwarePorts;
    Check(SelectPortIoMethod());
  }

  // Where the buffer must come from: the variable when it holds the fields,
  // else the SMI's answer.
  const bool fromVariable = variable && variableData.size() >= kRuntimeBufferRecordSize;
  const u64 address = fromVariable ? Le(variableData, kRuntimeBufferAddressOffset) : (firmwareAnswers ? mSmiAnswer : 0);
  const u64 limit = fromVariable ? Le(variableData, kRuntimeBufferLimitOffset) : kRuntimeBufferDefaultLimit;

  if (SelectMemoryMethod() == KIV_SUCCESS && gpIntrBuf != nullptr) {
    Check(devMem && address != 0);
    Check(SmiBufferPhysical == address);
    Check(SmiBufferSize >= 2 * kSmiBufferSizeStep && SmiBufferSize <= kSmiBufferNominalSize &&
          SmiBufferSize % kSmiBufferSizeStep == 0 && SmiBufferSize <= limit);
    Check(SmiBufferPhysical <= kSmiAddressLimit && SmiBufferSize <= kSmiAddressLimit - SmiBufferPhysical);
    memset(gpIntrBuf, 0x5A, SmiBufferSize);  // the whole buffer is mapped
    Check(FakeLiveMappings() == 1);
    ReleasePlatformMemory();
  } else {
    Check(FakeLiveMappings() == 0);
  }
  Check(FakeLiveMappings() == 0);
  Check(!mSmiRaised || !fromVariable);  // a complete variable spares the SMI

  ResetPhysicalMemoryState();
  ResetPortIoState();
  ResetEfiVariablesState();
  ResetAcpiTableCache();
  Check(FakeOpenFiles() == 0);
  ResetFakeHost();
  InstallHostOperations(nullptr);
  EndFuzzRun();
  InstallOsServices(nullptr);
  return 0;
}
