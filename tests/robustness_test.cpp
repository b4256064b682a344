// The program where real programs run: in memory-limited control groups, interrupted by
// signals, in shared directories, several runs at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/workspace.h"
#include "parallel/parallel_for.h"
#include "platform/memory.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string exe = GRADSOLVE_EXE;
const fs::path source_dir = GRADSOLVE_SOURCE_DIR;

// A textured image, different for each seed, so that outputs of different runs differ.
std::string image(int w, int h, int seed) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::size_t k = i / static_cast<std::size_t>(w);
    const std::size_t l = i % static_cast<std::size_t>(w);
    pixels[i] = static_cast<std::uint8_t>(
        (k * 3 + l * 5 + (k * l) % 7 + static_cast<std::size_t>(seed) * 11) % 256);
  }
  return pgm_bytes(w, h, pixels);
}

struct outputs {
  std::string reconstructed;
  std::string error;
};

// What an undisturbed run writes for input, run in a directory of its own.
outputs undisturbed(const fs::path& input) {
  const temp_dir alone;
  const run_result r = run_program(exe, {input.string()}, alone.path);
  EXPECT_EQ(r.status, 0);
  return {read_file(alone.path / "Reconstructed.pgm"), read_file(alone.path / "Error.pgm")};
}

// ---- Memory limits ----

std::optional<std::string> file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool put(const fs::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// A memory control group of its own below the one this test runs in, limited to limit bytes;
// removed at the end. dir stays empty, with the reason in why_not, where none can be made.
struct memory_cgroup {
  explicit memory_cgroup(std::uint64_t limit) {
    const auto cgroup = file_text("/proc/self/cgroup");
    const auto mounts = file_text("/proc/self/mountinfo");
    if (!cgroup || !mounts) {
      why_not = "/proc/self/cgroup or mountinfo cannot be read";
      return;
    }
    why_not = "this process is in no memory control group that can be found";
    bool seen_v1 = false;
    bool seen_v2 = false;
    for (const memory_group& g : memory_groups(*cgroup, *mounts)) {
      // Only the process's own group, the first of each chain.
      if ((g.v2 ? seen_v2 : seen_v1)) continue;
      (g.v2 ? seen_v2 : seen_v1) = true;
      const fs::path child = fs::path(g.dir) / ("gradsolve-test-" + std::to_string(getpid()));
      std::error_code ec;
      if (!fs::create_directory(child, ec)) {
        why_not = "cannot create " + child.string() + ": " + ec.message();
        continue;
      }
      if (g.v2 && !fs::exists(child / "memory.max")) {
        put(fs::path(g.dir) / "cgroup.subtree_control", "+memory");
      }
      const char* limit_file = g.v2 ? "memory.max" : "memory.limit_in_bytes";
      if (put(child / limit_file, std::to_string(limit))) {
        dir = child;
        return;
      }
      why_not = "cannot set " + (child / limit_file).string();
      fs::remove(child, ec);
    }
  }
  ~memory_cgroup() {
    std::error_code ec;
    if (!dir.empty()) fs::remove(dir, ec);
  }
  memory_cgroup(const memory_cgroup&) = delete;
  memory_cgroup& operator=(const memory_cgroup&) = delete;

  fs::path dir;
  std::string why_not;
};

// What does not fit in the group's memory works out of core within it, the scratch file's pages
// charged to the group as its buffers are: the report and files of the run outside the group.
TEST(MemoryLimits, AControlGroupLimitSendsWhatDoesNotFitOutOfCore) {
  // 4096 x 4096 needs some 170 MB; the photograph a few.
  const memory_cgroup group(120u << 20);
  if (group.dir.empty()) GTEST_SKIP() << "no memory control group for the test: " << group.why_not;
  const temp_dir work;
  const temp_dir inputs;
  const temp_dir free_run;
  const fs::path big = inputs.path / "big.pgm";
  write_file(big, image(4096, 4096, 9));
  const run_result unlimited = run_program(exe, {big.string()}, free_run.path);
  ASSERT_EQ(unlimited.status, 0);
  run_options in_group;
  in_group.cgroup = group.dir.string();
  run_result r = run_program(exe, {big.string()}, work.path, in_group);
  if (r.status == setup_refused) GTEST_SKIP() << "cannot move a process into " << group.dir;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, unlimited.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(work.path), names_in(free_run.path));
  for (const std::string& name : names_in(free_run.path)) {
    EXPECT_EQ(read_file(work.path / name), read_file(free_run.path / name)) << name;
    fs::remove(work.path / name);
  }

  const fs::path photo = source_dir / "examples" / "astronaut.pgm";
  r = run_program(exe, {photo.string()}, work.path, in_group);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), read_file(photo));
}

// A data limit too small for the run in memory (3000 x 3000 needs some 90 MB) sends it out of
// core: the report and files of the run without the limit.
TEST(MemoryLimits, ADataLimitSendsTheRunOutOfCore) {
  if (address_sanitizer) GTEST_SKIP() << "data limits and AddressSanitizer do not mix";
  const temp_dir work;
  const temp_dir inputs;
  const temp_dir free_run;
  const fs::path in = inputs.path / "big.pgm";
  write_file(in, image(3000, 3000, 1));
  const run_result unlimited = run_program(exe, {"--float", in.string()}, free_run.path);
  ASSERT_EQ(unlimited.status, 0);
  run_options limited;
  limited.data_limit = 64L << 20;
  const run_result r = run_program(exe, {"--float", in.string()}, work.path, limited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, unlimited.out);
  EXPECT_EQ(names_in(work.path), names_in(free_run.path));
  for (const std::string& name : names_in(free_run.path)) {
    EXPECT_EQ(read_file(work.path / name), read_file(free_run.path / name)) << name;
  }
}

// Just above what the check asks for, the run must complete: what it maps beyond its counted
// bytes (FFTW's plans, buffers) is allowed for, rather than failing where nothing can report it.
TEST(MemoryLimits, AnAddressSpaceLimitThatPassesTheCheckIsEnough) {
  if (address_sanitizer) GTEST_SKIP() << "address space limits and AddressSanitizer do not mix";
  const temp_dir work;
  const temp_dir inputs;
  const fs::path in = inputs.path / "big.pgm";
  write_file(in, image(1000, 1000, 2));
  const std::string refusal = in.string() + " is too large: 1000 x 1000 pixels: ";
  // From a refused limit up in 256 KiB steps to the first that passes the check; workers' stacks
  // count against the limit too.
  long limit = 16L << 20;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    run_result r;
    run_options limited;
    for (; limit < (1L << 30); limit += 256L << 10) {
      limited.address_space_limit = limit;
      r = run_program(exe, {"--threads", threads, in.string()}, work.path, limited);
      if (r.out.rfind(refusal, 0) != 0) break;
    }
    EXPECT_EQ(r.status, 0) << "limit " << limit << ":\n" << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"Error.pgm", "Reconstructed.pgm"}));
  }
}

// ---- Links in shared directories ----

TEST(SharedDirectory, AnotherUsersLinkIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const temp_dir base;
  const fs::path shared = base.path / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const fs::path victim = base.path / "notes.txt";
  write_file(victim, "precious");
  fs::create_symlink(victim, shared / "Reconstructed.pgm");
  ASSERT_EQ(lchown((shared / "Reconstructed.pgm").c_str(), 4242, 4242), 0);
  const fs::path in = base.path / "in.pgm";
  write_file(in, pgm_bytes(2, 2, {1, 2, 3, 4}));

  const run_result r = run_program(exe, {in.string()}, shared);
  EXPECT_EQ(r.status, 1);
  const std::string tail =
      "Writing reconstructed image Reconstructed.pgm\n"
      "Cannot write output file Reconstructed.pgm: a symbolic link on its path belongs to "
      "another user in a sticky, world-writable directory\n"
      "Writing Error image between input and reconstructed image Error.pgm\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(shared / "Reconstructed.pgm"));
  EXPECT_EQ(fs::read_symlink(shared / "Reconstructed.pgm"), victim);
  EXPECT_EQ(read_file(shared / "Error.pgm"), pgm_bytes(2, 2, {0, 0, 0, 0}));
  EXPECT_EQ(names_in(shared), (std::vector<std::string>{"Error.pgm", "Reconstructed.pgm"}));
}

// ---- Signals ----

// Large enough that the writes take a while; smaller where the sanitizers slow everything.
constexpr int signal_side = address_sanitizer ? 1024 : 2048;

struct signal_outcomes {
  int signalled = 0;
  int completed = 0;
  int new_reconstruction_only = 0;
};

// One interrupted run in work, whose outputs were old before it: no temporary is left, each
// output is the old or the new file exactly, in the order they are written, and the run
// either ended by the signal or completed first.
void check_interrupted(const fs::path& work, const run_result& r, int sig, const outputs& old,
                       const outputs& fresh, signal_outcomes* tally) {
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"Error.pgm", "Reconstructed.pgm"}));
  const std::string rec = read_file(work / "Reconstructed.pgm");
  const std::string err = read_file(work / "Error.pgm");
  EXPECT_TRUE(rec == old.reconstructed || rec == fresh.reconstructed) << rec.size() << " bytes";
  EXPECT_TRUE(err == old.error || err == fresh.error) << err.size() << " bytes";
  if (err == fresh.error) {
    EXPECT_EQ(rec, fresh.reconstructed);
  }
  if (r.signal == sig) {
    ++tally->signalled;
    if (rec == fresh.reconstructed && err == old.error) ++tally->new_reconstruction_only;
  } else {
    EXPECT_EQ(r.status, 0) << "neither the signal " << sig << " nor a completed run";
    EXPECT_EQ(rec, fresh.reconstructed);
    EXPECT_EQ(err, fresh.error);
    ++tally->completed;
  }
}

TEST(Signals, AnInterruptedRunLeavesWholeFilesAndEndsByTheSignal) {
  const temp_dir inputs;
  const fs::path in = inputs.path / "in.pgm";
  write_file(in, image(signal_side, signal_side, 3));
  const outputs fresh = undisturbed(in);
  const outputs old{"old reconstruction", "old error"};
  const temp_dir work;

  const auto start = std::chrono::steady_clock::now();
  undisturbed(in);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();

  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  struct sweep {
    const char* after;  // counted from the start, or from when this temporary appears
    int runs;
    long span_us;
  } const sweeps[] = {
      {"", 40, run_us + run_us / 10},
      {".Reconstructed.pgm.", 16, 24000},
      {".Error.pgm.", 8, 16000},
  };
  signal_outcomes tally;
  int n = 0;
  for (const sweep& s : sweeps) {
    for (int i = 0; i < s.runs; ++i, ++n) {
      write_file(work.path / "Reconstructed.pgm", old.reconstructed);
      write_file(work.path / "Error.pgm", old.error);
      run_options options;
      options.signal = signals[n % 3];
      options.signal_delay_us = s.span_us * i / s.runs;
      options.signal_after_created = s.after;
      const run_result r = run_program(exe, {in.string()}, work.path, options);
      SCOPED_TRACE(std::string("signal ") + std::to_string(options.signal) + " at " +
                   std::to_string(options.signal_delay_us) + " us after " +
                   (*s.after != 0 ? s.after : "the start"));
      check_interrupted(work.path, r, options.signal, old, fresh, &tally);
    }
  }
  std::printf(
      "%d runs of %ld us: %d ended by the signal (%d between the two files), %d completed\n", n,
      static_cast<long>(run_us), tally.signalled, tally.new_reconstruction_only, tally.completed);
}

// On several threads the four files of a --float run are written at once, each renamed in
// order once its line has printed: a signal at any moment removes every temporary under way,
// and what is left is a prefix of the files in their order, each whole.
TEST(Signals, ConcurrentWritesInterruptedLeaveNoTemporary) {
  const temp_dir inputs;
  const fs::path in = inputs.path / "in.pgm";
  write_file(in, image(signal_side, signal_side, 5));
  const std::vector<std::string> args{"--threads", "4", "--float", in.string()};
  const std::vector<std::string> order{"Reconstructed.pgm", "Error.pgm", "Reconstructed.pfm",
                                       "Error.pfm"};
  std::vector<std::string> whole;
  {
    const temp_dir alone;
    ASSERT_EQ(run_program(exe, args, alone.path).status, 0);
    for (const std::string& name : order) whole.push_back(read_file(alone.path / name));
  }
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  struct sweep {
    const char* after;
    int runs;
    long span_us;
  } const sweeps[] = {
      {".Reconstructed.pgm.", 24, 40000},
      {".Error.pfm.", 16, 120000},
  };
  int n = 0;
  int signalled = 0;
  int published = 0;  // runs ended by the signal after some file was in place
  for (const sweep& s : sweeps) {
    for (int i = 0; i < s.runs; ++i, ++n) {
      const temp_dir work;
      run_options options;
      options.signal = signals[n % 3];
      options.signal_delay_us = s.span_us * i / s.runs;
      options.signal_after_created = s.after;
      const run_result r = run_program(exe, args, work.path, options);
      SCOPED_TRACE(std::string("signal ") + std::to_string(options.signal) + " at " +
                   std::to_string(options.signal_delay_us) + " us after " + s.after);
      const std::vector<std::string> left = names_in(work.path);
      std::vector<std::string> prefix;
      for (const std::string& name : order) {
        if (std::find(left.begin(), left.end(), name) == left.end()) break;
        prefix.push_back(name);
      }
      std::vector<std::string> sorted_prefix = prefix;
      std::sort(sorted_prefix.begin(), sorted_prefix.end());
      EXPECT_EQ(left, sorted_prefix) << "a temporary, or a file out of order, is left";
      for (std::size_t f = 0; f < prefix.size(); ++f) {
        EXPECT_EQ(read_file(work.path / prefix[f]), whole[f]) << prefix[f];
      }
      if (r.signal == options.signal) {
        ++signalled;
        if (!prefix.empty()) ++published;
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(prefix.size(), order.size());
      }
    }
  }
  std::printf("%d runs, %d ended by the signal (%d with some files in place)\n", n, signalled,
              published);
  EXPECT_GT(signalled, 0);
}

// A signal the caller ignores (as nohup does) stays ignored: the run completes.
TEST(Signals, AnIgnoredSignalStaysIgnored) {
  const temp_dir inputs;
  const fs::path in = inputs.path / "in.pgm";
  write_file(in, image(256, 256, 4));
  const temp_dir work;
  run_options options;
  options.signal = SIGHUP;
  options.signal_after_created = ".Reconstructed.pgm.";
  std::signal(SIGHUP, SIG_IGN);
  const run_result r = run_program(exe, {in.string()}, work.path, options);
  std::signal(SIGHUP, SIG_DFL);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"Error.pgm", "Reconstructed.pgm"}));
}

// ---- Several runs in one directory ----

TEST(SharedDirectory, RunsStartedTogetherEachPublishWholeFiles) {
  constexpr int runs = 6;
  const temp_dir inputs;
  std::vector<fs::path> ins;
  std::vector<outputs> expected;
  for (int i = 0; i < runs; ++i) {
    ins.push_back(inputs.path / ("in" + std::to_string(i) + ".pgm"));
    write_file(ins.back(), image(700 + 16 * i, 600 + 8 * i, i));
    expected.push_back(undisturbed(ins.back()));
  }
  const auto known = [&expected](const std::string& bytes, bool reconstruction) {
    return std::any_of(expected.begin(), expected.end(), [&](const outputs& o) {
      return bytes == (reconstruction ? o.reconstructed : o.error);
    });
  };

  const temp_dir work;
  for (int round = 0; round < 3; ++round) {
    std::vector<run_result> results(runs);
    std::vector<std::thread> threads;
    threads.reserve(runs);
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] = run_program(exe, {ins[i].string()}, work.path);
      });
    }
    // Whatever a reader finds under an output name while they run is one run's whole file.
    int seen = 0;
    int torn = 0;
    const auto look = [&](const char* name, bool reconstruction) {
      const std::optional<std::string> bytes = file_text(work.path / name);
      if (!bytes) return;
      ++seen;
      if (!known(*bytes, reconstruction)) ++torn;
    };
    for (int k = 0; k < 200; ++k) {
      look("Reconstructed.pgm", true);
      look("Error.pgm", false);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(torn, 0) << "of " << seen << " reads";
    for (const run_result& r : results) EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"Error.pgm", "Reconstructed.pgm"}));
    EXPECT_TRUE(known(read_file(work.path / "Reconstructed.pgm"), true));
    EXPECT_TRUE(known(read_file(work.path / "Error.pgm"), false));
  }
}

}  // namespace
