"""MSH reading and the solver-mesh build on gmsh-made unstructured meshes, beside gmsh.

Makes two gmsh meshes of the unit box split into two volumes, about 1.2 million and
6 million tetrahedra, with gmsh's default 3-D Delaunay (its tetrahedra come in no
spatial order, as in any gmsh file), and caches them in $TMPDIR (the 6M mesh takes
gmsh several minutes once). Then, for each mesh and for 8 and 1 threads, it times in
separate processes, interleaved, RUNS times each:
  - gmsh.open on the file (General.NumThreads set to the same count), with the
    process's peak resident memory;
  - our read_msh (benchmarks/msh_io_bench FILE THREADS read), with its peak memory;
and prints the medians side by side with the 1-minute load average (the machine may be
shared), then our write throughput, then the solver-mesh
build (benchmarks/tet_mesh_bench) on the cube and on both meshes.

Usage: python3 benchmarks/msh_io.py [BENCH_DIR] [RUNS]
  BENCH_DIR  build directory of the benchmarks (default build-bench/benchmarks; build
             with -DQUELLON_BUILD_BENCHMARKS=ON)
  RUNS       runs per figure (default 5)
"""
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
bench_dir = sys.argv[1] if len(sys.argv) > 1 else "build-bench/benchmarks"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5

MESHES = [("1.2M", 0.0155), ("6M", 0.00906)]

MAKE = r"""
import sys
import gmsh
sys.path.insert(0, {tests!r})
from gmsh_reference import two_box_model
gmsh.initialize(interruptible=False)
gmsh.option.setNumber("General.Terminal", 0)
two_box_model("bench", {size})
gmsh.model.mesh.generate(3)
gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
gmsh.write({path!r})
gmsh.finalize()
"""

OPEN = r"""
import resource, sys, time
import gmsh
gmsh.initialize(interruptible=False)
gmsh.option.setNumber("General.Terminal", 0)
gmsh.option.setNumber("General.NumThreads", {threads})
t0 = time.perf_counter()
gmsh.open({path!r})
dt = time.perf_counter() - t0
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""


def mesh_file(name, size):
    path = os.path.join(tempfile.gettempdir(), f"quellon_bench_{name}.msh")
    if not os.path.exists(path):
        print(f"making the {name} mesh with gmsh (cached in {path}) ...", flush=True)
        tmp = path + ".part.msh"
        script = MAKE.format(tests=os.path.join(HERE, "..", "geom", "tests"), size=size, path=tmp)
        subprocess.run([sys.executable, "-c", script], check=True)
        os.replace(tmp, path)
    return path


def gmsh_open(path, threads):
    out = subprocess.run([sys.executable, "-c", OPEN.format(path=path, threads=threads)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def ours(path, threads):
    out = subprocess.run([os.path.join(bench_dir, "msh_io_bench"), path, str(threads), "read"],
                         check=True, capture_output=True, text=True).stdout.split()
    # "quellon read_msh N tets M MB T threads S s R MB/s peak P MiB"
    return float(out[8]), float(out[13])


print(f"load average before: {os.getloadavg()[0]:.1f} (1 min), {runs} runs per figure, medians")
files = [(name, mesh_file(name, size)) for name, size in MESHES]
for name, path in files:
    mb = os.path.getsize(path) / 1e6
    for threads in (8, 1):
        g_t, g_m, q_t, q_m = [], [], [], []
        for _ in range(runs):
            t, m = gmsh_open(path, threads)
            g_t.append(t)
            g_m.append(m)
            t, m = ours(path, threads)
            q_t.append(t)
            q_m.append(m)
        gt, qt = statistics.median(g_t), statistics.median(q_t)
        print(f"{name:>4} mesh {mb:6.1f} MB  {threads} threads  "
              f"gmsh.open {gt:6.3f} s {mb / gt:6.1f} MB/s peak {statistics.median(g_m):5.0f} MiB | "
              f"read_msh {qt:6.3f} s {mb / qt:6.1f} MB/s peak {statistics.median(q_m):5.0f} MiB | "
              f"speed x{gt / qt:.2f} | load {os.getloadavg()[0]:.1f}", flush=True)
for name, path in files:
    out = subprocess.run([os.path.join(bench_dir, "msh_io_bench"), path], check=True,
                         capture_output=True, text=True).stdout
    print(f"{name:>4} mesh " + " | ".join(line.strip() for line in out.splitlines()), flush=True)
env = dict(os.environ, QUELLON_BENCH_MSH=":".join(path for _, path in files))
subprocess.run([os.path.join(bench_dir, "tet_mesh_bench"), f"--benchmark_repetitions={runs}",
                "--benchmark_report_aggregates_only=true"], check=True, env=env)
print(f"load average after: {os.getloadavg()[0]:.1f} (1 min)")
