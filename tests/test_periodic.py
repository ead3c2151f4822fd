"""Periodic pairs from add_periodic: the mesh call gives both sides of a pair the same
surface mesh moved by the period, refuses sides that are no moved copies, and the
time-domain solver joins the sides while the frequency-domain set-up refuses them."""

import numpy as np
import pytest

from quellon._native import GaussianPulse, Geometry, Simulation, TdSession
from quellon.materials import Air, Dielectric
from box_grid import box_grid_msh

PERIODIC_FD = r"^periodic pairs are not supported in the frequency-domain solver: the model pairs the face tags "


def nodes_of(mesh):
    return np.asarray(mesh.viewer()[0], dtype=float).reshape(-1, 3)


def twin_gap(nodes, axis, length):
    """Per node on the low side of `axis`, the distance of its translate by `length` to
    the nearest node on the high side; the counts of both sides."""
    low = nodes[np.abs(nodes[:, axis]) == 0.0]
    high = nodes[nodes[:, axis] == length]
    shift = np.zeros(3)
    shift[axis] = length
    gaps = np.linalg.norm((low + shift)[:, None, :] - high[None, :, :], axis=2).min(axis=1)
    return gaps, len(low), len(high)


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
@pytest.mark.parametrize("inside", [None, "sphere"])
def test_opposite_faces_match_node_for_node(inside):
    size = (1.0, 0.8, 0.6)
    g = Geometry(maxh=0.2)
    box = g.add_box(size)
    g.set_material([box], Air())
    if inside:
        ball = g.add_sphere(0.2, (0.45, 0.4, 0.3))
        g.set_material([ball], Dielectric(4.0))
    faces = g.faces_of(box)
    g.add_periodic([faces[4]], [faces[5]])
    g.add_periodic([faces[2]], [faces[3]])
    mesh, stats = g.mesh()
    nodes = nodes_of(mesh)
    for axis in (0, 1):
        gaps, n_low, n_high = twin_gap(nodes, axis, size[axis])
        assert n_low == n_high >= 9
        assert gaps.max() <= 1e-12 * max(size)
    groups = dict(stats.groups)
    for pair in (1, 2):
        assert groups[f"periodicboundary_{pair}_a"] == groups[f"periodicboundary_{pair}_b"] > 0
    # The sides still are what they were: the solid's volume is filled.
    p = nodes
    _, _, _, tets, _ = mesh.viewer()
    t = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    a, b, c, d = (p[t[:, k]] for k in range(4))
    volume = np.abs(np.einsum("ij,ij->i", b - a, np.cross(c - a, d - a))).sum() / 6.0
    assert volume == pytest.approx(np.prod(size), rel=1e-9)


def test_sides_that_are_no_moved_copies_are_refused():
    def refusal(pair, extra=None):
        g = Geometry(maxh=0.3)
        box = g.add_box((1.0, 1.0, 1.0))
        if extra:
            extra(g)
        f = g.faces_of(box)
        g.add_periodic(*pair(box, f))
        with pytest.raises(RuntimeError) as info:
            g.mesh()
        return str(info.value)

    # A side turned a quarter about z, a side twice as large, a face its own partner.
    assert refusal(lambda b, f: ([f[4]], [f[3]])).startswith("cannot mesh face ")
    assert refusal(lambda b, f: ([f[4]], [f[3]])).endswith(
        ": it does not match its periodic partner. The two faces must be exact moved copies of each other.")
    assert refusal(lambda b, f: ([f[4]], [f[5], f[3]])).endswith(" has no image among the slave faces")
    assert refusal(lambda b, f: ([f[4], f[5]], [f[5], f[4]])).endswith(" is its own periodic image")
    # A sphere poking out through one side makes the sides differ.
    assert refusal(lambda b, f: ([f[4]], [f[5]]), lambda g: g.add_sphere(0.3, (0.1, 0.5, 0.5))).endswith(
        " has no image among the slave faces")
    # Sides that select no face, or hold a whole object.
    assert refusal(lambda b, f: ([], [f[5]])) == "a periodic selection matches no face"
    assert refusal(lambda b, f: ([(b, 9, -1, -1)], [f[5]])) == "a periodic selection matches no face"
    assert refusal(lambda b, f: ([b], [f[5]])) == "periodic takes two face selections (surf scopes)"


def unit_cell(walls="periodic"):
    """A 1 x 1 x 3 air column along z: a normally incident plane wave enters through a
    Floquet port at z = 0 and leaves through an absorbing face at z = 3; the x sides and
    the y sides are periodic pairs (with walls="pec x", the x sides are conductors)."""
    g = Geometry(maxh=0.3)
    box = g.add_box((1.0, 1.0, 3.0))
    f = g.faces_of(box)
    g.set_material([box], Air())
    if walls == "pec x":
        g.add_pec([f[4], f[5]])
    else:
        g.add_periodic([f[4]], [f[5]])
    g.add_periodic([f[2]], [f[3]])
    port = g.add_floquet_port([f[0]], scan_theta_deg=0.0, scan_phi_deg=0.0, mode_nr=1, power=1.0)
    g.add_abc([f[1]])
    mesh, _ = g.mesh()
    return mesh, g.model(), g.physics_tag(port)


def transverse_spread(mesh, model, port):
    """A pulse through the cell: the peak of the transverse E at the mesh nodes, the
    largest value over the last frames, and the largest difference between two nodes
    at the same height (over all frames), relative to the peak."""
    s = TdSession.from_model(mesh, model, 2, c=1.0)
    nodes = nodes_of(mesh)
    probes = [s.nearest_node_dof(tuple(p), "E", c) for p in nodes for c in "xy"]
    trace, _ = s.transient(dt=0.1, steps=90, port=port, waveform=GaussianPulse(t0=2.0, tau=0.6), probes=probes,
                           verbose=False)
    trace = trace.reshape(trace.shape[0], -1, 2)
    assert np.isfinite(trace).all()
    i, j = np.nonzero(np.triu(nodes[:, None, 2] == nodes[None, :, 2], k=1))
    assert len(i) > 100
    peak = np.abs(trace).max()
    spread = np.abs(trace[:, i] - trace[:, j]).max()
    return peak, np.abs(trace[-5:]).max(), spread / peak


@pytest.mark.heavy
def test_time_domain_unit_cell_carries_a_plane_wave():
    # Periodic in x and y, the cell passes the plane wave unchanged across its section
    # (the differences between nodes at one height are discretisation error); it stays
    # bounded and drains through the absorbing end. With conducting x sides the
    # transverse field must vanish there, and the same measure sees it.
    mesh, model, port = unit_cell()
    peak, tail, spread = transverse_spread(mesh, model, port)
    assert 0.5 < peak < 2.0
    assert tail < 1e-3 * peak
    assert spread < 0.05
    walled = transverse_spread(*unit_cell("pec x"))
    assert walled[2] > 0.5


def test_frequency_domain_refuses_the_unit_cell():
    mesh, model, _ = unit_cell()
    with pytest.raises(ValueError, match=PERIODIC_FD + r"\(2, 3\), \(4, 5\); run a periodic cell in the time "
                                          r"domain \(TdSession\.from_model\)$"):
        Simulation(mesh, model, [1e8])
    # The time domain builds the same cell.
    assert TdSession.from_model(mesh, model, 1, c=1.0).n_tets() > 0


def test_time_domain_refuses_sides_that_do_not_match(tmp_path):
    # A loaded mesh whose x sides differ (one node on x = 1 moved within its face) is
    # bad input: a ValueError naming the face tags, never a panic inside the build.
    text = box_grid_msh((2, 2, 2), (1.0, 1.0, 1.0), {"xlow": ["xmin"], "xhigh": ["xmax"]})
    lines = text.split("\n")
    # Node (2, 1, 1) of the 3 x 3 x 3 grid sits at (1, 0.5, 0.5).
    node = 1 + 2 + 3 * (1 + 3 * 1)
    at = lines.index("$Nodes") + 1 + node
    assert lines[at].split()[1:] == ["1.0", "0.5", "0.5"]
    lines[at] = f"{node} 1.0 0.6 0.45"
    for content, expect in (("\n".join(lines), r"the sides do not match: triangle \d+ of face tag 2 has no "
                                              r"partner on face tag 3"), (text, None)):
        path = tmp_path / "cube.msh"
        path.write_text(content)
        g = Geometry()
        g.load_msh(str(path))
        g.set_material(["air"], Air())
        g.add_periodic(["xlow"], ["xhigh"])
        mesh, _ = g.mesh()
        if expect is None:
            assert TdSession.from_model(mesh, g.model(), 1).n_tets() == 48
            continue
        with pytest.raises(ValueError, match=r"^periodic pair \(2, 3\): " + expect):
            TdSession.from_model(mesh, g.model(), 1)
