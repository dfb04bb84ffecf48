#include <gtest/gtest.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/memory_limit.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// A limit file holds a byte count or "max"; whatever else it holds (nothing,
// a negative or fractional value, words, a count beyond 64 bits) is no limit
// rather than a wrong one.
TEST(MemoryLimit, CgroupLimitFileContents) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"4294967296\n", 4294967296u},
      {"4294967296", 4294967296u},
      {"  536870912 \n", 536870912u},
      {"0\n", 0u},
      {"9223372036854771712\n", 9223372036854771712u},  // v1 with no limit set: larger than any machine
      {"18446744073709551615", 18446744073709551615u},
      {"max\n", std::nullopt},
      {"max", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12.5\n", std::nullopt},
      {"4G\n", std::nullopt},
      {"12 34\n", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cgroup_limit(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(MemoryLimit, ProcSelfCgroupLines) {
  struct Case {
    const char* text;
    std::optional<std::string> unified, memory;
  };
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/session-3.scope\n", "/user.slice/user-1000.slice/session-3.scope",
       std::nullopt},
      {"12:pids:/docker/ab\n4:cpu,cpuacct:/docker/ab\n3:memory:/docker/ab\n0::/\n", "/", "/docker/ab"},
      {"7:rw,memory,hugetlb:/job/7\n", std::nullopt, "/job/7"},
      {"5:memoryx:/a\n1:name=systemd:/b\n", std::nullopt, std::nullopt},
      {"0::/a:b\n", "/a:b", std::nullopt},  // the path is the rest of the line
      {"", std::nullopt, std::nullopt},
      {"garbage\n0:\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const CgroupPaths p = parse_proc_cgroup(c.text);
    EXPECT_EQ(p.unified, c.unified) << c.text;
    EXPECT_EQ(p.memory, c.memory) << c.text;
  }
}

TEST(MemoryLimit, CgroupMountsFromMountinfo) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:26 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
      "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
      "33 30 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
      "36 30 0:32 /docker/ab /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "40 30 0:33 / /sys/fs/cgroup/with\\040space rw - cgroup2 cgroup2 rw\n"
      "short line\n";
  const CgroupMounts m = parse_cgroup_mounts(mountinfo);
  ASSERT_TRUE(m.unified);
  EXPECT_EQ(m.unified->root, "/");
  EXPECT_EQ(m.unified->point, "/sys/fs/cgroup/unified");
  ASSERT_TRUE(m.memory);
  EXPECT_EQ(m.memory->root, "/docker/ab");
  EXPECT_EQ(m.memory->point, "/sys/fs/cgroup/memory");
  const CgroupMounts escaped = parse_cgroup_mounts("40 30 0:33 / /sys/fs/cg\\040x rw - cgroup2 cgroup2 rw\n");
  ASSERT_TRUE(escaped.unified);
  EXPECT_EQ(escaped.unified->point, "/sys/fs/cg x");
  const CgroupMounts none = parse_cgroup_mounts("");
  EXPECT_FALSE(none.unified);
  EXPECT_FALSE(none.memory);
}

// The process's own cgroup and every ancestor the mount shows bound it, so all
// of their files are read.
TEST(MemoryLimit, LimitFilesOfACgroupAndItsAncestors) {
  using Files = std::vector<std::string>;
  struct Case {
    CgroupMount mount;
    const char* path;
    Files files;
  };
  const Case cases[] = {
      {{"/", "/sys/fs/cgroup"}, "/a/b", {"/sys/fs/cgroup/a/b/memory.max", "/sys/fs/cgroup/a/memory.max",
                                         "/sys/fs/cgroup/memory.max"}},
      {{"/", "/sys/fs/cgroup/"}, "/a/", {"/sys/fs/cgroup/a/memory.max", "/sys/fs/cgroup/memory.max"}},
      {{"/", "/sys/fs/cgroup"}, "/", {"/sys/fs/cgroup/memory.max"}},
      // A container's mount shows its own cgroup as the top.
      {{"/docker/ab", "/sys/fs/cgroup"}, "/docker/ab", {"/sys/fs/cgroup/memory.max"}},
      {{"/docker/ab", "/sys/fs/cgroup"}, "/docker/ab/x", {"/sys/fs/cgroup/x/memory.max",
                                                          "/sys/fs/cgroup/memory.max"}},
      {{"/docker/ab", "/sys/fs/cgroup"}, "/docker/abc", {}},
      {{"/docker/ab", "/sys/fs/cgroup"}, "/other", {}},
      {{"/", "/sys/fs/cgroup"}, "/../../job", {}},
      {{"/", "/sys/fs/cgroup"}, "relative", {}},
      {{"/", "/"}, "/a", {"/a/memory.max", "/memory.max"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup_limit_files(c.mount, c.path, "memory.max"), c.files) << c.path;
}

// Over a v2 and a v1 hierarchy laid out in a temporary directory: the least
// byte count among the cgroup's and its ancestors' files of both, with "max",
// garbage, empty and missing files counting as no limit.
TEST(MemoryLimit, LeastOverTheCgroupFilesOfBothHierarchies) {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path() / ("vostrel_cgroup_" + std::to_string(::getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "v2" / "job" / "step");
  fs::create_directories(top / "v1" / "job");
  const auto write = [](const fs::path& p, const char* text) { std::ofstream(p) << text; };
  const std::string proc_cgroup = "3:memory:/job\n0::/job/step\n";
  const std::string mountinfo = "31 30 0:27 / " + (top / "v2").string() + " rw - cgroup2 cgroup2 rw\n" +
                                "36 30 0:32 / " + (top / "v1").string() + " rw - cgroup cgroup rw,memory\n";
  struct Case {
    const char *v2_step, *v2_job, *v1_job;  // nullptr: no file
    std::optional<std::uint64_t> least;
  };
  const Case cases[] = {
      {"max\n", "max\n", "9223372036854771712\n", 9223372036854771712u},
      {"max\n", "2147483648\n", nullptr, 2147483648u},  // a parent's limit binds its children
      {"1073741824\n", "2147483648\n", nullptr, 1073741824u},
      {"max\n", nullptr, "536870912\n", 536870912u},
      {"garbage\n", "", nullptr, std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::pair<fs::path, const char*> files[] = {{top / "v2" / "job" / "step" / "memory.max", c.v2_step},
                                                      {top / "v2" / "job" / "memory.max", c.v2_job},
                                                      {top / "v1" / "job" / "memory.limit_in_bytes", c.v1_job}};
    for (const auto& [path, text] : files) {
      fs::remove(path);
      if (text != nullptr) write(path, text);
    }
    EXPECT_EQ(cgroup_memory_limit(proc_cgroup, mountinfo), c.least)
        << (c.v2_step ? c.v2_step : "-") << (c.v2_job ? c.v2_job : "-") << (c.v1_job ? c.v1_job : "-");
  }
  // Without the process's lines, or without the mounts, nothing is read.
  EXPECT_EQ(cgroup_memory_limit("", mountinfo), std::nullopt);
  EXPECT_EQ(cgroup_memory_limit(proc_cgroup, ""), std::nullopt);
  fs::remove_all(top);
}

// A soft address-space or data limit below every other limit is the one
// reported; raised again, it no longer is.
TEST(MemoryLimit, SoftResourceLimitBelowTheOthersIsTheLeast) {
  struct Case {
    int resource;
    MemoryLimitSource source;
  };
  const Case cases[] = {{RLIMIT_AS, MemoryLimitSource::AddressSpace}, {RLIMIT_DATA, MemoryLimitSource::Data}};
  for (const Case& c : cases) {
    const std::optional<MemoryLimit> before = process_memory_limit();
    ASSERT_TRUE(before);
    if (before->bytes < (std::uint64_t{1} << 30)) GTEST_SKIP() << "less than 1 GiB to lower a limit under";
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(c.resource, &saved), 0);
    // Below the least limit but far above what this test process uses.
    const std::uint64_t lowered = before->bytes - 4096;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < lowered) GTEST_SKIP() << "hard limit below the least";
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowered);
    ASSERT_EQ(setrlimit(c.resource, &low), 0);
    const std::optional<MemoryLimit> under = process_memory_limit();
    ASSERT_EQ(setrlimit(c.resource, &saved), 0);
    ASSERT_TRUE(under);
    EXPECT_EQ(under->bytes, lowered);
    EXPECT_EQ(under->source, c.source);
    const std::optional<MemoryLimit> after = process_memory_limit();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bytes, before->bytes);
    EXPECT_EQ(after->source, before->source);
  }
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel
