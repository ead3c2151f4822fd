"""TdSession runs: transient (arguments, validation, recording, waveforms, interrupts,
lines) and transfer_function (bins, threshold, the cavity's resonances, NumPy's FFT)."""

import inspect
import math
import re
import signal
import warnings

import numpy as np
import pytest

import quellon._native as native
from quellon._native import GaussianPulse, TdSession
from thread_runner import run_on_thread

# Cavities of a few cells under pulses whose band they cannot carry: these tests check
# the runs' mechanics, not their accuracy, and the mesh's warning would fail them.
COARSE = pytest.mark.filterwarnings("ignore:the mesh is too coarse:RuntimeWarning")


def cube(order=1):
    return TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, order)


def notes(info):
    return getattr(info.value, "__notes__", [])


def test_signatures():
    assert str(inspect.signature(TdSession.transient)) == (
        "(self, /, y0=None, *, dt, steps, source_dof=None, port=None, waveform=None, probes=None, method=None, "
        "device='cpu', krylov_dim=40, warmup=0, verbose=True)")
    assert str(inspect.signature(TdSession.transfer_function)) == (
        "(self, /, source_dof, probe_dof, pulse, *, dt, steps, method=None, device='cpu', krylov_dim=40, "
        "verbose=True)")
    assert "h_max)`. Without a `method` the device's default integrator runs.\n" in TdSession.transient.__doc__
    assert TdSession.transfer_function.__doc__.startswith(
        "`(frequencies, H)` of the field-to-field transfer function from\n`source_dof` to `probe_dof` under "
        "`pulse`. Without a `method` the\ndevice's default integrator runs. ")


# --- transient ---------------------------------------------------------------------------


def test_zero_run_and_its_lines(capfd):
    s = cube()
    frames, stats = s.transient(dt=1e-12, steps=10)
    assert frames.shape == (11, 144) and frames.dtype == np.float64
    assert not frames.any() and stats is None
    err = capfd.readouterr().err
    assert err.startswith("  [quellon-td] transient: exponential (CPU)\n  [quellon-td] transient 1/10  (")
    assert err.splitlines()[-1].startswith("  [quellon-td] transient complete - 10 steps in ")
    frames, stats = s.transient(dt=1e-12, steps=0, verbose=False)
    assert frames.shape == (1, 144)
    assert capfd.readouterr().err == ""


def test_adaptive_statistics():
    s = cube(2)
    y0 = np.random.default_rng(1).standard_normal(s.n_dofs())
    frames, stats = s.transient(y0, dt=0.05, steps=4, method="adaptive", verbose=False)
    accepted, rejected, h_min, h_max = stats
    assert (type(accepted), type(rejected), type(h_min), type(h_max)) == (int, int, float, float)
    assert accepted >= 4 and 0 < h_min <= h_max
    np.testing.assert_array_equal(frames[0], y0)
    assert s.transient(y0, dt=0.05, steps=0, method="adaptive", verbose=False)[1] == (0, 0, math.inf, 0.0)
    # The caller's array is never written.
    np.testing.assert_array_equal(y0, np.random.default_rng(1).standard_normal(s.n_dofs()))


def test_validation_failures():
    s = cube()
    for dt, text in ((0.0, "0"), (-0.001, "-0.001"), (math.nan, "NaN"), (math.inf, "inf")):
        with pytest.raises(RuntimeError, match=f"^dt must be positive, got {text}$"):
            s.transient(dt=dt, steps=2, verbose=False)
    with pytest.raises(RuntimeError, match=r"^y0 has 3 entries, expected n_dof = 144$"):
        s.transient(np.zeros(3), dt=0.1, steps=2, verbose=False)
    with pytest.raises(RuntimeError, match=r"^source DOF 144 out of range \(n_dof = 144\)$"):
        s.transient(dt=0.1, steps=2, source_dof=144, waveform=lambda t: 1.0, verbose=False)
    with pytest.raises(RuntimeError, match="^a driven run needs a waveform$"):
        s.transient(dt=0.1, steps=2, source_dof=3, verbose=False)
    with pytest.raises(RuntimeError, match=r"^probe DOF 500 out of range \(n_dof = 144\)$"):
        s.transient(dt=0.1, steps=2, probes=[1, 500], verbose=False)
    with pytest.raises(RuntimeError, match="^warmup is not supported with method='adaptive'"):
        s.transient(dt=0.1, steps=2, method="adaptive", warmup=1, verbose=False)
    # A run that cannot fit is refused before anything is allocated, with its estimate.
    with pytest.raises(MemoryError, match=r"^transient \(1000000000000 steps of 144 values\): estimated peak \d+ MB "
                       r"\(\d+ MB now \+ frames 1152000000 MB.*\) exceeds the \d+ MB this process can reach "
                       r"\(.*\); record fewer steps or use probes"):
        s.transient(dt=0.1, steps=10**12, verbose=False)
    # The instance stays usable.
    assert s.transient(dt=0.1, steps=1, verbose=False)[0].shape == (2, 144)


def test_argument_errors():
    s = cube()
    with pytest.raises(TypeError) as info:
        s.transient(dt=0.1, steps=2, device=None)
    assert notes(info) == ["while processing 'device'"]
    with pytest.raises(OverflowError) as info:
        s.transient(dt=0.1, steps=-1)
    assert notes(info) == ["while processing 'steps'"]
    with pytest.raises(TypeError):
        s.transient(dt=0.1)
    with pytest.raises(ValueError, match="^device must be 'cpu' or 'gpu'$"):
        s.transient(dt=0.1, steps=2, device="GPU", method="sideways")
    with pytest.raises(ValueError, match="^method must be 'exponential', 'explicit', or 'adaptive'$"):
        s.transient(dt=0.1, steps=2, method="Explicit")
    with pytest.raises(ValueError, match="^krylov_dim must be >= 1$"):
        s.transient(dt=0.1, steps=2, krylov_dim=0)
    s.transient(dt=0.1, steps=2, krylov_dim=0, method="explicit", verbose=False)  # no Krylov frames
    # Both sources are refused before the port is looked up.
    with pytest.raises(ValueError, match=r"^pass either source= \(point\) or port= \(modal port\), not both$"):
        s.transient(dt=0.1, steps=2, source_dof=0, port=3)
    with pytest.raises(ValueError, match="^face tag 3 carries no port of the operator$"):
        s.transient(dt=0.1, steps=2, port=3, waveform=lambda t: 1.0)
    with pytest.raises(OverflowError) as info:
        s.transient(dt=0.1, steps=2, port=2**31, waveform=lambda t: 1.0)
    assert notes(info) == ["while processing 'port'"]
    y = np.zeros(288)
    with pytest.raises(RuntimeError, match="^The given array is not contiguous or is misaligned.$"):
        s.transient(y[::2], dt=0.1, steps=2)
    with pytest.raises(TypeError) as info:
        s.transient(np.zeros(144, dtype=np.float32), dt=0.1, steps=2)
    assert notes(info) == ["while processing 'y0'"]
    with pytest.raises(TypeError) as info:
        s.transient(dt=0.1, steps=2, probes="05")
    assert notes(info) == ["while processing 'probes'"]


def test_probes_and_method_defaults():
    s = cube(2)
    y0 = np.random.default_rng(4).standard_normal(s.n_dofs())
    whole, _ = s.transient(y0, dt=0.05, steps=3, verbose=False)
    probed, _ = s.transient(y0, dt=0.05, steps=3, probes=[5, 5, 0], verbose=False)
    np.testing.assert_array_equal(probed, whole[:, [5, 5, 0]])
    assert s.transient(y0, dt=0.05, steps=3, probes=[], verbose=False)[0].shape == (4, 0)
    np.testing.assert_array_equal(s.transient(y0, dt=0.05, steps=3, method=None, verbose=False)[0], whole)
    np.testing.assert_array_equal(s.transient(y0, dt=0.05, steps=3, method="exponential", verbose=False)[0], whole)


def test_gpu_request_falls_back_to_the_cpu(capfd, monkeypatch):
    # Without an OpenCL runtime on any machine.
    monkeypatch.setenv("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1")
    s = cube(2)
    y0 = np.random.default_rng(5).standard_normal(s.n_dofs())
    dt = 1.5 * s.cfl_dt()
    reason = "no GPU (OpenCL device query failed: DLOPEN_RUNTIME_LOAD_FAILED), running on the CPU"
    with pytest.warns(UserWarning, match=f"^{re.escape(reason)}$"):
        frames, stats = s.transient(y0, dt=dt, steps=3, device="gpu")
    err = capfd.readouterr().err.splitlines()
    assert err[0] == "  [quellon-td] " + reason
    assert err[1] == "  [quellon-td] transient: explicit LSERK4 on the CPU (2 substeps/step)"
    # Said without the progress lines too: a quiet run still tells where it ran.
    with pytest.warns(UserWarning, match=f"^{re.escape(reason)}$"):
        s.transient(y0, dt=dt, steps=3, device="gpu", verbose=False)
    assert capfd.readouterr().err == ""
    np.testing.assert_array_equal(frames, s.transient(y0, dt=dt, steps=3, method="explicit", verbose=False)[0])
    # A warm-up longer than the run makes every explicit frame exponential.
    s.transient(y0, dt=dt, steps=5, method="explicit", warmup=8)
    assert capfd.readouterr().err.splitlines()[0] == (
        "  [quellon-td] transient: 5 exponential warmup step(s), then explicit LSERK4 on the CPU (2 substeps/step)")


@COARSE
def test_waveforms():
    s = cube()
    dt = 0.05
    calls = []

    def failing(t):
        calls.append(t)
        if t == 3 * dt:
            raise ValueError("no drive at 3 dt")
        return 1.0

    # Exponential frames sample each frame's end, then the nodes of its polynomial inside
    # it (17 samples for the first frame, 16 for each next): the third frame's end fails,
    # and that frame never runs.
    with pytest.raises(ValueError, match="^no drive at 3 dt$"):
        s.transient(dt=dt, steps=10, source_dof=0, waveform=failing, verbose=False)
    assert calls[-1] == 3 * dt and max(calls) == 3 * dt and len(calls) == 17 + 16 + 1
    # An undriven run never calls its waveform.
    calls.clear()
    s.transient(dt=dt, steps=3, waveform=failing, verbose=False)
    assert calls == []
    # A waveform that reaches back into the running session meets its exclusive borrow.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.transient(dt=dt, steps=2, source_dof=0, waveform=lambda t: s.n_dofs(), verbose=False)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.transient(dt=dt, steps=2, source_dof=0, waveform=lambda t: s.cfl_dt(), verbose=False)
    with pytest.raises(TypeError):
        s.transient(dt=dt, steps=2, source_dof=0, waveform="not callable", verbose=False)
    # A native pulse equals the same pulse sampled through Python.
    pulse = GaussianPulse(t0=0.1, tau=0.05)
    native_frames, _ = s.transient(dt=dt, steps=4, source_dof=7, waveform=pulse, verbose=False)
    python_frames, _ = s.transient(dt=dt, steps=4, source_dof=7, waveform=lambda t: float(pulse(t)), verbose=False)
    np.testing.assert_array_equal(native_frames, python_frames)
    assert np.abs(native_frames).max() > 0


@COARSE
def test_interrupt_ends_the_run_with_the_frames_done(capfd):
    s = cube()
    pulse = GaussianPulse(t0=0.1, tau=0.05)
    full, _ = s.transient(dt=0.05, steps=10, source_dof=0, waveform=pulse, method="explicit", verbose=False)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        def interrupting(t):
            # Ctrl-C while the drive runs: the KeyboardInterrupt comes out of it.
            if t >= 0.1:
                signal.raise_signal(signal.SIGINT)
            return float(pulse(t))

        capfd.readouterr()
        frames, _ = s.transient(dt=0.05, steps=10, source_dof=0, waveform=interrupting, method="explicit",
                                verbose=False)
        # The frames finished before t = 0.1 and nothing after: the same as the full run's.
        assert frames.shape == (3, 144)
        np.testing.assert_array_equal(frames, full[:3])
        assert "transient stopped early after frame 2/10 (interrupt)" in capfd.readouterr().err
        # A transfer function of a cut run means nothing: the interrupt is raised.
        with pytest.raises(KeyboardInterrupt):
            s.transfer_function(0, 5, interrupting, dt=0.05, steps=10, verbose=False)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert s.transient(dt=0.05, steps=1, verbose=False)[0].shape == (2, 144)


@COARSE
@pytest.mark.parametrize("method", ["explicit", "adaptive", "exponential"])
def test_an_interrupt_in_the_last_step_is_not_lost(capfd, method):
    # The last step's frame is dropped as any other's: the run does not read as whole.
    s = cube()
    pulse = GaussianPulse(t0=0.1, tau=0.05)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        def interrupting(t):
            if t >= 0.46 and not interrupting.sent:  # inside the last of 10 steps of 0.05
                interrupting.sent = True
                signal.raise_signal(signal.SIGINT)
            return float(pulse(t))

        interrupting.sent = False
        capfd.readouterr()
        frames, _ = s.transient(dt=0.05, steps=10, source_dof=0, waveform=interrupting, method=method,
                                verbose=False)
        assert interrupting.sent and frames.shape == (10, 144)
        assert "transient stopped early after frame 9/10 (interrupt)" in capfd.readouterr().err
    finally:
        signal.signal(signal.SIGINT, previous)


def test_runs_are_bound_to_their_thread():
    s = cube()
    e = run_on_thread(lambda: s.transient(dt=0.1, steps=1, verbose=False))["error"]
    assert type(e) is RuntimeError
    assert "quellon::td::PyTdSession is unsendable, but sent to another thread" in str(e)


# --- transfer function -------------------------------------------------------------------


@COARSE
@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
def test_transfer_function_bins():
    s = cube()
    pulse = GaussianPulse(t0=0.2, tau=0.1)
    dt = 0.05
    f, h = s.transfer_function(3, 3, pulse, dt=dt, steps=4, verbose=False)
    assert f.dtype == np.float64 and h.dtype == np.complex128
    np.testing.assert_allclose(f, [0.0, 1 / (5 * dt), 2 / (5 * dt)], rtol=1e-15)
    f, h = s.transfer_function(3, 3, pulse, dt=dt, steps=5, verbose=False)
    assert len(f) == 4 and f[-1] == pytest.approx(1 / (2 * dt), rel=1e-15)
    f, h = s.transfer_function(3, 4, pulse, dt=dt, steps=0, verbose=False)
    assert list(f) == [0.0] and list(h) == [0j]
    # A pulse that is zero at every sample: no division by zero.
    f, h = s.transfer_function(3, 3, GaussianPulse(t0=1e6, tau=1.0), dt=dt, steps=9, verbose=False)
    assert not h.any()


@COARSE
@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
def test_transfer_function_failures(capfd):
    s = cube()
    with pytest.raises(RuntimeError, match="^dt must be positive, got 0$"):
        s.transfer_function(0, 0, GaussianPulse(t0=0.0, tau=1.0), dt=0.0, steps=3)
    with pytest.raises(ValueError, match="^device must be 'cpu' or 'gpu'$"):
        s.transfer_function(0, 0, GaussianPulse(t0=0.0, tau=1.0), dt=0.1, steps=3, device="Cpu")
    with pytest.raises(ValueError, match="^krylov_dim must be >= 1$"):
        s.transfer_function(0, 0, GaussianPulse(t0=0.0, tau=1.0), dt=0.1, steps=3, krylov_dim=0)
    with pytest.raises(OverflowError) as info:
        s.transfer_function(-1, 0, GaussianPulse(t0=0.0, tau=1.0), dt=0.1, steps=3)
    assert notes(info) == ["while processing 'source_dof'"]

    # A callable raising while the drive is sampled after the run (t = steps dt).
    def late(t):
        if t >= 0.3:
            raise ArithmeticError("late")
        return 1.0

    with pytest.raises(ArithmeticError, match="^late$"):
        s.transfer_function(0, 0, late, dt=0.1, steps=3, verbose=False)
    # Without a method the GPU default (explicit) runs, here on the CPU.
    capfd.readouterr()
    with pytest.warns(UserWarning, match="running on the CPU$"):
        s.transfer_function(0, 0, GaussianPulse(t0=0.0, tau=1.0), dt=0.1, steps=2, device="gpu")
    lines = capfd.readouterr().err.splitlines()
    assert lines[1].startswith("  [quellon-td] driven transient: explicit LSERK4 on the CPU (")


def is_prime(n):
    return n > 1 and all(n % p for p in range(2, int(n ** 0.5) + 1))


@COARSE
@pytest.mark.heavy
def test_transfer_function_peaks_at_the_cavity_modes():
    # 1 x 0.5 x 0.75 PEC box, c = 1: an Ey source and probe at the centre see TE101 first
    # (0.833333), an Ez pair TM110 (1.118034).
    s = TdSession.box_cavity(1, 1, 1, 1.0, 0.5, 0.75, 3, "upwind", 1.0)
    resonances = s.resonances(8)
    pulse = GaussianPulse(t0=1.0, tau=0.2)
    dt, steps = 0.05, 6006
    assert is_prime(steps + 1)
    for component, analytic in (("y", 0.833333), ("z", 1.118034)):
        dof = s.nearest_node_dof((0.5, 0.25, 0.375), "E", component)
        f, h = s.transfer_function(dof, dof, pulse, dt=dt, steps=steps, verbose=False)
        mag = np.abs(h)
        window = (f > 0.92 * analytic) & (f < 1.08 * analytic)
        i = int(np.argmax(np.where(window, mag, 0.0)))
        a, b, c = np.log(mag[i - 1:i + 2])
        peak = f[i] + 0.5 * (a - c) / (a - 2 * b + c) * (f[1] - f[0])
        nearest = resonances[np.argmin(np.abs(resonances - peak))]
        assert abs(peak - analytic) < 0.01 * analytic, (component, peak)
        assert abs(peak - nearest) < 0.002 * nearest, (component, peak, nearest)

        # The same ratio from the recorded trace and NumPy's FFT (N prime).
        trace, _ = s.transient(dt=dt, steps=steps, source_dof=dof, waveform=pulse, probes=[dof], verbose=False)
        drive = pulse(np.arange(steps + 1) * dt)
        x, y = np.fft.rfft(drive), np.fft.rfft(trace[:, 0])
        keep = np.abs(x) > 0.01 * np.abs(x).max()
        expected = np.where(keep, y / np.where(keep, x, 1.0), 0.0)
        np.testing.assert_allclose(h, expected, rtol=0, atol=1e-9 * np.abs(expected).max())
        np.testing.assert_allclose(f, np.arange(len(f)) / (dt * (steps + 1)), rtol=1e-14)


@COARSE
def test_driven_runs_are_fourth_order():
    # A cavity driven at one DOF by a carrier pulse, the last frame against a reference
    # eight times finer: every halving of the step cuts the error of the LSERK4 run (the
    # drive sampled at each stage's time) sixteen times, as a fourth-order method does;
    # the exponential run carries the drive within each frame to its tolerance, so its
    # frames agree at every step (a cubic through four samples per frame was off by 1e-5
    # of the state at the longest).
    s = TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 2)
    cfl = s.cfl_dt()
    pulse = GaussianPulse(t0=0.6, tau=0.2, f0=1.0)
    dof = s.nearest_node_dof((0.5, 0.4, 0.5), "E", "y")
    end = 1.2

    def last_frame(method, dt):
        steps = int(round(end / dt))
        frames, _ = s.transient(dt=end / steps, steps=steps, source_dof=dof, waveform=pulse, method=method,
                                verbose=False)
        return frames[-1]

    for method in ("explicit", "exponential"):
        steps = math.ceil(end / (0.5 * cfl))
        reference = last_frame(method, end / (8 * steps))
        errors = [np.linalg.norm(last_frame(method, end / (k * steps)) - reference) for k in (1, 2, 4)]
        if method == "exponential":
            assert max(errors) < 1e-9 * np.linalg.norm(reference), errors
            continue
        assert errors[0] > 0
        ratios = [errors[0] / errors[1], errors[1] / errors[2]]
        assert min(ratios) >= 12, (method, errors)


@pytest.mark.parametrize("method, y0, drive, text", [
    # A finite but huge drive overflows the exponential frame's state at once; the
    # adaptive controller rejects every substep (its error estimate far beyond any
    # tolerance) until its step collapses; a huge initial state overflows the first
    # explicit step.
    ("exponential", None, 1e300, r"^the state became non-finite in frame 1 \(t = 0\.01\): the drive or the "
                                 r"initial state is too large for double precision"),
    ("adaptive", None, 1e300, r"^adaptive stepper: step size collapsed below 1e-10·dt after 0 accepted"),
    ("explicit", 1e307, None, r"^the state became non-finite in frame 1 \(t = 0\.01\)"),
])
def test_a_state_that_becomes_non_finite_ends_the_run(method, y0, drive, text):
    s = TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 2)
    start = None if y0 is None else np.full(s.n_dofs(), y0)
    source = {} if drive is None else {"source_dof": 3, "waveform": lambda t: drive}
    with pytest.raises(RuntimeError, match=text):
        s.transient(start, dt=0.01, steps=40, method=method, verbose=False, **source)


def test_an_adaptive_run_whose_drive_is_too_large_for_its_tolerance_says_so():
    # The controller's absolute tolerance is 1e-8: a drive of 1e100 rounds by far more
    # than that wherever it goes, so no step meets it. That is the drive's amplitude, not
    # the operator's stiffness; the same run with a drive of 1 goes through.
    s = TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 2)
    with pytest.raises(RuntimeError, match=r"^adaptive stepper: step size collapsed below 1e-10·dt after 0 accepted, "
                                           r"\d+ rejected substeps\. The drive or the state reaches 1e100, whose "
                                           r"rounding \(2\.2e-16 of it\) is above the controller's fixed absolute "
                                           r"tolerance atol=1e-8: no step meets it\. The run is linear"):
        s.transient(dt=0.01, steps=3, source_dof=3, waveform=lambda t: 1e100, method="adaptive", verbose=False)
    with pytest.warns(RuntimeWarning, match="^the drive is still at 100 %"):  # a step, cut
        s.transient(dt=0.01, steps=3, source_dof=3, waveform=lambda t: 1.0, method="adaptive", verbose=False)


def test_texts_of_a_session_without_seconds():
    # c = 1: times are the session's own unit and frequencies its inverse, not seconds and
    # Hz (the Nyquist warning read "1.94 Hz (dt = 258 ms)", the mesh's "too coarse for
    # 2.6194e0" with no unit at all). A session in millimetres per second keeps seconds.
    pulse = GaussianPulse(t0=3.0, tau=0.8, f0=1.0)
    s = TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 1, "upwind", 1.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.transient(dt=0.258, steps=40, source_dof=3, waveform=pulse, method="explicit", verbose=False)
    said = [str(w.message) for w in caught]
    coarse = [t for t in said if t.startswith("the mesh is too coarse for ")]
    assert len(coarse) == 1 and re.match(r"the mesh is too coarse for 1\.33\d* in the inverse of the session's time "
                                         r"unit \(the top of the drive's band", coarse[0]), said
    folds = [t for t in said if t.startswith("the drive's spectrum reaches")]
    assert len(folds) == 1 and folds[0].startswith(
        "the drive's spectrum reaches the frames' Nyquist frequency 1/(2 dt) = 1.94 (dt = 0.258 in the session's time "
        "unit) at "), said
    assert re.search(r"take dt at most 0\.\d+ \(its spectrum falls below 0\.0001 of its peak above \d\.\d+\)$",
                     folds[0]), said
    assert not any(re.search(r"\d (m|µ|n|p)?s\b|Hz", t) for t in said), said
    mm = TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 1, "upwind", 2.99792458e11)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        mm.transient(dt=0.258e-12, steps=40, source_dof=3, waveform=GaussianPulse(t0=3e-12, tau=0.8e-12, f0=1e12),
                     method="explicit", verbose=False)
    said = [str(w.message) for w in caught]
    assert any(t.startswith("the mesh is too coarse for 1.3313e12 Hz (the top") for t in said), said
    assert any("Nyquist frequency 1/(2 dt) = 1.94 THz (dt = 258 fs) at " in t for t in said), said


@COARSE
def test_a_run_that_ends_too_early_is_told(tmp_path):
    # A driven run that stops while its drive is still on, or while the wave it sent
    # through a guide is still leaving it, warns: spectra of its frames are cut (their
    # ratios read |S21| well above 1 on a passive line). The whole run is silent.
    s = TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 1)
    pulse = GaussianPulse(t0=0.6, tau=0.2, f0=1.0)
    # (dt in the session's own time unit: with c = 1 it is not the second.)
    with pytest.warns(RuntimeWarning, match=r"^the drive is still at \d+ % of its peak at the last frame \(12 frames "
                                            r"of dt = 0\.05 in the session's time unit\): the run ends before its "
                                            r"pulse does"):
        s.transient(dt=0.05, steps=12, source_dof=3, waveform=pulse, verbose=False)
    with pytest.warns(RuntimeWarning, match="^the drive is still at"):
        s.transfer_function(3, 5, pulse, dt=0.05, steps=12, verbose=False)
    s.transient(dt=0.05, steps=40, source_dof=3, waveform=pulse, method="explicit", verbose=False)

    from test_td_from_model import guide
    _, mesh, model, tags = guide(tmp_path)
    g = TdSession.from_model(mesh, model, 1, c=1.0)
    pulse = GaussianPulse(t0=4.5, tau=1.5, f0=0.4)
    with pytest.warns(RuntimeWarning) as caught:
        g.transient(dt=0.25, steps=44, port=tags[0], waveform=pulse, method="explicit", verbose=False)
    said = [str(w.message) for w in caught if not str(w.message).startswith("the mesh is too coarse")]
    assert all(m.startswith("the mode on port face tag ") for m in said), said
    assert any(m.startswith(f"the mode on port face tag {tags[1]} is still at ") for m in said), said
    g.transient(dt=0.25, steps=160, port=tags[0], waveform=pulse, method="explicit", verbose=False)
