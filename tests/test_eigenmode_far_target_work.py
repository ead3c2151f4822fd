"""The modes of a lossy fill from a target far below them: the same modes as from a
target on them, for about the same work. The iteration keeps out the gradients, whose
eigenvalue 0 lies nearer such a target than any mode; left in, they came back at every
solve and took some 40 % more Lanczos steps for the same modes."""

import re

import pytest

from quellon import Geometry, Simulation
from quellon.materials import Dielectric

A, B, D = 22.86e-3, 10.16e-3, 30e-3
C0 = 299792458.0
# TE101 of the box filled with er 2.
F101 = C0 / 2 * ((1 / A) ** 2 + (1 / D) ** 2) ** 0.5 / 2 ** 0.5


def test_a_far_target_finds_the_same_modes_in_about_the_same_steps(capfd):
    g = Geometry()
    box = g.add_box((A, B, D), (0, 0, 0), maxh=5e-3)
    g.set_material([box], Dielectric(2.0, tand=1e-2))
    mesh, _ = g.mesh()
    runs = {}
    for target in (1.0, 0.2):
        capfd.readouterr()
        modes = Simulation(mesh, g.model(), [target * F101], eigenmode=(target * F101, 3)).run_eigenmode()
        steps = re.search(r"Eigenmode: (\d+) Lanczos steps", capfd.readouterr().err)
        assert steps, "no step count in the log"
        runs[target] = (sorted(modes, key=lambda m: m.frequency_hz), int(steps.group(1)))
    (near, near_steps), (far, far_steps) = runs[1.0], runs[0.2]
    assert len(near) == len(far) == 3
    for a, b in zip(near, far):
        assert b.frequency_hz == pytest.approx(a.frequency_hz, rel=1e-9)
        assert b.q_factor == pytest.approx(a.q_factor, rel=1e-6)
    # 55 against 50 here (75 with the gradients left in); steps come in fives.
    assert far_steps <= near_steps + 10, (far_steps, near_steps)
