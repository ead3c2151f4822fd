"""rfic_from_fem_json against the size of a conductor's outline: a round spiral trace (3
turns, 8 um wide, one closed outline of N vertices) on M2 of a three-layer stack, with
one port, for N = 500 ... 8000. Each size runs in a fresh process (the kernel model is
built twice per call: once for the conductor walls, once for the outer faces), RUNS
times, sizes interleaved, at each thread count of THREADS (QUELLON_NUM_THREADS, default
"1"); prints per size and thread count the median seconds of the call, the ratio to the
previous size (2 for a linear stage, 4 for a quadratic one), the median peak resident
memory of the process and the 1-minute load average.

Usage: THREADS="1 2" python3 benchmarks/fem_json_outline.py [RUNS] [N ...]   (default 3
runs; 500 1000 2000 4000 8000). QUELLON_BENCH_ROOT=TREE times the module built in
another tree (an older commit) instead.
"""
import os
import statistics
import subprocess
import sys

ROOT = os.environ.get("QUELLON_BENCH_ROOT") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import math, resource, sys, time
import quellon
from quellon._native import rfic_from_fem_json

def spiral(n, turns=3.0, r0=40.0, pitch=15.0, width=8.0):
    half = n // 2
    inner, outer = [], []
    for k in range(half):
        t = turns * 2 * math.pi * k / (half - 1)
        r = r0 + pitch * t / (2 * math.pi)
        outer.append([(r + width / 2) * math.cos(t), (r + width / 2) * math.sin(t)])
        inner.append([(r - width / 2) * math.cos(t), (r - width / 2) * math.sin(t)])
    return outer + inner[::-1]

n = int(sys.argv[1])
doc = {"schema_version": 1,
       "stack": {"layers": [{"id": "M1", "z_um": 2.0, "thickness_um": 1.0, "type": "metal"},
                            {"id": "V1", "z_um": 3.0, "thickness_um": 2.0, "type": "via"},
                            {"id": "M2", "z_um": 5.0, "thickness_um": 2.0, "type": "metal"}]},
       "conductors": [{"layer": "M2", "polygon": spiral(n)}],
       "ports": [{"name": "P1", "layer": "M2", "x_um": 44, "y_um": 0}]}
start = time.perf_counter()
g, report = rfic_from_fem_json(doc, stack=None, via_mode="merged", footprint_margin=0.2, air_height_um=80.0,
                               conductor_maxh_um=5.0, port_maxh_um=2.0, port_tab_um=2.0, port_inset_um=None,
                               port_z0=50.0)
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    sizes = [int(a) for a in sys.argv[2:]] or [500, 1000, 2000, 4000, 8000]
    threads = [int(t) for t in os.environ.get("THREADS", "1").split()]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    times = {(n, t): [] for n in sizes for t in threads}
    peaks = {(n, t): [] for n in sizes for t in threads}
    for _ in range(runs):
        for n in sizes:
            for t in threads:
                out = subprocess.run([sys.executable, "-c", CHILD, str(n)], env=dict(env, QUELLON_NUM_THREADS=str(t)),
                                     capture_output=True, text=True)
                if out.returncode != 0:
                    sys.exit(f"N = {n} failed:\n{out.stderr[-2000:]}")
                seconds, peak = out.stdout.split()[-2:]
                times[n, t].append(float(seconds))
                peaks[n, t].append(float(peak))
    print(f"rfic_from_fem_json, round spiral outline, medians of {runs} runs "
          f"(load average {os.getloadavg()[0]:.1f})")
    print(f"{'threads':>7} {'vertices':>9} {'seconds':>9} {'ratio':>7} {'peak MiB':>9}")
    for t in threads:
        previous = None
        for n in sizes:
            median = statistics.median(times[n, t])
            ratio = f"{median / previous:7.2f}" if previous else f"{'':>7}"
            print(f"{t:>7} {n:>9} {median:9.3f} {ratio} {statistics.median(peaks[n, t]):9.1f}")
            previous = median


if __name__ == "__main__":
    main()
