// Reads and writes an MSH file with our reader and writer and prints MB/s.
// Usage: msh_io_bench FILE.msh (benchmarks/msh_io.py makes the file and adds gmsh's
// own read time beside ours).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file_writer.hpp"
#include "geom/geom.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.msh\n", argv[0]);
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const std::string path = argv[1];
  const double in_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  auto t0 = clock::now();
  {
    // The parse alone, to see how the read splits between text and mesh build.
    auto file = quellon::msh::read_msh_file(path);
    double parse_s = std::chrono::duration<double>(clock::now() - t0).count();
    if (!file) return 1;
    std::printf("quellon parse only %zu elements  %.3f s  %.1f MB/s\n", file->elements.size(), parse_s,
                in_mb / parse_s);
  }
  t0 = clock::now();
  auto mesh = quellon::msh::read_msh(path);
  double read_s = std::chrono::duration<double>(clock::now() - t0).count();
  if (!mesh) {
    std::fprintf(stderr, "%s\n", mesh.error().message.c_str());
    return 1;
  }
  std::printf("quellon read_msh   %zu tets  %.1f MB  %.3f s  %.1f MB/s\n", mesh->tets.size(), in_mb,
              read_s, in_mb / read_s);

  const std::string out = path + ".quellon-out.msh";
  t0 = clock::now();
  auto w = quellon::FileWriter::create(out);
  if (!w) return 1;
  std::vector<quellon::msh::VolumeGroup> groups;
  for (const auto& r : mesh->volume_regions) groups.push_back({r.name.value_or(""), {std::int32_t(r.tag)}});
  auto names = quellon::msh::write_msh(*mesh, groups, {}, {}, *w);
  if (!names || !w->flush()) return 1;
  double write_s = std::chrono::duration<double>(clock::now() - t0).count();
  const double out_mb = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
  std::printf("quellon write_msh  %zu tets  %.1f MB  %.3f s  %.1f MB/s\n", mesh->tets.size(), out_mb,
              write_s, out_mb / write_s);
  std::filesystem::remove(out);
  return 0;
}
