// A plain main for the fuzz entry points: runs LLVMFuzzerTestOneInput once on each file
// named on the command line. The build compiles the GDSII entry with it (gds_fuzz_replay),
// so the entry keeps up with the code it calls, and a crash input that tools/fuzz_gds.sh
// left can be replayed under a debugger without clang's fuzzing runtime.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot be read\n", argv[i]);
      return 1;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    std::fprintf(stderr, "%s: %zu bytes, done\n", argv[i], bytes.size());
  }
  return 0;
}
