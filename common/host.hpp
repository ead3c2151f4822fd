#pragma once
// Facts about the machine: CPUs, memory (honouring a cgroup limit), caches and the
// temporary directory.
#include <cstdint>
#include <string>

namespace quellon::host {

// Online CPUs, at least 1.
std::size_t cpu_count();

// Physical memory in bytes, lowered to the cgroup limit when one is set; 0 if unknown.
std::uint64_t total_memory();

// Memory available to new allocations in bytes (MemAvailable, bounded by what the
// cgroup limit leaves); 0 if unknown.
std::uint64_t available_memory();

// Size in bytes of the data cache of the given level (1, 2 or 3); 0 if unknown.
std::uint64_t cache_size(int level);

// TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

}  // namespace quellon::host
