import math
import signal

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

import quellon._native as native
from quellon._native import GaussianPulse, TdSession


def cube(order=2, n=1, flux="upwind", c=1.0):
    return TdSession.box_cavity(n, n, n, 1.0, 0.8, 0.6, order, flux, c)


def notes(info):
    return getattr(info.value, "__notes__", [])


def csr(session):
    n, row_ptr, col_idx, values = session.state_space()
    return scipy.sparse.csr_matrix((values, col_idx, row_ptr), shape=(n, n))


# --- Krylov step ----------------------------------------------------------------------------


def test_step_matches_scipy_expm_multiply():
    for c in (1.0, 2.5):
        s = cube(c=c)
        a = csr(s)
        y = np.random.default_rng(1).standard_normal(s.n_dofs())
        cfl = s.cfl_dt()
        for factor, m in ((0.1, 40), (1.0, 40), (3.0, 40), (10.0, 80)):
            h = factor * cfl
            ref = scipy.sparse.linalg.expm_multiply((h * c) * a, y)
            got = s.step(y, h, krylov_dim=m)
            assert np.linalg.norm(got - ref) <= 1e-8 * np.linalg.norm(ref), (c, factor)


@pytest.mark.parametrize("flux", ["upwind", pytest.param("central", marks=pytest.mark.heavy)])
def test_long_steps_are_split_until_they_meet_tol(flux):
    # One Krylov projection over many stable steps returns a wrong state, from about 25
    # of them on an all but vanishing one, with a small estimate. Each step and each
    # exponential frame must stay within tol of SciPy's exponential of the same matrix.
    s = TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 2, flux)
    a = csr(s)
    y = np.random.default_rng(7).standard_normal(s.n_dofs())
    cfl = s.cfl_dt()
    for factor in (10, 20, 30, 100):
        h = factor * cfl
        ref = scipy.sparse.linalg.expm_multiply(h * a, y)
        for tol, m in ((None, 40), (1e-6, 40), (1e-10, 20)):
            got = s.step(y, h, krylov_dim=m, tol=tol)
            assert np.linalg.norm(got - ref) <= (tol or 1e-10) * np.linalg.norm(y), (factor, tol, m)
    dt = 30 * cfl
    frames, _ = s.transient(y, dt=dt, steps=2, verbose=False)
    ref = scipy.sparse.linalg.expm_multiply(a, y, start=0.0, stop=2 * dt, num=3, endpoint=True)
    assert np.linalg.norm(frames - ref) <= 1e-9 * np.linalg.norm(y)


def test_a_tolerance_that_cannot_be_met_is_refused():
    s = cube()
    y = np.random.default_rng(8).standard_normal(s.n_dofs())
    # A tolerance of the state's own size (or more) would accept anything.
    for tol in (0.0, -1e-8, 1e-16, math.nan, math.inf, 1.0, 10.0):
        with pytest.raises(ValueError, match=r"^tol must be a relative error of at least 1e-15 \(the rounding of a "
                                             r"Krylov step\) and below 1, got "):
            s.step(y, 0.05, tol=tol)
    # One basis vector never converges; three would need millions of substeps.
    with pytest.raises(RuntimeError, match="cannot meet tol=1e-10 with krylov_dim = 1"):
        s.step(y, 50 * s.cfl_dt(), krylov_dim=1)
    with pytest.raises(RuntimeError, match=r"substeps \(at most 100000\) would be needed to meet tol=1e-10"):
        s.step(y, 50 * s.cfl_dt(), krylov_dim=3)


def test_step_edge_cases_and_arguments():
    s = cube()
    n = s.n_dofs()
    y = np.random.default_rng(2).standard_normal(n)
    assert np.allclose(s.step(y, 0.0), y, rtol=0, atol=1e-14)
    assert np.all(s.step(np.zeros(n), 0.3) == 0.0)
    assert np.array_equal(s.step(y, 0.05), s.step(y, 0.05, tol=None))
    assert np.array_equal(s.step(y, 0.05, 40, 1e-10), s.step(y, 0.05))
    with pytest.raises(ValueError, match="^krylov_dim must be >= 1$"):
        s.step(y, 0.05, krylov_dim=0)
    with pytest.raises(ValueError, match=f"^y has {n - 1} entries, expected n_dof = {n}$"):
        s.step(y[:-1], 0.05)
    with pytest.raises(RuntimeError, match="not contiguous or is misaligned"):
        s.step(np.repeat(y, 2)[::2], 0.05)
    with pytest.raises(TypeError) as info:
        s.step(y.astype(np.float32), 0.05)
    assert notes(info) == ["while processing 'y'"]
    with pytest.raises(TypeError) as info:
        s.step(y, "0.05")
    assert notes(info) == ["while processing 'h'"]
    with pytest.raises(OverflowError) as info:
        s.step(y, 0.05, krylov_dim=-3)
    assert notes(info) == ["while processing 'krylov_dim'"]
    with pytest.raises(TypeError) as info:
        s.step(y, 0.05, tol="tight")
    assert notes(info) == ["while processing 'tol'"]
    assert np.all(y == np.random.default_rng(2).standard_normal(n))  # never written


def test_explicit_and_adaptive_steps():
    s = cube()
    n = s.n_dofs()
    y = np.random.default_rng(3).standard_normal(n)
    assert np.array_equal(s.step_explicit(y, 0.0), y)
    y_new, err = s.step_adaptive(y, 0.0)
    assert np.array_equal(y_new, y) and np.all(err == 0.0)
    y_new, err = s.step_adaptive(np.zeros(n), 0.1)  # A y = 0: nothing moves
    assert np.all(y_new == 0.0) and np.all(err == 0.0)
    # Both agree with the exponential at a small step (every mode well resolved).
    h = 0.05 * s.cfl_dt()
    ref = s.step(y, h, tol=1e-14)
    scale = np.linalg.norm(ref)
    assert np.linalg.norm(s.step_explicit(y, h) - ref) < 1e-6 * scale
    y_new, err = s.step_adaptive(y, h)
    assert np.linalg.norm(y_new - ref) < 1e-6 * scale
    assert 0 < np.linalg.norm(err) < 1e-4 * scale
    for method in (s.step_explicit, s.step_adaptive):
        with pytest.raises(ValueError, match=f"^y has 3 entries, expected n_dof = {n}$"):
            method(np.zeros(3), 0.1)


def test_cfl_dt_is_cached_and_scales_with_c():
    s = cube()
    first = s.cfl_dt()
    assert first > 0 and s.cfl_dt() == first
    assert s.cfl_dt(recompute=True) == first  # the start vector is deterministic
    assert cube(c=4.0).cfl_dt() == pytest.approx(first / 4.0, rel=1e-15)
    with pytest.raises(TypeError) as info:
        s.cfl_dt(recompute="yes")
    assert notes(info) == ["while processing 'recompute'"]
    # The bound is stable for LSERK4 and three times it is not.
    y = np.random.default_rng(4).standard_normal(s.n_dofs())
    for _ in range(200):
        y = s.step_explicit(y, first)
    assert np.all(np.isfinite(y)) and np.linalg.norm(y) < 10 * math.sqrt(s.n_dofs())
    z = np.random.default_rng(4).standard_normal(s.n_dofs())
    for _ in range(200):
        z = s.step_explicit(z, 3 * first)
        if not np.all(np.isfinite(z)):  # a state that is not finite is refused as a next y
            break
    assert not np.all(np.isfinite(z)) or np.linalg.norm(z) > 1e3 * math.sqrt(s.n_dofs())


@pytest.mark.heavy
def test_energy_over_ten_thousand_steps():
    central = cube(flux="central")
    dt = central.cfl_dt()
    y0 = np.random.default_rng(5).standard_normal(central.n_dofs())
    e0 = central.field_energy(y0)
    y = y0.copy()
    for _ in range(10_000):
        y = central.step(y, dt, tol=1e-12)
    assert abs(central.field_energy(y) - e0) <= 1e-6 * e0

    y = y0.copy()
    energy = e0
    for _ in range(10_000):
        y = central.step_explicit(y, dt)
        e = central.field_energy(y)
        assert e <= energy * (1 + 1e-12)
        energy = e

    upwind = cube()
    y = y0.copy()
    energy = upwind.field_energy(y)
    for _ in range(10_000):
        y = upwind.step(y, dt, tol=1e-12)
        e = upwind.field_energy(y)
        assert e <= energy * (1 + 1e-12)
        energy = e


# --- drive waveforms ------------------------------------------------------------------------


def test_waveforms_native_and_python():
    sample = native._testing.sample_waveform
    pulse = GaussianPulse(t0=1.0, tau=0.5, f0=2.0)
    times = [0.0, 0.7, 1.0, 2.5]
    assert sample(pulse, times) == pytest.approx([pulse(t) for t in times], rel=0, abs=0)
    assert sample(None, times) is None
    assert sample(lambda t: -1.0, [0.0, 1.0]) == [-1.0, -1.0]  # a genuine -1.0
    assert sample(lambda t: 2 * t, [0.5]) == [1.0]
    with pytest.raises(TypeError, match="must be real number, not str"):
        sample(lambda t: "one", [0.0])
    with pytest.raises(TypeError, match="not callable"):
        sample(42, [0.0])
    # The run's text for a failed sample: the exception's type name and str().
    assert sample(lambda t: 1 / 0, [0.0], False, True) == "ZeroDivisionError: division by zero"

    class Unprintable(Exception):
        def __str__(self):
            raise ValueError("no text")

    def raises_unprintable(t):
        raise Unprintable()

    assert sample(raises_unprintable, [0.0], False, True) == "Unprintable: <exception str() failed>"

    calls = []

    class Third(Exception):
        pass

    err = Third("third sample")

    def fails_third(t):
        calls.append(t)
        if len(calls) == 3:
            raise err
        return t

    with pytest.raises(Third) as info:
        sample(fails_third, [0.0, 0.1, 0.2, 0.3, 0.4])
    assert info.value is err and calls == [0.0, 0.1, 0.2]


def test_interrupt_during_sampling_reaches_the_caller():
    def interrupting(t):
        signal.raise_signal(signal.SIGINT)
        return t

    # Python's own handler (an earlier user, gmsh, may have set the default action).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            native._testing.sample_waveform(interrupting, [0.0, 1.0], True)
    finally:
        signal.signal(signal.SIGINT, previous)
