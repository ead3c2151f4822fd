"""Model to volume mesh on three RF models (tests/rf_models.py: a patch antenna, a
coax-to-WR-90 transition, a spiral inductor on SG13G2 heights), ours beside gmsh's
generate(3) with Delaunay and with HXT (both with gmsh's default optimiser,
Mesh.Optimize = 1) in the same run, at each thread count.

    python3 benchmarks/mesh_rf_models.py [--models patch,wr90,spiral] [--threads 1,8]
                                         [--runs 3] [--max-tets 1200000] [--cases NAME:SIZE,...]

Per case: gmsh's Delaunay mesh at the case's size sets the count; our size is then scaled
(untimed runs) until our count is within 10 % of it, and the timed runs mesh at that size.
Our seconds are those of Geometry.mesh() (the model's kernel build, surfaces, volume and
finish); gmsh's those of generate(3) (curves, surfaces, volume and optimiser) on its
OpenCASCADE model. Seconds are medians of --runs runs; each thread count runs in a child
process (our pool takes its size from QUELLON_NUM_THREADS at its first use). Columns:
tets, smallest dihedral angle (deg), share of tetrahedra below 10 deg (%).

To add a case, add a (model name, size) to CASES, or a model to rf_models.MODELS.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "tests")]

# (model, size in metres): gmsh's Delaunay counts here run from about 2e5 to 5e6 tetrahedra.
CASES = [
    ("patch", 8.2e-3), ("patch", 4.8e-3), ("patch", 2.8e-3),
    ("wr90", 1.34e-3), ("wr90", 0.79e-3), ("wr90", 0.46e-3),
    ("spiral", 13.8e-6), ("spiral", 8.1e-6), ("spiral", 4.7e-6),
]


def run_case(name, size, threads, runs):
    """Runs in the child: every figure of one case at one thread count, as a dict."""
    import rf_models

    model = rf_models.MODELS[name]
    out = {"model": name, "size": size, "threads": threads}
    for algorithm in ("delaunay", "hxt"):
        seconds, figures = [], None
        for _ in range(runs):
            figures, s = rf_models.mesh_gmsh(model, size, algorithm, threads)
            seconds.append(s)
        out[algorithm] = dict(seconds=statistics.median(seconds), tets=figures.tets,
                              min_dihedral=figures.min_dihedral, sliver_pct=100.0 * figures.sliver_share)
    target = out["delaunay"]["tets"]
    # Match the count, scaling every size by the cube root of the miss; the run at the
    # matched size is the first timed one.
    figures, first, _, ours_size = rf_models.mesh_ours_matched(model, size, target)
    seconds = [first]
    for _ in range(runs - 1):
        figures, s, _ = rf_models.mesh_ours(model, ours_size)
        seconds.append(s)
    out["ours"] = dict(seconds=statistics.median(seconds), tets=figures.tets, size=ours_size,
                       min_dihedral=figures.min_dihedral, sliver_pct=100.0 * figures.sliver_share)
    return out


def row(r):
    o, d, h = r["ours"], r["delaunay"], r["hxt"]
    cell = lambda f: f"{f['seconds']:8.2f} {f['tets']:9d} {f['min_dihedral']:6.2f} {f['sliver_pct']:7.3f}"
    return f"{r['model']:7s} {r['size'] * 1e3:8.4f} {r['threads']:3d} | {cell(o)} | {cell(d)} | {cell(h)}"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        name, size, threads, runs = sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        print(json.dumps(run_case(name, size, threads, runs)))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default="patch,wr90,spiral")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--max-tets", type=float, default=1.2e6,
                        help="skip a model's finer cases once gmsh's count passed this")
    parser.add_argument("--cases", default="", help="NAME:SIZE,... in place of the built-in cases")
    args = parser.parse_args()
    cases = [(c.split(":")[0], float(c.split(":")[1])) for c in args.cases.split(",")] if args.cases else CASES
    models = args.models.split(",")
    threads = [int(t) for t in args.threads.split(",")]
    cols = f"{'s':>8s} {'tets':>9s} {'min':>6s} {'sliv%':>7s}"
    print(f"{'':20s} | {'ours':33s} | {'gmsh Delaunay':33s} | {'gmsh HXT':33s}")
    print(f"{'model':7s} {'size mm':>8s} thr | {cols} | {cols} | {cols}")
    sys.stdout.flush()
    too_big = set()
    for name, size in cases:
        if name not in models or name in too_big:
            continue
        for t in threads:
            env = dict(os.environ, QUELLON_NUM_THREADS=str(t), OMP_WAIT_POLICY="PASSIVE")
            done = subprocess.run([sys.executable, __file__, "--child", name, repr(size), str(t), str(args.runs)],
                                  env=env, capture_output=True, text=True)
            if done.returncode != 0:
                tail = (done.stderr.strip().splitlines() or ["?"])[-1]
                print(f"{name:7s} {size * 1e3:8.4f} {t:3d} | failed: {tail}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            print(row(r))
            sys.stdout.flush()
            if r["delaunay"]["tets"] > args.max_tets:
                too_big.add(name)


if __name__ == "__main__":
    main()
