"""Modal ports of the time domain: matched to their mode's own wave impedance, their
incident and reflected waves from port_signals, and the S-parameters those give against
the frequency-domain sweep of the same mesh."""

import math
import os
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

from quellon._native import GaussianPulse, Simulation, TdSession
from quellon.materials import Dielectric
from test_td_from_model import guide

C0 = 299792458.0


def spectra(s, frames, tags, dt, pad):
    """The incident and reflected waves of the ports on `tags`, as spectra of `pad` bins."""
    a = np.fft.rfft(s.port_signals(frames, tags, "incident", dt), n=pad, axis=1)
    b = np.fft.rfft(s.port_signals(frames, tags, "reflected", dt), n=pad, axis=1)
    return a, b


def scattering(waves, k):
    """S = B A^-1 at bin k from the waves of runs that drive each port in turn."""
    incident = np.array([[a[i, k] for a, _ in waves] for i in range(len(waves))])
    reflected = np.array([[b[i, k] for _, b in waves] for i in range(len(waves))])
    return reflected @ np.linalg.inv(incident)


def test_port_matched_at_the_carrier_reflects_as_its_wave_impedance(tmp_path):
    # A 2 x 1 guide (TE10 cut-off 0.25, c = 1) with TE10 ports at both ends, driven by a
    # pulse on a 0.4 carrier: the far port is matched at 0.4 and, at any other frequency,
    # reflects the mode's wave (Y(0.4) - Y(f)) / (Y(0.4) + Y(f)), Y = sqrt(1 - (fc/f)^2),
    # the first-order (Z_TE - eta0) / (Z_TE + eta0) of a free-space absorber gone.
    _, mesh, model, tags = guide(tmp_path, n=(4, 2, 8), lengths=(2.0, 1.0, 4.0))
    s = TdSession.from_model(mesh, model, 2, c=1.0)
    dt, steps, pad = 0.1, 399, 4000
    frames, _ = s.transient(dt=dt, steps=steps, port=tags[0], waveform=GaussianPulse(t0=6.0, tau=1.5, f0=0.4),
                            method="explicit", verbose=False)
    a, b = spectra(s, frames, tags, dt, pad)
    f = np.fft.rfftfreq(pad, dt)
    admittance = lambda x: math.sqrt(1 - (0.25 / x) ** 2)  # noqa: E731
    for freq in (0.3, 0.35, 0.45, 0.5):
        k = int(round(freq * pad * dt))
        expect = abs(admittance(0.4) - admittance(freq)) / (admittance(0.4) + admittance(freq))
        assert 20 * math.log10(abs(a[1, k] / b[1, k])) == pytest.approx(20 * math.log10(expect), abs=0.5), freq
        assert abs(b[1, k] / a[0, k]) == pytest.approx(1.0, abs=0.02)  # |S21| of the short guide
    k = int(round(0.4 * pad * dt))
    assert abs(a[1, k] / b[1, k]) < 10 ** (-50 / 20)
    assert abs(b[0, k] / a[0, k]) < 10 ** (-50 / 20)


def test_power_waves_between_ports_of_different_kinds(tmp_path):
    # A TE10 port drives a guide ending in a wave port whose TE10 mode comes from the
    # cross-section solve, with its own scale: the power waves give |S21| = 1 at the
    # carrier (up to the solved mode's discretisation on the coarse face).
    _, mesh, model, tags = guide(tmp_path, n=(4, 2, 8), lengths=(2.0, 1.0, 4.0), ports=("rect", "wave"))
    s = TdSession.from_model(mesh, model, 2, c=1.0)
    dt, steps, pad = 0.1, 399, 4000
    frames, _ = s.transient(dt=dt, steps=steps, port=tags[0], waveform=GaussianPulse(t0=6.0, tau=1.5, f0=0.4),
                            method="explicit", verbose=False)
    a, b = spectra(s, frames, tags, dt, pad)
    k = int(round(0.4 * pad * dt))
    assert abs(b[1, k] / a[0, k]) == pytest.approx(1.0, abs=0.05)


@pytest.mark.heavy
@pytest.mark.parametrize("block", [None, 2.2])
def test_wr90_sparameters_match_the_frequency_domain(tmp_path, block):
    # The gmsh WR-90 section of the examples (h = 4 mm, order 2), straight or with a
    # dielectric block filling the cross-section over 10 mm: each port driven in turn by
    # a pulse on a 10 GHz carrier, the waves of both ports give S = B A^-1 at every
    # frequency, within 0.01 and 0.5 degrees of the frequency-domain sweep of the same
    # mesh from 8 to 12 GHz; each TE10 port reflects below -30 dB at 10 GHz.
    pytest.importorskip("gmsh")
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    from guide_models import A, B, write_slab_msh
    from wr90_mesh import write_wr90_msh
    from quellon._native import Geometry
    from quellon.materials import Air

    path = pathlib.Path(tmp_path) / "guide.msh"
    if block is None:
        write_wr90_msh(str(path), h=4e-3)
    else:
        write_slab_msh(str(path), h=4e-3, length=50e-3, z0=20e-3, thickness=10e-3)
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], Air())
    if block is not None:
        g.set_material(["slab"], Dielectric(block))
    g.add_pec(["walls"])
    ports = [g.add_rect_port([p], width=A, height=B, mode=(1, 0), er=1.0, power=1.0) for p in ("port1", "port2")]
    mesh, _ = g.mesh()
    tags = [g.physics_tag(i) for i in ports]
    freqs = np.linspace(8e9, 12e9, 9)
    fd = Simulation(mesh, g.model(), freqs, order=2).run_sweep().sparams

    s = TdSession.from_model(mesh, g.model(), 2)
    # 2.5 ns: the pulse and the guide's ringing near cut-off have died away (a window
    # twice as long moves no S-parameter by more than 0.0012).
    dt, steps = 5e-12, 499
    pad = 4000  # bins every 50 MHz: the sweep's frequencies among them
    pulse = GaussianPulse(t0=0.8e-9, tau=0.2e-9, f0=10e9)
    waves = []
    for drive in tags:
        frames, _ = s.transient(dt=dt, steps=steps, port=drive, waveform=pulse, method="explicit", verbose=False)
        waves.append(spectra(s, frames, tags, dt, pad))
    (a1, b1), (a2, b2) = waves
    for i, freq in enumerate(freqs):
        td = scattering(waves, int(round(freq * pad * dt)))
        for (row, col) in ((1, 0), (0, 0)):
            assert abs(td[row, col] - fd[i, row, col]) < 0.01, (freq, row, col, td[row, col], fd[i, row, col])
        assert abs(np.degrees(np.angle(td[1, 0] / fd[i, 1, 0]))) < 0.5, freq
    k = int(round(10e9 * pad * dt))
    assert abs(a1[1, k] / b1[1, k]) < 10 ** (-30 / 20)  # port 2 under the wave from port 1
    assert abs(a2[0, k] / b2[0, k]) < 10 ** (-30 / 20)  # port 1 under the wave from port 2


WR90_SESSIONS = {}


def wr90_guide(tmp_path, h, conductivity=0.0, absorber=False):
    """The gmsh WR-90 section meshed at h, filled with air of the given conductivity,
    with TE10 ports at both ends, or at z = 0 only with the time-domain absorber at the
    other: (mesh, model, port tags)."""
    pytest.importorskip("gmsh")
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    from guide_models import A, B
    from wr90_mesh import write_wr90_msh
    from quellon._native import Geometry

    path = pathlib.Path(tmp_path) / "wr90.msh"
    write_wr90_msh(str(path), h=h)
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], Dielectric(1.0, conductivity=conductivity))
    g.add_pec(["walls"])
    ends = ("port1",) if absorber else ("port1", "port2")
    ports = [g.add_rect_port([p], width=A, height=B, mode=(1, 0), er=1.0, power=1.0) for p in ends]
    if absorber:
        g.add_abc(["port2"])
    mesh, _ = g.mesh()
    return mesh, g.model(), [g.physics_tag(i) for i in ports]


def wr90_session(tmp_path, conductivity):
    """The WR-90 section at h = 6 mm and order 2, TE10 ports at both ends: (session,
    port tags), kept for the module."""
    if conductivity not in WR90_SESSIONS:
        mesh, model, tags = wr90_guide(tmp_path, 6e-3, conductivity)
        WR90_SESSIONS[conductivity] = (TdSession.from_model(mesh, model, 2), tags)
    return WR90_SESSIONS[conductivity]


@pytest.mark.heavy
@pytest.mark.parametrize("dt, conductivity, tau, folds", [
    # The README's pulse (tau 0.2 ns on a 10 GHz carrier) at frames of 23, 27 and 36
    # stable steps; at 40 ps its spectrum reaches the frames' Nyquist frequency of
    # 12.5 GHz, whatever integrator ran (both read |S21| 0.76 at 12 GHz).
    (25e-12, 0.0, 0.2e-9, False),
    (30e-12, 0.0, 0.2e-9, False),
    (40e-12, 0.0, 0.2e-9, True),
    # A lossy guide (|S21| about 0.9) and a pulse half as long, whose spectrum ends just
    # below the Nyquist frequency of its 20 ps frames.
    (20e-12, 0.0084, 0.1e-9, False),
])
def test_wr90_exponential_frames_far_beyond_the_stable_step(tmp_path, dt, conductivity, tau, folds):
    # Exponential frames carry the drive within each frame as exactly as the state: |S21|
    # from 8 to 12 GHz agrees with the explicit run's (its drive sampled at every stage)
    # within 2e-4, never above 1 on the lossless guide, and within the mesh's 0.01 of
    # exp(-gamma L) on the lossy one. With a cubic through four samples per frame the
    # images of the carrier at the frame rate folded back onto the band (|S21| 1.0014 at
    # 30 ps on the 4 mm mesh). Frames that fold the drive's own spectrum are said to.
    s, tags = wr90_session(tmp_path, conductivity)
    steps = int(round(4e-9 / dt)) - 1
    freqs = np.linspace(8e9, 12e9, 5)
    kernel = np.exp(-2j * np.pi * np.outer(np.arange(steps + 1) * dt, freqs))
    pulse = GaussianPulse(t0=4 * tau, tau=tau, f0=10e9)
    s21 = {}
    for method in ("exponential", "explicit"):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frames, _ = s.transient(dt=dt, steps=steps, port=tags[0], waveform=pulse, method=method, verbose=False)
        texts = [str(w.message) for w in caught]
        named = [t for t in texts if t.startswith("the drive's spectrum reaches the frames' Nyquist frequency")]
        assert len(named) == folds and len(texts) == folds, texts
        if folds:
            # 40 ps named, and frames below 1/(2 * 14.7 GHz) advised.
            advised = re.search(r"take dt at most (\d+) ps", named[0])
            assert f"(dt = {dt * 1e12:.0f} ps)" in named[0] and advised and 32 <= int(advised[1]) <= 34, named
        a = s.port_signals(frames, tags, "incident", dt) @ kernel
        b = s.port_signals(frames, tags, "reflected", dt) @ kernel
        s21[method] = b[1] / a[0]
    assert np.abs(np.abs(s21["exponential"]) - np.abs(s21["explicit"])).max() < 2e-4, s21
    assert np.abs(np.angle(s21["exponential"] / s21["explicit"])).max() < 1e-3, s21
    if conductivity == 0.0:
        assert np.abs(s21["exponential"]).max() <= 1.0, s21
    else:
        from guide_models import A
        omega = 2 * np.pi * freqs
        k0 = omega / C0
        gamma = np.sqrt((np.pi / A) ** 2 - k0 ** 2 * (1 - 1j * conductivity / (omega * 8.8541878128e-12)))
        assert np.abs(np.abs(s21["exponential"]) - np.abs(np.exp(-gamma * 50e-3))).max() < 0.01, s21


@pytest.mark.heavy
def test_transmission_is_reciprocal(tmp_path):
    # A guide with a dielectric slab at its port-1 end (the port's mode that of the slab):
    # S21 = S12 from the power waves of two runs, while the two ends' reflections differ.
    # The discrete operator is reciprocal only in the limit: at order 3 the mismatch is
    # 0.2 % at 0.3 and 0.9 % at 0.45 (ten times that at order 2).
    _, mesh, model, tags = guide(tmp_path, n=(4, 2, 12), lengths=(2.0, 1.0, 6.0), slab=(3, Dielectric(3.0)),
                                 port_er=(3.0, 1.0))
    s = TdSession.from_model(mesh, model, 3, c=1.0)
    dt, steps, pad = 0.1, 399, 4000
    pulse = GaussianPulse(t0=4.5, tau=1.5, f0=0.4)
    waves = []
    for drive in tags:
        frames, _ = s.transient(dt=dt, steps=steps, port=drive, waveform=pulse, method="explicit", verbose=False)
        waves.append(spectra(s, frames, tags, dt, pad))
    for freq in (0.3, 0.35, 0.4, 0.45):
        sm = scattering(waves, int(round(freq * pad * dt)))
        assert abs(sm[1, 0]) > 0.8
        assert abs(sm[1, 0] - sm[0, 1]) < 0.012, freq
        assert abs(sm[0, 0] - sm[1, 1]) > 0.1, freq


# The mesh is too coarse for the pulse's band on purpose: what is checked is what the run
# says of its end.
@pytest.mark.filterwarnings("ignore:the mesh is too coarse:RuntimeWarning")
def test_a_run_cut_mid_pulse_is_told_wherever_its_last_frame_lands(tmp_path):
    # The README's pulse into the absorber guide at 5 ps frames. At 0.925 ns its envelope
    # is at 68 % of its peak while the carrier is at a zero there (cos(2 pi 1.25) = 0):
    # its value there said nothing, and the frames' spectra read |S11| 14 times too small.
    # The drive and the port's mode are judged by their envelopes, the frames before and
    # after alike, whichever integrator ran and whether the drive is the native pulse or
    # a Python callable (which the run knows only by its samples). The whole run is silent.
    mesh, model, (port,) = wr90_guide(tmp_path, 8e-3, absorber=True)
    s = TdSession.from_model(mesh, model, 1)
    pulse = GaussianPulse(t0=0.8e-9, tau=0.2e-9, f0=10e9)
    cases = [(steps, "explicit", pulse) for steps in (184, 185, 186)]
    cases += [(185, "exponential", pulse), (185, "explicit", lambda t: float(pulse(t)))]
    for steps, method, drive in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            s.transient(dt=5e-12, steps=steps, port=port, waveform=drive, method=method, verbose=False)
        said = [str(w.message) for w in caught if not str(w.message).startswith("the mesh is too coarse")]
        level = re.search(r"^the drive is still at (\d+) % of its peak at the last frame \((\d+) frames of dt = 5 ps\)",
                          said[0])
        assert level and int(level[2]) == steps, said
        # The native pulse's own envelope; a callable's largest value over the last half
        # period of its carrier (50 ps), which on the pulse's fall lies above it.
        envelope = lambda t: 100 * math.exp(-((t - 0.8e-9) / 0.2e-9) ** 2)  # noqa: E731
        low = envelope(steps * 5e-12)
        high = low if drive is pulse else envelope(steps * 5e-12 - 50e-12)
        assert low - 1 <= int(level[1]) <= high + 1, (said, steps, method)
        assert len(said) == 2 and said[1].startswith(f"the mode on port face tag {port} is still at "), said
    # Cut before its centre (0.5 ns): the pulse's envelope at 11 % of its own peak, not at
    # 100 % of the largest value so far; and no step advised from the spectrum that the
    # cut widened (the whole run with this step gets no such advice).
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.transient(dt=5e-12, steps=100, port=port, waveform=pulse, method="explicit", verbose=False)
    said = [str(w.message) for w in caught if not str(w.message).startswith("the mesh is too coarse")]
    assert said[0].startswith("the drive is still at 11 % of its peak (which it has not reached) at the last frame "
                              "(100 frames of dt = 5 ps)"), said
    assert not any("take dt" in text for text in said), said
    for method, drive in (("explicit", pulse), ("exponential", lambda t: float(pulse(t)))):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            s.transient(dt=5e-12, steps=320, port=port, waveform=drive, method=method, verbose=False)
        assert [str(w.message) for w in caught if "too coarse" not in str(w.message)] == [], method
