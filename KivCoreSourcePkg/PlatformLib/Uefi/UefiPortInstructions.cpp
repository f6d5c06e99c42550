// The processor's port instructions, for the shell application: UEFI gives
// the application the whole machine. Host tests install recording ports
// instead and never call these.
#include "UefiPlatform.h"

namespace Uefi {

namespace {

// The value goes out with the frame's registers loaded, so an SMI handler
// finds its arguments in them and leaves its answer there; Ebp is not
// passed. The five writes to port 0x80 give the device time before the next
// access.
template <typename Value>
void WriteWithRegs(u16 port, Value value, VARAZIDU_CPU_CONTEXT* frame) {
  constexpr u32 kValueMask = static_cast<Value>(~0u);
  u32 eax = (frame->Eax & ~kValueMask) | value;
  u32 ebx = frame->Ebx;
  u32 ecx = frame->Ecx;
  u32 edx = (frame->Edx & 0xFFFF0000u) | port;
  u32 esi = frame->Esi;
  u32 edi = frame->Edi;
  if constexpr (sizeof(Value) == 1) {
    __asm__ volatile("outb %b0, %w3" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi) : : "memory");
  } else if constexpr (sizeof(Value) == 2) {
    __asm__ volatile("outw %w0, %w3" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi) : : "memory");
  } else {
    __asm__ volatile("outl %k0, %w3" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi) : : "memory");
  }
  for (int delay = 0; delay < 5; delay++) {
    __asm__ volatile("outb %b0, $0x80" : : "a"(eax));
  }
  *frame = {.Edi = edi, .Esi = esi, .Ebp = frame->Ebp, .Ebx = ebx, .Edx = edx, .Ecx = ecx, .Eax = eax};
}

u32 PortRead(u16 port, u8 width) {
  if (width == 1) {
    u8 value;
    __asm__ volatile("inb %%dx, %%al" : "=a"(value) : "d"(port));
    return value;
  }
  if (width == 2) {
    u16 value;
    __asm__ volatile("inw %%dx, %%ax" : "=a"(value) : "d"(port));
    return value;
  }
  u32 value;
  __asm__ volatile("inl %%dx, %%eax" : "=a"(value) : "d"(port));
  return value;
}

}  // namespace

u64 ProcessorTimeStampCounter() { return __builtin_ia32_rdtsc(); }

constinit const PortOperations kProcessorPorts = {
    .Write8WithRegs = WriteWithRegs<u8>,
    .Write16WithRegs = WriteWithRegs<u16>,
    .Write32WithRegs = WriteWithRegs<u32>,
    .Read = PortRead,
    .ReadTimeStampCounter = ProcessorTimeStampCounter,
};

}  // namespace Uefi
