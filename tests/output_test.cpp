#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "files/output.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// Owners other than the runner, as root can give them.
constexpr uid_t other_uid = 4242;
constexpr uid_t third_uid = 4343;

// Writes text to path; the writer never prints, whatever happens.
output_status write_text(const fs::path& path, const std::string& text) {
  const output_piece piece{text.data(), text.size()};
  testing::internal::CaptureStdout();
  const output_status status = write_output(path.c_str(), &piece, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return status;
}

bool is_system_error(const output_status& s, int error) {
  return s.fault == output_fault::system_error && s.error == error;
}

class Links : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    fs::create_directory(work.path / "target");
    write_file(target(), "precious");
  }

  fs::path target() const { return work.path / "target" / "notes.txt"; }

  // A directory with the given mode and owner holding out.pgm, a link to target() owned by
  // link_owner.
  fs::path link_in(const std::string& dir_name, mode_t mode, uid_t dir_owner, uid_t link_owner,
                   const fs::path& to) {
    const fs::path dir = work.path / dir_name;
    fs::create_directory(dir);
    EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    EXPECT_EQ(chown(dir.c_str(), dir_owner, 0), 0);
    fs::path link = dir / "out.pgm";
    fs::create_symlink(to, link);
    EXPECT_EQ(lchown(link.c_str(), link_owner, 0), 0);
    return link;
  }

  void expect_refused(const fs::path& link, const fs::path& to) {
    EXPECT_EQ(write_text(link, "new").fault, output_fault::refused_link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), to);
    EXPECT_EQ(read_file(target()), "precious");
    EXPECT_EQ(names_in(work.path / "target"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{"out.pgm"});
  }

  void expect_followed(const fs::path& link, const fs::path& to) {
    EXPECT_TRUE(write_text(link, "new").ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), to);
    EXPECT_EQ(read_file(target()), "new");
    EXPECT_EQ(names_in(work.path / "target"), std::vector<std::string>{"notes.txt"});
  }

  temp_dir work;
};

// Whether the link is followed depends on its directory and the two owners only.
TEST_F(Links, FollowedOnlyWhereASharedDirectoryAllowsIt) {
  const uid_t me = geteuid();
  struct {
    const char* name;
    mode_t mode;
    uid_t dir_owner;
    uid_t link_owner;
    bool followed;
  } const cases[] = {
      {"sticky-foreign-link", 01777, me, other_uid, false},
      {"sticky-foreign-dir-and-link", 01777, other_uid, third_uid, false},
      {"sticky-own-link", 01777, me, me, true},
      {"sticky-dir-owners-link", 01777, other_uid, other_uid, true},
      {"private", 0700, me, other_uid, true},
      {"world-writable-not-sticky", 0777, me, other_uid, true},
      {"sticky-not-world-writable", 01775, me, other_uid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target(), "precious");
    const fs::path link = link_in(c.name, c.mode, c.dir_owner, c.link_owner, target());
    if (c.followed) {
      expect_followed(link, target());
    } else {
      expect_refused(link, target());
    }
  }
}

// The runner's own link into a shared directory, where another user's link takes over.
TEST_F(Links, EachLinkOfAChainIsJudgedInItsOwnDirectory) {
  const fs::path planted = link_in("shared", 01777, geteuid(), other_uid, target());
  const fs::path mine = link_in("mine", 0700, geteuid(), geteuid(), planted);
  expect_refused(mine, planted);
  EXPECT_TRUE(fs::is_symlink(planted));

  const fs::path allowed = link_in("shared-own", 01777, geteuid(), geteuid(), target());
  const fs::path chained = link_in("mine-too", 0700, geteuid(), geteuid(), allowed);
  expect_followed(chained, allowed);
}

// A link to a directory on the way to the output is judged like the output's own link.
TEST_F(Links, LinksToDirectoriesOnTheWayAreJudgedToo) {
  const fs::path shared = work.path / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const fs::path dir_link = shared / "dir";
  fs::create_symlink(work.path / "target", dir_link);
  ASSERT_EQ(lchown(dir_link.c_str(), other_uid, 0), 0);
  EXPECT_EQ(write_text(dir_link / "notes.txt", "new").fault, output_fault::refused_link);
  EXPECT_EQ(read_file(target()), "precious");

  ASSERT_EQ(lchown(dir_link.c_str(), geteuid(), 0), 0);
  EXPECT_TRUE(write_text(dir_link / "notes.txt", "new").ok());
  EXPECT_EQ(read_file(target()), "new");
  EXPECT_TRUE(fs::is_symlink(dir_link));
  EXPECT_EQ(names_in(work.path / "target"), std::vector<std::string>{"notes.txt"});
}

TEST_F(Links, RelativeTargetsAreTakenFromTheLinksDirectory) {
  const fs::path link = link_in("rel", 01777, geteuid(), geteuid(), "../target/notes.txt");
  expect_followed(link, "../target/notes.txt");
}

TEST_F(Links, ADanglingLinkCreatesItsTargetWhereAllowed) {
  fs::remove(target());
  const fs::path link = link_in("dangling", 0700, geteuid(), other_uid, target());
  EXPECT_TRUE(write_text(link, "new").ok());
  EXPECT_EQ(read_file(target()), "new");
  fs::remove(target());
  const fs::path refused = link_in("dangling-shared", 01777, geteuid(), other_uid, target());
  EXPECT_EQ(write_text(refused, "new").fault, output_fault::refused_link);
  EXPECT_FALSE(fs::exists(target()));
}

TEST(LinkLoops, AreRefusedWithoutCreatingAnything) {
  const temp_dir work;
  fs::create_symlink("b", work.path / "a");
  fs::create_symlink("a", work.path / "b");
  fs::create_symlink("self", work.path / "self");
  for (const char* name : {"a", "self"}) {
    EXPECT_TRUE(is_system_error(write_text(work.path / name, "x"), ELOOP)) << name;
  }
  EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"a", "b", "self"}));
}

// Forty links are followed, as the kernel would; the forty-first is refused.
TEST(LinkLoops, ChainsEndAtFortyLinks) {
  const temp_dir work;
  const auto build_chain = [&work](const std::string& prefix, int links) {
    for (int i = 0; i < links; ++i) {
      const std::string next = i + 1 == links ? prefix + "file" : prefix + std::to_string(i + 1);
      fs::create_symlink(next, work.path / (prefix + std::to_string(i)));
    }
    return work.path / (prefix + "0");
  };
  EXPECT_TRUE(write_text(build_chain("ok", 40), "x").ok());
  EXPECT_EQ(read_file(work.path / "okfile"), "x");
  EXPECT_TRUE(is_system_error(write_text(build_chain("long", 41), "x"), ELOOP));
  EXPECT_FALSE(fs::exists(work.path / "longfile"));
}

TEST(WriteOutput, PiecesAreJoinedInOrderAndNameLengthsUpToTheLimitWork) {
  const temp_dir work;
  const std::string a = "P5\n";
  const std::string b(70000, 'z');
  const output_piece pieces[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
  // The temporary's name must still fit where the output's name only just does.
  const fs::path longest = work.path / std::string(255, 'n');
  testing::internal::CaptureStdout();
  EXPECT_TRUE(write_output(longest.c_str(), pieces, 3).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(longest), a + b);
  EXPECT_EQ(names_in(work.path), std::vector<std::string>{std::string(255, 'n')});
}

// Every failure says which step stopped it, with the system's errno; nothing is left behind.
TEST(WriteOutput, EachFailureSaysItsCause) {
  const temp_dir work;
  write_file(work.path / "plain", "x");
  fs::create_directory(work.path / "taken");
  fs::create_symlink("/", work.path / "root-link");
  const std::pair<fs::path, int> cases[] = {
      {"", ENOENT},
      {work.path / "taken" / "", EISDIR},
      {work.path / "taken", EISDIR},
      {work.path / "plain" / "x", ENOTDIR},
      {work.path / "absent" / "x", ENOENT},
      {work.path / "root-link", EISDIR},
  };
  for (const auto& [path, error] : cases) {
    const output_status status = write_text(path, "new");
    EXPECT_TRUE(is_system_error(status, error))
        << path << ": fault " << static_cast<int>(status.fault) << ", errno " << status.error;
  }
  EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"plain", "root-link", "taken"}));
  EXPECT_EQ(read_file(work.path / "plain"), "x");
  EXPECT_TRUE(names_in(work.path / "taken").empty());
}

// Where permissions bind (they do not for root), a plain open's refusal is the cause.
TEST(WriteOutput, APermissionRefusalSaysSo) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes whatever the permissions say";
  const temp_dir work;
  const fs::path locked = work.path / "locked";
  fs::create_directory(locked);
  write_file(work.path / "read-only", "old");
  fs::permissions(work.path / "read-only", fs::perms(0444));
  fs::permissions(locked, fs::perms(0555));
  EXPECT_TRUE(is_system_error(write_text(locked / "new", "x"), EACCES));
  EXPECT_TRUE(is_system_error(write_text(work.path / "read-only", "x"), EACCES));
  EXPECT_EQ(read_file(work.path / "read-only"), "old");
  fs::permissions(locked, fs::perms(0755));
  EXPECT_TRUE(names_in(locked).empty());
}

// A shared temporary, filled by another process through the path it is named by: through a
// link to a directory the name is that of the directory the link leads to, the file takes the
// output's name only when published with the bits prepare_output would give it, and one dropped
// unpublished is gone.
TEST(SharedOutput, IsNamedWhereItLiesAndPublishedWithTheOutputsPermissions) {
  const temp_dir work;
  fs::create_directory(work.path / "real");
  fs::create_symlink("real", work.path / "via");
  write_file(work.path / "real" / "kept.pgm", "old");
  fs::permissions(work.path / "real" / "kept.pgm", fs::perms(0640));
  struct share_case {
    const char* path;  // from work
    mode_t umask;
    int final_mode;
  };
  // A new file's bits come from the umask, even ones that leave its owner no write (0277);
  // a replaced file keeps its own.
  const share_case cases[] = {
      {"new.pgm", 022, 0644},
      {"via/new.pgm", 022, 0644},
      {"via/kept.pgm", 022, 0640},
      {"locked.pgm", 0277, 0400},
  };
  for (const share_case& c : cases) {
    const mode_t old_mask = umask(c.umask);
    std::string shared;
    pending_output pending = prepare_shared_output((work.path / c.path).c_str(), &shared);
    umask(old_mask);
    ASSERT_TRUE(pending.status.ok()) << c.path;
    const fs::path name = work.path / c.path;
    const fs::path lies = fs::canonical(name.parent_path()) / fs::path(shared).filename();
    EXPECT_EQ(fs::path(shared).parent_path(), fs::canonical(name.parent_path())) << c.path;
    // Hidden, beside the output's name: ".NAME.<random>".
    std::string prefix = name.filename().string();
    prefix.insert(prefix.begin(), '.');
    prefix.push_back('.');
    EXPECT_EQ(fs::path(shared).filename().string().rfind(prefix, 0), 0u) << shared;
    // The owner can fill it whatever the umask said.
    std::ofstream(shared, std::ios::binary) << "filled";
    EXPECT_EQ(read_file(lies), "filled") << c.path;
    EXPECT_TRUE(publish_output(std::move(pending)).ok()) << c.path;
    EXPECT_EQ(read_file(name), "filled") << c.path;
    EXPECT_EQ(static_cast<int>(fs::status(name).permissions()), c.final_mode) << c.path;
    EXPECT_FALSE(fs::exists(lies)) << c.path;
  }
  std::string shared;
  {
    const pending_output dropped =
        prepare_shared_output((work.path / "dropped.pgm").c_str(), &shared);
    EXPECT_TRUE(fs::exists(shared));
  }
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_FALSE(fs::exists(work.path / "dropped.pgm"));
}

// Another process's temporary, guarded here: SIGTERM removes it before it ends this process;
// a dropped guard leaves it alone.
TEST(SharedOutput, AGuardRemovesTheTemporaryOnASignalAndOnlyThen) {
  const temp_dir work;
  for (const bool signalled : {true, false}) {
    std::string shared;
    pending_output pending = prepare_shared_output((work.path / "out.pgm").c_str(), &shared);
    ASSERT_TRUE(pending.status.ok());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      shared_output_guard guard = guard_shared_output(shared);
      if (signalled) kill(getpid(), SIGTERM);
      guard.reset();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (signalled) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
      EXPECT_FALSE(fs::exists(shared));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_TRUE(fs::exists(shared));
    }
  }
}

}  // namespace
