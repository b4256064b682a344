#include "app/run_planning.h"

#include <algorithm>
#include <cstdlib>

#include "app/console.h"
#include "app/messages.h"
#include "app/progress.h"
#include "parallel/parallel_for.h"
#include "platform/memory.h"

memory_verdict capped_verdict(const memory_verdict& v, std::size_t bytes, std::uint64_t cap) {
  if (cap != 0 && bytes > cap && (v.fits || cap < v.available)) {
    return {false, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX))};
  }
  return v;
}

memory_verdict memory_verdict_of(const run_shape& shape, std::uint64_t cap) {
  return capped_verdict(weigh_run(shape), run_bytes(shape), cap);
}

// Out of core, the run's own buffers take at most this share of the memory that may become
// resident: the rest is left to the page cache that the scratch file's reads and writes go
// through, which a memory control group charges as it charges the buffers. With the group full
// of buffers, every write would wait for its pages to reach the disk, or end in the
// out-of-memory killer.
constexpr std::size_t resident_share = 2;

out_of_core_plan plan_out_of_core(const out_of_core_shape& s, std::uint64_t cap, int outputs) {
  const memory_headroom room = usable_memory();
  // The workers, each pass's reader and writer, and at the end a thread for each output.
  const int threads = s.threads + 2 + (s.threads > 1 ? outputs : 0);
  const std::size_t stacks = worker_address_space_bytes(threads);
  const std::size_t mapped = room.address_space > stacks ? room.address_space - stacks : 0;
  out_of_core_plan plan;
  plan.limit = std::min(room.resident / resident_share, mapped);
  if (cap != 0 && cap < plan.limit) {
    plan.limit = static_cast<std::size_t>(cap);
    plan.cap_binds = true;
  }
  plan.layout = out_of_core_layout_for(s, plan.limit);
  return plan;
}

std::string least_refusal(const std::string& path, const out_of_core_shape& s,
                          const out_of_core_plan& plan, std::uint64_t cap) {
  out_of_core_shape one = s;
  one.threads = 1;
  const std::size_t least = out_of_core_least_bytes(one);
  if (plan.cap_binds) return memory_cap_text(path.c_str(), s.width, s.height, cap, least);
  return too_large_text(path.c_str(), s.width, s.height, {false, least, plan.limit});
}

std::string scratch_refusal(const std::string& path, int width, int height, std::uint64_t need,
                            const std::string& dir, scratch_file* file) {
  std::uint64_t free = 0;
  if (const scratch_status st = scratch_free_bytes(dir.c_str(), &free); !st.ok()) {
    return scratch_failure_text(dir.c_str(), st);
  }
  if (need > free) return scratch_space_text(path.c_str(), width, height, need, dir.c_str(), free);
  if (const scratch_status st = create_scratch(dir.c_str(), need, file); !st.ok()) {
    return scratch_failure_text(dir.c_str(), st);
  }
  return {};
}

bool make_scratch(const std::string& path, const out_of_core_shape& s, const std::string& dir,
                  scratch_file* file) {
  const std::uint64_t need = out_of_core_scratch_bytes(s);
  if (const std::string line = scratch_refusal(path, s.width, s.height, need, dir, file);
      !line.empty()) {
    console_message(line);
    return false;
  }
  progress_out_of_core(need);
  return true;
}

std::string scratch_dir_of(const command_line& c) {
  return scratch_directory(c.scratch_dir.c_str(), std::getenv("TMPDIR"));
}

bool prepare_out_of_core(const command_line& c, const std::string& path,
                         const out_of_core_shape& shape, int outputs, out_of_core_run* run) {
  run->plan = plan_out_of_core(shape, c.memory_cap, outputs);
  if (run->plan.layout.threads == 0) {
    console_message(least_refusal(path, shape, run->plan, c.memory_cap));
    return false;
  }
  run->dir = scratch_dir_of(c);
  return make_scratch(path, shape, run->dir, &run->scratch);
}
