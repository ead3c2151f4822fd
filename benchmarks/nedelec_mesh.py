"""An unstructured gmsh tetrahedral mesh for the sparse-solver benchmarks.

Meshes a shielded-via model (an air box around a dielectric slab crossed by a
cylindrical via, the via cut out), caches it in $TMPDIR, and runs the C++ benchmark
programs given as arguments with QUELLON_BENCH_MSH set to its path; the programs add
the Nedelec edge pattern of that mesh to their models. Extra arguments after "--"
go to each program.

    python3 benchmarks/nedelec_mesh.py build-bench/benchmarks/ordering_bench -- --benchmark_filter=Nd
"""
import os
import subprocess
import sys
import tempfile

import gmsh

SIZE = float(os.environ.get("QUELLON_BENCH_MESH_SIZE", "0.03"))


def via_model(max_size):
    gmsh.model.add("via")
    air = gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
    slab = gmsh.model.occ.addBox(0, 0, 0.4, 1, 1, 0.2)
    via = gmsh.model.occ.addCylinder(0.5, 0.5, 0.3, 0, 0, 0.4, 0.08)
    gmsh.model.occ.cut([(3, air), (3, slab)], [(3, via)])
    gmsh.model.occ.removeAllDuplicates()
    gmsh.model.occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMax", max_size)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 12)


def mesh_path():
    path = os.path.join(tempfile.gettempdir(), f"quellon_bench_via_{SIZE}.msh")
    if os.path.exists(path):
        return path
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    via_model(SIZE)
    gmsh.option.setNumber("General.NumThreads", os.cpu_count() or 1)
    gmsh.model.mesh.generate(3)
    gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
    partial = path[:-4] + ".part.msh"
    gmsh.write(partial)
    gmsh.finalize()
    os.replace(partial, path)
    return path


if __name__ == "__main__":
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[: args.index("--")]
    env = dict(os.environ, QUELLON_BENCH_MSH=mesh_path())
    print(f"mesh {env['QUELLON_BENCH_MSH']}", flush=True)
    for program in args:
        subprocess.run([program, *extra], check=True, env=env)
