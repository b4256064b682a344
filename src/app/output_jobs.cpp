/*
 * Turns a run's list of output files into jobs and carries each to its final name. Planes held
 * whole go through prepared_jobs; rows that come in slabs go through open_streamed,
 * write_streamed, then streamed_jobs, which share one vector of streams. start_writing can make a
 * temporary early, and finish_all makes those still missing and publishes in list order.
 */
#include "app/output_jobs.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "app/console.h"
#include "app/messages.h"
#include "app/progress.h"
#include "app/report.h"

placed_outputs::placed_outputs(std::span<const output_file> list, const command_line& c) {
  paths.reserve(list.size());
  for (const output_file& f : list) paths.push_back(output_path(c, f.name));
  // A short string keeps its characters inside the string object, so paths must not grow or change
  // once these pointers are taken.
  for (std::size_t i = 0; i < list.size(); ++i) {
    output_file placed = list[i];
    placed.name = paths[i].c_str();
    files.push_back(placed);
  }
}

void start_writing(output_job* job, bool concurrently) {
  if (!concurrently) return;
  try {
    // The thread keeps the job's address: the job must not move, nor its vector reallocate, and
    // pending is left alone until the join.
    job->writer = std::jthread([job] { job->pending = job->prepare(); });
  } catch (const std::system_error&) {
    // No thread to be had: the file is written when its turn comes.
  }
}

namespace {

// Its report line, then the file in place, and the line of a failure. False when it failed.
bool finish_writing(output_job* job) {
  console_print([&] { report_writing(job->role, job->name); });
  // The join makes the thread's write to pending visible here. Without a thread, whether unwanted
  // or refused by the system, prepare has not run yet.
  if (job->writer.joinable()) {
    job->writer.join();
  } else {
    job->pending = job->prepare();
  }
  const output_status status = publish_output(std::move(job->pending));
  if (!status.ok()) console_message(write_failure_text(job->name, status));
  return status.ok();
}

}  // namespace

// Every file is attempted whatever happened to the one before.
bool finish_all(std::vector<output_job>* jobs) {
  progress_stage_begun(trip_stage::writing, 0);
  bool ok = true;
  // The call stands left of && so that it still runs once ok is false.
  for (output_job& job : *jobs) ok = finish_writing(&job) && ok;
  return ok;
}

std::vector<output_job> prepared_jobs(std::span<const output_file> files, int width, int height,
                                      int sample_bytes, const output_planes& planes,
                                      output_piece* pieces) {
  std::vector<output_job> jobs;
  jobs.reserve(files.size());
  std::size_t pfms = 0;
  for (const output_file& f : files) {
    const void* data = plane_of(planes, f.plane);
    std::function<pending_output()> prepare;
    if (f.encoding == output_encoding::pgm) {
      prepare = [=] {
        return prepare_pgm(f.name, width, height, sample_bytes,
                           static_cast<const std::uint8_t*>(data));
      };
    } else {
      // Jobs may run at once, so each PFM fills its own slice: at height 4 a slice is 5 elements,
      // and the second PFM's starts at pieces + 5.
      output_piece* list = pieces + pfms++ * pfm_piece_count(height);
      prepare = [=, stride = planes.float_stride] {
        return prepare_pfm(f.name, width, height, static_cast<const float*>(data), stride, list);
      };
    }
    jobs.push_back({f.role, f.name, std::move(prepare), {}, {}});
  }
  return jobs;
}

void open_streamed(std::span<const output_file> files, int width, int height, int sample_bytes,
                   std::vector<raster_output>* streams) {
  for (const output_file& f : files) {
    streams->push_back(f.encoding == output_encoding::pgm
                           ? open_pgm_output(f.name, width, height, sample_bytes)
                           : open_pfm_output(f.name, width, height));
  }
}

void write_streamed(std::span<const output_file> files, std::size_t first, std::size_t count,
                    const output_planes& planes, std::vector<raster_output>* streams) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Streams pair with files by index, so streams must have been empty when open_streamed filled
    // it from this same list.
    write_output_rows(&(*streams)[i], first, count, plane_of(planes, files[i].plane));
  }
}

std::vector<output_job> streamed_jobs(std::span<const output_file> files,
                                      std::vector<raster_output>* streams) {
  std::vector<output_job> jobs;
  jobs.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Closing moves the stream out of the vector, so prepare is good for one call.
    jobs.push_back({files[i].role,
                    files[i].name,
                    [streams, i] { return close_raster_output(std::move((*streams)[i])); },
                    {},
                    {}});
  }
  return jobs;
}
