"""The adaptive sweep from Python: adaptive beside full sweeps on a two-iris WR-90
resonator and on a section with a Drude slab (S within 1e-3 with fewer full solves than
points), its settings check, budget and status line."""

import types

import numpy as np
import pytest

from quellon._native import Simulation
from quellon.materials import Dielectric
from guide_models import guide_model, write_iris_resonator_msh, write_slab_msh

FREQS = np.linspace(8e9, 12e9, 101)


@pytest.fixture(scope="module")
def iris(tmp_path_factory):
    pytest.importorskip("gmsh")
    path = tmp_path_factory.mktemp("iris") / "iris.msh"
    write_iris_resonator_msh(path, h=5e-3)
    return guide_model(path)


@pytest.fixture(scope="module")
def drude_slab(tmp_path_factory):
    pytest.importorskip("gmsh")
    path = tmp_path_factory.mktemp("slab") / "slab.msh"
    write_slab_msh(path, h=5e-3)
    drude = types.SimpleNamespace(er_inf=2.0, plasma_freq_hz=6e9, damping_freq_hz=0.5e9)
    return path, guide_model(path, slab=Dielectric(2.0, drude=drude))


def compare(mesh, model, capfd):
    full = Simulation(mesh, model, FREQS).run_sweep()
    capfd.readouterr()
    fast = Simulation(mesh, model, FREQS, adaptive_tol=1e-4).run_sweep()
    err = capfd.readouterr().err
    assert np.abs(fast.sparams - full.sparams).max() < 1e-3, err
    np.testing.assert_array_equal(fast.frequencies, FREQS)
    assert 2 <= len(fast.full_solve_frequencies) < len(FREQS)
    assert fast.full_solve_frequencies[:2].tolist() == [8e9, 12e9]
    assert "  adaptive sweep converged after " in err
    assert "  adaptive sweep: 101 frequencies from the reduced model in " in err
    np.testing.assert_allclose(fast.port_impedances, full.port_impedances, rtol=1e-12)
    return full, fast


@pytest.mark.heavy
def test_iris_resonator_adaptive_matches_full(iris, capfd):
    full, fast = compare(*iris, capfd)
    # A resonance inside the band: transmission peaks near 1 somewhere, and is low
    # at a band edge.
    s21 = np.abs(full.sparams[:, 1, 0])
    assert s21.max() > 0.9 and min(s21[0], s21[-1]) < 0.9


@pytest.mark.heavy
def test_drude_slab_adaptive_matches_full(drude_slab, capfd):
    compare(*drude_slab[1], capfd)


def test_settings_are_checked_first(iris, capfd):
    mesh, model = iris
    with pytest.raises(RuntimeError) as info:
        Simulation(mesh, model, FREQS[:3], adaptive_tol=0.0).run_sweep()
    assert str(info.value) == ("adaptive sweep: need tol > 0, max_samples >= 2 and memory >= 1, got "
                               "AdaptiveSettings { tol: 0.0, max_samples: 20, memory: 2 }")
    for kwargs, text in (({"adaptive_tol": -1e-3}, "tol: -0.001, max_samples: 20, memory: 2"),
                         ({"adaptive_tol": 1e-20, "adaptive_max_samples": 1}, "tol: 1e-20, max_samples: 1, memory: 2"),
                         ({"adaptive_tol": 0.01, "adaptive_memory": 0}, "tol: 0.01, max_samples: 20, memory: 0")):
        with pytest.raises(RuntimeError, match=r"AdaptiveSettings \{ " + text.replace(".", r"\.") + r" \}$"):
            Simulation(mesh, model, FREQS[:3], **kwargs).run_sweep()
    assert "adaptive sample" not in capfd.readouterr().err


def test_one_port_with_a_budget_of_two(drude_slab, capfd):
    path, _ = drude_slab
    mesh, model = guide_model(path, ends=("port", "abc"), slab=Dielectric(2.0))
    r = Simulation(mesh, model, np.linspace(8e9, 12e9, 7), adaptive_tol=1e-3, adaptive_max_samples=2).run_sweep()
    err = capfd.readouterr().err
    assert r.full_solve_frequencies.tolist() == [8e9, 12e9]
    assert r.sparams.shape == (7, 1, 1)
    assert "  adaptive sweep stopped at max_samples, NOT converged after 2 full solves in " in err
    assert "  adaptive sample  1 at f=  8.0000e9 Hz: full solve " in err
    assert "ms, reduced error -, basis 2\n" in err


def test_equal_frequencies_run_the_direct_sweep(iris, capfd):
    mesh, model = iris
    r = Simulation(mesh, model, [10e9, 10e9], adaptive_tol=1e-3).run_sweep()
    assert r.full_solve_frequencies.tolist() == [10e9, 10e9]
    assert "adaptive sample" not in capfd.readouterr().err
