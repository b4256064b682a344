#include "files/scratch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/messages.h"
#include "support.h"

namespace {

constexpr scratch_naming both_namings[] = {scratch_naming::unnamed,
                                           scratch_naming::named_then_unlinked};

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return bytes;
}

TEST(ScratchDirectory, TheOptionThenTmpdirThenTmp) {
  EXPECT_EQ(scratch_directory("/big", "/env"), "/big");
  EXPECT_EQ(scratch_directory("rel/dir", nullptr), "rel/dir");
  EXPECT_EQ(scratch_directory("", "/env"), "/env");
  EXPECT_EQ(scratch_directory(nullptr, "/env"), "/env");
  EXPECT_EQ(scratch_directory(nullptr, ""), "/tmp");
  EXPECT_EQ(scratch_directory(nullptr, nullptr), "/tmp");
}

// Made either way, the file has no name from the moment create_scratch returns, holds what was
// written where it was written, reads as zeros elsewhere, and frees its space when closed.
TEST(Scratch, HasNoNameAndKeepsWhatIsWritten) {
  for (const scratch_naming naming : both_namings) {
    const temp_dir dir;
    constexpr std::uint64_t size = 3 * 65536 + 17;
    scratch_file file;
    ASSERT_TRUE(create_scratch(dir.path.c_str(), size, &file, naming).ok());
    ASSERT_TRUE(file);
    EXPECT_EQ(scratch_size(file), size);
    EXPECT_TRUE(names_in(dir.path).empty());

    const std::vector<std::uint8_t> a = pattern(65536 + 5, 1);
    const std::vector<std::uint8_t> b = pattern(9, 2);
    ASSERT_TRUE(write_scratch(file, 100, a.data(), a.size()).ok());
    ASSERT_TRUE(write_scratch(file, size - b.size(), b.data(), b.size()).ok());
    std::vector<std::uint8_t> got(a.size());
    ASSERT_TRUE(read_scratch(file, 100, got.data(), got.size()).ok());
    EXPECT_EQ(got, a);
    got.resize(b.size());
    ASSERT_TRUE(read_scratch(file, size - b.size(), got.data(), got.size()).ok());
    EXPECT_EQ(got, b);
    got.assign(100, 0xff);
    ASSERT_TRUE(read_scratch(file, 0, got.data(), got.size()).ok());
    EXPECT_EQ(got, std::vector<std::uint8_t>(100, 0));
    // An empty range anywhere up to the end moves nothing.
    EXPECT_TRUE(read_scratch(file, size, nullptr, 0).ok());
    EXPECT_TRUE(names_in(dir.path).empty());
  }
}

TEST(Scratch, ARangeBeyondTheFileIsRefusedBeforeAnythingMoves) {
  const temp_dir dir;
  scratch_file file;
  ASSERT_TRUE(create_scratch(dir.path.c_str(), 4096, &file).ok());
  const std::vector<std::uint8_t> data = pattern(4096, 3);
  ASSERT_TRUE(write_scratch(file, 0, data.data(), data.size()).ok());
  std::vector<std::uint8_t> buffer(8192, 7);
  EXPECT_THROW(write_scratch(file, 1, buffer.data(), 4096), std::out_of_range);
  EXPECT_THROW(read_scratch(file, 4096, buffer.data(), 1), std::out_of_range);
  EXPECT_THROW(read_scratch(file, UINT64_MAX, buffer.data(), 2), std::out_of_range);
  EXPECT_THROW(read_scratch(file, 0, buffer.data(), 4097), std::out_of_range);
  EXPECT_THROW(read_scratch(scratch_file(), 0, buffer.data(), 0), std::out_of_range);
  // What the refused write would have overwritten is as it was.
  ASSERT_TRUE(read_scratch(file, 0, buffer.data(), 4096).ok());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4096), data);
}

// Pieces spread apart in memory lie back to back in the file, as one write of each would leave
// them, over more pieces than one vectored call takes; the gaps between them in memory are
// neither read nor written.
TEST(Scratch, PiecesMoveAsOneTransferEachWould) {
  const temp_dir dir;
  constexpr std::size_t piece = 13;
  constexpr std::size_t stride = 29;
  constexpr std::size_t count = 700;
  scratch_file file;
  ASSERT_TRUE(create_scratch(dir.path.c_str(), 5 + piece * count, &file).ok());
  const std::vector<std::uint8_t> spread = pattern(stride * count, 4);
  ASSERT_TRUE(write_scratch_pieces(file, 5, spread.data(), piece, stride, count).ok());
  std::vector<std::uint8_t> packed(piece * count);
  ASSERT_TRUE(read_scratch(file, 5, packed.data(), packed.size()).ok());
  std::vector<std::uint8_t> want;
  for (std::size_t i = 0; i < count; ++i) {
    want.insert(want.end(), spread.begin() + static_cast<std::ptrdiff_t>(i * stride),
                spread.begin() + static_cast<std::ptrdiff_t>(i * stride + piece));
  }
  EXPECT_EQ(packed, want);
  std::vector<std::uint8_t> back(stride * count, 0xee);
  ASSERT_TRUE(read_scratch_pieces(file, 5, back.data(), piece, stride, count).ok());
  for (std::size_t i = 0; i < back.size(); ++i) {
    ASSERT_EQ(back[i], i % stride < piece ? spread[i] : 0xee) << "at byte " << i;
  }
  EXPECT_THROW(read_scratch_pieces(file, 6, back.data(), piece, stride, count), std::out_of_range);
}

// SIGKILL, which nothing can catch, at any moment after the file was made leaves nothing.
TEST(Scratch, AKilledProcessLeavesNothingBehind) {
  for (const scratch_naming naming : both_namings) {
    const temp_dir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      scratch_file file;
      if (!create_scratch(dir.path.c_str(), 1 << 20, &file, naming).ok()) _exit(1);
      const std::vector<std::uint8_t> data = pattern(1 << 20, 4);
      if (!write_scratch(file, 0, data.data(), data.size()).ok()) _exit(1);
      kill(getpid(), SIGKILL);
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(names_in(dir.path).empty());
  }
}

// Each failure names its step, carries the system's errno, leaves no file and no handle, and
// reads as one line naming the directory.
TEST(Scratch, FailuresNameTheStepAndTheSystemsReason) {
  const temp_dir dir;
  const std::string missing = (dir.path / "absent").string();
  const std::string file_path = (dir.path / "plain").string();
  write_file(file_path, "x");
  std::uint64_t free = 0;
  scratch_status s = scratch_free_bytes(missing.c_str(), &free);
  EXPECT_EQ(s.failed, scratch_step::measure);
  EXPECT_EQ(s.error, ENOENT);
  EXPECT_EQ(scratch_failure_text(missing.c_str(), s),
            "Cannot use scratch directory " + missing + ": No such file or directory\n");

  const std::pair<std::string, int> refused[] = {{missing, ENOENT}, {file_path, ENOTDIR}};
  for (const scratch_naming naming : both_namings) {
    for (const auto& [path, error] : refused) {
      scratch_file file;
      s = create_scratch(path.c_str(), 4096, &file, naming);
      EXPECT_EQ(s.failed, scratch_step::create) << path;
      EXPECT_EQ(s.error, error) << path;
      EXPECT_FALSE(file);
    }
  }
  EXPECT_EQ(scratch_failure_text(file_path.c_str(), s),
            "Cannot create a scratch file in " + file_path + ": Not a directory\n");
  EXPECT_EQ(scratch_failure_text("/s", {scratch_step::reserve, ENOSPC}),
            "Cannot reserve scratch space in /s: No space left on device\n");
  EXPECT_EQ(scratch_failure_text("/s", {scratch_step::write, EIO}),
            "Cannot write the scratch file in /s: Input/output error\n");
  EXPECT_EQ(scratch_failure_text("/s", {scratch_step::read, EIO}),
            "Cannot read the scratch file in /s: Input/output error\n");
  EXPECT_EQ(scratch_failure_text("/s", {}), "");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"plain"});
}

// A small file system of its own, a 1 MiB tmpfs mounted in a mount namespace of this test
// process's own: root only.
class SmallFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    if (mount("none", dir.path.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(dir.path.c_str(), MNT_DETACH);
  }
  temp_dir dir;
  bool mounted = false;
};

TEST_F(SmallFileSystem, TheFreeSpaceIsMeasuredAndAScratchBeyondItIsRefusedAtOnce) {
  std::uint64_t free = 0;
  ASSERT_TRUE(scratch_free_bytes(dir.path.c_str(), &free).ok());
  EXPECT_EQ(free, std::uint64_t{1} << 20);
  for (const scratch_naming naming : both_namings) {
    scratch_file file;
    const scratch_status s = create_scratch(dir.path.c_str(), 2 << 20, &file, naming);
    EXPECT_EQ(s.failed, scratch_step::reserve);
    EXPECT_EQ(s.error, ENOSPC);
    EXPECT_FALSE(file);
    EXPECT_TRUE(names_in(dir.path).empty());
  }
  // A refused file took nothing; a made one holds its space for good, so a second one finds it
  // taken, and a write into it cannot find the disk full.
  ASSERT_TRUE(scratch_free_bytes(dir.path.c_str(), &free).ok());
  EXPECT_EQ(free, std::uint64_t{1} << 20);
  scratch_file first;
  ASSERT_TRUE(create_scratch(dir.path.c_str(), 768 << 10, &first).ok());
  ASSERT_TRUE(scratch_free_bytes(dir.path.c_str(), &free).ok());
  EXPECT_EQ(free, std::uint64_t{256} << 10);
  scratch_file second;
  EXPECT_EQ(create_scratch(dir.path.c_str(), 512 << 10, &second).failed, scratch_step::reserve);
  const std::vector<std::uint8_t> data = pattern(768 << 10, 5);
  EXPECT_TRUE(write_scratch(first, 0, data.data(), data.size()).ok());
}

// A file that could not be reserved (file systems without fallocate) finds the disk full as it
// writes, and says so.
TEST_F(SmallFileSystem, AWriteOnAFullDiskFailsWithItsReason) {
  scratch_file file;
  ASSERT_TRUE(
      create_scratch(dir.path.c_str(), 2 << 20, &file, scratch_naming::unnamed, false).ok());
  const std::vector<std::uint8_t> data = pattern(2 << 20, 6);
  const scratch_status s = write_scratch(file, 0, data.data(), data.size());
  EXPECT_EQ(s.failed, scratch_step::write);
  EXPECT_EQ(s.error, ENOSPC);
  EXPECT_EQ(scratch_failure_text("/scratch", s),
            "Cannot write the scratch file in /scratch: No space left on device\n");
  file.reset();
  std::uint64_t free = 0;
  ASSERT_TRUE(scratch_free_bytes(dir.path.c_str(), &free).ok());
  EXPECT_EQ(free, std::uint64_t{1} << 20);
  EXPECT_TRUE(names_in(dir.path).empty());
}

}  // namespace
