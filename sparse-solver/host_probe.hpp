#pragma once
// CPU and memory figures for the calibration key and the front end's memory check,
// read afresh at every call.
#include <cstdint>

namespace kestrix {

struct SystemProbe {
  std::uint64_t online_cpus = 1;
  std::uint64_t physical_cpus = 1;
  std::uint64_t total_ram = 0;      // bytes
  std::uint64_t available_ram = 0;  // bytes this process can still take without swapping
                                    // (its address-space limit counted)
};

namespace host {

SystemProbe probe();

// Distinct physical cores of the online CPUs this process may run on; 0 when the
// topology cannot be read.
std::uint64_t physical_core_count();

}  // namespace host
}  // namespace kestrix
