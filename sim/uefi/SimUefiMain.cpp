// Entry of the UEFI test applications: the shipped application's run with
// the simulated firmware behind the port instructions. The machine is the
// test disk's directory \machine (made by mkmachine); its files are read
// when the run starts, its ACPI tables stand in for the firmware's and its
// memory is placed where it lies, and the flash, the trace and the pending
// capsule are written back when ExitProgram has returned to the entry (a
// reset request is only recorded, so the run goes on to that end).
#include <stdio.h>

#include "KivHookTables.h"
#include "SimAcpiUefi.h"
#include "SimFirmware.h"
#include "SimMachine.h"
#include "UefiPlatform.h"

namespace {

constexpr char kMachineDirectory[] = "fs0:\\machine";

// The port instructions the run uses: the SMI port's byte goes to the
// firmware simulator, every other access is traced and goes nowhere, as in
// the simulated Linux program.
template <typename Value>
void WriteToSimulator(u16 port, Value value, VARAZIDU_CPU_CONTEXT* frame) {
  constexpr u32 kValueMask = static_cast<Value>(~0u);
  frame->Eax = (frame->Eax & ~kValueMask) | value;
  SimPortOut(port, sizeof(Value), frame);
}

u32 ReadFromSimulator(u16 port, u8 width) { return SimPortIn(port, width); }

// The simulated processor's counter, as the Linux program's machine counts
// it: 1000 ticks on at every read.
constinit u64 mTimeStampCounter = 0;
u64 ReadSimulatedCounter() { return mTimeStampCounter += 1000; }

constexpr Uefi::PortOperations kSimulatedPorts = {
    .Write8WithRegs = WriteToSimulator<u8>,
    .Write16WithRegs = WriteToSimulator<u16>,
    .Write32WithRegs = WriteToSimulator<u32>,
    .Read = ReadFromSimulator,
    .ReadTimeStampCounter = ReadSimulatedCounter,
};

// The firmware's tables with the reset replaced: the simulated machine
// records a reboot or power-off request and the run goes on to its end, as
// the simulated Linux program's does, so that the machine's files are
// written before the test powers the guest off. The machine's ACPI tables
// replace the firmware's entries in the copy; the firmware's own table keeps
// them.
constinit const EFI_SYSTEM_TABLE* mFirmwareTable = nullptr;
constinit EFI_SYSTEM_TABLE mSystemTable = {};
constinit EFI_RUNTIME_SERVICES mRuntimeServices = {};

void EFIAPI RecordReset(EFI_RESET_TYPE type, EFI_STATUS, UINTN, void*) {
  SimTrace(type == EfiResetShutdown ? "power-off" : "reboot");
}

KivStatus RunOnMachine(int argc, char** argv) {
  if (!SimMachineOpen(kMachineDirectory)) {
    printf("simulated machine: %s must be a machine directory (made by mkmachine)\n", kMachineDirectory);
    return KIV_ERR_UNDEFINED;
  }
  SimPublishMachineAcpiTables(kMachineDirectory, *mFirmwareTable, &mSystemTable);
  InstallHookTables(&kKivHookTables);
  return KivMain(argc, argv);
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable) {
  mFirmwareTable = systemTable;
  mSystemTable = *systemTable;
  mRuntimeServices = *systemTable->RuntimeServices;
  mRuntimeServices.ResetSystem = RecordReset;
  mSystemTable.RuntimeServices = &mRuntimeServices;
  const EFI_STATUS status = Uefi::RunShellApplication(image, &mSystemTable, &kSimulatedPorts, RunOnMachine);
  SimMachineClose();
  return status;
}
