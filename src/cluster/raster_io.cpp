#include "cluster/raster_io.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One collective call's share of a rank's transfer: blocks of block_bytes in memory, from
// memory, each stride bytes after the one before (negative for a bottom-up raster, whose file
// order is the rows' reverse), contiguous in the file from file_offset.
struct piece {
  MPI_Offset file_offset = 0;
  char* memory = nullptr;
  std::size_t block_bytes = 0;
  std::size_t blocks = 0;
  MPI_Aint stride = 0;
};

// How a rank's rows split into pieces, over the first `present` bytes of its part in file order
// (all of them, unless the file ends early). When the rows lie in memory as in the file (top
// down, back to back), the rank's bytes are contiguous on both sides and go in pieces of
// piece_bytes. Otherwise (bottom up, whose rows run backwards in memory, or rows further apart
// in memory than their length) they are contiguous in the file only: a piece is as many whole
// rows as fit, or, when a row alone exceeds piece_bytes or the file ends inside the rank's part,
// at most one row's bytes.
struct transfer {
  std::size_t piece_bytes = max_piece_bytes;
  MPI_Offset file_start = 0;  // the file offset of the rank's first byte in file order
  char* base = nullptr;       // the rank's rows in image order
  std::size_t row_bytes = 0;
  std::size_t memory_stride = 0;  // bytes from a row to the next in memory
  std::size_t rows = 0;
  std::size_t present = 0;         // bytes of the rank's part that the file holds, in file order
  bool reversed = false;           // the file's row order is memory's reversed
  bool by_rows = false;            // pieces follow the rows (reversed, or rows apart in memory)
  std::size_t rows_per_piece = 0;  // by_rows: whole rows a piece holds, or 0
  std::size_t pieces_per_row = 0;  // by_rows with rows_per_piece 0: pieces of one row

  std::size_t bytes() const { return rows * row_bytes; }

  // Row j of the rank's part in file order, in memory.
  char* memory_row(std::size_t j) const {
    return base + (reversed ? rows - 1 - j : j) * memory_stride;
  }

  std::size_t count() const {
    if (!by_rows) return (present + piece_bytes - 1) / piece_bytes;
    if (rows_per_piece > 0) return (rows + rows_per_piece - 1) / rows_per_piece;
    const std::size_t rest = present % row_bytes;
    return present / row_bytes * pieces_per_row + (rest + piece_bytes - 1) / piece_bytes;
  }

  piece at(std::size_t i) const {
    piece p;
    p.blocks = 1;
    if (!by_rows) {
      const std::size_t start = i * piece_bytes;
      p.file_offset = file_start + static_cast<MPI_Offset>(start);
      p.memory = base + start;
      p.block_bytes = std::min(piece_bytes, present - start);
      return p;
    }
    if (rows_per_piece > 0) {
      const std::size_t j = i * rows_per_piece;
      p.file_offset = file_start + static_cast<MPI_Offset>(j * row_bytes);
      p.memory = memory_row(j);
      p.block_bytes = row_bytes;
      p.blocks = std::min(rows_per_piece, rows - j);
      const auto stride = static_cast<MPI_Aint>(memory_stride);
      p.stride = reversed ? -stride : stride;
      return p;
    }
    const std::size_t j = i / pieces_per_row;
    const std::size_t within = (i % pieces_per_row) * piece_bytes;
    const std::size_t at = j * row_bytes + within;
    p.file_offset = file_start + static_cast<MPI_Offset>(at);
    p.memory = memory_row(j) + within;
    p.block_bytes = std::min({piece_bytes, row_bytes - within, present - at});
    return p;
  }

  // Zeroes every row in memory, for a part the file holds only in part.
  void clear() const {
    for (std::size_t j = 0; j < rows; ++j) std::memset(memory_row(j), 0, row_bytes);
  }
};

// file_size: the file's size, or -1 to take every byte as present (a write).
transfer transfer_of(const raster_layout& layout, line_range rows, void* data,
                     MPI_Offset file_size) {
  transfer t;
  t.piece_bytes = std::clamp<std::size_t>(layout.piece_bytes, 1, max_piece_bytes);
  t.base = static_cast<char*>(data);
  t.row_bytes = layout.row_bytes;
  t.memory_stride = layout.memory_stride == 0 ? layout.row_bytes : layout.memory_stride;
  t.rows = static_cast<std::size_t>(rows.count);
  // A single row reads the same either way.
  t.reversed = layout.order == row_order::bottom_up && rows.count > 1;
  t.by_rows = t.reversed || (t.memory_stride != t.row_bytes && rows.count > 1);
  const std::ptrdiff_t first_in_file =
      layout.order == row_order::bottom_up ? layout.height - rows.first - rows.count : rows.first;
  t.file_start = layout.data_offset +
                 static_cast<MPI_Offset>(first_in_file) * static_cast<MPI_Offset>(t.row_bytes);
  t.present = t.bytes();
  if (file_size >= 0) {
    const MPI_Offset held = std::max<MPI_Offset>(file_size - t.file_start, 0);
    t.present = std::min(t.present, static_cast<std::size_t>(held));
  }
  if (t.by_rows) {
    t.pieces_per_row = (t.row_bytes + t.piece_bytes - 1) / t.piece_bytes;
    // Whole rows only while the part is whole: a cut row goes in pieces of its own.
    if (t.present == t.bytes()) t.rows_per_piece = t.piece_bytes / t.row_bytes;
  }
  return t;
}

// A piece's memory as an MPI datatype: plain bytes, or a vector of equal blocks with a stride.
// Owns the derived type it makes.
struct piece_type {
  MPI_Datatype type = MPI_BYTE;
  int count = 0;
  explicit piece_type(const piece& p) {
    if (p.blocks <= 1) {
      count = static_cast<int>(p.block_bytes * p.blocks);
      return;
    }
    MPI_Type_create_hvector(static_cast<int>(p.blocks), static_cast<int>(p.block_bytes), p.stride,
                            MPI_BYTE, &type);
    MPI_Type_commit(&type);
    count = 1;
  }
  ~piece_type() {
    if (type != MPI_BYTE) MPI_Type_free(&type);
  }
  piece_type(const piece_type&) = delete;
  piece_type& operator=(const piece_type&) = delete;
};

// The bytes a call moved, from its status.
std::size_t moved(const MPI_Status& status, const piece_type& t) {
  MPI_Count n = 0;
  if (MPI_Get_elements_x(&status, t.type, &n) != MPI_SUCCESS || n == MPI_UNDEFINED) return 0;
  return static_cast<std::size_t>(n);
}

// Collective calls must match across ranks: every rank makes as many as the rank with the most
// pieces, the ones past its own with nothing to move.
std::size_t calls_needed(MPI_Comm comm, const transfer& t) {
  unsigned long long mine = t.count();
  unsigned long long most = 0;
  MPI_Allreduce(&mine, &most, 1, MPI_UNSIGNED_LONG_LONG, MPI_MAX, comm);
  return static_cast<std::size_t>(most);
}

bool all_true(MPI_Comm comm, bool mine) {
  int v = mine ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&v, &all, 1, MPI_INT, MPI_MIN, comm);
  return all == 1;
}

// Where a call past a rank's own pieces points: a valid address with nothing to move.
char nothing = 0;

// The failure the ranks report: ROMIO fails a collective call on every rank when it fails on one,
// with a class of its own (MPI_ERR_IO) on those where nothing failed, so the lowest rank with a
// more telling class is the one that names the cause.
rows_written agree_failure(MPI_Comm comm, int error_class) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  std::vector<int> classes(static_cast<std::size_t>(ranks));
  MPI_Allgather(&error_class, 1, MPI_INT, classes.data(), 1, MPI_INT, comm);
  rows_written first;
  for (int r = 0; r < ranks; ++r) {
    const int c = classes[static_cast<std::size_t>(r)];
    if (c == MPI_SUCCESS) continue;
    if (first.ok()) first = {c, r};
    if (c != MPI_ERR_IO && c != MPI_ERR_OTHER) return {c, r};
  }
  return first;
}

// ROMIO takes what comes before a path's first colon for the name of a file-system driver
// ("nfs:", "lustre:"), and a name it does not know fails the open: a path with a colon goes to
// it behind "ufs:", the generic POSIX driver's, which every file system can be driven by.
std::string mpi_io_name(const char* path) {
  const std::string p = path;
  return p.find(':') == std::string::npos ? p : "ufs:" + p;
}

// Every rank reads and writes its own rows, one contiguous stretch of the file, in large
// pieces: ROMIO's collective buffering would gather them on one aggregator per host and move
// them all through it, so each rank does its own I/O inside the collective calls.
struct own_io_hints {
  MPI_Info info = MPI_INFO_NULL;
  own_io_hints() {
    MPI_Info_create(&info);
    MPI_Info_set(info, "romio_cb_read", "disable");
    MPI_Info_set(info, "romio_cb_write", "disable");
  }
  ~own_io_hints() { MPI_Info_free(&info); }
  own_io_hints(const own_io_hints&) = delete;
  own_io_hints& operator=(const own_io_hints&) = delete;
};

}  // namespace

rows_read read_rows(MPI_Comm comm, const char* path, const raster_layout& layout, line_range rows,
                    void* dst) {
  MPI_File fh = MPI_FILE_NULL;
  const own_io_hints hints;
  const bool opened = MPI_File_open(comm, mpi_io_name(path).c_str(), MPI_MODE_RDONLY, hints.info,
                                    &fh) == MPI_SUCCESS;
  // A rank that could not open the file must not leave the others in a collective read.
  if (!all_true(comm, opened)) {
    if (opened) MPI_File_close(&fh);
    return {};
  }
  // Reads stop at the file's end, as rank 0 sees it: no rank asks for bytes past it, so a short
  // read is a failure, never the end of the file.
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Offset size = -1;
  if (rank == 0 && MPI_File_get_size(fh, &size) != MPI_SUCCESS) size = -1;
  MPI_Bcast(&size, 1, MPI_OFFSET, 0, comm);
  if (size < 0) {
    MPI_File_close(&fh);
    return {};
  }
  const transfer t = transfer_of(layout, rows, dst, size);
  if (t.present < t.bytes()) t.clear();
  const std::size_t calls = calls_needed(comm, t);
  bool ok = true;
  for (std::size_t i = 0; i < calls; ++i) {
    MPI_Status status;
    if (i < t.count()) {
      const piece p = t.at(i);
      const piece_type type(p);
      if (MPI_File_read_at_all(fh, p.file_offset, p.memory, type.count, type.type, &status) !=
              MPI_SUCCESS ||
          moved(status, type) != p.block_bytes * p.blocks) {
        ok = false;
      }
    } else if (MPI_File_read_at_all(fh, 0, &nothing, 0, MPI_BYTE, &status) != MPI_SUCCESS) {
      ok = false;
    }
  }
  if (MPI_File_close(&fh) != MPI_SUCCESS) ok = false;
  if (!all_true(comm, ok)) return {};
  unsigned long long mine = t.present;
  unsigned long long total = 0;
  MPI_Allreduce(&mine, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm);
  const auto expected = static_cast<unsigned long long>(layout.height) * layout.row_bytes;
  return {total == expected ? raster_read::complete : raster_read::short_raster,
          static_cast<MPI_Offset>(total)};
}

rows_written write_rows(MPI_Comm comm, const char* path, const void* header,
                        std::size_t header_bytes, const raster_layout& layout, line_range rows,
                        const void* src) {
  // The first step that failed on this rank, as MPI's error class.
  int failure = MPI_SUCCESS;
  const auto step = [&](int code, bool whole = true) {
    if (failure != MPI_SUCCESS) return;
    if (code != MPI_SUCCESS) {
      MPI_Error_class(code, &failure);
    } else if (!whole) {
      failure = MPI_ERR_IO;
    }
  };
  MPI_File fh = MPI_FILE_NULL;
  const own_io_hints hints;
  step(MPI_File_open(comm, mpi_io_name(path).c_str(), MPI_MODE_WRONLY, hints.info, &fh));
  const rows_written opened = agree_failure(comm, failure);
  if (!opened.ok()) {
    if (failure == MPI_SUCCESS) MPI_File_close(&fh);
    return opened;
  }
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  // The final size first: a longer file left at path loses its tail, and the rows then fill
  // what the header does not.
  const MPI_Offset size = layout.data_offset + static_cast<MPI_Offset>(layout.height) *
                                                   static_cast<MPI_Offset>(layout.row_bytes);
  step(MPI_File_set_size(fh, size));
  if (rank == 0 && header_bytes > 0) {
    for_each_piece(header_bytes, [&](std::size_t done, int n) {
      MPI_Status status;
      // The header is only read: MPI's signature wants a non-const buffer.
      void* from = const_cast<char*>(static_cast<const char*>(header) + done);
      int written = 0;
      const int code =
          MPI_File_write_at(fh, static_cast<MPI_Offset>(done), from, n, MPI_BYTE, &status);
      step(code, code == MPI_SUCCESS && MPI_Get_count(&status, MPI_BYTE, &written) == MPI_SUCCESS &&
                     written == n);
    });
  }
  // Only read, as above.
  const transfer t = transfer_of(layout, rows, const_cast<void*>(src), -1);
  const std::size_t calls = calls_needed(comm, t);
  for (std::size_t i = 0; i < calls; ++i) {
    MPI_Status status;
    if (i < t.count()) {
      const piece p = t.at(i);
      const piece_type type(p);
      const int code =
          MPI_File_write_at_all(fh, p.file_offset, p.memory, type.count, type.type, &status);
      step(code, code == MPI_SUCCESS && moved(status, type) == p.block_bytes * p.blocks);
    } else {
      step(MPI_File_write_at_all(fh, 0, &nothing, 0, MPI_BYTE, &status));
    }
  }
  step(MPI_File_sync(fh));
  step(MPI_File_close(&fh));
  return agree_failure(comm, failure);
}

void scatter_rows(MPI_Comm comm, const void* all, std::size_t row_bytes, std::ptrdiff_t height,
                  std::ptrdiff_t row_block, void* dst) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  // Pieces from rank 0 to one rank arrive in the order sent: one tag serves them all.
  constexpr int scatter_tag = 19;
  const auto bytes_of = [&](int r) {
    return static_cast<std::size_t>(block_of_rank(height, row_block, r).count) * row_bytes;
  };
  if (rank != 0) {
    char* to = static_cast<char*>(dst);
    for_each_piece(bytes_of(rank), [&](std::size_t done, int n) {
      MPI_Recv(to + done, n, MPI_BYTE, 0, scatter_tag, comm, MPI_STATUS_IGNORE);
    });
    return;
  }
  const char* from = static_cast<const char*>(all);
  if (bytes_of(0) > 0) std::memcpy(dst, from, bytes_of(0));
  for (int r = 1; r < ranks; ++r) {
    const line_range rows = block_of_rank(height, row_block, r);
    const char* src = from + static_cast<std::size_t>(rows.first) * row_bytes;
    for_each_piece(bytes_of(r), [&](std::size_t done, int n) {
      // MPI's signature wants a non-const buffer; the rows are only read.
      MPI_Send(const_cast<char*>(src + done), n, MPI_BYTE, r, scatter_tag, comm);
    });
  }
}

void gather_rows(MPI_Comm comm, const void* mine, std::size_t row_bytes, std::ptrdiff_t height,
                 std::ptrdiff_t row_block, void* all) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  // Pieces from one rank to rank 0 arrive in the order sent: one tag serves them all.
  constexpr int gather_tag = 23;
  const auto bytes_of = [&](int r) {
    return static_cast<std::size_t>(block_of_rank(height, row_block, r).count) * row_bytes;
  };
  if (rank != 0) {
    const char* from = static_cast<const char*>(mine);
    for_each_piece(bytes_of(rank), [&](std::size_t done, int n) {
      // MPI's signature wants a non-const buffer; the rows are only read.
      MPI_Send(const_cast<char*>(from + done), n, MPI_BYTE, 0, gather_tag, comm);
    });
    return;
  }
  char* to = static_cast<char*>(all);
  if (bytes_of(0) > 0) std::memcpy(to, mine, bytes_of(0));
  for (int r = 1; r < ranks; ++r) {
    const line_range rows = block_of_rank(height, row_block, r);
    char* dst = to + static_cast<std::size_t>(rows.first) * row_bytes;
    for_each_piece(bytes_of(r), [&](std::size_t done, int n) {
      MPI_Recv(dst + done, n, MPI_BYTE, r, gather_tag, comm, MPI_STATUS_IGNORE);
    });
  }
}
