#pragma once

// Removal of a half-written output when the process is interrupted. While a cleanup is active,
// SIGINT, SIGTERM and SIGHUP first unlink the armed temporary file, then end the process by
// the same signal, as if it had not been caught (a shell sees 128 + n). A signal that was
// ignored when the cleanup began stays ignored.
//
// One cleanup at a time per process: the armed name and the saved dispositions are
// process-wide state, so these functions are not for concurrent use by several threads. The
// handler does only async-signal-safe work (unlinkat, sigaction, raise), whichever thread it
// runs on. Nothing here allocates or prints; a failing sigaction leaves that signal as it was.

#include <csignal>

// The dispositions a cleanup replaced, restored when it ends.
struct signal_cleanup {
  struct sigaction previous[3];
  bool installed[3];
};

// Installs the handlers; the previous dispositions go into *saved.
void begin_signal_cleanup(signal_cleanup* saved);

// Disarms and restores the dispositions begin_signal_cleanup replaced.
void end_signal_cleanup(const signal_cleanup* saved);

// Blocks the three signals in the calling thread, so that arming, creating, publishing and
// disarming happen as one step for a signal that lands here; *old receives the previous mask.
void block_cleanup_signals(sigset_t* old);
void restore_signal_mask(const sigset_t* old);

// Names the file a signal must remove: name (at most NAME_MAX bytes) in the directory dir_fd.
// Call before the file is created, so that no moment exists at which it is there unarmed.
void arm_temporary(int dir_fd, const char* name);

// After the temporary has been renamed or removed.
void disarm_temporary();
