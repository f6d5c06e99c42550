// Port I/O on Linux, through the utility driver or with the port
// instructions, chosen once at start-up.
#include "PortIo.h"

#include <string.h>

#include "DriverInterface.h"
#include "DriverManager.h"
#include "HostOperations.h"
#include "SmiDataBuffer.h"
#include "SmmBufferSecurity.h"
#include "StopSignals.h"

namespace {

constexpr u32 kNoPortValue = 0xFFFFFFFF;

VARAZIDU_CPU_CONTEXT PresetFrame(u16 port, u32 value) {
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ebx = static_cast<u32>(SmiBufferPhysical);
  frame.Edx = port;
  frame.Eax = value;
  return frame;
}

// The driver back end. Each slot takes the handle anew, so a driver opened
// after the method was chosen is still reached; without one, reads give
// 0xFFFFFFFF and writes leave the frame as it was. The driver's own answer
// to a command is not looked at: a refused command leaves the record as it
// was sent.

u32 DriverIn(u16 port, unsigned long command) {
  const int handle = GetDriverHandle();
  if (handle == -1) {
    return kNoPortValue;
  }
  VARAZIDU_PORTRW record = {};
  record.Port = port;
  (void)gHost->Ioctl(handle, command, &record);
  return record.CpuContext.Eax;
}

void DriverOutWithRegisters(u16 port, u32 value, VARAZIDU_CPU_CONTEXT* frame, unsigned long command) {
  const int handle = GetDriverHandle();
  if (handle == -1) {
    return;
  }
  VARAZIDU_PORTRW record = {};
  record.Value.ValueDword = value;
  record.Port = port;
  record.CpuContext = *frame;
  (void)gHost->Ioctl(handle, command, &record);
  *frame = record.CpuContext;
}

u32 DriverIn8(u16 port) { return DriverIn(port, CMD_IOREAD_BYTE); }
u32 DriverIn16(u16 port) { return DriverIn(port, CMD_IOREAD_WORD); }
u32 DriverIn32(u16 port) { return DriverIn(port, CMD_IOREAD_DWORD); }

void DriverOut8WithRegisters(u16 port, u8 value, VARAZIDU_CPU_CONTEXT* frame) {
  DriverOutWithRegisters(port, value, frame, CMD_IOWRITE_BYTE);
}
void DriverOut16WithRegisters(u16 port, u16 value, VARAZIDU_CPU_CONTEXT* frame) {
  DriverOutWithRegisters(port, value, frame, CMD_IOWRITE_WORD);
}
void DriverOut32WithRegisters(u16 port, u32 value, VARAZIDU_CPU_CONTEXT* frame) {
  DriverOutWithRegisters(port, value, frame, CMD_IOWRITE_DWORD);
}

// The direct back end: the port instructions of the host. The value
// replaces only the low bytes of the frame's Eax, as the instruction writes
// only those.

u32 DirectIn8(u16 port) { return gHost->PortIn(port, 1); }
u32 DirectIn16(u16 port) { return gHost->PortIn(port, 2); }
u32 DirectIn32(u16 port) { return gHost->PortIn(port, 4); }

void DirectOutWithRegisters(u16 port, u32 width, u32 value, VARAZIDU_CPU_CONTEXT* frame) {
  const u32 mask = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  frame->Eax = (frame->Eax & ~mask) | (value & mask);
  frame->Edx = port;
  gHost->PortOut(port, width, frame);
}

void DirectOut8WithRegisters(u16 port, u8 value, VARAZIDU_CPU_CONTEXT* frame) {
  DirectOutWithRegisters(port, 1, value, frame);
}
void DirectOut16WithRegisters(u16 port, u16 value, VARAZIDU_CPU_CONTEXT* frame) {
  DirectOutWithRegisters(port, 2, value, frame);
}
void DirectOut32WithRegisters(u16 port, u32 value, VARAZIDU_CPU_CONTEXT* frame) {
  DirectOutWithRegisters(port, 4, value, frame);
}

// The plain writes and the Ebx/Ecx writes are the same over both back ends
// and the SMI services: presets, then a write with registers.
template <typename T, void (*kOut)(u16, T, VARAZIDU_CPU_CONTEXT*)>
void OutPreset(u16 port, T value) {
  VARAZIDU_CPU_CONTEXT frame = PresetFrame(port, value);
  kOut(port, value, &frame);
}
template <void (*kOut)(u16, u8, VARAZIDU_CPU_CONTEXT*)>
u32 Out8EbxEcx(u16 port, u8 value, u32 ebx, u32 ecx) {
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ebx = ebx;
  frame.Ecx = ecx;
  kOut(port, value, &frame);
  return frame.Eax;
}
template <void (*kOut)(u16, u8, VARAZIDU_CPU_CONTEXT*)>
u32 Out8Ebx(u16 port, u8 value, u32 ebx) {
  return Out8EbxEcx<kOut>(port, value, ebx, 0);
}

// Before a method is chosen (or when none could be), nothing reaches a
// port: an SMI raised then finds its request unanswered.
u32 NoIn(u16) { return kNoPortValue; }
void NoOut8(u16, u8) {}
void NoOut16(u16, u16) {}
void NoOut32(u16, u32) {}
void NoOut8WithRegisters(u16, u8, VARAZIDU_CPU_CONTEXT*) {}
void NoOut16WithRegisters(u16, u16, VARAZIDU_CPU_CONTEXT*) {}
void NoOut32WithRegisters(u16, u32, VARAZIDU_CPU_CONTEXT*) {}
u32 NoOut8Ebx(u16, u8, u32) { return 0; }
u32 NoOut8EbxEcx(u16, u8, u32, u32) { return 0; }

constexpr PortIoTable kNoPortIo = {
    NoIn,
    NoIn,
    NoIn,
    NoOut8,
    NoOut16,
    NoOut32,
    NoOut8WithRegisters,
    NoOut16WithRegisters,
    NoOut32WithRegisters,
    NoOut8Ebx,
    NoOut8EbxEcx,
};

constinit PortIoTable ActivePortIo = kNoPortIo;
constinit bool mPortIoSelected = false;

}  // namespace

constinit const PortIoTable DriverPortIo = {
    DriverIn8,
    DriverIn16,
    DriverIn32,
    OutPreset<u8, DriverOut8WithRegisters>,
    OutPreset<u16, DriverOut16WithRegisters>,
    OutPreset<u32, DriverOut32WithRegisters>,
    DriverOut8WithRegisters,
    DriverOut16WithRegisters,
    DriverOut32WithRegisters,
    Out8Ebx<DriverOut8WithRegisters>,
    Out8EbxEcx<DriverOut8WithRegisters>,
};

constinit const PortIoTable DirectPortIo = {
    DirectIn8,
    DirectIn16,
    DirectIn32,
    OutPreset<u8, DirectOut8WithRegisters>,
    OutPreset<u16, DirectOut16WithRegisters>,
    OutPreset<u32, DirectOut32WithRegisters>,
    DirectOut8WithRegisters,
    DirectOut16WithRegisters,
    DirectOut32WithRegisters,
    Out8Ebx<DirectOut8WithRegisters>,
    Out8EbxEcx<DirectOut8WithRegisters>,
};

bool SelectPortIoMethod() {
  if (GetDriverHandle() != -1) {
    ActivePortIo = DriverPortIo;
  } else if (gHost->SetIoPrivilegeLevel(3) == 0) {
    ActivePortIo = DirectPortIo;
  } else {
    return false;
  }
  mPortIoSelected = true;
  return true;
}

u32 IoRead8(u16 port) { return ActivePortIo.In8(port); }
u32 IoRead16(u16 port) { return ActivePortIo.In16(port); }
u32 IoRead32(u16 port) { return ActivePortIo.In32(port); }
void IoWrite16(u16 port, u32 value) { ActivePortIo.Out16(port, static_cast<u16>(value)); }
void IoWrite32(u16 port, u32 value) { ActivePortIo.Out32(port, value); }

void IoWrite16WithRegisters(u16 port, u16 value, VARAZIDU_CPU_CONTEXT* frame) {
  ActivePortIo.Out16WithRegisters(port, value, frame);
}

void IoWrite32WithRegisters(u16 port, u32 value, VARAZIDU_CPU_CONTEXT* frame) {
  ActivePortIo.Out32WithRegisters(port, value, frame);
}

// Every SMI passes here (and the few plain byte writes that share its way):
// the safe point for a stop signal, unless the run's writes hold it. The
// SMI before this one has been answered and its answer taken in (a flash
// grant noted, so that the exit path hands it back), and this one is not
// sent yet.
void IoWrite8WithRegisters(u16 port, u8 value, VARAZIDU_CPU_CONTEXT* frame) {
  ActOnStopSignalUnlessHeld();
  PackSmmCommunicate(frame, value);
  ActivePortIo.Out8WithRegisters(port, value, frame);
  UnpackSmmCommunicate(frame);
}

// The frame carries 32 bits: the upper half of the address is not passed.
void SmiWrite8(u16 port, u8 value) {
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ebx = static_cast<u32>(SmiBufferPhysical);
  IoWrite8WithRegisters(port, value, &frame);
}

u32 SmiWrite8Ebx(u16 port, u8 value, u32 ebx) { return SmiWrite8EbxEcx(port, value, ebx, 0); }

u32 SmiWrite8EbxEcx(u16 port, u8 value, u32 ebx, u32 ecx) {
  return Out8EbxEcx<IoWrite8WithRegisters>(port, value, ebx, ecx);
}

bool IsPortIoSelected() { return mPortIoSelected; }

void ResetPortIoState() {
  ActivePortIo = kNoPortIo;
  mPortIoSelected = false;
}
