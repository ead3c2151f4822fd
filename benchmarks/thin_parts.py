"""Thin regions and thin parts: what the local thickness costs, and how the memory
estimate meets thin meshes.

    python benchmarks/thin_parts.py [--runs 3] [--cost] [--thin]

--cost: the mesh call's stage "mesher.thickness" (the local thickness at every triangle
of the model's complex, the facet index it needs included) beside "mesh.total", medians
of --runs runs, on the three RF models of tests/rf_models.py at the sizes of
benchmarks/mesh_rf_models.py and on an imported STL sphere of 358 800 facets at maxh 0.1.

--thin: thin models, each in a child under a 1 GB address-space limit (ulimit -v):
a 1 x 1 x 1e-5 plate at maxh 0.2, a 1e-4 film between two 0.3 blocks, a 0.1 mm fin fused
on a 10 cm block at maxh 1 cm; whether the mesh call refuses (and how fast) or meshes,
the least counts of its refusal text, and the tetrahedra, smallest angle and peak
resident memory of what meshes. Each model refused for memory is then meshed at the
cells_across its refusal names, under the same limit (a refusal of that mesh is printed).

With neither flag both run. Threads: QUELLON_NUM_THREADS as set (else every CPU).

Figures (2 threads, 8-vCPU machine shared with other jobs, load 8 to 15):
    thickness stage: 0.3 to 1.3 ms on the RF models (0.01 to 0.4 % of mesh.total), 0.35
    to 0.42 s of 4.3 to 4.5 s on the STL sphere, whose mesh.total stays as before
    within the machine's noise. The RF models' meshes are the same as before, tetrahedron
    for tetrahedron; mesh() seconds, medians of 5 before/after: patch 8.2 mm 0.47/0.51,
    4.8 mm 1.83/1.72, 2.8 mm 6.64/6.27; wr90 1.34 mm 0.45/0.41, 0.79 mm 1.26/1.34,
    0.46 mm 4.92/4.60; spiral 13.8 um 0.80/0.92, 8.1 um 3.31/3.16, 4.7 um 8.42/8.18.
    plate 1e-5: refused in 0.003 s (at least 6.7e7 tetrahedra, 36 GB; before, it ran
    352 s into MemoryError); at the named cells_across=0.0047 under the same limit it is
    refused after 279 s (load 24): its layer one element across holds tetrahedra 5.2e-7
    high, below 1e-6 of the model's size (the plate is 7e-6 of it). film 1e-4: refused
    in 0.003 s (2.9e6 tetrahedra, 1.27 GB; meshed without a limit it has 3.08e6
    tetrahedra at a peak of 1.42 GB in 260 s), and meshed at the named cells_across=0.026
    under the same limit: 1.91e6 tetrahedra, 788 MB peak, 172 s. fin: 7930 tetrahedra,
    smallest angle 2.83 deg (before: 0.57 deg).
"""
import argparse
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

COST = r"""
import json, os, sys
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
from quellon import _native
if sys.argv[2] == "stl":
    g = _native.Geometry(maxh=0.1)
    g.add_import(sys.argv[3])
else:
    import rf_models
    g = rf_models.MODELS[sys.argv[2]].build_ours(float(sys.argv[3])).geometry
mesh, stats, info = _native._testing.mesh_route(g, False)
t = info["timings"]
print(json.dumps(dict(tets=stats.n_tets, thickness=t.get("mesher.thickness", 0.0), total=t["mesh.total"])))
"""

THIN = r"""
import re, resource, sys, time, warnings
sys.path.insert(0, sys.argv[1])
from quellon import Geometry
def build():
    if sys.argv[2] == "plate":
        g = Geometry(maxh=0.2)
        g.add_box((1.0, 1.0, 1e-5))
    elif sys.argv[2] == "film":
        g = Geometry()
        g.add_box((1.0, 1.0, 0.3))
        g.add_box((1.0, 1.0, 1e-4), (0.0, 0.0, 0.3))
        g.add_box((1.0, 1.0, 0.3), (0.0, 0.0, 0.3 + 1e-4))
    else:
        g = Geometry(maxh=0.01)
        g.fuse([g.add_box((0.1, 0.1, 0.1)), g.add_box((1e-4, 0.05, 0.02), (0.05, 0.025, 0.1))])
    return g
def mesh(**call):
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            _, s = build().mesh(**call)
        except (MemoryError, RuntimeError) as e:
            return time.perf_counter() - start, f"{type(e).__name__}: {e}"
    return time.perf_counter() - start, s
seconds, got = mesh()
if isinstance(got, str) and got.startswith("MemoryError"):
    least = re.search(r"at least (\S+) tetrahedra", got).group(1)
    print(f"refused in {seconds:.3f} s (at least {least} tetrahedra)", flush=True)
    across = re.search(r"cells_across=(\S+) ", got)
    if not across:
        sys.exit()
    seconds, got = mesh(cells_across=float(across.group(1)))
    print(f"  at cells_across={across.group(1)}:", end=" ")
if isinstance(got, str):
    print(f"refused in {seconds:.3f} s: {got}")
else:
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3
    print(f"meshed in {seconds:.1f} s: {got.n_tets} tetrahedra, smallest {got.quality_min:.2f} deg, "
          f"peak {peak:.0f} MB")
"""


def sphere_stl(path, n=300):
    """A latitude-longitude unit sphere of n x 2n cells as binary STL (2 n (2 n - 2) facets)."""
    import numpy as np
    theta = np.linspace(0, np.pi, n + 1)
    phi = np.linspace(0, 2 * np.pi, 2 * n, endpoint=False)
    p = np.stack([np.outer(np.sin(theta), np.cos(phi)), np.outer(np.sin(theta), np.sin(phi)),
                  np.outer(np.cos(theta), np.ones_like(phi))], -1)
    p[0], p[n] = (0, 0, 1), (0, 0, -1)
    facets = []
    for i in range(n):
        for j in range(2 * n):
            k = (j + 1) % (2 * n)
            a, b, c, d = p[i, j], p[i + 1, j], p[i + 1, k], p[i, k]
            if i > 0:
                facets.append((a, b, d))
            if i < n - 1:
                facets.append((b, c, d))
    with open(path, "wb") as f:
        f.write(b"\0" * 80 + struct.pack("<I", len(facets)))
        for t in facets:
            f.write(struct.pack("<12fH", 0, 0, 0, *t[0], *t[1], *t[2], 0))


def cost(runs):
    env = dict(os.environ, QUELLON_TESTING="1")
    with tempfile.TemporaryDirectory() as folder:
        stl = os.path.join(folder, "sphere.stl")
        sphere_stl(stl)
        cases = [("patch", "8.2e-3"), ("patch", "4.8e-3"), ("wr90", "1.34e-3"), ("wr90", "0.79e-3"),
                 ("spiral", "13.8e-6"), ("spiral", "8.1e-6"), ("stl", stl)]
        for name, arg in cases:
            rows = []
            for _ in range(runs):
                out = subprocess.run([sys.executable, "-c", COST, ROOT, name, arg], env=env, capture_output=True,
                                     text=True, check=True)
                rows.append(json.loads(out.stdout.strip().splitlines()[-1]))
            thickness = statistics.median(r["thickness"] for r in rows)
            total = statistics.median(r["total"] for r in rows)
            label = "stl sphere" if name == "stl" else f"{name} {arg}"
            print(f"{label:16s} {rows[0]['tets']:8d} tets  thickness {thickness * 1e3:8.1f} ms  "
                  f"mesh.total {total:7.2f} s  ({100 * thickness / total:.2f} %)", flush=True)


def thin():
    for model in ("plate", "film", "fin"):
        command = f"ulimit -v {1024 * 1024} && exec \"$0\" -c \"$1\" \"${{@:2}}\""
        out = subprocess.run(["bash", "-c", command, sys.executable, THIN, ROOT, model], capture_output=True,
                             text=True)
        print(f"{model}: " + (out.stdout.strip() or out.stderr.strip().splitlines()[-1]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cost", action="store_true")
    parser.add_argument("--thin", action="store_true")
    args = parser.parse_args()
    both = not (args.cost or args.thin)
    if args.cost or both:
        cost(args.runs)
    if args.thin or both:
        thin()


if __name__ == "__main__":
    main()
