"""Solves a WR-90 section with the quellon that this interpreter imports and reports it.

A 22.86 x 10.16 x 60 mm air-filled guide, TE10 ports at both ends, meshed by quellon's
own mesher with size --h and solved at 10 GHz with order-2 elements. Prints one JSON
line: the module's path and version, the tetrahedra, unknowns, |S21| and the OpenBLAS
kernels that the solver's dense products ran (threadpoolctl; without it, which the wheel
does not bring, the kernels are null and "threadpoolctl" false). --outside TREE fails
when the module comes from below TREE or its version is not the installed distribution's;
--fast-kernels (which needs threadpoolctl) fails when the processor has AVX2 and FMA and
the kernels use neither (unless OPENBLAS_CORETYPE names the kernels). tools/dev.sh wheel
runs it in the wheel's environment; benchmarks/installed_factor.py runs it there and on
the dev build.

    python tools/installed_check.py [--h 6e-3] [--outside TREE] [--fast-kernels]
"""

import argparse
import json
import os
import sys
from importlib import metadata

# OpenBLAS's kernels that use AVX2 and FMA, or AVX-512.
FAST_KERNELS = {"Haswell", "Excavator", "Zen", "SkylakeX", "Cooperlake", "SapphireRapids"}


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--h", type=float, default=6e-3, help="mesh size in metres")
    ap.add_argument("--outside", help="a source tree the module must not come from")
    ap.add_argument("--fast-kernels", action="store_true")
    args = ap.parse_args()

    import quellon
    from quellon import Geometry, Simulation
    from quellon.materials import Air

    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        threadpool_info = None
        if args.fast_kernels:
            sys.exit("--fast-kernels needs threadpoolctl, which this interpreter does not have "
                     "(pip install threadpoolctl)")

    where = os.path.realpath(quellon._native.__file__)
    if args.outside and where.startswith(os.path.realpath(args.outside) + os.sep):
        sys.exit(f"quellon comes from the source tree: {where}")
    if args.outside and quellon.__version__ != metadata.version("quellon"):
        sys.exit(f"quellon.__version__ {quellon.__version__} is not the installed {metadata.version('quellon')}")
    # help(quellon) sends an installed user to the examples installed with the package.
    examples = os.path.join(os.path.dirname(quellon.__file__), "examples")
    if args.outside and not all(os.path.isfile(os.path.join(examples, f)) for f in ("patch_antenna.py", "wr90.py")):
        sys.exit(f"the examples are not installed with the package: {examples}")

    a, b, length = 22.86e-3, 10.16e-3, 60e-3
    g = Geometry()
    guide = g.add_box((a, b, length), (0.0, 0.0, 0.0), maxh=args.h)
    g.set_material([guide], Air())
    keys = g.faces_of(guide)
    centres = [c for c, _, _ in g.extents(keys)]
    for z in (0.0, length):
        g.add_rect_port([k for k, c in zip(keys, centres) if abs(c[2] - z) < 1e-9], width=a, height=b,
                        mode=(1, 0), er=1.0, power=1.0)
    mesh, stats = g.mesh()
    sim = Simulation(mesh, g.model(), [10e9], order=2)
    result = sim.run_sweep()

    # The solver's own OpenBLAS (libopenblas), not numpy's (libscipy_openblas).
    ours = [i for i in threadpool_info() if i.get("internal_api") == "openblas" and i.get("prefix") == "libopenblas"
            ] if threadpool_info else []
    kernels = ours[0].get("architecture") if ours else None
    print(json.dumps({"module": where, "version": quellon.__version__, "tets": stats.n_tets, "n_dofs": sim.n_dofs,
                      "s21": abs(result.sparams[0, 1, 0]), "kernels": kernels,
                      "threadpoolctl": threadpool_info is not None}))
    if args.fast_kernels:
        flags = cpu_flags()
        if not ours:
            sys.exit("the solver's OpenBLAS is not loaded: no dense product ran")
        if {"avx2", "fma"} <= flags and kernels not in FAST_KERNELS and not os.environ.get("OPENBLAS_CORETYPE"):
            sys.exit(f"the processor has AVX2 and FMA, but OpenBLAS runs its {kernels} kernels")


if __name__ == "__main__":
    main()
