// The recovery image written as a file on the EFI system partition, where
// the firmware's recovery path finds it at the next boot.
#include "RecoveryFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "HostOperations.h"

namespace {

constexpr char kTemporarySuffix[] = ".tmp";

constinit char mRecoveryTargetPath[kRecoveryPathSize] = {};
constinit char mRecoveryTargetName[9] = {};
constinit u8 mEspTargetMode = 0;
constinit const void* mEspImage = nullptr;
constinit u32 mEspImageSize = 0;
constinit char mRomFileNameCopy[256] = {};

// A path that would not fit is not cut to some other path: it is left empty,
// and writing to it fails.
void SetPath(const char* first, const char* second, const char* third) {
  const int length = snprintf(mRecoveryTargetPath, sizeof mRecoveryTargetPath, "%s%s%s", first, second, third);
  if (length < 0 || static_cast<u32>(length) >= sizeof mRecoveryTargetPath) {
    mRecoveryTargetPath[0] = '\0';
  }
}

// The rename lives in the directory: until the directory reaches the disk, a
// power cut can bring back the old file or none. A file system that cannot
// sync a directory (EINVAL) has nothing more to wait for.
bool SyncDirectoryOf(const char* path) {
  char directory[kRecoveryPathSize];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(directory, sizeof directory, ".");
  } else {
    const int length = slash == path ? 1 : static_cast<int>(slash - path);
    snprintf(directory, sizeof directory, "%.*s", length, path);
  }
  const int fd = gHost->Open(directory, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    return false;
  }
  const bool synced = gHost->SyncFile(fd) == 0 || errno == EINVAL;
  return gHost->Close(fd) == 0 && synced;
}

}  // namespace

void ResetRecoveryTarget() {
  memset(mRomFileNameCopy, 0, sizeof mRomFileNameCopy);
  memset(mRecoveryTargetPath, 0, sizeof mRecoveryTargetPath);
  memset(mRecoveryTargetName, 0, sizeof mRecoveryTargetName);
  mEspTargetMode = 0;
  mEspImage = nullptr;
  mEspImageSize = 0;
}

bool DetectEspMount() {
  struct stat info;
  if (gHost->Stat(kEspMountPoint, &info) == 0) {
    mEspTargetMode = 1;
  }
  return mEspTargetMode != 0;
}

void SetRecoveryTargetMode(u8 mode) { mEspTargetMode = mode; }

bool IsEspTarget() { return mEspTargetMode != 0; }

const char* GetRecoveryTargetName() { return mRecoveryTargetName; }

void SetRecoveryTargetFolder(const char* folder) {
  const size_t length = strlen(folder);
  if (length == 0) {
    mRecoveryTargetPath[0] = '\0';
  } else if (folder[length - 1] == '\\') {
    SetPath(folder, "", "");
  } else if (length >= 2 && folder[length - 1] == ':') {
    SetPath(folder, "\\", "");
  } else {
    SetPath(folder, ":\\", "");
  }
}

void RememberRomFileName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    return;
  }
  snprintf(mRomFileNameCopy, sizeof mRomFileNameCopy, "%s", name);
}

void SetEspTargetFile(const char* fileName, const void* image, u32 size) {
  SetPath(kEspMountPoint, "/", fileName);
  mEspImage = image;
  mEspImageSize = size;
}

// The image goes to a temporary name first and replaces the target only
// once every byte is written and flushed: the firmware finds the whole image
// or the file it had, never a partial one.
KivStatus WriteEspTargetFile() {
  if (mRecoveryTargetPath[0] == '\0' || (mEspImage == nullptr && mEspImageSize > 0)) {
    return KIV_ERR_ESP_COPY;
  }
  char temporary[kRecoveryPathSize + sizeof kTemporarySuffix];
  snprintf(temporary, sizeof temporary, "%s%s", mRecoveryTargetPath, kTemporarySuffix);
  // The temporary name is created, never opened as found: a link planted
  // there would be written through to its target.
  const bool written = ReplaceFile(temporary, mRecoveryTargetPath, 0644,
                                   [](int fd) { return HostWriteFull(fd, mEspImage, mEspImageSize); }) &&
                       SyncDirectoryOf(mRecoveryTargetPath);
  return written ? KIV_SUCCESS : KIV_ERR_ESP_COPY;
}

void FinishEspWrite() {}

const char* GetRecoveryTargetPath() { return mRecoveryTargetPath; }
