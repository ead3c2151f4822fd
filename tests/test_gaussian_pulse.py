import inspect
import math
import threading

import numpy as np
import pytest

import quellon
import quellon._native as native
from quellon._native import GaussianPulse


def reference(t, t0, tau, f0=None):
    t = np.asarray(t, dtype=np.float64)
    g = np.exp(-(((t - t0) / tau) ** 2))
    if f0 is not None:
        g = g * np.cos((t - t0) * (2 * np.pi * f0))
    return g


def test_class_face():
    assert "GaussianPulse" in native.__all__
    assert quellon.GaussianPulse is GaussianPulse
    assert GaussianPulse.__module__ == "quellon"
    assert GaussianPulse.__name__ == "GaussianPulse"
    assert str(inspect.signature(GaussianPulse)) == "(*, t0, tau, f0=None)"
    doc = GaussianPulse.__doc__.splitlines()
    assert doc[:3] == [
        "A Gaussian pulse, optionally modulated by a sinusoidal carrier.",
        "",
        "``g(t) = exp(-((t-t0)/tau)^2) * cos(2*pi*f0*(t-t0))``",
    ]
    assert doc[5] == "carrier it is a band-limited pulse centred on ``f0``. The pulse is"
    assert doc[7] == "per step. Calling it evaluates ``g`` at a time or an array of times."
    assert doc[8:] == [
        "",
        "Parameters",
        "----------",
        "t0 : float",
        "    Pulse-centre time, in the simulation's time units (seconds in SI).",
        "tau : float",
        "    Gaussian width (the `1/e` half-width), in the same time units.",
        "f0 : float, optional",
        "    Carrier frequency in the reciprocal units (Hz in SI); omit for a",
        "    bare Gaussian.",
    ]
    assert GaussianPulse.t0.__doc__ == "Pulse-centre time."
    assert GaussianPulse.tau.__doc__ == "Gaussian `1/e` half-width."
    assert GaussianPulse.f0.__doc__ == "Carrier frequency, ``None`` for the bare Gaussian."


def test_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class P(GaussianPulse):
            pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1.0,), {}, "GaussianPulse.__new__() takes 0 positional arguments but 1 was given"),
        ((1.0, 2.0), {"t0": 1.0, "tau": 1.0}, "GaussianPulse.__new__() takes 0 positional arguments but 2 were given"),
        ((), {}, "GaussianPulse.__new__() missing 2 required keyword arguments: 't0' and 'tau'"),
        ((), {"t0": 1.0}, "GaussianPulse.__new__() missing 1 required keyword argument: 'tau'"),
        ((), {"t0": 1.0, "tau": 1.0, "width": 2.0}, "GaussianPulse.__new__() got an unexpected keyword argument 'width'"),
    ],
)
def test_constructor_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        GaussianPulse(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["t0", "tau", "f0"])
def test_constructor_conversion_error_names_the_argument(name):
    kwargs = {"t0": 1.0, "tau": 1.0, name: "soon"}
    with pytest.raises(TypeError) as info:
        GaussianPulse(**kwargs)
    assert str(info.value) == "must be real number, not str"
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_constructor_takes_numbers_as_they_are():
    class Half:
        def __float__(self):
            return 0.5

    p = GaussianPulse(t0=0, tau=Half(), f0=None)
    assert (p.t0, p.tau, p.f0) == (0.0, 0.5, None)
    assert type(p.t0) is float
    # Negative and infinite widths and an infinite centre give a pulse of numbers; what
    # would give NaN (tau 0 or NaN, a NaN centre, a carrier that is not finite) is refused
    # (see test_td_bad_input.py).
    for t0, tau in ((0.0, -1.0), (0.0, math.inf), (math.inf, 1.0)):
        assert not math.isnan(GaussianPulse(t0=t0, tau=tau, f0=2.0)(0.5))
    assert GaussianPulse(t0=0.0, tau=-1.0)(1.0) == GaussianPulse(t0=0.0, tau=1.0)(1.0)


def test_properties_are_read_only():
    p = GaussianPulse(t0=1.0, tau=2.0, f0=3.0)
    assert (p.t0, p.tau, p.f0) == (1.0, 2.0, 3.0)
    for name in ("t0", "tau", "f0"):
        with pytest.raises(AttributeError):
            setattr(p, name, 0.0)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"t0": 1e-9, "tau": 2.5e-10}, "GaussianPulse(t0=1e-9, tau=2.5e-10)"),
        ({"t0": 1e-9, "tau": 2.5e-10, "f0": 5e9}, "GaussianPulse(t0=1e-9, tau=2.5e-10, f0=5e9)"),
        ({"t0": 0.0, "tau": 1.0}, "GaussianPulse(t0=0e0, tau=1e0)"),
        ({"t0": -math.inf, "tau": math.inf, "f0": -123.456}, "GaussianPulse(t0=-inf, tau=inf, f0=-1.23456e2)"),
    ],
)
def test_text_form(kwargs, text):
    assert repr(GaussianPulse(**kwargs)) == text


@pytest.mark.parametrize("f0", [None, 3e9])
def test_array_call_matches_formula(f0):
    p = GaussianPulse(t0=1e-9, tau=2e-10, f0=f0)
    t = np.linspace(0, 2e-9, 5)
    g = p(t)
    assert g.dtype == np.float64 and g.shape == (5,)
    np.testing.assert_allclose(g, reference(t, 1e-9, 2e-10, f0), rtol=1e-15, atol=0)
    # The result owns no data: its base holds the native buffer.
    assert not g.flags.owndata and g.flags.writeable and g.base is not None


def test_scalar_call_and_landmarks():
    bare = GaussianPulse(t0=2.0, tau=0.5)
    carried = GaussianPulse(t0=2.0, tau=0.5, f0=7.0)
    assert type(bare(2.0)) is float
    assert bare(2.0) == 1.0 and carried(2.0) == 1.0
    assert bare(2.5) == pytest.approx(math.exp(-1), rel=1e-15)
    assert bare(1.5) == pytest.approx(math.exp(-1), rel=1e-15)
    assert bare(t=1) == pytest.approx(math.exp(-4), rel=1e-15)


@pytest.mark.parametrize(
    "t, shape",
    [
        ([0.0, 1.0], (2,)),
        ((0, 1, 2), (3,)),
        (np.zeros((2, 3)), (2, 3)),
        ([[0.0, 1.0], [2.0, 3.0]], (2, 2)),
        (np.arange(6, dtype=np.float32), (6,)),
        (np.arange(6, dtype=np.int64).reshape(2, 3), (2, 3)),
        ([], (0,)),
        (np.zeros((0, 4)), (0, 4)),
    ],
)
def test_call_shapes(t, shape):
    p = GaussianPulse(t0=1.0, tau=1.0, f0=0.25)
    g = p(t)
    assert isinstance(g, np.ndarray) and g.dtype == np.float64 and g.shape == shape
    np.testing.assert_allclose(g, reference(np.asarray(t, dtype=np.float64), 1.0, 1.0, 0.25), rtol=1e-15)


@pytest.mark.parametrize("t", [np.float64(1.0), np.array(1.0), 1, np.float32(0.5), "0.5"])
def test_zero_dimensional_times_give_a_float(t):
    g = GaussianPulse(t0=0.0, tau=1.0)(t)
    assert type(g) is float
    assert g == pytest.approx(reference(float(t), 0.0, 1.0))


def test_strided_arrays_are_read_in_place():
    p = GaussianPulse(t0=3.0, tau=2.0, f0=0.1)
    base = np.linspace(0, 10, 60).reshape(6, 10)
    for view in (base[::2, 1::3], base.T, base[:, ::-1]):
        assert not view.flags.c_contiguous
        g = p(view)
        assert g.shape == view.shape and g.flags.c_contiguous
        np.testing.assert_array_equal(g, p(np.ascontiguousarray(view)))
        np.testing.assert_allclose(g, reference(view, 3.0, 2.0, 0.1), rtol=1e-15)


class Items:
    """Three numbers; reading item 1 raises `exc` the first time only, as a Ctrl-C
    arrives once."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1 and self.exc is not None:
            exc, self.exc = self.exc, None
            raise exc
        if i >= 3:
            raise IndexError(i)
        return float(i)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, RuntimeError("stop"), SystemExit(3)])
def test_exceptions_inside_a_sequence_reach_the_caller(exc):
    # Only a sequence that does not convert goes on to NumPy; an interrupt or any
    # other failure while it is read ends the call.
    with pytest.raises(type(exc) if isinstance(exc, BaseException) else exc):
        GaussianPulse(t0=0.0, tau=1.0)(Items(exc))


def test_sequence_that_does_not_convert_goes_to_numpy():
    p = GaussianPulse(t0=0.0, tau=1.0)
    # Items that are not numbers to us (TypeError) but are to NumPy's conversion.
    np.testing.assert_array_equal(p(["0.0", "1.0"]), p(np.array([0.0, 1.0])))
    # A sequence that fails with ValueError is read again by NumPy.
    np.testing.assert_array_equal(p(Items(ValueError("bad item"))), p(np.array([0.0, 1.0, 2.0])))


def test_unaligned_arrays_give_the_same_values():
    p = GaussianPulse(t0=0.5, tau=0.3, f0=2.0)
    t = np.linspace(-1.0, 2.0, 37)
    buf = bytearray(t.nbytes + 1)
    unaligned = np.frombuffer(buf, dtype=np.float64, count=t.size, offset=1)
    unaligned[:] = t
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(p(unaligned), p(t))
    grid = unaligned[:36].reshape(6, 6)[:, ::2]  # unaligned and strided
    np.testing.assert_array_equal(p(grid), p(t[:36].reshape(6, 6)[:, ::2]))


def test_bad_times_raise_numpys_error():
    p = GaussianPulse(t0=0.0, tau=1.0)
    with pytest.raises(ValueError):
        p("ab")  # a text goes to NumPy's conversion whole, never split into characters
    with pytest.raises(TypeError):
        p({"t": 1.0})


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "GaussianPulse.__call__() missing 1 required positional argument: 't'"),
        ((1.0, 2.0), {}, "GaussianPulse.__call__() takes 1 positional arguments but 2 were given"),
        ((1.0,), {"t": 1.0}, "GaussianPulse.__call__() got multiple values for argument 't'"),
        ((), {"time": 1.0}, "GaussianPulse.__call__() got an unexpected keyword argument 'time'"),
    ],
)
def test_call_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        GaussianPulse(t0=0.0, tau=1.0)(*args, **kwargs)
    assert str(info.value) == message


def test_pulse_is_shared_between_threads():
    p = GaussianPulse(t0=0.0, tau=1.0)
    out = []
    t = threading.Thread(target=lambda: out.append((p(0.0), repr(p), p.tau)))
    t.start()
    t.join()
    assert out == [(1.0, "GaussianPulse(t0=0e0, tau=1e0)", 1.0)]
