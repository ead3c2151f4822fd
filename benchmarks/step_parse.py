"""STEP exchange-structure parsing throughput on a gmsh-written file, beside two
figures of other tools.

gmsh's OpenCASCADE kernel writes a 26 MB STEP file of 1000 boxes, 1000 cylinders and
1000 spheres (cached in $TMPDIR). Then, alternating, RUNS times each:
  - ours: quellon._native._testing.step_parse (the whole text into the instance map,
    plus the units and a keyword count) on the bytes in memory;
  - the floor: a plain `re` tokenizer in this Python process, one regular expression
    over every token of the file (counting the matches builds nothing);
  - gmsh.open on the file in a separate process: gmsh's whole STEP import (parse,
    entity translation into OpenCASCADE B-rep, healing), which does much more.
It prints the median MB/s of each, ours over the floor, and the 1-minute load average
(the machine may be shared).

Usage: python3 benchmarks/step_parse.py [RUNS]   (after bash tools/dev.sh build)
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, ".."))
os.environ["QUELLON_TESTING"] = "1"

import quellon._native as native  # noqa: E402

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5

TOKEN = re.compile(
    rb"[ \t\r\n\f]+|/\*.*?\*/|'(?:[^']|'')*'|\"[^\"]*\"|#[0-9]+|[+-]?[0-9.][0-9.Ee+-]*"
    rb"|\.[A-Za-z_][A-Za-z0-9_]*\.|[A-Za-z_][A-Za-z0-9_]*|[(),;=$*]",
    re.S,
)

OPEN = r"""
import time, gmsh
gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
gmsh.option.setNumber("General.Terminal", 0)
t0 = time.perf_counter()
gmsh.open({path!r})
print(time.perf_counter() - t0)
gmsh.finalize()
"""


def step_file():
    path = os.path.join(tempfile.gettempdir(), "quellon_bench_3000_solids.step")
    if not os.path.exists(path):
        print(f"writing the STEP file with gmsh (cached in {path}) ...", flush=True)
        tmp = path + ".part.step"
        subprocess.run([sys.executable, "-c", f"from gmsh_step import write_step; "
                        f"write_step({tmp!r}, 'grid', 1000)"], check=True, capture_output=True,
                       cwd=os.path.join(HERE, "..", "tests"))
        os.replace(tmp, path)
    return path


def ours(data):
    t0 = time.perf_counter()
    out = native._testing.step_parse(data)
    dt = time.perf_counter() - t0
    assert isinstance(out, dict), out
    return dt, out["instances"]


def floor(data):
    t0 = time.perf_counter()
    n = sum(1 for _ in TOKEN.finditer(data))
    return time.perf_counter() - t0, n


def gmsh_open(path):
    out = subprocess.run([sys.executable, "-c", OPEN.format(path=path)], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[-1])


def main():
    path = step_file()
    data = open(path, "rb").read()
    mb = len(data) / 1e6
    times = {"ours": [], "re": [], "gmsh": []}
    for _ in range(runs):
        dt, instances = ours(data)
        times["ours"].append(dt)
        dt, tokens = floor(data)
        times["re"].append(dt)
        times["gmsh"].append(gmsh_open(path))
    rate = {k: mb / statistics.median(v) for k, v in times.items()}
    print(f"file {mb:.1f} MB, {instances} instances, {tokens} tokens; medians of {runs} runs, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"quellon step_parse  {rate['ours']:8.1f} MB/s")
    print(f"re tokenizer floor  {rate['re']:8.1f} MB/s")
    print(f"gmsh.open (import)  {rate['gmsh']:8.1f} MB/s")
    print(f"ours / floor        {rate['ours'] / rate['re']:8.1f} x")


main()
