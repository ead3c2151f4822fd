"""VTK series and viewer trajectories of time-domain states, read back by independent
readers (meshio, pyvista/VTK) and checked against NumPy."""

import os
from pathlib import Path

import numpy as np
import pytest

import quellon

GOLDEN = Path(__file__).parent / "golden" / "td_vtk"


def cavity(nx=1, ny=1, nz=1, order=1, lx=1.0, ly=1.0, lz=1.0):
    return quellon.TdSession.box_cavity(nx, ny, nz, lx, ly, lz, order)


def golden_state(session):
    # Every number form: integers, fractions, tiny, huge, signed zero, NaN, infinities.
    n = session.n_dofs()
    y = (np.arange(n, dtype=float) - 70.0) / 8.0
    y[:8] = [1e-10, -0.0, np.nan, np.inf, -np.inf, 1e21, 0.1, 5e-324]
    return y


def test_golden_pair_of_the_unit_cavity(tmp_path):
    s = cavity()
    pvd = s.export_vtk(golden_state(s), str(tmp_path / "cavity"), times=[2.5e-9])
    assert pvd == str(tmp_path / "cavity.pvd")
    for name in ("cavity_0000.vtu", "cavity.pvd"):
        assert (tmp_path / name).read_bytes() == (GOLDEN / name).read_bytes(), name


@pytest.mark.parametrize(
    "shape, times, files, steps",
    [
        ("state", None, ["run_0000.vtu"], ["0"]),
        ("empty", None, [], []),
        ("two", [0.5, 1e-10], ["run_0000.vtu", "run_0001.vtu"], ["0.5", "0.0000000001"]),
        ("two", None, ["run_0000.vtu", "run_0001.vtu"], ["0", "1"]),
    ],
)
def test_frames_and_their_times(tmp_path, shape, times, files, steps):
    s = cavity()
    n = s.n_dofs()
    states = {"state": np.zeros(n), "empty": np.zeros((0, n)), "two": np.zeros((2, n))}[shape]
    pvd = s.export_vtk(states, str(tmp_path / "run"), times)
    assert sorted(p.name for p in tmp_path.glob("*.vtu")) == files
    text = Path(pvd).read_text()
    lines = [f'    <DataSet timestep="{t}" file="{f}"/>' for t, f in zip(steps, files)]
    assert text.splitlines()[3 : 3 + len(lines)] == lines
    assert text.count("<DataSet") == len(files)


def test_counts_that_do_not_fit_create_nothing(tmp_path):
    s = cavity()
    n = s.n_dofs()
    with pytest.raises(ValueError, match=rf"states carry {3 * (n + 1)} values, not a multiple of n_dof = {n}"):
        s.export_vtk(np.zeros((3, n + 1)), str(tmp_path / "out" / "run"))
    with pytest.raises(ValueError, match=r"times has 2 entries, expected 3"):
        s.export_vtk(np.zeros((3, n)), str(tmp_path / "out" / "run"), times=[0.0, 1.0])
    with pytest.raises(TypeError):
        s.export_vtk(np.zeros((3, n)), str(tmp_path / "out" / "run"), times="abc")
    assert list(tmp_path.iterdir()) == []


def test_series_name_and_folder_from_the_path(tmp_path, monkeypatch):
    s = cavity()
    y = np.zeros((2, s.n_dofs()))
    # A missing folder is made; an extension stays part of the name.
    assert s.export_vtk(y, str(tmp_path / "out" / "run")) == str(tmp_path / "out" / "run.pvd")
    assert (tmp_path / "out" / "run_0001.vtu").is_file()
    assert s.export_vtk(y, str(tmp_path / "out" / "run.pvd")) == str(tmp_path / "out" / "run.pvd.pvd")
    assert (tmp_path / "out" / "run.pvd_0000.vtu").is_file()
    # Trailing separators do not count: the series "results" in the working folder.
    monkeypatch.chdir(tmp_path)
    assert s.export_vtk(y, "results/") == "results.pvd"
    assert sorted(p.name for p in tmp_path.glob("results*")) == ["results.pvd", "results_0000.vtu", "results_0001.vtu"]


@pytest.mark.heavy
def test_five_digit_frame_numbers(tmp_path):
    s = cavity()
    s.export_vtk(np.zeros((10001, s.n_dofs())), str(tmp_path / "run"))
    assert (tmp_path / "run_9999.vtu").is_file() and (tmp_path / "run_10000.vtu").is_file()
    assert 'file="run_10000.vtu"' in (tmp_path / "run.pvd").read_text()


def test_bad_paths(tmp_path):
    s = cavity()
    y = np.zeros(s.n_dofs())
    with pytest.raises(ValueError):
        s.export_vtk(y, str(tmp_path / "a\0b"))
    (tmp_path / "plain").write_text("x")
    with pytest.raises(OSError):
        s.export_vtk(y, str(tmp_path / "plain" / "sub" / "run"))
    assert (tmp_path / "plain").read_text() == "x"


def layouts(c):
    """`c` (C-ordered, two-dimensional) in other memory layouts with the same values:
    Fortran order, a strided view, reversed strides, and misaligned bytes."""
    wide = np.zeros((c.shape[0], 2 * c.shape[1]))
    wide[:, ::2] = c
    raw = np.zeros(c.nbytes + 1, dtype=np.uint8)
    raw[1:] = np.frombuffer(c.tobytes(), dtype=np.uint8)
    return {
        "fortran": np.asfortranarray(c),
        "strided": wide[:, ::2],
        "reversed": np.ascontiguousarray(c[::-1, ::-1])[::-1, ::-1],
        "misaligned": np.frombuffer(raw, dtype=np.float64, offset=1).reshape(c.shape),
    }


def test_any_layout_is_read_as_numpy_reads_it(tmp_path):
    s = cavity()
    c = np.random.default_rng(3).standard_normal((2, s.n_dofs()))
    s.export_vtk(c, str(tmp_path / "c"))
    expected = [(tmp_path / f"c_000{k}.vtu").read_bytes() for k in range(2)]
    for name, y in layouts(c).items():
        assert not y.flags.c_contiguous or not y.flags.aligned, name
        s.export_vtk(y, str(tmp_path / name))
        assert [(tmp_path / f"{name}_000{k}.vtu").read_bytes() for k in range(2)] == expected, name
    # One state as a strided view.
    s.export_vtk(layouts(c)["strided"][1], str(tmp_path / "one"))
    assert (tmp_path / "one_0000.vtu").read_bytes() == expected[1]
    with pytest.raises(TypeError):
        s.export_vtk(np.zeros(s.n_dofs(), dtype=np.float32), str(tmp_path / "run"))


def test_viewer_reads_any_layout_as_numpy_reads_it():
    s = cavity()
    c = np.random.default_rng(5).standard_normal((3, s.n_dofs()))
    expected = s.viewer_trajectory(c)
    for name, y in layouts(c).items():
        assert s.viewer_trajectory(y) == expected, name


def test_export_during_a_run_is_refused(tmp_path):
    s = cavity(2, 2, 2)
    seen = []

    def waveform(t):
        if not seen:
            try:
                s.export_vtk(np.zeros(s.n_dofs()), str(tmp_path / "run"))
            except RuntimeError as e:
                seen.append(str(e))
        return 0.0

    s.transient(dt=1e-2, steps=1, source_dof=0, waveform=waveform, method="explicit", verbose=False)
    assert seen == ["Already mutably borrowed"]


def test_meshio_reads_each_element_with_its_own_corner_values(tmp_path):
    meshio = pytest.importorskip("meshio")
    s = cavity(2, 1, 1, order=2, lx=2.0)
    n_elem, n = s.n_tets(), s.n_dofs()
    rng = np.random.default_rng(7)
    states = rng.standard_normal((2, n))
    states[1, :3] = [1e300, 5e-324, -0.0]
    s.export_vtk(states, str(tmp_path / "run"))
    corner_e = None
    for k in range(2):
        m = meshio.read(tmp_path / f"run_{k:04}.vtu")
        assert m.points.shape == (4 * n_elem, 3)
        assert [(c.type, len(c.data)) for c in m.cells] == [("tetra", n_elem)]
        assert np.array_equal(m.cells[0].data, np.arange(4 * n_elem).reshape(n_elem, 4))
        e, h = m.point_data["E"], m.point_data["H"]
        assert e.shape == h.shape == (4 * n_elem, 3)
        # Every value is one of its element's state entries, bit for bit, and E and H
        # sit in the same node's block of six.
        block = states[k].reshape(-1, 6)
        rows = {row.tobytes(): i for i, row in enumerate(block[:, :3])}
        idx = np.array([rows[r.tobytes()] for r in e])
        assert np.array_equal(h.view(np.uint64), block[idx, 3:].view(np.uint64))
        np_elem = n // (6 * n_elem)
        assert np.array_equal(idx // np_elem, np.repeat(np.arange(n_elem), 4))
        corner_e = idx if corner_e is None else corner_e
        assert np.array_equal(idx, corner_e)


def test_pyvista_reads_the_series(tmp_path):
    pv = pytest.importorskip("pyvista")
    s = cavity(2, 1, 1, order=2, lx=2.0, ly=0.5, lz=0.75)
    times = [0.0, 1.5e-10, 3e-10]
    pvd = s.export_vtk(np.zeros((3, s.n_dofs())), str(tmp_path / "a&b"), times)
    reader = pv.get_reader(pvd)
    assert reader.time_values == pytest.approx(times, rel=0, abs=0)
    reader.set_active_time_value(times[2])
    grid = reader.read()[0]
    volumes = np.abs(grid.compute_cell_sizes(length=False, area=False)["Volume"])
    assert volumes.sum() == pytest.approx(2.0 * 0.5 * 0.75, rel=1e-12)
    assert grid.n_cells == s.n_tets()


# --- viewer trajectory ----------------------------------------------------------------


@pytest.mark.parametrize(
    "n_frames, max_frames, kept",
    [
        (180, 180, list(range(180))),
        (1, 0, [0]),
        (5, 0, [0]),
        (5, 1, [0]),
        (1000, 3, [0, 500, 999]),  # step 499.5: the tie rounds to the even 500
    ],
)
def test_kept_frames(n_frames, max_frames, kept):
    s = cavity()
    v = s.viewer_trajectory(np.zeros((n_frames, s.n_dofs())), max_frames)
    assert v["frames"] == kept


def test_default_keeps_180_frames():
    s = cavity()
    v = s.viewer_trajectory(np.zeros((181, s.n_dofs())))
    assert len(v["frames"]) == 180 and v["frames"][0] == 0 and v["frames"][-1] == 180
    assert list(v) == ["nodes", "tets", "n_node", "n_elem", "bbox", "frames", "field_max", "frames_e", "frames_h"]


def test_zero_fields_and_refusals():
    s = cavity()
    n = s.n_dofs()
    v = s.viewer_trajectory(np.zeros((2, n)))
    assert v["field_max"] == {"E": 1e-30, "H": 1e-30}
    assert all(q == 0 for f in v["frames_e"] + v["frames_h"] for q in f)
    for bad in (np.zeros(0), np.zeros(n + 1)):
        with pytest.raises(ValueError, match=rf"states carry {bad.size} values, not a positive multiple of n_dof = {n}"):
            s.viewer_trajectory(bad)


def test_viewer_against_numpy():
    meshio = pytest.importorskip("meshio")
    n_cells = 3
    s = cavity(n_cells, n_cells, n_cells, order=2)
    n_elem, n = s.n_tets(), s.n_dofs()
    rng = np.random.default_rng(3)
    states = rng.standard_normal((7, n))
    states[4] *= 5.0  # a kept frame holds the largest magnitudes
    states[5] *= 50.0  # and one that is not kept does not count
    v = s.viewer_trajectory(states, max_frames=4)
    assert v["frames"] == [0, 2, 4, 6]
    assert v["n_node"] == (n_cells + 1) ** 3 and v["n_elem"] == n_elem

    # Corner positions and values as the VTK export writes them (every corner its own point).
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        s.export_vtk(states[v["frames"]], os.path.join(d, "r"))
        meshes = [meshio.read(os.path.join(d, f"r_{k:04}.vtu")) for k in range(4)]
    corners = meshes[0].points
    merged, inverse, counts = np.unique(np.round(corners * 1e6), axis=0, return_inverse=True, return_counts=True)
    inverse = inverse.ravel()
    assert np.array_equal(np.array(v["tets"]), inverse)
    nodes = np.array(v["nodes"]).reshape(-1, 3)
    assert np.allclose(nodes, merged / 1e6, atol=1e-6)
    assert v["bbox"] == {"min": [0.0, 0.0, 0.0], "max": [1.0, 1.0, 1.0]}

    def means(field):
        out = []
        for m in meshes:
            mags = np.sqrt((m.point_data[field][:, 0] ** 2 + m.point_data[field][:, 1] ** 2) + m.point_data[field][:, 2] ** 2)
            sums = np.zeros(len(merged))
            np.add.at(sums, inverse, mags)
            out.append(sums / counts)
        return np.array(out)

    for field, key in (("E", "frames_e"), ("H", "frames_h")):
        mean = means(field)
        top = mean.max()
        assert v["field_max"][field] == pytest.approx(top, rel=1e-14)
        expected = np.clip(np.rint(mean / v["field_max"][field] * 1000.0), 0, 1000)
        assert np.array_equal(np.array(v[key]), expected)
        assert np.array(v[key]).max() == 1000
