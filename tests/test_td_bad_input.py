"""Time-domain bad input: clear ValueErrors naming the argument instead of panics or NaN
frames, and long estimates and searches that Ctrl-C ends."""

import math
import signal
import time

import numpy as np
import pytest

from quellon._native import GaussianPulse, TdSession

NAN, INF = math.nan, math.inf


def cube(order=1, n=1):
    return TdSession.box_cavity(n, n, n, 1.0, 1.0, 1.0, order)


@pytest.mark.parametrize("counts, lengths, message", [
    ((1, 0, 2), (1.0, 1.0, 1.0), "^nx, ny and nz must be at least 1 cell each, got nx=1, ny=0, nz=2$"),
    ((1, 1, 1), (-1.0, 1.0, 1.0), "^box lengths must be positive and finite, got lx=-1, ly=1, lz=1$"),
    ((1, 1, 1), (1.0, 0.0, 1.0), "^box lengths must be positive and finite, got lx=1, ly=0, lz=1$"),
    ((1, 1, 1), (1.0, 1.0, NAN), "^box lengths must be positive and finite, got lx=1, ly=1, lz=NaN$"),
    ((1, 1, 1), (INF, 1.0, 1.0), "^box lengths must be positive and finite, got lx=inf, ly=1, lz=1$"),
])
def test_box_cavity(counts, lengths, message):
    with pytest.raises(ValueError, match=message):
        TdSession.box_cavity(*counts, *lengths, 1)


@pytest.mark.parametrize("kwargs, message", [
    ({"t0": 0.0, "tau": 0.0}, "^tau must be non-zero, got 0$"),
    ({"t0": 0.0, "tau": NAN}, "^tau must be non-zero, got NaN$"),
    ({"t0": NAN, "tau": 1.0}, "^t0 must be a number, got NaN$"),
    ({"t0": 0.0, "tau": 1.0, "f0": NAN}, "^f0 must be finite, got NaN$"),
    ({"t0": 0.0, "tau": 1.0, "f0": -INF}, "^f0 must be finite, got -inf$"),
])
def test_gaussian_pulse(kwargs, message):
    with pytest.raises(ValueError, match=message):
        GaussianPulse(**kwargs)


@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
@pytest.mark.parametrize("method", ["exponential", "explicit", "adaptive"])
def test_transient_states_and_waveforms(method):
    s = cube()
    y0 = np.zeros(s.n_dofs())
    y0[7] = NAN
    with pytest.raises(ValueError, match="^y0 holds NaN at index 7; a state must be finite$"):
        s.transient(y0, dt=0.05, steps=2, method=method, verbose=False)
    y0[7] = -INF
    with pytest.raises(ValueError, match="^y0 holds -inf at index 7"):
        s.transient(y0, dt=0.05, steps=2, method=method, verbose=False)
    # A drive that turns NaN stops the run where it does.
    with pytest.raises(ValueError, match=r"^waveform returned NaN at t = 0\.1; a drive must be finite$"):
        s.transient(dt=0.05, steps=4, source_dof=3, waveform=lambda t: NAN if t >= 0.1 else 1.0, method=method,
                    verbose=False)
    assert np.all(np.isfinite(s.transient(dt=0.05, steps=2, source_dof=3, waveform=lambda t: 1.0,
                                          method=method, verbose=False)[0]))


@pytest.mark.parametrize("stepper", ["step", "step_explicit", "step_adaptive"])
def test_steps(stepper):
    s = cube()
    call = getattr(s, stepper)
    y = np.ones(s.n_dofs())
    for h, text in ((NAN, "NaN"), (INF, "inf"), (-INF, "-inf")):
        with pytest.raises(ValueError, match=f"^h must be finite, got {text}$"):
            call(y, h)
    y[0] = NAN
    with pytest.raises(ValueError, match="^y holds NaN at index 0; a state must be finite$"):
        call(y, 0.01)


def interrupted_after(seconds, call):
    """Runs call() with a timer that raises KeyboardInterrupt from a signal handler after
    `seconds` (as Ctrl-C's handler does; the timer's signal needs no second process or
    thread, whose start-up would blur the moment); returns the time it took to stop."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            signal.setitimer(signal.ITIMER_REAL, seconds)
            call()
            time.sleep(10 * seconds)  # not interrupted: let the signal arrive inside the raises block
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return time.perf_counter() - start


@pytest.mark.heavy
def test_ctrl_c_ends_the_stable_step_estimate_and_the_resonance_search():
    s = cube(order=3, n=4)  # 80,640 DOFs: the estimate applies the operator about 4,000 times
    full = time.perf_counter()
    s.cfl_dt(recompute=True)
    full = time.perf_counter() - full
    assert interrupted_after(0.3 * full, lambda: s.cfl_dt(recompute=True)) < 0.7 * full
    assert s.cfl_dt() > 0  # the session stays usable; the earlier value is still cached
    # The search stops between Krylov steps (its one factorisation, a fifth of this
    # case's time, runs to its end).
    slow = cube(order=2, n=3)
    full = time.perf_counter()
    slow.resonances(12)
    full = time.perf_counter() - full
    assert interrupted_after(0.3 * full, lambda: slow.resonances(12)) < 0.7 * full
