"""Sweeps from Python: run_sweep with and without a callback (interrupts, exceptions,
the interpreter lock), SweepResult's arrays, renormalisation and Touchstone files,
checked against scikit-rf and the analytic WR-90 guide, and the dump limit that ends
the process."""

import gc
import math
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
import skrf

import quellon._native as native
from quellon._native import Geometry, Simulation, SweepResult, renormalize_sparams
from quellon.materials import Air
from thread_runner import run_on_thread

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from wr90_mesh import A, B, write_wr90_msh  # noqa: E402

PanicException = native._testing.PanicException
C0 = 299792458.0
MU0 = 1.2566370612665135e-6
LENGTH = 50e-3


@pytest.fixture(scope="module")
def wr90_msh(tmp_path_factory):
    """A coarse gmsh mesh of a WR-90 section."""
    path = tmp_path_factory.mktemp("wr90") / "wr90.msh"
    write_wr90_msh(path, h=6e-3)
    return path


@pytest.fixture(scope="module")
def wr90(wr90_msh):
    """FemMesh and Model of a coarse WR-90 section with TE10 ports."""
    g = Geometry()
    g.load_msh(str(wr90_msh))
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_rect_port([port], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    return mesh, g.model()


FREQS5 = [8e9, 9e9, 10e9, 11e9, 12e9]


@pytest.fixture(scope="module")
def sweep5(wr90):
    mesh, model = wr90
    sim = Simulation(mesh, model, FREQS5)
    return sim, sim.run_sweep()


def beta(f, er=1.0):
    k0 = 2 * math.pi * f / C0
    return math.sqrt(er * k0 * k0 - (math.pi / A) ** 2)


def test_result_arrays(sweep5):
    _, r = sweep5
    assert isinstance(r, SweepResult)
    assert r.frequencies.dtype == np.float64 and r.frequencies.tolist() == FREQS5
    assert r.full_solve_frequencies.tolist() == FREQS5
    assert r.sparams.dtype == np.complex128 and r.sparams.shape == (5, 2, 2)
    assert r.port_impedances.shape == (5, 2)
    assert r.n_driven == 2 and isinstance(r.n_driven, int)
    assert isinstance(r.solve_time_s, float) and r.solve_time_s > 0
    # Fresh arrays at every access.
    a, b = r.sparams, r.sparams
    assert a is not b and np.array_equal(a, b)
    a[:] = 0
    assert not np.array_equal(r.sparams, a)
    z = 2 * math.pi * np.array(FREQS5) * MU0 / np.array([beta(f) for f in FREQS5])
    np.testing.assert_allclose(r.port_impedances, np.stack([z, z], axis=1), rtol=1e-9)
    for k, f in enumerate(FREQS5):
        s21 = r.sparams[k, 1, 0]
        assert abs(abs(s21) - 1) < 0.02
        assert abs(r.sparams[k, 0, 0]) < 0.05
        err = math.remainder(np.angle(s21) + beta(f) * LENGTH, 2 * math.pi)
        assert abs(math.degrees(err)) < 2.0
    # Not bound to a thread.
    assert np.array_equal(run_on_thread(lambda: r.sparams)["value"], r.sparams)
    # No constructor, no subclassing.
    with pytest.raises(TypeError):
        SweepResult()
    assert SweepResult.__doc__ == "Result of a frequency sweep, frequencies and S-parameters."
    assert "Indexing: `S[freq_idx, observation_port, excitation_port]`." in SweepResult.sparams.__doc__


def test_callback_sees_every_frequency(wr90, sweep5, capfd):
    mesh, model = wr90
    sim = Simulation(mesh, model, FREQS5)
    capfd.readouterr()
    seen = []

    def cb(i, f, s):
        seen.append((i, f, s.copy()))
        assert isinstance(i, int) and isinstance(f, float)
        assert s.dtype == np.complex128 and s.shape == (2, 2)
        return False  # ignored

    r = sim.run_sweep(cb)
    assert [i for i, _, _ in seen] == [0, 1, 2, 3, 4]
    assert [f for _, f, _ in seen] == FREQS5
    for i, _, s in seen:
        assert np.array_equal(s, r.sparams[i])
    np.testing.assert_allclose(r.sparams, sweep5[1].sparams, rtol=0, atol=1e-10)
    # run_sweep() and run_sweep(None) alike.
    r0 = sim.run_sweep(None)
    np.testing.assert_allclose(r0.sparams, r.sparams, rtol=0, atol=1e-10)
    err = capfd.readouterr().err
    assert err.count("  f=") == 10 and "stopped early" not in err


def test_keyboard_interrupt_in_callback_returns_partial_result(wr90, capfd):
    mesh, model = wr90
    sim = Simulation(mesh, model, FREQS5)

    def cb(i, f, s):
        if i == 1:
            raise KeyboardInterrupt

    class MyInterrupt(KeyboardInterrupt):
        pass

    def cb_sub(i, f, s):
        raise MyInterrupt

    capfd.readouterr()
    # Said through warnings too: QUELLON_LOG=off silences the log line.
    with pytest.warns(UserWarning, match=r"interrupted after 2 of 5 frequencies"):
        r = sim.run_sweep(cb)
    assert r.frequencies.tolist() == FREQS5[:2]
    assert r.sparams.shape == (2, 2, 2) and r.port_impedances.shape == (2, 2)
    assert r.full_solve_frequencies.tolist() == FREQS5[:2]
    assert "  sweep stopped early after frequency 2/5 (interrupt)\n" in capfd.readouterr().err
    with pytest.warns(UserWarning, match=r"interrupted after 1 of 5 frequencies"):
        assert sim.run_sweep(callback=cb_sub).frequencies.tolist() == FREQS5[:1]


def test_other_exceptions_are_raised(wr90, capfd):
    mesh, model = wr90
    sim = Simulation(mesh, model, FREQS5)

    def cb(i, f, s):
        raise ValueError("stop here")

    capfd.readouterr()
    with pytest.raises(ValueError, match="stop here"):
        sim.run_sweep(cb)
    assert capfd.readouterr().err.count("  f=") == 1
    # Not checked until called: a TypeError after the first frequency.
    with pytest.raises(TypeError, match="not callable"):
        sim.run_sweep(3)
    assert capfd.readouterr().err.count("  f=") == 1

    # A native panic that passed through Python code goes on as the panic.
    def panics(i, f, s):
        raise PanicException("from the callback")

    with pytest.raises(PanicException, match="from the callback"):
        sim.run_sweep(panics)
    assert capfd.readouterr().err.count("  f=") == 1
    assert sim.run_sweep(None).frequencies.tolist() == FREQS5  # the simulation is still usable


@pytest.fixture
def python_sigint():
    """Python's own SIGINT handler for the test (gmsh's initialize leaves the default
    disposition, which would end the process)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_signal_during_callback_sweep_returns_partial_result(wr90, capfd, python_sigint):
    mesh, model = wr90
    sim = Simulation(mesh, model, FREQS5)

    def cb(i, f, s):
        if i == 2:
            os.kill(os.getpid(), signal.SIGINT)  # handled when the callback returns

    capfd.readouterr()
    with pytest.warns(UserWarning, match=r"interrupted after 3 of 5 frequencies"):
        r = sim.run_sweep(cb)
    assert r.frequencies.tolist() == FREQS5[:3]
    assert "stopped early after frequency 3/5" in capfd.readouterr().err


def _raise_interrupt():
    raise KeyboardInterrupt


def _signal_interrupt():
    os.kill(os.getpid(), signal.SIGINT)  # handled when the callback returns


@pytest.mark.parametrize("adaptive_tol", [None, 1e-3])
@pytest.mark.parametrize("interrupt", [_raise_interrupt, _signal_interrupt])
def test_interrupt_at_last_frequency_is_raised(wr90, capfd, python_sigint, adaptive_tol, interrupt):
    # Nothing is left to cut: a Ctrl-C there must not vanish into a whole result.
    mesh, model = wr90
    freqs = FREQS5[:3]
    sim = Simulation(mesh, model, freqs, adaptive_tol=adaptive_tol)
    seen = []

    def cb(i, f, s):
        seen.append(i)
        if i == len(freqs) - 1:
            interrupt()

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KeyboardInterrupt):
            sim.run_sweep(cb)
    assert seen == [0, 1, 2]
    assert sim.run_sweep(None).frequencies.tolist() == freqs  # the simulation is still usable


class Spinner:
    """A second Python thread that records the times it gets to run (about every
    0.5 ms while the interpreter lock lets it)."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._spin)

    def _spin(self):
        while not self._stop.is_set():
            self.ticks.append(time.perf_counter())
            time.sleep(0.0005)

    def __enter__(self):
        # Garbage of earlier tests would otherwise be collected on the spinner's thread,
        # which may not drop objects bound to the thread that made them.
        gc.collect()
        self._thread.start()
        time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def count(self, start, end):
        return sum(start < t < end for t in self.ticks)


def test_the_lock_is_released_only_without_a_callback(tmp_path):
    # A finer guide than the module's, so that each solve takes a while.
    path = tmp_path / "wr90.msh"
    write_wr90_msh(path, h=4.5e-3)
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_rect_port([port], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), FREQS5)

    with Spinner() as spinner:
        start = time.perf_counter()
        sim.run_sweep()
        end = time.perf_counter()
    free_rate = spinner.count(start, end) / (end - start)  # ticks per second beside a released lock
    assert free_rate * (end - start) > 10

    entries, exits = [], []

    def cb(i, f, s):
        entries.append(time.perf_counter())
        exits.append(time.perf_counter())

    with Spinner() as spinner:
        sim.run_sweep(cb)
    # From one callback to the next the sweep holds the lock: the other thread gets in
    # only around the calls into Python (when the calling thread waits for a core on
    # a busy machine, a few times in a row), not all through the solves as above.
    assert len(entries) == len(FREQS5)
    gaps = [(exits[k - 1], entries[k]) for k in range(1, len(entries))]
    ran = sum(spinner.count(a, b) for a, b in gaps)
    gap_time = sum(b - a for a, b in gaps)
    assert ran < 0.25 * free_rate * gap_time, (ran, free_rate * gap_time)


DUMP_CHILD = """
import sys
from quellon._native import Geometry, Simulation
from quellon.materials import Air
g = Geometry()
g.load_msh(sys.argv[1])
g.set_material(["air"], Air())
g.add_pec(["walls"])
for port in ("port1", "port2"):
    g.add_rect_port([port], width={a}, height={b}, mode=(1, 0), er=1.0, power=1.0)
mesh, _ = g.mesh()
Simulation(mesh, g.model(), {freqs}).run_sweep()
print("the sweep returned", flush=True)
"""


def test_dump_limit_ends_the_process(wr90_msh, tmp_path):
    out = tmp_path / "dumps" / "deeper"
    # The child imports the package this test runs on (the sanitizer run's included).
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
    env = dict(os.environ, QUELLON_DUMP_DIR=str(out), QUELLON_DUMP_TAG="wr", QUELLON_DUMP_LIMIT="2",
               PYTHONPATH=package_root)
    code = DUMP_CHILD.format(a=A, b=B, freqs=FREQS5)
    run = subprocess.run([sys.executable, "-c", code, str(wr90_msh)], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert "the sweep returned" not in run.stdout
    assert sorted(p.name for p in out.iterdir()) == ["wr_f00.veldor", "wr_f01.veldor"]
    err = run.stderr
    assert err.endswith("  QUELLON_DUMP_LIMIT reached, stopping\n"), err[-300:]
    assert err.count("  f=") == 1  # the second frequency stops before its solve
    for name in ("wr_f00.veldor", "wr_f01.veldor"):
        data = (out / name).read_bytes()
        assert data[:8] == b"VELDOR02"
        n, nnz, n_rhs, reserved = np.frombuffer(data[8:40], dtype="<u8")
        assert (n_rhs, reserved) == (2, 0)
        assert len(data) == 48 + 8 * (n + 1) + 24 * nnz + 16 * n * n_rhs
        assert f"  dumped {out / name} (n={n}, nnz(lower)={nnz})\n" in err

    # Values that are no limit are ignored: the sweep runs to its end.
    for bad in ("two", "-1", ""):
        env["QUELLON_DUMP_LIMIT"] = bad
        env["QUELLON_DUMP_DIR"] = str(tmp_path / f"ignored{bad}")
        run = subprocess.run([sys.executable, "-c", code, str(wr90_msh)], env=env, capture_output=True, text=True,
                             timeout=300)
        assert run.returncode == 0 and "the sweep returned" in run.stdout, run.stderr
        assert len(list((tmp_path / f"ignored{bad}").iterdir())) == 5


def test_run_sweep_refusals(wr90):
    mesh, model = wr90
    with pytest.raises(RuntimeError, match=r"^adaptive sweep: need tol > 0, max_samples >= 2 and memory >= 1, "
                                           r"got AdaptiveSettings \{ tol: 0\.0, max_samples: 20, memory: 2 \}$"):
        Simulation(mesh, model, [9e9, 10e9], adaptive_tol=0.0).run_sweep()
    sim = Simulation(mesh, model, [10e9])
    out = run_on_thread(sim.run_sweep)
    assert "value" not in out and type(out["error"]) is RuntimeError
    assert str(out["error"]).startswith("quellon::PySimulation is unsendable, but sent to another thread (made on ")
    with pytest.raises(TypeError):
        sim.run_sweep(None, None)


def test_renormalize(sweep5):
    _, r = sweep5
    before = r.sparams
    at50 = r.renormalize()
    for other in (r.renormalize(50.0), r.renormalize(50), r.renormalize([50.0]), r.renormalize(z_ref=[50, 50])):
        np.testing.assert_array_equal(other, at50)
    assert np.array_equal(r.sparams, before)
    # Against its own mode impedance the line is matched; against 50 ohm it is not.
    assert np.all(np.abs(r.sparams[:, 0, 0]) < 0.05)
    assert np.all(np.abs(at50[:, 0, 0]) > 0.5)
    np.testing.assert_allclose(r.renormalize(r.port_impedances[0].tolist())[0], r.sparams[0], atol=1e-12)
    with pytest.raises(ValueError, match=r"^frequency 0: a 2-port S-matrix needs 2 old and 2 new reference "
                                         r"impedances, got 2 and 3$"):
        r.renormalize([50, 50, 50])
    with pytest.raises(TypeError, match=r"^expected one impedance per port \(a sequence of numbers\) or one number, "
                                        r"got 'str'") as e:
        r.renormalize("50")
    assert "while processing 'z_ref'" in getattr(e.value, "__notes__", [])


def test_to_touchstone(sweep5, tmp_path):
    _, r = sweep5
    for fmt in ("ri", "RI", "ma", "DB", "dB"):
        path = tmp_path / f"x_{fmt}.s2p"
        assert r.to_touchstone(path, fmt=fmt) is None
        text = path.read_text().splitlines()
        assert text[0] == "! Touchstone file written by quellon"
        assert text[1] == "! n_ports = 2, n_freq = 5"
        assert text[2] == f"# HZ S {fmt.upper()} R 50"
        assert len(text) == 8
    with pytest.raises(ValueError, match=r'^fmt must be \'ri\', \'ma\', or \'db\', got "deg"$'):
        r.to_touchstone(tmp_path / "x.s2p", fmt="deg")
    with pytest.raises(FileNotFoundError):
        r.to_touchstone(tmp_path / "missing" / "x.s2p")
    for bad in (0.0, -50.0, float("inf"), float("nan")):
        with pytest.raises(ValueError, match="z0 must be a positive, finite reference impedance"):
            r.to_touchstone(tmp_path / "x.s2p", z0=bad)
    r.to_touchstone(str(tmp_path / "noext"), z0=75.5)
    assert (tmp_path / "noext").read_text().splitlines()[2] == "# HZ S RI R 75.5"
    # A reference far from an ohm in the exponent form: 1e-300 ohm wrote 300 digits.
    for z0, written in ((1e-300, "1e-300"), (2.5e20, "2.5e20"), (1e-4, "0.0001")):
        r.to_touchstone(tmp_path / "far.s2p", z0=z0)
        assert (tmp_path / "far.s2p").read_text().splitlines()[2] == f"# HZ S RI R {written}"
        assert skrf.Network(str(tmp_path / "far.s2p")).z0[0, 0] == z0


@pytest.mark.parametrize("fmt", ["ri", "ma", "db"])
def test_touchstone_reads_back_in_scikit_rf(sweep5, tmp_path, fmt):
    _, r = sweep5
    path = tmp_path / "wr90.s2p"
    r.to_touchstone(path, z0=50.0, fmt=fmt)
    net = skrf.Network(str(path))
    np.testing.assert_allclose(net.f, r.frequencies, rtol=1e-7)
    np.testing.assert_allclose(net.z0, 50.0)
    np.testing.assert_allclose(net.s, r.renormalize(50.0), rtol=1e-6, atol=1e-7)
    # As solved: the impedances of the comment lines, the values unchanged.
    r.to_touchstone(path, z0=None, fmt=fmt)
    lines = path.read_text().splitlines()
    assert lines[3] == f"# HZ S {fmt.upper()} R {float(r.port_impedances[0, 0])!r}"
    assert sum(line.startswith("! Port Impedance ") for line in lines) == len(r.frequencies)
    net = skrf.Network(str(path))
    np.testing.assert_allclose(net.z0, r.port_impedances, rtol=1e-6)
    np.testing.assert_allclose(net.s, r.sparams, rtol=1e-6, atol=1e-7)


def test_renormalize_sparams_against_scikit_rf():
    rng = np.random.default_rng(11)
    n_freq, n = 6, 4
    s = (rng.uniform(-0.4, 0.4, (n_freq, n, n)) + 1j * rng.uniform(-0.4, 0.4, (n_freq, n, n)))
    z_old = rng.uniform(10.0, 500.0, (n_freq, n))
    z_new = rng.uniform(10.0, 500.0, n)
    ours = renormalize_sparams(s, z_old, list(z_new))
    ref = skrf.network.renormalize_s(s, z_old, np.broadcast_to(z_new, (n_freq, n)))
    np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-12)
    one = renormalize_sparams(s, z_old, 50.0)
    np.testing.assert_allclose(one, skrf.network.renormalize_s(s, z_old, 50.0), rtol=0, atol=1e-12)
    # Strided views read like their copies.
    big = np.ascontiguousarray(np.transpose(s, (0, 2, 1)))
    view = np.transpose(big, (0, 2, 1))
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(renormalize_sparams(view, z_old, 50.0), one)
    np.testing.assert_array_equal(renormalize_sparams(s[::-1][::-1], z_old[:, ::-1][:, ::-1], 50.0), one)


def test_renormalize_sparams_refusals():
    s = np.zeros((3, 2, 2), complex)
    z = np.full((3, 2), 50.0)
    with pytest.raises(ValueError, match=r"^sparams must be \(n_freq, n, n\), got \(3, 2, 4\)$"):
        renormalize_sparams(np.zeros((3, 2, 4), complex), z, 50.0)
    for bad in (np.zeros((3, 2, 2)), np.zeros((2, 2), complex), [[[0j]]]):
        with pytest.raises(TypeError) as e:
            renormalize_sparams(bad, z, 50.0)
        assert "while processing 'sparams'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError) as e:
        renormalize_sparams(s, np.full((3, 2), 50, dtype=np.int64), 50.0)
    assert "while processing 'z_old'" in getattr(e.value, "__notes__", [])
    with pytest.raises(ValueError, match=r"^3 frequencies of S-parameters but 2 of reference impedances$"):
        renormalize_sparams(s, np.full((2, 2), 50.0), 50.0)
    with pytest.raises(ValueError, match=r"^frequency 0: singular matrix, the S-parameters cannot be renormalized$"):
        renormalize_sparams(np.ones((1, 1, 1), complex), np.full((1, 1), 50.0), 75.0)
    assert renormalize_sparams(np.zeros((0, 2, 2), complex), np.zeros((0, 2)), 50.0).shape == (0, 2, 2)
    assert renormalize_sparams.__text_signature__ == "(sparams, z_old, z_new)"


def lumped_box(tmp_path, ports):
    """A 4 mm box between conducting plates (x = 0 and x = side) with a 50 ohm lumped
    port across the gap on each of the sides `ports` (from zmin, zmax, ymin) and magnetic
    walls elsewhere: an n-port of a few dozen tetrahedra."""
    from box_grid import box_grid_msh
    sides = ("zmin", "zmax", "ymin")[:ports]
    names = [f"port{k + 1}" for k in range(ports)]
    groups = dict(zip(names, ([s] for s in sides)))
    groups["plates"] = ["xmin", "xmax"]
    groups["open"] = [s for s in ("ymin", "ymax", "zmin", "zmax") if s not in sides]
    path = tmp_path / f"box{ports}.msh"
    path.write_text(box_grid_msh((2, 2, 2), (4e-3, 4e-3, 4e-3), groups))
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], Air())
    g.add_pec(["plates"])
    g.add_pmc(["open"])
    for name in names:
        g.add_lumped_port([name], z0=50.0, l=0.0, direction=[1.0, 0.0, 0.0], width=0.0, height=0.0, power=1.0)
    mesh, _ = g.mesh()
    return mesh, g.model()


# Touchstone 1.x lists increasing frequencies; a falling one in a 2-port file starts
# the noise data, so a sweep given [12, 8, 10] GHz was read as one frequency. The file
# lists them increasing (a repeated one once, with the digits that tell neighbours
# apart); the result keeps the order the sweep was given.
@pytest.mark.parametrize("ports, freqs", [
    (2, [12e9, 8e9, 10e9]),
    (2, [10e9, 9e9, 10e9, 11e9, 9e9]),
    (3, [12e9, 8e9, 10e9, 9e9]),
    (2, [10e9 + 2e3, 10e9, 10e9 + 1e3]),
])
def test_touchstone_lists_increasing_frequencies(tmp_path, ports, freqs):
    mesh, model = lumped_box(tmp_path, ports)
    r = Simulation(mesh, model, freqs).run_sweep()
    np.testing.assert_array_equal(r.frequencies, freqs)
    first = {f: k for k, f in reversed(list(enumerate(freqs)))}
    order = [first[f] for f in sorted(first)]
    for z0 in (50.0, None):
        path = tmp_path / f"box.s{ports}p"
        r.to_touchstone(path, z0=z0)
        net = skrf.Network(str(path))
        assert net.noisy is False
        np.testing.assert_array_equal(net.f, sorted(first))
        np.testing.assert_allclose(net.s, r.sparams[order], rtol=1e-6, atol=1e-7)
