// Packages through the IoTrap, the module loop and the whole-image requests
// of the Tallow update mode.
#include "TallowFlash.h"

#include <stdio.h>
#include <string.h>

#include "FlashIfc.h"
#include "HxprCore.h"
#include "KivString.h"
#include "OsServices.h"
#include "RomFile.h"
#include "SmiBuffer.h"
#include "SmiDataBuffer.h"
#include "TallowImage.h"
#include "TallowNvs.h"
#include "TallowOptions.h"
#include "TallowRequests.h"
#include "UpdateFlow.h"

namespace {

// Description columns the progress line pads with dots.
constexpr u32 kProgressColumns = 34;
constexpr u32 kProgressColumnsNumbered = 31;

// The progress head of package j of a row: its description (with the
// package's number when the row has several), dots to a fixed column, and
// the percentage the line will end with.
u32 PrintPackageHead(const TallowModuleRow& row, u32 j) {
  const u32 length = StrLen(row.Description);
  if (row.Count < 2) {
    gPrint(" %s ", row.Description);
    for (u32 i = length; i < kProgressColumns; i++) {
      gPrint(".");
    }
    gPrint(" ");
    return 100;
  }
  gPrint(" %s_%02u ", row.Description, j);
  for (u32 i = length; i < kProgressColumnsNumbered; i++) {
    gPrint(".");
  }
  gPrint(" ");
  // The division first, as the lines have always shown it: three packages
  // give 33, 66 and 100.
  return j + 1 == row.Count ? 100 : (100 / row.Count) * (j + 1);
}

// A package of the run's image submitted: KIV_SUCCESS, or its status shown
// and KIV_ERR_TALLOW_RUNTIME_FLASH.
KivStatus FlashPackage(ByteReader file, const TallowPackageEntry& entry, u32 percent) {
  u8* body = static_cast<u8*>(MemAllocUncleared(entry.BodySize == 0 ? 1 : entry.BodySize));
  u8* certificate = static_cast<u8*>(MemAllocUncleared(kTallowPackageCertificateSize));
  TallowStatus status = kTallowStatusNotPlaced;
  if (body != nullptr && certificate != nullptr && file.ReadBytes(entry.BodyOffset, body, entry.BodySize) &&
      file.ReadBytes(entry.CertificateOffset, certificate, kTallowPackageCertificateSize)) {
    status = SubmitTallowPackage(body, entry.BodySize, certificate, kTallowPackageCertificateSize, 1, 1);
  }
  MemFree(body);
  MemFree(certificate);
  gPrint("(%3u%%)\n", percent);
  if (status.Status == 0) {
    return KIV_SUCCESS;
  }
  gPrint(" ERROR: Tallow Status          = 0x%X\n", status.Status);
  gPrint(" ERROR: Tallow Additional Data = 0x%X\n", status.AdditionalData);
  gPrint(" ERROR: Tallow Terminal Line   = 0x%X\n", status.TerminalLine);
  gPrint(" ERROR: Tallow SE              = 0x%X\n", status.Flags & kTallowStatusSecurity);
  return KIV_ERR_TALLOW_RUNTIME_FLASH;
}

// Every package of the selected and present rows, in row order.
KivStatus FlashSelectedRows() {
  for (u32 r = 0; r < gTallowImage.RowCount; r++) {
    const TallowModuleRow& row = gTallowImage.Rows[r];
    if (row.Selected == 0 || row.Present == 0) {
      continue;
    }
    for (u32 j = 0; j < row.Count; j++) {
      ByteReader file;
      const u32 k = u32{row.FirstPackage} + j;
      if (!LoadTallowFile(&file) || k >= gTallowImage.PackageCount) {
        return KIV_ERR_TALLOW_RUNTIME_FLASH;
      }
      // A package is a write of the run: a stop before the first cancels the
      // update before its progress line, and one after it waits for the
      // run's last write.
      BeginUpdateWrite();
      const u32 percent = PrintPackageHead(row, j);
      if (const KivStatus status = FlashPackage(file, gTallowImage.Packages[k], percent); status != KIV_SUCCESS) {
        return status;
      }
    }
  }
  return KIV_SUCCESS;
}

bool AnyQzRowSelected() {
  for (u32 r = 0; r < gTallowImage.RowCount; r++) {
    if (gTallowImage.Rows[r].Selected != 0 && gTallowImage.Rows[r].Type == TALLOW_MODULE_QZ) {
      return true;
    }
  }
  return false;
}

// The text after the path's last separator, into buffer; false when it does
// not fit.
bool TakeBaseName(const char* path, char* buffer, u32 capacity) {
  const char* base = path;
  for (const char* at = path; *at != '\0'; at++) {
    if (*at == '/' || *at == '\\') {
      base = at + 1;
    }
  }
  const u32 length = StrLen(base);
  if (length >= capacity) {
    return false;
  }
  memcpy(buffer, base, length + 1);
  return true;
}

// The run's file: argument 1, or the built-in image.
bool LoadRunImage(ByteReader* image) { return LoadTallowFile(image) && image->Size() != 0; }

void AddFlaggedSections(FlashSessionBlock* block, u8 kind, const char* name, u32 size) {
  for (u32 section = TALLOW_SECTION_BOOT_BLOCK; section <= TALLOW_SECTION_NVRAM; section++) {
    if ((gTallowRun.SectionFlags & (1u << section)) != 0) {
      AddTallowSessionSection(block, kind, section, name, size);
    }
  }
}

// The session handed over; unless quiet, a key is waited for with flash
// access given back; then the machine is switched off so that the firmware
// applies the update at the next start.
//
// Once the firmware has taken the session the update is pending whatever
// follows: a stop at the key wait ends the run saying so, not as cancelled,
// and nothing of the run writes the flash any more. The end of input is no
// key: nobody asked for the switch-off, so the machine stays on and the run
// ends saying that the update is pending.
KivStatus RequestAndPowerOff(FlashSessionBlock* block) {
  if (SetTallowMethod(block) != 0) {
    return KIV_ERR_TALLOW_VERIFY;
  }
  SetUpdatePending(1);
  int key = 0;
  if (gTallowRun.Quiet == 0) {
    const bool held = ReleaseFlashForWait();
    KeyboardLock(1);
    gPrint("Press any key to reset.");
    fflush(stdout);
    key = GetKey();
    // The prompt's line ends with the wait, key or not: what comes next
    // (the warning of a run stopped before the switch-off) starts its own.
    gPrint("\n");
    KeyboardLock(0);
    // The request is with the firmware already: a refusal to give access
    // back cannot keep the machine from going down.
    (void)ReacquireFlashAfterWait(held);
  }
  if (key < 0) {
    return KIV_SUCCESS;
  }
  // Switched off, the machine applies it; the run ends with the power-off.
  SwitchMachineNow(MachineReset::PowerOff);
  return KIV_SUCCESS;
}

u8 UploadRunImage(ByteReader image) { return UploadTallowImage(image.Data(), static_cast<u32>(image.Size())); }

}  // namespace

constinit TallowRunState gTallowRun = {};

void ResetTallowRunState() { gTallowRun = {}; }

TallowStatus SubmitTallowPackage(const u8* body, u32 bodySize, const u8* certificate, u32 certificateSize,
                                 u8 withCertificate, u8 trigger) {
  // A body whose lead reads as done could pass for an answer the firmware
  // never gave.
  u16 lead = 0;
  if (bodySize >= sizeof lead) {
    memcpy(&lead, body, sizeof lead);
  }
  if (!IsTallowPackageLead(lead)) {
    return kTallowStatusNotPlaced;
  }
  const TallowMemory memory = {gTallowNvs.Address, gTallowNvs.SizeMb, gTallowNvs.IoTrapPort};
  return PlaceTallowPackage(memory, body, bodySize, certificate, certificateSize,
                            withCertificate != 0 && certificateSize != 0, trigger != 0);
}

u8 IsQzFlashAllowed() {
  if (gTallowNvs.KttsValue > 1) {
    return QueryTallowActive() ? 1 : 0;
  }
  return QzPciFunctionPresent() ? 0 : 1;
}

KivStatus FlashTallowModules() {
  if (AnyQzRowSelected() && IsQzFlashAllowed() == 0) {
    return KIV_ERR_TALLOW_QZ_UNSUPPORTED;
  }
  (void)TriggerSmi(kTallowFlashOpenSmi);
  // The window is closed on every path from here, a failing option item's
  // included: the firmware must not be left accepting flash writes.
  KivStatus status = RunTallowOptionItems(gTallowRun.Queue, TallowOptionSet::BeforeFlash);
  if (status == KIV_SUCCESS) {
    status = FlashSelectedRows();
  }
  if (status == KIV_SUCCESS) {
    status = RunTallowOptionItems(gTallowRun.Queue, TallowOptionSet::AfterFlash);
  }
  (void)TriggerSmi(kTallowFlashCloseSmi);
  return status;
}

void AddTallowSessionSection(FlashSessionBlock* block, u8 kind, u32 section, const char* name, u32 size) {
  block->FlashOpType = kind;
  block->ROMSection |= 1u << section;
  if (name != nullptr) {
    memset(block->FwImage, 0, sizeof block->FwImage);
    memcpy(block->FwImage, name, BoundedTextLength(name, kFwImageNameSize));
  }
  block->ImageSize = size;
}

u8 UploadTallowImage(const u8* image, u32 size) {
  for (u32 offset = 0; offset < size;) {
    const u32 length = size - offset < kTallowPieceSize ? size - offset : kTallowPieceSize;
    if (!LoadTallowImagePiece(image + offset, offset, length, nullptr)) {
      return 0;
    }
    offset += length;
  }
  return 1;
}

KivStatus RunTallowCapsuleUpdate(u8 mode) {
  FlashSessionBlock block = {};
  const char* name = gTallowImage.ImageName;
  if (mode == TALLOW_REQUEST_RECOVERY) {
    // The firmware reads the recovery file itself at the next start: it is
    // named, not uploaded.
    u8* data = nullptr;
    u32 size = 0;
    if (name == nullptr || LoadRomSizedFile(name, &data, &size) != KIV_SUCCESS) {
      return KIV_ERR_TALLOW_LOAD_IMAGE;
    }
    char base[256];
    AddFlaggedSections(&block, TALLOW_REQUEST_RECOVERY, TakeBaseName(name, base, sizeof base) ? base : name, size);
    return RequestAndPowerOff(&block);
  }
  ByteReader image;
  if (!LoadRunImage(&image)) {
    return KIV_ERR_TALLOW_LOAD_IMAGE;
  }
  const u32 size = static_cast<u32>(image.Size());
  if (mode == TALLOW_REQUEST_CAPSULE) {
    AddFlaggedSections(&block, SECURE_METHOD_CAPSULE, nullptr, size);
    if (UploadRunImage(image) == 0) {
      return KIV_ERR_TALLOW_LOAD_IMAGE;
    }
    return RequestAndPowerOff(&block);
  }
  AddTallowSessionSection(&block, SECURE_METHOD_RUNTIME, TALLOW_SECTION_BOOT_BLOCK, nullptr, size);
  if (UploadRunImage(image) == 0) {
    return KIV_ERR_TALLOW_LOAD_IMAGE;
  }
  return SetTallowMethod(&block) != 0 ? KIV_ERR_TALLOW_VERIFY : KIV_SUCCESS;
}

KivStatus RunTallowOemCapsule() {
  FlashSessionBlock block = {};
  ByteReader image;
  if (!LoadRunImage(&image)) {
    return KIV_ERR_TALLOW_LOAD_IMAGE;
  }
  if ((gTallowRun.SectionFlags & (1u << TALLOW_SECTION_OEM)) != 0) {
    AddTallowSessionSection(&block, SECURE_METHOD_CAPSULE, TALLOW_SECTION_OEM, nullptr, static_cast<u32>(image.Size()));
  }
  if (UploadRunImage(image) == 0) {
    return KIV_ERR_TALLOW_LOAD_IMAGE;
  }
  return RequestAndPowerOff(&block);
}
