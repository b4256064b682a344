#include "app/workspace.h"

#include <cstdint>

#include "app/outputs.h"
#include "files/output.h"
#include "parallel/parallel_for.h"
#include "platform/memory.h"
#include "roundtrip/stages.h"
#include "solver/solver.h"

namespace {

template <class T>
workspace_buffer buffer(buffer_name name, made_by maker, std::size_t count) {
  return {name, maker, &typeid(T), sizeof(T), count};
}

std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

std::size_t multiply_saturating(std::size_t a, std::size_t b) {
  return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

}  // namespace

workspace run_workspace(const run_shape& s) {
  const std::size_t w = s.width < 1 ? 0 : static_cast<std::size_t>(s.width);
  const std::size_t h = s.height < 1 ? 0 : static_cast<std::size_t>(s.height);
  const std::size_t n = w * h;
  workspace t;
  if (s.kind == run_kind::gradients) {
    // Both fields as read; the reconstruction beside them, since the residual needs all three.
    t.push_back(buffer<float>(buffer_name::gx, made_by::reader, n));
    t.push_back(buffer<float>(buffer_name::gy, made_by::reader, n));
    t.push_back(buffer<float>(buffer_name::reconstruction, made_by::run, n));
  } else {
    // The reconstruction takes gx's storage and the difference gy's, which the solver no longer
    // reads once it has formed the divergence; the reconstruction's samples take the input's.
    const std::size_t sample_bytes = s.kind == run_kind::image16 ? 2 : 1;
    t.push_back(
        buffer<std::uint8_t>(buffer_name::input_samples, made_by::reader, n * sample_bytes));
    t.push_back(buffer<float>(buffer_name::gx, made_by::run, n));
    t.push_back(buffer<float>(buffer_name::gy, made_by::run, n));
    t.push_back(buffer<std::uint8_t>(buffer_name::error_samples, made_by::run, n * sample_bytes));
    // The float image is never a plane: each chunk of rows forms its rows in these.
    t.push_back(buffer<float>(buffer_name::image_rows, made_by::run,
                              chunk_count(s.threads, h) * image_gradient_scratch_rows * w));
  }
  t.push_back(buffer<float>(buffer_name::chunk_minima, made_by::run, chunk_count(s.threads, n)));
  if (s.write_float || s.kind == run_kind::gradients) {
    t.push_back(
        buffer<output_piece>(buffer_name::pfm_pieces, made_by::run, pfm_piece_count(s.height)));
  }
  t.push_back(buffer<std::byte>(buffer_name::solver_work, made_by::solver,
                                n == 0 ? 0 : solver_work_bytes(s.width, s.height, s.threads)));
  return t;
}

std::size_t workspace_bytes(const workspace& table) {
  std::size_t bytes = 0;
  for (const workspace_buffer& b : table) {
    bytes = add_saturating(bytes, multiply_saturating(b.count, b.element_bytes));
  }
  return bytes;
}

std::size_t run_bytes(const run_shape& shape) { return workspace_bytes(run_workspace(shape)); }

memory_verdict weigh_run(const run_shape& shape) {
  if (shape.width < 1 || shape.height < 1) return {false, run_bytes(shape), 0};
  return weigh_workspace(run_workspace(shape), shape.threads);
}

memory_verdict weigh_workspace(const workspace& table, int threads) {
  const std::size_t bytes = workspace_bytes(table);
  const memory_headroom room = usable_memory();
  // Workers' stacks are address space that is hardly ever resident.
  const std::size_t mapped = add_saturating(bytes, worker_address_space_bytes(threads));
  const bool resident_fits = bytes <= room.resident;
  const bool mapped_fits = mapped <= room.address_space;
  if (resident_fits && mapped_fits) return {true, bytes, room.resident};
  if (!resident_fits && (mapped_fits || room.resident <= room.address_space)) {
    return {false, bytes, room.resident};
  }
  return {false, mapped, room.address_space};
}

const workspace_buffer& find_buffer(const workspace& table, buffer_name name) {
  for (const workspace_buffer& b : table) {
    if (b.name == name) return b;
  }
  throw std::logic_error("a buffer the run's workspace does not list");
}
