/*
 * Wraps a print in a pause and resume of the progress line, flushing between so buffered text
 * precedes the redraw.
 */
#include "app/console.h"

#include <cstdio>

#include "app/messages.h"
#include "app/progress.h"

void console_print(const std::function<void()>& print) {
  if (!progress_may_show()) {
    print();
    return;
  }
  progress_pause();
  print();
  std::fflush(stdout);
  progress_resume();
}

void console_message(const std::string& text) {
  if (!text.empty()) console_print([&] { print_text(text); });
}
