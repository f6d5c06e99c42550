// The installed host operations, the Linux layer's one way to the machine,
// and the whole reads, writes and key reads built on them.
#include "HostOperations.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include "StopSignals.h"

constinit const HostOperations* gHost = nullptr;

void InstallHostOperations(const HostOperations* host) { gHost = host; }

long HostReadFull(int fd, void* buffer, u64 size) {
  u8* bytes = static_cast<u8*>(buffer);
  u64 done = 0;
  while (done < size) {
    const long got = gHost->Read(fd, bytes + done, size - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return done == 0 ? -1 : static_cast<long>(done);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<u64>(got);
  }
  return static_cast<long>(done);
}

bool HostWriteFull(int fd, const void* buffer, u64 size) {
  const u8* bytes = static_cast<const u8*>(buffer);
  u64 done = 0;
  while (done < size) {
    const long put = gHost->Write(fd, bytes + done, size - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<u64>(put);
  }
  return true;
}

// On a standard input that is not a terminal the attribute calls fail and
// the character is read as it comes.
int ReadTerminalKey() {
  termios saved;
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  // The wait, not the read, is what a stop signal ends: a read resumes
  // after a handler.
  unsigned char c;
  ssize_t got = -1;
  while (WaitForInputUnlessStopped(STDIN_FILENO)) {
    got = read(STDIN_FILENO, &c, 1);
    if (got >= 0 || errno != EINTR) {
      break;
    }
  }
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  return got == 1 ? c : -1;
}
