#include "files/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace {

constexpr int cleanup_signals[3] = {SIGINT, SIGTERM, SIGHUP};

// A slot's life: free, claimed (its name being written), armed (the handler removes its file),
// removed (the handler has taken it: it stays so, since the process is ending).
enum slot_state : int { slot_free, slot_claimed, slot_armed, slot_removed };

struct armed_slot {
  std::atomic<int> state{slot_free};
  int dir = -1;
  char name[NAME_MAX + 1] = {};
};
armed_slot slots[cleanup_slots];

// Set by the handler before it looks at the slots; creations under way are counted, so that it
// waits for each to be armed (a single openat) and none starts after it has looked.
std::atomic<int> ending{0};
std::atomic<int> creating{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads these atomics");

// Set once by pass_caught_signals; counted by the handler for each signal it passes on.
std::atomic<bool> passing{false};
std::atomic<unsigned long> passed{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free, "the handler counts in it");

// What the handler restores before re-raising, so the signal ends the process as it would
// have without the cleanup; and what end_signal_cleanup restores.
struct sigaction restore_on_signal[3];
bool installed[3];
std::mutex install_lock;
int active_cleanups = 0;

int slot_of(int sig) {
  for (int i = 0; i < 3; ++i) {
    if (cleanup_signals[i] == sig) return i;
  }
  return -1;
}

void remove_temporaries_and_reraise(int sig) {
  const int saved_errno = errno;
  ending.store(1);
  while (creating.load() != 0) {
  }
  for (armed_slot& s : slots) {
    int armed = slot_armed;
    if (s.state.compare_exchange_strong(armed, slot_removed)) ::unlinkat(s.dir, s.name, 0);
  }
  const int slot = slot_of(sig);
  if (slot >= 0) ::sigaction(sig, &restore_on_signal[slot], nullptr);
  // Blocked while this handler runs: delivered, by the restored disposition, on return.
  ::raise(sig);
  errno = saved_errno;
}

// Whether a disposition is a handler of the process's own, which returns to let it go on.
bool catches(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ||
         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

void on_cleanup_signal(int sig, siginfo_t* info, void* context) {
  const int slot = slot_of(sig);
  if (slot >= 0 && passing.load() && catches(restore_on_signal[slot])) {
    passed.fetch_add(1);
    const struct sigaction& theirs = restore_on_signal[slot];
    if ((theirs.sa_flags & SA_SIGINFO) != 0) {
      theirs.sa_sigaction(sig, info, context);
    } else {
      theirs.sa_handler(sig);
    }
    return;
  }
  remove_temporaries_and_reraise(sig);
}

// The process is ending by a signal on another thread: this one waits for that.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

}  // namespace

void begin_signal_cleanup() {
  const std::lock_guard<std::mutex> hold(install_lock);
  if (active_cleanups++ > 0) return;
  struct sigaction action {};
  action.sa_sigaction = on_cleanup_signal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (const int sig : cleanup_signals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < 3; ++i) {
    installed[i] = false;
    struct sigaction previous {};
    if (::sigaction(cleanup_signals[i], nullptr, &previous) != 0) continue;
    // nohup and background jobs ignore some of these on purpose.
    if (previous.sa_handler == SIG_IGN) continue;
    restore_on_signal[i] = previous;
    installed[i] = ::sigaction(cleanup_signals[i], &action, nullptr) == 0;
  }
}

void end_signal_cleanup() {
  const std::lock_guard<std::mutex> hold(install_lock);
  if (--active_cleanups > 0) return;
  for (int i = 0; i < 3; ++i) {
    if (installed[i]) ::sigaction(cleanup_signals[i], &restore_on_signal[i], nullptr);
    installed[i] = false;
  }
}

void pass_caught_signals() { passing.store(true); }

unsigned long signals_passed() { return passed.load(); }

bool interrupted_since(unsigned long count) { return passed.load() != count; }

void block_cleanup_signals(sigset_t* old) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : cleanup_signals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, old);
}

void restore_signal_mask(const sigset_t* old) { ::pthread_sigmask(SIG_SETMASK, old, nullptr); }

int create_armed(int dir_fd, const char* name, int (*create)(int dir_fd, const char* name),
                 int* slot) {
  armed_slot* s = nullptr;
  while (s == nullptr) {
    for (armed_slot& candidate : slots) {
      int free = slot_free;
      if (candidate.state.compare_exchange_strong(free, slot_claimed)) {
        s = &candidate;
        break;
      }
    }
    // Every slot is held by a write under way: one ends soon.
    if (s == nullptr) ::usleep(1000);
  }
  // Counted before ending is looked at, and the handler sets ending before it looks at the
  // count: either it waits for this creation to be armed, or this one sees it and stops.
  creating.fetch_add(1);
  if (ending.load() != 0) {
    creating.fetch_sub(1);
    wait_for_the_end();
  }
  const std::size_t length = ::strnlen(name, NAME_MAX);
  std::memcpy(s->name, name, length);
  s->name[length] = '\0';
  s->dir = dir_fd;
  s->state.store(slot_armed);
  const int fd = create(dir_fd, s->name);
  const int error = errno;
  *slot = static_cast<int>(s - slots);
  creating.fetch_sub(1);
  if (fd < 0) disarm_temporary(*slot);
  errno = error;
  return fd;
}

void disarm_temporary(int slot) {
  int armed = slot_armed;
  if (!slots[slot].state.compare_exchange_strong(armed, slot_free)) wait_for_the_end();
}
