"""The lines of the rfic_build tests of per-length constants: the build with the options a
test leaves alone, strips over a plate with every default, their multiconductor pi model
from a sweep and from two lengths, and the two-dimensional solve of their cross-section
that they are checked against."""

import types
import warnings

import numpy as np
import pytest

import quellon._native as native
from quellon._native import MeshSpec, Simulation

gdstk = pytest.importorskip("gdstk")

um = 1e-6


def build(path, stack, ports, **changes):
    options = dict(top_cell=None, ports=ports, margin=5 * um, air=15 * um, air_top=None, pec_floor=False,
                   conductor_model=None, band=None, mesh=MeshSpec(conductor=10 * um, port=10 * um, global_h=80 * um),
                   passivation="planar", pass_t_side=0.0, pass_t_top=None, conformal_over=None, boundary="abc")
    options.update(changes)
    return native.rfic_build(path, stack, **options)


def strips_over_plate(tmp_path, stack, strip, plate, centres, length, width=10 * um, plate_width=120 * um, **changes):
    """Strips `width` wide on layer `strip` centred at y = `centres`, `length` long, over a
    plate on layer `plate`, a port from the plate to each strip at each end (those at x = 0
    first); every other option a default. Returns the geometry and the report."""
    s, p = (next(l for l in stack.layers if l.name == name) for name in (strip, plate))
    lib = gdstk.Library(unit=um, precision=1e-9)
    cell = lib.new_cell("LINES")
    for y in centres:
        cell.add(gdstk.rectangle((0, (y - width / 2) / um), (length / um, (y + width / 2) / um), layer=s.gds,
                                 datatype=s.datatype))
    cell.add(gdstk.rectangle((0, -plate_width / 2 / um), (length / um, plate_width / 2 / um), layer=p.gds,
                             datatype=p.datatype))
    path = tmp_path / f"lines{len(centres)}_{round(length / um)}.gds"
    lib.write_gds(str(path))
    ports = [types.SimpleNamespace(z=(plate, strip), axis="y", span=(y - width / 2, y + width / 2), at=x, marker=None,
                                   z0=50.0) for x in (0.0, length) for y in centres]
    options = dict(top_cell=None, ports=ports, margin=10 * um, air=20 * um, air_top=None, pec_floor=False,
                   conductor_model=None, band=None, mesh=None, passivation="planar", pass_t_side=0.0, pass_t_top=None,
                   conformal_over=None, boundary="abc")
    options.update(changes)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g, report = native.rfic_build(str(path), stack, **options)
    assert [str(w.message) for w in caught if w.category is UserWarning] == report["warnings"]
    return g, report


def line_matrices(g, f, order):
    """Per strip pair of ends the multiconductor pi model of the swept lines at f: the
    series impedance matrix Z (ohm) and the shunt admittance matrix Y (S) of the whole
    length, and the mesh's element count."""
    mesh, stats = g.mesh()
    s = np.asarray(Simulation(mesh, g.model(), [f], order=order).run_sweep().sparams)[0]
    y = np.linalg.solve(np.eye(len(s)) + s, np.eye(len(s)) - s) / 50.0
    k = len(s) // 2
    ends, across = y[:k, :k], y[:k, k:]
    return -np.linalg.inv(across), 2 * (ends + across), stats.n_tets


def per_length(tmp_path, stack, strip, plate, centres, f, order, lengths=(100 * um, 200 * um), **changes):
    """Z' and Y' of the lines from two lengths (the ends fall out), the element counts, and
    the longer line's geometry and report."""
    z, y, tets = [], [], []
    for length in lengths:
        g, report = strips_over_plate(tmp_path, stack, strip, plate, centres, length, **changes)
        zs, yp, n = line_matrices(g, f, order)
        z.append(zs)
        y.append(yp)
        tets.append(n)
    span = lengths[1] - lengths[0]
    return (z[1] - z[0]) / span, (y[1] - y[0]) / span, tets, g, report


def cross_section_reference(stack, strip, plate, centres, currents, f, width=10 * um, plate_width=120 * um,
                            margin=10 * um):
    """Z' (the voltage along the first strip against the plate per length for the strip
    currents given) and C' (for the strips at the potentials `currents` as volts, the
    first strip's charge per volt) of the cross-section in two dimensions, every metal
    lossy; the stack's slabs as wide as the model, air above."""
    import quasi_static

    s, p = (next(l for l in stack.layers if l.name == name) for name in (strip, plate))
    cond = [(y - width / 2, y + width / 2, s.z, s.z + s.thickness) for y in centres]
    cond.append((-plate_width / 2, plate_width / 2, p.z, p.z + p.thickness))
    y_breaks = sorted({b for c in cond for b in c[:2]})
    z_breaks = sorted({b for c in cond for b in c[2:]})
    # The plate returns what the strips carry.
    e = quasi_static.series_impedance([(*c, sig, i) for c, sig, i in zip(cond, [s.sigma] * len(centres) + [p.sigma],
                                                                          [*currents, -sum(currents)])],
                                      f, y_breaks, z_breaks, h_min=0.1 * um)
    half = plate_width / 2 + margin
    slabs = [(d.z, d.z + d.thickness, stack.materials[d.material].er) for d in stack.dielectrics]

    def eps(y, z):
        out = np.ones(np.broadcast(y, z).shape)
        for lo, hi, er in slabs:
            out = np.where((np.abs(y) < half) & (z > lo) & (z < hi), er, out)
        return out

    c = quasi_static.capacitance(eps, [(*c, v) for c, v in zip(cond, [*currents, 0.0])], [-half, *y_breaks, half],
                                 z_breaks + [b for lo, hi, _ in slabs for b in (lo, hi) if abs(b) < 50 * um],
                                 h_min=0.05 * um)
    # The field's energy for the potentials given is the sum over strips of charge times
    # potential over two: with the strips alike, each strip's charge per volt.
    return e[0] - e[-1], c / sum(v * v for v in currents)
