"""STEP import: our reader (parse, decode, tessellation to chord c) beside gmsh's import
and surface mesh and OpenCASCADE's reader and incremental mesher, on gmsh-made models.

Models (written once by gmsh's OpenCASCADE kernel, cached in $TMPDIR):
  - holes: a 200 x 200 x 5 plate with 400 holes of radius 2, their top rims filleted
    (radius 0.5);
  - lofts: 200 lofted solids through a circle, an ellipse and a circle.
Per model, alternating, RUNS times each (medians printed):
  - ours at 1 and 8 threads: quellon._native._testing.step_read, seconds by stage
    (parse, decode, tessellate) and triangles; c is the reader's chord tolerance;
  - gmsh (separate process, General.NumThreads 8): occ.importShapes, then
    mesh.generate(2) with Mesh.MeshSizeFromCurvature 12 and Mesh.MeshSizeMax
    sqrt(8 rho c) (the size whose chord strays c from the model's largest radius rho;
    the curvature rule sizes the tighter ones), seconds of each and triangles;
  - OpenCASCADE (cadquery-ocp, separate process; its interpreter from $OCP_PYTHON, else
    this one): STEPControl_Reader + BRepMesh_IncrementalMesh (deflection c, angular
    0.5, parallel), seconds of each and triangles; skipped when OCP is not importable.
gmsh meshes to element quality, we and BRepMesh tessellate to a chord: compare the
triangle counts beside the times. The 1-minute load average is printed (the machine
may be shared).

Usage: python3 benchmarks/step_import.py [RUNS]   (after bash tools/dev.sh build)
"""
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
os.environ["QUELLON_TESTING"] = "1"

import quellon._native as native  # noqa: E402

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3

WRITE = r"""
import math, sys, gmsh
name, path = sys.argv[1], sys.argv[2]
gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
gmsh.option.setNumber("General.Terminal", 0)
occ = gmsh.model.occ
if name == "holes":
    plate = occ.addBox(0, 0, 0, 200, 200, 5)
    holes = [(3, occ.addCylinder(5 + 10 * i, 5 + 10 * j, -1, 0, 0, 7, 2)) for i in range(20) for j in range(20)]
    occ.cut([(3, plate)], holes)
    occ.synchronize()
    rims = []
    for dim, tag in gmsh.model.getEntities(1):
        lo = gmsh.model.getBoundingBox(dim, tag)
        if abs(lo[2] - 5) < 1e-6 and abs(lo[5] - 5) < 1e-6 and lo[3] - lo[0] < 5:
            rims.append(tag)
    occ.fillet([gmsh.model.getEntities(3)[0][1]], rims, [0.5])
else:
    for k in range(200):
        x, y = 10 * (k % 20), 10 * (k // 20)
        wires = [occ.addCurveLoop([c]) for c in (occ.addCircle(x, y, 0, 3), occ.addEllipse(x, y, 4, 4, 2),
                                                   occ.addCircle(x + 1, y, 8, 2))]
        occ.addThruSections(wires, makeSolid=True, makeRuled=False)
occ.synchronize()
gmsh.write(path)
gmsh.finalize()
"""

GMSH = r"""
import json, sys, time, gmsh
path, size_max = sys.argv[1], float(sys.argv[2])
gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
gmsh.option.setNumber("General.Terminal", 0)
gmsh.option.setNumber("General.NumThreads", 8)
gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 12)
gmsh.option.setNumber("Mesh.MeshSizeMax", size_max)
t0 = time.perf_counter()
gmsh.model.occ.importShapes(path)
gmsh.model.occ.synchronize()
t1 = time.perf_counter()
gmsh.model.mesh.generate(2)
t2 = time.perf_counter()
types, tags, _ = gmsh.model.mesh.getElements(2)
print(json.dumps({"import": t1 - t0, "mesh": t2 - t1, "triangles": sum(len(t) for t in tags)}))
gmsh.finalize()
"""

OCC = r"""
import json, sys, time
from OCP.STEPControl import STEPControl_Reader
from OCP.BRepMesh import BRepMesh_IncrementalMesh
from OCP.TopExp import TopExp_Explorer
from OCP.TopAbs import TopAbs_FACE
from OCP.TopoDS import TopoDS
from OCP.BRep import BRep_Tool
from OCP.TopLoc import TopLoc_Location
path, chord = sys.argv[1], float(sys.argv[2])
t0 = time.perf_counter()
reader = STEPControl_Reader()
reader.ReadFile(path)
reader.TransferRoots()
shape = reader.OneShape()
t1 = time.perf_counter()
BRepMesh_IncrementalMesh(shape, chord, False, 0.5, True)
t2 = time.perf_counter()
triangles = 0
explorer = TopExp_Explorer(shape, TopAbs_FACE)
while explorer.More():
    mesh = BRep_Tool.Triangulation_s(TopoDS.Face_s(explorer.Current()), TopLoc_Location())
    triangles += mesh.NbTriangles() if mesh is not None else 0
    explorer.Next()
print(json.dumps({"read": t1 - t0, "mesh": t2 - t1, "triangles": triangles}))
"""

# The largest radius of each model: the holes, the lofts' larger ellipse axis.
RHO = {"holes": 2.0, "lofts": 4.0}


def model_path(name):
    path = os.path.join(tempfile.gettempdir(), f"quellon_step_import_{name}.step")
    if not os.path.exists(path):
        part = path[:-len(".step")] + ".part.step"  # gmsh picks the format by the extension
        subprocess.run([sys.executable, "-c", WRITE, name, part], check=True, stdout=subprocess.DEVNULL)
        os.replace(part, path)
    return path


def run_json(python, script, *args):
    out = subprocess.run([python, "-c", script, *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_of(results, key):
    return statistics.median(r[key] for r in results)


def main():
    ocp_python = os.environ.get("OCP_PYTHON", sys.executable)
    for name in ("holes", "lofts"):
        path = model_path(name)
        data = open(path, "rb").read()
        ours = {1: [], 8: []}
        peers = {"gmsh": [], "occ": []}
        chord = None
        for _ in range(runs):
            for threads in (1, 8):
                r = native._testing.step_read(data, threads)
                if isinstance(r, str):
                    sys.exit(f"{name}: {r}")
                chord = r["chord"]
                r["total"] = r["parse"] + r["decode"] + r["tessellate"]
                ours[threads].append(r)
            g = run_json(sys.executable, GMSH, path, math.sqrt(8 * RHO[name] * chord))
            if g:
                g["total"] = g["import"] + g["mesh"]
                peers["gmsh"].append(g)
            o = run_json(ocp_python, OCC, path, chord)
            if o:
                o["total"] = o["read"] + o["mesh"]
                peers["occ"].append(o)
        print(f"{name}: {len(data) / 1e6:.1f} MB, chord c = {chord:.4g}, {runs} runs, medians")
        for threads in (1, 8):
            rs = ours[threads]
            print(f"  ours {threads} thread{'s' if threads > 1 else ' '}: parse {median_of(rs, 'parse'):.3f} s, "
                  f"decode {median_of(rs, 'decode'):.3f} s, tessellate {median_of(rs, 'tessellate'):.3f} s, "
                  f"total {median_of(rs, 'total'):.3f} s, {rs[0]['triangles']} triangles")
        if peers["gmsh"]:
            gs = peers["gmsh"]
            print(f"  gmsh 8 threads: import {median_of(gs, 'import'):.3f} s, mesh(2) {median_of(gs, 'mesh'):.3f} s, "
                  f"total {median_of(gs, 'total'):.3f} s, {gs[0]['triangles']} triangles")
            print(f"  ours (8 threads) / gmsh: {median_of(ours[8], 'total') / median_of(gs, 'total'):.2f}")
        else:
            print("  gmsh: failed")
        if peers["occ"]:
            os_ = peers["occ"]
            print(f"  OpenCASCADE: read {median_of(os_, 'read'):.3f} s, BRepMesh {median_of(os_, 'mesh'):.3f} s, "
                  f"total {median_of(os_, 'total'):.3f} s, {os_[0]['triangles']} triangles")
        else:
            print("  OpenCASCADE: not available (set OCP_PYTHON to an interpreter with cadquery-ocp)")
    print(f"load average (1 min): {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
