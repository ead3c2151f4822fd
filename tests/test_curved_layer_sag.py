"""Thin curved layers: the chords of both their curved surfaces sag into them by a small
share of their thickness (they are sized to 5 %), which bounds what the mesh takes from
or adds to the layer everywhere, not only in its total volume: a layer left to the mesh
size around it sags by a fifth of its thickness or more, while its volume may still come
out within a per cent or two."""
import warnings

import numpy as np
import pytest

from test_curved_layers import R, coax, tube


def edge_sags(mesh, radius_of, radii):
    """The sags of the surface edges whose ends lie on a surface `radius_of(p) = r` for r
    in `radii`: r less the radius of their midpoints, by size."""
    nodes, tris, _, _, _ = mesh.viewer()
    p = np.asarray(nodes).reshape(-1, 3)
    t = np.asarray(tris).reshape(-1, 3)
    edges = np.unique(np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1), axis=0)
    r_ends = radius_of(p)[edges]
    r_mid = radius_of(0.5 * (p[edges[:, 0]] + p[edges[:, 1]]))
    sags = []
    for r in radii:
        on = np.all(np.abs(r_ends - r) < 1e-6 * r, axis=1)
        assert on.any(), r  # the surface is there
        sags.append(np.abs(r - r_mid[on]))
    return np.concatenate(sags)


def radial(p):
    return np.hypot(p[:, 0], p[:, 1])


@pytest.mark.parametrize("make, thickness, maxh", [
    pytest.param(lambda: tube(5e-3, "void")[0], 5e-3, 0.1, id="void tube 5e-3"),
    pytest.param(lambda: coax(1e-2)[0], 1e-2, 0.05, id="coax gap 1e-2"),
])
def test_the_chords_of_a_thin_curved_layer_sag_by_a_small_share_of_its_thickness(make, thickness, maxh):
    # Sized, the edges of both surfaces sag at most 0.083 and 0.074 of the thickness, 99 %
    # of them below 0.071 and 0.069. Left to the size around them, the coax gap's sagged
    # up to 0.21 (99 % below 0.14) while its volume came out only 1.4 % large; the
    # tube's sagged up to 3.7.
    g = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a warning about its thinness is fine
        mesh, _ = g.mesh(maxh)
    share = edge_sags(mesh, radial, (R, R - thickness)) / thickness
    assert np.percentile(share, 99) < 0.08
    assert share.max() < 0.12
