#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// A fresh directory under the system's temporary folder, removed with everything in it.
struct temp_dir {
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::filesystem::path path;
};

// Under AddressSanitizer address-space and data limits would stop the sanitizer itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// The names of the entries of dir, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The bytes of a binary PGM as the program writes it.
std::string pgm_bytes(int width, int height, const std::vector<std::uint8_t>& pixels);

// Whether out is exactly the one line that refuses path as too large for a run needing
// needed_bytes: "<path> is too large: <W> x <H> pixels: the run needs <N> GB, <M> GB available",
// N and M in 10^9 bytes with one decimal, then reason (the one a file too short for its header
// gives: ", and the file holds ..."). M, what the machine leaves, changes from run to run, so it
// is only checked to be such a number.
testing::AssertionResult is_too_large_line(const std::string& out, const std::string& path,
                                           int width, int height, std::size_t needed_bytes,
                                           const std::string& reason = "");

// A pseudo-terminal pair in raw mode, so that bytes pass unchanged: what is written to slave (a
// terminal to isatty) is read from master. Throws std::runtime_error when none can be made.
void open_pseudo_terminal(int* master, int* slave);

// Everything written to fd until finish, collected by a thread of its own as it comes, so that a
// writer never blocks on a full buffer. fd is a pseudo-terminal's slave (terminal) or a pipe's
// writing end.
struct captured_output {
  explicit captured_output(bool terminal);
  ~captured_output();
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;
  // Closes fd and returns all that was written to it.
  std::string finish();
  // The terminal's width, as TIOCGWINSZ tells it.
  void set_columns(int columns);
  int fd = -1;

 private:
  int read_end = -1;
  std::string bytes;
  std::thread reader;
};

struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// How the child process is set up; the defaults change nothing.
struct run_options {
  std::string input;               // bytes fed to its standard input through a pipe
  std::size_t input_pause_at = 0;  // after this many bytes of input (when not 0), the pipe
  long input_pause_us = 0;         //   is left without more for this long
  long file_size_limit = -1;       // RLIMIT_FSIZE in bytes; a write beyond it fails
  long address_space_limit = -1;   // RLIMIT_AS in bytes; an allocation beyond it fails
  long data_limit = -1;            // RLIMIT_DATA in bytes
  int umask = -1;                  // its umask, when not -1
  std::string cgroup;              // a control group directory it joins before it starts
  int user = -1;                   // a user (and group) id it runs as, when not -1 (root only)
  bool hide_proc = false;          // an empty /proc in a mount namespace of its own (root only)
  int signal = 0;                  // a signal sent to it signal_delay_us after it starts,
  long signal_delay_us = 0;
  std::string signal_after_created;  // or after a file whose name starts so appears in cwd
  bool terminal = false;  // standard error a pseudo-terminal (in raw mode) instead of a pipe
  std::vector<std::string> environment;  // NAME=VALUE entries set beside what it inherits
};

// Exit status of a child whose set-up (cgroup, /proc) was refused before the program started.
constexpr int setup_refused = 124;

// Runs program with args in directory cwd and collects its output.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, const run_options& options = {});
