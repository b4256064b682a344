#include "files/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "files/fresh_names.h"
#include "files/signals.h"

namespace {

// As the kernel's own limit on links followed in one lookup (MAXSYMLINKS), counted over the
// whole path.
constexpr int max_link_depth = 40;

// Random characters in a temporary's name: 64 bits, so that runs sharing a directory never
// pick the same name in practice, and O_EXCL settles it when they do.
constexpr std::size_t random_chars = 16;

// A file descriptor as unique_ptr's handle, so that every path out of a function closes it.
struct fd_handle {
  int fd = -1;
  fd_handle() = default;
  fd_handle(std::nullptr_t) {}  // how unique_ptr makes its empty value
  explicit fd_handle(int f) : fd(f) {}
  explicit operator bool() const { return fd >= 0; }
  friend bool operator==(fd_handle a, fd_handle b) { return a.fd == b.fd; }
  friend bool operator==(fd_handle a, std::nullptr_t) { return a.fd < 0; }
};
struct fd_closer {
  using pointer = fd_handle;
  void operator()(fd_handle h) const { ::close(h.fd); }
};
using owned_fd = std::unique_ptr<int, fd_closer>;

owned_fd own(int fd) { return fd < 0 ? owned_fd() : owned_fd(fd_handle(fd)); }
int fd_of(const owned_fd& f) { return f.get().fd; }

// Closes now, for the result: a file system may report a failed write only at close.
bool close_checked(owned_fd fd) { return ::close(fd.release().fd) == 0; }

// Where a write lands: a name in a directory held open, and that directory as a path from the
// working directory (or from /) through the directories walked, links replaced by their targets.
struct place {
  owned_fd dir;
  std::string name;
  std::string dir_path;
};

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// The components of path, in order; empty ones (from repeated or trailing slashes) dropped.
void push_components(const std::string& path, std::vector<std::string>* todo) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  // todo is a stack: its back is the next component.
  todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// The kernel's protected_symlinks rule: in a sticky, world-writable directory only links of
// the follower or of the directory's owner are followed, so that another user's planted link
// cannot aim our write at our own files.
bool may_follow(const struct stat& link, const struct stat& dir) {
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// A failed system call's status: its errno.
output_status system_failure(int error) { return {output_fault::system_error, error}; }
output_status last_error() { return system_failure(errno); }

// Walks path one component at a time, each opened without following it, so that every link
// on the way (a directory's or the file's own) is judged by may_follow in the directory that
// holds it, and nothing can be swapped between a check and its use. Ends at the directory
// holding the final name, which may not exist; *existing receives its status when it does.
output_status resolve(const char* path, place* out, struct stat* existing, bool* exists) {
  const std::string whole = path;
  if (whole.empty()) return system_failure(ENOENT);
  if (whole.back() == '/') return system_failure(EISDIR);
  owned_fd dir =
      own(::openat(AT_FDCWD, whole.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir == nullptr) return last_error();
  // Every component added is a directory, never a link, so ".." in it means what the walk did.
  std::string walked = whole.front() == '/' ? "/" : ".";
  std::vector<std::string> todo;
  push_components(whole, &todo);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    const int raw = ::openat(fd_of(dir), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (!last || errno != ENOENT) return last_error();
      *exists = false;
      out->dir = std::move(dir);
      out->name = std::move(name);
      out->dir_path = std::move(walked);
      return {};
    }
    owned_fd node = own(raw);
    if (::fstat(fd_of(node), existing) != 0) return last_error();
    if (S_ISLNK(existing->st_mode)) {
      // As the kernel says when a lookup meets more links than it follows.
      if (++links > max_link_depth) return system_failure(ELOOP);
      struct stat holder {};
      if (::fstat(fd_of(dir), &holder) != 0) return last_error();
      if (!may_follow(*existing, holder)) return {output_fault::refused_link, 0};
      // A target longer than PATH_MAX could not be opened anyway.
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(fd_of(node), "", target, sizeof target);
      if (length < 0) return last_error();
      if (length == 0) return system_failure(ENOENT);
      if (static_cast<std::size_t>(length) == sizeof target) return system_failure(ENAMETOOLONG);
      const std::string to(target, static_cast<std::size_t>(length));
      // A target naming a directory ("dir/") still ends in a name, which the rename refuses.
      push_components(to, &todo);
      if (to.front() == '/') {
        dir = own(::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir == nullptr) return last_error();
        walked.assign(1, '/');
      }
      // A link to "/" leaves no name to write.
      if (todo.empty()) return system_failure(EISDIR);
      continue;
    }
    if (last) {
      *exists = true;
      out->dir = std::move(dir);
      out->name = std::move(name);
      out->dir_path = std::move(walked);
      return {};
    }
    if (!S_ISDIR(existing->st_mode)) return system_failure(ENOTDIR);
    dir = std::move(node);
    walked = joined(walked, name);
  }
  // Not reached: the last component always returns above.
  return system_failure(ENOENT);
}

// The name the temporary for name gets: hidden, beside it, and short enough for NAME_MAX.
std::string temp_name(const std::string& name) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(::getpid());
    bits *= 0x9e3779b97f4a7c15u;
  }
  constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string suffix(random_chars, '0');
  for (char& c : suffix) {
    c = digits[bits & 31];
    bits = (bits >> 5) | (bits << 59);
  }
  const std::size_t room = NAME_MAX - 2 - random_chars;
  std::string temp(1, '.');
  temp.append(name, 0, room);
  temp.push_back('.');
  temp.append(suffix);
  return temp;
}

// The most one write call is given: a write under way looks for a signal passed on
// (files/signals.h) between calls, so this bounds how long it goes on after one, a few
// milliseconds of a disk's or the page cache's speed, at a cost of nothing measurable.
constexpr std::size_t write_call_bytes = std::size_t{8} << 20;

// A write given up for a signal passed on to the process's own handler.
output_status interrupted() { return {output_fault::system_error, EINTR}; }

output_status write_all(int fd, const output_piece* pieces, std::size_t count,
                        unsigned long signals_at_start) {
  for (std::size_t i = 0; i < count; ++i) {
    const char* data = static_cast<const char*>(pieces[i].data);
    std::size_t left = pieces[i].size;
    while (left > 0) {
      if (interrupted_since(signals_at_start)) return interrupted();
      const ssize_t put = ::write(fd, data, std::min(left, write_call_bytes));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return last_error();
      // A write of nothing for a request of something: no room, and no errno to say so.
      if (put == 0) return system_failure(ENOSPC);
      data += put;
      left -= static_cast<std::size_t>(put);
    }
  }
  return {};
}

int create_exclusively(int dir_fd, const char* name) {
  // 0666: the umask (or a default ACL) then gives what a plain create would.
  return ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Creates the temporary in p's directory, armed for removal from the moment it exists.
output_status create_temporary(const place& p, std::string* temp, owned_fd* out, int* slot) {
  int error = EEXIST;
  for (int attempt = 0; attempt < fresh_name_attempts && error == EEXIST; ++attempt) {
    *temp = temp_name(p.name);
    sigset_t mask;
    block_cleanup_signals(&mask);
    const int fd = create_armed(fd_of(p.dir), temp->c_str(), create_exclusively, slot);
    error = errno;
    restore_signal_mask(&mask);
    if (fd >= 0) {
      *out = own(fd);
      return {};
    }
  }
  return system_failure(error);
}

// The first failure of several steps is the one to report.
void keep_first(output_status* status, const output_status& next) {
  if (status->fault == output_fault::none) *status = next;
}

}  // namespace

// A temporary under way, from the moment the cleanup begins until it is published or removed.
struct pending_state {
  place p;
  std::string temp;
  int slot = -1;  // the signal cleanup's slot while the temporary exists
  // A stream's temporary, open while it is written; a shared temporary, which others fill,
  // held open until it is published, when it gets its final permission bits (final_mode, when
  // it differs from those it was filled with).
  owned_fd fd;
  int final_mode = -1;
  // Signals passed on before the write began: one more gives it up (files/signals.h).
  unsigned long signals_at_start = signals_passed();
};

void pending_state_deleter::operator()(pending_state* state) const {
  if (state->slot >= 0) {
    sigset_t mask;
    block_cleanup_signals(&mask);
    ::unlinkat(fd_of(state->p.dir), state->temp.c_str(), 0);
    disarm_temporary(state->slot);
    restore_signal_mask(&mask);
  }
  end_signal_cleanup();
  delete state;
}

namespace {

// Everything up to the writing: the path resolved, a file a plain open could not write refused,
// the temporary created armed for removal, an existing file's permissions given to it.
output_status open_temporary(const char* path, pending_state* s, owned_fd* fd) {
  struct stat existing {};
  bool replaces = false;
  if (const output_status r = resolve(path, &s->p, &existing, &replaces); !r.ok()) return r;
  replaces = replaces && S_ISREG(existing.st_mode);
  // A file a plain open could not write stays as it is.
  if (replaces && ::faccessat(fd_of(s->p.dir), s->p.name.c_str(), W_OK, AT_EACCESS) != 0) {
    return last_error();
  }
  if (const output_status r = create_temporary(s->p, &s->temp, fd, &s->slot); !r.ok()) {
    s->slot = -1;
    return r;
  }
  if (replaces && ::fchmod(fd_of(*fd), existing.st_mode & 0777) != 0) return last_error();
  return {};
}

// Synced and closed: a file system may report a failed write only at either.
output_status finish_temporary(owned_fd fd, output_status status) {
  // Some file systems cannot sync; the data has still reached the kernel.
  if (status.ok() && ::fsync(fd_of(fd)) != 0 && errno != EINVAL && errno != ENOTSUP) {
    status = last_error();
  }
  if (!close_checked(std::move(fd))) keep_first(&status, last_error());
  return status;
}

output_status write_temporary(const char* path, const output_piece* pieces, std::size_t count,
                              pending_state* s) {
  owned_fd fd;
  output_status status = open_temporary(path, s, &fd);
  if (fd == nullptr) return status;
  if (status.ok()) status = write_all(fd_of(fd), pieces, count, s->signals_at_start);
  return finish_temporary(std::move(fd), status);
}

}  // namespace

pending_output prepare_output(const char* path, const output_piece* pieces, std::size_t count) {
  pending_output pending;
  pending.state.reset(new pending_state);
  // Ended by the state's deleter.
  begin_signal_cleanup();
  pending.status = write_temporary(path, pieces, count, pending.state.get());
  return pending;
}

pending_output prepare_shared_output(const char* path, std::string* shared_path) {
  pending_output pending;
  pending.state.reset(new pending_state);
  pending_state* s = pending.state.get();
  // Ended by the state's deleter.
  begin_signal_cleanup();
  struct stat existing {};
  bool replaces = false;
  pending.status = resolve(path, &s->p, &existing, &replaces);
  if (!pending.status.ok()) return pending;
  replaces = replaces && S_ISREG(existing.st_mode);
  if (replaces && ::faccessat(fd_of(s->p.dir), s->p.name.c_str(), W_OK, AT_EACCESS) != 0) {
    pending.status = last_error();
    return pending;
  }
  pending.status = create_temporary(s->p, &s->temp, &s->fd, &s->slot);
  if (!pending.status.ok()) {
    s->slot = -1;
    return pending;
  }
  struct stat created {};
  if (::fstat(fd_of(s->fd), &created) != 0) {
    pending.status = last_error();
    return pending;
  }
  // The others open it for writing as its owner, whatever the umask left: the owner may read
  // and write it until it is published with the bits it is to keep.
  const auto final_mode = static_cast<int>((replaces ? existing.st_mode : created.st_mode) & 0777);
  const int fill_mode = final_mode | S_IRUSR | S_IWUSR;
  if (fill_mode != static_cast<int>(created.st_mode & 0777) &&
      ::fchmod(fd_of(s->fd), static_cast<mode_t>(fill_mode)) != 0) {
    pending.status = last_error();
    return pending;
  }
  if (fill_mode != final_mode) s->final_mode = final_mode;
  *shared_path = joined(s->p.dir_path, s->temp);
  return pending;
}

output_status publish_output(pending_output pending) {
  if (!pending.status.ok()) return pending.status;
  pending_state* s = pending.state.get();
  output_status status;
  if (s->fd) {
    if (s->final_mode >= 0 && ::fchmod(fd_of(s->fd), static_cast<mode_t>(s->final_mode)) != 0) {
      status = last_error();
    }
    if (!close_checked(std::move(s->fd))) keep_first(&status, last_error());
  }
  sigset_t mask;
  block_cleanup_signals(&mask);
  // The last moment a signal passed on can stop the file from appearing.
  if (status.ok() && interrupted_since(s->signals_at_start)) status = interrupted();
  // rename replaces whatever now holds the name, link or file, and never follows it.
  if (!status.ok()) {
    ::unlinkat(fd_of(s->p.dir), s->temp.c_str(), 0);
  } else if (::renameat(fd_of(s->p.dir), s->temp.c_str(), fd_of(s->p.dir), s->p.name.c_str()) !=
             0) {
    status = last_error();
    ::unlinkat(fd_of(s->p.dir), s->temp.c_str(), 0);
  }
  disarm_temporary(s->slot);
  s->slot = -1;
  restore_signal_mask(&mask);
  return status;
}

output_status write_output(const char* path, const output_piece* pieces, std::size_t count) {
  return publish_output(prepare_output(path, pieces, count));
}

output_stream open_output(const char* path) {
  output_stream stream;
  stream.state.reset(new pending_state);
  // Ended by the state's deleter.
  begin_signal_cleanup();
  stream.status = open_temporary(path, stream.state.get(), &stream.state->fd);
  return stream;
}

void write_output_at(output_stream* stream, std::uint64_t offset, const void* data,
                     std::size_t size) {
  if (!stream->status.ok()) return;
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    if (interrupted_since(stream->state->signals_at_start)) {
      stream->status = interrupted();
      return;
    }
    const ssize_t put = ::pwrite(fd_of(stream->state->fd), at, std::min(size, write_call_bytes),
                                 static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of nothing for a request of something: no room, and no errno to say so.
      stream->status = put < 0 ? last_error() : system_failure(ENOSPC);
      return;
    }
    at += put;
    offset += static_cast<std::uint64_t>(put);
    size -= static_cast<std::size_t>(put);
  }
}

pending_output close_output(output_stream stream) {
  pending_output pending;
  pending.status = stream.status;
  if (stream.state && stream.state->fd) {
    pending.status = finish_temporary(std::move(stream.state->fd), stream.status);
  }
  pending.state = std::move(stream.state);
  return pending;
}

// The directory is held open, so that the armed name is removed from the directory it was found
// in.
struct shared_guard_state {
  owned_fd dir;
  int slot = -1;
};

void shared_guard_deleter::operator()(shared_guard_state* state) const {
  if (state->slot >= 0) {
    sigset_t mask;
    block_cleanup_signals(&mask);
    disarm_temporary(state->slot);
    restore_signal_mask(&mask);
  }
  end_signal_cleanup();
  delete state;
}

namespace {

// The file as it is, without following a link or creating anything: arming needs it to exist.
int open_existing(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

shared_output_guard guard_shared_output(const std::string& shared_path) {
  shared_output_guard guard(new shared_guard_state);
  // Ended by the guard's deleter.
  begin_signal_cleanup();
  const std::size_t slash = shared_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : shared_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? shared_path : shared_path.substr(slash + 1);
  guard->dir = own(::openat(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!guard->dir || name.empty() || name.size() > NAME_MAX) return guard;
  sigset_t mask;
  block_cleanup_signals(&mask);
  const owned_fd file =
      own(create_armed(fd_of(guard->dir), name.c_str(), open_existing, &guard->slot));
  if (!file) guard->slot = -1;
  restore_signal_mask(&mask);
  return guard;
}
