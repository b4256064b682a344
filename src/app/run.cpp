#include "app/run.h"

#include <new>
#include <string>

#include "app/clone_run.h"
#include "app/command_line.h"
#include "app/console.h"
#include "app/image_size.h"
#include "app/messages.h"
#include "app/progress.h"
#include "app/runs.h"
#include "parallel/parallel_for.h"
#include "platform/cpus.h"

// The entry: the command line chooses the mode, and for a run the thread count and the progress
// line; the runs themselves are app/runs.h's.

namespace {

// The progress line for the run, cleared on every way out of it.
struct progress_run {
  explicit progress_run(progress_mode mode) {
    progress_settings s;
    s.mode = mode;
    progress_begin(s);
  }
  ~progress_run() { progress_end(); }
  progress_run(const progress_run&) = delete;
  progress_run& operator=(const progress_run&) = delete;
};

// One image of a batch. Memory that runs out after the size check ends this image's run alone,
// said as main says it of a single run's (the objects of the run, its temporaries among them,
// gone with the unwinding); the batch goes on to the next image with what the run freed.
int run_batch_image(const command_line& c, int threads) {
  image_width = 0;
  image_height = 0;
  try {
    return run_image(c, threads);
  } catch (const std::bad_alloc&) {
    console_message(no_memory_text(image_width, image_height));
    return 1;
  }
}

}  // namespace

int run(int argc, const char* const* argv) {
  const command_line c = parse_command_line(argc, argv);
  switch (c.mode) {
    case run_mode::no_arguments:
      print_text(usage_text());
      return 2;
    case run_mode::help:
      print_text(help_text());
      return 0;
    case run_mode::version:
      print_text(version_text());
      return 0;
    case run_mode::usage_error:
      print_text(usage_error_text(c) + synopsis_text());
      return 2;
    case run_mode::image:
    case run_mode::gradients:
    case run_mode::clone:
      break;
  }
  const int threads = c.threads == 0 ? available_cpus(max_threads) : c.threads;
  if (c.mode == run_mode::clone) return run_clone(c, threads);
  const progress_run progress(c.progress);
  if (c.mode == run_mode::image && c.batch) {
    // Each image its own run, outputs named by its stem (no two alike: the command line saw to
    // that); one failure fails the batch, and the rest still run.
    int status = 0;
    for (const std::string& image : c.images) {
      command_line one = c;
      one.image = image;
      one.output_stem = path_stem(image);
      if (run_batch_image(one, threads) != 0) status = 1;
    }
    return status;
  }
  return c.mode == run_mode::image ? run_image(c, threads) : run_gradients(c, threads);
}
