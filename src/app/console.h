#pragma once

// The program's own lines on standard output (the report, the messages) while the progress line
// (app/progress.h) may show on standard error, which is as often as not the same terminal: the
// progress line is cleared before and redrawn after, so that no line lands inside it. Called on
// the run's main thread only, between progress_begin and progress_end.

#include <functional>
#include <string>

// Runs print, which writes to standard output, with the progress line out of its way.
void console_print(const std::function<void()>& print);

// Prints text (a message of app/messages.h, its own line ends included) the same way; nothing
// when it is empty.
void console_message(const std::string& text);
