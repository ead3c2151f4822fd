"""The capacitance per length of a line's cross-section from a two-dimensional Laplace
solve by finite volumes on a graded grid: the independent reference of the chip-line
tests. Conductors are rectangles at fixed potentials inside a grounded box."""

import numpy as np

um = 1e-6
EPS0 = 8.8541878128e-12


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
    from scipy.sparse import coo_matrix
    from scipy.sparse.linalg import spsolve

    y = graded_axis(y_breaks, -box, box, h_min)
    z = graded_axis(z_breaks, -box, box, h_min)
    dy, dz = np.diff(y), np.diff(z)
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
    ny, nz = yn.shape
    # Each grid edge conducts through the half cells on either side of it.
    pad = np.pad(eps_of(yc, zc), 1)
    wz = np.pad(dz, 1)[None, :] / 2
    wy = np.pad(dy, 1)[:, None] / 2
    g_y = (pad[1:-1, :-1] * wz[:, :-1] + pad[1:-1, 1:] * wz[:, 1:]) / dy[:, None]
    g_z = (pad[:-1, 1:-1] * wy[:-1, :] + pad[1:, 1:-1] * wy[1:, :]) / dz[None, :]
    node = np.arange(ny * nz).reshape(ny, nz)
    a = np.concatenate([node[:-1, :].ravel(), node[:, :-1].ravel()])
    b = np.concatenate([node[1:, :].ravel(), node[:, 1:].ravel()])
    g = np.concatenate([g_y.ravel(), g_z.ravel()])
    k = coo_matrix((np.concatenate([g, g, -g, -g]), (np.concatenate([a, b, a, b]), np.concatenate([a, b, b, a]))),
                   shape=(ny * nz,) * 2).tocsr()
    free = ~fixed
    phi[free] = spsolve(k[free][:, free].tocsc(), -(k[free][:, fixed] @ phi[fixed]))
    return EPS0 * phi @ (k @ phi)
