#include "mpi_app/slab_outputs.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "app/messages.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "netpbm/samples.h"

namespace {

// A PGM output of the rank's rows of samples, `bytes` a sample, its rows packed in `data`.
slab_output pgm_slab_output(output_role role, const char* name, int width, int height, int bytes,
                            line_range rows, const std::uint8_t* data) {
  slab_output o;
  o.role = role;
  o.name = name;
  o.header = pgm_header(width, height, pgm_maxval_for(bytes));
  o.layout.row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bytes);
  o.layout.height = height;
  o.rows = rows;
  o.data = data;
  return o;
}

// A PFM output of the rank's rows of a float plane whose rows lie `stride` floats apart in
// `data`; a PFM's rows run bottom-up in the file.
slab_output pfm_slab_output(output_role role, const char* name, int width, int height,
                            std::size_t stride, line_range rows, const float* data) {
  slab_output o;
  o.role = role;
  o.name = name;
  o.header = pfm_header(width, height);
  o.layout.row_bytes = static_cast<std::size_t>(width) * sizeof(float);
  o.layout.height = height;
  o.layout.order = row_order::bottom_up;
  o.layout.memory_stride = stride * sizeof(float);
  o.rows = rows;
  o.data = data;
  return o;
}

}  // namespace

std::vector<slab_output> slab_outputs_of(std::span<const output_file> files, int width, int height,
                                         int sample_bytes, line_range rows,
                                         const output_planes& planes) {
  std::vector<slab_output> outputs;
  for (const output_file& f : files) {
    const void* data = plane_of(planes, f.plane);
    outputs.push_back(f.encoding == output_encoding::pgm
                          ? pgm_slab_output(f.role, f.name, width, height, sample_bytes, rows,
                                            static_cast<const std::uint8_t*>(data))
                          : pfm_slab_output(f.role, f.name, width, height, planes.float_stride,
                                            rows, static_cast<const float*>(data)));
  }
  return outputs;
}

std::vector<std::string> make_slab_temporaries(const ranks& r,
                                               const std::vector<slab_output>& outputs,
                                               std::vector<slab_output_written>* done) {
  done->resize(outputs.size());
  std::vector<std::string> shared_paths(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    slab_output_written& d = (*done)[i];
    std::string shared_path;
    if (r.root()) {
      d.pending = prepare_shared_output(outputs[i].name, &shared_path);
      d.created = d.pending.status;
    }
    shared_paths[i] = broadcast_string(r, d.created.ok() ? shared_path : std::string());
    if (!shared_paths[i].empty() && !r.root()) d.guard = guard_shared_output(shared_paths[i]);
  }
  return shared_paths;
}

std::vector<slab_output_written> write_slab_outputs(const ranks& r,
                                                    const std::vector<slab_output>& outputs,
                                                    int threads) {
  std::vector<slab_output_written> done;
  // Every temporary first, so that every file's rows can go at once.
  const std::vector<std::string> shared_paths = make_slab_temporaries(r, outputs, &done);
  std::vector<int> errors(outputs.size(), 0);
  // The rank's threads shared among its files, each file's rows over its share.
  const bool concurrently = threads > 1;
  const int writers = std::max(1, threads / std::max(1, static_cast<int>(outputs.size())));
  const auto fill = [&](std::size_t i) {
    const slab_output& o = outputs[i];
    raster_layout layout = o.layout;
    layout.data_offset = static_cast<MPI_Offset>(o.header.size());
    errors[i] = write_rows_here(shared_paths[i].c_str(), o.header.data(), o.header.size(), r.root(),
                                layout, o.rows, o.data, writers);
  };
  {
    // Joined on every way out before the errors are looked at.
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (shared_paths[i].empty()) continue;
      bool started = false;
      if (concurrently) {
        try {
          writers.emplace_back(fill, i);
          started = true;
        } catch (const std::system_error&) {
          // No thread to be had: the file is written here, in its turn.
        }
      }
      if (!started) fill(i);
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!shared_paths[i].empty()) done[i].written = agree_write_errors(r.comm, errors[i]);
  }
  return done;
}

bool publish_slab_outputs(const ranks& r, const std::vector<slab_output>& outputs,
                          std::vector<slab_output_written> written) {
  int all_written = 1;
  if (r.root()) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const slab_output& o = outputs[i];
      slab_output_written& w = written[i];
      report_writing(o.role, o.name);
      output_status status = w.created;
      if (status.ok() && !w.written.ok()) {
        status = {output_fault::system_error, w.written.error};
      }
      // A temporary not published is removed with its pending output.
      if (status.ok()) status = publish_output(std::move(w.pending));
      w.pending = {};
      if (!status.ok()) {
        print_text(write_failure_text(o.name, status));
        all_written = 0;
      }
    }
  }
  // The others disarm once rank 0 is done with every temporary.
  MPI_Bcast(&all_written, 1, MPI_INT, 0, r.comm);
  written.clear();
  return all_written == 1;
}
