// Port I/O of the Linux programs: through the utility driver or directly
// with the port instructions, chosen once at start-up.
#pragma once

#include "OsServices.h"

struct PortIoTable {
  u32 (*In8)(u16 port);
  u32 (*In16)(u16 port);
  u32 (*In32)(u16 port);
  void (*Out8)(u16 port, u8 value);
  void (*Out16)(u16 port, u16 value);
  void (*Out32)(u16 port, u32 value);
  void (*Out8WithRegisters)(u16 port, u8 value, VARAZIDU_CPU_CONTEXT* frame);
  void (*Out16WithRegisters)(u16 port, u16 value, VARAZIDU_CPU_CONTEXT* frame);
  void (*Out32WithRegisters)(u16 port, u32 value, VARAZIDU_CPU_CONTEXT* frame);
  u32 (*Out8Ebx)(u16 port, u8 value, u32 ebx);
  u32 (*Out8EbxEcx)(u16 port, u8 value, u32 ebx, u32 ecx);
};

extern const PortIoTable DriverPortIo;
extern const PortIoTable DirectPortIo;

// The driver when it is open, else the port instructions once the I/O
// privilege level is raised. False, with the port services still refusing,
// when neither can be had.
bool SelectPortIoMethod();

// The port services; until a method is chosen reads give 0xFFFFFFFF and
// writes leave the port and the frame alone.
u32 IoRead8(u16 port);
u32 IoRead16(u16 port);
u32 IoRead32(u16 port);
void IoWrite16(u16 port, u32 value);
void IoWrite32(u16 port, u32 value);
void IoWrite16WithRegisters(u16 port, u16 value, VARAZIDU_CPU_CONTEXT* frame);
void IoWrite32WithRegisters(u16 port, u32 value, VARAZIDU_CPU_CONTEXT* frame);
// The secure SMM mailbox, when one is active, carries the frame around the
// port write.
void IoWrite8WithRegisters(u16 port, u8 value, VARAZIDU_CPU_CONTEXT* frame);
// The software SMI: a zero frame with the SMI data buffer's physical address
// (its low 32 bits) in Ebx.
void SmiWrite8(u16 port, u8 value);
u32 SmiWrite8Ebx(u16 port, u8 value, u32 ebx);
u32 SmiWrite8EbxEcx(u16 port, u8 value, u32 ebx, u32 ecx);

// True once a method was chosen.
bool IsPortIoSelected();
// Back to no method: tests only.
void ResetPortIoState();
