#pragma once
// The most memory this process may use: the least of the machine's physical
// memory, the soft address-space and data limits (RLIMIT_AS, RLIMIT_DATA: a
// large allocation is an anonymous mapping, which both count) and the memory
// limit of the process's cgroup and of its ancestors (v2 `memory.max`, v1
// `memory.limit_in_bytes`). Each is read afresh on every call, so a limit set
// after start-up counts; a limit that is not set, or whose file is missing or
// cannot be read or parsed, is no limit. The parsers are separate so that
// they can be tested on file contents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel {

enum class MemoryLimitSource : std::uint8_t { Physical, AddressSpace, Data, Cgroup };

struct MemoryLimit {
  std::uint64_t bytes = 0;
  MemoryLimitSource source = MemoryLimitSource::Physical;
};

// What the limit is, for a message: "this machine's memory", "this process's
// address-space limit (RLIMIT_AS)", "this process's data limit (RLIMIT_DATA)",
// "this process's cgroup memory limit".
std::string_view memory_limit_words(MemoryLimitSource source);

// The least of the limits that are set and readable (physical memory first on
// a tie); nullopt when none is.
std::optional<MemoryLimit> process_memory_limit();

// The least limit file over the process's cgroups and their ancestors, for
// the contents of /proc/self/cgroup and /proc/self/mountinfo given; nullopt
// when no file is there to read or none holds a byte count.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_cgroup, std::string_view mountinfo);

// A cgroup limit file's contents: a byte count, surrounding white space
// allowed. "max" (no limit), an empty file and anything else give nullopt.
std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text);

// The process's cgroup paths from the lines of /proc/self/cgroup
// ("id:controllers:path"): the v2 hierarchy's ("0::path") and the v1 memory
// controller's.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> memory;
};
CgroupPaths parse_proc_cgroup(std::string_view text);

// Where a hierarchy is mounted: the cgroup the mount shows as its top, and the
// directory it is mounted on.
struct CgroupMount {
  std::string root;
  std::string point;
};
struct CgroupMounts {
  std::optional<CgroupMount> unified;  // the first cgroup2 mount
  std::optional<CgroupMount> memory;   // the first v1 mount with the memory controller
};
CgroupMounts parse_cgroup_mounts(std::string_view mountinfo);

// The `file` of the cgroup at `path` and of each ancestor the mount shows, the
// deepest first; none when the path lies outside the mount or climbs out of
// it.
std::vector<std::string> cgroup_limit_files(const CgroupMount& mount, std::string_view path, std::string_view file);

}  // namespace vostrel
