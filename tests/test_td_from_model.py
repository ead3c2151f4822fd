"""TdSession.from_model (a loaded mesh and its Model in the time domain) and
port_signals, with the group delay of a WR-90 section as the physical check."""

import inspect
import math
import re
import types
import warnings

import numpy as np
import pytest
import scipy.signal
import scipy.sparse
import scipy.sparse.linalg

from quellon._native import Geometry, GaussianPulse, Simulation, TdSession
from quellon.materials import Air, Dielectric
from box_grid import box_grid_msh

C0 = 299792458.0
WR90_A, WR90_B = 22.86e-3, 10.16e-3


def csr(session):
    n, row_ptr, col_idx, values = session.state_space()
    return scipy.sparse.csr_matrix((values, col_idx, row_ptr), shape=(n, n))


def notes(info):
    return getattr(info.value, "__notes__", [])


def guide(tmp_path, n=(2, 1, 3), lengths=(2.0, 1.0, 3.0), material=None, ports=("rect", "rect"), extra=None,
          slab=None, periodic_x=False, port_er=(1.0, 1.0)):
    """A box guide along z: walls on the four long sides (the x sides a periodic pair
    with `periodic_x`), ports on its ends (a rectangular one filled with `port_er`);
    `slab` = (layers, material) fills the first cell layers along z with that material.
    Returns the geometry, its mesh and model, and the mesh tags of the two end faces."""
    path = tmp_path / "guide.msh"
    path.write_text(box_grid_msh(n, lengths, {"port1": ["zmin"], "port2": ["zmax"], "xlow": ["xmin"],
                                              "xhigh": ["xmax"], "ywalls": ["ymin", "ymax"]},
                                 slab=None if slab is None else ("slab", slab[0])))
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], material or Air())
    if slab is not None:
        g.set_material(["slab"], slab[1])
    if periodic_x:
        g.add_periodic(["xlow"], ["xhigh"])
        g.add_pec(["ywalls"])
    else:
        g.add_pec(["xlow", "xhigh", "ywalls"])
    records = []
    for name, kind, er in zip(("port1", "port2"), ports, port_er):
        if kind == "rect":
            records.append(g.add_rect_port([name], width=lengths[0], height=lengths[1], mode=(1, 0), er=er,
                                           power=1.0))
        elif kind == "abc":
            records.append(g.add_abc([name]))
        elif kind == "pec":
            records.append(g.add_pec([name]))
        elif kind == "lumped":
            records.append(g.add_lumped_port([name], z0=50.0, l=0.0, direction=(0.0, 1.0, 0.0), width=lengths[0],
                                             height=lengths[1], power=1.0))
        elif kind == "wave":
            records.append(g.add_wave_port([name], mode_kind="te", mode_index=0, power=1.0))
        elif kind == "vector":
            records.append(g.add_wave_port([name], mode_kind="auto", mode_index=0, power=1.0, f0=0.4))
    if extra:
        extra(g)
    mesh, _ = g.mesh()
    return g, mesh, g.model(), [g.physics_tag(i) for i in records]


def test_signature_and_vacuum_operator(tmp_path):
    assert str(inspect.signature(TdSession.from_model)) == "(mesh, model, order, flux='upwind', c=299792458.0)"
    assert TdSession.from_model.__doc__.startswith(
        "The operator of a `Model` on a solver mesh, its ports addressed by\ntheir face tags. ")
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
    # Drude is reported and dropped; the far-field surface too.
    drude = types.SimpleNamespace(er_inf=1.0, plasma_freq_hz=1e9, damping_freq_hz=1e8)
    capfd.readouterr()
    _, mesh, model, _ = guide(tmp_path, material=Dielectric(2.0, drude=drude), ports=("rect", "abc"),
                           extra=lambda g: g.add_far_field(["port2"]))
    with pytest.warns(UserWarning, match="^the Drude dispersion of the materials on volume tag 1 is not modelled"):
        s = TdSession.from_model(mesh, model, 1)
    err = capfd.readouterr().err
    assert "  TD: Drude dispersion on volume tag 1 is not modelled (only Debye has an ADE)\n" in err
    assert "ignored, the near-to-far-field transform is frequency-domain only\n" in err
    assert s.n_dofs() == 36 * 24
    # Debye parameters that would fill the state with NaN are refused with the model.
    debye = types.SimpleNamespace(er_inf=2.0, er_static=4.0, tau_s=1e-9)
    g, mesh, model, _ = guide(tmp_path, material=Dielectric(2.0, debye=debye))
    debye.tau_s = 0.0
    with pytest.raises(ValueError, match=r"^debye\.tau_s must be positive and finite, got 0\.0$"):
        g.model()
    debye.tau_s = 1e-9
    s = TdSession.from_model(mesh, g.model(), 1)
    assert s.n_dofs() == 36 * 24 + 36 * 12  # polarisation rows of every tetrahedron


def test_what_the_frequency_domain_refuses_the_time_domain_refuses_alike(tmp_path):
    # An oblique Floquet scan would run as normal incidence (the phase of S21 off by
    # k0 L (1 - cos theta)): refused in the frequency domain's words, naming this solver.
    g, mesh, _, _ = guide(tmp_path, ports=("rect", None), extra=lambda g: g.add_floquet_port(
        ["port2"], scan_theta_deg=30.0, scan_phi_deg=0.0, mode_nr=1, power=1.0))
    model = g.model()
    with pytest.raises(ValueError) as fd:
        Simulation(mesh, model, [10e9])
    with pytest.raises(ValueError) as td:
        TdSession.from_model(mesh, model, 1)
    assert str(td.value) == str(fd.value).replace("frequency-domain solver", "time-domain solver")
    assert str(td.value).startswith("FloquetPort: oblique scan (θ=30.000°) is not supported in the time-domain "
                                    "solver: it needs a phase shift between the periodic sides")
    assert "issue" not in str(td.value)
    # Normal incidence runs (phi only turns the polarisation).
    _, mesh, model, _ = guide(tmp_path, ports=("rect", None), extra=lambda g: g.add_floquet_port(
        ["port2"], scan_theta_deg=0.0, scan_phi_deg=90.0, mode_nr=1, power=1.0))
    assert TdSession.from_model(mesh, model, 1).n_tets() == 36

    # An absorbing boundary on the faces between air and a substrate would be a lossy
    # sheet there (|b2/a1| 0 where 0.74-0.98 is right): the same ValueError as the
    # frequency domain's.
    g = Geometry()
    air = g.add_box((0.04, 0.04, 0.02), (-0.02, -0.02, 0.0), maxh=8e-3)
    sub = g.add_box((0.02, 0.02, 1.6e-3), (-0.01, -0.01, 0.0), maxh=4e-3)
    g.set_material([air], Air())
    g.set_material([sub], Dielectric(4.4))
    g.add_abc(g.faces_of(air))
    mesh, _ = g.mesh()
    model = g.model()
    with pytest.raises(ValueError) as fd:
        Simulation(mesh, model, [10e9])
    with pytest.raises(ValueError) as td:
        TdSession.from_model(mesh, model, 1)
    assert str(td.value) == str(fd.value)
    assert "lie inside the model" in str(td.value) and "where it would be a lossy sheet" in str(td.value)


@pytest.mark.parametrize("build, message", [
    (lambda p: guide(p, port_er=(2.2, 2.2)),
     r"rectangular port on tag \d+ \(port 1\): its mode is that of a guide filled with er 2\.2 \(ur 1\), but the "
     r"material at its face has er 1 and ur 1 \(volume tag \d+\), near \(.*\) m; give the port the er of its filling"),
    (lambda p: guide(p, ports=(None, "rect"), extra=lambda g: g.add_rect_port(["port1"], width=1.5, height=1.0,
                                                                               mode=(1, 0), er=1.0, power=1.0)),
     r"rectangular port on tag \d+ \(port 2\): width 1\.5 m does not match its face, whose extent across its wider "
     r"side is 2 m; give the face's size, or 0 to take it from the face$"),
    (lambda p: guide(p, ports=("rect", None), material=Dielectric(2.0), port_er=(2.0, 1.0),
                     extra=lambda g: g.add_floquet_port(["port2"], scan_theta_deg=0.0, scan_phi_deg=0.0, mode_nr=1,
                                                        power=1.0)),
     r"floquet port on tag \d+ \(port 2\): its plane wave is that of free space \(er 1, ur 1\), but the material at "
     r"its face has er 2 and ur 1 \(volume tag \d+\): a Floquet port needs free space at its face$"),
], ids=["declared filling", "declared size", "a plane wave in a dielectric"])
def test_a_port_that_does_not_fit_its_face_is_refused_in_both_domains(tmp_path, build, message):
    # The time domain took its modes from the face, whatever the port declared: an air
    # guide whose ports say er 2.2 ran to |S21| 0.9988 with no word. Both solvers now
    # refuse it with one check and one text.
    _, mesh, model, _ = build(tmp_path)
    with pytest.raises(ValueError, match="^" + message) as fd:
        Simulation(mesh, model, [10e9])
    with pytest.raises(ValueError) as td:
        TdSession.from_model(mesh, model, 1)
    assert str(td.value) == str(fd.value)


def test_pmc_faces_run_as_conductors_and_say_so(tmp_path):
    # The x walls magnetic: the time domain has no magnetic wall and runs them as
    # perfect electric conductors, which a Python warning says, naming their tag.
    path = tmp_path / "guide.msh"
    path.write_text(box_grid_msh((2, 1, 3), (2.0, 1.0, 3.0), {"port1": ["zmin"], "port2": ["zmax"],
                                                               "xw": ["xmin", "xmax"], "yw": ["ymin", "ymax"]}))
    sessions = {}
    for kind in ("pmc", "pec"):
        g = Geometry()
        g.load_msh(str(path))
        g.set_material(["air"], Air())
        g.add_pec(["yw"])
        record = (g.add_pmc if kind == "pmc" else g.add_pec)(["xw"])
        for name in ("port1", "port2"):
            g.add_rect_port([name], width=2.0, height=1.0, mode=(0, 1), er=1.0, power=1.0)
        mesh, _ = g.mesh()
        model = g.model()
        if kind == "pmc":
            tag = g.physics_tag(record)
            with pytest.warns(UserWarning) as caught:
                sessions[kind] = TdSession.from_model(mesh, model, 1, c=1.0)
            assert [str(w.message) for w in caught] == [
                f"the PMC faces on face tag {tag} are not modelled in the time domain: on the boundary they act as "
                "perfect electric conductors (the time domain has no magnetic wall: a symmetry plane there imposes "
                "the other symmetry), inside the mesh as if they were not there; the frequency domain (Simulation) "
                "models them"]
            # A filter that turns the warning into an error stops the call before the build.
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                with pytest.raises(UserWarning):
                    TdSession.from_model(mesh, model, 1, c=1.0)
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                sessions[kind] = TdSession.from_model(mesh, model, 1, c=1.0)
    # What the warning says: the operator is the one with conductors on those faces.
    pmc, pec = (sessions[k].state_space() for k in ("pmc", "pec"))
    assert pmc[0] == pec[0]
    for a, b in zip(pmc[1:], pec[1:]):
        np.testing.assert_array_equal(a, b)


def ring_down_rate(s, f0):
    # The cavity rung at f0 by a pulse at one E node, then left: the rate at which its
    # field energy decays.
    period = 1.0 / f0
    dt, steps = period / 8, 8 * 40
    dof = s.nearest_node_dof((0.7, 0.5, 1.2), "E", "y")
    frames, _ = s.transient(dt=dt, steps=steps, source_dof=dof, verbose=False,
                            waveform=GaussianPulse(t0=6 * period, tau=2 * period, f0=f0))
    t = np.arange(steps + 1) * dt
    energy = np.array([s.field_energy(f) for f in frames])
    late = t >= 14 * period
    return -np.polyfit(t[late], np.log(energy[late]), 1)[0]


def test_conductivity_per_axis(tmp_path):
    # A 2 m x 1 m x 3 m cavity rung near its TE101 mode (90.06 MHz), filled with a
    # conductor of sigma on every axis, given as one number or per axis: it rings down at
    # sigma / eps0, Q = omega eps0 / sigma (the central flux adds no loss of its own).
    # Per axis, each E component's own row loses sigma_axis eta0 / er, nothing else.
    eps0, eta0, sigma, f0 = 8.8541878128e-12, 376.730313668, 5e-5, 90.06e6

    def session(material):
        _, mesh, model, _ = guide(tmp_path, material=material, ports=("pec", "pec"))
        return TdSession.from_model(mesh, model, 2, flux="central")

    for material in (Dielectric(1.0, conductivity=sigma), Dielectric(1.0, cond_diag=(sigma,) * 3)):
        assert ring_down_rate(session(material), f0) == pytest.approx(sigma / eps0, rel=0.02)
    lossless = csr(session(Dielectric(2.0)))
    axes = (1e-5, 0.0, 3e-5)
    diff = (csr(session(Dielectric(2.0, conductivity=7.0, cond_diag=axes))) - lossless).tocoo()
    rows = np.arange(lossless.shape[0])
    expected = np.zeros(lossless.shape[0])
    for axis, value in enumerate(axes):
        expected[rows % 6 == axis] = -value * eta0 / 2.0
    assert np.array_equal(diff.row, diff.col)
    np.testing.assert_allclose(diff.toarray().diagonal(), expected, rtol=1e-9, atol=0)


def test_physics_the_time_domain_drops_is_warned(tmp_path):
    # Each record the time domain leaves out is a Python warning naming its tags: a loss
    # tangent (the box then rings as the lossless one), a Drude material, and surface
    # impedances, lumped elements and user-defined ports, whose faces act as conductors.
    drude = types.SimpleNamespace(er_inf=1.0, plasma_freq_hz=1e9, damping_freq_hz=1e8)
    records = []
    cases = [
        (dict(material=Dielectric(1.0, tand=1e-3)), "^the loss tangent of volume tag 1 \\(tand=0.001\\) is not "
         "modelled in the time domain, which has no frequency to turn it into a conductivity: that material is "
         "lossless there"),
        (dict(material=Dielectric(2.0, drude=drude)), "^the Drude dispersion of the materials on volume tag 1 is "
         "not modelled in the time domain"),
        (dict(extra=lambda g: records.append(g.add_surface_impedance(["port2"], conductivity=1e3, mur=1.0, er=1.0))),
         "^the surface impedances on face tag {} are not modelled in the time domain: on the boundary they act "
         "as perfect electric conductors \\(a resistive or lossy sheet becomes a short\\)"),
        (dict(extra=lambda g: records.append(g.add_lumped_element(["port2"], r=50.0, l=0.0, width=2.0,
                                                                  direction=(0.0, 1.0, 0.0), height=1.0))),
         "^the lumped elements on face tag {} are not modelled in the time domain: on the boundary they act as "
         "perfect electric conductors \\(a resistor becomes a short\\)"),
        (dict(extra=lambda g: records.append(g.add_user_port(["port2"], e_field=(0.0, 1.0, 0.0), power=1.0))),
         "^the user-defined ports on face tag {} are not modelled in the time domain"),
    ]
    for kwargs, pattern in cases:
        g, mesh, model, _ = guide(tmp_path, ports=("rect", None), **kwargs)
        tag = g.physics_tag(records[-1]) if "extra" in kwargs else None
        with pytest.warns(UserWarning, match=pattern.format(tag)) as caught:
            s = TdSession.from_model(mesh, model, 1, c=1.0)
        assert len(caught) == 1
        if "tand" in pattern:
            _, mesh, model, _ = guide(tmp_path, ports=("rect", None))
            np.testing.assert_array_equal(csr(s).toarray(), csr(TdSession.from_model(mesh, model, 1, c=1.0)).toarray())


@pytest.mark.heavy  # the search gives up only after all its 600 steps (about 13 s)
def test_resonances_of_a_debye_cavity_that_cannot_be_found_say_why(tmp_path):
    # Relaxing at omega tau near 3, where it damps the most: the search runs out, and says
    # that the Debye term is the likely cause.
    debye = types.SimpleNamespace(er_inf=2.0, er_static=4.0, tau_s=1e-8)
    _, mesh, model, _ = guide(tmp_path, material=Dielectric(2.0, debye=debye), ports=("pec", "pec"))
    with pytest.raises(RuntimeError, match=r"^resonances: the Krylov search found \d of the 2 lowest resonances in "
                                           r"\d+ steps: the session's Debye material \(36 dispersive elements\)"):
        TdSession.from_model(mesh, model, 1).resonances(2)


# A pulse on a coarse guide: the signals' shape and units, not their accuracy.
@pytest.mark.filterwarnings("ignore:the mesh is too coarse:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
def test_port_signals(tmp_path):
    _, mesh, model, tags = guide(tmp_path, ports=("rect", "abc"))
    s = TdSession.from_model(mesh, model, 2, c=1.0)
    assert str(inspect.signature(TdSession.port_signals)) == "(self, /, states, tags, wave='e', dt=None)"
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
    # The H amplitude, and the modal waves, which need the frame spacing.
    assert s.port_signals(frames, [tags[0]], "h").shape == (1, 5)
    waves = [s.port_signals(frames, [tags[0]], w, 0.1) for w in ("incident", "reflected")]
    assert waves[0].shape == waves[1].shape == (1, 5)
    with pytest.raises(ValueError, match=r"^wave must be one of \['e', 'h', 'incident', 'reflected'\], got \"b\"$"):
        s.port_signals(frames, [tags[0]], "b")
    with pytest.raises(ValueError, match=r"^dt \(the frame spacing in seconds\) is needed"):
        s.port_signals(frames, [tags[0]], "incident")
    with pytest.raises(ValueError, match="^dt must be positive, got -0.1$"):
        s.port_signals(frames, [tags[0]], "reflected", -0.1)


# A WR-90 section drawn in millimetres (box cells of about 4 mm) driven on a 10 GHz
# carrier: read as metres (the default c) its elements are some 40 wavelengths long and
# every run warns before it starts, as from_model does when a wave port names its f0;
# with c in millimetres per second nothing is said.
@pytest.mark.parametrize("c, warned", [(299792458.0, True), (2.99792458e11, False)], ids=["metres", "millimetres"])
def test_a_millimetre_model_read_as_metres_is_warned(tmp_path, c, warned):
    _, mesh, model, tags = guide(tmp_path, n=(6, 3, 15), lengths=(22.86, 10.16, 60.0))
    pulse = GaussianPulse(t0=0.8e-9, tau=0.2e-9, f0=10e9)
    text = (r"^the mesh is too coarse for 1\.1325e10 Hz \(the top of the drive's band, where its spectrum falls to half of "
            r"its peak\): 1620 of 1620 elements are longer than 0\.60 of the wavelength in their material, which DG "
            r"order 2 follows, the longest \d+\.\d\d times it \(.*in the mesh's unit\); .* give c = 2\.99792458e11 for "
            r"millimetres\)$")
    s = TdSession.from_model(mesh, model, 2, c=c)  # a warning would be an error here
    runs = [lambda: s.transient(dt=5e-12, steps=2, port=tags[0], waveform=pulse, verbose=False),
            lambda: s.transfer_function(0, 1, pulse, dt=5e-12, steps=2, verbose=False)]
    for run in runs:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            run()
        coarse = [str(w.message) for w in said if "too coarse" in str(w.message)]
        if warned:
            assert len(coarse) == 1 and re.match(text, coarse[0]), coarse
            assert float(re.search(r"the longest (\S+) times", coarse[0])[1]) > 30
        else:
            assert coarse == []

    # A wave port's f0 is a frequency the model itself names.
    def wave(g):
        g.add_wave_port(["port2"], mode_kind="te", mode_index=0, power=1.0, f0=10e9)

    _, mesh, model, _ = guide(tmp_path, n=(6, 3, 15), lengths=(22.86, 10.16, 60.0), ports=("rect", None),
                              extra=wave)
    if warned:
        with pytest.warns(RuntimeWarning, match=r"^the mesh is too coarse for 1\.0000e10 Hz \(the wave ports' f0\)"):
            TdSession.from_model(mesh, model, 2, c=c)
    else:
        TdSession.from_model(mesh, model, 2, c=c)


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


# A coarse guide: the launched mode against a rectangular port's on the same mesh.
@pytest.mark.filterwarnings("ignore:the mesh is too coarse:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
@pytest.mark.heavy
def test_wave_port_launches_the_te10_mode(tmp_path):
    # A numerical wave port's cross-section solve (scalar TE, and the vector solve at
    # f0 = 0.4 above the cut-off 0.25) gives TE10: what it launches reaches the far TE10
    # port as the signal a TE10 port launches, up to the solved mode's scale.
    pulse = GaussianPulse(t0=4.5, tau=1.5, f0=0.4)
    far = {}
    for kind in ("rect", "wave", "vector"):
        _, mesh, model, tags = guide(tmp_path, n=(4, 2, 6), lengths=(2.0, 1.0, 6.0), ports=(kind, "rect"))
        s = TdSession.from_model(mesh, model, 2, c=1.0)
        frames, _ = s.transient(dt=0.1, steps=160, port=tags[0], waveform=pulse, method="explicit", verbose=False)
        far[kind] = s.port_signals(frames, [tags[1]])[0]
    reference = far["rect"]
    assert np.abs(reference).max() > 0.3
    for kind in ("wave", "vector"):
        got = far[kind]
        assert abs(got @ reference) > 0.999 * np.linalg.norm(got) * np.linalg.norm(reference), kind


def test_energy_conservation(tmp_path):
    # A closed guide of anisotropic material with a periodic pair: the central flux
    # keeps the field energy of any state along an exponential run; the upwind flux
    # never gains any, and an absorbing end drains far more than the closed guide loses.
    material = Dielectric(2.0, er_diag=(2.0, 3.0, 4.0), ur_diag=(1.0, 1.5, 2.0))
    y0 = None
    final = {}
    for flux, ports in (("central", ("pec", "pec")), ("upwind", ("pec", "pec")), ("central", ("abc", "pec"))):
        _, mesh, model, _ = guide(tmp_path, n=(2, 2, 3), material=material, ports=ports, periodic_x=True)
        s = TdSession.from_model(mesh, model, 2, flux=flux, c=1.0)
        if y0 is None:
            y0 = np.random.default_rng(7).standard_normal(s.n_dofs())
        frames, _ = s.transient(y0, dt=0.25, steps=24, method="exponential", verbose=False)
        energy = np.array([s.field_energy(f) for f in frames])
        if flux == "central" and ports[0] == "pec":
            np.testing.assert_allclose(energy, energy[0], rtol=1e-8)
        else:
            assert (np.diff(energy) <= 1e-12 * energy[0]).all()
        final[flux, ports[0]] = energy[-1] / energy[0]
    assert final["central", "abc"] < 0.9


def test_driven_exponential_frames_match_scipy(tmp_path):
    # A model operator with a Debye slab, a conductive region (1e-11 S/m is about 1.7
    # per length unit here, with c = 2), a TE10 port and an absorbing end, driven at one
    # DOF by a damped carrier w(t) = exp(-a t) sin(w t) at two thirds of a period per
    # frame: frame k is exp(c dt [[A, e_i e_0^T], [0, B / c]]) applied to [y; exp(-a t)
    # sin(w t), exp(-a t) cos(w t)], B the 2 x 2 block that carries that pair, here from
    # SciPy's expm_multiply on the operator's own CSR. (A cubic through four samples per
    # frame was off by 1e-3 of the state.) (A Python callable has no carrier: the run
    # keeps the ports' default match, the operator state_space shows.)
    debye = types.SimpleNamespace(er_inf=2.0, er_static=5.0, tau_s=0.3)
    _, mesh, model, tags = guide(tmp_path, n=(2, 1, 3), material=Dielectric(1.5, conductivity=1e-11),
                                 ports=("rect", "abc"), slab=(1, Dielectric(2.0, debye=debye)))
    c = 2.0
    s = TdSession.from_model(mesh, model, 1, c=c)
    n, row_ptr, col_idx, values = s.state_space()
    a = scipy.sparse.csr_matrix((values, col_idx, row_ptr), shape=(n, n))
    assert n == s.n_dofs() > 36 * 24  # polarisation rows present
    dof = s.nearest_node_dof((1.0, 0.5, 1.5), "E", "y")
    decay, omega = 0.8, 2 * math.pi * 1.3
    dt, steps = 0.5, 8
    y0 = np.random.default_rng(3).standard_normal(n)
    with pytest.warns(RuntimeWarning, match="still at"):  # a short record
        frames, _ = s.transient(y0, dt=dt, steps=steps, source_dof=dof,
                                waveform=lambda t: math.exp(-decay * t) * math.sin(omega * t),
                                method="exponential", verbose=False)
    h = c * dt
    column = scipy.sparse.csr_matrix(([1.0], ([dof], [0])), shape=(n, 2))
    carrier = scipy.sparse.csr_matrix(np.array([[-decay, omega], [-omega, -decay]]) / c)
    augmented = scipy.sparse.bmat([[a, column], [None, carrier]], format="csr")
    y = y0.copy()
    for k in range(steps):
        t = k * dt
        pair = math.exp(-decay * t) * np.array([math.sin(omega * t), math.cos(omega * t)])
        y = scipy.sparse.linalg.expm_multiply(h * augmented, np.concatenate([y, pair]))[:n]
        np.testing.assert_allclose(frames[k + 1], y, rtol=0, atol=1e-9 * np.abs(y).max())


def coax_msh(path, ri, ro, length, h):
    """A gmsh-meshed air coax along z: conductors, and the port annuli at both ends."""
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        gmsh.model.add("coax")
        outer = gmsh.model.occ.addCylinder(0, 0, 0, 0, 0, length, ro)
        inner = gmsh.model.occ.addCylinder(0, 0, 0, 0, 0, length, ri)
        (volume,), _ = gmsh.model.occ.cut([(3, outer)], [(3, inner)])
        gmsh.model.occ.synchronize()
        groups = {"port1": [], "port2": [], "conductors": []}
        for dim, tag in gmsh.model.getBoundary([volume], oriented=False):
            z = gmsh.model.occ.getCenterOfMass(dim, tag)[2]
            name = "port1" if abs(z) < 1e-9 else "port2" if abs(z - length) < 1e-9 else "conductors"
            groups[name].append(tag)
        for name, tags in groups.items():
            gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, tags), name)
        gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, [volume[1]]), "air")
        gmsh.option.setNumber("Mesh.MeshSizeMin", h)
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


@pytest.mark.heavy
def test_coax_tem_arrives_after_length_over_c(tmp_path):
    # An air coax on an unstructured gmsh mesh with TEM ports at both ends: the Gaussian
    # launched at port 1 reaches port 2 unchanged in shape, L/c later (TEM has no
    # dispersion), with the port radii taken from the mesh.
    pytest.importorskip("gmsh")
    ri, ro, length = 0.5, 1.2, 4.0
    path = tmp_path / "coax.msh"
    coax_msh(path, ri, ro, length, h=0.3)
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], Air())
    g.add_pec(["conductors"])
    ports = [g.add_coax_port([name], ri=ri, ro=ro, er=1.0, power=1.0) for name in ("port1", "port2")]
    mesh, _ = g.mesh()
    tags = [g.physics_tag(i) for i in ports]
    s = TdSession.from_model(mesh, g.model(), 2, c=1.0)
    t0, tau, dt = 1.5, 0.4, 0.05
    # Until some 2.5 tau past the arrival at port 2: the peak is all that is read there.
    frames, _ = s.transient(dt=dt, steps=130, port=tags[0], waveform=GaussianPulse(t0=t0, tau=tau),
                            method="explicit", verbose=False)
    p1, p2 = s.port_signals(frames, tags)

    def peak(x):
        i = int(np.argmax(x))
        a, b, c = np.log(x[i - 1:i + 2])
        return (i + 0.5 * (a - c) / (a - 2 * b + c)) * dt

    assert peak(p1) == pytest.approx(t0, abs=0.01 * length)
    assert peak(p2) - t0 == pytest.approx(length, rel=0.01)
    assert p2.max() == pytest.approx(p1.max(), rel=0.05)
