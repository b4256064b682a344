#pragma once

// Removal of half-written outputs when the process is interrupted. While a cleanup is active,
// SIGINT, SIGTERM and SIGHUP first unlink every armed temporary file, then end the process by
// the same signal, as if it had not been caught (a shell sees 128 + n). A signal that was
// ignored when the cleanup began stays ignored.
//
// Several writes may be under way at once, on several threads: the cleanup is installed by the
// first begin_signal_cleanup and restored by the last end_signal_cleanup, and up to
// cleanup_slots temporaries are armed at once, each in a slot of its own. The handler does only
// async-signal-safe work (lock-free atomics, unlinkat, sigaction, raise), whichever thread it
// runs on: it first stops new temporaries from being created, waits for a creation under way on
// another thread to be armed (one openat), then removes every armed one. Nothing here allocates
// or prints; a failing sigaction leaves that signal as it was.

#include <csignal>

// A process that catches some of these signals itself and goes on after them (an interpreter
// whose handler notes the signal for its main loop to act on, as Python's does for SIGINT) calls
// pass_caught_signals once, before any write begins: from then on, while a cleanup is active, a
// signal whose disposition before the cleanup was a handler of the process's own is given to
// that handler, and every write under way gives up at its next step (interrupted_since), its
// owner removing its temporary as on any failure; a signal left at its default still removes
// every armed temporary and ends the process. The handler's part stays async-signal-safe: one
// atomic increment, then the other handler's call.
void pass_caught_signals();

// The count of signals passed on so far; interrupted_since(count) is true once another has come.
// A write takes the count when it begins and gives up when it has grown. Without
// pass_caught_signals the count stays 0.
unsigned long signals_passed();
bool interrupted_since(unsigned long count);

// Temporaries armed at once; a writer that finds none free waits for one.
constexpr int cleanup_slots = 8;

// Installs the handlers unless a cleanup is active already; every call needs its end.
void begin_signal_cleanup();

// Restores the dispositions the first begin replaced, once every begin has had its end.
void end_signal_cleanup();

// Blocks the three signals in the calling thread, so that arming, creating, publishing and
// disarming happen as one step for a signal that lands here; *old receives the previous mask.
void block_cleanup_signals(sigset_t* old);
void restore_signal_mask(const sigset_t* old);

// Creates a temporary armed for removal: claims a slot, names name (at most NAME_MAX bytes) in
// dir_fd in it, and calls create(dir_fd, name), which returns the new file's descriptor or -1
// with errno set, with the slot armed throughout, so that no moment exists at which the file is
// there unarmed. Call with the cleanup signals blocked. Returns the descriptor (the slot in
// *slot) or -1 with errno, the slot then released. Once a signal has begun the cleanup, the
// call never returns: the process is ending.
int create_armed(int dir_fd, const char* name, int (*create)(int dir_fd, const char* name),
                 int* slot);

// Releases the slot once its temporary has been renamed or removed. Call with the cleanup
// signals blocked; if the handler is removing that temporary, the call never returns.
void disarm_temporary(int slot);
