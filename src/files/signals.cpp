#include "files/signals.h"

#include <fcntl.h>
#include <unistd.h>
#include <climits>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int cleanup_signals[3] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler: the name is complete before armed is set, and armed is cleared before
// the name changes. Lock-free atomics are safe to read in a handler.
std::atomic<int> armed{0};
std::atomic<int> armed_dir{-1};
char armed_name[NAME_MAX + 1];

// What the handler restores before re-raising, so the signal ends the process as it would
// have without the cleanup.
struct sigaction restore_on_signal[3];

int slot_of(int sig) {
  for (int i = 0; i < 3; ++i) {
    if (cleanup_signals[i] == sig) return i;
  }
  return -1;
}

void remove_temporary_and_reraise(int sig) {
  const int saved_errno = errno;
  if (armed.exchange(0) != 0) ::unlinkat(armed_dir.load(), armed_name, 0);
  const int slot = slot_of(sig);
  if (slot >= 0) ::sigaction(sig, &restore_on_signal[slot], nullptr);
  // Blocked while this handler runs: delivered, by the restored disposition, on return.
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

void begin_signal_cleanup(signal_cleanup* saved) {
  struct sigaction action {};
  action.sa_handler = remove_temporary_and_reraise;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : cleanup_signals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < 3; ++i) {
    saved->installed[i] = false;
    if (::sigaction(cleanup_signals[i], nullptr, &saved->previous[i]) != 0) continue;
    // nohup and background jobs ignore some of these on purpose.
    if (saved->previous[i].sa_handler == SIG_IGN) continue;
    restore_on_signal[i] = saved->previous[i];
    saved->installed[i] = ::sigaction(cleanup_signals[i], &action, nullptr) == 0;
  }
}

void end_signal_cleanup(const signal_cleanup* saved) {
  disarm_temporary();
  for (int i = 0; i < 3; ++i) {
    if (saved->installed[i]) ::sigaction(cleanup_signals[i], &saved->previous[i], nullptr);
  }
}

void block_cleanup_signals(sigset_t* old) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : cleanup_signals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, old);
}

void restore_signal_mask(const sigset_t* old) { ::pthread_sigmask(SIG_SETMASK, old, nullptr); }

void arm_temporary(int dir_fd, const char* name) {
  armed.store(0);
  const std::size_t length = ::strnlen(name, NAME_MAX);
  std::memcpy(armed_name, name, length);
  armed_name[length] = '\0';
  armed_dir.store(dir_fd);
  armed.store(1);
}

void disarm_temporary() { armed.store(0); }
