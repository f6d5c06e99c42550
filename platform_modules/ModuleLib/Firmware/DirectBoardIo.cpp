// The firmware builds' instance of the hardware seam: the accesses
// themselves. Addresses lie below 4 GiB, within reach of an IA-32 module.
#include <cstdint>

#include "BoardIo.h"

namespace {

template <typename Value>
volatile Value* At(uint64_t address) {
  return reinterpret_cast<volatile Value*>(static_cast<uintptr_t>(address));
}

uint8_t Read8(uint64_t address) { return *At<uint8_t>(address); }
uint16_t Read16(uint64_t address) { return *At<uint16_t>(address); }
uint32_t Read32(uint64_t address) { return *At<uint32_t>(address); }
void Write8(uint64_t address, uint8_t value) { *At<uint8_t>(address) = value; }

uint8_t In8(uint16_t port) {
  uint8_t value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void Out8(uint16_t port, uint8_t value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port)); }

void Cpuid(uint32_t leaf, uint32_t registers[4]) {
  __asm__ __volatile__("cpuid"
                       : "=a"(registers[0]), "=b"(registers[1]), "=c"(registers[2]), "=d"(registers[3])
                       : "a"(leaf), "c"(0));
}

constexpr BOARD_IO kDirectBoardIo = {Read8, Read16, Read32, Write8, In8, Out8, Cpuid};

}  // namespace

const BOARD_IO* BoardIo() { return &kDirectBoardIo; }
