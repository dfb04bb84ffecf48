/*
 * Gathers the physical, rlimit and cgroup limits as optional byte counts and keeps the smallest,
 * with nullopt standing for a source that sets no limit. For the cgroup part it reads two /proc
 * files, parses the process's cgroup paths and the mounts from them, lists the limit files from
 * the cgroup up to the mount's top, and takes the least number found there. The v2 and v1
 * hierarchies go through the same steps separately and are merged at the end. No state is kept
 * between calls.
 */
#include "util/memory_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace vostrel {
namespace {

// The files read here are a few bytes to a few kilobytes; a longer one is not
// what it should be.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before it delivers a byte; it is then repeated, not taken as
    // a failure.
    if (got < 0 && errno == EINTR) continue;
    // The sign is tested first, so the cast sees no negative count. A file over the cap is dropped
    // whole, because a truncated text could parse to a different limit.
    if (got < 0 || out.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls line(text) for every line, without its newline.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line(text.substr(0, end));
    // On a last line without a newline, substr has already passed on the whole rest. A text that
    // ends in a newline yields no extra empty line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Empty fields are kept: "a,,b" gives three parts and an empty string gives one empty part. The
// parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash not followed by three octal digits is copied as it stands. For \040 the sum is 0
    // * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
        out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::uint64_t> soft_rlimit(int resource) {
  struct rlimit lim {};
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::optional<std::uint64_t> physical_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // A product that does not fit in 64 bits counts as unknown, since a wrapped value would look
  // like a tiny limit.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// The least limit over the cgroups of `path` and its ancestors in `mount`.
std::optional<std::uint64_t> least_cgroup_limit(const std::optional<CgroupMount>& mount,
                                                const std::optional<std::string>& path, std::string_view file) {
  if (!mount || !path) return std::nullopt;
  std::optional<std::uint64_t> least;
  // An ancestor can be tighter than the cgroup itself, so the whole chain is read. Files holding
  // "max", 8192 and 4096 give 4096.
  for (const std::string& f : cgroup_limit_files(*mount, *path, file)) {
    const std::optional<std::string> text = read_small_file(f);
    const std::optional<std::uint64_t> v = text ? parse_cgroup_limit(*text) : std::nullopt;
    if (v && (!least || *v < *least)) least = v;
  }
  return least;
}

std::optional<std::uint64_t> cgroup_bytes() {
  const std::optional<std::string> cgroup = read_small_file("/proc/self/cgroup");
  if (!cgroup) return std::nullopt;
  const std::optional<std::string> mountinfo = read_small_file("/proc/self/mountinfo");
  if (!mountinfo) return std::nullopt;
  return cgroup_memory_limit(*cgroup, *mountinfo);
}

}  // namespace

std::string_view memory_limit_words(MemoryLimitSource source) {
  switch (source) {
    case MemoryLimitSource::Physical:
      return "this machine's memory";
    case MemoryLimitSource::AddressSpace:
      return "this process's address-space limit (RLIMIT_AS)";
    case MemoryLimitSource::Data:
      return "this process's data limit (RLIMIT_DATA)";
    case MemoryLimitSource::Cgroup:
      return "this process's cgroup memory limit";
  }
  // Reached only by a value that matches no enumerator.
  return "this process's memory limit";
}

std::optional<MemoryLimit> process_memory_limit() {
  const std::pair<MemoryLimitSource, std::optional<std::uint64_t>> limits[] = {
      {MemoryLimitSource::Physical, physical_bytes()},
      {MemoryLimitSource::AddressSpace, soft_rlimit(RLIMIT_AS)},
      {MemoryLimitSource::Data, soft_rlimit(RLIMIT_DATA)},
      {MemoryLimitSource::Cgroup, cgroup_bytes()},
  };
  std::optional<MemoryLimit> least;
  // The strict comparison lets the earlier entry win a tie, so the order of the array matters.
  for (const auto& [source, bytes] : limits)
    if (bytes && (!least || *bytes < least->bytes)) least = MemoryLimit{*bytes, source};
  return least;
}

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_cgroup, std::string_view mountinfo) {
  const CgroupPaths paths = parse_proc_cgroup(proc_cgroup);
  const CgroupMounts mounts = parse_cgroup_mounts(mountinfo);
  const std::optional<std::uint64_t> v2 = least_cgroup_limit(mounts.unified, paths.unified, "memory.max");
  const std::optional<std::uint64_t> v1 =
      least_cgroup_limit(mounts.memory, paths.memory, "memory.limit_in_bytes");
  // Both hierarchies can be mounted at once, and the process is then held to the tighter one.
  if (v2 && v1) return std::min(*v2, *v1);
  return v2 ? v2 : v1;
}

std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end check refuses "4096
  // kB". "max" and numbers beyond 64 bits fail through ec.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths out;
  for_each_line(text, [&](std::string_view line) {
    // Only the first two colons separate fields; later ones belong to the path and stay in it.
    const std::size_t a = line.find(':');
    if (a == std::string_view::npos) return;
    const std::size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (path.empty()) return;
    if (id == "0" && controllers.empty()) {
      if (!out.unified) out.unified = std::string(path);
      return;
    }
    // A v1 line can name several controllers, as in "cpu,memory", so each name is compared whole.
    for (std::string_view c : split(controllers, ','))
      if (c == "memory" && !out.memory) out.memory = std::string(path);
  });
  return out;
}

CgroupMounts parse_cgroup_mounts(std::string_view mountinfo) {
  CgroupMounts out;
  for_each_line(mountinfo, [&](std::string_view line) {
    // id parent major:minor root point options [optional fields...] - type source super-options
    const std::vector<std::string_view> f = split(line, ' ');
    // The optional fields begin at index 6 and vary in number, so the "-" that ends them has to be
    // searched for. The type, source and super options are then at dash + 1, + 2 and + 3.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 1 >= f.size()) return;
    const std::string_view type = f[dash + 1];
    const std::string_view super_options = dash + 3 < f.size() ? f[dash + 3] : std::string_view{};
    // Unescaping has to wait until the line is split, or a space inside a path would break it into
    // two fields.
    CgroupMount m{unescape_octal(f[3]), unescape_octal(f[4])};
    if (type == "cgroup2") {
      if (!out.unified) out.unified = std::move(m);
    } else if (type == "cgroup") {
      for (std::string_view o : split(super_options, ','))
        if (o == "memory" && !out.memory) out.memory = std::move(m);
    }
  });
  return out;
}

std::vector<std::string> cgroup_limit_files(const CgroupMount& mount, std::string_view path, std::string_view file) {
  std::vector<std::string> out;
  if (mount.point.empty() || path.empty() || path.front() != '/') return out;
  std::string_view root = mount.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // The cgroup relative to the mount's top: "" for the top itself.
  std::string_view rel;
  // The prefix must end at a component boundary: with root "/a", path "/a/b" gives "/b", while
  // "/ab" is outside the mount. In both accepted cases rel is empty or starts with '/'.
  if (root == "/") {
    rel = path;
  } else if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) {
    rel = path.substr(root.size());
  } else {
    return out;
  }
  // A cgroup namespace shows a cgroup outside it as "/..": not under the mount.
  for (std::string_view part : split(rel, '/'))
    if (part == "..") return out;
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // A mount on "/" becomes the empty string here, so the joined names don't start with two
  // slashes.
  std::string_view point = mount.point;
  while (!point.empty() && point.back() == '/') point.remove_suffix(1);
  // For rel "/a/b" this yields the file under point/a/b, then point/a, then point itself. Since a
  // non-empty rel starts with '/', rfind always finds a cut and rel shrinks until it is empty.
  for (;;) {
    std::string f(point);
    f.append(rel);
    f.push_back('/');
    f.append(file);
    out.push_back(std::move(f));
    if (rel.empty()) return out;
    rel = rel.substr(0, rel.rfind('/'));
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  }
}

}  // namespace vostrel
