import inspect
import math

import numpy as np
import pytest
import scipy.sparse

import quellon
from quellon._native import TdSession
from thread_runner import run_on_thread


def cube(order=1, n=1, flux="upwind", c=1.0, size=1.0):
    return TdSession.box_cavity(n, n, n, size, size, size, order, flux, c)


def notes(info):
    return getattr(info.value, "__notes__", [])


# --- the class ------------------------------------------------------------------------


def test_class_face():
    assert quellon.TdSession is TdSession
    assert TdSession.__doc__.startswith("The DGTD operator of a problem with its steppers and runs, made by\n"
                                        "`TdSession.from_model` or `TdSession.box_cavity`.\n")
    with pytest.raises(TypeError):
        TdSession()
    methods = [m for m in vars(TdSession) if not m.startswith("__")]
    assert methods == [
        "box_cavity", "from_model", "n_dofs", "n_tets", "apply", "field_energy", "step", "step_explicit",
        "step_adaptive", "cfl_dt", "nearest_node_dof", "transient", "transfer_function", "resonances",
        "port_signals", "export_vtk", "state_space", "viewer_trajectory", "gpu_available",
    ]
    assert str(inspect.signature(TdSession.box_cavity)) == "(nx, ny, nz, lx, ly, lz, order, flux='upwind', c=1.0)"
    assert str(inspect.signature(TdSession.nearest_node_dof)) == "(self, /, point, field, component)"
    assert str(inspect.signature(TdSession.resonances)) == "(self, /, n=8)"
    assert TdSession.field_energy.__doc__ == "`½·∫(ε|E|² + μ|H|²) dV` of a state."
    assert TdSession.box_cavity.__doc__.splitlines()[0] == (
        "A structured box cavity `[0,lx]×[0,ly]×[0,lz]` of `nx·ny·nz` cells")


def test_bound_to_its_thread():
    s = cube()
    for call in (s.n_dofs, lambda: s.apply(np.zeros(144)), s.state_space):
        e = run_on_thread(call)["error"]
        assert type(e) is RuntimeError
        assert "quellon::td::PyTdSession is unsendable, but sent to another thread" in str(e)
    assert s.n_dofs() == 144


# --- box cavity -------------------------------------------------------------------------


def test_box_cavity_counts():
    s = cube()
    assert (s.n_dofs(), s.n_tets()) == (144, 6)
    s = TdSession.box_cavity(2, 1, 3, 2.0, 1.0, 3.0, order=2, flux="central", c=3.0)
    assert (s.n_dofs(), s.n_tets()) == (6 * 10 * 36, 36)


def test_box_cavity_refusals():
    with pytest.raises(ValueError, match=r"^flux must be one of \['central', 'upwind'\], got sideways$"):
        TdSession.box_cavity(0, 1, 1, 1.0, 1.0, 1.0, 1, "sideways")  # the flux is checked first
    with pytest.raises(ValueError, match=r"^nx, ny and nz must be at least 1 cell each, got nx=0, ny=1, nz=1$"):
        TdSession.box_cavity(0, 1, 1, 1.0, 1.0, 1.0, 1, "central")
    # Lengths: see test_td_bad_input.py.
    with pytest.raises(ValueError, match="order must be at most 10"):
        TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 11)
    with pytest.raises(ValueError, match=r"^order must be at least 1 \(the DG polynomial degree\), got 0$"):
        TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 0)
    for c in (0.0, -1.0, math.nan):  # every time in seconds is multiplied by c
        with pytest.raises(ValueError, match="^c must be positive and finite, got "):
            TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 1, c=c)
    with pytest.raises(TypeError) as info:
        TdSession.box_cavity(1, 1, 1, 1.0, 1.0, "1", 1)
    assert notes(info) == ["while processing 'lz'"]
    with pytest.raises(OverflowError) as info:
        TdSession.box_cavity(1, -1, 1, 1.0, 1.0, 1.0, 1)
    assert notes(info) == ["while processing 'ny'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'order'"):
        TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0)


# --- apply and field energy ---------------------------------------------------------------


def test_apply_arguments():
    s = cube()
    y = np.random.default_rng(1).standard_normal(2 * s.n_dofs())
    with pytest.raises(RuntimeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        s.apply(y[::2])
    with pytest.raises(TypeError) as info:
        s.apply(y[:144].astype(np.float32))
    assert notes(info) == ["while processing 'y'"]
    with pytest.raises(TypeError) as info:
        s.apply(list(y[:144]))
    assert notes(info) == ["while processing 'y'"]
    with pytest.raises(ValueError, match="^y must have length n_dof$"):
        s.apply(y[:143])
    out = s.apply(y[:144])
    assert out.dtype == np.float64 and out.shape == (144,)
    assert not np.shares_memory(out, y)
    assert np.all(s.apply(np.zeros(144)) == 0.0)


def test_field_energy():
    for order in (1, 3):
        s = cube(order, n=2)
        y = np.zeros(s.n_dofs())
        assert s.field_energy(y) == 0.0
        y[0::6] = 1.0  # E = (1, 0, 0) in the unit cube
        assert s.field_energy(y) == pytest.approx(0.5, rel=1e-13)
        assert s.field_energy(2 * y) == pytest.approx(2.0, rel=1e-13)
        assert s.field_energy(np.concatenate([y, [5.0, 6.0]])) == s.field_energy(y)  # longer: extra ignored
        with pytest.raises(ValueError, match="^y must have length n_dof$"):
            s.field_energy(y[:-1])


def test_state_space_is_the_operator():
    for s in (cube(1), cube(2, n=2, flux="central")):
        n, row_ptr, col_idx, values = s.state_space()
        assert n == s.n_dofs() and len(row_ptr) == n + 1
        assert row_ptr.dtype == np.int64 and col_idx.dtype == np.int64 and values.dtype == np.float64
        assert np.all(values != 0.0)
        a = scipy.sparse.csr_matrix((values, col_idx, row_ptr), shape=(n, n))
        assert a.has_sorted_indices
        rng = np.random.default_rng(2)
        for _ in range(3):
            y = rng.standard_normal(n)
            ay = s.apply(y)
            assert np.linalg.norm(a @ y - ay) <= 1e-12 * np.linalg.norm(ay)


# --- node lookup ------------------------------------------------------------------------------


def test_nearest_node_dof():
    s = cube(2)
    assert s.nearest_node_dof((0.0, 0.0, 0.0), "E", "x") == 0  # first element, node 0
    dof = s.nearest_node_dof((1.0, 1.0, 0.95), "H", "z")
    assert dof % 6 == 5
    assert s.nearest_node_dof((1, 1, 1), "E", "y") == dof - 4  # ints convert
    with pytest.raises(TypeError) as info:
        s.nearest_node_dof([0.0, 0.0, 0.0], "E", "x")
    assert notes(info) == ["while processing 'point'"]
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2") as info:
        s.nearest_node_dof((0.0, 0.0), "E", "x")
    assert notes(info) == ["while processing 'point'"]
    with pytest.raises(ValueError, match=r"""^field must be 'E' or 'H', got "e"$"""):
        s.nearest_node_dof((0.0, 0.0, 0.0), "e", "xx")  # the field is reported first
    with pytest.raises(ValueError, match=r"""^component must be 'x', 'y' or 'z', got "xy"$"""):
        s.nearest_node_dof((0.0, 0.0, 0.0), "H", "xy")
    with pytest.raises(ValueError, match=r"""got "a\\"b\\n"$"""):
        s.nearest_node_dof((0.0, 0.0, 0.0), 'a"b\n', "x")
    with pytest.raises(TypeError) as info:
        s.nearest_node_dof((0.0, 0.0, 0.0), "E", 1)
    assert notes(info) == ["while processing 'component'"]


# --- resonances -------------------------------------------------------------------------------


def test_resonance_selection():
    s = cube(2)
    f = s.resonances(4)
    assert f.dtype == np.float64 and len(f) == 4
    assert np.all(np.diff(f) > 1e-3 * f[:-1])  # ascending, no near-duplicates (conjugates merged)
    assert np.allclose(TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 2, c=2.0).resonances(4), 2 * f, rtol=1e-9)
    assert len(s.resonances(0)) == 1
    assert len(s.resonances()) == 8
    with pytest.raises(OverflowError) as info:
        s.resonances(-1)
    assert notes(info) == ["while processing 'n'"]


@pytest.mark.heavy
def test_cavity_resonances_match_analytic_modes():
    # f = (c/2) sqrt((m/a)^2 + (n/b)^2 + (p/d)^2), upwind flux, c = 1.
    def analytic(a, b, d, count):
        modes = set()
        for m in range(4):
            for n in range(4):
                for p in range(4):
                    # TE needs p >= 1 and (m, n) != (0, 0); TM needs m, n >= 1.
                    if (p >= 1 and (m, n) != (0, 0)) or (m >= 1 and n >= 1):
                        modes.add(round(0.5 * math.sqrt((m / a) ** 2 + (n / b) ** 2 + (p / d) ** 2), 9))
        return sorted(modes)[:count]

    # Each analytic frequency has a computed one within 2 % (degenerate modes may split
    # into nearby values), nothing spurious lies below the lowest, and order 4 is closer.
    for dims, expect in [((1.0, 1.0, 1.0), [0.707107, 0.866025]), ((1.0, 0.5, 0.75), [0.833333, 1.118034, 1.201850])]:
        assert analytic(*dims, len(expect)) == pytest.approx(expect, abs=1e-6)
        worst = {}
        for order in (3, 4):
            f = TdSession.box_cavity(1, 1, 1, *dims, order).resonances(8)
            errors = [np.min(np.abs(f - e)) / e for e in expect]
            assert max(errors) < 0.02, (dims, order, f)
            assert f[0] > 0.98 * expect[0], (dims, order, f)
            worst[order] = max(errors)
        assert worst[4] < worst[3]

    si = TdSession.box_cavity(1, 1, 1, 0.1, 0.1, 0.1, 3, c=299792458.0).resonances(1)
    assert si[0] == pytest.approx(2.119853e9, rel=0.02)


def test_resonances_are_the_lowest_modes_with_either_flux():
    # A PEC cube of 2^3 cells at order 2: the lowest analytic modes (1/sqrt 2, sqrt 3/2,
    # sqrt 5/2) first, also with the central flux, whose operator has undamped spurious
    # modes down to a seventeenth of the first resonance (the search runs on the upwind
    # operator of the same mesh).
    expect = [math.sqrt(2) / 2, math.sqrt(3) / 2, math.sqrt(5) / 2]
    central = cube(2, n=2, flux="central").resonances(3)
    upwind = cube(2, n=2).resonances(3)
    np.testing.assert_allclose(central, expect, rtol=0.005)
    np.testing.assert_array_equal(central, upwind)


@pytest.mark.heavy
def test_resonances_of_a_twenty_thousand_dof_box():
    # 3^3 cells at order 3 (19,440 DOFs), central flux: the eight lowest modes, the
    # degenerate families merged (a benchmark, not a timed assertion: about 15 s on an
    # idle 8-core machine).
    s = cube(3, n=3, flux="central")
    assert s.n_dofs() == 19440
    expect = [math.sqrt(k) / 2 for k in (2, 3, 5, 6, 8, 9, 10, 11)]
    np.testing.assert_allclose(s.resonances(), expect, rtol=0.001)


def test_resonances_refuse_an_operator_they_cannot_finish():
    s = cube(4, n=6)  # 272,160 unknowns: the shift-invert factorisation needs about 1e13 operations
    with pytest.raises(RuntimeError, match=r"^resonances: the operator of n_dof = 272160 is too large for the "
                                           r"shift-invert search: its factorisation would take about"):
        s.resonances()


def test_release_on_another_thread_is_reported(monkeypatch):
    import gc
    import sys

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    box = [cube()]
    assert "error" not in run_on_thread(box.clear)
    gc.collect()
    assert seen == [(RuntimeError, "quellon::td::PyTdSession is unsendable, but is being dropped on another thread")]
