"""Where a driven port's power goes, measured independently of the far-field code: the
power the port accepts from its S-parameters, and the power the lossy materials
dissipate, 1/2 * integral of sigma_eff |E|^2 over their tetrahedra (sigma_eff = sigma +
omega eps0 er tan d), with the field evaluated inside each tetrahedron (it is a
polynomial there, so the rule integrates it exactly, across interfaces where nodal
values would not)."""

import numpy as np

import quellon._native as native

EPS0 = 8.854187818814e-12


def tet_rule(n=4):
    """Barycentric points (l1, l2, l3) and weights (summing to 1) of the collapsed
    Gauss-Legendre rule with n points per direction on a tetrahedron: exact for
    polynomials of degree 2n - 3 (|E|^2 of order-2 elements is of degree 4)."""
    x, w = np.polynomial.legendre.leggauss(n)
    x, w = (x + 1) / 2, w / 2
    pts, wts = [], []
    for a, wa in zip(x, w):
        for b, wb in zip(x, w):
            for c, wc in zip(x, w):
                pts.append((a, (1 - a) * b, (1 - a) * (1 - b) * c))
                wts.append(wa * wb * wc * (1 - a) ** 2 * (1 - b) * 6)
    return np.array(pts), np.array(wts)


def accepted_power(result, freq_idx, port_idx, incident):
    """The incident power (W) less what comes back out through every port."""
    return incident * (1.0 - np.sum(np.abs(result.sparams[freq_idx, :, port_idx]) ** 2))


def dissipated_power(sim, result, freq_idx, port_idx, tets, sigma_eff):
    """1/2 * sum over `tets` of the integral of sigma_eff |E|^2 (W), sigma_eff in S/m."""
    tets = np.asarray(tets, dtype=np.int64)
    bary, weights = tet_rule()
    corners = sim.mesh_nodes[sim.mesh_tets[tets]]
    e1, e2, e3 = (corners[:, k] - corners[:, 0] for k in (1, 2, 3))
    volume = np.abs(np.einsum("ij,ij->i", np.cross(e1, e2), e3)) / 6
    points = (corners[:, None, 0] + bary[None, :, 0, None] * e1[:, None] + bary[None, :, 1, None] * e2[:, None]
              + bary[None, :, 2, None] * e3[:, None])
    e = native._testing.field_in_tets(sim, result, freq_idx, port_idx, np.repeat(tets, len(weights)),
                                      points.reshape(-1, 3))
    e2_sum = (np.abs(e) ** 2).sum(axis=1).reshape(len(tets), len(weights))
    return 0.5 * sigma_eff * float(np.sum(e2_sum @ weights * volume))


def dielectric_sigma(freq, er, tand, conductivity=0.0):
    """The loss of a dielectric as a conductivity (S/m)."""
    return conductivity + 2 * np.pi * freq * EPS0 * er * tand
