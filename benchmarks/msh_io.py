"""MSH read/write throughput: ours beside gmsh's own reader on the same file.

Makes a gmsh mesh of about 1 million tets (cached in $TMPDIR), times gmsh.open on it,
then runs the C++ program msh_io_bench (build it with -DQUELLON_BUILD_BENCHMARKS=ON;
pass its path as the first argument, default build-bench/benchmarks/msh_io_bench).
"""
import os
import subprocess
import sys
import tempfile
import time

import gmsh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "geom", "tests"))
from gmsh_reference import two_box_model  # noqa: E402

bench = sys.argv[1] if len(sys.argv) > 1 else "build-bench/benchmarks/msh_io_bench"
path = os.path.join(tempfile.gettempdir(), "quellon_bench_1m.msh")

gmsh.initialize()
gmsh.option.setNumber("General.Terminal", 0)
if not os.path.exists(path):
    two_box_model("bench", 0.0155)
    gmsh.option.setNumber("General.NumThreads", os.cpu_count() or 1)
    gmsh.model.mesh.generate(3)
    gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
    gmsh.write(path)
    gmsh.clear()

mb = os.path.getsize(path) / 1e6
t0 = time.perf_counter()
gmsh.open(path)
dt = time.perf_counter() - t0
types, tags, _ = gmsh.model.mesh.getElements(3)
n = sum(len(t) for t in tags)
gmsh.finalize()
print(f"gmsh open          {n} tets  {mb:.1f} MB  {dt:.3f} s  {mb / dt:.1f} MB/s")
sys.stdout.flush()
subprocess.run([bench, path], check=True)
