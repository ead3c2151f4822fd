#include "common/host.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

// The cgroup memory limit and current usage (v2, then v1); limit 0 when none.
void cgroup_memory(std::uint64_t& limit, std::uint64_t& usage) {
  limit = 0;
  usage = 0;
  std::uint64_t v = 0;
  if (read_u64("/sys/fs/cgroup/memory.max", v)) {
    limit = v;
    read_u64("/sys/fs/cgroup/memory.current", usage);
    return;
  }
  if (read_u64("/sys/fs/cgroup/memory/memory.limit_in_bytes", v) && v < (std::uint64_t{1} << 60)) {
    limit = v;
    read_u64("/sys/fs/cgroup/memory/memory.usage_in_bytes", usage);
  }
}

}  // namespace

std::size_t cpu_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::uint64_t total_memory() {
  std::uint64_t total = meminfo_field("MemTotal");
  std::uint64_t limit = 0, usage = 0;
  cgroup_memory(limit, usage);
  if (limit != 0 && (total == 0 || limit < total)) total = limit;
  return total;
}

std::uint64_t available_memory() {
  std::uint64_t avail = meminfo_field("MemAvailable");
  std::uint64_t limit = 0, usage = 0;
  cgroup_memory(limit, usage);
  if (limit != 0) {
    std::uint64_t left = usage < limit ? limit - usage : 0;
    if (avail == 0 || left < avail) avail = left;
  }
  return avail;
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

}  // namespace quellon::host
