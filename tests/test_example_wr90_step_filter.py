"""The WR-90 iris filter example end to end (a gmsh-written STEP file, add_step, our
mesher, a frequency sweep and time-domain runs on the same mesh): the model's volume
against gmsh's on the same file, the two solvers' S21 against each other, and the
physics a lossless reciprocal two-pole filter must show."""

import contextlib
import io
import os
import sys

import numpy as np
import pytest

gmsh = pytest.importorskip("gmsh")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import wr90_step_filter as example  # noqa: E402


def gmsh_volume(step_path):
    """The volume of the file's solids as gmsh's OpenCASCADE reads it back (file units)."""
    gmsh.initialize(["-noenv"], readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        entities = gmsh.model.occ.importShapes(step_path)
        gmsh.model.occ.synchronize()
        return sum(gmsh.model.occ.getMass(dim, tag) for dim, tag in entities if dim == 3)
    finally:
        gmsh.finalize()


@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = example.run(str(tmp_path_factory.mktemp("filter")), coarse=True)
    return result, out.getvalue()


def test_model_volume_is_gmsh_volume_of_the_same_file(coarse):
    result, _ = coarse
    reference = gmsh_volume(result["step"])  # mm^3
    plates = sum((example.A - w) * example.B * example.PLATE for w in example.WINDOWS)
    assert reference == pytest.approx(example.A * example.B * example.LENGTH - plates, rel=1e-9)
    # An all-planar solid, read in millimetres and scaled to metres: the tetrahedra
    # fill it exactly.
    assert result["volume_m3"] * 1e9 == pytest.approx(reference, rel=1e-6)


def test_coarse_run_is_a_lossless_reciprocal_band_pass(coarse):
    result, _ = coarse
    f, fd, td = result["freqs"], result["fd"], result["td"]
    assert fd.shape == td.shape == (len(f), 2, 2)
    np.testing.assert_allclose(fd[:, 0, 1], fd[:, 1, 0], atol=2e-3)
    np.testing.assert_allclose(np.abs(fd[:, 0, 0]) ** 2 + np.abs(fd[:, 1, 0]) ** 2, 1.0, atol=0.02)
    s21 = np.abs(fd[:, 1, 0])
    assert s21[0] < 0.3 and s21[-1] < 0.6  # stop bands at both ends
    assert s21.max() > 0.98
    # Both solvers see the same filter on the coarse mesh and the short run: the same
    # pass band and stop bands (their skirts part there; the irises' edges want finer
    # elements than the coarse mesh has).
    s21_td = np.abs(td[:, 1, 0])
    assert np.argmax(s21_td) == np.argmax(s21)
    assert s21_td.max() > 0.9 and s21_td[0] < 0.1 and s21_td[-1] < 0.4
    np.testing.assert_allclose(td[:, 0, 1], td[:, 1, 0], atol=0.05)


def test_prints_stage_times_and_a_line_per_frequency(coarse):
    result, text = coarse
    lines = text.splitlines()
    for name in ("model build", "mesh", "set-up", "solve FD", "solve TD"):
        assert any(line.startswith(f"[{name}] ") and line.endswith(" s") for line in lines), name
        assert result["times"][name] >= 0.0
    progress = [line for line in lines if line.lstrip().startswith("frequency ")]
    assert len(progress) == len(result["freqs"])
    assert progress[-1].split()[1] == f"{len(result['freqs'])}/{len(result['freqs'])}:"
    out_dir = os.path.dirname(result["step"])
    assert os.path.getsize(result["png"]) > 10_000
    assert open(os.path.join(out_dir, "wr90_filter.s2p")).read().count("\n") > len(result["freqs"])


def test_a_failing_stage_names_itself_and_what_to_change(tmp_path, monkeypatch):
    def broken_step(path):
        with open(path, "w") as f:
            f.write("ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n")

    monkeypatch.setattr(example, "write_filter_step", broken_step)
    with pytest.raises(example.StageError) as info:
        example.run(str(tmp_path), coarse=True, plot=False)
    text = str(info.value)
    assert text.startswith(f"model build: {tmp_path / 'wr90_filter.step'} failed: ")
    assert "no solid (MANIFOLD_SOLID_BREP) in the file" in text
    assert " -- " in text
