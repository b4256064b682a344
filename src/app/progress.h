#pragma once

// The progress line: while a long run works, one line on standard error saying which stage it is
// in and how far that stage has got ("Solving: column transforms 45%"), with a note when the run
// works out of core and how much scratch space it uses. The report on standard output is the
// same with or without it.
//
// When it shows (progress_mode, from --progress and --no-progress):
//   never:     not at all.
//   automatic: the default. Only when the line's file (standard error) is a terminal, and only
//              once the run has gone on for settings.delay (2 s): a shorter run prints nothing on
//              standard error at all. The choice rests on the time elapsed, never on a guess at
//              the run's speed, and the time changes nothing but this line.
//   always:    from the start, wherever standard error goes.
// On a terminal the line is rewritten in place ("\r", the text, then ESC [ K to clear the rest of
// the line), at most once every settings.interval (and whenever a stage begins), cut to the
// terminal's width, and cleared at the end. Anywhere else (a log), each update is a plain line of
// its own: when a stage begins and each time its percentage reaches a further multiple of 10.
//
// Process-wide state, for the one run a process makes: progress_begin and progress_end on the
// run's thread, in that order, once or again for another run. progress_stage_begun,
// progress_advance and progress_out_of_core may be called from any thread at once while the line is
// on: a worker that finds the line being drawn by another thread skips its redraw rather than wait
// for it. The stages follow one another: a stage's workers have all finished before the next one
// begins. Nothing here allocates once progress_begin has returned; a write that fails is left
// unreported (the line is only ever a help).

#include <chrono>
#include <cstdint>

#include "roundtrip/stage_hooks.h"

enum class progress_mode { automatic, always, never };

// What the run is doing is a trip_stage (roundtrip/stage_hooks.h): the line names each, "Reading
// the input", "Forming the divergence", "Solving: row transforms", "Solving: column transforms",
// "Solving: inverse row transforms", "Comparing with the input", "Measuring the residual" and
// "Writing the outputs".

struct progress_settings {
  progress_mode mode = progress_mode::automatic;
  int fd = 2;  // the line's file: standard error
  // How long a run goes on before the automatic line first shows: about what a user waits
  // without wondering whether anything happens.
  std::chrono::milliseconds delay{2000};
  // The least time between two redraws on a terminal: a few a second read as smooth and cost
  // nothing.
  std::chrono::milliseconds interval{200};
};

// Starts the line for a run: decides from the mode and the file whether it may show at all.
void progress_begin(const progress_settings& settings);

// A stage begins; total_units of work are ahead of it (rows, bytes: the caller's unit), or 0 when
// it counts none, and the line then names the stage without a percentage.
void progress_stage_begun(trip_stage stage, std::uint64_t total_units);

// units more of the current stage's work are done.
void progress_advance(std::uint64_t units);

// A driver's hooks (roundtrip/stage_hooks.h) that move the line: begin as progress_stage_begun,
// advance as progress_advance.
stage_hooks progress_hooks();

// The run works out of core with scratch_bytes of scratch space: the line says so from now on.
void progress_out_of_core(std::uint64_t scratch_bytes);

// Before the run itself writes to the terminal (a report line, a message): clears the line when
// it shows, and holds every redraw off until progress_resume, so that no line of the run's lands
// inside the progress line. The caller flushes what it wrote before resuming. Call both on one
// thread, and neither progress_stage_begun nor progress_end between them.
void progress_pause();
void progress_resume();

// The run is over: clears the line when it shows; nothing is drawn after this.
void progress_end();

// Whether the line may show at all in this run, as progress_begin decided: where it never can,
// a caller that writes to the terminal itself has nothing to make way for.
bool progress_may_show();
