/*
 * Builds the fixtures that tests need on disk and runs a program as a child process under
 * controlled conditions. The file helpers throw std::runtime_error when they cannot do their job,
 * so a broken set-up is not mistaken for a result. run_program prepares pipes, arguments and
 * environment before fork, applies the options in the child in an order set by privileges, then
 * serves input, output, deadlines and file events from one poll loop before reaping the child.
 * captured_output does the collecting for writers inside the test process, with a thread in place
 * of that loop. Both rely on closed writing ends to learn that output is over.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// mkdtemp replaces the X's in place, so it needs the string's own writable buffer; path is set
// only once the directory exists.
temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "gradsolve-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do; what
  // cannot be removed is left behind.
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state that the write does not clear, so this one
  // check covers both.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  // An empty file inserts nothing and sets failbit on s, but str() still returns the empty string.
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  // directory_iterator promises no order, so sorting is what lets tests compare against a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// For width 2 and height 1 the header is "P5\n2 1\n255\n", 11 bytes, and the pixels follow
// directly. The pixel count is not compared with width times height.
std::string pgm_bytes(int width, int height, const std::vector<std::uint8_t>& pixels) {
  std::string s = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  s.append(pixels.begin(), pixels.end());
  return s;
}

// Matches the fixed text before and after the available figure, then checks the shape of what is
// left between them. Each failure carries the actual text.
testing::AssertionResult is_too_large_line(const std::string& out, const std::string& path,
                                           int width, int height, std::size_t needed_bytes,
                                           const std::string& reason) {
  char needed[64];
  // 2500000000 bytes become "2.5".
  std::snprintf(needed, sizeof needed, "%.1f", static_cast<double>(needed_bytes) / 1e9);
  // SIZE_MAX stands for a need too large to count, so its figure is worded as a lower bound, "more
  // than".
  const std::string head = path + " is too large: " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels: the run needs " +
                           (needed_bytes == SIZE_MAX ? "more than " : "") + needed + " GB, ";
  const std::string tail = " GB available" + reason + "\n";
  // The length test comes first: it keeps head and tail from overlapping in out, and the
  // subtractions here and below from wrapping.
  if (out.size() < head.size() + tail.size() || out.compare(0, head.size(), head) != 0 ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
    return testing::AssertionFailure() << "got " << out << "want " << head << "<M>" << tail;
  }
  // For "12.3" the point is expected at index 2, leaving "12" and "3" to be digits. Text under
  // three characters gets index 0, which is rejected, so "0.5" is the shortest form accepted.
  const std::string available = out.substr(head.size(), out.size() - head.size() - tail.size());
  // Digits, a point, one digit.
  const std::size_t point = available.size() < 3 ? 0 : available.size() - 2;
  const auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (point == 0 || available[point] != '.' || !digits(available.substr(0, point)) ||
      !digits(available.substr(point + 1))) {
    return testing::AssertionFailure() << "available figure " << available << " in " << out;
  }
  return testing::AssertionSuccess();
}

// Stores the two descriptors only on success; each failure path closes what was opened before it
// throws. O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
void open_pseudo_terminal(int* master, int* slave) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) throw std::runtime_error("posix_openpt failed");
  char name[128];
  // The slave can be opened only after it has been granted and unlocked, so these calls run in
  // this order.
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    throw std::runtime_error("cannot open the pseudo-terminal's slave");
  }
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (s < 0 || tcgetattr(s, &mode) != 0) {
    close(m);
    if (s >= 0) close(s);
    throw std::runtime_error("cannot open the pseudo-terminal's slave");
  }
  // Without raw mode the terminal would turn "\n" into "\r\n" on output.
  cfmakeraw(&mode);
  tcsetattr(s, TCSANOW, &mode);
  *master = m;
  *slave = s;
}

captured_output::captured_output(bool terminal) {
  int ends[2];
  if (terminal) {
    open_pseudo_terminal(&ends[0], &ends[1]);
  } else if (pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  read_end = ends[0];
  fd = ends[1];
  // Started last, since the thread uses read_end at once. Until finish joins it, bytes belongs to
  // this thread.
  reader = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t got = read(read_end, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // A pipe ends with 0; a pseudo-terminal whose slave closed with EIO.
      if (got <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(got));
    }
  });
}

captured_output::~captured_output() { finish(); }

// The order matters: closing fd lets the reader see the end, joining it makes bytes complete, and
// only then may read_end go. Any other open copy of the writing end would keep the join waiting. A
// second call, such as the destructor's, finds nothing left to close or join and returns the same
// bytes.
std::string captured_output::finish() {
  if (fd >= 0) close(fd);
  fd = -1;
  if (reader.joinable()) reader.join();
  if (read_end >= 0) close(read_end);
  read_end = -1;
  return bytes;
}

// Acts on fd, so it has to come before finish. The row count is fixed at 24.
void captured_output::set_columns(int columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(fd, TIOCSWINSZ, &size);
}

namespace {

// A negative value leaves the inherited limit. Soft and hard limits are set alike, so an
// unprivileged program cannot raise its own again. This runs in the forked child, where _exit
// avoids running the test process's exit handlers.
void set_limit(int resource, long bytes) {
  if (bytes < 0) return;
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (setrlimit(resource, &limit) != 0) _exit(126);
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, const run_options& options) {
  // A child that stops reading its input must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec leaves the program only the copies dup2 makes on 0, 1 and 2. Otherwise it would
  // inherit the writing end of its own input and never see that input end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Standard error a terminal: the child writes to the slave, the test reads the master.
  int terminal_slave = -1;
  if (options.terminal) {
    close(err_pipe[0]);
    close(err_pipe[1]);
    open_pseudo_terminal(&err_pipe[0], &terminal_slave);
    err_pipe[1] = terminal_slave;
  }
  // Watched before the child starts, so that no creation is missed.
  int watch = -1;
  if (options.signal != 0 && !options.signal_after_created.empty()) {
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, cwd.c_str(), IN_CREATE) < 0) {
      throw std::runtime_error("inotify failed");
    }
  }
  // These pointers refer to the caller's strings, which outlive the exec call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Its environment: this process's, with the given entries in place of those of their names.
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // The name keeps its "=", so a given "HOME=/tmp" replaces "HOME=/root" but not "HOMEX=1". An
      // inherited entry without "=" yields an empty name, which matches any given entry, and is
      // dropped.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(options.environment.begin(), options.environment.end(),
                       [&](const std::string& given) { return given.rfind(name, 0) == 0; })) {
        environment.push_back(entry);
      }
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // Pointers are taken only when the vector is complete, because growing it could move the
    // strings.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::signal(SIGPIPE, SIG_DFL);
    // A write beyond the file size limit then fails with EFBIG instead of killing the child.
    if (options.file_size_limit >= 0) std::signal(SIGXFSZ, SIG_IGN);
    set_limit(RLIMIT_FSIZE, options.file_size_limit);
    set_limit(RLIMIT_AS, options.address_space_limit);
    set_limit(RLIMIT_DATA, options.data_limit);
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    // Writing 0 to cgroup.procs moves the writing process itself. This precedes the change of
    // user, which could take away the right to do it.
    if (!options.cgroup.empty()) {
      const std::string procs = options.cgroup + "/cgroup.procs";
      const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || write(fd, "0\n", 2) != 2) _exit(setup_refused);
      close(fd);
    }
    // The mounts are made private first, so that the tmpfs over /proc does not spread to the
    // parent's namespace.
    if (options.hide_proc && (unshare(CLONE_NEWNS) != 0 ||
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
      _exit(setup_refused);
    }
    if (options.user >= 0) {
      const auto id = static_cast<uid_t>(options.user);
      // Groups go before the user id: after setuid the process no longer has the privilege to
      // change them.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(setup_refused);
      // The build may lie where that user cannot reach it (under /root, say).
      if (access(program.c_str(), X_OK) != 0 || access(cwd.c_str(), X_OK) != 0) {
        _exit(setup_refused);
      }
    }
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // An empty envp means no entries were given, and execv then passes on the inherited
    // environment.
    if (envp.empty()) {
      execv(program.c_str(), argv.data());
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or the output would never reach its end
  // and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A blocking write of a large input could wait on a child that is itself waiting for its output
  // to be read.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  using clock = std::chrono::steady_clock;
  const auto delay = std::chrono::microseconds(options.signal_delay_us);
  clock::time_point signal_at = clock::now() + delay;
  // With a watch, the signal is armed only when the matching file appears, and the delay counts
  // from then.
  bool signal_pending = options.signal != 0 && watch < 0;
  // The input's pause: from when its first part is written until resume_at.
  bool pause_pending = options.input_pause_at > 0;
  clock::time_point resume_at{};
  int paused_fd = -1;

  run_result r;
  std::size_t written = 0;
  // With no input, closing at once gives the child end of file on its first read.
  if (options.input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  pollfd fds[4] = {{out_pipe[0], POLLIN, 0},
                   {err_pipe[0], POLLIN, 0},
                   {in_pipe[1], POLLOUT, 0},
                   {watch, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_outputs = 2;
  char buf[65536];
  // Runs until both outputs have ended, not until the child exits, so a descendant still holding
  // one keeps it going.
  while (open_outputs > 0) {
    timespec wait{};
    bool timed = false;
    // Wakes the loop at a deadline: the signal's, or the end of the input's pause.
    const auto wake_at = [&](clock::time_point at) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at - clock::now());
      const long long ns = std::max<long long>(left.count(), 0);
      // Keeps the earlier of two deadlines. A remainder of 1500000000 ns becomes 1 s and 500000000
      // ns; a deadline already past becomes 0.
      if (!timed || ns < wait.tv_sec * 1000000000LL + wait.tv_nsec) {
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      timed = true;
    };
    if (signal_pending) {
      if (clock::now() >= signal_at) {
        // The child is not reaped until after the loop, so pid still names it even if it has
        // exited.
        kill(pid, options.signal);
        signal_pending = false;
      } else {
        wake_at(signal_at);
      }
    }
    if (paused_fd >= 0) {
      if (clock::now() >= resume_at) {
        fds[2].fd = paused_fd;
        paused_fd = -1;
      } else {
        wake_at(resume_at);
      }
    }
    if (ppoll(fds, 4, timed ? &wait : nullptr, nullptr) < 0) break;
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      alignas(inotify_event) char events[4096];
      const ssize_t got = read(fds[3].fd, events, sizeof events);
      // Records vary in length: each is the fixed part plus len bytes of padded name. A failed
      // read gives a negative count and skips the loop.
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len > 0 && std::string(e->name).rfind(options.signal_after_created, 0) == 0) {
          signal_at = clock::now() + delay;
          signal_pending = true;
          // Dropping the watch after the first match means later files cannot arm the signal
          // again.
          close(fds[3].fd);
          fds[3].fd = -1;
          break;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_outputs;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // With 10 bytes of input and a pause at 4, writes stop at byte 4, the descriptor is set
      // aside in paused_fd, and the other 6 follow after the pause.
      const std::size_t until = pause_pending ? options.input_pause_at : options.input.size();
      const ssize_t put = write(fds[2].fd, options.input.data() + written, until - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (pause_pending && written == options.input_pause_at) {
        // A negative descriptor is one poll leaves alone.
        pause_pending = false;
        paused_fd = fds[2].fd;
        fds[2].fd = -1;
        resume_at = clock::now() + std::chrono::microseconds(options.input_pause_us);
        // Skips the test for completion below, so a pause placed at the very end of the input
        // holds back end of file until it is over.
        continue;
      }
      // Done, or the child closed its end: either way it gets no more.
      if ((put < 0 && errno != EAGAIN) || written == options.input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  // The input must be closed before waitpid, since a child still reading it would otherwise never
  // exit.
  if (fds[2].fd >= 0) close(fds[2].fd);
  if (paused_fd >= 0) close(paused_fd);
  if (fds[3].fd >= 0) close(fds[3].fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return r;
}
