// Reads and writes an MSH file with our reader and writer; prints seconds, MB/s and
// the process's peak resident memory after the read.
// Usage: msh_io_bench FILE.msh [THREADS] [read|parse]
//   THREADS  size of the shared pool for the read (default: all CPUs)
//   read     stop after the read, so that the peak memory is the read's own
//   parse    only parse the text (no volume mesh), once
// benchmarks/msh_io.py makes the files and runs gmsh's own reader beside ours.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/file_writer.hpp"
#include "common/thread_pool.hpp"
#include "geom/geom.hpp"

namespace {

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s FILE.msh [THREADS] [read|parse]\n", argv[0]);
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const std::string path = argv[1];
  const std::size_t threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : quellon::pool::num_threads();
  const bool read_only = argc > 3 && std::string(argv[3]) == "read";
  const double in_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  if (argc > 3 && std::string(argv[3]) == "parse") {
    const auto t0 = clock::now();
    auto file = quellon::msh::read_msh_file(path);
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (!file) return 1;
    std::printf("quellon parse only %zu elements  %.3f s  %.1f MB/s  peak %.0f MiB\n", file->element_count(), s,
                in_mb / s, peak_rss_mib());
    return 0;
  }

  quellon::Result<tessark::VolumeMesh> mesh = quellon::fail(quellon::Error::runtime("not read"));
  double parse_s = 0, read_s = 0;
  std::size_t elements = 0;
  quellon::pool::run_with_threads(threads, [&] {
    if (!read_only) {
      // The parse alone, to see how the read splits between text and mesh build.
      auto t0 = clock::now();
      auto file = quellon::msh::read_msh_file(path);
      parse_s = std::chrono::duration<double>(clock::now() - t0).count();
      if (file) elements = file->element_count();
    }
    auto t0 = clock::now();
    mesh = quellon::msh::read_msh(path);
    read_s = std::chrono::duration<double>(clock::now() - t0).count();
  });
  if (!mesh) {
    std::fprintf(stderr, "%s\n", mesh.error().message.c_str());
    return 1;
  }
  if (!read_only)
    std::printf("quellon parse only %zu elements  %.3f s  %.1f MB/s\n", elements, parse_s, in_mb / parse_s);
  std::printf("quellon read_msh   %zu tets  %.1f MB  %zu threads  %.3f s  %.1f MB/s  peak %.0f MiB\n",
              mesh->tets.size(), in_mb, threads, read_s, in_mb / read_s, peak_rss_mib());
  if (read_only) return 0;

  const std::string out = path + ".quellon-out.msh";
  auto t0 = clock::now();
  auto w = quellon::FileWriter::create(out);
  if (!w) return 1;
  std::vector<quellon::msh::VolumeGroup> groups;
  for (const auto& r : mesh->volume_regions) groups.push_back({r.name.value_or(""), {std::int32_t(r.tag)}});
  auto names = quellon::msh::write_msh(*mesh, groups, {}, {}, *w);
  if (!names || !w->commit()) return 1;
  double write_s = std::chrono::duration<double>(clock::now() - t0).count();
  const double out_mb = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
  std::printf("quellon write_msh  %zu tets  %.1f MB  %.3f s  %.1f MB/s\n", mesh->tets.size(), out_mb,
              write_s, out_mb / write_s);
  std::filesystem::remove(out);
  return 0;
}
