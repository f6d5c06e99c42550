// Writes the first corpus of the fuzz targets that take structured input:
// fuzz_seeds <directory> makes <directory>/<Target>.seeds/<seed> for each.
// Every seed follows the input layout written at the top of its target and
// uses the fixture builders for what the firmware and the machine would
// hold, so the fuzzer starts from inputs that reach deep.
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "CapsuleImageBuilder.h"
#include "CapsuleVolume.h"
#include "ContainerWriter.h"
#include "FuzzBlockTable.h"
#include "FmpPayloadApply.h"
#include "FuzzInput.h"
#include "MachineBuilder.h"
#include "PeBuilder.h"
#include "RomImageBuilder.h"
#include "RomRecords.h"
#include "SignatureBytes.h"
#include "TallowImageBuilder.h"
#include "TallowMachine.h"
#include "UefiFmp.h"
#include "../tests/rom/RomImageBytes.h"

namespace {

std::string mDirectory;

void Write(const std::string& target, const std::string& name, const std::vector<u8>& bytes) {
  const std::string folder = mDirectory + "/" + target + ".seeds";
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  Check(file != nullptr && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && fclose(file) == 0);
}

void Write(const std::string& target, const std::string& name, const FuzzSeed& seed) {
  Write(target, name, seed.Data());
}

std::vector<u8> Text(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<u8> Guid(const EFI_GUID& guid) {
  const u8* bytes = reinterpret_cast<const u8*>(&guid);
  return {bytes, bytes + sizeof guid};
}

// Flag byte (bit 0 Tallow, bit 1 ".cap" names files), newline-separated words.
void ArgumentRules() {
  const struct {
    const char* Name;
    u8 Flags;
    const char* Words;
  } seeds[] = {
      {"file-quiet-jbc", 2, "/mnt/usb/bios.cap\n/q\n/jbc"},
      {"oem-key-with-table", 0, "/a:key.bin\n/cmd:{OAID:ABCDEF:12345678}"},
      {"delete-key", 0, "/oad"},
      {"logo-block", 2, "/boot/x.cap\n/K1"},
      {"tallow-block", 3, "/boot/x.cap\n/k2"},
      {"refused-after-file", 2, "rom.cap\n/p"},
      {"guid-and-numbers", 0, "0123456789ABCDEFfedcba9876543210\n12345678\nDEADbeef"},
      {"no-words", 0, ""},
  };
  for (const auto& seed : seeds) {
    Write("ArgumentRules_fuzz", seed.Name, FuzzSeed().Byte(seed.Flags).Text(seed.Words));
  }
}

struct DisRow {
  u8 Enable;
  u8 Flags;
  const char* Name;
};

// Flags, words, "@CMD", "@VER", "@ROM", then "@DIS" (stated count, rows).
FuzzSeed Configuration(u8 flags, const std::string& words, const std::string& cmd, const std::string& version,
                       size_t romSize, u16 stated, const std::vector<DisRow>& rows) {
  FuzzSeed seed;
  seed.Byte(flags).Text8(words).Sized16(Text(cmd)).Sized16(Text(version));
  seed.Sized8(std::vector<u8>(romSize, 0x5A));
  seed.U16(stated).Byte(static_cast<u8>(rows.size()));
  for (const DisRow& row : rows) {
    seed.Byte(row.Enable).Byte(row.Flags).Text8(row.Name);
  }
  return seed;
}

void EmbeddedConfig() {
  constexpr u8 kTallow = 1, kItem = 2, kRom = 4, kCmd = 8, kDis = 16, kVer = 32;
  Write("EmbeddedConfig_fuzz", "file-in-front", Configuration(kCmd, "/q\n/jbc", "bios.cap /b", "", 0, 0, {}));
  Write("EmbeddedConfig_fuzz", "file-typed", Configuration(kCmd, "x.cap", "bios.cap /b", "", 0, 0, {}));
  Write("EmbeddedConfig_fuzz", "two-blanks", Configuration(kCmd, "/q", "a  /b", "", 0, 0, {}));
  Write("EmbeddedConfig_fuzz", "built-in-image",
        Configuration(kItem | kRom | kCmd | kVer, "/q", "/p /b", "Manufacture 5.13", 64, 0, {}));
  Write("EmbeddedConfig_fuzz", "built-in-image-tallow",
        Configuration(kTallow | kItem | kRom | kCmd, "/q\n/jbc\n/x\n/y\n/z", "/capsule", "", 16, 0, {}));
  Write("EmbeddedConfig_fuzz", "disabled-rows",
        Configuration(kDis, "", "", "", 0, 3, {{0, 0, "k"}, {1, 0, "Q"}, {1, 2, "programall"}}));
  Write("EmbeddedConfig_fuzz", "command-too-long", Configuration(kCmd, "/q", std::string(300, 'w'), "", 0, 0, {}));
}

// Mode byte (bit 0: the kernel's layout), then the file or the devices.
void DriverMajor() {
  Write(
      "DriverMajor_fuzz", "loaded",
      FuzzSeed().Byte(0).Text("Character devices:\n  1 mem\n  4 /dev/vc/0\n240 varazidu\n\nBlock devices:\n  8 sd\n"));
  Write("DriverMajor_fuzz", "block-only",
        FuzzSeed().Byte(0).Text("Character devices:\n  1 mem\n\nBlock devices:\n241 varazidu\n"));
  Write("DriverMajor_fuzz", "not-loaded", FuzzSeed().Byte(0).Text("Character devices:\n  1 mem\n"));
  FuzzSeed devices;
  devices.Byte(1);
  devices.Byte(0).U16(1).Text8("mem");
  devices.Byte(1).U16(8).Text8("sd");
  devices.Byte(2).U16(0);
  devices.Byte(2).U16(250);
  Write("DriverMajor_fuzz", "kernel-layout", devices);
}

// Flag byte (bit 0: the FADT exists), u32 buffer size, the FADT.
void AcpiTable() {
  Write("AcpiTable_fuzz", "fadt-b2", FuzzSeed().Byte(1).U32(276).Bytes(BuildFadt(0xB2)));
  Write("AcpiTable_fuzz", "fadt-other-port", FuzzSeed().Byte(1).U32(1024).Bytes(BuildFadt(0x1234)));
  const Bytes fadt = BuildFadt(0x00B0);
  Write("AcpiTable_fuzz", "fadt-cut", FuzzSeed().Byte(1).U32(40).Bytes({fadt.data(), 50}));
  Bytes body(1000, 0);
  body[48 - 36] = 0x34;
  body[49 - 36] = 0x12;
  Write("AcpiTable_fuzz", "fadt-longer-than-cache",
        FuzzSeed().Byte(1).U32(2000).Bytes(BuildAcpiTable("FACP", 6, body)));
  Write("AcpiTable_fuzz", "header-only", FuzzSeed().Byte(1).U32(36).Bytes(BuildAcpiTable("FACP", 6, {})));
  Write("AcpiTable_fuzz", "missing", FuzzSeed().Byte(0).U32(0));
}

// Mode, name, GUID, size shift, content, data to write.
void EfiVariables() {
  const auto seed = [](u8 mode, const std::string& name, const EFI_GUID& guid, u8 shift, const Bytes& content,
                       const Bytes& written) {
    return FuzzSeed().Byte(mode).Text8(name).Bytes(Guid(guid)).Byte(shift).Sized16(content).Bytes(written);
  };
  const Bytes record = BuildRuntimeBufferRecord(0x7A000000, 0x20000);
  Write("EfiVariables_fuzz", "efivarfs-secure-boot",
        seed(4, "SecureBoot", kGlobalVariableGuid, 0, EfivarfsContent(6, {1}), {0}));
  Write("EfiVariables_fuzz", "efivarfs-immutable",
        seed(4 | 16, "VarRtmh", kRuntimeBufferGuid, 0, EfivarfsContent(6, record), record));
  Write("EfiVariables_fuzz", "efivarfs-short", seed(4, "Short", kRuntimeBufferGuid, 0, {7, 0, 0}, {1, 2}));
  Write("EfiVariables_fuzz", "legacy-page-sized", seed(2 | 4, "VarRtmh", kRuntimeBufferGuid, 0x10, record, record));
  Write("EfiVariables_fuzz", "legacy-new", seed(1, "Test", kGlobalVariableGuid, 0, {}, Bytes(1024, 0xEE)));
  Write("EfiVariables_fuzz", "none", seed(3 | 4, "SecureBoot", kGlobalVariableGuid, 0, {}, {}));
}

// Mode (bit 0 legacy, bit 1 the variable, bit 2 /dev/mem, bit 3 the SMI
// answers), the variable's data, the SMI's answer.
void RuntimeBuffer() {
  const auto seed = [](u8 mode, const Bytes& data, u32 answer) {
    return FuzzSeed().Byte(mode).Sized8(data).U32(answer);
  };
  Write("RuntimeBuffer_fuzz", "efivarfs", seed(2 | 4, BuildRuntimeBufferRecord(0x7A000000, 0x20000), 0));
  Write("RuntimeBuffer_fuzz", "legacy", seed(1 | 2 | 4, BuildRuntimeBufferRecord(0x7A000800, 0x11000), 0));
  Write("RuntimeBuffer_fuzz", "smi-answer", seed(4 | 8, {}, 0x7B000000));
  Write("RuntimeBuffer_fuzz", "short-variable", seed(2 | 4 | 8, Bytes(16, 0x11), 0x7B000000));
  Write("RuntimeBuffer_fuzz", "below-4g-edge", seed(2 | 4, BuildRuntimeBufferRecord(0xFFFEF000, 0x11000), 0));
  Write("RuntimeBuffer_fuzz", "small-limit", seed(2 | 4, BuildRuntimeBufferRecord(0x7A000000, 0x3000), 0));
}

struct Patch {
  u32 Offset;
  u32 Size;
  u8 Flags;  // bit 0 FFS, bit 1 placement, bit 2 one section
  u8 Fill;
};

// Rows of the old flash contents each filled as its byte says: 0 blank
// 0xFF, 1 blank 0x00, else a pattern.
FuzzSeed Patches(const std::vector<FuzzSeedBlock>& rows, const Bytes& fills, const std::vector<Patch>& patches,
                 const Bytes& script) {
  FuzzSeed seed;
  WriteBlockTable(seed, kFlashPatchesBlocks, rows).Bytes(fills);
  seed.Byte(static_cast<u8>(patches.size()));
  for (const Patch& patch : patches) {
    seed.U32(patch.Offset).U32(patch.Size).Byte(patch.Flags).Byte(patch.Fill);
  }
  return seed.Bytes(script);
}

void FlashPatches() {
  // Four blocks of 16 KiB: NVRAM blank, main, main blank 0x00, boot block.
  const std::vector<FuzzSeedBlock> rows = {{4, 2}, {4, 1}, {4, 1}, {4, 0}};
  const Bytes fills = {0, 7, 1, 9};
  Write("FlashPatches_fuzz", "aligned", Patches(rows, fills, {{0x4000, 0x4000, 2, 0x21}}, {}));
  Write("FlashPatches_fuzz", "ffs-over-blank", Patches(rows, fills, {{0x100, 0x200, 1 | 2 | 4, 0x42}}, {}));
  Write("FlashPatches_fuzz", "over-zeros", Patches(rows, fills, {{0x8100, 0x80, 2, 0x63}}, {}));
  Write("FlashPatches_fuzz", "unaligned-refused", Patches(rows, fills, {{0x4100, 0x100, 2, 0x13}}, {}));
  Write("FlashPatches_fuzz", "unchecked-and-faults",
        Patches(rows, fills, {{0x5000, 0x1800, 0, 0x77}, {0xC000, 0x4000, 2, 0x55}}, {1, 2, 3, 0, 0, 3}));
}

struct Hole {
  u32 Offset;
  u32 Size;
  u8 Name;  // 0 and 1 ROM-hole names, 2 and 3 the SLP names
  u8 Attributes;
  u32 FileOffset;
};

FuzzSeed Holes(u8 operation, const std::vector<Hole>& holes, u16 chosen, u8 index, const Bytes& body,
               const Bytes& script) {
  // Four blocks of 16 KiB: NVRAM blank, main, main blank 0x00, boot block.
  const std::vector<FuzzSeedBlock> rows = {{4, 2}, {4, 1}, {4, 1}, {4, 0}};
  FuzzSeed seed;
  WriteBlockTable(seed, kFlashPatchesBlocks, rows).Bytes(Bytes{0, 7, 1, 9});
  seed.Byte(operation).Byte(static_cast<u8>(holes.size()));
  for (const Hole& hole : holes) {
    seed.U32(hole.Offset).U32(hole.Size).Byte(hole.Name).Byte(hole.Attributes).U32(hole.FileOffset).Byte(1);
  }
  return seed.U16(chosen).Byte(index).Sized16(body).Bytes(script);
}

void RomHoleBody() {
  const std::vector<Hole> holes = {
      {0x5000, 0x800, 0, 0, 0x5000}, {0x9000, 0x400, 2, 0x40, 0x9800}, {0xC000, 0x4000, 1, 0, 0xC000}};
  const Bytes body(0x40, 0x3C);
  Write("RomHoleBody_fuzz", "by-name", Holes(0, holes, 0, 0, body, {}));
  Write("RomHoleBody_fuzz", "slp-by-name-secure", Holes(4, holes, 0, 1, body, {}));
  Write("RomHoleBody_fuzz", "numbered-body", Holes(1, holes, 5, 0, body, {0, 0, 3, 0, 1}));
  Write("RomHoleBody_fuzz", "numbered-body-secure", Holes(1 | 4, holes, 4, 0, body, {}));
  Write("RomHoleBody_fuzz", "from-file", Holes(2, holes, 7, 0, {}, {2, 0, 0, 3}));
  Write("RomHoleBody_fuzz", "from-file-to-file-offsets", Holes(2 | 16, holes, 3, 0, {}, {}));
  Write("RomHoleBody_fuzz", "from-file-secure", Holes(2 | 4 | 8, holes, 7, 0, {}, {}));
}

// Grant, block unit, then operations with the firmware's answers where
// their SMIs fall (status, what, and what "what" asks for).
void FlashRequests() {
  constexpr u8 kWriteBlock = 1, kReadBlock = 2, kVerifyBlock = 3, kReadRetry = 6, kFaultTolerant = 8, kEnable = 9,
               kDisable = 10;
  FuzzSeed seed;
  seed.Byte(15).U16(0x1000);
  seed.Byte(kEnable).Byte(0).Byte(0);
  seed.Byte(kReadBlock).U32(0x1000).U32(0x100).Byte(1).Byte(0).Byte(1).Byte(0x33);
  seed.Byte(kWriteBlock).U32(0x2000).U32(0x100).Byte(2).Byte(0).Byte(0);
  seed.Byte(kVerifyBlock).U32(0x2000).U32(0x100).Byte(2).Byte(0).Byte(0);
  seed.Byte(kReadRetry)
      .U32(0x3000)
      .U32(0x2000)
      .Byte(3)
      .Byte(0xFF)
      .Byte(0)
      .Byte(0)
      .Byte(1)
      .Byte(0x10)
      .Byte(0)
      .Byte(1)
      .Byte(0x20);
  seed.Byte(kFaultTolerant).U32(3).Byte(0).Byte(4).Bytes(std::vector<u8>{3, 0, 0, 0, 50, 0}).Byte(0).Byte(0);
  seed.Byte(kDisable).Byte(0).Byte(0);
  Write("FlashRequests_fuzz", "session", seed);
  Write("FlashRequests_fuzz", "small-buffer",
        FuzzSeed().Byte(0).U16(0x3000).Byte(kReadRetry).U32(0).U32(0x4000).Byte(0).Byte(0).Byte(0));
}

// Four rows of 8 KiB (NVRAM, main, main, boot block), the second the backup
// block; then the answers to the fault-tolerant requests in their order.
void FaultTolerant() {
  const auto answer = [](FuzzSeed& seed, u32 function, u8 progress, u8 type) {
    seed.Byte(1).U32(function).Byte(progress).Byte(type);
  };
  const auto table = [] {
    FuzzSeed seed;
    WriteBlockTable(seed, kFaultTolerantBlocks, {{2, 2}, {2, 1}, {2, 1}, {2, 0}});
    return seed.Byte(1);  // the second is the backup block
  };
  FuzzSeed reflash = table();
  answer(reflash, 1, 0, 0);  // supported
  answer(reflash, 3, 0, 0);  // started
  answer(reflash, 3, 40, 0);
  answer(reflash, 3, 80, 0);
  answer(reflash, 4, 255, 126);  // finished: rewrite the backup block
  answer(reflash, 0, 0, 0);
  answer(reflash, 0, 0, 0);
  Write("FaultTolerant_fuzz", "reflash", reflash);
  FuzzSeed unanswered = table();
  answer(unanswered, 1, 0, 0);
  answer(unanswered, 3, 0, 0);
  answer(unanswered, 3, 50, 0);
  unanswered.Byte(0);  // a poll left unanswered
  Write("FaultTolerant_fuzz", "unanswered-poll", unanswered);
  FuzzSeed notStarted = table();
  answer(notStarted, 1, 0, 0);
  answer(notStarted, 4, 0, 1);  // not started; the main blocks named
  answer(notStarted, 0, 0, 0);
  answer(notStarted, 0, 0, 0);
  Write("FaultTolerant_fuzz", "not-started", notStarted);
}

// Grant, then operations with the firmware's answers where their SMIs fall
// (status, version, reply, Size, what, and what "what" asks for).
void KovuChannel() {
  constexpr u8 kQuery = 0, kSendString = 2, kStartFlash = 4, kAfterFlash = 5, kClose = 6;
  auto answer = [](FuzzSeed& seed, u16 status, u16 reply) {
    seed.U16(status).U16(0x200).U16(reply).U16(0x200).Byte(0);
  };
  FuzzSeed seed;
  seed.Byte(15).Byte(kSendString).Sized16(Text("hello"));
  answer(seed, 1, 0);
  answer(seed, 1, 1);
  seed.Byte(kStartFlash);
  seed.U16(0x11).U16(0x200).U16(4).U16(0x200).Byte(2).Text8("Battery too low");
  seed.Byte(kAfterFlash);
  answer(seed, 1, 1);
  seed.Byte(kClose);
  answer(seed, 1, 1);
  seed.Byte(kQuery).U16(0x19).U16(0).U16(0).U16(0x200).Byte(2).Text8("KOVU disabled");
  Write("KovuChannel_fuzz", "session", seed);
}
// The table, then the firmware's action for each SMI: bit 0 the 80 bytes it
// leaves in the mailbox, bit 1 the Ecx and Esi it answers.
void SmmMailbox() {
  Bytes locked(sizeof(SecureSmmMailbox), 0);
  locked[offsetof(SecureSmmMailbox, BufferAddress) + 2] = 0x01;
  locked[offsetof(SecureSmmMailbox, BufferAddress) + 3] = 0x7C;
  for (u16 revision : {u16{1}, u16{2}}) {
    MailboxProfile profile;
    profile.Revision = revision;
    FuzzSeed seed;
    seed.Sized16(BuildMailboxTable(profile));
    seed.Byte(1 | 2).Bytes(locked).U32(0).U32(static_cast<u32>(kDefaultMailboxAddress));  // the lock
    seed.Byte(1).Bytes(locked).Byte(1).Bytes(locked).Byte(0);                             // two requests, the release
    Write("SmmMailbox_fuzz", "revision-" + std::to_string(revision), seed);
  }
  FuzzSeed registers;
  registers.Sized16({}).Byte(2).U32(0).U32(static_cast<u32>(kDefaultMailboxAddress));
  Write("SmmMailbox_fuzz", "registers", registers);
  FuzzSeed refused;
  refused.Sized16(BuildMailboxTable(MailboxProfile{})).Byte(0).Byte(0);
  Write("SmmMailbox_fuzz", "refused", refused);
}

// Images of a few volumes with holes, SLP holes and firmware-id files; the
// "$FID" target's input starts with the boot block's start.
void RomImages() {
  TestImage image(0x8000);
  image.PlaceVolume(0x40, kTestFs2Guid,
                    {{kTestFileGuid, 0x100},
                     {{0x05CA01FC, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}}, 0x1234},
                     {kTestSlpGuids[0], 0x40},
                     {kTestOaNotifyGuid, 0x30}});
  image.PlaceVolume(0x2000, kTestFs3Guid,
                    {{{0x05CA01FD, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}}, 0x40},
                     {kTestSlpGuids[1], 0x40}});
  image.PlaceFidFile(0x3000, "SEEDID01", 0x11);
  Write("RomVolumes_fuzz", "volumes", image.Bytes);
  // One volume with holes whose end is the image's: the walk and the
  // locator meet the image's end together.
  TestImage last(0x200);
  last.PlaceVolume(0x40, kTestFs2Guid,
                   {{{0x05CA01FE, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}}, 0x40},
                    {kTestSlpGuids[0], 0x40}});
  last.Resize(last.Volumes[0].Offset + last.Volumes[0].Length);
  Write("RomVolumes_fuzz", "volume-at-the-end", last.Bytes);
  image.PlaceFidFile(0x7000, "SEEDID02", 0x22);
  FuzzSeed fid;
  fid.U32(0x6000).Bytes(image.Bytes);
  Write("RomFid_fuzz", "two-ids", fid);

  // The builder's boot-block volume, with the firmware-id file and its
  // record of StructVersion 4 and an OEM key.
  RomBuildOptions options;
  options.Rows = RomShapeRows(RomShape{}, 64 * 1024);
  options.OemKey = "SEED-KEY";
  RomImage built;
  std::string error;
  Check(BuildRomImage(options, &built, &error));
  for (const RomVolumePlace& volume : built.Volumes) {
    if (strcmp(volume.Role, "boot") == 0) {
      const std::vector<u8> boot(built.Data.begin() + volume.Offset,
                                 built.Data.begin() + volume.Offset + volume.Length);
      Write("RomVolumes_fuzz", "built-boot-volume", boot);
      Write("RomFid_fuzz", "built-boot-volume", FuzzSeed().U32(0).Bytes(boot));
      Write("RomSigned_fuzz", "built-boot-volume", boot);
    }
  }

  // The signed header: the builder's signed image, cut behind its header
  // and a part of the NVRAM volume.
  RomBuildOptions signedOptions = options;
  signedOptions.SignedHeader = true;
  RomImage signedImage;
  Check(BuildRomImage(signedOptions, &signedImage, &error));
  const u32 signedCut = signedImage.SignedHeaderSize + 0x1000;
  Write("RomSigned_fuzz", "signed-head",
        std::vector<u8>(signedImage.Data.begin(), signedImage.Data.begin() + signedCut));

  // The split, on images of a few KiB: a whole flash (the descriptor's
  // region with its signature, then a BIOS region with a firmware-id record
  // near its end, where the backward search looks first), a BIOS region
  // followed by a recovery volume, and a plain BIOS region. No answers
  // follow: the firmware's are the fuzzer's to find.
  constexpr u32 kDescriptorRegion = 0x1000;
  std::vector<u8> whole(kDescriptorRegion, 0xFF);
  const u8 descriptorSignature[] = {0x5A, 0xA5, 0xF0, 0x0F};
  memcpy(whole.data() + 16, descriptorSignature, sizeof descriptorSignature);
  TestImage bios(0x2000);
  bios.PlaceVolume(0x40, kTestFs2Guid, {{kTestFileGuid, 0x200}});
  bios.PlaceFidFile(0x1800, "SEEDID01", 0x11);
  whole.insert(whole.end(), bios.Bytes.begin(), bios.Bytes.end());
  TestImage recovery(0x800);
  recovery.PlaceVolume(0, kTestFs2Guid, {{kRecoveryVolumeGuid, 0x100}});
  std::vector<u8> withRecovery = bios.Bytes;
  withRecovery.insert(withRecovery.end(), recovery.Bytes.begin(), recovery.Bytes.end());
  for (const auto& [name, split] :
       {std::pair{"whole-flash", whole}, std::pair{"recovery", withRecovery}, std::pair{"bios-only", bios.Bytes}}) {
    const u32 length = static_cast<u32>(split.size());
    Write("RomSplit_fuzz", name, FuzzSeed().U32(length).Byte(0x0F).U32(length).Bytes(split));
  }
}

constexpr u32 kFidImageRow = 0x1000;
constexpr u8 kFidImageTypes[] = {2, 0x80, 0x81, 0x80, 1, 1, 1, 0};

// Eight rows of 4 KiB (kFidImageTypes): a volume with three holes from
// firstHole on and both SLP holes at holeAt, and the firmware-id file in the
// boot block's row, its record's key field holding key.
Bytes FidImage(u32 firstHole, u32 holeAt, const std::string& key) {
  constexpr u32 kRow = kFidImageRow;
  TestImage bytes(kRow * sizeof kFidImageTypes);
  std::vector<TestFile> files;
  for (u32 n = firstHole; n < firstHole + 3; n++) {
    files.push_back({{0x05CA01FC + n, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}}, 0x80});
  }
  files.push_back({kTestSlpGuids[0], 0x60});
  files.push_back({kTestSlpGuids[1], 0x60});
  bytes.PlaceVolume(holeAt, kTestFs2Guid, files);
  // The firmware-id file in the boot block's row, its record's key at 71.
  const u32 fid = kRow * 7 + 0x100;
  bytes.PlaceFidFile(fid, "SEEDID01", 0x11);
  const u32 length = static_cast<u32>(key.size());
  bytes.Put(fid + kTestFidRecordOffset + 67, &length, sizeof length);
  bytes.Put(fid + kTestFidRecordOffset + 71, key.data(), key.size());
  const u8 fileSize[3] = {0x00, 0x02, 0x00};
  bytes.Put(fid + 20, fileSize, sizeof fileSize);
  return bytes.Bytes;
}

// The region preparation: eight rows of 4 KiB (boot, main, NVRAM and
// non-critical runs of two types, one of them split), a system image with
// holes, both SLP holes and a "$FID" record with a key, and a file of the
// same design whose holes sit elsewhere and whose key field is longer (and
// once shorter).
void RegionPrepare() {
  constexpr u32 kRow = kFidImageRow;
  const auto seed = [&](const std::vector<u8>& system, const std::vector<u8>& file) {
    std::vector<FuzzSeedBlock> rows;
    for (const u8 type : kFidImageTypes) {
      rows.push_back({2, type});  // 4 KiB rows in 2 KiB steps
    }
    FuzzSeed bytes;
    WriteBlockTable(bytes, kRegionPrepareBlocks, rows);
    bytes.U16(0x0002).Bytes(system).U32(static_cast<u32>(file.size())).Bytes(file);
    return bytes;
  };
  const std::vector<u8> system = FidImage(0, kRow * 4 + 0x40, "SYSKEY");
  Write("RegionPrepare_fuzz", "holes-moved", seed(system, FidImage(1, kRow * 5 + 0x80, "FILEKEY1")));
  Write("RegionPrepare_fuzz", "key-field-shorter", seed(system, FidImage(0, kRow * 4 + 0x40, "KEY")));
}

// Eight rows of 4 KiB (kFidImageTypes) whose boot-block row holds a volume
// with the firmware-id file, its record's key field holding "SYSKEY" and its
// checksums valid (the data sum kept in State under the checksum
// attribute), so that the checksum walk holds before the key is patched.
Bytes FidVolumeImage() {
  constexpr u32 kVolume = kFidImageRow * 7;
  constexpr u32 kFileSize = 0x200;
  TestImage bytes(kFidImageRow * sizeof kFidImageTypes);
  bytes.PlaceVolume(kVolume, kTestFs2Guid, {{kTestFidFileGuid, kFileSize}});
  const u32 file = kVolume + kTestHeaderLength;
  bytes.PlaceFidFile(file, "SEEDID01", 0x11);
  const std::string key = "SYSKEY";
  const u32 length = static_cast<u32>(key.size());
  bytes.Put(file + kTestFidRecordOffset + 67, &length, sizeof length);
  bytes.Put(file + kTestFidRecordOffset + 71, key.data(), key.size());
  u8* header = bytes.Bytes.data() + file;
  header[offsetof(RomFileHeader, HeaderChecksum)] = 0;
  header[offsetof(RomFileHeader, FileChecksum)] = 0;
  header[offsetof(RomFileHeader, Attributes)] = kFfsAttributeChecksum;
  header[offsetof(RomFileHeader, State)] = 0;
  u8 sum = 0;
  for (u32 i = 0; i < sizeof(RomFileHeader); i++) {
    sum = static_cast<u8>(sum + header[i]);
  }
  header[offsetof(RomFileHeader, HeaderChecksum)] = static_cast<u8>(-sum);
  // The file's bytes but State sum to zero, so that their sum is State.
  sum = 0;
  for (u32 i = 0; i < kFileSize; i++) {
    sum = static_cast<u8>(sum + header[i]);
  }
  header[offsetof(RomFileHeader, FileChecksum)] = static_cast<u8>(-sum);
  header[offsetof(RomFileHeader, State)] = 0xF8;
  return bytes.Bytes;
}

// That flash, and the region preparation's, with a new key of the field's
// length and with a shorter one.
void OaKeyArea() {
  std::vector<FuzzSeedBlock> rows;
  for (const u8 type : kFidImageTypes) {
    rows.push_back({1, type});
  }
  const std::pair<const char*, Bytes> flashes[] = {{"volume", FidVolumeImage()},
                                                   {"bare-file", FidImage(0, kFidImageRow * 4 + 0x40, "SYSKEY")}};
  for (const auto& [flashName, flash] : flashes) {
    for (const auto& [keyName, key] : {std::pair{"new-key", "NEWKEY"}, std::pair{"short-key", "K"}}) {
      FuzzSeed seed;
      WriteBlockTable(seed, kOaKeyBlocks, rows, true);
      Write("OaKeyArea_fuzz", std::string(flashName) + "-" + keyName, seed.Bytes(flash).Sized16(Text(key)));
    }
  }
}

// Four rows of 8 KiB (NVRAM, EC, main, boot block), the version fields of
// the ROM information naming the EC header's CoreVersion byte, a flash whose
// EC image has version 0x41 and a file whose EC image has 0x42; with the
// E0000h segment empty, holding a "$ECB" block that names the same place,
// or one that asks for no comparison; once with a file whose EC checksum
// is wrong.
void EcUpdate() {
  constexpr u32 kRow = 0x2000;
  constexpr u32 kEcAt = kRow;
  const auto image = [](u8 version, bool goodSum) {
    Bytes bytes(4 * kRow, 0x5A);
    u8* ec = bytes.data() + kEcAt;
    for (u32 i = 0; i < kRow; i++) {
      ec[i] = static_cast<u8>(i * 13 + version);
    }
    RomEcImageHeader header = {};
    memcpy(header.Signature, "$ZOREC", 6);
    header.CoreVersion = version;
    memcpy(ec, &header, sizeof header);
    u16 sum = goodSum ? 0 : 1;
    for (u32 i = 0; i < kRow; i++) {
      if (i != offsetof(RomEcImageHeader, Checksum) && i != offsetof(RomEcImageHeader, Checksum) + 1) {
        sum = static_cast<u16>(sum + ec[i]);
      }
    }
    memcpy(ec + offsetof(RomEcImageHeader, Checksum), &sum, sizeof sum);
    return bytes;
  };
  const auto ecb = [](u8 flags) {
    RomEcInfoBlock block = {};
    memcpy(block.Signature, "$ECB", 4);
    block.Flags = flags;
    block.EcStart = kEcAt;
    block.EcSize = kRow;
    block.VersionOffset = offsetof(RomEcImageHeader, CoreVersion);
    block.VersionMask = 0xFF;
    const u8* bytes = reinterpret_cast<const u8*>(&block);
    return Bytes(bytes, bytes + sizeof block);
  };
  const auto seed = [&](const Bytes& segment, const Bytes& file) {
    FuzzSeed bytes;
    WriteBlockTable(bytes, kEcUpdateBlocks, {{2, 2}, {2, 3}, {2, 1}, {2, 0}});
    bytes.U32(offsetof(RomEcImageHeader, CoreVersion)).U32(0xFF);
    bytes.U16(0x100).Sized16(segment);
    return bytes.Bytes(image(0x41, true)).U32(static_cast<u32>(file.size())).Bytes(file);
  };
  Write("EcUpdate_fuzz", "rom-info-place", seed({}, image(0x42, true)));
  Write("EcUpdate_fuzz", "ecb-place", seed(ecb(0x01), image(0x42, true)));
  Write("EcUpdate_fuzz", "ecb-no-comparison", seed(ecb(0x00), image(0x40, true)));
  Write("EcUpdate_fuzz", "checksum-wrong", seed({}, image(0x42, false)));
}

// Two small tanks, each with a "$FID" record near its start (no volumes:
// the record is then looked for from the tank's first byte), the running
// firmware's "FIDT" naming the first; once on a KOVU platform, once on a
// twin-ROM platform.
void MultiTank() {
  constexpr u32 kTankSize = 4096;
  auto tank = [](const char* id) {
    std::vector<u8> bytes(kTankSize, 0xFF);
    RomFirmwareIdRecord record = {};
    memcpy(record.Signature, "$FID", 4);
    record.StructVersion = 4;
    record.Size = sizeof record;
    memcpy(record.FirmwareId, id, 8);
    record.FirmwareGuid = kDefaultFirmwareGuid;
    memcpy(bytes.data() + 16, &record, sizeof record);
    return bytes;
  };
  const std::vector<u8> up = tank("SEEDUP01");
  const std::vector<u8> file = BuildMultiTankFile({up, tank("SEEDDN01")});
  std::vector<u8> record(up.begin() + 16, up.begin() + 16 + sizeof(RomFirmwareIdRecord));
  const std::vector<u8> fidt = BuildAcpiTable("FIDT", 1, record);
  Write("MultiTank_fuzz", "kovu", FuzzSeed().U16(kTankSize).Byte(1).Sized8(fidt).Bytes(file));
  Write("MultiTank_fuzz", "twin-rom", FuzzSeed().U16(kTankSize).Byte(2).Sized8(fidt).Bytes(file));
}

void Tallow() {
  TallowImageSpec spec;
  spec.Modules = {{.Type = 1, .Name = "BIOS", .Description = "Main", .Packages = {{.Data = Bytes(64, 0x11)}}},
                  {.Type = 2, .Name = "EC", .Description = "EC", .Packages = {{.Data = Bytes(16, 0x22)}}},
                  {.Type = 9, .Name = "OPT", .Description = "Optional", .Packages = {{.Data = Bytes(8, 0x33)}}}};
  spec.Certified = false;
  const std::vector<u8> blocks = {1, 0, 0, 0, 0, 64, 0, 0, 0, 1};
  const auto raw = [&blocks](const Bytes& file) {
    return FuzzSeed().Byte(0).Bytes(blocks).Sized8(Bytes{2, 1, 0}).Text8("EC,0").Text8("opt").Bytes(file);
  };
  Write("TallowImage_fuzz", "image", raw(BuildTallowImage(spec)));
  for (const auto& [name, fault] : {std::pair{"bad-checksum", TallowImageFault::BadChecksum},
                                    std::pair{"short-table", TallowImageFault::ShortTable},
                                    std::pair{"package-past-end", TallowImageFault::PackagePastEnd},
                                    std::pair{"title-only", TallowImageFault::TitleOnly}}) {
    TallowImageSpec faulty = spec;
    faulty.Fault = fault;
    Write("TallowImage_fuzz", name, raw(BuildTallowImage(faulty)));
  }
  Write("TallowImage_fuzz", "round-trip",
        FuzzSeed().Byte(1).Byte(2).Byte(1).Text8("bios").Byte(2).U16(32).U16(8).Byte(9).Text8("opt").Byte(1).U16(4));

  TallowProfile profile;
  const Bytes nvs = BuildTallowNvsData(profile);
  Write("TallowDsdt_fuzz", "tallow", FuzzSeed().Bytes(nvs).Bytes(BuildPlatformDsdt(&profile, {})));
  profile.Ktfw = false;
  profile.Ktts = false;
  Write("TallowDsdt_fuzz", "tallow-older", FuzzSeed().Bytes(nvs).Bytes(BuildPlatformDsdt(&profile, {})));
  Write("TallowDsdt_fuzz", "markers",
        FuzzSeed().Bytes(nvs).Bytes(BuildPlatformDsdt(nullptr, {.Bimc = true, .Vrzk = uint8_t{3}})));
}

// Authenticated FMP images whose record and "MSS1" header are whole, so
// that the search starts past them: with the stand-in verifier accepting,
// rejecting, and with the libcrypto one (the signature bytes a DER
// SEQUENCE head).
void FmpPayload() {
  const std::vector<u8> anchor = {0, 0, 0, 4, 0x30, 0x02, 0x05, 0x00};
  const std::vector<u8> signature = {0x30, 0x82, 0x00, 0x10, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                     0xF7, 0x0D, 0x01, 0x07, 0x02, 0xA0, 0x03, 0x30, 0x01, 0x00};
  FuzzSeed image;
  image.U64(7)
      .U32(static_cast<u32>(sizeof(WIN_CERTIFICATE_UEFI_GUID) + signature.size()))
      .U16(WIN_CERT_REVISION_2_0)
      .U16(WIN_CERT_TYPE_EFI_GUID)
      .Bytes(Guid(kEfiCertTypePkcs7Guid))
      .Bytes(signature)
      .Text("MSS1")
      .U32(16)
      .U32(2)
      .U32(1)
      .Bytes(std::vector<u8>(64, 0xA5));
  for (u8 flags : {u8{2}, u8{0}, u8{1}, u8{0x26}}) {
    Write("FmpPayload_fuzz", "image-" + std::to_string(flags),
          FuzzSeed().Byte(flags).Sized16(anchor).Bytes(image.Data()));
  }
}

// HOB lists with a capsule HOB (pointed at the capsule memory by the
// target) and capsules in the target's GUID shorthand: an FMP capsule with
// the NIC's payload, directly and wrapped.
void CapsuleHob() {
  auto guid = [](u8 selector) {
    std::vector<u8> bytes(16, 0);
    bytes[0] = selector;
    bytes[1] = 0xA5;
    return bytes;
  };
  auto fmp = [&](u16 drivers) {
    FuzzSeed capsule;
    capsule.Bytes(guid(0)).U32(28).U32(0).U32(static_cast<u32>(28 + 8 + 8 * (drivers + 1) + 40)).U32(1);
    capsule.U16(drivers).U16(1);
    for (u16 index = 0; index <= drivers; index++) {
      capsule.U64(8 + 8 * (drivers + 1));
    }
    capsule.U32(2).Bytes(guid(8)).Bytes(std::vector<u8>(20, 0));
    return capsule.Data();
  };
  auto list = [](size_t length) {
    FuzzSeed hobs;
    hobs.U16(1).U16(56).Bytes(std::vector<u8>(52, 0)).U16(0x000B).U16(24).U32(0).U64(0).U64(length);
    hobs.U16(0xFFFF).U16(8).U32(0);
    return hobs.Data();
  };
  for (u16 drivers : {u16{0}, u16{2}}) {
    std::vector<u8> capsule = fmp(drivers);
    Write("CapsuleHob_fuzz", "direct-" + std::to_string(drivers),
          FuzzSeed().Sized16(list(capsule.size())).Bytes(capsule));
  }
  std::vector<u8> inner = fmp(0);
  FuzzSeed wrapped;
  wrapped.Bytes(guid(1)).U32(28).U32(0).U32(static_cast<u32>(28 + inner.size())).Bytes(inner);
  Write("CapsuleHob_fuzz", "wrapped", FuzzSeed().Sized16(list(wrapped.Data().size())).Bytes(wrapped.Data()));
}

// Staged images with a capsule volume, its capsule file in each section
// form: an embedded driver, a payload of another type with vendor code, a
// NIC payload and one the board flag holds back.
void FmpCapsuleWalk() {
  const std::vector<u8> capsule =
      FmpCapsule({{'D', 'R', 'V', '1'}},
                 {FmpPayloadItem({.Type = kTestSectionGuid, .Image = {1, 2, 3, 4}, .VendorCode = {5}}),
                  FmpPayloadItem({.Type = gNicFmpImageTypeGuid, .Image = NicPayloadImage(0x1A40)}),
                  FmpPayloadItem({.Version = 2, .Type = gFirmwareClassGuid6, .Image = {9}, .HardwareInstance = 1})});
  const std::vector<u8> raw = Section(EFI_SECTION_RAW, capsule);
  const std::pair<const char*, std::vector<u8>> files[] = {
      {"raw-file", CapsuleFile(capsule, EFI_FV_FILETYPE_RAW)},
      {"raw-section", CapsuleFile(raw)},
      {"compressed", CapsuleFile(CompressionSection(raw))},
      {"stored", CapsuleFile(CompressionSection(raw, EFI_NOT_COMPRESSED))},
      {"guid-defined", CapsuleFile(GuidDefinedSection(kTestSectionGuid, raw))},
  };
  for (const auto& [name, file] : files) {
    std::vector<u8> volume = FirmwareVolume(gCapsuleVolumeGuid, {FfsFile(kTestSectionGuid, 0x07, {1, 2}), file});
    for (u8 flags : {u8{0}, u8{1}, u8{2}}) {
      Write("FmpCapsuleWalk_fuzz", std::string(name) + "-" + std::to_string(flags),
            FuzzSeed().Byte(flags).Bytes(std::vector<u8>(16, 0)).Bytes(volume));
    }
  }
}

// The modules' walks: a selector, then a firmware file (0) or the GUID, the
// boot mode and the HOBs of a list (1).
void PlatformModuleWalks() {
  const std::vector<u8> raw = {0x10, 0x00, 0x00, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE};
  Write("PlatformModuleWalks_fuzz", "raw-section", FuzzSeed().Byte(0).Bytes(raw));
  Write("PlatformModuleWalks_fuzz", "extended-size",
        FuzzSeed().Byte(0).U32(0x19FFFFFF).U32(12).Bytes({raw.data() + 4, 4}));
  const EFI_GUID name = {0x9EF2EDF4, 0xB300, 0x49BE, {0xB2, 0xFD, 0xED, 0x79, 0x68, 0xEE, 0x60, 0x82}};
  FuzzSeed hobs;
  hobs.Byte(1).Bytes(Guid(name)).U32(0x12);
  hobs.U16(0x0003).U16(16).U32(0).U64(0x1000);  // another kind
  hobs.U16(0x0004).U16(40).U32(0).Bytes(Guid(name)).U64(0x100000).U64(4096);
  hobs.U16(0x0004).U16(32).U32(0).Bytes(Guid(name)).U64(0);
  Write("PlatformModuleWalks_fuzz", "hob-list", hobs);
}

// A small module as the PEI link script lays it out: code at 0x1C0, data
// at 0x1E0 holding two pointers into the code, their relative relocations,
// and the section names.
void TeConvert() {
  const std::string names(".text\0.data\0.rel.dyn\0.shstrtab\0", 32);
  const std::vector<u8> text(32, 0x90);
  FuzzSeed data;
  data.U32(0x1C0).U32(0x1D0).U32(0).U32(0);
  FuzzSeed relocations;
  relocations.U32(0x1E0).U32(R_386_RELATIVE).U32(0x1E4).U32(R_386_RELATIVE);
  const u32 textAt = sizeof(Elf32_Ehdr);
  const u32 dataAt = textAt + static_cast<u32>(text.size());
  const u32 relAt = dataAt + static_cast<u32>(data.Data().size());
  const u32 namesAt = relAt + static_cast<u32>(relocations.Data().size());
  const u32 tableAt = namesAt + 1 + static_cast<u32>(names.size());
  Elf32_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_386;
  header.e_version = EV_CURRENT;
  header.e_entry = 0x1C0;
  header.e_shoff = tableAt;
  header.e_ehsize = sizeof(Elf32_Ehdr);
  header.e_shentsize = sizeof(Elf32_Shdr);
  header.e_shnum = 5;
  header.e_shstrndx = 4;
  // The names: "" at 0, ".text" at 1, ".data" at 7, ".rel.dyn" at 13,
  // ".shstrtab" at 22.
  const Elf32_Shdr sections[5] = {
      {},
      {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1C0, textAt, static_cast<u32>(text.size()), 0, 0, 32, 0},
      {7, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x1E0, dataAt, 16, 0, 0, 32, 0},
      {13, SHT_REL, SHF_ALLOC, 0x200, relAt, 16, 0, 0, 4, sizeof(Elf32_Rel)},
      {22, SHT_STRTAB, 0, 0, namesAt, 1 + static_cast<u32>(names.size()), 0, 0, 1, 0},
  };
  FuzzSeed elf;
  elf.Bytes({reinterpret_cast<const u8*>(&header), sizeof(header)}).Bytes(text).Bytes(data.Data());
  elf.Bytes(relocations.Data()).Byte(0).Bytes({reinterpret_cast<const u8*>(names.data()), names.size()});
  elf.Bytes({reinterpret_cast<const u8*>(sections), sizeof(sections)});
  Write("TeConvert_fuzz", "module", elf);
}

}  // namespace

// Images of both layouts, signed and not, with a certificate table that
// ends early; databases with certificates, image hashes and certificate
// hashes with their revocation times.
void ImageVerify() {
  const std::vector<u8> signature = CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, std::vector<u8>(24, 0x31));
  std::vector<u8> cut = BuildPe({.CertTable = signature});
  cut.resize(cut.size() - 4);
  const std::pair<const char*, std::vector<u8>> images[] = {
      {"pe32plus", BuildPe({})},
      {"pe32", BuildPe({.Magic = kPeMagicPe32, .Machine = 0x14C})},
      {"signed", BuildPe({.CertTable = signature})},
      {"signed-guid", BuildPe({.CertTable = CertEntry(WIN_CERT_TYPE_EFI_GUID,
                                                      GuidPayload(kEfiCertTypePkcs7Guid, std::vector<u8>(24, 0x32)))})},
      {"table-cut", cut},
  };
  for (const auto& [name, image] : images) {
    Write("PeImage_fuzz", name, FuzzSeed().Byte(0x0C).Bytes(image));
    Write("PeImage_fuzz", std::string(name) + "-audit", FuzzSeed().Byte(0x0D).Bytes(image));
  }
  std::vector<u8> revoked(32 + 16, 0x40);
  const EFI_TIME time{2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  memcpy(&revoked[32], &time, sizeof(time));
  const std::vector<u8> certificates =
      SignatureListOf(kEfiCertX509Guid, {{0x30, 0x82, 0x01, 0x02}, {0x30, 0x82, 0x01, 0x03}});
  const std::vector<u8> hashes = SignatureListOf(EFI_CERT_SHA256_GUID, {std::vector<u8>(32, 0x11)});
  const std::vector<u8> revocations = SignatureListOf(EFI_CERT_X509_SHA256_GUID, {revoked});
  std::vector<u8> db = certificates;
  db.insert(db.end(), hashes.begin(), hashes.end());
  for (const u8 flags : {u8{0x0C}, u8{0x2C}, u8{0x2D}}) {
    Write("SignatureLists_fuzz", "lists-" + std::to_string(flags),
          FuzzSeed()
              .Byte(flags)
              .U16(static_cast<u16>(db.size()))
              .U16(static_cast<u16>(revocations.size()))
              .Bytes(db)
              .Bytes(revocations)
              .Bytes(certificates));
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seeds <directory>\n");
    return 2;
  }
  mDirectory = argv[1];
  ArgumentRules();
  EmbeddedConfig();
  DriverMajor();
  AcpiTable();
  EfiVariables();
  RuntimeBuffer();
  SmmMailbox();
  FlashPatches();
  RomHoleBody();
  FlashRequests();
  FaultTolerant();
  KovuChannel();
  RomImages();
  RegionPrepare();
  OaKeyArea();
  MultiTank();
  Tallow();
  EcUpdate();
  FmpPayload();
  CapsuleHob();
  FmpCapsuleWalk();
  ImageVerify();
  PlatformModuleWalks();
  TeConvert();
  return 0;
}
