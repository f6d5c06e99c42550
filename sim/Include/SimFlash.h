// The machine's SPI flash and the firmware's flash SMIs.
//
// flash.bin in the machine directory is the flash the block requests
// address: flash address A is its byte A, and its size is the ROM size. It
// behaves as NOR flash: an erase sets bytes to 0xFF, a write can only clear
// bits (new = old AND data), a read returns what is there; so a write without
// its erase shows up as a verify failure. A machine without flash.bin has a
// flash of no bytes, which refuses every range; a flash.bin that cannot be
// written fails every erase and write ("failed (host I/O)").
//
// rom-info.bin holds the bytes the firmware writes at the start of the
// request for SMI 0x25, rom-info-ex.bin those of the second call of a
// version-14 firmware (a request still Implemented 1 and Version 14). They
// are written as they stand, however broken; without the file the call is
// left unanswered.
//
// The files are opened and read once, when the machine opens: a test that
// replaces one opens the machine again. The flash's bytes are held in
// memory, read from flash.bin at the first request that needs them. In the
// Linux build each erase, write or firmware update goes through to flash.bin
// before its request is answered, so a program killed at any point leaves
// the flash a real part would hold; in the UEFI test build, and on a machine
// that holds its record (SimMachineOptions), the changes wait for
// SimFlashWriteBack (SimFlushMachine: the run's end, the machine's close). A
// test that changes flash.bin itself does so before the first flash request
// or with the machine closed.
#pragma once

#include <string>
#include <vector>

#include "FlashRecords.h"
#include "SimFirmware.h"

struct SimFlashRange {
  u64 Address;
  u64 Length;
};

// The settings of firmware.conf that the flash SMIs answer by.
struct SimFlashSettings {
  u8 EnableRefusal = 0;                  // the Status SMI 0x20 answers; 0 grants the enable
  std::vector<SimFlashRange> Protected;  // erase and write refused where they overlap
  bool FaultTolerant = false;            // the answer to the fault-tolerant support query
  // Polls of a backup answered "running" before it finishes; kEndlessBackup:
  // it never does.
  u32 FaultTolerantPolls = 4;
  // The block type the finished backup asks to rewrite; -1: none.
  int FaultTolerantReflash = -1;
};
inline constexpr u32 kEndlessBackup = 0xFFFFFFFF;

// Opens flash.bin and reads the ROM information answers of the machine at
// root. A file that cannot be opened counts as absent.
void SimFlashOpen(const std::string& root, const SimFlashSettings& settings);
// Writes the changes back first.
void SimFlashClose();
// Writes the pieces of the flash changed in memory and not yet in flash.bin
// (none, where each change goes through as it is made). Safe in a signal
// handler. A flash.bin that cannot be written then ends the program
// (SimCannotRecord), as it does when a change goes through.
void SimFlashWriteBack();

// A flash with a descriptor (the QZ profile, SimQz.h): flash.bin is the whole
// SPI image and the block requests address its BIOS region, which starts at
// base: flash address A is byte base + A, the ROM size what lies behind base.
// Base 0 (the default, set again at every open) is a flash of the BIOS region
// alone.
void SimFlashUseBiosRegion(u64 base);
// The firmware's own update of a region of flash.bin: the bytes at offset (of
// flash.bin) become data, whatever they held. False when the range lies
// outside the file or the host cannot read or write it.
bool SimFlashReplaceRegion(u64 offset, const u8* data, u64 length);
// The firmware's own erase and write of a range of what the block requests
// address (the BIOS region on a flash with a descriptor), as a Tallow
// package asks: the bytes become data. It needs the flash enabled (SMI 0x20
// granted and not disabled since), as the block requests do.
enum class SimFirmwareWrite : u8 { Written, NotEnabled, OutOfRange, HostIo };
SimFirmwareWrite SimFlashWriteByFirmware(u64 address, const u8* data, u64 length);
// The firmware's own read of a region of flash.bin. False when the range
// lies outside the file or the host cannot read it.
bool SimFlashReadRegion(u64 offset, u8* data, u64 length);
// The firmware's own update of the whole flash (a secure-flash runtime
// update): the bytes replace the flash's content (the BIOS region's, on a
// flash with a descriptor), whatever the flash enable or the protected
// ranges say, since the firmware writes it itself. Null when done, else why
// not: bytes of another size than the flash, or a flash.bin that cannot be
// read or written.
const char* SimFlashReplace(const u8* bytes, u64 length);

// The handlers, by SMI value: 0x20 enable, 0x24 disable, 0x21 read, 0x22
// erase, 0x23 write, 0x25 ROM information, 0x28 fault-tolerant control. The
// request is at the physical address in Ebx.
void SimServeFlashEnable(SimSmi& smi);
void SimServeFlashDisable(SimSmi& smi);
void SimServeFlashRead(SimSmi& smi);
void SimServeFlashErase(SimSmi& smi);
void SimServeFlashWrite(SimSmi& smi);
// The firmware's own read of what the block requests address (the BIOS
// region on a flash with a descriptor). False when flash.bin cannot be read.
bool SimFlashReadBios(std::vector<u8>* bytes);
// The firmware's block table: the rows of the ROM information answer (of
// the second answer for a version-14 firmware), as many as lie inside it.
std::vector<BlockInfo> SimFlashBlockRows();

void SimServeRomInfo(SimSmi& smi);
void SimServeFaultTolerant(SimSmi& smi);
