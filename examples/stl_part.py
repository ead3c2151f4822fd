"""A closed STL part as a dielectric obstacle in a WR-90 waveguide, to S-parameters.

    python examples/stl_part.py [OUT_DIR] [--coarse]

trimesh (with manifold3d for the booleans) writes a small L-shaped polystyrene bracket
with three hexagonal holes to OUT_DIR/bracket.stl, in metres (OUT_DIR defaults to the
current folder). quellon imports the file as a solid (`Geometry.add_import`) and places
it in a 40 mm section of WR-90 guide (22.86 x 10.16 mm): air around it, the guide's side
walls perfect conductors and both ends TE10 ports. quellon meshes the model with its
own mesher, prints the part's meshed volume beside trimesh's volume of the same file,
sweeps 8 to 12 GHz and prints |S11|, |S21| and the phase of S21 per frequency, then
writes OUT_DIR/bracket.s2p (Touchstone) and, when matplotlib is installed,
OUT_DIR/bracket.png.

Ctrl-C during the sweep writes the finished frequencies to OUT_DIR/bracket_partial.s2p
(and bracket_partial.png) and prints them; in any other stage the run says which stage
it stopped in and the files it wrote before. Either way it ends with status 130 and no
file cut short.
"""

from stages import start_up

with start_up(__name__):
    import argparse
    import math
    import os
    import sys

    import numpy as np
    from plotting import pyplot
    from stages import (STATUS, StageError, Stages, file_status, guarded, held_interrupt, interrupted_status,
                        partial_name, run_sweep, stage, sweep_line, write_whole)

A, B, LENGTH = 22.86e-3, 10.16e-3, 40e-3  # guide width, height and length (m)
ER = 2.55  # cross-linked polystyrene
FREQUENCIES = np.linspace(8e9, 12e9, 9)
COARSE_FREQUENCIES = np.linspace(8e9, 12e9, 5)
MAXH = 3.0e-3
COARSE_MAXH = 5.0e-3


def bracket_mesh():
    """The bracket as a trimesh.Trimesh in metres: a base plate lying in the guide's
    x-z plane, an upright flange at its far end, hexagonal holes through both."""
    with held_interrupt():
        import trimesh

    mm = 1e-3
    base = trimesh.creation.box((14 * mm, 1.5 * mm, 14 * mm))
    base.apply_translation((0, 0.75 * mm, 0))
    flange = trimesh.creation.box((14 * mm, 6 * mm, 1.5 * mm))
    flange.apply_translation((0, 3 * mm, 6.25 * mm))
    part = trimesh.boolean.union([base, flange], engine="manifold")

    # Hexagonal holes: two through the base (along y), one through the flange (along z).
    holes = []
    for x in (-3.5 * mm, 3.5 * mm):
        h = trimesh.creation.cylinder(radius=1.6 * mm, height=10 * mm, sections=6)
        h.apply_transform(trimesh.transformations.rotation_matrix(math.pi / 2, (1, 0, 0)))
        h.apply_translation((x, 0, -1.5 * mm))
        holes.append(h)
    h = trimesh.creation.cylinder(radius=1.4 * mm, height=10 * mm, sections=6)
    h.apply_translation((0, 3.5 * mm, 6.25 * mm))
    holes.append(h)
    part = trimesh.boolean.difference([part] + holes, engine="manifold")
    # Into the guide: centred across it, 1 mm above the floor, in the middle of its length.
    part.apply_translation((A / 2, 1e-3, LENGTH / 2))
    return part


def write_bracket_stl(path):
    """Writes the bracket to `path` as binary STL; returns trimesh's volume of the file."""
    with held_interrupt():
        import trimesh

    part = bracket_mesh()
    if not part.is_watertight:
        raise ValueError("the bracket is not a closed surface")
    part.export(str(path))
    return float(trimesh.load(str(path)).volume)


def guide_with_part(stl, er=ER):
    """The guide with the STL part inside as a quellon Geometry; returns (geometry, part id)."""
    from quellon import Geometry
    from quellon.materials import Air, Dielectric

    g = Geometry()
    guide = g.add_box((A, B, LENGTH))
    part = g.add_import(str(stl))  # added later: it wins where it overlaps the guide's air
    g.set_material([guide], Air())
    g.set_material([part], Dielectric(er))

    # The guide's outer faces: the two ends are ports, the rest conducting walls.
    outer = [f for f in g.faces_of(guide) if f[3] == -2]
    ends = {}
    for side in (False, True):
        (k,) = g.select_extreme(outer, "z", side)
        ends[side] = outer[k]
    g.add_pec([f for f in outer if f not in ends.values()])
    for side in (False, True):
        g.add_rect_port([ends[side]], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    return g, part


def part_volume(mesh, g):
    """Volume of the tetrahedra that carry the part's material (the one dielectric)."""
    tag = next(t for t, name, dim in g.group_names() if dim == 3 and name.startswith("dielectric"))
    nodes, _, _, tets, tet_tags = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)
    t = np.asarray(tets, dtype=np.int64).reshape(-1, 4)[np.asarray(tet_tags) == tag]
    a, b, c, d = (p[t[:, k]] for k in range(4))
    return float(np.abs(np.einsum("ij,ij->i", b - a, np.cross(c - a, d - a))).sum() / 6.0)


def run(out_dir=".", coarse=False, freqs=None, maxh=None, order=2, stages=None):
    """Writes the part, builds, meshes and sweeps the guide; writes OUT_DIR/bracket.s2p and
    the plot (bracket_partial.* after a sweep that Ctrl-C cut short, with the frequencies
    that finished). Returns (SweepResult, meshed part volume, trimesh volume, s2p path,
    stage times)."""
    from quellon import Simulation

    plt = pyplot()
    freqs = np.asarray((COARSE_FREQUENCIES if coarse else FREQUENCIES) if freqs is None else freqs)
    maxh = (COARSE_MAXH if coarse else MAXH) if maxh is None else maxh
    os.makedirs(out_dir, exist_ok=True)
    stl = os.path.join(out_dir, "bracket.stl")
    stages = Stages() if stages is None else stages

    reference = stages.run("model build", "bracket.stl", "check trimesh and manifold3d are installed",
                           write_whole, stl, write_bracket_stl, stages.written)
    g, _ = stages.run("model build", "the guide with bracket.stl",
                      "the STL must be one closed surface inside the guide", guide_with_part, stl)
    mesh, stats = stages.run("mesh", "the guide with bracket.stl",
                             "try a larger maxh, or a smaller crease angle in add_import",
                             g.mesh, maxh=maxh)
    print(stats)
    volume = part_volume(mesh, g)
    print(f"bracket volume: meshed {volume * 1e9:.9f} mm^3, trimesh {reference * 1e9:.9f} mm^3 "
          f"(relative difference {abs(volume / reference - 1):.1e})")
    sim = stages.run("set-up", "Simulation", "use order 1 if memory runs short",
                     Simulation, mesh, g.model(), freqs, order=order)

    def progress(k, f, s):
        print(f"  frequency {k + 1}/{len(freqs)}: {f / 1e9:6.2f} GHz  |S11| {abs(s[0][0]):.4f}  "
              f"|S21| {abs(s[1][0]):.4f}", flush=True)

    result = stages.run("solve", "the WR-90 sweep", "use fewer frequencies or a larger maxh",
                        run_sweep, sim, progress, cut=lambda r: len(r.frequencies) < len(freqs))
    partial = len(result.frequencies) < len(freqs)
    s2p = os.path.join(out_dir, partial_name("bracket.s2p", partial))
    if len(result.frequencies) > 0:
        with stage("solve", stages.written):
            write_whole(s2p, result.to_touchstone, stages.written)
        if plt is not None:
            png = os.path.join(out_dir, partial_name("bracket.png", partial))
            with stage("plot", stages.written):
                write_whole(png, lambda path: plot(plt, path, result.frequencies, result.sparams), stages.written)
    return result, volume, reference, s2p, stages.times


def plot(plt, path, freqs, s):
    """|S11| and |S21| in one PNG."""
    fig, ax = plt.subplots(figsize=(6, 4))
    f = np.asarray(freqs) / 1e9
    ax.plot(f, np.abs(s[:, 0, 0]), "o-", label="|S11|")
    ax.plot(f, np.abs(s[:, 1, 0]), "s-", label="|S21|")
    ax.set_xlabel("frequency (GHz)")
    ax.set_ylabel("magnitude (TE10 ports)")
    ax.set_title("WR-90 with a polystyrene bracket")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default=".")
    parser.add_argument("--coarse", action="store_true", help="a quick run: coarser mesh, 5 frequencies")
    args = parser.parse_args(argv)
    stages = Stages()
    asked = len(COARSE_FREQUENCIES if args.coarse else FREQUENCIES)
    try:
        result, _, _, s2p, _ = run(args.out_dir, coarse=args.coarse, stages=stages)
        s = result.sparams
        f = result.frequencies
        if len(f) < asked:
            print(sweep_line(len(f), asked, stages.written), flush=True)
            if len(f) == 0:
                return STATUS
        print(f"{'f (GHz)':>8} {'|S11|':>8} {'|S21|':>8} {'arg S21':>9}")
        for k in range(len(f)):
            print(f"{f[k] / 1e9:8.2f} {abs(s[k, 0, 0]):8.4f} {abs(s[k, 1, 0]):8.4f} "
                  f"{math.degrees(np.angle(s[k, 1, 0])):9.3f}")
        return file_status(s2p, len(f), asked)
    except StageError as e:
        print(e, file=sys.stderr)
        return 1
    except KeyboardInterrupt as err:
        return interrupted_status(err, stages.written)


if __name__ == "__main__":
    sys.exit(guarded(main))
