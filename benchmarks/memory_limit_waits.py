"""Runs under an address-space limit with more pool threads than OpenBLAS work
buffers, where every dense product of the factorisation waits for a buffer: the
eigenmodes of a small cavity and a sweep of a small guide (order 2), each run in a fresh
process, at 1, 2, 8 and 16 threads and 1 to 3 buffers (no more than the threads: the
count never exceeds them), each run under a watchdog. A run that does not end in time
has hung; its threads' stacks are printed (gdb) before it is killed.

    nice -n 10 python benchmarks/memory_limit_waits.py [--runs 200] [--threads 1,2,8,16]
        [--buffers 1,2,3] [--kinds eigenmode,sweep] [--timeout 300] [--cells 6,6,16]

The limit is set when the process starts (as `ulimit -v` is): the address space it then
holds plus what the run takes before its first product plus room for the buffers. The
room at the first product decides their count (a quarter of it, less a margin, in
buffers of 128 MiB), so each configuration is first run once with a large room to learn
how much the run takes before its first product (and twice more for each count). Each run's count
is read from the solver's debug line and checked. A configuration whose run
never reaches the counted buffers (no such line: a module built before the count, or a
model too small to factorise through OpenBLAS) is reported as such, not run. The default
model (a guide of 6 x 6 x 16 cells at order 2, fronts of several hundred rows) takes its
updates through OpenBLAS; a smaller --cells may not. Configurations run one after
another, each run alone. Prints the module run and one line per configuration: runs,
ended, hung, failed, runs with another buffer count (of which without any), and the
median and longest wall time of a run."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20
BUFFER = 128 * MIB
MARGIN = 64 * MIB

CHILD = r"""
import os, resource, sys
# The limit first, as `ulimit -v` sets it: the pool starts under it.
with open("/proc/self/statm") as f:
    held = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (held + int(sys.argv[3]), resource.getrlimit(resource.RLIMIT_AS)[1]))
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(sys.argv[1], "tests"))
from box_grid import box_guide_simulation

kind, folder = sys.argv[2], sys.argv[4]
cells = tuple(int(c) for c in sys.argv[5].split(","))
sim = box_guide_simulation(os.path.join(folder, "guide.msh"), cells, kind, [200e6, 250e6, 300e6])
if kind == "sweep":
    print("ended", len(sim.run_sweep().frequencies), flush=True)
else:
    print("ended", len(sim.run_eigenmode()), flush=True)
"""

# The module the children import, and whether it is older than the product code it
# was built from (then it may lack the buffer count).
MODULE = os.path.join(ROOT, "quellon", "_native.abi3.so")
DENSE = os.path.join(ROOT, "sparse-solver", "dense")


def module_note():
    if not os.path.exists(MODULE):
        return f"no module at {MODULE}: build it first"
    built = os.path.getmtime(MODULE)
    newer = [f for f in sorted(os.listdir(DENSE)) if os.path.getmtime(os.path.join(DENSE, f)) > built]
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(built))
    return f"module {MODULE} built {when}" + (f"; OLDER than {', '.join(newer)}: rebuild it" if newer else "")

BUFFER_LINE = re.compile(r"dense products: (\d+) OpenBLAS work buffers under the address-space limit \((\d+) MB of room\)")


def run_child(kind, room, threads, cells, timeout, folder):
    env = dict(os.environ, QUELLON_NUM_THREADS=str(threads), KSX_LOG="debug", OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    start = time.monotonic()
    child = subprocess.Popen([sys.executable, "-c", CHILD, ROOT, kind, str(room), folder, cells],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stacks = subprocess.run(["gdb", "-p", str(child.pid), "-batch", "-ex", "thread apply all bt 12"],
                                capture_output=True, text=True).stdout
        child.kill()
        out, err = child.communicate()
        return "hung", None, None, time.monotonic() - start, err[-2000:] + "\n" + stacks[-20000:]
    elapsed = time.monotonic() - start
    found = BUFFER_LINE.findall(err)
    buffers = int(found[-1][0]) if found else None
    room_left = int(found[-1][1]) * 1000000 if found else None
    if child.returncode != 0 or "ended" not in out:
        return "failed", buffers, room_left, elapsed, err[-3000:]
    return "ended", buffers, room_left, elapsed, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--threads", default="1,2,8,16")
    parser.add_argument("--buffers", default="1,2,3")
    parser.add_argument("--kinds", default="eigenmode,sweep")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--cells", default="6,6,16")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quellon_waits_")
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs, cells {args.cells}\n{module_note()}",
          flush=True)
    for kind in args.kinds.split(","):
        for threads in (int(t) for t in args.threads.split(",")):
            # What the run takes before its first product, from one run with a large room.
            probe_room = 6 * 1024 * MIB
            state, _, room_left, _, log = run_child(kind, probe_room, threads, args.cells, args.timeout, folder)
            if state != "ended":
                print(f"{kind} threads={threads}: the probe run {state}\n{log}", flush=True)
                continue
            if room_left is None:
                print(f"{kind} threads={threads}: NEVER REACHES the counted buffers: the probe run ended without "
                      f"the solver's buffer line ({module_note()}; or the model is too small for OpenBLAS "
                      f"products: raise --cells)", flush=True)
                continue
            before_first = probe_room - room_left
            for buffers in (int(b) for b in args.buffers.split(",")):
                if buffers > threads:
                    continue
                # The middle of the room at the first product that gives `buffers`; what the
                # run takes before it depends on the limit too, so two runs correct it.
                wanted = MARGIN + 4 * buffers * BUFFER + 2 * BUFFER
                room = before_first + wanted
                for _ in range(2):
                    state, _, room_left, _, log = run_child(kind, room, threads, args.cells, args.timeout, folder)
                    if state == "ended" and room_left is not None:
                        room += wanted - room_left
                counts = {"ended": 0, "hung": 0, "failed": 0}
                other, uncounted, times = 0, 0, []
                for _ in range(args.runs):
                    state, got, _, elapsed, log = run_child(kind, room, threads, args.cells, args.timeout, folder)
                    counts[state] += 1
                    times.append(elapsed)
                    if state == "ended" and got != buffers:
                        other += 1
                        uncounted += got is None
                    if state != "ended":
                        print(f"  {kind} threads={threads} buffers={buffers}: {state}\n{log}", flush=True)
                print(f"{kind} threads={threads} buffers={buffers}: runs {args.runs}, ended {counts['ended']}, "
                      f"hung {counts['hung']}, failed {counts['failed']}, with another count {other} "
                      f"(of which without any {uncounted}), "
                      f"median {statistics.median(times):.2f} s, longest {max(times):.2f} s", flush=True)


if __name__ == "__main__":
    main()
