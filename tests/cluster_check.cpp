// Run under mpirun by cluster_test and the two-hosts test: every function of src/cluster on a
// table of plane sizes, each rank's result compared bit for bit with what one process computes
// on the whole plane. Every rank generates the same whole planes, so each checks its own part.
//
//   cluster_check DIR [--show-namespaces]
//
// DIR is a directory every rank sees (the files of the MPI-IO checks go there). With
// --show-namespaces rank 0 also prints each rank's network namespace, one line a rank. The last
// line says how many checks failed; the exit status is 1 on every rank when any did.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cluster/collective.h"
#include "cluster/edge_rows.h"
#include "cluster/raster_io.h"
#include "cluster/session.h"
#include "cluster/slabs.h"
#include "cluster/transpose.h"

#if defined(__SANITIZE_ADDRESS__)
// Open MPI and the components it loads keep allocations until the process ends, most of them in
// modules unloaded by then, which LeakSanitizer can neither name nor so be told to ignore: leak
// checking is off in the MPI programs. AddressSanitizer's other checks stay on.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

// Plane sizes, width x height: single pixels, one row, one column, odd and even counts, more
// ranks than rows or columns, and sizes whose blocks leave the last rank a short or empty slab.
struct plane_size {
  std::ptrdiff_t width;
  std::ptrdiff_t height;
};
constexpr plane_size sizes[] = {
    {1, 1}, {2, 1}, {1, 2},   {7, 1},   {1, 7},   {2, 2},  {3, 5},  {5, 3},
    {4, 9}, {9, 4}, {16, 16}, {17, 33}, {33, 17}, {64, 3}, {3, 64}, {101, 57},
};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Any 64 bits, NaN payloads, infinities and subnormals included: a transpose must move them all.
double any_double(std::uint64_t i) {
  const std::uint64_t bits = mix(i);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Floats of every sign and a wide range of magnitudes, so that a fold's rounding depends on its
// order.
float spread_float(std::uint64_t i) {
  const std::uint64_t r = mix(i ^ 0x5151);
  const auto mantissa = static_cast<float>(r & 0xffffff) / 16777216.0f;
  const int exponent = static_cast<int>((r >> 24) % 40) - 20;
  const float v = std::ldexp(1.0f + mantissa, exponent);
  return (r >> 40) % 2 == 0 ? v : -v;
}

bool same_bits(const void* a, const void* b, std::size_t bytes) {
  return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

std::string size_text(const plane_size& s) {
  return std::to_string(s.width) + " x " + std::to_string(s.height);
}

struct checker {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0;
  int ranks = 1;
  std::string dir;
  long checks = 0;
  long failures = 0;

  void expect(bool ok, const std::string& what) {
    ++checks;
    if (ok) return;
    ++failures;
    std::printf("rank %d: FAIL %s\n", rank, what.c_str());
    std::fflush(stdout);
  }
  void barrier() const { MPI_Barrier(comm); }
};

// The block rule alone, for every count up to 40 lines on up to 9 ranks: slabs tile the lines in
// rank order, start on even lines, and the ranks with lines come first.
void check_block_rule(checker& c) {
  if (c.rank != 0) return;
  for (int ranks = 1; ranks <= 9; ++ranks) {
    for (std::ptrdiff_t n = 1; n <= 40; ++n) {
      const std::ptrdiff_t block = even_block(n, ranks);
      std::ptrdiff_t next = 0;
      bool ok = block % 2 == 0 && block * ranks >= n;
      bool empty_seen = false;
      for (int r = 0; r < ranks; ++r) {
        const line_range l = block_of_rank(n, block, r);
        ok = ok && l.first == next && (l.count == 0 || l.first % 2 == 0) && l.count >= 0 &&
             l.count <= block;
        ok = ok && !(empty_seen && l.count > 0);
        empty_seen = empty_seen || l.count == 0;
        next = l.first + l.count;
      }
      // The smallest even block that covers n: two less would not.
      ok = ok && next == n && (block == 2 || (block - 2) * ranks < n);
      c.expect(ok, "block rule for " + std::to_string(n) + " lines on " + std::to_string(ranks) +
                       " ranks");
    }
  }
}

void check_split(checker& c, const plane_size& s, const plane_split& split) {
  const std::string where = "split of " + size_text(s);
  const line_range rows = block_of_rank(s.height, even_block(s.height, c.ranks), c.rank);
  const line_range columns = block_of_rank(s.width, even_block(s.width, c.ranks), c.rank);
  c.expect(split.rows.first == rows.first && split.rows.count == rows.count,
           where + ": rows " + std::to_string(split.rows.first) + "+" +
               std::to_string(split.rows.count) + " are not the block rule's");
  c.expect(split.columns.first == columns.first && split.columns.count == columns.count,
           where + ": columns " + std::to_string(split.columns.first) + "+" +
               std::to_string(split.columns.count) + " are not the block rule's");
  const auto need = static_cast<std::size_t>(
      std::max({split.rows.count * s.width, split.columns.count * s.height, std::ptrdiff_t{1}}));
  c.expect(split.local_doubles >= need, where + ": room for fewer doubles than a slab");
}

// Rows to columns and back, in place and between two buffers, and a plan run on other buffers:
// every rank's columns are the whole plane's, bit for bit, and the rows come back unchanged.
void check_transposes(checker& c, const plane_size& s, const plane_split& split) {
  const std::ptrdiff_t w = s.width;
  const std::ptrdiff_t h = s.height;
  const auto at = [w](std::ptrdiff_t k, std::ptrdiff_t l) {
    return any_double(static_cast<std::uint64_t>(k * w + l));
  };
  std::vector<double> rows(static_cast<std::size_t>(split.rows.count * w));
  for (std::ptrdiff_t k = 0; k < split.rows.count; ++k) {
    for (std::ptrdiff_t l = 0; l < w; ++l) {
      rows[static_cast<std::size_t>(k * w + l)] = at(split.rows.first + k, l);
    }
  }
  std::vector<double> columns(static_cast<std::size_t>(split.columns.count * h));
  for (std::ptrdiff_t j = 0; j < split.columns.count; ++j) {
    for (std::ptrdiff_t k = 0; k < h; ++k) {
      columns[static_cast<std::size_t>(j * h + k)] = at(k, split.columns.first + j);
    }
  }
  const std::size_t n = split.local_doubles;
  // fftw_malloc gives every buffer the same alignment, as running a plan on other arrays needs.
  const auto make = [n] {
    return std::unique_ptr<double[], void (*)(void*)>(fftw_alloc_real(n), fftw_free);
  };
  auto a = make();
  auto b = make();
  auto other = make();
  const auto load_rows = [&](double* p) { std::copy(rows.begin(), rows.end(), p); };
  const std::string where = " of " + size_text(s);

  for (const bool in_place : {true, false}) {
    double* in = a.get();
    double* out = in_place ? a.get() : b.get();
    const std::string how = (in_place ? " in place" : " between two buffers") + where;
    const transpose_plan there = plan_rows_to_columns(c.comm, split, in, out);
    const transpose_plan back = plan_columns_to_rows(c.comm, split, out, in);
    c.expect(there != nullptr && back != nullptr, "transpose plans" + how);
    if (!there || !back) continue;
    load_rows(in);
    transpose(there);
    c.expect(same_bits(out, columns.data(), columns.size() * sizeof(double)),
             "columns after the transpose" + how);
    transpose(back);
    c.expect(same_bits(in, rows.data(), rows.size() * sizeof(double)),
             "rows after the transpose back" + how);
    if (in_place) {
      // The same plans on a buffer they were not made for.
      load_rows(other.get());
      transpose(there, other.get(), other.get());
      c.expect(same_bits(other.get(), columns.data(), columns.size() * sizeof(double)),
               "columns after the transpose on another buffer" + where);
      transpose(back, other.get(), other.get());
      c.expect(same_bits(other.get(), rows.data(), rows.size() * sizeof(double)),
               "rows after the transpose back on another buffer" + where);
    }
  }
}

// The serial scan that the combined minima must equal.
float serial_minimum(const std::vector<float>& v, float start) {
  float m = start;
  for (const float x : v) {
    if (x <= m) m = x;
  }
  return m;
}

void check_minima(checker& c, const plane_size& s, const plane_split& split) {
  const std::size_t n = static_cast<std::size_t>(s.width * s.height);
  const float start = 1000.0f;
  // Planes where the rule's details show: NaNs among values, nothing but NaN, signed zeros
  // (the last of equal values wins, so -0.0 and 0.0 trade places), values all above the start.
  struct pattern {
    const char* name;
    float (*value)(std::size_t i, std::size_t n);
  };
  const pattern patterns[] = {
      {"spread values and NaN",
       [](std::size_t i, std::size_t) {
         return i % 5 == 3 ? std::numeric_limits<float>::quiet_NaN() : spread_float(i);
       }},
      {"all NaN", [](std::size_t, std::size_t) { return std::numeric_limits<float>::quiet_NaN(); }},
      {"signed zeros", [](std::size_t i, std::size_t) { return (mix(i) % 3 == 0) ? -0.0f : 0.0f; }},
      {"zero then negative zero last",
       [](std::size_t i, std::size_t n) { return i + 1 == n ? -0.0f : 0.0f; }},
      {"above the start",
       [](std::size_t i, std::size_t) { return 2000.0f + static_cast<float>(i); }},
  };
  for (const pattern& p : patterns) {
    std::vector<float> whole(n);
    for (std::size_t i = 0; i < n; ++i) whole[i] = p.value(i, n);
    const auto first = static_cast<std::size_t>(split.rows.first * s.width);
    const auto count = static_cast<std::size_t>(split.rows.count * s.width);
    const float local = running_minimum(whole.data() + first, count, start);
    const float combined = combine_minima(c.comm, local, start);
    const float serial = serial_minimum(whole, start);
    c.expect(same_bits(&combined, &serial, sizeof(float)),
             std::string("minimum of ") + p.name + " over " + size_text(s) + ": " +
                 std::to_string(combined) + " where one process finds " + std::to_string(serial));
  }
}

// The squared-error sum as the image run forms it, a float rounded at every addition, and a
// double sum: each continued from rank to rank gives the serial sum's bits.
void check_folds(checker& c, const plane_size& s, const plane_split& split) {
  const std::size_t n = static_cast<std::size_t>(s.width * s.height);
  std::vector<float> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = spread_float(i + 7);
  const auto first = static_cast<std::size_t>(split.rows.first * s.width);
  const auto count = static_cast<std::size_t>(split.rows.count * s.width);
  const auto add_square = [](float sum, float v) {
    return static_cast<float>(static_cast<double>(sum) + static_cast<double>(v) * v);
  };
  float serial = 0.0f;
  for (const float v : d) serial = add_square(serial, v);
  int calls = 0;
  const float chained = chained_fold(c.comm, 0.0f, [&](float sum) {
    ++calls;
    for (std::size_t i = first; i < first + count; ++i) sum = add_square(sum, d[i]);
    return sum;
  });
  c.expect(same_bits(&chained, &serial, sizeof(float)) && calls == 1,
           "float sum of squares over " + size_text(s));

  double serial_double = 0.5;
  for (const float v : d) serial_double += static_cast<double>(v) / 3.0;
  const double chained_double = chained_fold(c.comm, 0.5, [&](double sum) {
    for (std::size_t i = first; i < first + count; ++i) sum += static_cast<double>(d[i]) / 3.0;
    return sum;
  });
  c.expect(same_bits(&chained_double, &serial_double, sizeof(double)),
           "double sum over " + size_text(s));
}

// The rows just outside each slab, of an odd row length, from rows back to back and from rows
// apart in memory.
void check_edge_rows(checker& c, const plane_size& s, const plane_split& split) {
  const std::size_t row_bytes = static_cast<std::size_t>(s.width) * 3;
  const auto byte_at = [](std::size_t i) { return static_cast<unsigned char>(mix(i + 99)); };
  const std::size_t first = static_cast<std::size_t>(split.rows.first) * row_bytes;
  const auto rows = static_cast<std::size_t>(split.rows.count);
  for (const std::size_t stride : {row_bytes, row_bytes + 5}) {
    std::vector<unsigned char> slab(rows * stride, 0x11);
    for (std::size_t k = 0; k < rows; ++k) {
      for (std::size_t i = 0; i < row_bytes; ++i) {
        slab[k * stride + i] = byte_at(first + k * row_bytes + i);
      }
    }
    std::vector<unsigned char> above(row_bytes, 0xee);
    std::vector<unsigned char> below(row_bytes, 0xee);
    const edge_rows_received got =
        exchange_edge_rows(c.comm, split.rows, s.height, slab.data(), row_bytes, above.data(),
                           below.data(), stride == row_bytes ? 0 : stride);
    const std::string what = size_text(s) + (stride == row_bytes ? "" : ", rows apart");
    const bool has_rows = split.rows.count > 0;
    c.expect(got.above == (has_rows && split.rows.first > 0) &&
                 got.below == (has_rows && split.rows.first + split.rows.count < s.height),
             "which edge rows arrive, " + what);
    bool ok = true;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      if (got.above) ok = ok && above[i] == byte_at(first - row_bytes + i);
      if (!got.above) ok = ok && above[i] == 0xee;
      if (got.below) ok = ok && below[i] == byte_at(first + rows * row_bytes + i);
      if (!got.below) ok = ok && below[i] == 0xee;
    }
    c.expect(ok, "edge rows' bytes, " + what);
  }
}

void check_scatter(checker& c, const plane_size& s, const plane_split& split) {
  const std::size_t row_bytes = static_cast<std::size_t>(s.width) * 2;
  std::vector<unsigned char> all;
  if (c.rank == 0) {
    all.resize(static_cast<std::size_t>(s.height) * row_bytes);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(mix(i + 5));
  }
  std::vector<unsigned char> mine(static_cast<std::size_t>(split.rows.count) * row_bytes, 0xee);
  scatter_rows(c.comm, c.rank == 0 ? all.data() : nullptr, row_bytes, s.height, split.row_block,
               mine.data());
  bool ok = true;
  const std::size_t first = static_cast<std::size_t>(split.rows.first) * row_bytes;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    ok = ok && mine[i] == static_cast<unsigned char>(mix(first + i + 5));
  }
  c.expect(ok, "scattered rows, " + size_text(s));
}

// A raster file made by rank 0 alone: header, then the raster in file order, possibly cut.
struct raster_file {
  std::string path;
  std::string header;
  std::vector<unsigned char> raster;  // in file order, whole
};

unsigned char raster_byte(std::size_t i) { return static_cast<unsigned char>(mix(i * 3 + 1)); }

bool write_whole(const std::string& path, const std::string& head, const unsigned char* data,
                 std::size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  ok = ok && (bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes);
  return std::fclose(f) == 0 && ok;
}

std::vector<unsigned char> read_whole(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  unsigned char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// The header as rank 0 parses it and every rank receives it.
struct parsed_header {
  int width = 0;
  int height = 0;
  int sample_bytes = 0;
  long long data_offset = 0;
};

// A rank's rows as the file holds them, in image order: what read_rows must give, with the bytes
// past `present` (in file order) zero.
std::vector<unsigned char> expected_rows(const raster_layout& layout, line_range rows,
                                         const std::vector<unsigned char>& raster,
                                         std::size_t present) {
  std::vector<unsigned char> e(static_cast<std::size_t>(rows.count) * layout.row_bytes);
  for (std::ptrdiff_t k = 0; k < rows.count; ++k) {
    const std::ptrdiff_t image_row = rows.first + k;
    const std::ptrdiff_t file_row =
        layout.order == row_order::bottom_up ? layout.height - 1 - image_row : image_row;
    for (std::size_t b = 0; b < layout.row_bytes; ++b) {
      const std::size_t at = static_cast<std::size_t>(file_row) * layout.row_bytes + b;
      e[static_cast<std::size_t>(k) * layout.row_bytes + b] = at < present ? raster[at] : 0;
    }
  }
  return e;
}

// Rows further apart in memory than their length (a float plane in a double plane's rows):
// written from and read into such rows, whole and cut short, in whole-row and smaller pieces.
void check_rows_apart(checker& c, const plane_size& s, const plane_split& split,
                      const std::string& name, const std::string& head,
                      const std::vector<unsigned char>& raster, row_order order,
                      const std::string& where) {
  const std::size_t row_bytes = raster.size() / static_cast<std::size_t>(s.height);
  const std::size_t stride = 2 * row_bytes + 3;
  const auto rows = static_cast<std::size_t>(split.rows.count);
  raster_layout layout;
  layout.data_offset = static_cast<MPI_Offset>(head.size());
  layout.row_bytes = row_bytes;
  layout.height = s.height;
  layout.order = order;
  layout.memory_stride = stride;
  const std::vector<unsigned char> mine = expected_rows(layout, split.rows, raster, raster.size());
  // The gaps hold a mark that must survive a read and stay out of a write.
  std::vector<unsigned char> apart(rows * stride, 0xa7);
  for (std::size_t k = 0; k < rows; ++k) {
    std::memcpy(apart.data() + k * stride, mine.data() + k * row_bytes, row_bytes);
  }
  for (const std::size_t piece : {max_piece_bytes, row_bytes / 2 + 1}) {
    layout.piece_bytes = piece;
    const std::string what = where + ", rows apart in memory, pieces of " + std::to_string(piece);
    const rows_written w = write_rows(c.comm, name.c_str(), head.data(), head.size(), layout,
                                      split.rows, apart.data());
    c.expect(w.ok(), "write reports success, " + what);
    if (c.rank == 0) {
      std::vector<unsigned char> want(head.begin(), head.end());
      want.insert(want.end(), raster.begin(), raster.end());
      c.expect(read_whole(name) == want, "written file, " + what);
    }
    for (const std::size_t present : {raster.size(), raster.size() / 2 + 1}) {
      if (c.rank == 0) write_whole(name, head, raster.data(), present);
      c.barrier();
      std::vector<unsigned char> got(rows * stride, 0xa7);
      const rows_read r = read_rows(c.comm, name.c_str(), layout, split.rows, got.data());
      const std::vector<unsigned char> e = expected_rows(layout, split.rows, raster, present);
      bool same = r.raster_bytes == static_cast<MPI_Offset>(present);
      for (std::size_t k = 0; k < rows; ++k) {
        same =
            same && std::memcmp(got.data() + k * stride, e.data() + k * row_bytes, row_bytes) == 0;
        for (std::size_t b = row_bytes; b < stride && k * stride + b < got.size(); ++b) {
          same = same && got[k * stride + b] == 0xa7;
        }
      }
      c.expect(same, "rows read, " + what + ", " + std::to_string(present) + " bytes");
      c.barrier();
    }
  }
}

// MPI-IO reads and writes of rows of 1, 2 and 4 bytes a sample, top down and bottom up, in
// pieces of several sizes (one byte, around one row, the default), whole and cut short.
void check_raster_io(checker& c, const plane_size& s, const plane_split& split, int case_index) {
  struct form {
    int sample_bytes;
    row_order order;
  };
  const form forms[] = {
      {1, row_order::top_down}, {2, row_order::top_down}, {4, row_order::bottom_up}};
  for (const form& f : forms) {
    const std::size_t row_bytes = static_cast<std::size_t>(s.width) * f.sample_bytes;
    const std::size_t total = row_bytes * static_cast<std::size_t>(s.height);
    const std::string name =
        // Every other name holds a colon, which ROMIO would take for a driver's prefix.
        c.dir + (case_index % 2 == 0 ? "/raster-" : "/raster:") + std::to_string(case_index) + "-" +
        std::to_string(f.sample_bytes);
    const std::string head = "P" + std::to_string(f.sample_bytes) + "\n" + std::to_string(s.width) +
                             " " + std::to_string(s.height) + "\n";
    std::vector<unsigned char> raster(total);
    for (std::size_t i = 0; i < total; ++i) raster[i] = raster_byte(i + total);
    const std::string where = std::to_string(f.sample_bytes) + "-byte " +
                              (f.order == row_order::bottom_up ? "bottom-up " : "top-down ") +
                              size_text(s);

    // Pieces of a few bytes, which split every row, byte by byte on small rasters.
    const std::size_t tiny = total <= 512 ? 1 : row_bytes / 3 + 1;
    // Cut points: whole, nothing, one byte, mid-raster, one byte short.
    for (const std::size_t present :
         {total, std::size_t{0}, std::size_t{1}, total / 2 + 1, total - 1}) {
      if (present > total) continue;
      if (c.rank == 0) write_whole(name, head, raster.data(), present);
      c.barrier();
      // The header is parsed on rank 0 alone.
      const parsed_header header = computed_on_root<parsed_header>(c.comm, [&] {
        parsed_header ph;
        const std::vector<unsigned char> bytes = read_whole(name);
        const std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  bytes.size(), head.size())));
        if (std::sscanf(text.c_str(), "P%d %d %d", &ph.sample_bytes, &ph.width, &ph.height) == 3) {
          ph.data_offset = static_cast<long long>(text.size());
        }
        return ph;
      });
      c.expect(header.width == s.width && header.height == s.height &&
                   header.sample_bytes == f.sample_bytes &&
                   header.data_offset == static_cast<long long>(head.size()),
               "header received from rank 0, " + where);
      for (const std::size_t piece : {max_piece_bytes, tiny, row_bytes > 1 ? row_bytes - 1 : 1,
                                      row_bytes, row_bytes + 1, 2 * row_bytes + 1}) {
        raster_layout layout;
        layout.data_offset = header.data_offset;
        layout.row_bytes = row_bytes;
        layout.height = header.height;
        layout.order = f.order;
        layout.piece_bytes = piece;
        std::vector<unsigned char> got(static_cast<std::size_t>(split.rows.count) * row_bytes,
                                       0xee);
        const rows_read r = read_rows(c.comm, name.c_str(), layout, split.rows, got.data());
        const std::string what = where + ", " + std::to_string(present) + " of " +
                                 std::to_string(total) + " bytes, pieces of " +
                                 std::to_string(piece);
        c.expect(r.status == (present == total ? raster_read::complete : raster_read::short_raster),
                 "read status, " + what);
        c.expect(r.raster_bytes == static_cast<MPI_Offset>(present), "raster bytes found, " + what);
        c.expect(got == expected_rows(layout, split.rows, raster, present), "rows read, " + what);
      }
      c.barrier();
    }

    // Writing: into a longer file with other contents, which must end up exactly header and rows.
    for (const std::size_t piece : {max_piece_bytes, tiny, row_bytes + 1}) {
      if (c.rank == 0) {
        const std::vector<unsigned char> junk(total + 100, 0x5a);
        write_whole(name, "junk header that is longer", junk.data(), junk.size());
      }
      c.barrier();
      raster_layout layout;
      layout.data_offset = static_cast<MPI_Offset>(head.size());
      layout.row_bytes = row_bytes;
      layout.height = s.height;
      layout.order = f.order;
      layout.piece_bytes = piece;
      const std::vector<unsigned char> mine = expected_rows(layout, split.rows, raster, total);
      const rows_written w = write_rows(c.comm, name.c_str(), head.data(), head.size(), layout,
                                        split.rows, mine.data());
      c.expect(w.ok() && w.rank == -1, "write reports success, " + where);
      if (c.rank == 0) {
        std::vector<unsigned char> want(head.begin(), head.end());
        want.insert(want.end(), raster.begin(), raster.end());
        c.expect(read_whole(name) == want,
                 "written file, " + where + ", pieces of " + std::to_string(piece));
      }
      c.barrier();
    }
    check_rows_apart(c, s, split, name, head, raster, f.order, where);
    if (c.rank == 0) std::remove(name.c_str());
  }
}

// Failures that every rank must see alike.
void check_failures(checker& c, const plane_split& split) {
  raster_layout layout;
  layout.row_bytes = static_cast<std::size_t>(split.width);
  layout.height = split.height;
  std::vector<unsigned char> rows(static_cast<std::size_t>(split.rows.count) * layout.row_bytes);
  const std::string missing = c.dir + "/no-such-file";
  c.expect(read_rows(c.comm, missing.c_str(), layout, split.rows, rows.data()).status ==
               raster_read::failed,
           "reading a missing file fails");
  c.expect(read_rows(c.comm, c.dir.c_str(), layout, split.rows, rows.data()).status ==
               raster_read::failed,
           "reading a directory fails");
  const rows_written not_there =
      write_rows(c.comm, missing.c_str(), "h", 1, layout, split.rows, rows.data());
  c.expect(not_there.error_class == MPI_ERR_NO_SUCH_FILE && not_there.rank == 0,
           "writing to a file that does not exist fails, as no such file, first on rank 0");
  c.barrier();
  c.expect(access(missing.c_str(), F_OK) != 0, "a failed write creates no file");
  // A device that refuses every write: the ranks that write nothing learn of it too.
  if (access("/dev/full", W_OK) == 0) {
    const rows_written full =
        write_rows(c.comm, "/dev/full", "h", 1, layout, split.rows, rows.data());
    // The size is set first, which a device refuses.
    c.expect(!full.ok() && full.rank >= 0, "writing to a full device fails on every rank");
  }

  // Status agreement: the lowest failing rank's code reaches every rank.
  struct status_case {
    const char* name;
    int (*code)(int rank, int ranks);
  };
  const status_case cases[] = {
      {"no rank fails", [](int, int) { return 0; }},
      {"the last rank fails", [](int rank, int ranks) { return rank == ranks - 1 ? 7 : 0; }},
      {"every odd rank fails with its own code",
       [](int rank, int) { return rank % 2 == 1 ? 10 + rank : 0; }},
      {"every rank fails", [](int rank, int) { return 3 + rank; }},
  };
  for (const status_case& sc : cases) {
    int first = -1;
    for (int r = 0; r < c.ranks && first < 0; ++r) {
      if (sc.code(r, c.ranks) != 0) first = r;
    }
    const agreed_status a = agree_status(c.comm, sc.code(c.rank, c.ranks));
    const int want_code = first < 0 ? 0 : sc.code(first, c.ranks);
    c.expect(a.code == want_code && a.rank == first, std::string("agreed status: ") + sc.name);
  }

  // A value computed once, on rank 0.
  int computed = 0;
  struct pod {
    int a;
    double b;
    char text[12];
  };
  const pod v = computed_on_root<pod>(c.comm, [&] {
    ++computed;
    pod p{};
    p.a = 42 + c.rank;
    p.b = -0.25;
    std::snprintf(p.text, sizeof p.text, "rank %d", c.rank);
    return p;
  });
  c.expect(computed == (c.rank == 0 ? 1 : 0) && v.a == 42 && v.b == -0.25 &&
               std::string(v.text) == "rank 0",
           "a value computed on rank 0 reaches every rank");
}

void show_namespaces(const checker& c) {
  char ns[128] = {};
  const ssize_t n = readlink("/proc/self/ns/net", ns, sizeof ns - 1);
  if (n < 0) std::snprintf(ns, sizeof ns, "unknown");
  std::vector<char> all(sizeof ns * static_cast<std::size_t>(c.ranks));
  MPI_Gather(ns, sizeof ns, MPI_CHAR, all.data(), sizeof ns, MPI_CHAR, 0, c.comm);
  if (c.rank != 0) return;
  for (int r = 0; r < c.ranks; ++r) {
    std::printf("rank %d network namespace %s\n", r, all.data() + sizeof ns * r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  cluster_session session(&argc, &argv);
  checker c;
  c.comm = session.comm;
  c.rank = session.rank;
  c.ranks = session.ranks;
  if (argc < 2) {
    if (c.rank == 0) std::printf("usage: cluster_check DIR [--show-namespaces]\n");
    return 2;
  }
  c.dir = argv[1];
  if (argc > 2 && std::string(argv[2]) == "--show-namespaces") show_namespaces(c);

  check_block_rule(c);
  int case_index = 0;
  for (const plane_size& s : sizes) {
    const plane_split split = split_plane(c.comm, s.width, s.height);
    check_split(c, s, split);
    check_transposes(c, s, split);
    check_minima(c, s, split);
    check_folds(c, s, split);
    check_edge_rows(c, s, split);
    check_scatter(c, s, split);
    check_raster_io(c, s, split, case_index++);
  }
  check_failures(c, split_plane(c.comm, 5, 3));

  long counts[2] = {c.checks, c.failures};
  long totals[2] = {0, 0};
  MPI_Allreduce(counts, totals, 2, MPI_LONG, MPI_SUM, c.comm);
  if (c.rank == 0) {
    std::printf("cluster_check: %ld checks on %d ranks, %ld failed\n", totals[0], c.ranks,
                totals[1]);
  }
  return totals[1] == 0 ? 0 : 1;
}
