// The firmware builds' instance of the hardware seam: the accesses
// themselves. Addresses lie below 4 GiB, within reach of an IA-32 module.
#include "KivBase.h"

#include "BoardIo.h"

namespace {

template <typename Value>
volatile Value* At(u64 address) {
  return reinterpret_cast<volatile Value*>(static_cast<uintptr_t>(address));
}

u8 Read8(u64 address) { return *At<u8>(address); }
u16 Read16(u64 address) { return *At<u16>(address); }
u32 Read32(u64 address) { return *At<u32>(address); }
void Write8(u64 address, u8 value) { *At<u8>(address) = value; }

u8 In8(u16 port) {
  u8 value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void Out8(u16 port, u8 value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port)); }

void Cpuid(u32 leaf, u32 registers[4]) {
  __asm__ __volatile__("cpuid"
                       : "=a"(registers[0]), "=b"(registers[1]), "=c"(registers[2]), "=d"(registers[3])
                       : "a"(leaf), "c"(0));
}

constexpr BOARD_IO kDirectBoardIo = {Read8, Read16, Read32, Write8, In8, Out8, Cpuid};

}  // namespace

const BOARD_IO* BoardIo() { return &kDirectBoardIo; }
