"""A 51-point sweep over a 1 % band beside MUMPS.

A gmsh WR-90 section (22.86 x 10.16 mm, TE10 ports at both ends, order 2) is swept by
`Simulation.run_sweep` over 51 frequencies from 9.95 to 10.05 GHz; the stage times come
from the sweep's own report lines (set-up, the cached E,B assembly, each frequency with
its method: "kestrix LDLT" or "cocg N it on the last factor"). The peer solves the
same systems as a sweep without reuse would: the first two frequencies are dumped
(QUELLON_DUMP_DIR, QUELLON_DUMP_LIMIT=2), and `sweep_mumps_bench` (MUMPS, symmetric
complex, its default ordering, threaded OpenBLAS) analyses once, then factors and
solves all right-hand sides 51 times. Every run is its own process; ours and MUMPS
alternate, and medians of --repeat runs are printed. Without --mumps the peer is left
out; --root names source trees with a built module (default this one) whose sweeps
alternate, for a before/after comparison under the same machine load.

    python3 benchmarks/sweep_bench.py [--mumps build-bench/benchmarks/sweep_mumps_bench] \\
        [--h 1.9 0.88] [--length 100] [--threads 8] [--repeat 3] [--root TREE ...]

--h takes mesh sizes in mm (1.9 gives about 10^5 DOFs on a 100 mm section, 0.88 about
10^6). Meshes are cached in $TMPDIR.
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
import json, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[1] + "/examples")
from quellon import Geometry, Simulation
from quellon.materials import Air
from wr90_mesh import A, B
path, freqs = sys.argv[2], json.loads(sys.argv[3])
t0 = time.perf_counter()
g = Geometry()
g.load_msh(path)
g.set_material(["air"], Air())
g.add_pec(["walls"])
for port in ("port1", "port2"):
    g.add_rect_port([port], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
mesh, _ = g.mesh()
model = g.model()
t1 = time.perf_counter()
sim = Simulation(mesh, model, freqs)
t2 = time.perf_counter()
r = sim.run_sweep()
t3 = time.perf_counter()
print(json.dumps({"n_dofs": sim.n_dofs, "load_s": t1 - t0, "setup_s": t2 - t1, "sweep_s": t3 - t2,
                  "solve_time_s": r.solve_time_s, "s21": abs(r.sparams[len(freqs) // 2, 1, 0])}))
"""

LINE = re.compile(r"^  f=\s*\S+ Hz \[\s*\d+/\s*\d+\]\s+([\d.]+)ms  (.+) \(assembly (\d+)ms\)$")


def mesh_file(h_mm, length_mm):
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    from wr90_mesh import write_wr90_msh

    path = os.path.join(tempfile.gettempdir(), f"quellon-sweep-bench-wr90-h{h_mm}-l{length_mm}.msh")
    if not os.path.exists(path):
        write_wr90_msh(path, h=h_mm * 1e-3, length=length_mm * 1e-3, threads=os.cpu_count())
    return path


def run_ours(path, freqs, threads, dump_dir=None, root=ROOT):
    env = dict(os.environ, QUELLON_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    if dump_dir:
        env.update(QUELLON_DUMP_DIR=dump_dir, QUELLON_DUMP_TAG="bench", QUELLON_DUMP_LIMIT="2")
    p = subprocess.run([sys.executable, "-c", CHILD, root, path, json.dumps(freqs)], env=env,
                       capture_output=True, text=True)
    if dump_dir:
        return p
    if p.returncode != 0:
        sys.exit(f"sweep failed:\n{p.stderr[-3000:]}")
    out = json.loads(p.stdout.strip().splitlines()[-1])
    direct, cocg, iters, path = [], [], [], []
    for line in p.stderr.splitlines():
        m = LINE.match(line)
        if not m:
            if "Assembled E,B in" in line:
                out["assemble_ms"] = float(re.search(r"in ([\d.]+)ms", line).group(1))
            continue
        ms, label = float(m.group(1)), m.group(2)
        if label.startswith("cocg"):
            cocg.append(ms)
            iters.append(int(label.split()[1]))
            path.append("C" + label.split()[1])
        else:
            direct.append(ms)
            path.append("D")
    out.update(direct_ms=direct, cocg_ms=cocg, cocg_iters=iters, path=" ".join(path))
    return out


def run_mumps(exe, files, n_freq, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    p = subprocess.run([exe, str(n_freq), *files], env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"MUMPS failed:\n{p.stderr[-3000:]}")
    return {k: float(v) for k, v in re.findall(r"(\w+)=([-\d.e+]+)", p.stdout)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mumps", help="path of the sweep_mumps_bench program (the peer; left out when not given)")
    ap.add_argument("--h", type=float, nargs="+", default=[1.9], help="mesh sizes in mm")
    ap.add_argument("--length", type=float, default=100.0, help="guide length in mm")
    ap.add_argument("--points", type=int, default=51)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--root", nargs="+", default=[ROOT], help="source trees with a built module")
    args = ap.parse_args()
    freqs = [9.95e9 + 0.1e9 * k / (args.points - 1) for k in range(args.points)]
    print(f"load: {os.getloadavg()}")
    med = lambda xs: statistics.median(xs)  # noqa: E731
    for h in args.h:
        path = mesh_file(h, args.length)
        ours = {root: [] for root in args.root}
        peer = []
        with tempfile.TemporaryDirectory() as dump_dir:
            files = []
            if args.mumps:
                run_ours(path, freqs, args.threads, dump_dir)
                files = sorted(os.path.join(dump_dir, f) for f in os.listdir(dump_dir))
                if len(files) != 2:
                    sys.exit(f"expected 2 dumps, found {files}")
            for _ in range(args.repeat):
                for root in args.root:
                    ours[root].append(run_ours(path, freqs, args.threads, root=root))
                if args.mumps:
                    peer.append(run_mumps(args.mumps, files, args.points, args.threads))
        for root, runs in ours.items():
            o = runs[0]
            sweep_s = med([r["sweep_s"] for r in runs])
            print(f"h={h}mm n_dofs={o['n_dofs']} points={args.points} threads={args.threads} tree={root}")
            print(f"  ours: sweep {sweep_s:.2f}s (runs {[round(r['sweep_s'], 2) for r in runs]}), "
                  f"set-up {med([r['setup_s'] for r in runs]) * 1e3:.0f}ms, E,B assembly "
                  f"{med([r.get('assemble_ms', 0) for r in runs]):.0f}ms, "
                  f"{len(o['direct_ms'])} factorisations (median {med(o['direct_ms']):.0f}ms), "
                  f"{len(o['cocg_ms'])} COCG hits (median {med(o['cocg_ms']) if o['cocg_ms'] else 0:.0f}ms, "
                  f"iterations {min(o['cocg_iters'], default=0)}-{max(o['cocg_iters'], default=0)}), "
                  f"|S21| mid-band {o['s21']:.4f}")
            for p in sorted({r["path"] for r in runs}):
                print(f"    path {p}: {sum(r['path'] == p for r in runs)} runs")
            if peer:
                mumps_s = med([r["total_s"] for r in peer])
                print(f"  MUMPS: total {mumps_s:.2f}s (runs {[round(r['total_s'], 2) for r in peer]}), "
                      f"analysis {med([r['analyse_s'] for r in peer]):.2f}s, factor "
                      f"{med([r['factor_s'] for r in peer]) / args.points * 1e3:.0f}ms each, solve "
                      f"{med([r['solve_s'] for r in peer]):.2f}s, peak {peer[0]['peak_MB']:.0f} MB, "
                      f"residual {peer[0]['residual']:.1e}")
                print(f"  ratio MUMPS / ours: {mumps_s / sweep_s:.2f}")
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
