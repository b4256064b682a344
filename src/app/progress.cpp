#include "app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

using steady = std::chrono::steady_clock;

// Carriage return, then the text, then ANSI's "erase to end of line", which every terminal in
// use (VT100 and later, the Linux console, xterm and its kind) understands.
constexpr char line_start[] = "\r";
constexpr char erase_rest[] = "\x1b[K";

// The longest line: the longest stage, a percentage and the out-of-core note, with room to spare.
constexpr std::size_t line_capacity = 160;

const char* stage_text(int stage) {
  switch (static_cast<trip_stage>(stage)) {
    case trip_stage::reading:
      return "Reading the input";
    case trip_stage::gradients:
      return "Forming the divergence";
    case trip_stage::row_transforms:
      return "Solving: row transforms";
    case trip_stage::column_transforms:
      return "Solving: column transforms";
    case trip_stage::inverse_row_transforms:
      return "Solving: inverse row transforms";
    case trip_stage::comparing:
      return "Comparing with the input";
    case trip_stage::residual:
      return "Measuring the residual";
    case trip_stage::writing:
      return "Writing the outputs";
  }
  return "Working";
}

struct progress_state {
  // Fixed by progress_begin for the run.
  progress_settings settings;
  bool terminal = false;
  steady::time_point show_from;
  std::atomic<bool> on{false};
  // The stage and its count, set by progress_stage_begun; done grows from any thread.
  std::atomic<int> stage{-1};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> scratch{0};
  // No redraw on a terminal before this time (steady clock ticks), but when a stage begins.
  std::atomic<steady::rep> next_draw{0};
  // Held while the line is written, and by progress_pause until progress_resume.
  std::mutex draw;
  // Under draw: whether the line is on the terminal now; in a log, what was last written.
  bool shown = false;
  int logged_stage = -1;
  int logged_tens = -1;
};

progress_state state;

void write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Whole percent of the stage done, at most 100; -1 when the stage counts no units.
int percent_done() {
  const std::uint64_t total = state.total.load();
  if (total == 0) return -1;
  const std::uint64_t done = state.done.load();
  if (done >= total) return 100;
  // Whole percent exactly, as a log's tenths must come at their units.
  if (total <= UINT64_MAX / 100) return static_cast<int>(done * 100 / total);
  return static_cast<int>(done / (total / 100));
}

// The line's text, without line start or end: at most capacity - 1 characters.
std::size_t line_text(int percent, char* text, std::size_t capacity) {
  std::size_t used = 0;
  // snprintf says how much it would have written: what did not fit is cut.
  const auto add = [&](int wanted) {
    if (wanted > 0) used = std::min(capacity - 1, used + static_cast<std::size_t>(wanted));
  };
  add(std::snprintf(text, capacity, "%s", stage_text(state.stage.load())));
  if (percent >= 0) add(std::snprintf(text + used, capacity - used, " %d%%", percent));
  const std::uint64_t scratch = state.scratch.load();
  if (scratch > 0) {
    constexpr double gigabyte = 1e9;  // the unit every size line of the program speaks in
    add(std::snprintf(text + used, capacity - used, " (out of core: %.1f GB of scratch space)",
                      static_cast<double>(scratch) / gigabyte));
  }
  return used;
}

// The terminal's width in columns, or 0 when it does not say.
std::size_t terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Writes the line as it stands now. Under state.draw.
void draw_line() {
  const int fd = state.settings.fd;
  const int percent = percent_done();
  char line[line_capacity + sizeof line_start + sizeof erase_rest];
  std::memcpy(line, line_start, sizeof line_start - 1);
  char* text = line + sizeof line_start - 1;
  std::size_t length = line_text(percent, text, line_capacity);
  if (!state.terminal) {
    const int stage = state.stage.load();
    const int tens = percent < 0 ? -1 : percent / 10;
    if (stage == state.logged_stage && tens <= state.logged_tens) return;
    state.logged_stage = stage;
    state.logged_tens = tens;
    text[length] = '\n';
    write_fully(fd, text, length + 1);
    return;
  }
  // A line longer than the terminal would wrap, and the carriage return would then rewrite
  // only its last part.
  const std::size_t columns = terminal_columns(fd);
  if (columns > 0 && length > columns - 1) length = columns - 1;
  std::memcpy(text + length, erase_rest, sizeof erase_rest - 1);
  write_fully(fd, line, sizeof line_start - 1 + length + sizeof erase_rest - 1);
  state.shown = true;
}

void clear_line() {
  if (!state.shown) return;
  constexpr std::size_t start = sizeof line_start - 1;
  constexpr std::size_t erase = sizeof erase_rest - 1;
  char clear[start + erase];
  std::memcpy(clear, line_start, start);
  std::memcpy(clear + start, erase_rest, erase);
  write_fully(state.settings.fd, clear, sizeof clear);
  state.shown = false;
}

// Redraws the line if it may show now. A stage's start waits for a draw under way and ignores
// the interval; an advance does neither.
void update(bool stage_began) {
  if (!state.on.load()) return;
  const steady::time_point now = steady::now();
  if (now < state.show_from) return;
  if (state.terminal && !stage_began && now.time_since_epoch().count() < state.next_draw.load()) {
    return;
  }
  std::unique_lock<std::mutex> hold(state.draw, std::defer_lock);
  if (stage_began) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return;
  }
  if (!state.on.load()) return;
  draw_line();
  state.next_draw.store((now + state.settings.interval).time_since_epoch().count());
}

}  // namespace

void progress_begin(const progress_settings& settings) {
  const std::lock_guard<std::mutex> hold(state.draw);
  state.settings = settings;
  state.terminal = ::isatty(settings.fd) == 1;
  const steady::time_point now = steady::now();
  state.show_from = settings.mode == progress_mode::automatic ? now + settings.delay : now;
  state.stage.store(-1);
  state.total.store(0);
  state.done.store(0);
  state.scratch.store(0);
  state.next_draw.store(0);
  state.shown = false;
  state.logged_stage = -1;
  state.logged_tens = -1;
  const bool on = settings.mode == progress_mode::always ||
                  (settings.mode == progress_mode::automatic && state.terminal);
  state.on.store(on);
}

void progress_stage_begun(trip_stage stage, std::uint64_t total_units) {
  state.total.store(total_units);
  state.done.store(0);
  state.stage.store(static_cast<int>(stage));
  update(true);
}

void progress_advance(std::uint64_t units) {
  state.done.fetch_add(units);
  update(false);
}

void progress_out_of_core(std::uint64_t scratch_bytes) { state.scratch.store(scratch_bytes); }

void progress_pause() {
  state.draw.lock();
  clear_line();
}

void progress_resume() {
  // The line comes back at the next advance.
  state.next_draw.store(0);
  state.draw.unlock();
}

void progress_end() {
  const std::lock_guard<std::mutex> hold(state.draw);
  clear_line();
  state.on.store(false);
}

bool progress_may_show() { return state.on.load(); }

stage_hooks progress_hooks() {
  stage_hooks h;
  h.begun = [](trip_stage s, std::uint64_t units) { progress_stage_begun(s, units); };
  h.advanced = [](std::uint64_t units) { progress_advance(units); };
  return h;
}
