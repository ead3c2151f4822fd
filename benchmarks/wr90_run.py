"""The whole WR-90 run by stage, from a mesh file to a Touchstone file, and the NGSolve peer.

    python benchmarks/wr90_run.py [--h MM] [--freqs N] [--threads N] [--repeat N]
                                  [--peer] [--peer-h MM ...] [--peer-maxh MM ...]

Stages (medians of --repeat runs; gmsh meshes the file once, cached in $TMPDIR; --h 0.7
gives about 160k tetrahedra and 1 million order-2 DOFs): `gmsh.open` of the file (the
peer's reader, beside ours), `load_msh`, placing Air, the walls and the TE10 ports,
`mesh()`, `model()`, `Simulation()` (the set-up at order 2), then `run_sweep()` over --freqs
frequencies from 8 to 12 GHz, split by its report lines into the cached assembly, the
per-frequency assembly, the factorisations with their solves, the COCG solves, the
S-parameter extraction and the rest, and `to_touchstone`. The whole run is everything from
`load_msh` to the written file; the line "outside factor and solves" is the share of the
whole run spent elsewhere.

With --peer, one frequency (10 GHz) as a whole run from nothing: for each --peer-h, gmsh
meshes the guide, and load_msh ... to_touchstone follow, with the S21 phase error against
-beta*L; then NGSolve (wr90_ngsolve.py, `pip install ngsolve`) meshes with netgen, assembles,
factors and solves the same guide for each --peer-maxh. The set-up and sweep report lines go
to the log file named at the end.
"""
import argparse
import os
import re
import statistics
import sys
import tempfile
import time

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--h", type=float, default=0.7, help="element size in mm of the staged run")
parser.add_argument("--freqs", type=int, default=11)
parser.add_argument("--threads", type=int, default=8)
parser.add_argument("--repeat", type=int, default=3)
parser.add_argument("--skip-stages", action="store_true", help="only the --peer comparison")
parser.add_argument("--peer", action="store_true", help="one-frequency whole runs beside NGSolve")
parser.add_argument("--peer-h", type=float, nargs="+", default=[6.0, 4.0, 3.0], help="our gmsh sizes, mm")
parser.add_argument("--peer-maxh", type=float, nargs="+", default=[6.0, 4.0, 3.0], help="netgen maxh, mm")
args = parser.parse_args()
os.environ["QUELLON_NUM_THREADS"] = str(args.threads)

import gmsh  # noqa: E402
import numpy as np  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, ".."), os.path.join(here, "..", "examples"), here]
from wr90 import beta, wrap_deg  # noqa: E402
from wr90_mesh import A, B, LENGTH, write_wr90_msh  # noqa: E402

from quellon import Geometry, Simulation  # noqa: E402
from quellon.materials import Air  # noqa: E402

LOG = os.path.join(tempfile.gettempdir(), "quellon_wr90_run.log")
FREQ_LINE = re.compile(r"f=\s*\S+ Hz \[\s*\d+/\s*\d+\]\s+([\d.]+)ms\s+(.*) \(assembly (\d+)ms\)")
CACHED_LINE = re.compile(r"Assembled E,B in ([\d.]+)ms")
EXTRACT_LINE = re.compile(r"S-parameters extracted in ([\d.]+)ms")


def logged(fn):
    """Runs fn with standard error appended to the log; returns (seconds, result, log text)."""
    sys.stderr.flush()
    start = os.path.getsize(LOG) if os.path.exists(LOG) else 0
    saved = os.dup(2)
    fd = os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    os.dup2(fd, 2)
    try:
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(fd)
    with open(LOG, encoding="utf-8", errors="replace") as f:
        f.seek(start)
        return dt, out, f.read()


def sweep_stages(text):
    """Seconds per stage of one sweep from its report lines."""
    s = {"cached assembly": 0.0, "assembly": 0.0, "factor+solve": 0.0, "COCG": 0.0, "extraction": 0.0}
    hits = 0
    for line in text.splitlines():
        if m := FREQ_LINE.search(line):
            total, label, asm = float(m[1]) / 1e3, m[2], float(m[3]) / 1e3
            s["assembly"] += asm
            if label.startswith("cocg"):
                s["COCG"] += total - asm
                hits += 1
            else:
                s["factor+solve"] += total - asm
        elif m := CACHED_LINE.search(line):
            s["cached assembly"] += float(m[1]) / 1e3
        elif m := EXTRACT_LINE.search(line):
            s["extraction"] += float(m[1]) / 1e3
    return s, hits


def whole_run(path, freqs, s2p):
    """load_msh to to_touchstone; returns (stage seconds, SweepResult, n_dofs, COCG hits)."""
    t = {}
    g = Geometry()
    t["load_msh"], _, _ = logged(lambda: g.load_msh(path))

    def place():
        g.set_material(["air"], Air())
        g.add_pec(["walls"])
        for port in ("port1", "port2"):
            g.add_rect_port([port], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)

    t["place"], _, _ = logged(place)
    t["mesh()"], (fem, _), _ = logged(g.mesh)
    t["model()"], model, _ = logged(g.model)
    t["Simulation()"], sim, _ = logged(lambda: Simulation(fem, model, freqs))
    t["run_sweep()"], result, text = logged(sim.run_sweep)
    t["to_touchstone"], _, _ = logged(lambda: result.to_touchstone(s2p))
    stages, hits = sweep_stages(text)
    t.update(stages)
    t["sweep rest"] = t["run_sweep()"] - sum(stages.values())
    return t, result, sim.n_dofs, hits


def med(xs):
    return statistics.median(xs)


def staged(h_mm):
    path = os.path.join(tempfile.gettempdir(), f"quellon_bench_wr90_h{h_mm:g}.msh")
    if not os.path.exists(path):
        write_wr90_msh(path, h=h_mm * 1e-3, threads=os.cpu_count() or 1)
    mb = os.path.getsize(path) / 1e6
    freqs = np.linspace(8e9, 12e9, args.freqs)
    s2p = os.path.join(tempfile.gettempdir(), "quellon_bench_wr90.s2p")

    opens = []
    for _ in range(args.repeat):
        gmsh.initialize(["-noenv"], interruptible=False)
        gmsh.option.setNumber("General.Terminal", 0)
        t0 = time.perf_counter()
        gmsh.open(path)
        opens.append(time.perf_counter() - t0)
        gmsh.finalize()

    runs = []
    for _ in range(args.repeat):
        t, result, n_dofs, hits = whole_run(path, freqs, s2p)
        runs.append(t)
    keys = ["load_msh", "place", "mesh()", "model()", "Simulation()", "run_sweep()", "to_touchstone"]
    whole = [sum(r[k] for k in keys) for r in runs]
    s = result.sparams
    err = np.abs(wrap_deg(np.degrees(np.angle(s[:, 1, 0]) + beta(freqs) * LENGTH)))
    print(f"WR-90, {mb:.1f} MB file, {n_dofs} DOFs at order 2, {len(freqs)} frequencies, "
          f"{args.threads} threads, COCG hits {hits}; max phase error {err.max():.4f} deg, "
          f"max |S11| {np.abs(s[:, 0, 0]).max():.4f}; load average {os.getloadavg()[0]:.1f}")
    print(f"  {'gmsh.open (peer)':<22} {med(opens):8.3f} s")
    rows = ["load_msh", "place", "mesh()", "model()", "Simulation()", "cached assembly", "assembly",
            "factor+solve", "COCG", "extraction", "sweep rest", "to_touchstone"]
    for k in rows:
        v = med([r[k] for r in runs])
        note = f"  ({v / med(opens):.2f} x gmsh.open)" if k == "load_msh" else ""
        print(f"  {k:<22} {v:8.3f} s  {100 * v / med(whole):5.1f} %{note}")
    outside = [w - r["factor+solve"] - r["COCG"] for w, r in zip(whole, runs)]
    print(f"  {'whole run':<22} {med(whole):8.3f} s  (min {min(whole):.3f}, max {max(whole):.3f})")
    print(f"  {'outside factor+solves':<22} {med(outside):8.3f} s  {100 * med(outside) / med(whole):5.1f} %")


def peer():
    s2p = os.path.join(tempfile.gettempdir(), "quellon_bench_wr90_peer.s2p")
    freq = 10e9
    for h in args.peer_h:
        times, errs = [], []
        for _ in range(args.repeat):
            path = os.path.join(tempfile.gettempdir(), f"quellon_bench_wr90_peer_h{h:g}.msh")
            t0 = time.perf_counter()
            write_wr90_msh(path, h=h * 1e-3, threads=args.threads)
            t_mesh = time.perf_counter() - t0
            t, result, n_dofs, _ = whole_run(path, [freq], s2p)
            rest = sum(t[k] for k in ["load_msh", "place", "mesh()", "model()", "Simulation()",
                                      "run_sweep()", "to_touchstone"])
            times.append((t_mesh, rest))
            s21 = result.sparams[0, 1, 0]
            errs.append(abs(float(wrap_deg(np.degrees(np.angle(s21) + beta(freq) * LENGTH)))))
        t_mesh, rest = med([x[0] for x in times]), med([x[1] for x in times])
        print(f"quellon gmsh h {h:g} mm: {n_dofs} DOFs  gmsh meshing {t_mesh:.3f}  load_msh..to_touchstone "
              f"{rest:.3f}  whole {t_mesh + rest:.3f} s  |S21| {abs(s21):.5f} phase error {errs[-1]:.4f} deg")
    try:
        import ngsolve  # noqa: F401
        from wr90_ngsolve import phase_error_deg, run_cases
        for h, ndof, stages, whole, s11, s21 in run_cases(args.peer_maxh, freq, args.threads, args.repeat):
            parts = "  ".join(f"{k} {v:.3f}" for k, v in stages.items())
            print(f"ngsolve maxh {h:g} mm: {ndof} DOFs  {parts}  whole {whole:.3f} s  |S21| {abs(s21):.5f} "
                  f"phase error {phase_error_deg(s21, freq):.4f} deg")
    except ImportError as e:
        print(f"ngsolve: not installed ({e})")


if __name__ == "__main__":
    if not args.skip_stages:
        staged(args.h)
    if args.peer:
        peer()
    print(f"report lines: {LOG}")
