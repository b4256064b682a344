#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace {

TEST(ParseByteCount, NumbersAsTheKernelWritesThem) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"209715200\n", 209715200},
      {"0", 0},
      {"18446744073709551615\n", UINT64_MAX},
      {"18446744073709551616\n", std::nullopt},
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12 kB\n", std::nullopt},
      {"0x10\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_byte_count(text), want) << text;
}

TEST(ParseStatField, FindsTheWholeKeyOnly) {
  const std::string v2 = "anon 4096\nfile 1048576\nfile_mapped 8192\nfile_dirty 0\n";
  EXPECT_EQ(parse_stat_field(v2, "file"), 1048576u);
  EXPECT_EQ(parse_stat_field(v2, "file_mapped"), 8192u);
  EXPECT_EQ(parse_stat_field(v2, "anon"), 4096u);
  EXPECT_EQ(parse_stat_field(v2, "fil"), std::nullopt);
  EXPECT_EQ(parse_stat_field(v2, "shmem"), std::nullopt);
  const std::string v1 = "cache 100\nrss 200\ntotal_cache 300\ntotal_rss 400";
  EXPECT_EQ(parse_stat_field(v1, "total_cache"), 300u);
  EXPECT_EQ(parse_stat_field(v1, "cache"), 100u);
}

TEST(CgroupHeadroom, LimitLessUsageLessReclaimableCache) {
  const std::string mb200 = "209715200\n";
  // v2: 200 MB, 50 MB used of which 30 MB page cache: 180 MB left.
  EXPECT_EQ(cgroup_headroom(mb200, "52428800\n", "anon 1\nfile 31457280\n", "file"),
            209715200u - 20971520u);
  // v1 names the cache total_cache; "cache" alone is the group's own, not its children's.
  EXPECT_EQ(cgroup_headroom(mb200, "52428800\n", "cache 1\ntotal_cache 31457280\n", "total_cache"),
            209715200u - 20971520u);
  // Nothing to reclaim told: all usage counts.
  EXPECT_EQ(cgroup_headroom(mb200, "52428800\n", std::nullopt, "file"), 209715200u - 52428800u);
  EXPECT_EQ(cgroup_headroom(mb200, "52428800\n", "anon 1\n", "file"), 209715200u - 52428800u);
  // Over the limit already, or cache beyond usage: no wrap-around either way.
  EXPECT_EQ(cgroup_headroom(mb200, "300000000\n", "file 0\n", "file"), 0u);
  EXPECT_EQ(cgroup_headroom(mb200, "100\n", "file 5000\n", "file"), 209715200u);
}

TEST(CgroupHeadroom, NoLimitOrUnreadableFilesLeaveItOut) {
  EXPECT_EQ(cgroup_headroom("max\n", "52428800\n", "file 0\n", "file"), std::nullopt);
  EXPECT_EQ(cgroup_headroom(std::nullopt, "1\n", "file 0\n", "file"), std::nullopt);
  EXPECT_EQ(cgroup_headroom("209715200\n", std::nullopt, "file 0\n", "file"), std::nullopt);
  EXPECT_EQ(cgroup_headroom("garbage\n", "1\n", "file 0\n", "file"), std::nullopt);
  // v1 writes its "no limit" as the largest page multiple below 2^63: far above any machine.
  const std::optional<std::uint64_t> v1_unlimited =
      cgroup_headroom("9223372036854771712\n", "1000000\n", "total_cache 0\n", "total_cache");
  ASSERT_TRUE(v1_unlimited.has_value());
  EXPECT_GT(*v1_unlimited, physical_memory_bytes());
}

const std::string hybrid_mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

std::vector<std::string> dirs(const std::vector<memory_group>& groups, bool v2) {
  std::vector<std::string> out;
  for (const memory_group& g : groups) {
    if (g.v2 == v2) out.push_back(g.dir);
  }
  return out;
}

TEST(MemoryGroups, EachGroupThenItsAncestorsInBothHierarchies) {
  const std::string cgroup = "4:memory:/ci/job7\n1:cpu:/\n0::/user.slice/run\n";
  const std::vector<memory_group> groups = memory_groups(cgroup, hybrid_mounts);
  EXPECT_EQ(dirs(groups, false),
            (std::vector<std::string>{"/sys/fs/cgroup/memory/ci/job7", "/sys/fs/cgroup/memory/ci",
                                      "/sys/fs/cgroup/memory"}));
  EXPECT_EQ(dirs(groups, true), (std::vector<std::string>{"/sys/fs/cgroup/unified/user.slice/run",
                                                          "/sys/fs/cgroup/unified/user.slice",
                                                          "/sys/fs/cgroup/unified"}));
}

TEST(MemoryGroups, MountsThatShowPartOfTheHierarchy) {
  // A container sees its own group as the root of the mount.
  const std::string mounts =
      "50 40 0:30 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "51 40 0:31 /docker/abc /mnt/with\\040space rw shared:5 - cgroup cgroup rw,cpu,memory\n";
  EXPECT_EQ(dirs(memory_groups("0::/kubepods/pod1/app\n", mounts), true),
            (std::vector<std::string>{"/sys/fs/cgroup/app", "/sys/fs/cgroup"}));
  EXPECT_EQ(dirs(memory_groups("3:cpu,memory:/docker/abc\n", mounts), false),
            std::vector<std::string>{"/mnt/with space"});
  // Outside what the mount shows, or a sibling sharing a prefix: cannot be read.
  EXPECT_TRUE(memory_groups("0::/other\n", mounts).empty());
  EXPECT_TRUE(memory_groups("0::/kubepods/pod10\n", mounts).empty());
}

TEST(MemoryGroups, NothingToReadGivesNoGroups) {
  EXPECT_TRUE(memory_groups("", hybrid_mounts).empty());
  EXPECT_TRUE(memory_groups("4:memory:/ci\n0::/\n", "").empty());
  // Only a v1 memory hierarchy counts, not the other controllers.
  EXPECT_TRUE(
      memory_groups("1:cpu:/ci\n", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n")
          .empty());
  EXPECT_TRUE(memory_groups("garbage", "garbage").empty());
}

TEST(RlimitHeadroom, LimitLessWhatIsAlreadyMapped) {
  const std::string statm = "2500 600 300 100 0 800 0\n";
  EXPECT_EQ(rlimit_headroom(100000000, statm, 1, 4096), 100000000u - 2500u * 4096);
  EXPECT_EQ(rlimit_headroom(100000000, statm, 6, 4096), 100000000u - 800u * 4096);
  EXPECT_EQ(rlimit_headroom(4096, statm, 1, 4096), 0u);
  EXPECT_EQ(rlimit_headroom(100000000, std::nullopt, 1, 4096), std::nullopt);
  EXPECT_EQ(rlimit_headroom(100000000, "2500\n", 6, 4096), std::nullopt);
  EXPECT_EQ(rlimit_headroom(100000000, "x 1 2\n", 1, 4096), std::nullopt);
}

TEST(UsableMemory, NeverAboveThePhysicalMemory) {
  EXPECT_LE(usable_memory_bytes(), physical_memory_bytes());
  EXPECT_GT(usable_memory_bytes(), 0u);
}

}  // namespace
