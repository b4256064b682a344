#pragma once

// Atomic output files: every file the program creates goes through write_output, so that each
// gets the same guarantees whatever its format. Nothing here prints: a failure comes back as an
// output_status with its cause, and the caller says what it means.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A run of bytes to write; a file is the concatenation of its pieces in order.
struct output_piece {
  const void* data;
  std::size_t size;
};

enum class output_fault {
  none,          // the file was written and is in place under its name
  refused_link,  // a symbolic link on the path that the protected_symlinks rule does not follow
  system_error,  // a system call failed, or the path cannot name a file: error holds the errno
};

struct output_status {
  output_fault fault = output_fault::none;
  int error = 0;  // for system_error: the errno of the step that failed first
  bool ok() const { return fault == output_fault::none; }
};

// Writes the pieces to path, which is used as given (relative to the working directory unless
// it starts with '/'). The file appears under path only once it has been written in full and
// synced; a failure leaves any existing file of that name as it was, removes the temporary and
// reports the first step that failed. A new file gets the permissions a plain create would give
// under the umask; a replaced file keeps its permission bits. A file that a plain open could
// not write (no write permission for the effective user) is refused with that open's errno.
//
// A symbolic link at path is written through to the file it names, except where the kernel's
// protected_symlinks rule would refuse to follow it, whatever the machine's setting and for
// root too: a link in a sticky, world-writable directory is followed only when it belongs to
// the effective user or to the directory's owner. A refused link and its target are left as
// they are. The rule applies to every link on the way, a directory's as well as the file's own,
// at most 40 in all (then ELOOP, as the kernel's own limit). The path is walked one component at
// a time through descriptors, each link judged on the link itself, so swapping a link or a
// directory during the write cannot redirect it.
//
// The temporary file has a random name in the target's directory, created exclusively, so
// several processes writing one name never share a temporary; each publishes a whole file.
// While it exists, SIGINT, SIGTERM and SIGHUP remove it and then end the process by that
// signal (see signals.h); in a process that passes such a signal to its own handler
// (pass_caught_signals), the write gives up instead, reporting system_error EINTR, and its
// temporary is removed. Memory: a few hundred bytes beyond the pieces, which are not copied.
// Calls may run on several threads at once, on different paths; the signal cleanup removes
// every temporary under way.
output_status write_output(const char* path, const output_piece* pieces, std::size_t count);

// The same in two steps, for a caller that writes a file while it still has something to say
// before the file may appear: prepare_output does everything up to the rename (the temporary
// written in full, synced and closed, armed for removal on a signal), publish_output renames it
// onto its name. A pending output dropped unpublished is removed. prepare_output's failure
// (pending.status) is the one write_output would report; publish_output then reports it again
// and publishes nothing. Pieces need to live only until prepare_output returns.
struct pending_state;
struct pending_state_deleter {
  void operator()(pending_state* state) const;
};
struct pending_output {
  std::unique_ptr<pending_state, pending_state_deleter> state;
  output_status status;
};
pending_output prepare_output(const char* path, const output_piece* pieces, std::size_t count);
output_status publish_output(pending_output pending);

// A file written a piece at a time at offsets of its own, for a writer whose data comes in
// another order than the file's (a run out of core has its outputs a slab of rows at a time, and
// a PFM stores its rows bottom-up): open_output does what prepare_output does before it writes
// (the path resolved and its links judged, a file a plain open could not write refused, the
// temporary created and armed for removal on a signal, an existing file's permissions given to
// it), write_output_at puts bytes at an offset, and close_output syncs and closes the temporary,
// giving the pending output that publish_output renames into place. Bytes never written read as
// zeros. The first failure is kept: every later step does nothing, and close_output's status
// reports it, as prepare_output's does. A stream dropped unclosed is removed. Calls on one stream
// from one thread at a time; streams of different paths may be written at once.
struct output_stream {
  std::unique_ptr<pending_state, pending_state_deleter> state;
  output_status status;
};
output_stream open_output(const char* path);
void write_output_at(output_stream* stream, std::uint64_t offset, const void* data,
                     std::size_t size);
pending_output close_output(output_stream stream);

// A temporary for path that other processes fill (the ranks of an MPI program, each writing its
// part at its offset), by the same rules: the path resolved under the link rule, a file that a
// plain open could not write refused, a random name created exclusively beside the target, armed
// for removal on a signal. It is left empty and held open; *shared_path receives a path that
// names it from the working directory (or from / when the path or a link on it is absolute),
// through the directories the walk went through with every link replaced by its target, so that
// processes sharing the working directory on a shared file system open this very file. Until it
// is published its owner may read and write it; publish_output then gives it the permission bits
// prepare_output would have (those of a plain create, or of the file it replaces), closes it and
// renames it. The others must have synced and closed it by then. Dropped unpublished, it is
// removed.
pending_output prepare_shared_output(const char* path, std::string* shared_path);

// Another process's shared temporary, named by its shared path (from this process's working
// directory), armed here too: while the guard lives, SIGINT, SIGTERM and SIGHUP remove it before
// they end this process, as they do in the process that made it, so that whichever process a
// signal reaches first leaves nothing behind (an MPI job's ranks end together, and a rank killed
// outright then cannot). Dropping the guard only disarms it. A name that names no file arms
// nothing.
struct shared_guard_state;
struct shared_guard_deleter {
  void operator()(shared_guard_state* state) const;
};
using shared_output_guard = std::unique_ptr<shared_guard_state, shared_guard_deleter>;
shared_output_guard guard_shared_output(const std::string& shared_path);
