#pragma once
// Facts about the machine: CPUs, memory (honouring a cgroup limit), caches, the
// temporary directory and the per-user cache folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellon::host {

// The CPUs this process may run on: its affinity mask, lowered by a cgroup CPU quota
// (v2 cpu.max or v1 cfs quota, at the process's own cgroup or an ancestor); at least 1.
std::size_t cpu_count();

// Physical memory in bytes, lowered to the cgroup limit when one is set; 0 if unknown.
std::uint64_t total_memory();

// Memory available to new allocations in bytes (MemAvailable, bounded by what the
// cgroup limit leaves); 0 if unknown.
std::uint64_t available_memory();

// The address-space limit (RLIMIT_AS, soft) in bytes; 0 when there is none.
std::uint64_t address_space_limit();

// This process's resident memory (VmRSS) and address space (VmSize) in bytes; 0 when
// they cannot be read.
struct ProcessMemory {
  std::uint64_t resident = 0;
  std::uint64_t address_space = 0;
};
ProcessMemory process_memory();

// The tightest memory limit of the process's cgroups (v2 memory.max or v1
// memory.limit_in_bytes, at its own cgroup or an ancestor) with that cgroup's current
// usage; limit 0 when none is set.
struct CgroupMemory {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
};
CgroupMemory cgroup_memory();

// MemAvailable of /proc/meminfo in bytes; 0 if unknown.
std::uint64_t meminfo_available();

// Size in bytes of the data cache of the given level (1, 2 or 3); 0 if unknown.
std::uint64_t cache_size(int level);

// TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

// The per-user cache folder: $XDG_CACHE_HOME/quellon when XDG_CACHE_HOME is an
// absolute path, else $HOME/.cache/quellon (the home folder from the user database
// when HOME is unset or relative); none when there is no home folder.
std::optional<std::string> cache_dir();

namespace detail {
// CPUs granted by a quota of `quota` microseconds per `period`: ceil(quota / period);
// 0 for no quota (a quota or period that is not positive).
std::size_t quota_cpus(long long quota, long long period);
// The same for the text of a cgroup v2 cpu.max file ("max 100000", "150000 100000").
std::size_t cpu_max_cpus(std::string_view text);
}  // namespace detail

}  // namespace quellon::host
