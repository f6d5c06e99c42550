// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT): noted by the handler
// and acted on by the run where stopping leaves the machine safe.
#include "StopSignals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>

#include "KivCore.h"
#include "VerboseLog.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

constinit volatile sig_atomic_t mStopSignal = 0;
constinit bool mRunEnding = false;
constinit bool mHeld = false;
constinit bool mHeldNoted = false;
constinit bool mInstalled = false;
constinit struct sigaction mPrevious[kStopSignalCount] = {};

// Async-signal-safe: one store. The first signal is the one reported.
void NoteStopSignal(int signal) {
  if (mStopSignal == 0) {
    mStopSignal = signal;
  }
}

// A pending signal ends the run here, unless the run is ending. At a
// prompt the prompt's line is ended first, as the end of input ends it,
// so that what ends the run (its report line, the power-off warning)
// starts a line of its own.
void StopUnlessEnding(bool atPrompt) {
  const int signal = mStopSignal;
  if (signal == 0 || mRunEnding) {
    return;
  }
  KIV_TRACE(4, "Run stopped by signal %d\n", signal);
  if (atPrompt) {
    gPrint("\n");
  }
  StopRun();
}

void SafePoint(bool atPrompt) {
  if (!mHeld) {
    StopUnlessEnding(atPrompt);
  } else if (mStopSignal != 0 && !mRunEnding && !mHeldNoted) {
    // Whoever pressed Ctrl-C learns why the run goes on.
    mHeldNoted = true;
    NoteStopHeld();
  }
}

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) {
    sigaddset(&set, signal);
  }
  return set;
}

}  // namespace

void InstallStopSignals() {
  if (mInstalled) {
    return;
  }
  struct sigaction action = {};
  action.sa_handler = NoteStopSignal;
  action.sa_mask = StopSignalSet();
  // Interrupted calls carry on (a console write to a full pipe, the wait
  // for a build command): only the wait for a key has to end on a stop, and
  // it waits in ppoll, which a handler always interrupts.
  action.sa_flags = SA_RESTART;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int i = 0; i < kStopSignalCount; i++) {
    sigaction(kStopSignals[i], nullptr, &mPrevious[i]);
    if (mPrevious[i].sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(kStopSignals[i], &action, nullptr);
    sigaddset(&unblock, kStopSignals[i]);
  }
  // A mask inherited from the parent would hold the signals off for good.
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  mInstalled = true;
}

int PendingStopSignal() { return mStopSignal; }

void ActOnStopSignal() { StopUnlessEnding(false); }

void HoldStopSignals(bool hold) {
  mHeld = hold;
  if (!hold) {
    ActOnStopSignal();
  }
}

void ActOnStopSignalUnlessHeld() { SafePoint(false); }

void ActOnStopSignalAtPrompt() { SafePoint(true); }

void MarkRunEnding() { mRunEnding = true; }

// The stop signals are blocked between the look at the flag and the wait,
// and ppoll lets them in only while it waits: a signal cannot slip in
// between and leave the wait blocked.
bool WaitForInputUnlessStopped(int fd) {
  const sigset_t stops = StopSignalSet();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &stops, &previous);
  sigset_t waiting = previous;
  for (int signal : kStopSignals) {
    sigdelset(&waiting, signal);
  }
  while (mStopSignal == 0) {
    pollfd entry = {fd, POLLIN, 0};
    // Input, its end, or a descriptor that cannot be polled: the read
    // decides.
    if (ppoll(&entry, 1, nullptr, &waiting) >= 0 || errno != EINTR) {
      break;
    }
  }
  const bool input = mStopSignal == 0;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return input;
}

void ResetStopSignalState() {
  if (mInstalled) {
    for (int i = 0; i < kStopSignalCount; i++) {
      sigaction(kStopSignals[i], &mPrevious[i], nullptr);
    }
  }
  mInstalled = false;
  mStopSignal = 0;
  mRunEnding = false;
  mHeld = false;
  mHeldNoted = false;
}
