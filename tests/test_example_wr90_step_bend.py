"""The WR-90 E-plane bend example end to end (a gmsh-written STEP file of a mitred
bend, add_step, our mesher, a frequency sweep and time-domain runs on the same mesh):
the model against gmsh's reading of the same file, the two solvers' S-parameters
against each other, and what a lossless, reciprocal, matched bend must show."""

import contextlib
import io
import os
import sys

import numpy as np
import pytest

gmsh = pytest.importorskip("gmsh")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import wr90_step_bend as example  # noqa: E402


def gmsh_reading(step_path):
    """The volume (file units) and bounding box of the file's solids as gmsh's
    OpenCASCADE reads them back."""
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        solids = [e for e in gmsh.model.occ.importShapes(step_path) if e[0] == 3]
        gmsh.model.occ.synchronize()
        return sum(gmsh.model.occ.getMass(*s) for s in solids), gmsh.model.getBoundingBox(-1, -1)
    finally:
        gmsh.finalize()


# The coarse run takes a minute under the sanitizers; its tests run in the plain pass only.
@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = example.run(str(tmp_path_factory.mktemp("bend")), coarse=True)
    return result, out.getvalue()


@pytest.mark.heavy
def test_mesh_fills_the_model_gmsh_reads_from_the_same_file(coarse):
    result, _ = coarse
    volume, box = gmsh_reading(result["step"])  # mm^3, mm
    a, b, c, feed = example.A, example.B, example.MITRE, example.FEED
    assert volume == pytest.approx(a * (b * (2 * feed + b) - c * c / 2), rel=1e-9)
    # Flat walls only: the tetrahedra fill the part read in millimetres and scaled to
    # metres up to round-off.
    assert result["volume_m3"] * 1e9 == pytest.approx(volume, rel=1e-6)

    nodes = np.asarray(result["mesh"].viewer()[0], dtype=float).reshape(-1, 3) * 1e3
    np.testing.assert_allclose(np.r_[nodes.min(axis=0), nodes.max(axis=0)], box, atol=1e-6)
    # The mitre: no node beyond its plane z - y = feed + b - c, and some on it.
    assert (nodes[:, 2] - nodes[:, 1]).max() == pytest.approx(feed + b - c, abs=1e-9)


@pytest.mark.heavy
def test_both_solvers_agree_on_a_lossless_reciprocal_matched_bend(coarse):
    result, _ = coarse
    f, fd, td = result["freqs"], result["fd"], result["td"]
    assert fd.shape == td.shape == (len(f), 2, 2)
    np.testing.assert_allclose(fd[:, 0, 1], fd[:, 1, 0], atol=1e-3)
    np.testing.assert_allclose(np.abs(fd[:, 0, 0]) ** 2 + np.abs(fd[:, 1, 0]) ** 2, 1.0, atol=1e-3)
    # The mitre matches the bend: it hardly reflects across the band.
    assert np.abs(fd[:, 0, 0]).max() < 0.05
    # The time-domain runs on the same mesh: the same S21, magnitude and phase, across
    # the band, and the same small reflection.
    assert np.abs(td[:, 1, 0] - fd[:, 1, 0]).max() <= 0.01
    assert np.abs(td[:, 0, 0] - fd[:, 0, 0]).max() <= 0.01
    np.testing.assert_allclose(td[:, 0, 1], td[:, 1, 0], atol=0.01)


@pytest.mark.heavy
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
    assert open(os.path.join(out_dir, "wr90_bend.s2p")).read().count("\n") > len(result["freqs"])


def test_a_failing_stage_names_itself_and_what_to_change(tmp_path, monkeypatch):
    def broken_step(path):
        with open(path, "w") as f:
            f.write("ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n")

    monkeypatch.setattr(example, "write_bend_step", broken_step)
    with pytest.raises(example.StageError) as info:
        example.run(str(tmp_path), coarse=True, plot=False)
    text = str(info.value)
    assert text.startswith(f"model build: {tmp_path / 'wr90_bend.step'} failed: ")
    assert "no solid (MANIFOLD_SOLID_BREP) in the file" in text
    assert " -- " in text
