#include "app/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;

// The line shown from the start and redrawn at every update, so that what it writes is exact.
progress_settings every_update(int fd, progress_mode mode = progress_mode::always) {
  progress_settings s;
  s.mode = mode;
  s.fd = fd;
  s.delay = 0ms;
  s.interval = 0ms;
  return s;
}

// What the line looks like on a terminal: carriage return, text, erase to the end of the line.
std::string drawn(const std::string& text) { return "\r" + text + "\x1b[K"; }
const std::string cleared = "\r\x1b[K";

TEST(Progress, OnATerminalTheLineIsRewrittenInPlaceAndClearedAtTheEnd) {
  captured_output terminal(true);
  progress_begin(every_update(terminal.fd));
  progress_stage_begun(trip_stage::reading, 4);
  progress_advance(1);
  progress_advance(2);
  progress_advance(1);
  progress_stage_begun(trip_stage::gradients, 3);
  progress_advance(1);
  progress_stage_begun(trip_stage::writing, 0);
  progress_end();
  // Nothing after the end.
  progress_advance(1);
  progress_stage_begun(trip_stage::residual, 1);
  EXPECT_EQ(terminal.finish(),
            drawn("Reading the input 0%") + drawn("Reading the input 25%") +
                drawn("Reading the input 75%") + drawn("Reading the input 100%") +
                drawn("Forming the divergence 0%") + drawn("Forming the divergence 33%") +
                drawn("Writing the outputs") + cleared);
}

// Every stage by its name, and the out-of-core note once the run says it works so.
TEST(Progress, TheLineNamesTheStageAndTheScratchSpaceOutOfCore) {
  const std::pair<trip_stage, std::string> stages[] = {
      {trip_stage::reading, "Reading the input"},
      {trip_stage::gradients, "Forming the divergence"},
      {trip_stage::row_transforms, "Solving: row transforms"},
      {trip_stage::column_transforms, "Solving: column transforms"},
      {trip_stage::inverse_row_transforms, "Solving: inverse row transforms"},
      {trip_stage::comparing, "Comparing with the input"},
      {trip_stage::residual, "Measuring the residual"},
      {trip_stage::writing, "Writing the outputs"},
  };
  captured_output terminal(true);
  progress_begin(every_update(terminal.fd));
  std::string want;
  for (const auto& [stage, name] : stages) {
    progress_stage_begun(stage, 0);
    want += drawn(name);
  }
  progress_out_of_core(28800000000);
  progress_stage_begun(trip_stage::column_transforms, 100);
  progress_advance(45);
  progress_end();
  want += drawn("Solving: column transforms 0% (out of core: 28.8 GB of scratch space)") +
          drawn("Solving: column transforms 45% (out of core: 28.8 GB of scratch space)") + cleared;
  EXPECT_EQ(terminal.finish(), want);
}

// Nothing at all on standard error unless the line is asked for or a terminal shows it, and on a
// terminal nothing for a run shorter than the delay.
TEST(Progress, SilentWithoutATerminalWhenForbiddenAndForAShortRun) {
  struct silent_case {
    const char* what;
    bool terminal;
    progress_mode mode;
    std::chrono::milliseconds delay;
  };
  const silent_case cases[] = {
      {"automatic, a pipe", false, progress_mode::automatic, 0ms},
      {"never, a terminal", true, progress_mode::never, 0ms},
      {"never, a pipe", false, progress_mode::never, 0ms},
      {"automatic, a terminal, a short run", true, progress_mode::automatic, 1h},
  };
  for (const silent_case& c : cases) {
    captured_output out(c.terminal);
    progress_settings s = every_update(out.fd, c.mode);
    s.delay = c.delay;
    progress_begin(s);
    progress_stage_begun(trip_stage::reading, 10);
    for (int i = 0; i < 10; ++i) progress_advance(1);
    progress_out_of_core(1);
    progress_stage_begun(trip_stage::writing, 0);
    progress_pause();
    progress_resume();
    progress_end();
    EXPECT_EQ(out.finish(), "") << c.what;
  }
  // The same automatic line once the delay is over is the forced one.
  captured_output terminal(true);
  progress_begin(every_update(terminal.fd, progress_mode::automatic));
  progress_stage_begun(trip_stage::reading, 2);
  progress_advance(1);
  progress_end();
  EXPECT_EQ(terminal.finish(),
            drawn("Reading the input 0%") + drawn("Reading the input 50%") + cleared);
}

// Forced where standard error is no terminal (a log), each update is a plain line: a stage's
// start and each further tenth of it, however many units it advances by.
TEST(Progress, InALogEachStageAndEachTenthIsALine) {
  captured_output log(false);
  progress_begin(every_update(log.fd));
  progress_stage_begun(trip_stage::row_transforms, 1000);
  for (int i = 0; i < 1000; ++i) progress_advance(1);
  progress_stage_begun(trip_stage::column_transforms, 7);
  progress_advance(3);
  progress_advance(4);
  progress_stage_begun(trip_stage::writing, 0);
  progress_end();
  std::string want;
  for (int p = 0; p <= 100; p += 10) want += "Solving: row transforms " + std::to_string(p) + "%\n";
  want += "Solving: column transforms 0%\nSolving: column transforms 42%\n";
  want += "Solving: column transforms 100%\nWriting the outputs\n";
  EXPECT_EQ(log.finish(), want);
}

// Between redraws at least the interval passes; a stage's start draws at once, and so does the
// first update after the run has written a line of its own.
TEST(Progress, RedrawsAreSpacedButAStageOrAPauseRedrawsAtOnce) {
  captured_output terminal(true);
  progress_settings s = every_update(terminal.fd);
  s.interval = 1h;
  progress_begin(s);
  progress_stage_begun(trip_stage::reading, 10);
  for (int i = 0; i < 5; ++i) progress_advance(1);
  progress_pause();
  ASSERT_EQ(write(terminal.fd, "report line\n", 12), 12);
  progress_resume();
  progress_advance(1);
  progress_advance(1);
  progress_stage_begun(trip_stage::gradients, 10);
  progress_advance(1);
  progress_end();
  EXPECT_EQ(terminal.finish(), drawn("Reading the input 0%") + cleared + "report line\n" +
                                   drawn("Reading the input 60%") +
                                   drawn("Forming the divergence 0%") + cleared);
}

// A line wider than the terminal would wrap, and the next carriage return would then rewrite
// only its last part: it is cut to the width.
TEST(Progress, TheLineIsCutToTheTerminalsWidth) {
  captured_output terminal(true);
  terminal.set_columns(20);
  progress_begin(every_update(terminal.fd));
  progress_stage_begun(trip_stage::inverse_row_transforms, 2);
  progress_end();
  EXPECT_EQ(terminal.finish(), drawn("Solving: inverse ro") + cleared);
}

// Workers advance at once from many threads: each redraw shows the count as it then stood, so
// the percentages never go back, and no line is torn.
TEST(Progress, ManyThreadsAdvanceAtOnce) {
  captured_output terminal(true);
  progress_begin(every_update(terminal.fd));
  constexpr int threads = 8;
  constexpr int steps = 5000;
  progress_stage_begun(trip_stage::column_transforms, std::uint64_t{threads} * steps);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < steps; ++i) progress_advance(1);
    });
  }
  for (std::thread& w : workers) w.join();
  progress_end();
  const std::string out = terminal.finish();
  ASSERT_GE(out.size(), cleared.size());
  EXPECT_EQ(out.substr(out.size() - cleared.size()), cleared);
  const std::string head = "\rSolving: column transforms ";
  const std::string tail = "%\x1b[K";
  int last = -1;
  int lines = 0;
  for (std::size_t at = 0; at < out.size() - cleared.size(); ++lines) {
    ASSERT_EQ(out.compare(at, head.size(), head), 0) << "at " << at;
    const std::size_t end = out.find(tail, at);
    ASSERT_NE(end, std::string::npos);
    const int percent = std::stoi(out.substr(at + head.size(), end - at - head.size()));
    EXPECT_GE(percent, last);
    EXPECT_LE(percent, 100);
    last = percent;
    at = end + tail.size();
  }
  EXPECT_GE(lines, 2);
}

}  // namespace
