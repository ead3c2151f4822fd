"""The STL example end to end: a trimesh-made bracket imported, meshed by our mesher and
swept in WR-90; its meshed volume against trimesh's, the guide's S-parameters against
reciprocity and conservation of power, and a failing stage that says what to change."""

import os
import sys

import numpy as np
import pytest

trimesh = pytest.importorskip("trimesh")
pytest.importorskip("manifold3d")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import stl_part  # noqa: E402


@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = tmp_path_factory.mktemp("stl_part")
    return out, stl_part.run(str(out), coarse=True)


def test_meshed_part_has_the_volume_of_the_stl(coarse):
    out, (_, volume, _, _, _) = coarse
    # The oracle reads the file itself: the float32 corners are what both sides see.
    reference = trimesh.load(str(out / "bracket.stl"))
    assert reference.is_watertight
    assert volume == pytest.approx(reference.volume, rel=1e-9)


def test_guide_with_the_bracket_is_reciprocal_and_lossless(coarse):
    out, (result, _, _, s2p, times) = coarse
    s = result.sparams
    assert s.shape == (len(stl_part.COARSE_FREQUENCIES), 2, 2)
    np.testing.assert_allclose(s[:, 0, 1], s[:, 1, 0], atol=2e-3)
    np.testing.assert_allclose(np.abs(s[:, 0, 0]) ** 2 + np.abs(s[:, 1, 0]) ** 2, 1.0, atol=0.02)
    # The dielectric delays the wave: S21 lags the empty guide's -beta*L.
    k0 = 2 * np.pi * result.frequencies / 299792458.0
    beta = np.sqrt(k0 ** 2 - (np.pi / stl_part.A) ** 2)
    extra = np.angle(s[:, 1, 0] * np.exp(1j * beta * stl_part.LENGTH))
    assert np.all(extra < -0.05) and np.all(extra > -1.5)
    assert np.any(np.abs(s[:, 0, 0]) > 0.02)  # and reflects a little
    assert set(times) == {"model build", "mesh", "set-up", "solve"}
    assert (out / "bracket.s2p").read_text().splitlines()[2] == "# HZ S RI R 50"


def test_command_line_prints_stages_progress_and_table(tmp_path, capsys):
    assert stl_part.main([str(tmp_path), "--coarse"]) == 0
    out = capsys.readouterr().out.splitlines()
    stages = [line.split()[1:3] for line in out if line.startswith("stage ")]
    assert [s[0] if s[0] != "model" else "model build" for s in stages] == [
        "model build", "model build", "mesh", "set-up", "solve"]
    progress = [line for line in out if line.strip().startswith("frequency ")]
    assert len(progress) == len(stl_part.COARSE_FREQUENCIES)
    assert progress[-1].split()[1].rstrip(":") == f"{len(progress)}/{len(progress)}"
    assert any(line.startswith("bracket volume: meshed") for line in out)
    assert out[-1] == f"{tmp_path / 'bracket.s2p'}: {len(progress)} frequencies"


def test_an_open_surface_fails_in_the_model_build_stage(tmp_path, monkeypatch, capsys):
    def open_box(path):
        box = trimesh.creation.box((2e-3, 2e-3, 2e-3))
        box.apply_translation((stl_part.A / 2, stl_part.B / 2, stl_part.LENGTH / 2))
        box.update_faces(np.arange(len(box.faces)) != 0)  # one triangle short of closed
        box.export(str(path))
        return 1.0

    monkeypatch.setattr(stl_part, "write_bracket_stl", open_box)
    assert stl_part.main([str(tmp_path), "--coarse"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("model build: the guide with bracket.stl failed: ")
    assert "-- the STL must be one closed surface inside the guide" in err
