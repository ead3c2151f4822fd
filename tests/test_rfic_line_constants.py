"""Lines that rfic_build makes of gdstk layouts, measured as a chip designer would: a
strip's resistance per length, however many rectangles draw it, against its DC
resistance 1/(sigma w t); a microstrip's C', L' and R' under each passivation option
against one another and against a two-dimensional quasi-static solve of its cross-section."""

import math
import types

import numpy as np
import pytest

import quellon._native as native
from quellon._native import DielectricLayer, MeshSpec, PdkLayer, Simulation, Stack, StackMaterial

gdstk = pytest.importorskip("gdstk")

um = 1e-6
# A TopMetal2 strip of IHP's SG13G2: 10 um wide, 3 um thick.
SIGMA, W, T = 3.03e7, 10 * um, 3 * um


def via_port(x, y_lo, y_hi):
    """A lumped port from the ground's top to the strip's bottom across the strip at x."""
    return types.SimpleNamespace(z=("GND", "TM"), axis="y", span=(y_lo, y_hi), at=x, marker=None, z0=50.0)


def build(path, stack, ports, **changes):
    options = dict(top_cell=None, ports=ports, margin=5 * um, air=15 * um, air_top=None, pec_floor=False,
                   conductor_model=None, band=None, mesh=MeshSpec(conductor=10 * um, port=10 * um, global_h=80 * um),
                   passivation="planar", pass_t_side=0.0, pass_t_top=None, conformal_over=None, boundary="abc")
    options.update(changes)
    return native.rfic_build(path, stack, **options)


def series_impedances(g, f, order=1):
    """Re and Im of -1/Y12 of every two-port (ports 2k, 2k + 1) of the model at f, and the
    mesh's stats."""
    mesh, stats = g.mesh()
    s = np.asarray(Simulation(mesh, g.model(), [f], order=order).run_sweep().sparams)[0]
    y = np.linalg.solve(np.eye(len(s)) + s, np.eye(len(s)) - s) / 50.0
    return np.array([-1 / y[k, k + 1] for k in range(0, len(s), 2)]), stats


def material_tets(stats):
    """The tetrahedra the materials of an rfic_build model hold, summed over materials."""
    return sum(n for name, n in stats.groups.items() if name.startswith(("dielectric_", "air_")))


# ---------------------------------------------------------------------------------------
# A strip's resistance, drawn as one or several rectangles

# Each strip drawn as rectangles [x0, x1] along it, in fractions of its length.
DRAWINGS = {"one": [(0, 1)], "two abutting": [(0, 0.5), (0.5, 1)],
            "three abutting": [(0, 0.3), (0.3, 0.7), (0.7, 1)], "two overlapping": [(0, 0.6), (0.4, 1)]}
LENGTHS = (100 * um, 200 * um)


def strip_stack():
    """A perfectly conducting ground under 5 um of oxide, the strip on the oxide, air."""
    return Stack("strip", [PdkLayer("GND", 1, 0, -1 * um, 1 * um, sigma=1e10), PdkLayer("TM", 2, 0, 5 * um, T, sigma=SIGMA)],
                 [DielectricLayer("ox", "ox", 0.0, 5 * um), DielectricLayer("air", "air", 5 * um, 15 * um)],
                 {"ox": StackMaterial("ox", er=4.1), "air": StackMaterial("air")})


def strips_layout(path, gap=30.0):
    """Every drawing at both lengths, one strip beside the next over one ground, a port
    at each end; returns the ports."""
    lib = gdstk.Library(unit=um, precision=1e-9)
    cell = lib.new_cell("STRIPS")
    ports, y = [], 0.0
    for pieces in DRAWINGS.values():
        for length in LENGTHS:
            n = length / um
            cell.add(*(gdstk.rectangle((a * n, y - W / um / 2), (b * n, y + W / um / 2), layer=2) for a, b in pieces))
            ports += [via_port(x, (y - 5) * um, (y + 5) * um) for x in (0.0, length)]
            y += gap
    cell.add(gdstk.rectangle((0, -W / um), (LENGTHS[1] / um, y - gap + W / um), layer=1))
    lib.write_gds(str(path))
    return ports


# The conductor model of the strip and the conductivity along it.
@pytest.mark.parametrize("model, sigma_along", [("volume_iso", SIGMA), ("volume", native.VIA_LATERAL_FACTOR * SIGMA),
                                                (None, SIGMA)], ids=["volume_iso", "volume", "surface impedance"])
def test_strip_resistance_whatever_its_polygons(tmp_path, model, sigma_along):
    # At 0.1 GHz the skin depth (9 um) is three times the strip's thickness: the current
    # spreads over the section and R' is the DC resistance. Without a model the layer is
    # a surface impedance (no band given).
    path = tmp_path / "strips.gds"
    ports = strips_layout(path)
    g, report = build(path, strip_stack(), ports, conductor_model=model and {"TM": model})
    assert len(report["conductors"]["TM"]) == sum(len(p) for p in DRAWINGS.values()) * len(LENGTHS)
    z, stats = series_impedances(g, 1e8)
    # One material per conductor layer: the materials' tetrahedra add up to the mesh.
    assert material_tets(stats) == stats.n_tets
    r_dc = 1 / (sigma_along * W * T)
    r_per_m = (z[1::2].real - z[::2].real) / (LENGTHS[1] - LENGTHS[0])
    for drawing, r in zip(DRAWINGS, r_per_m):
        assert r == pytest.approx(r_dc, rel=0.03), drawing
