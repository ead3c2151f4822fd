"""GDS layout loading beside gdstk: the stream parse and the flattening into polygons.

Writes two files with gdstk once into $TMPDIR: 10^6 boundaries in one cell, and one
cell placed by a 1000 x 1000 array reference. Then, for each file, it times in separate
processes, alternating, RUNS times each:
  - gdstk: read_gds + get_polygons() of the top cell;
  - ours: the loader (load_gds_layout) through the testing module, counting the
    polygons without turning them into Python objects;
each with the process's peak resident memory above the interpreter after imports, and
prints the medians side by side with the ratio and the 1-minute load average.

Usage: python3 benchmarks/gds_read_bench.py [RUNS]   (default 5)
"""
import os
import statistics
import subprocess
import sys
import tempfile

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5

CASES = [("1e6 boundaries", "gds_bench_flat.gds"), ("1000x1000 AREF", "gds_bench_aref.gds")]

MAKE = r"""
import gdstk, sys
lib = gdstk.Library(unit=1e-6, precision=1e-9)
if sys.argv[1] == "flat":
    top = lib.new_cell("TOP")
    for i in range(1000):
        for j in range(1000):
            top.add(gdstk.Polygon([(i, j), (i + 0.5, j), (i + 0.5, j + 0.5), (i, j + 0.5)], layer=1))
else:
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (0.5, 0.5), layer=1))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (0, 0), rotation=0.3, columns=1000, rows=1000, spacing=(1, 1)))
lib.write_gds(sys.argv[2])
"""

PEER = r"""
import resource, sys, time
import gdstk
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
lib = gdstk.read_gds(sys.argv[1])
top = [c for c in lib.top_level()][0]
n = len(top.get_polygons())
dt = time.perf_counter() - t
print(dt, n, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024)
"""

OURS = r"""
import os, resource, sys, time
os.environ["QUELLON_TESTING"] = "1"
import quellon._native as native
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
cell, n, points = native._testing.gds_layout_size(sys.argv[1])
dt = time.perf_counter() - t
print(dt, n, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024)
"""


def run(script, path):
    out = subprocess.run([sys.executable, "-c", script, path], check=True, capture_output=True, text=True)
    t, n, mb = out.stdout.split()
    return float(t), int(n), float(mb)


def main():
    folder = tempfile.gettempdir()
    print(f"load average (1 min) at start: {os.getloadavg()[0]:.1f}")
    for (label, name), kind in zip(CASES, ("flat", "aref")):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            subprocess.run([sys.executable, "-c", MAKE, kind, path], check=True)
        ours, peer = [], []
        for _ in range(runs):
            ours.append(run(OURS, path))
            peer.append(run(PEER, path))
        assert ours[0][1] == peer[0][1], (ours[0][1], peer[0][1])
        t_ours = statistics.median(r[0] for r in ours)
        t_peer = statistics.median(r[0] for r in peer)
        m_ours = statistics.median(r[2] for r in ours)
        m_peer = statistics.median(r[2] for r in peer)
        print(f"{label:16s} {ours[0][1]:>8d} polygons  ours {t_ours:.3f} s {m_ours:7.1f} MB   "
              f"gdstk {t_peer:.3f} s {m_peer:7.1f} MB   time ratio {t_ours / t_peer:.2f}")
    print(f"load average (1 min) at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
