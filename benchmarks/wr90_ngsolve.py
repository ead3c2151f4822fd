"""The peer of wr90_run.py: the same WR-90 section solved with NGSolve.

    python benchmarks/wr90_ngsolve.py [--maxh MM ...] [--freq HZ] [--threads N] [--repeat N]

For each --maxh (mm; default 6, 4 and 3), netgen meshes the box [0, a] x [0, b] x [0, L]
(a = 22.86 mm, b = 10.16 mm, L = 50 mm, in metres) with faces "port1" (z = 0), "port2"
(z = L) and "walls", and NGSolve solves one frequency (default 10 GHz) on H(curl) of order 2,
first kind (20 functions per tetrahedron, as ours at order 2), walls as Dirichlet
boundary, with the TE10 port conditions (a Robin term j*beta on both ports and the incident
mode 2j*beta*e on port 1, e = sin(pi x / a) y), and factors with its sparse Cholesky
(complex symmetric LDL^T). S11 and S21 are projections on e; the phase error is that of
S21 against -beta*L. Prints one line per case: DOFs, the time of each stage and of the
whole run (median of --repeat runs), |S21|, |S11| and the phase error.

Needs `pip install ngsolve` (not installed by the project's set-up).
"""
import argparse
import math
import statistics
import time

C0 = 299792458.0
A, B, LENGTH = 22.86e-3, 10.16e-3, 50e-3


def solve(maxh, freq, threads):
    """One whole run; returns (stage seconds dict, ndof, S11, S21)."""
    import ngsolve as ngs
    from netgen.occ import Box, OCCGeometry, Pnt, Z

    ngs.SetNumThreads(threads)
    t = {}
    t0 = time.perf_counter()
    box = Box(Pnt(0, 0, 0), Pnt(A, B, LENGTH))
    box.faces.name = "walls"
    box.faces.Min(Z).name = "port1"
    box.faces.Max(Z).name = "port2"
    with ngs.TaskManager():
        mesh = ngs.Mesh(OCCGeometry(box).GenerateMesh(maxh=maxh))
    t["mesh"] = time.perf_counter() - t0

    k0 = 2 * math.pi * freq / C0
    beta = math.sqrt(k0 ** 2 - (math.pi / A) ** 2)
    e = ngs.CF((0, ngs.sin(math.pi * ngs.x / A), 0))
    with ngs.TaskManager():
        t0 = time.perf_counter()
        fes = ngs.HCurl(mesh, order=2, type1=True, complex=True, dirichlet="walls")
        u, v = fes.TnT()
        a = ngs.BilinearForm(fes, symmetric=True)
        a += (ngs.curl(u) * ngs.curl(v) - k0 ** 2 * u * v) * ngs.dx
        a += 1j * beta * u.Trace() * v.Trace() * ngs.ds("port1|port2")
        f = ngs.LinearForm(fes)
        f += 2j * beta * e * v.Trace() * ngs.ds("port1")
        a.Assemble()
        f.Assemble()
        t["assembly"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        inv = a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky")
        t["factor"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        gfu = ngs.GridFunction(fes)
        gfu.vec.data = inv * f.vec
        t["solve"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        norm = ngs.Integrate(e * e, mesh, definedon=mesh.Boundaries("port1"))
        s11 = ngs.Integrate((gfu - e) * e, mesh, definedon=mesh.Boundaries("port1")) / norm
        s21 = ngs.Integrate(gfu * e, mesh, definedon=mesh.Boundaries("port2")) / norm
        t["extraction"] = time.perf_counter() - t0
    return t, fes.ndof, complex(s11), complex(s21)


def phase_error_deg(s21, freq, er=1.0):
    k0 = 2 * math.pi * freq / C0
    beta = math.sqrt(er * k0 ** 2 - (math.pi / A) ** 2)
    x = math.degrees(math.atan2(s21.imag, s21.real) + beta * LENGTH)
    return abs(180.0 - (180.0 - x) % 360.0)


def run_cases(maxh_mm, freq, threads, repeat):
    """Median stage times per mesh size; yields (maxh, ndof, stage medians, whole median, S11, S21)."""
    for h in maxh_mm:
        runs = [solve(h * 1e-3, freq, threads) for _ in range(repeat)]
        stages = {k: statistics.median(r[0][k] for r in runs) for k in runs[0][0]}
        whole = statistics.median(sum(r[0].values()) for r in runs)
        _, ndof, s11, s21 = runs[-1]
        yield h, ndof, stages, whole, s11, s21


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maxh", type=float, nargs="+", default=[6.0, 4.0, 3.0], help="netgen maxh in mm")
    parser.add_argument("--freq", type=float, default=10e9)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for h, ndof, stages, whole, s11, s21 in run_cases(args.maxh, args.freq, args.threads, args.repeat):
        parts = "  ".join(f"{k} {v:.3f}" for k, v in stages.items())
        print(f"ngsolve maxh {h:g} mm: {ndof} DOFs  {parts}  whole {whole:.3f} s  "
              f"|S21| {abs(s21):.5f} |S11| {abs(s11):.5f} phase error {phase_error_deg(s21, args.freq):.4f} deg")


if __name__ == "__main__":
    main()
