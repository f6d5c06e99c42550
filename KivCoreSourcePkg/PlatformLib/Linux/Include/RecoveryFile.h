// The recovery image as a file on the EFI system partition, where the
// firmware's recovery path finds it at the next boot.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

inline constexpr char kEspMountPoint[] = "/boot/efi";
inline constexpr u32 kRecoveryPathSize = 256;

// Clears the remembered target, name and mode for a new run.
void ResetRecoveryTarget();
// True (and the ESP chosen as target) when the partition's mount point exists.
bool DetectEspMount();
void SetRecoveryTargetMode(u8 mode);
bool IsEspTarget();
// The target name: nothing fills it, so it reads as "".
const char* GetRecoveryTargetName();
// Takes a folder as the target path, made to end in "\\" (":\\" when it does
// not end in ":"). Every later SetEspTargetFile replaces it.
void SetRecoveryTargetFolder(const char* folder);
void RememberRomFileName(const char* name);
// Remembers the file to write, "<mount point>/<file name>", and the image;
// the image stays owned by the caller.
void SetEspTargetFile(const char* fileName, const void* image, u32 size);
// Writes the remembered image to the remembered file. KIV_SUCCESS only when
// every byte reached the file, else KIV_ERR_ESP_COPY; a failed write leaves
// any older file untouched.
KivStatus WriteEspTargetFile();
void FinishEspWrite();

// The remembered path: tests only.
const char* GetRecoveryTargetPath();
