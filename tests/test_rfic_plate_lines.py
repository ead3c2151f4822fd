"""SG13G2's TopMetal2 line over a plate, built by rfic_build from gdstk layouts with the
default conductor models, against a two-dimensional solve of its cross-section with
every metal lossy: over a thin TopMetal1 or Metal5 plate, and on both sides of the
switch between the volume conductor and the surface impedance; and the meshing across a
thick metal's thickness that a band asks for."""

import types
import warnings

import numpy as np
import pytest

import quellon._native as native
from quellon._native import MeshSpec, Simulation, Stack
from rfic_lines import build, cross_section_reference, line_matrices, strips_over_plate, um
from rfic_said import besides_order_one, ignore_order_one

gdstk = pytest.importorskip("gdstk")

# The order-1 warning of metals meshed coarser than their thickness is not at issue here
# but where a test says so.
pytestmark = ignore_order_one

# A TopMetal2 strip 10 um wide.
W = 10 * um


# ---------------------------------------------------------------------------------------
# A strip over a thin ground plate, with the default conductor models

# SG13G2: the strip on TopMetal2 (3 um of 30.3 MS/m, its bottom at 11.2303 um) over a plate
# 120 um wide on TopMetal1 (2 um of 27.8 MS/m, from 6.4303 um) or Metal5 (0.49 um of
# 23.19 MS/m, from 5.09 um): GDS layer, bottom, thickness, conductivity. At 0.1 GHz the
# skin depths (9 to 10 um) are three to twenty times the thicknesses, at 1 GHz about
# TopMetal2's.
TM2 = (134, 11.2303 * um, 3 * um, 3.03e7)
PLATES = {"TopMetal1": (126, 6.4303 * um, 2 * um, 2.78e7), "Metal5": (67, 5.09 * um, 0.49 * um, 2.319e7)}
PLATE = 120 * um


@pytest.fixture(scope="module")
def plate_references():
    """R' + j omega L' of each cross-section at 0.1 and 1 GHz from the 2-D solve, both
    metals lossy; the solve's DC limit is the two metals' 1/(sigma w t) in series. Its
    smallest cells of 0.2 um (three across Metal5) read R' and L' within 0.1 % of 0.1 um."""
    import quasi_static

    out = {}
    for name, (_, z, t, sigma) in PLATES.items():
        conductors = [(-W / 2, W / 2, TM2[1], TM2[1] + TM2[2], TM2[3], 1.0),
                      (-PLATE / 2, PLATE / 2, z, z + t, sigma, -1.0)]
        breaks = ([-PLATE / 2, -W / 2, W / 2, PLATE / 2], [z, z + t, TM2[1], TM2[1] + TM2[2]])
        fields = {f: quasi_static.series_impedance(conductors, f, *breaks, h_min=0.2 * um) for f in (1e3, 1e8, 1e9)}
        dc = 1 / (TM2[3] * W * TM2[2]) + 1 / (sigma * PLATE * t)
        assert (fields[1e3][0] - fields[1e3][1]).real == pytest.approx(dc, rel=1e-4)
        out[name] = {f: fields[f][0] - fields[f][1] for f in (1e8, 1e9)}
    return out


def strip_over_plate(tmp_path, plate, length, band, h):
    """The line `length` long in SG13G2 with the default conductor models (its
    passivation left out), a port from the plate up to the strip at each end."""
    lib = gdstk.Library(unit=um, precision=1e-9)
    lib.new_cell("LINE").add(gdstk.rectangle((0, -W / um / 2), (length / um, W / um / 2), layer=TM2[0]),
                             gdstk.rectangle((0, -PLATE / um / 2), (length / um, PLATE / um / 2),
                                             layer=PLATES[plate][0]))
    path = tmp_path / f"line{round(length / um)}.gds"
    lib.write_gds(str(path))
    ports = [types.SimpleNamespace(z=(plate, "TopMetal2"), axis="y", span=(-W / 2, W / 2), at=x, marker=None,
                                   z0=50.0) for x in (0.0, length)]
    with pytest.warns(UserWarning) as caught:
        g, report = build(path, Stack.sg13g2(), ports, margin=10 * um, air=20 * um, air_top=40 * um, band=band,
                          passivation="none",
                          mesh=MeshSpec(conductor=h, port=h, global_h=60 * um, slabs={"Substrate": 100 * um,
                                                                                      "SiO2": 30 * um}))
    said = [str(w.message) for w in caught]
    assert said == report["warnings"] and said[0].startswith('rfic.build: passivation="none" removed the slab Passive')
    return g, besides_order_one(said[1:])


@pytest.mark.heavy
@pytest.mark.parametrize("plate, h", [("TopMetal1", 14 * um), ("TopMetal1", 10 * um), ("Metal5", 10 * um)],
                         ids=["TopMetal1 at 14 um", "TopMetal1 at 10 um", "Metal5 at 10 um"])
def test_strip_over_a_thin_plate_with_the_defaults(tmp_path, plate_references, plate, h):
    # Both metals are thinner than a few skin depths: their current spreads over their
    # thickness, where the field puts it, and they are meshed as conductors with or
    # without a band. As surface impedances on both faces of each metal (half the metal
    # behind each), the plate, whose field meets its top only, read up to twice its loss:
    # over TopMetal1 R' +14 / +28 % and L' +60 % at 0.1 / 1 GHz (order 2, 10 um), over
    # Metal5 R' +5 / +48 % and L' +109 / +19 %.
    reference = plate_references[plate]
    freqs = sorted(reference)
    series = []
    for length in (100 * um, 200 * um):
        g, said = strip_over_plate(tmp_path, plate, length, None, h)
        assert [w.split(" (")[0] for w in said] == [f"rfic.build: no band given, layer {name}"
                                                    for name in sorted([plate, "TopMetal2"], key=["Metal5", "TopMetal1",
                                                                                                 "TopMetal2"].index)]
        assert all("is meshed as a volume conductor" in w for w in said)
        # The band the warning asks for chooses the same models and sizes.
        g_band, said_band = strip_over_plate(tmp_path, plate, length, (0.1e9, 2e9), h)
        assert said_band == [] and native._testing.geometry_records(g_band) == native._testing.geometry_records(g)
        mesh, _ = g.mesh()
        s = np.asarray(Simulation(mesh, g.model(), freqs, order=2).run_sweep().sparams)
        series.append(np.array([-1 / np.linalg.solve(np.eye(2) + sk, np.eye(2) - sk)[0, 1] * 50.0 for sk in s]))
    per_length = (series[1] - series[0]) / (100 * um)
    for f, got in zip(freqs, per_length):
        assert got.real == pytest.approx(reference[f].real, rel=0.05), f"R' at {f / 1e9:g} GHz"
        assert got.imag == pytest.approx(reference[f].imag, rel=0.05), f"L' at {f / 1e9:g} GHz"


def tm2_line_tets(tmp_path, band):
    g, report = strips_over_plate(tmp_path, Stack.sg13g2(), "TopMetal2", "TopMetal1", (0.0,), 100 * um, band=band)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "region .* thick", RuntimeWarning)  # the thin passivation
        _, stats = g.mesh()
    return stats.n_tets, g, report


@pytest.mark.heavy
def test_a_band_meshes_thick_metals_across_their_thickness_not_over_their_area(tmp_path):
    # SG13G2's TopMetal2 line over a TopMetal1 plate, 100 um long, every other option a
    # default. Up to 10 GHz both metals are over 1.5 skin depths thick, and were meshed at
    # their skin depth in every direction: 1.2 million elements against 10 000 without the
    # band. Now they are meshed in sublayers (3 of TopMetal1, 4 of TopMetal2), their
    # sides finer, their area at the conductors' size.
    without, _, _ = tm2_line_tets(tmp_path, None)
    with_band, g, report = tm2_line_tets(tmp_path, (1e9, 1e10))
    assert with_band < 3 * without
    objects = native._testing.geometry_records(g)["objects"]
    for layer, sublayers in (("TopMetal1", 3), ("TopMetal2", 4)):
        prism, *sheets = report["conductors"][layer]
        assert len(sheets) == sublayers - 1 and all(g.is_sheet(i) for i in sheets)
        assert objects[prism]["maxh"] == pytest.approx(12 * um)
    # A band that asks for a million elements more says so before anything is meshed.
    big, report = strips_over_plate(tmp_path, Stack.sg13g2(), "TopMetal2", "TopMetal1", (0.0,), 100 * um,
                                    plate_width=6000 * um, band=(1e9, 1e11))
    assert any(w.startswith("rfic.build: band=(1.00e9, 1.00e11) meshes the conductors' skin depth")
               for w in report["warnings"])


# SG13G2's TopMetal2 (3 um) is 4 skin depths thick at 14.9 GHz: with bands from 14.1 and
# 15.6 GHz it is a volume conductor on one side and a surface impedance on the other.
# They once met on meshes five times apart (at order 1 L' 7.4 % and C' 21 % apart); now
# on one mesh, within 3 % of each other at order 2 (R' 1.9, L' 2.3, C' 1.7 %) and within
# 6 % of the two-dimensional solve. The two models are compared on the 100 um line whole:
# its ends (the ports) are the same in both and hold under a tenth of its R, L and C, so
# a difference along it shows nearly undiluted, and the longer line, the costliest solve,
# is solved on one side only.
@pytest.mark.heavy
def test_the_two_conductor_models_meet_at_the_switch(tmp_path):
    stack, f = Stack.sg13g2(), 15e9
    z_ref, _ = cross_section_reference(stack, "TopMetal2", "TopMetal1", (0.0,), (1.0,), f)
    lines = {}  # (surface impedance?, length): the line's series Z and shunt Y
    for f_min, model, lengths in ((14.1e9, False, (100 * um, 200 * um)), (15.6e9, True, (100 * um,))):
        for length in lengths:
            g, report = strips_over_plate(tmp_path, stack, "TopMetal2", "TopMetal1", (0.0,), length,
                                          band=(f_min, 20e9), passivation="none")
            strip = report["conductors"]["TopMetal2"][0]
            assert native._testing.geometry_records(g)["objects"][strip]["void"] is model  # "sibc" above 4
            z, y, _ = line_matrices(g, f, order=2)
            lines[model, length] = (z[0, 0], y[0, 0])
    # The volume conductor's line per length (the ends fall out) against the 2-D solve.
    z = (lines[False, 200 * um][0] - lines[False, 100 * um][0]) / (100 * um)
    assert z.real == pytest.approx(z_ref.real, rel=0.06), "R'"
    assert z.imag == pytest.approx(z_ref.imag, rel=0.06), "L'"
    (z_volume, y_volume), (z_surface, y_surface) = lines[False, 100 * um], lines[True, 100 * um]
    for name, volume, surface in zip(("R", "L", "C"), (z_volume.real, z_volume.imag, y_volume.imag),
                                     (z_surface.real, z_surface.imag, y_surface.imag)):
        assert volume == pytest.approx(surface, rel=0.03), name
