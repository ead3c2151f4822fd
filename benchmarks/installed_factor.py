"""The factorisation of one fixed FEM matrix with the installed package beside the dev build.

A WR-90 section (tools/installed_check.py: 22.86 x 10.16 x 60 mm of air, TE10 ports at
both ends, order-2 elements) is meshed by quellon's own mesher with a fixed size and
solved at 10 GHz; the time is the sparse factorisation's own (its "ldlt factor:" line at
KSX_LOG=info), beside the OpenBLAS kernels that the process ran (threadpoolctl; an
interpreter without it, as a fresh environment with only the wheel is, reports them as
unknown and says so). The installed package runs in `--python` (an interpreter where
`pip install .` was done) from a folder outside the source tree; the dev build is the
module that tools/dev.sh placed in this tree's quellon/. Every run is its own process,
the two alternate, and medians of --repeat runs are printed. No OPENBLAS_* variable is
set here.

    python3 benchmarks/installed_factor.py --python VENV/bin/python [--h 2.2e-3] \\
        [--repeat 3] [--threads N]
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

CHECK = os.path.join(ROOT, "tools", "installed_check.py")

FACTOR = re.compile(r" factor=([\d.]+)ms")


def run(python, env, cwd, h):
    p = subprocess.run([python, CHECK, "--h", str(h)], env=env, cwd=cwd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{python} failed:\n{p.stderr[-3000:]}")
    out = json.loads(p.stdout.strip().splitlines()[-1])
    lines = [line for line in p.stderr.splitlines() if "ldlt factor:" in line]
    times = [float(m.group(1)) for m in map(FACTOR.search, lines) if m]
    if not times:
        sys.exit(f"no factorisation time in the log of {python}:\n" + "\n".join(lines or p.stderr.splitlines()[-20:]))
    out["factor_ms"] = sum(times)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--python", required=True, help="interpreter with the installed package")
    ap.add_argument("--dev-python", default=sys.executable, help="interpreter for the dev build (default this one)")
    ap.add_argument("--h", type=float, default=2.2e-3, help="mesh size in metres")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, help="QUELLON_NUM_THREADS of both (default: the usable CPUs)")
    args = ap.parse_args()

    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KSX_LOG")}
    env["KSX_LOG"] = "info"
    if args.threads:
        env["QUELLON_NUM_THREADS"] = str(args.threads)
    dev_env = dict(env, PYTHONPATH=ROOT)
    outside = tempfile.mkdtemp(prefix="quellon-installed-")
    runs = {"installed": [], "dev build": []}
    for _ in range(args.repeat):
        runs["installed"].append(run(args.python, env, outside, args.h))
        runs["dev build"].append(run(args.dev_python, dev_env, ROOT, args.h))
    os.rmdir(outside)
    first = runs["dev build"][0]
    print(f"WR-90 section, h = {args.h * 1e3:.2f} mm: {first['tets']} tetrahedra, {first['n_dofs']} unknowns "
          f"(order 2), one frequency; medians of {args.repeat} runs")
    for name, rs in runs.items():
        ms = statistics.median(r["factor_ms"] for r in rs)
        kernels = rs[0]["kernels"] if rs[0].get("threadpoolctl", True) else "unknown (no threadpoolctl there)"
        print(f"  {name:10s} factorisation {ms:8.1f} ms  OpenBLAS kernels {kernels}  ({rs[0]['module']})")
    if abs(runs["installed"][0]["s21"] - first["s21"]) > 1e-6:
        print(f"  note: |S21| differs: {runs['installed'][0]['s21']} vs {first['s21']}")


if __name__ == "__main__":
    main()
