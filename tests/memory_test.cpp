#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel_files.h"
#include "platform/memory.h"

namespace {

TEST(KernelDecimal, NumbersAsTheKernelWritesThem) {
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
      {" 150000\t\r\n", 150000},
      {"+1\n", std::nullopt},
      {"1 2\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kernel_decimal(text), want) << text;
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
