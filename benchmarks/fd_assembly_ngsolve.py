"""Peer figure for fd_assembly_bench: NGSolve assembling the same two forms.

Meshes the unit cube with gmsh exactly as fd_assembly_bench does (mesh size from
QUELLON_BENCH_H, default 0.0158), reads it into NGSolve and times the assembly of
curl u . mu^-1 curl v + u . eps v on H(curl) of order 1 (Whitney, ours at order 1)
and of order 2 (first kind, 20 functions per tetrahedron, ours at order 2), with 1 and
8 threads. NGSolve's figure includes its global sparse matrix; ours stops at the
element triplets. Prints one line per case: element matrices per second (median of
three runs).

Needs `pip install ngsolve` (not installed by the project's set-up).
"""
import os
import statistics
import sys
import tempfile
import time

import gmsh
import ngsolve as ngs
from netgen.read_gmsh import ReadGmsh


def mesh_file(h, path):
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 0)
    gmsh.option.setNumber("Mesh.Algorithm3D", 10)
    gmsh.model.add("cube")
    gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
    gmsh.model.occ.synchronize()
    gmsh.model.addPhysicalGroup(3, [1], 1)
    gmsh.model.setPhysicalName(3, 1, "cube")
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.model.mesh.generate(3)
    gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
    gmsh.write(path)
    gmsh.finalize()


def main():
    h = float(os.environ.get("QUELLON_BENCH_H", "0.0158"))
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "cube.msh")
        mesh_file(h, path)
        mesh = ngs.Mesh(ReadGmsh(path))
    n_tets = mesh.ne
    eps = ngs.CoefficientFunction((4.0 - 0.01j, 0.1, 0, 0.1, 4.2 - 0.01j, 0, 0, 0, 3.9 - 0.02j), dims=(3, 3))
    print(f"mesh: {n_tets} tets", file=sys.stderr)
    for ours, kwargs in ((1, dict(order=0)), (2, dict(order=2, type1=True))):
        fes = ngs.HCurl(mesh, complex=True, **kwargs)
        u, v = fes.TnT()
        per_tet = len(fes.GetDofNrs(ngs.ElementId(ngs.VOL, 0)))
        for threads in (1, 8):
            ngs.SetNumThreads(threads)
            times = []
            for _ in range(3):
                a = ngs.BilinearForm(fes)
                a += (ngs.curl(u) * ngs.curl(v) + (eps * u) * v) * ngs.dx
                with ngs.TaskManager() if threads > 1 else _Nothing():
                    t0 = time.perf_counter()
                    a.Assemble()
                    times.append(time.perf_counter() - t0)
            t = statistics.median(times)
            print(f"ngsolve order {ours} ({per_tet} functions per tet), {threads} threads: "
                  f"{t * 1e3:.0f} ms, {n_tets / t / 1e3:.1f}k element matrices/s")


class _Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


if __name__ == "__main__":
    main()
