// One run at a time on a machine: the exclusive lock on the instance file
// under /run.
#include "InstanceLock.h"

#include <errno.h>
#include <fcntl.h>

#include "HostOperations.h"
#include "KivStatus.h"
#include "VerboseLog.h"

namespace {

constinit int mLockFd = -1;

}  // namespace

// The file stays when the run ends: removing it would let a run that opened
// it just before lock a file that no later run sees.
KivStatus TakeInstanceLock() {
  if (mLockFd >= 0) {
    return KIV_SUCCESS;
  }
  const int fd = gHost->Open(kInstanceLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    KIV_TRACE(4, "%s cannot be opened (errno %d)\n", kInstanceLockPath, errno);
    return KIV_ERR_FILE_OPEN;
  }
  if (gHost->LockFile(fd) != 0) {
    const int error = errno;
    gHost->Close(fd);
    KIV_TRACE(4, "%s cannot be locked (errno %d)\n", kInstanceLockPath, error);
    return error == EWOULDBLOCK ? KIV_ERR_ALREADY_RUNNING : KIV_ERR_FILE_OPEN;
  }
  mLockFd = fd;
  return KIV_SUCCESS;
}

void ReleaseInstanceLock() {
  if (mLockFd >= 0) {
    gHost->Close(mLockFd);
    mLockFd = -1;
  }
}
