"""TdSession.from_model (a loaded mesh and its Model in the time domain) and
port_signals, with the group delay of a WR-90 section as the physical check."""

import inspect
import types

import numpy as np
import pytest
import scipy.signal

from quellon._native import Geometry, GaussianPulse, TdSession
from quellon.materials import Air, Dielectric
from box_grid import box_grid_msh

C0 = 299792458.0
WR90_A, WR90_B = 22.86e-3, 10.16e-3


def notes(info):
    return getattr(info.value, "__notes__", [])


def guide(tmp_path, n=(2, 1, 3), lengths=(2.0, 1.0, 3.0), material=None, ports=("rect", "rect"), extra=None):
    """A box guide along z: walls on the four long sides, ports on its ends. Returns the
    geometry, its mesh and model, and the mesh tags of the two end faces."""
    path = tmp_path / "guide.msh"
    path.write_text(box_grid_msh(n, lengths, {"port1": ["zmin"], "port2": ["zmax"],
                                              "walls": ["xmin", "xmax", "ymin", "ymax"]}))
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], material or Air())
    g.add_pec(["walls"])
    records = []
    for name, kind in zip(("port1", "port2"), ports):
        if kind == "rect":
            records.append(g.add_rect_port([name], width=lengths[0], height=lengths[1], mode=(1, 0), er=1.0,
                                           power=1.0))
        elif kind == "abc":
            records.append(g.add_abc([name]))
        elif kind == "lumped":
            records.append(g.add_lumped_port([name], z0=50.0, l=0.0, direction=(0.0, 1.0, 0.0), width=1.0,
                                             height=1.0, power=1.0))
        elif kind == "wave":
            records.append(g.add_wave_port([name], mode_kind="te", mode_index=0, power=1.0))
    if extra:
        extra(g)
    mesh, _ = g.mesh()
    return g, mesh, g.model(), [g.physics_tag(i) for i in records]


def test_signature_and_vacuum_operator(tmp_path):
    assert str(inspect.signature(TdSession.from_model)) == "(mesh, model, order, flux='upwind', c=299792458.0)"
    assert TdSession.from_model.__doc__ == (
        "The operator of a `Model` on a solver mesh, its ports addressed by\ntheir face tags.")
    _, mesh, model, _ = guide(tmp_path)
    s = TdSession.from_model(mesh, model, 2)
    assert s.n_tets() == 36 and s.n_dofs() == 36 * 60
    # The mesh and the model stay usable and unchanged.
    assert TdSession.from_model(mesh=mesh, model=model, order=1, flux="central", c=1.0).n_dofs() == 36 * 24
    # Seconds convert with c: the stable step of a metre mesh is c0 times shorter.
    assert s.cfl_dt() == pytest.approx(TdSession.from_model(mesh, model, 2, c=1.0).cfl_dt() / C0, rel=1e-12)


def test_argument_errors(tmp_path):
    _, mesh, model, _ = guide(tmp_path)
    with pytest.raises(TypeError) as info:
        TdSession.from_model(model, model, 2)
    assert notes(info) == ["while processing 'mesh'"]
    with pytest.raises(TypeError) as info:
        TdSession.from_model(mesh, mesh, 2)
    assert notes(info) == ["while processing 'model'"]
    with pytest.raises(OverflowError) as info:
        TdSession.from_model(mesh, model, -1)
    assert notes(info) == ["while processing 'order'"]
    with pytest.raises(TypeError) as info:
        TdSession.from_model(mesh, model, 2, c="fast")
    assert notes(info) == ["while processing 'c'"]
    with pytest.raises(ValueError, match=r"^flux must be one of \['central', 'upwind'\], got Upwind$"):
        TdSession.from_model(mesh, model, 2, flux="Upwind")
    with pytest.raises(ValueError, match="^c must be positive and finite, got -1$"):
        TdSession.from_model(mesh, model, 2, c=-1.0)
    with pytest.raises(ValueError, match="^order must be at most 10"):
        TdSession.from_model(mesh, model, 11)


def test_model_records_in_the_time_domain(tmp_path, capfd):
    # A lumped port is refused with the full message.
    _, mesh, model, _ = guide(tmp_path, ports=("rect", "lumped"))
    with pytest.raises(RuntimeError) as info:
        TdSession.from_model(mesh, model, 1)
    assert str(info.value).startswith("LumpedPort is not supported by the time-domain backend.")
    assert len(str(info.value)) == 262
    # A wave port needs the sparse solver, which is not available here.
    _, mesh, model, tags = guide(tmp_path, ports=("rect", "wave"))
    with pytest.raises(NotImplementedError, match=f"^wave port face tag {tags[1]}: the cross-section eigensolve"):
        TdSession.from_model(mesh, model, 1)
    # Drude is reported and dropped; the far-field surface too.
    drude = types.SimpleNamespace(er_inf=1.0, plasma_freq_hz=1e9, damping_freq_hz=1e8)
    capfd.readouterr()
    _, mesh, model, _ = guide(tmp_path, material=Dielectric(2.0, drude=drude), ports=("rect", "abc"),
                           extra=lambda g: g.add_far_field(["port2"]))
    s = TdSession.from_model(mesh, model, 1)
    err = capfd.readouterr().err
    assert "  TD: Drude dispersion on volume tag 1 is not modelled (only Debye has an ADE)\n" in err
    assert "ignored, the near-to-far-field transform is frequency-domain only\n" in err
    assert s.n_dofs() == 36 * 24
    # Debye parameters that would fill the state with NaN.
    debye = types.SimpleNamespace(er_inf=2.0, er_static=4.0, tau_s=0.0)
    g, mesh, model, _ = guide(tmp_path, material=Dielectric(2.0, debye=debye))
    with pytest.raises(ValueError, match="^Debye dispersion on volume tag 1 needs tau_s > 0 and er_inf > 0, got "
                                         "tau_s=0, er_inf=2$"):
        TdSession.from_model(mesh, model, 1)
    debye.tau_s = 1e-9
    s = TdSession.from_model(mesh, g.model(), 1)
    assert s.n_dofs() == 36 * 24 + 36 * 12  # polarisation rows of every tetrahedron


def test_port_signals(tmp_path):
    _, mesh, model, tags = guide(tmp_path, ports=("rect", "abc"))
    s = TdSession.from_model(mesh, model, 2, c=1.0)
    assert str(inspect.signature(TdSession.port_signals)) == "(self, /, states, tags)"
    n = s.n_dofs()
    frames, _ = s.transient(dt=0.1, steps=4, port=tags[0], waveform=GaussianPulse(t0=0.2, tau=0.2), verbose=False)
    p = s.port_signals(frames, [tags[0], tags[0]])
    assert p.shape == (2, 5) and p.dtype == np.float64
    np.testing.assert_array_equal(p[0], p[1])
    assert p[0, 0] == 0.0 and p[0, -1] != 0.0
    assert s.port_signals(frames, []).shape == (0, 5)
    assert s.port_signals(np.zeros((0, n)), [tags[0]]).shape == (1, 0)
    with pytest.raises(ValueError, match=f"^the port on face tag {tags[1]} is an absorbing boundary, not a modal port$"):
        s.port_signals(frames, [tags[1]])
    with pytest.raises(ValueError, match=f"^the port on face tag {tags[1]} is an absorbing boundary"):
        s.transient(dt=0.1, steps=1, port=tags[1], waveform=lambda t: 1.0)
    with pytest.raises(ValueError, match="^face tag 99 carries no port of the operator$"):
        s.port_signals(frames, [99])
    with pytest.raises(ValueError, match=f"^states carry {n - 1} DOFs, expected {n}$"):
        s.port_signals(frames[:, 1:].copy(), [tags[0]])
    with pytest.raises(RuntimeError, match="^The given array is not contiguous or is misaligned.$"):
        s.port_signals(np.zeros((n, 3)).T, [tags[0]])
    with pytest.raises(TypeError) as info:
        s.port_signals(frames[0], [tags[0]])
    assert notes(info) == ["while processing 'states'"]
    with pytest.raises(TypeError) as info:
        s.port_signals(frames, "3")
    assert notes(info) == ["while processing 'tags'"]
    with pytest.raises(OverflowError) as info:
        s.port_signals(frames, [-1])
    assert notes(info) == ["while processing 'tags'"]


@pytest.mark.heavy
def test_wr90_group_delay(tmp_path):
    # 100 mm of WR-90, TE10 ports at both ends, a 10 GHz carrier pulse injected at port 1:
    # the envelope at port 2 peaks L / v_g later (fc = 6.5571 GHz, v_g = 2.2635e8 m/s,
    # 0.4418 ns).
    length, f0 = 0.1, 10e9
    _, mesh, model, tags = guide(tmp_path, n=(3, 1, 16), lengths=(WR90_A, WR90_B, length))
    s = TdSession.from_model(mesh, model, 2)
    tau = 0.4e-9
    t0 = 3 * tau
    dt = 5e-12
    steps = int((t0 + 3 * tau + 0.6e-9) / dt)
    frames, _ = s.transient(dt=dt, steps=steps, port=tags[0], waveform=GaussianPulse(t0=t0, tau=tau, f0=f0),
                            method="explicit", verbose=False)
    envelope = np.abs(scipy.signal.hilbert(s.port_signals(frames, tags), axis=1))

    def peak(e):
        i = int(np.argmax(e))
        a, b, c = np.log(e[i - 1:i + 2])
        return (i + 0.5 * (a - c) / (a - 2 * b + c)) * dt

    fc = C0 / (2 * WR90_A)
    group_delay = length / (C0 * np.sqrt(1 - (fc / f0) ** 2))
    assert group_delay == pytest.approx(0.4418e-9, rel=1e-3)
    assert peak(envelope[1]) - t0 == pytest.approx(group_delay, rel=0.03)
    assert peak(envelope[0]) == pytest.approx(t0, abs=0.03 * group_delay)
