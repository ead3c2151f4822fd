/*
 * Checks that one probe of the machine gives consistent processor and memory figures.
 */
#include <gtest/gtest.h>

#include "common/host.hpp"
#include "sparse-solver/host_probe.hpp"

TEST(HostProbe, FiguresAgreeWithTheMachineFacts) {
  kestrix::SystemProbe p = kestrix::host::probe();
  EXPECT_EQ(p.online_cpus, quellon::host::cpu_count());
  EXPECT_GE(p.physical_cpus, 1u);
  // Hardware threads can outnumber cores, hence a bound.
  EXPECT_LE(p.physical_cpus, p.online_cpus);
  EXPECT_GT(p.total_ram, 0u);
  EXPECT_GT(p.available_ram, 0u);
  EXPECT_LE(p.available_ram, p.total_ram);
}
