// The signals that ask a run to stop: SIGINT, SIGTERM, SIGHUP and SIGQUIT.
//
// A run killed at once could leave flash writes enabled, the watchdog off
// and the driver loaded, so the handler only notes the signal and the run
// ends through ExitProgram at the next safe point: a wait for a key, or the
// next SMI. A firmware request in progress is thus always answered, and its
// answer taken in, before the run ends. From the run's first write to its
// last (HoldStopSignals, through the core's BeginUpdateWrite and
// EndUpdateWrites) neither is a safe point: the run goes on until the
// machine holds the whole update.
#pragma once

// Installs the handlers. A signal the program was started with ignored (as
// nohup leaves SIGHUP) stays ignored. The programs' entry calls it first of
// all, so that a stop in their first moments is a stop like any other; a
// second call does nothing.
void InstallStopSignals();

// The first stop signal that arrived; 0 when none did.
int PendingStopSignal();

// A safe point. With a stop signal pending and the run not ending yet, ends
// the run through the core's StopRun (cancelled, or, once the update is
// written or pending for the next start, with the status it has).
// Otherwise returns at once.
void ActOnStopSignal();

// Holds the stop signals (hold true): an SMI or a wait for a key is then no
// safe point, and a signal waits for the run's last write. Letting them
// through (hold false) is a safe point: a signal held meanwhile ends the run
// here.
void HoldStopSignals(bool hold);

// The safe point of an SMI and of a wait for a key: ActOnStopSignal, unless
// the signals are held; the first time a held signal meets it, the run says
// so (NoteStopHeld).
void ActOnStopSignalUnlessHeld();
// The same at a wait for a key, after its prompt: when the run ends here,
// the prompt's line is ended first, as at the end of input.
void ActOnStopSignalAtPrompt();

// The exit path calls this first: from then on safe points do nothing, so
// the exit path's own SMIs (flash disable) and key wait do not end the run
// a second time.
void MarkRunEnding();

// Waits until the descriptor has input (or its end) or a stop signal
// arrives. False when a stop signal is pending, also one that arrived just
// before the wait began.
bool WaitForInputUnlessStopped(int fd);

// The handlers back to what they were, nothing pending: tests only.
void ResetStopSignalState();
