// libFuzzer entry for the GDSII reader and the layout flattening: any byte string is
// read, and a library that reads is flattened from its own top cell and from each of
// its first cells. Built by tools/fuzz_gds.sh, and with a plain main by the build
// (tools/fuzz/replay_main.cpp).
#include <cstddef>
#include <cstdint>
#include <span>

#include "geom/rfic/gds_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellon::rfic;
  auto library = gds::parse(std::span(data, size));
  if (!library.ok()) return 0;
  // Keep each run small: what the memory check would allow on a large machine is
  // refused here by its count of polygons and points.
  constexpr std::uint64_t kLimit = 1u << 16;
  (void)layout_of_library(*library, std::nullopt, kLimit);
  for (std::size_t k = 0; k < library->cells.size() && k < 4; ++k)
    (void)layout_of_library(*library, library->cells[k].name, kLimit);
  return 0;
}
