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

    python3 benchmarks/mesh_rf_models.py --blocks [--models patch,spiral] [--threads 1,2,4,8]
                                         [--runs 3] [--stages] [--cases NAME:SIZE:GMSH_SIZE,...]
                                         [--root TREE ...] [--no-gmsh]

The block route: models large enough (some 2e6 tetrahedra) that the mesher plans blocks,
ours by the block route and by the whole route (the same pipeline on the uncut model,
its wall seconds, and its smallest dihedral angle the one to match; the first thread count
only), beside gmsh HXT at about as many tetrahedra (its own size), in the same run. Columns per thread
count: our wall seconds and CPU seconds of the mesh() call (medians), the speed-up over
the first thread count, tets, smallest dihedral angle, blocks (1: meshed whole), the
share of planning and cutting in the mesh call (%), and the serial share of the mesh
call as its per-stage timers give it: everything but the per-face surface jobs and the
per-region tetrahedralisation and refinement (the finish stage and the calls around the
mesher count as serial, though parts of them run in parallel), with the Amdahl bound on
the speed-up at 8 threads from the first thread count's run (--stages prints the stage
timers as well), and a hash of the mesh (nodes, triangles, tetrahedra and their tags):
the same at every thread count as long as the block plan is (the plan follows the
pool's thread count, QUELLON_NUM_THREADS). Seconds are wall-clock: on a loaded
machine compare CPU seconds and the serial share. --root runs our side from each tree
given (default: this one), tree after tree at each thread count, so a before/after
comparison sees the same load; --no-gmsh leaves gmsh out.

Figures, --blocks --models spiral --cases spiral:5e-6:5.45e-6 --threads 1,2,4,6 --runs 3
--root <tree at 3d2403b> --root <this tree>, cores 2-7 of the 8-vCPU Intel shared with
other jobs (load average 20 to 42: the wall seconds measure the load, the CPU seconds
less so). 1 109 656 tetrahedra in 16 blocks, 24.18 deg, the same hash (3af37046d8d8) at
every thread count and in both trees; gmsh HXT 1.11e6 tetrahedra, 10.9 to 12.2 deg.

    threads                      1      2      4      6
    before: wall s / CPU s   16.5/15.2  34.1/19.9  20.8/21.4  21.7/20.1
    after:  wall s / CPU s   41.1/15.0  24.4/22.0  23.4/20.1  19.5/18.3
    gmsh HXT wall s             6.4   20.4   11.6    9.4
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


# (model, our size, gmsh's size), metres: some 2e6 tetrahedra each, planned into blocks.
BLOCK_CASES = [("patch", 1.8e-3, 2.6e-3), ("spiral", 3.7e-6, 4.5e-6)]
# The stages that run as parallel jobs (per face, per region or block).
PARALLEL_STAGES = ("surface.faces", "surface.segment_check", "volume.cdt", "volume.refine")


def mesh_hash(mesh):
    """SHA-1 of what the mesh's viewer draws: nodes, triangles, tetrahedra and tags."""
    import hashlib

    import numpy as np
    h = hashlib.sha1()
    for a in mesh.viewer():
        h.update(np.ascontiguousarray(np.asarray(a)).tobytes())
    return h.hexdigest()[:12]


def mesh_route(model, size, whole):
    """One mesh() of the model by the block route (or the whole route): (seconds, CPU
    seconds, stats, the route's dict of plan, timings and metrics)."""
    import resource
    import time

    from quellon import _native
    built = model.build_ours(size)
    cpu = lambda: sum(resource.getrusage(resource.RUSAGE_SELF)[:2])
    c0, t0 = cpu(), time.perf_counter()
    mesh, stats, info = _native._testing.mesh_route(built.geometry, whole)
    seconds, cpu_seconds = time.perf_counter() - t0, cpu() - c0
    info["hash"] = mesh_hash(mesh)
    return seconds, cpu_seconds, stats, info


def run_block_case(name, size, gmsh_size, threads, runs, whole, gmsh=True):
    """Runs in the child: the block case at one thread count, as a dict."""
    import rf_models

    model = rf_models.MODELS[name]
    out = {"model": name, "size": size, "threads": threads}
    walls, cpus, info, stats = [], [], None, None
    for _ in range(runs):
        wall, cpu, stats, info = mesh_route(model, size, False)
        walls.append(wall)
        cpus.append(cpu)
    timings = info["timings"]
    parallel = sum(timings.get(k, 0.0) for k in PARALLEL_STAGES)
    out["ours"] = dict(seconds=statistics.median(walls), cpu=statistics.median(cpus), tets=stats.n_tets,
                       min_dihedral=stats.quality_min, blocks=int(info["metrics"].get("mesher.blocks", 1)),
                       plan_cut_pct=100.0 * timings.get("mesher.blocks", 0.0) / walls[-1],
                       serial_pct=100.0 * (walls[-1] - parallel) / walls[-1], hash=info["hash"],
                       stages={k: v for k, v in timings.items() if v >= 0.005})
    if whole:
        whole_walls = []
        for _ in range(runs):
            wall, _, stats, _ = mesh_route(model, size, True)
            whole_walls.append(wall)
        out["whole"] = dict(seconds=statistics.median(whole_walls), tets=stats.n_tets, min_dihedral=stats.quality_min)
    out["hxt"] = None
    if gmsh:
        seconds = []
        for _ in range(runs):
            figures, s = rf_models.mesh_gmsh(model, gmsh_size, "hxt", threads)
            seconds.append(s)
        out["hxt"] = dict(seconds=statistics.median(seconds), tets=figures.tets, min_dihedral=figures.min_dihedral)
    return out


def block_rows(cases, threads, runs, stages, roots=(None,), gmsh=True):
    print(f"{'':27s} | {'ours, block route':85s} | {'whole':25s} | {'gmsh HXT':26s}")
    print(f"{'tree':4s} {'model':7s} {'size mm':>9s} {'thr':>4s} | {'s':>8s} {'cpu s':>8s} {'speedup':>7s} {'tets':>9s} "
          f"{'min':>6s} {'blocks':>6s} {'plan%':>6s} {'serial%':>7s} {'amdahl8':>7s} {'hash':>12s} | {'s':>8s} {'tets':>9s} "
          f"{'min':>6s} | {'s':>8s} {'tets':>9s} {'min':>6s}")
    sys.stdout.flush()
    for name, size, gmsh_size in cases:
        first, whole = {}, {}
        for t in threads:
            for k, root in enumerate(roots):
                env = dict(os.environ, QUELLON_NUM_THREADS=str(t), OMP_WAIT_POLICY="PASSIVE", QUELLON_TESTING="1")
                with_gmsh = gmsh and k == 0
                args = [sys.executable, __file__, "--block-child", name, repr(size), repr(gmsh_size), str(t), str(runs),
                        "1" if k not in first else "0", "1" if with_gmsh else "0", root or ""]
                done = subprocess.run(args, env=env, capture_output=True, text=True)
                if done.returncode != 0:
                    tail = (done.stderr.strip().splitlines() or ["?"])[-1]
                    print(f"{k:4d} {name:7s} {size * 1e3:9.5f} {t:4d} | failed: {tail}")
                    continue
                r = json.loads(done.stdout.strip().splitlines()[-1])
                o, h = r["ours"], r["hxt"]
                if k not in first:
                    first[k], whole[k] = r, r["whole"]
                f = first[k]["ours"]["serial_pct"] / 100.0
                amdahl = 1.0 / (f + (1.0 - f) / 8.0)
                speedup = first[k]["ours"]["seconds"] / o["seconds"]
                hxt = f"{h['seconds']:8.2f} {h['tets']:9d} {h['min_dihedral']:6.2f}" if h else ""
                print(f"{k:4d} {name:7s} {size * 1e3:9.5f} {t:4d} | {o['seconds']:8.2f} {o['cpu']:8.2f} {speedup:7.2f} "
                      f"{o['tets']:9d} {o['min_dihedral']:6.2f} {o['blocks']:6d} {o['plan_cut_pct']:6.2f} "
                      f"{o['serial_pct']:7.1f} {amdahl:7.2f} {o['hash']:>12s} | {whole[k]['seconds']:8.2f} {whole[k]['tets']:9d} "
                      f"{whole[k]['min_dihedral']:6.2f} | {hxt}")
                if stages:
                    print("    stages (s): " + ", ".join(f"{k} {v:.2f}" for k, v in o["stages"].items()))
                sys.stdout.flush()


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
    if len(sys.argv) > 1 and sys.argv[1] == "--block-child":
        name, size, gmsh_size, threads, runs, whole, gmsh, root = sys.argv[2:10]
        if root:
            sys.path[:0] = [os.path.abspath(root), os.path.join(os.path.abspath(root), "tests")]
        print(json.dumps(run_block_case(name, float(size), float(gmsh_size), int(threads), int(runs), whole == "1",
                                        gmsh == "1")))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        name, size, threads, runs = sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        print(json.dumps(run_case(name, size, threads, runs)))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default=None, help="default patch,wr90,spiral (--blocks: patch,spiral)")
    parser.add_argument("--threads", default=None, help="default 1,8 (--blocks: 1,2,4,8)")
    parser.add_argument("--blocks", action="store_true", help="the block route's cases")
    parser.add_argument("--stages", action="store_true", help="--blocks: print the mesh call's stage timers too")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--max-tets", type=float, default=1.2e6,
                        help="skip a model's finer cases once gmsh's count passed this")
    parser.add_argument("--cases", default="", help="NAME:SIZE,... in place of the built-in cases")
    parser.add_argument("--root", action="append", default=None,
                        help="--blocks: a tree whose quellon runs our side (repeat to compare trees)")
    parser.add_argument("--no-gmsh", action="store_true", help="--blocks: leave gmsh out")
    args = parser.parse_args()
    if args.blocks:
        models = (args.models or "patch,spiral").split(",")
        threads = [int(t) for t in (args.threads or "1,2,4,8").split(",")]
        cases = ([(c.split(":")[0], float(c.split(":")[1]), float(c.split(":")[2])) for c in args.cases.split(",")]
                 if args.cases else BLOCK_CASES)
        block_rows([c for c in cases if c[0] in models], threads, args.runs, args.stages, args.root or [None],
                   not args.no_gmsh)
        return
    cases = [(c.split(":")[0], float(c.split(":")[1])) for c in args.cases.split(",")] if args.cases else CASES
    models = (args.models or "patch,wr90,spiral").split(",")
    threads = [int(t) for t in (args.threads or "1,8").split(",")]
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
