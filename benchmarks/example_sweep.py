"""The README example's sweep, run after run: time, path and bits.

    python3 benchmarks/example_sweep.py [--threads 1 2 8] [--repeat 5] [--root TREE ...]

Each run is its own process that runs the steps of examples/wr90.py (a gmsh WR-90 guide,
9 frequencies from 8 to 12 GHz, order 2) with QUELLON_NUM_THREADS set, and reports the
sweep's `solve_time_s` and processor time (steadier on a loaded machine), the path of every frequency from the sweep's report lines ("kestrix LDLT"
or "cocg N it on the last factor") and a SHA-256 of the S-parameter bytes. Runs of the
trees given by --root (default: this one) alternate, so a before/after comparison sees the
same machine load; per tree and thread count the median, the runs, the distinct paths and
the distinct S-parameter hashes are printed.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

CHILD = r"""
import hashlib, json, os, sys, time
root, out = sys.argv[1], sys.argv[2]
sys.path[:0] = [root, root + "/examples"]
import numpy as np
import wr90
from quellon import Geometry, Simulation
from quellon.materials import Air
msh = os.path.join(out, "wr90.msh")
wr90.write_wr90_msh(msh, h=wr90.H)
g = Geometry()
g.load_msh(msh)
g.set_material(["air"], Air())
g.add_pec(["walls"])
for port in ("port1", "port2"):
    g.add_rect_port([port], width=wr90.A, height=wr90.B, mode=(1, 0), er=1.0, power=1.0)
mesh, _ = g.mesh()
sim = Simulation(mesh, g.model(), wr90.FREQUENCIES, order=2)
cpu = time.process_time()
result = sim.run_sweep()
cpu = time.process_time() - cpu
s = np.ascontiguousarray(result.sparams)
print(json.dumps({"solve_s": result.solve_time_s, "cpu_s": cpu, "sha": hashlib.sha256(s.tobytes()).hexdigest()[:16]}))
"""

LINE = re.compile(r"^  f=\s*\S+ Hz \[\s*\d+/\s*\d+\]\s+[\d.]+ms  (.+) \(assembly \d+ms\)$")


def run(root, threads, out_dir):
    env = dict(os.environ, QUELLON_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    p = subprocess.run([sys.executable, "-c", CHILD, root, out_dir], env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{root}: example failed:\n{p.stderr[-3000:]}")
    r = json.loads(p.stdout.strip().splitlines()[-1])
    path = []
    for line in p.stderr.splitlines():
        m = LINE.match(line)
        if m:
            label = m.group(1)
            path.append("D" if label.startswith("kestrix") else "C" + label.split()[1])
    r["path"] = " ".join(path)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 8])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--root", nargs="+", default=[ROOT], help="source trees with a built module")
    args = ap.parse_args()
    print(f"load: {os.getloadavg()}")
    print("path: D = factored (kestrix LDLT), Cn = COCG with n iterations on the last factor")
    with tempfile.TemporaryDirectory() as tmp:
        runs = {(root, t): [] for root in args.root for t in args.threads}
        for _ in range(args.repeat):
            for t in args.threads:
                for root in args.root:
                    runs[(root, t)].append(run(root, t, tmp))
        for root in args.root:
            hashes = set()
            for t in args.threads:
                rs = runs[(root, t)]
                hashes |= {r["sha"] for r in rs}
                print(f"{root} threads={t}: sweep median {statistics.median(r['solve_s'] for r in rs) * 1e3:.0f} ms "
                      f"(runs {[round(r['solve_s'] * 1e3) for r in rs]}), processor time median "
                      f"{statistics.median(r['cpu_s'] for r in rs) * 1e3:.0f} ms")
                for path in sorted({r["path"] for r in rs}):
                    print(f"    path {path}: {sum(r['path'] == path for r in rs)} runs")
                print(f"    S hashes: {sorted({r['sha'] for r in rs})}")
            print(f"{root}: {len(hashes)} distinct S-parameter hash(es) over all runs")
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
