"""The finish stage (snap, repair passes, resnap, relax) on real models, tree beside tree:
seconds, processor seconds and the mesh's bits.

    python3 benchmarks/finish_models.py [--cases microstrip,patch:8.2e-3,...] [--threads 1,8]
                                        [--runs 3] [--root TREE ...]

Cases: `microstrip` (the strip of tests/test_rfic_microstrip.py: 10 µm x 0.5 µm x 1 mm over
5 µm of er 4.2, conductor size 6 µm; about 78k tetrahedra, half of them below 25 degrees
before the repair) and NAME:SIZE for a model of tests/rf_models.py at that size (times its
size_match). Each run is its own process with QUELLON_NUM_THREADS set and TESSARK_LOG=info;
it reports the seconds of Geometry.mesh(), the process's processor seconds (steadier on a
loaded machine), the "finish.repair" and "finish.resnap" timers summed over the blocks, the
tetrahedra, the smallest dihedral angle, the share below 10 degrees and a SHA-1 of the
mesh's nodes and tetrahedra. Runs of the trees given by --root (default: this one)
alternate, so a before/after comparison sees the same load; per tree, case and thread
count the medians and the distinct hashes are printed.

Figures (8-vCPU Intel shared with other jobs, load average 35 to 40 during the runs, so
the seconds are inflated and noisy): the repair engine before and after it stopped taking
the arc cosine of refused candidates, sorting through a buffer, taking one square root per
corner for the shortest edge and gathering edge rings twice. Meshes bit-identical before
and after in every case (same hash).

    case            thr runs | before: mesh s  repair+resnap s | after: mesh s  repair+resnap s
    microstrip        1    3 |          67.41            63.01 |         49.03            44.59
    microstrip        8    1 |          80.54            71.53 |         55.08            50.32
    patch:8.2e-3      8    1 |           2.09             0.18 |          2.02             0.15
    wr90:1.34e-3      8    1 |           0.99             0.07 |          1.13             0.06
    spiral:13.8e-6    8    1 |           2.66             0.48 |          2.49             0.39
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

CHILD = r"""
import hashlib, os, pathlib, resource, sys, tempfile, time
root, case = sys.argv[1], sys.argv[2]
sys.path[:0] = [root, os.path.join(root, "tests")]
os.environ["QUELLON_TESTING"] = "1"
import numpy as np
import rf_models
if case == "microstrip":
    import test_rfic_microstrip as ms
    from quellon._native import MeshSpec
    um = 1e-6
    geometry, _ = ms.microstrip(pathlib.Path(tempfile.mkdtemp()), gnd_half=40 * um, air=40 * um, top=80 * um,
                                mesh=MeshSpec(conductor=6 * um, port=3 * um, global_h=60 * um))
else:
    name, size = case.split(":")
    model = rf_models.MODELS[name]
    geometry = model.build_ours(float(size) * model.size_match).geometry
cpu0 = time.process_time()
start = time.perf_counter()
mesh, _ = geometry.mesh()
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu0
nodes, _, _, tets, _ = mesh.viewer()
points = np.asarray(nodes, dtype=float).reshape(-1, 3)
tets = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
angles = rf_models.min_dihedral_deg(points, tets)
digest = hashlib.sha1(points.tobytes() + tets.tobytes()).hexdigest()[:16]
print("RESULT", seconds, cpu, len(tets), float(angles.min()), 100.0 * float((angles < 10).mean()), digest)
"""

TIMER = re.compile(r"INFO (finish\.repair|finish\.resnap)\] ([0-9.]+)s")


def run(root, case, threads):
    env = dict(os.environ, QUELLON_NUM_THREADS=str(threads), TESSARK_LOG="info", OMP_WAIT_POLICY="PASSIVE")
    done = subprocess.run([sys.executable, "-c", CHILD, root, case], env=env, capture_output=True, text=True)
    result = [line for line in done.stdout.splitlines() if line.startswith("RESULT")]
    if done.returncode != 0 or not result:
        raise SystemExit(f"{root} {case}: {(done.stderr.strip().splitlines() or ['?'])[-1]}")
    _, seconds, cpu, tets, worst, slivers, digest = result[-1].split()
    repair = sum(float(m.group(2)) for m in TIMER.finditer(done.stderr))
    return dict(seconds=float(seconds), cpu=float(cpu), repair=repair, tets=int(tets), min=float(worst),
                slivers=float(slivers), hash=digest)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="microstrip,patch:8.2e-3,wr90:1.34e-3,spiral:13.8e-6")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--root", nargs="+", default=[ROOT])
    args = parser.parse_args()
    print(f"{'tree':24s} {'case':18s} {'thr':>3s} {'mesh s':>8s} {'cpu s':>8s} {'repair s':>9s} "
          f"{'tets':>9s} {'min':>7s} {'sliv%':>7s}  hashes")
    for case in args.cases.split(","):
        for threads in [int(t) for t in args.threads.split(",")]:
            runs = {root: [] for root in args.root}
            for _ in range(args.runs):
                for root in args.root:
                    runs[root].append(run(root, case, threads))
            for root, rs in runs.items():
                med = {k: statistics.median(r[k] for r in rs) for k in ("seconds", "cpu", "repair")}
                last = rs[-1]
                hashes = ",".join(sorted({r["hash"] for r in rs}))
                print(f"{os.path.basename(root.rstrip('/')):24s} {case:18s} {threads:3d} {med['seconds']:8.2f} "
                      f"{med['cpu']:8.2f} {med['repair']:9.2f} {last['tets']:9d} {last['min']:7.3f} "
                      f"{last['slivers']:7.3f}  {hashes}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
