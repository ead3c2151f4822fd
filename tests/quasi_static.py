"""A line's cross-section solved in two dimensions by finite volumes on a graded grid, the
independent reference of the chip-line tests: its capacitance per length from a Laplace
solve (conductors at fixed potentials inside a grounded box), and its series impedance
per length, R' + j omega L', from a magneto-quasi-static solve with every conductor
lossy (the current in each conductor where the field puts it, skin and proximity
effects included)."""

import numpy as np

um = 1e-6
EPS0 = 8.8541878128e-12
MU0 = 4e-7 * np.pi


def graded_axis(breaks, lo, hi, h_min, growth=1.15, h_max=20 * um):
    """Grid lines from lo to hi through every break, h_min at each break and growing away."""
    points = set()
    ends = [lo, *sorted(breaks), hi]
    for a, b in zip(ends[:-1], ends[1:]):
        left, right, h = [a], [b], h_min
        while left[-1] + h < right[-1] - h:
            left.append(left[-1] + h)
            right.append(right[-1] - h)
            h = min(h * growth, h_max)
        points.update(np.round(left + right, 12))
    return np.array(sorted(points))


def capacitance(eps_of, conductors, y_breaks, z_breaks, box=400 * um, h_min=0.05 * um):
    """C' (F/m) of the cross-section: `eps_of(y, z)` gives the relative permittivity at
    cell centres (arrays); `conductors` are (y0, y1, z0, z1, potential) rectangles, the
    box's walls at potential 0. The grid lines pass through every break (the edges of the
    conductors and of the dielectrics). C' = W / (1/2 · 1 V²), the field's energy with the
    potentials as given (one conductor at 1 V, the others at 0)."""
    from scipy.sparse.linalg import spsolve

    y = graded_axis(y_breaks, -box, box, h_min)
    z = graded_axis(z_breaks, -box, box, h_min)
    yc, zc = np.meshgrid((y[1:] + y[:-1]) / 2, (z[1:] + z[:-1]) / 2, indexing="ij")
    yn, zn = np.meshgrid(y, z, indexing="ij")
    eps = 1e-6 * um
    fixed = (np.abs(yn) >= box - eps) | (np.abs(zn) >= box - eps)
    phi = np.zeros(yn.shape)
    for y0, y1, z0, z1, potential in conductors:
        inside = (yn >= y0 - eps) & (yn <= y1 + eps) & (zn >= z0 - eps) & (zn <= z1 + eps)
        fixed |= inside
        phi[inside] = potential
    fixed, phi = fixed.ravel(), phi.ravel()
    k = _laplacian(y, z, eps_of(yc, zc))
    free = ~fixed
    phi[free] = spsolve(k[free][:, free].tocsc(), -(k[free][:, fixed] @ phi[fixed]))
    return EPS0 * phi @ (k @ phi)


def _laplacian(y, z, weight=1.0):
    """The five-point operator of div(weight grad) on the grid nodes of axes y and z,
    each edge conducting through the half cells on either side of it (weight per cell,
    a scalar or an array of cells)."""
    from scipy.sparse import coo_matrix

    dy, dz = np.diff(y), np.diff(z)
    ny, nz = len(y), len(z)
    pad = np.pad(np.broadcast_to(weight, (ny - 1, nz - 1)), 1)
    wz = np.pad(dz, 1)[None, :] / 2
    wy = np.pad(dy, 1)[:, None] / 2
    g_y = (pad[1:-1, :-1] * wz[:, :-1] + pad[1:-1, 1:] * wz[:, 1:]) / dy[:, None]
    g_z = (pad[:-1, 1:-1] * wy[:-1, :] + pad[1:, 1:-1] * wy[1:, :]) / dz[None, :]
    node = np.arange(ny * nz).reshape(ny, nz)
    a = np.concatenate([node[:-1, :].ravel(), node[:, :-1].ravel()])
    b = np.concatenate([node[1:, :].ravel(), node[:, 1:].ravel()])
    g = np.concatenate([g_y.ravel(), g_z.ravel()])
    return coo_matrix((np.concatenate([g, g, -g, -g]), (np.concatenate([a, b, a, b]), np.concatenate([a, b, b, a]))),
                      shape=(ny * nz,) * 2).tocsr()


def series_impedance(conductors, f, y_breaks, z_breaks, box=400 * um, h_min=0.05 * um, h_max=5 * um):
    """The field per length E_k (V/m, complex) along each conductor that drives the
    currents given, at frequency f: `conductors` are (y0, y1, z0, z1, sigma, current)
    rectangles (currents in A, summing to zero), A_z = 0 on the box. The magnetic vector
    potential solves div(grad A / mu0) = -sigma (E_k - j omega A) in conductor k and
    Laplace's equation outside, each conductor carrying its current; a line of two
    conductors with currents 1 and -1 has the series impedance Z' = E_1 - E_2."""
    from scipy.sparse import bmat, csr_matrix, diags
    from scipy.sparse.linalg import splu

    y = graded_axis(y_breaks, -box, box, h_min, h_max=h_max)
    z = graded_axis(z_breaks, -box, box, h_min, h_max=h_max)
    yc, zc = np.meshgrid((y[1:] + y[:-1]) / 2, (z[1:] + z[:-1]) / 2, indexing="ij")
    ny, nz = len(y), len(z)
    area = np.diff(y)[:, None] * np.diff(z)[None, :]
    # Each cell gives a quarter of sigma times its area to each of its corners, per conductor.
    mass = np.zeros((len(conductors), ny, nz))
    for k, (y0, y1, z0, z1, sigma, _) in enumerate(conductors):
        quarter = np.where((yc > y0) & (yc < y1) & (zc > z0) & (zc < z1), sigma * area / 4, 0.0)
        for dy in (0, 1):
            for dz in (0, 1):
                mass[k, dy:ny - 1 + dy, dz:nz - 1 + dz] += quarter
    yn, zn = np.meshgrid(y, z, indexing="ij")
    free = np.flatnonzero(~((np.abs(yn) >= box - 1e-6 * um) | (np.abs(zn) >= box - 1e-6 * um)).ravel())
    k_free = (_laplacian(y, z) / MU0)[free][:, free]
    columns = mass.reshape(len(conductors), -1)[:, free].T
    omega = 2 * np.pi * f
    m_free = diags(columns.sum(axis=1))
    # (K + j omega M) A = M_k E_k, solved as its real block form (SciPy's complex sparse LU
    # is slow), then the currents: sum over conductor k of M_k (E_k - j omega A) = I_k.
    lu = splu(bmat([[k_free, -omega * m_free], [omega * m_free, k_free]]).tocsc())
    n = len(free)
    solved = lu.solve(np.vstack([columns, np.zeros_like(columns)]))
    potential = solved[:n] + 1j * solved[n:]  # A per unit E_k
    system = np.diag(columns.sum(axis=0)) - 1j * omega * (csr_matrix(columns).T @ potential)
    return np.linalg.solve(system, np.array([c[5] for c in conductors], dtype=complex))
