#include "sparse-solver/host_probe.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "common/host.hpp"
#include "common/memory_budget.hpp"

namespace kestrix::host {
namespace {

bool read_int(const std::string& path, long& out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> out);
}

// Online CPUs from the kernel's list ("0-3,6"): their numbers, empty when unreadable.
std::set<long> online_cpu_ids() {
  std::set<long> ids;
  std::ifstream in("/sys/devices/system/cpu/online");
  std::string list;
  if (!(in >> list)) return ids;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t comma = list.find(',', pos);
    std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    try {
      std::size_t dash = part.find('-');
      long a = std::stol(part.substr(0, dash));
      long b = dash == std::string::npos ? a : std::stol(part.substr(dash + 1));
      for (long c = a; c <= b && c - a < 65536; ++c) ids.insert(c);
    } catch (const std::exception&) {
      return {};
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return ids;
}

}  // namespace

std::uint64_t physical_core_count() {
  // Only the cores this process may run on count (its affinity mask).
  cpu_set_t allowed;
  const bool masked = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::set<std::pair<long, long>> cores;
  for (long cpu : online_cpu_ids()) {
    if (masked && cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) continue;
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    long package = 0, core = 0;
    if (!read_int(base + "physical_package_id", package) || !read_int(base + "core_id", core)) return 0;
    cores.insert({package, core});
  }
  return cores.size();
}

SystemProbe probe() {
  SystemProbe p;
  p.online_cpus = std::max<std::uint64_t>(1, quellon::host::cpu_count());
  std::uint64_t physical = physical_core_count();
  // A cgroup quota can leave fewer usable CPUs than cores.
  p.physical_cpus = physical != 0 ? std::min(physical, p.online_cpus) : p.online_cpus;
  p.total_ram = quellon::host::total_memory();
  // What this process may still take: an address-space limit counts as well.
  const quellon::memory::Headroom room = quellon::memory::headroom();
  p.available_ram = room.kind == quellon::memory::LimitKind::None ? 0 : room.bytes;
  return p;
}

}  // namespace kestrix::host
