#pragma once

// Scratch space for a run that does not fit in memory: one file of a fixed size, read and
// written by offset, that no name ever points to, so that no end of the process (a crash, a
// signal, SIGKILL, a power cut) can leave it behind. Its space goes back to the file system when
// it is closed or the process ends.
//
// Where: --scratch DIR when given, else $TMPDIR, else /tmp (scratch_directory). The file is made
// with O_TMPFILE, which creates it without a name; where the file system has no O_TMPFILE (NFS,
// older kernels) it is created under a random name, exclusively, with mode 0600, and unlinked at
// once, with SIGINT, SIGTERM and SIGHUP held off between the two steps. Nobody else can open it
// either way. Its whole size is reserved when it is made (fallocate), so that a full disk shows
// then rather than hours into a run; a file system that cannot reserve gets a sparse file of the
// size, whose writes may then fail with ENOSPC.
//
// Nothing here prints: a failure comes back as a scratch_status naming the step and its errno,
// which the app words (app/messages.h). Reads and writes transfer the whole range or fail,
// retrying short transfers and EINTR. Memory: a few bytes for the handle; the data is moved
// straight between the caller's buffer and the file.
//
// Thread safety: the functions keep no state of their own; reads and writes of one scratch file
// may run on several threads at once on ranges that do not overlap (and reads of one range
// beside each other). A range must lie within the file's size: one that does not is the caller's
// mistake, refused with std::out_of_range before anything is transferred.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The step that failed.
enum class scratch_step {
  none,     // nothing failed
  measure,  // the directory's file system could not be asked for its free space (statvfs)
  create,   // the file could not be made (the directory is missing, not one, not writable, ...)
  reserve,  // its space could not be reserved (ENOSPC: the disk is full, EDQUOT: over quota)
  write,    // a write failed (ENOSPC, EIO, ...)
  read,     // a read failed (EIO, ...)
};

struct scratch_status {
  scratch_step failed = scratch_step::none;
  int error = 0;  // the errno of the failed step
  bool ok() const { return failed == scratch_step::none; }
};

// The directory scratch goes in: option (--scratch) unless it is null or empty, else tmpdir (the
// TMPDIR environment variable's value, as getenv gives it) unless null or empty, else "/tmp".
std::string scratch_directory(const char* option, const char* tmpdir);

// The bytes an unprivileged process may still write to the file system that holds dir
// (statvfs's f_bavail blocks of f_frsize bytes), in *bytes; saturates at UINT64_MAX.
scratch_status scratch_free_bytes(const char* dir, std::uint64_t* bytes);

struct scratch_state;
struct scratch_closer {
  void operator()(scratch_state* state) const;
};
// An open scratch file; releasing it closes the file and frees its space.
using scratch_file = std::unique_ptr<scratch_state, scratch_closer>;

// How the file is made; only the tests ask for the second way.
enum class scratch_naming {
  unnamed,              // O_TMPFILE, else the second way
  named_then_unlinked,  // a random name, unlinked at once
};

// Makes a scratch file of bytes bytes (at most INT64_MAX) in dir and, unless reserve is false
// (only the tests ask, for a file whose writes may then run out of space), reserves its space; its
// contents read as zeros until written. On failure *file is left empty and no file remains.
scratch_status create_scratch(const char* dir, std::uint64_t bytes, scratch_file* file,
                              scratch_naming naming = scratch_naming::unnamed, bool reserve = true);

// The size the file was made with.
std::uint64_t scratch_size(const scratch_file& file);

// Writes size bytes from data at offset, all of them or a failure.
scratch_status write_scratch(const scratch_file& file, std::uint64_t offset, const void* data,
                             std::size_t size);

// Reads size bytes at offset into data, all of them or a failure.
scratch_status read_scratch(const scratch_file& file, std::uint64_t offset, void* data,
                            std::size_t size);

// The same for count pieces of piece_bytes each, back to back in the file from offset and
// stride bytes apart in memory from data (a block of a plane's rows): what count calls of
// write_scratch or read_scratch would move, in a few vectored calls (pwritev, preadv).
scratch_status write_scratch_pieces(const scratch_file& file, std::uint64_t offset,
                                    const void* data, std::size_t piece_bytes, std::size_t stride,
                                    std::size_t count);
scratch_status read_scratch_pieces(const scratch_file& file, std::uint64_t offset, void* data,
                                   std::size_t piece_bytes, std::size_t stride, std::size_t count);
