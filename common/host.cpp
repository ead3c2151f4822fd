#include "common/host.hpp"

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quellon::host {
namespace {

// Value of a "Key:   1234 kB" line of /proc/meminfo, in bytes; 0 if missing.
std::uint64_t meminfo_field(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  std::string want = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) {
      std::istringstream ss(line.substr(want.size()));
      std::uint64_t kb = 0;
      ss >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// First unsigned number of a file, or none ("max" and unreadable files give none).
bool read_u64(const char* path, std::uint64_t& out) {
  std::ifstream in(path);
  std::string s;
  if (!(in >> s)) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// CPUs in the process's affinity mask; 0 when it cannot be read.
std::size_t affinity_cpus() {
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(n);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::size_t>(count);
    if (errno != EINVAL) return 0;  // EINVAL: the mask is larger than this set
  }
  return 0;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

long long read_ll(const std::string& path, bool& ok) {
  std::ifstream in(path);
  long long v = 0;
  ok = static_cast<bool>(in >> v);
  return v;
}

// Calls visit(folder, v2) for the process's cgroup folder of every hierarchy that
// carries `controller` (v2 counts for any controller) and for each ancestor up to the
// hierarchy's mount point, innermost first; from /proc/self/mountinfo and
// /proc/self/cgroup.
template <class Visit>
void for_each_cgroup_folder(const std::string& controller, Visit&& visit) {
  std::vector<std::vector<std::string>> groups;  // id, controllers, path
  {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      auto f = split(line, ':');
      if (f.size() >= 3) groups.push_back({f[0], f[1], line.substr(f[0].size() + f[1].size() + 2)});
    }
  }
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [tags] - type source super-options"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool v2 = tail[0] == "cgroup2";
    if (!v2 && (tail[0] != "cgroup" || !std::ranges::count(split(tail[2], ','), controller))) continue;
    for (const auto& g : groups) {
      const bool match = v2 ? g[0] == "0" && g[1].empty() : std::ranges::count(split(g[1], ','), controller) > 0;
      if (!match) continue;
      // The group's path as seen from the mount: below the mount's root when it lies there.
      const std::string& root = head[3];
      std::string rel = g[2];
      if (root != "/" && rel.rfind(root, 0) == 0) rel.erase(0, root.size());
      const std::string& mount = head[4];
      std::string dir = mount + (rel == "/" ? "" : rel);
      for (int depth = 0; depth < 256; ++depth) {
        visit(dir, v2);
        const std::size_t up = dir.rfind('/');
        if (dir.size() <= mount.size() || up == std::string::npos) break;
        dir.erase(std::max(up, mount.size()));
      }
    }
  }
}

// The smallest CPU quota of the process's cgroups (v1 and v2 hierarchies alike); 0
// when none is set.
std::size_t cgroup_quota_cpus() {
  std::size_t best = 0;
  for_each_cgroup_folder("cpu", [&](const std::string& dir, bool v2) {
    std::size_t cpus = 0;
    if (v2) {
      std::ifstream in(dir + "/cpu.max");
      std::string text;
      if (std::getline(in, text)) cpus = detail::cpu_max_cpus(text);
    } else {
      bool ok_q = false, ok_p = false;
      const long long q = read_ll(dir + "/cpu.cfs_quota_us", ok_q);
      const long long p = read_ll(dir + "/cpu.cfs_period_us", ok_p);
      if (ok_q && ok_p) cpus = detail::quota_cpus(q, p);
    }
    if (cpus != 0 && (best == 0 || cpus < best)) best = cpus;
  });
  return best;
}

}  // namespace

namespace detail {

std::size_t quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<std::size_t>(quota / period + (quota % period != 0 ? 1 : 0));
}

std::size_t cpu_max_cpus(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  auto number = [](std::string_view t, long long& v) {
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  long long quota = 0, period = 0;
  if (!number(text.substr(0, blank), quota) || !number(text.substr(blank + 1), period)) return 0;
  return quota_cpus(quota, period);
}

}  // namespace detail

std::size_t cpu_count() {
  std::size_t n = affinity_cpus();
  if (n == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  const std::size_t quota = cgroup_quota_cpus();
  if (quota != 0) n = std::min(n, quota);
  return std::max<std::size_t>(n, 1);
}

CgroupMemory cgroup_memory() {
  CgroupMemory out;
  for_each_cgroup_folder("memory", [&](const std::string& dir, bool v2) {
    std::uint64_t limit = 0, usage = 0;
    // "max" (v2) does not read as a number; v1 writes "no limit" as a huge value.
    if (v2) {
      if (!read_u64((dir + "/memory.max").c_str(), limit)) return;
      read_u64((dir + "/memory.current").c_str(), usage);
    } else {
      if (!read_u64((dir + "/memory.limit_in_bytes").c_str(), limit) || limit >= (std::uint64_t{1} << 60)) return;
      read_u64((dir + "/memory.usage_in_bytes").c_str(), usage);
    }
    const std::uint64_t left = usage < limit ? limit - usage : 0;
    const std::uint64_t best_left = out.usage < out.limit ? out.limit - out.usage : 0;
    if (out.limit == 0 || left < best_left) out = {limit, usage};
  });
  return out;
}

std::uint64_t meminfo_available() { return meminfo_field("MemAvailable"); }

std::uint64_t total_memory() {
  std::uint64_t total = meminfo_field("MemTotal");
  const CgroupMemory cg = cgroup_memory();
  if (cg.limit != 0 && (total == 0 || cg.limit < total)) total = cg.limit;
  return total;
}

std::uint64_t available_memory() {
  std::uint64_t avail = meminfo_available();
  const CgroupMemory cg = cgroup_memory();
  if (cg.limit != 0) {
    const std::uint64_t left = cg.usage < cg.limit ? cg.limit - cg.usage : 0;
    if (avail == 0 || left < avail) avail = left;
  }
  return avail;
}

std::uint64_t address_space_limit() {
  struct rlimit r {};
  if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

ProcessMemory process_memory() {
  // statm: total program size and resident set, in pages.
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return {};
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t p = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  return {resident * p, size * p};
}

std::uint64_t cache_size(int level) {
  int name = 0;
  switch (level) {
    case 1: name = _SC_LEVEL1_DCACHE_SIZE; break;
    case 2: name = _SC_LEVEL2_CACHE_SIZE; break;
    case 3: name = _SC_LEVEL3_CACHE_SIZE; break;
    default: return 0;
  }
  long v = sysconf(name);
  if (v > 0) return static_cast<std::uint64_t>(v);
  // Fall back to sysfs: index0 L1d, index2 L2, index3 L3 on common layouts.
  for (int idx = 0; idx < 8; ++idx) {
    std::string base = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(idx) + "/";
    std::ifstream lv(base + "level"), ty(base + "type"), sz(base + "size");
    int l = 0;
    std::string type, size;
    if (!(lv >> l) || !(ty >> type) || !(sz >> size)) continue;
    if (l != level || type == "Instruction") continue;
    char* end = nullptr;
    unsigned long long n = std::strtoull(size.c_str(), &end, 10);
    if (end && (*end == 'K' || *end == 'k')) n *= 1024;
    else if (end && (*end == 'M' || *end == 'm')) n *= 1024 * 1024;
    return n;
  }
  return 0;
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

std::optional<std::string> cache_dir() {
  // A relative XDG_CACHE_HOME is to be ignored: it would move with the working folder.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/quellon";
  const char* home = std::getenv("HOME");
  std::string from_passwd;
  if (!home || home[0] != '/') {
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
        pw.pw_dir[0] != '/')
      return std::nullopt;
    from_passwd = pw.pw_dir;
    home = from_passwd.c_str();
  }
  return std::string(home) + "/.cache/quellon";
}

}  // namespace quellon::host
