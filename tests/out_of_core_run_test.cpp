// The program out of core, as a user meets it: the same report, status and files as in memory
// under caps that force many slabs and blocks; what refuses a run before it starts; the scratch
// file on a small file system of its own and on a disk that fails; signals in the middle of a
// run; and the progress line on real runs.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/workspace.h"
#include "files/scratch.h"
#include "outofcore/working_set.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string exe = GRADSOLVE_EXE;

// ---- Inputs ----------------------------------------------------------------------------------

// Smooth shading, edges and noise, so that the round trip has something to get wrong: samples up
// to maxval, rows from the top.
std::vector<unsigned> texture(int w, int h, unsigned maxval, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l < w; ++l) {
      const double shade =
          0.5 + 0.3 * ((l * 7 + k * 3) % 101) / 101.0 - 0.15 * ((l / 13 + k / 11) % 2);
      const double noise = static_cast<double>(rng() % 1000) / 1000.0 * 0.1;
      v[static_cast<std::size_t>(k) * static_cast<std::size_t>(w) + static_cast<std::size_t>(l)] =
          static_cast<unsigned>((shade + noise) * maxval) % (maxval + 1);
    }
  }
  return v;
}

std::string binary_pgm(int w, int h, unsigned maxval, unsigned seed) {
  std::string s =
      "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
  for (const unsigned v : texture(w, h, maxval, seed)) {
    if (maxval > 255) s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
  }
  return s;
}

std::string plain_pgm(int w, int h, unsigned maxval, unsigned seed) {
  std::string s = "P2\n# plain\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                  std::to_string(maxval) + "\n";
  int column = 0;
  for (const unsigned v : texture(w, h, maxval, seed)) {
    s += std::to_string(v);
    s += ++column % w == 0 ? "\n" : " ";
  }
  return s;
}

// A field of values from -40 to 40, little- or big-endian; row k of the image is row H - 1 - k
// of the file.
std::string pfm(int w, int h, unsigned seed, bool big_endian,
                std::optional<std::size_t> nan_at = std::nullopt) {
  std::string s = "Pf\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                  (big_endian ? "1.0\n" : "-1.0\n");
  std::mt19937 rng(seed);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < n; ++i) {
    float v = static_cast<float>(rng() % 80001) / 1000.0f - 40.0f;
    if (nan_at && *nan_at == i) v = std::numeric_limits<float>::quiet_NaN();
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    if (big_endian) std::swap(bytes[0], bytes[3]), std::swap(bytes[1], bytes[2]);
    s.append(bytes, 4);
  }
  return s;
}

// ---- Runs ------------------------------------------------------------------------------------

// What a run leaves: its status, report and messages, and every file in its directory.
struct outcome {
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
};

outcome run_in(const fs::path& dir, const std::vector<std::string>& args,
               const run_options& options = {}) {
  const run_result r = run_program(exe, args, dir, options);
  outcome o{r.status, r.signal, r.out, r.err, {}};
  for (const std::string& name : names_in(dir)) o.files[name] = read_file(dir / name);
  return o;
}

outcome run_alone(const std::vector<std::string>& args, const run_options& options = {}) {
  const temp_dir dir;
  return run_in(dir.path, args, options);
}

// The least memory a run with args works in out of core, as the program says given one byte.
std::string least_memory(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--memory", "1"};
  a.insert(a.end(), args.begin(), args.end());
  const std::string out = run_alone(a).out;
  const std::string mark = " need at least ";
  const std::size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t end = out.find(' ', at + mark.size());
  return out.substr(at + mark.size(), end - at - mark.size());
}

// Replaces {name} in args with the input's path.
std::vector<std::string> with_paths(std::vector<std::string> args, const fs::path& inputs) {
  for (std::string& a : args) {
    if (a.size() > 2 && a.front() == '{' && a.back() == '}') {
      a = (inputs / a.substr(1, a.size() - 2)).string();
    }
  }
  return args;
}

// Sets an environment variable for the runs a test makes, and restores it after.
struct scoped_env {
  scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~scoped_env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- The same bytes --------------------------------------------------------------------------

struct identity_case {
  std::string what;
  std::vector<std::string> args;  // {name} stands for an input's path
  run_shape shape;                // the run's in memory (threads aside)
  std::string piped;              // an input fed to standard input, when not empty
  std::string asked;              // then a file of the same size, whose least the run asks for
};

// Every input, at the least memory it works in (slabs of two rows, blocks of two columns) and
// half way between that and what it needs in memory, on one thread and on several, gives the
// report, status and files of the run in memory: odd sizes, tall and wide planes, 16-bit
// samples, plain rasters (kept in scratch), pipes, --float, gradient fields from files (read by
// offset) and from a pipe (kept whole), a short raster and refused values alike.
TEST(OutOfCore, GivesTheBytesOfTheRunInMemory) {
  const temp_dir inputs;
  const auto put = [&](const std::string& name, const std::string& bytes) {
    write_file(inputs.path / name, bytes);
  };
  put("odd.pgm", binary_pgm(301, 207, 255, 1));
  put("tall.pgm", binary_pgm(97, 613, 255, 2));
  put("wide.pgm", binary_pgm(1021, 131, 255, 3));
  put("deep.pgm", binary_pgm(257, 130, 65535, 4));
  put("plain.pgm", plain_pgm(129, 177, 200, 5));
  put("plain16.pgm", plain_pgm(131, 97, 60000, 6));
  std::string refused = plain_pgm(129, 177, 200, 7);
  refused.replace(refused.size() / 2, 1, "x");
  put("refused.pgm", refused);
  put("gx.pfm", pfm(509, 211, 8, false));
  put("gy.pfm", pfm(509, 211, 9, true));
  put("gynan.pfm", pfm(509, 211, 9, true, 509 * 200 + 3));
  const std::string photo = binary_pgm(301, 207, 255, 10);
  put("photo.pgm", photo);
  const std::string cut = photo.substr(0, 40000);
  using k = run_kind;
  const identity_case cases[] = {
      {"8-bit, odd sizes", {"{odd.pgm}"}, {k::image8, 301, 207, 1, false, false}, "", ""},
      {"8-bit, tall", {"{tall.pgm}"}, {k::image8, 97, 613, 1, false, false}, "", ""},
      // Lambda 0 is the Poisson solve, which runs out of core as any plain run does.
      {"8-bit, --screen 0, --float",
       {"--screen", "0", "--float", "{odd.pgm}"},
       {k::image8, 301, 207, 1, true, false},
       "",
       ""},
      {"8-bit, wide, --float",
       {"--float", "{wide.pgm}"},
       {k::image8, 1021, 131, 1, true, false},
       "",
       ""},
      {"16-bit, --float",
       {"--float", "{deep.pgm}"},
       {k::image16, 257, 130, 1, true, false},
       "",
       ""},
      {"plain", {"{plain.pgm}"}, {k::image8, 129, 177, 1, false, false}, "", ""},
      {"plain 16-bit, --float",
       {"--float", "{plain16.pgm}"},
       {k::image16, 131, 97, 1, true, false},
       "",
       ""},
      {"plain, a refused sample",
       {"{refused.pgm}"},
       {k::image8, 129, 177, 1, false, false},
       "",
       ""},
      {"a pipe", {"/dev/stdin"}, {k::image8, 301, 207, 1, false, false}, photo, "photo.pgm"},
      {"a pipe, a short raster",
       {"/dev/stdin"},
       {k::image8, 301, 207, 1, false, false},
       cut,
       "photo.pgm"},
      {"a field from files",
       {"--gradients", "{gx.pfm}", "{gy.pfm}"},
       {k::gradients, 509, 211, 1, false, false},
       "",
       ""},
      {"a field, gy from a pipe",
       {"--gradients", "{gx.pfm}", "/dev/stdin"},
       {k::gradients, 509, 211, 1, false, true},
       pfm(509, 211, 9, true),
       "gy.pfm"},
      {"a field, a value not finite",
       {"--gradients", "{gx.pfm}", "{gynan.pfm}"},
       {k::gradients, 509, 211, 1, false, false},
       "",
       ""},
  };
  for (const identity_case& c : cases) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(c.what + ", " + std::to_string(threads) + " threads");
      std::vector<std::string> args = with_paths(c.args, inputs.path);
      args.insert(args.begin(), {"--threads", std::to_string(threads)});
      run_options options;
      options.input = c.piped;
      const outcome in_memory = run_alone(args, options);
      ASSERT_TRUE(in_memory.err.empty()) << in_memory.err;
      // A pipe can be read once: the least is asked with a file of the same size.
      std::vector<std::string> asked = args;
      for (std::string& a : asked) {
        if (a == "/dev/stdin") a = (inputs.path / c.asked).string();
      }
      const std::string least = least_memory(asked);
      ASSERT_FALSE(least.empty());
      run_shape shape = c.shape;
      shape.threads = threads;
      std::uint64_t least_bytes = std::stoull(least);
      for (const char unit : std::string("KMG")) {
        if (least.back() == unit) least_bytes <<= 10 * (std::string("KMG").find(unit) + 1);
      }
      const std::uint64_t half_way = (least_bytes + run_bytes(shape)) / 2;
      ASSERT_LT(least_bytes, half_way);
      for (const std::string& cap : {least, std::to_string(half_way)}) {
        SCOPED_TRACE("--memory " + cap);
        std::vector<std::string> capped = args;
        capped.insert(capped.begin(), {"--progress", "--memory", cap});
        const outcome out_of_core = run_alone(capped, options);
        EXPECT_EQ(out_of_core.status, in_memory.status);
        EXPECT_EQ(out_of_core.out, in_memory.out);
        EXPECT_EQ(out_of_core.files, in_memory.files);
        EXPECT_NE(out_of_core.err.find("(out of core: "), std::string::npos) << out_of_core.err;
      }
    }
  }
}

// ---- Refusals before a run starts ------------------------------------------------------------

// A file shorter than its header says, a cap below the least working set, or a scratch
// directory that is no directory: one line, status 1, nothing written, before anything is read.
TEST(OutOfCore, RefusesARunThatCannotGoBeforeItStarts) {
  const temp_dir inputs;
  const temp_dir work;
  write_file(work.path / "Reconstructed.pgm", "keep me");
  const auto input = [&](const std::string& name, const std::string& bytes) {
    write_file(inputs.path / name, bytes);
    return (inputs.path / name).string();
  };
  const std::string lie = input("lie.pgm", "P5\n3000 3000\n255\n" + std::string(1000, 'x'));
  const std::string plain_lie = input("plain-lie.pgm", "P2 3000 3000 255\n1 2 3");
  const std::string field_lie = input("lie.pfm", "Pf\n3000 3000\n-1.0\n" + std::string(64, '\0'));
  const std::string field = input("field.pfm", pfm(3000, 3000, 1, false));
  const std::string photo = input("photo.pgm", binary_pgm(301, 207, 255, 1));
  const std::string not_dir = input("file", "");
  const std::string image_need = "the run needs 0.1 GB, 0.0 GB available, and the file holds ";
  const std::size_t least = out_of_core_least_bytes({301, 207, 1, 1, false, false, false});
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--memory", "1M", lie},
       lie + " is too large: 3000 x 3000 pixels: " + image_need +
           "1000 of its 9000000 raster bytes"},
      {{"--memory", "1M", plain_lie},
       plain_lie + " is too large: 3000 x 3000 pixels: " + image_need +
           "5 bytes after its header, where a plain raster of that size takes at least 17999999"},
      {{"--memory", "1M", "--gradients", field_lie, field},
       field_lie + " is too large: 3000 x 3000 pixels: the run needs 0.1 GB, 0.0 GB available, "
                   "and the file holds 64 of its 36000000 raster bytes"},
      {{"--memory", "1M", "--gradients", field, field_lie},
       field_lie + " is too large: 3000 x 3000 pixels: the run needs 0.1 GB, 0.0 GB available, "
                   "and the file holds 64 of its 36000000 raster bytes"},
      {{"--memory", "100K", photo}, memory_cap_text(photo.c_str(), 301, 207, 100 << 10, least)},
      {{"--memory", "100K", "--threads", "8", photo},
       memory_cap_text(photo.c_str(), 301, 207, 100 << 10, least)},
      // The screened solve has no out-of-core driver: refused before the scratch is looked at.
      {{"--memory", "700K", "--screen", "0.5", "--scratch", "/nonexistent/scratch", photo},
       photo + " is too large for --screen: 301 x 207 pixels: the run needs 0.0 GB, 0.0 GB "
               "available (a screened run works in memory alone)"},
      {{"--memory", "700K", "--scratch", "/nonexistent/scratch", photo},
       "Cannot use scratch directory /nonexistent/scratch: No such file or directory"},
      {{"--memory", "700K", "--scratch", not_dir, photo},
       "Cannot create a scratch file in " + not_dir + ": Not a directory"},
  };
  for (const auto& [args, line] : cases) {
    const outcome o = run_in(work.path, args);
    EXPECT_EQ(o.status, 1) << line;
    EXPECT_EQ(o.out, line.back() == '\n' ? line : line + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.files, (std::map<std::string, std::string>{{"Reconstructed.pgm", "keep me"}}));
  }
  // The least the refusal names will do.
  const outcome o = run_in(work.path, {"--memory", memory_size_text(least, true), photo});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.files.size(), 2u);
}

// ---- The scratch file ------------------------------------------------------------------------

// A tmpfs of its own, mounted in a mount namespace of this test process's own (which the runs
// it starts share) and unmounted at the end: root only.
class ScratchFileSystem : public testing::Test {
 protected:
  void mount_tmpfs(const char* options, unsigned long flags = 0) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    if (mount("none", scratch.path.c_str(), "tmpfs", flags, options) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(scratch.path.c_str(), MNT_DETACH);
  }
  std::uint64_t free_bytes() const {
    std::uint64_t free = 0;
    EXPECT_TRUE(scratch_free_bytes(scratch.path.c_str(), &free).ok());
    return free;
  }
  temp_dir scratch;
  temp_dir inputs;
  temp_dir work;
  bool mounted = false;
};

// Too little room: the line names the directory and both figures, before anything is read; the
// directory comes from --scratch, else from TMPDIR. With room, the run leaves the file system as
// it found it.
TEST_F(ScratchFileSystem, ItsRoomIsCheckedFirstAndGivenBackAfter) {
  mount_tmpfs("size=4m,mode=0700");
  if (!mounted) return;
  const std::string big = (inputs.path / "big.pgm").string();
  write_file(big, binary_pgm(1021, 731, 255, 1));  // 6 MB of scratch
  const std::string dir = scratch.path.string();
  const std::string line = big +
                           " is too large: 1021 x 731 pixels need 0.0 GB of scratch space in " +
                           dir + ", 0.0 GB free\n";
  outcome o = run_in(work.path, {"--memory", "2M", "--scratch", dir, big});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, line);
  EXPECT_TRUE(o.files.empty());
  {
    const scoped_env tmpdir("TMPDIR", dir);
    o = run_in(work.path, {"--memory", "2M", big});
    EXPECT_EQ(o.out, line);
    // --scratch comes first.
    o = run_in(work.path, {"--memory", "2M", "--scratch", "/nonexistent", big});
    EXPECT_EQ(o.out, "Cannot use scratch directory /nonexistent: No such file or directory\n");
  }
  EXPECT_TRUE(names_in(scratch.path).empty());

  const std::uint64_t before = free_bytes();
  const std::string photo = (inputs.path / "photo.pgm").string();
  write_file(photo, binary_pgm(601, 407, 255, 2));  // 2 MB of scratch
  const outcome in_memory = run_alone({photo});
  o = run_in(work.path, {"--memory", "2M", "--scratch", dir, photo});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, in_memory.out);
  EXPECT_EQ(o.files, in_memory.files);
  EXPECT_TRUE(names_in(scratch.path).empty());
  EXPECT_EQ(free_bytes(), before);
}

TEST_F(ScratchFileSystem, AReadOnlyFileSystemRefusesTheFile) {
  mount_tmpfs("size=4m", MS_RDONLY);
  if (!mounted) return;
  const std::string photo = (inputs.path / "photo.pgm").string();
  write_file(photo, binary_pgm(301, 207, 255, 1));
  const outcome o =
      run_in(work.path, {"--memory", "700K", "--scratch", scratch.path.string(), photo});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Cannot create a scratch file in " + scratch.path.string() +
                       ": Read-only file system\n");
  EXPECT_TRUE(o.files.empty());
}

// A disk that fails in the middle of a run, a read or a write of the scratch file long after it
// was made: one line with the system's reason after the report so far, status 1, and no output
// left, neither whole nor partial; an existing output stays as it was.
TEST(OutOfCore, AScratchFileThatFailsMidRunEndsItWithOneLine) {
  const temp_dir inputs;
  const std::string photo = (inputs.path / "photo.pgm").string();
  write_file(photo, binary_pgm(601, 407, 255, 1));
  const std::string field_x = (inputs.path / "gx.pfm").string();
  const std::string field_y = (inputs.path / "gy.pfm").string();
  write_file(field_x, pfm(401, 333, 2, false));
  write_file(field_y, pfm(401, 333, 3, false));
  struct failure_case {
    const char* kind;
    const char* error;
    std::vector<std::string> args;
    std::string line;
  };
  const std::string dir = fs::temp_directory_path().string();
  const failure_case cases[] = {
      {"write",
       "28",
       {"--memory", "2M", photo},
       "Cannot write the scratch file in " + dir + ": No space left on device"},
      {"read",
       "5",
       {"--memory", "2M", "--threads", "4", "--float", photo},
       "Cannot read the scratch file in " + dir + ": Input/output error"},
      {"write",
       "5",
       {"--memory", "2M", "--gradients", field_x, field_y},
       "Cannot write the scratch file in " + dir + ": Input/output error"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.line);
    const temp_dir work;
    write_file(work.path / "Reconstructed.pgm", "keep me");
    const scoped_env preload("LD_PRELOAD", FAILING_SCRATCH);
    // The sanitizers' runtimes may then not come first; they work all the same.
    const scoped_env asan("ASAN_OPTIONS", "verify_asan_link_order=0");
    const scoped_env fail("GRADSOLVE_TEST_SCRATCH_FAIL", c.kind);
    const scoped_env ok("GRADSOLVE_TEST_SCRATCH_OK", "40");
    const scoped_env error("GRADSOLVE_TEST_SCRATCH_ERRNO", c.error);
    const scoped_env tmp("TMPDIR", dir);
    const outcome o = run_in(work.path, c.args);
    EXPECT_EQ(o.status, 1);
    ASSERT_GE(o.out.size(), c.line.size() + 1);
    EXPECT_EQ(o.out.substr(o.out.size() - c.line.size() - 1), c.line + "\n");
    // Said in the middle of the run: after the report's first lines.
    EXPECT_EQ(o.out.rfind("===========================\n", 0), 0u) << o.out;
    EXPECT_EQ(o.files, (std::map<std::string, std::string>{{"Reconstructed.pgm", "keep me"}}));
  }
}

// ---- Signals ---------------------------------------------------------------------------------

// SIGINT, SIGTERM or SIGHUP in the middle of the solve or while the outputs are being written
// end the run by that signal and leave nothing: not in the scratch directory, not in the working
// directory, where an existing output is as it was or the complete new file. On a busy machine a
// run may end before the signal reaches it (the writes take milliseconds): it is then whole, and
// the case is tried again, up to a few times, until the signal lands.
TEST(OutOfCore, ASignalLeavesNothingBehind) {
  const temp_dir inputs;
  const std::string photo = (inputs.path / "photo.pgm").string();
  write_file(photo, binary_pgm(1201, 807, 255, 1));
  const outcome whole = run_alone({photo});
  constexpr int attempts = 5;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool while_writing : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (while_writing ? ", writing" : ", solving"));
      bool signalled = false;
      for (int attempt = 0; attempt < attempts && !signalled; ++attempt) {
        const temp_dir work;
        const temp_dir scratch;
        write_file(work.path / "Reconstructed.pgm", "keep me");
        run_options options;
        options.signal = sig;
        if (while_writing) {
          options.signal_after_created = ".Reconstructed.pgm";
        } else {
          options.signal_delay_us = 20000;
        }
        const outcome o =
            run_in(work.path,
                   {"--memory", "3M", "--threads", "2", "--scratch", scratch.path.string(), photo},
                   options);
        EXPECT_TRUE(names_in(scratch.path).empty());
        signalled = o.signal == sig;
        if (!signalled) {
          // Over before the signal came: the whole run's report and files.
          EXPECT_EQ(o.status, 0);
          EXPECT_EQ(o.out, whole.out);
          EXPECT_EQ(o.files, whole.files);
          continue;
        }
        for (const auto& [name, bytes] : o.files) {
          if (name == "Reconstructed.pgm") {
            EXPECT_TRUE(bytes == "keep me" || bytes == whole.files.at(name));
          } else {
            EXPECT_EQ(name, "Error.pgm");
            EXPECT_EQ(bytes, whole.files.at(name));
          }
        }
      }
      EXPECT_TRUE(signalled) << "no run of " << attempts << " was ended by the signal";
    }
  }
}

// ---- Progress --------------------------------------------------------------------------------

// The stages a line names, in the order drawn ("\r<text>ESC[K"), each once however often it
// was redrawn, and whether every drawn line says the run is out of core.
struct drawn_lines {
  std::vector<std::string> stages;
  bool all_out_of_core = true;
  bool cleared_at_end = false;
};

drawn_lines parse_drawn(const std::string& err) {
  drawn_lines d;
  const std::string clear = "\r\x1b[K";
  d.cleared_at_end = err.size() >= clear.size() &&
                     err.compare(err.size() - clear.size(), clear.size(), clear) == 0;
  for (std::size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
    const std::size_t end = err.find("\x1b[K", at);
    if (end == std::string::npos) break;
    const std::string text = err.substr(at + 1, end - at - 1);
    if (text.empty()) continue;
    std::string stage = text.substr(0, text.find(" ("));
    const std::size_t percent = stage.rfind(' ');
    if (percent != std::string::npos && stage.back() == '%') stage.erase(percent);
    if (d.stages.empty() || d.stages.back() != stage) d.stages.push_back(stage);
    if (text.find(" (out of core: ") == std::string::npos) d.all_out_of_core = false;
  }
  return d;
}

// --progress on a terminal: the line rewritten in place through every stage of a run out of
// core, each with the note, cleared at the end; the report on standard output as ever.
TEST(OutOfCoreProgress, OnATerminalEveryStageIsDrawnAndClearedAtTheEnd) {
  const temp_dir inputs;
  const std::string photo = (inputs.path / "photo.pgm").string();
  write_file(photo, binary_pgm(601, 407, 255, 1));
  const outcome in_memory = run_alone({photo});
  run_options terminal;
  terminal.terminal = true;
  const outcome o = run_alone({"--progress", "--memory", "2M", "--threads", "3", photo}, terminal);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, in_memory.out);
  EXPECT_EQ(o.files, in_memory.files);
  const drawn_lines d = parse_drawn(o.err);
  EXPECT_EQ(d.stages, (std::vector<std::string>{
                          "Reading the input", "Solving: row transforms",
                          "Solving: column transforms", "Solving: inverse row transforms",
                          "Comparing with the input", "Writing the outputs"}));
  EXPECT_TRUE(d.all_out_of_core);
  EXPECT_TRUE(d.cleared_at_end);
  // Nothing but lines drawn and cleared: no newline reaches the terminal.
  EXPECT_EQ(o.err.find('\n'), std::string::npos);
}

// --progress where standard error is no terminal: a plain line when each stage begins and at
// each further tenth, the percentages rising; in memory without the note, out of core with it.
TEST(OutOfCoreProgress, InALogEachStageStartsAtZeroAndRises) {
  const temp_dir inputs;
  const std::string photo = (inputs.path / "photo.pgm").string();
  write_file(photo, binary_pgm(601, 407, 255, 1));
  for (const bool out_of_core : {false, true}) {
    SCOPED_TRACE(out_of_core ? "out of core" : "in memory");
    std::vector<std::string> args = {"--progress", photo};
    if (out_of_core) args.insert(args.begin(), {"--memory", "2M"});
    const outcome o = run_alone(args);
    EXPECT_EQ(o.status, 0);
    std::vector<std::string> stages;
    int last = -1;
    std::size_t at = 0;
    for (std::size_t end = o.err.find('\n'); end != std::string::npos;
         at = end + 1, end = o.err.find('\n', at)) {
      std::string line = o.err.substr(at, end - at);
      const std::size_t note = line.find(" (out of core: ");
      EXPECT_EQ(note != std::string::npos, out_of_core) << line;
      if (note != std::string::npos) line.erase(note);
      const std::size_t space = line.rfind(' ');
      int percent = -1;
      if (line.back() == '%') {
        percent = std::stoi(line.substr(space + 1));
        line.erase(space);
      }
      if (stages.empty() || stages.back() != line) {
        stages.push_back(line);
        EXPECT_LE(percent, 0) << line;
      } else {
        EXPECT_GE(percent, last + 10 - last % 10) << line;
      }
      last = percent;
    }
    EXPECT_EQ(at, o.err.size());
    EXPECT_EQ(stages.front(), "Reading the input");
    EXPECT_EQ(stages.back(), "Writing the outputs");
  }
}

// Unasked, the line shows only on a terminal and only once the run has gone on for 2 s: an
// input that comes after a pause of 2.5 s makes such a run, whatever the machine's speed.
TEST(OutOfCoreProgress, UnaskedOnlyATerminalSeesItAndOnlyForALongRun) {
  const std::string image = binary_pgm(301, 207, 255, 1);
  run_options piped;
  piped.input = image;
  const outcome in_memory = run_alone({"/dev/stdin"}, piped);
  struct pause_case {
    const char* what;
    std::vector<std::string> options;
    bool terminal;
    bool shown;
  };
  const pause_case cases[] = {
      {"a terminal", {}, true, true},
      {"a terminal, out of core", {"--memory", "700K"}, true, true},
      {"a pipe", {}, false, false},
      {"a terminal, --no-progress", {"--no-progress"}, true, false},
  };
  for (const pause_case& c : cases) {
    SCOPED_TRACE(c.what);
    run_options options;
    options.input = image;
    options.input_pause_at = 100;
    options.input_pause_us = 2500000;
    options.terminal = c.terminal;
    std::vector<std::string> args = c.options;
    args.emplace_back("/dev/stdin");
    const outcome o = run_alone(args, options);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, in_memory.out);
    EXPECT_EQ(o.files, in_memory.files);
    if (c.shown) {
      const drawn_lines d = parse_drawn(o.err);
      ASSERT_FALSE(d.stages.empty()) << o.err;
      EXPECT_EQ(d.stages.front(), "Reading the input");
      EXPECT_TRUE(d.cleared_at_end);
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

}  // namespace
