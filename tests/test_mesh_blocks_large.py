"""Large models meshed in blocks beside the same models meshed whole (the per-block
pipeline on the uncut model) and beside exact volumes: the block route keeps every
region's volume (to rounding where its walls are flat, within the chord error of its
curved walls otherwise), no tetrahedron of a block reaches across a cut plane, and
the smallest dihedral angle is no worse than the whole route's (the large cases allow
the finish stage's spread of a few tetrahedra).

The cut planes are checked on the blocks' tetrahedra before the finish stage, which
works on the joined mesh and may flip and move across a plane.

The case just above the size at which the mesher plans blocks runs in CI (marked
heavy). The cases of some 2e6 tetrahedra, with gmsh's mesh of the same model as a
further reference, take minutes and several GB: they run only with the environment
variable QUELLON_LARGE_TESTS=1. The patch antenna's cuts cross closed edge loops (the
coax's circles, the patch's outline), whose one vertex each the cut model keeps.
"""
import os

import numpy as np
import pytest

import rf_models
from quellon import _native

LARGE = os.environ.get("QUELLON_LARGE_TESTS") == "1"


class BoxInBox(rf_models.RfModel):
    """A dielectric slab (0.4 x 0.4 x 0.2 m) off centre in a 1 m air cube, one size
    everywhere: flat walls only, so every mesh of a region has its exact volume."""
    name = "box_in_box"
    slab_lo, slab_size = (0.35, 0.25, 0.3), (0.4, 0.4, 0.2)

    def regions(self):
        slab = float(np.prod(self.slab_size))
        return [rf_models.Region("air", 1.0 - slab), rf_models.Region("slab", slab)]

    def build_ours(self, size):
        from quellon._native import Geometry
        g = Geometry(maxh=size)
        air = g.add_box((1.0, 1.0, 1.0), (0.0, 0.0, 0.0))
        slab = g.add_box(self.slab_size, self.slab_lo)
        g.set_material([air], rf_models.region_material("air"))
        g.set_material([slab], rf_models.region_material("slab", 4.0))
        return rf_models.Built(g, {"air": air, "slab": slab})


MODELS = dict(rf_models.MODELS, box_in_box=BoxInBox())

# Just above the block threshold: some 5.4e5 estimated tetrahedra.
CI_CASE = ("box_in_box", 0.025)
# Some 2e6 tetrahedra with our mesher, planned into blocks; gmsh's size for about as
# many of its own.
LARGE_CASES = [("patch", 1.8e-3, 2.6e-3), ("spiral", 3.7e-6, 4.5e-6)]


class Route:
    """One mesh of a model by one route, with the block route's plan and pieces."""

    def __init__(self, model, size, whole):
        built = model.build_ours(size)
        fem, stats, info = _native._testing.mesh_route(built.geometry, whole)
        names = [r.name for r in model.regions()]
        self.points, self.region_tets = rf_models.ours_region_tets(built.geometry, fem, names)
        self.figures = rf_models.measure(model, self.points, self.region_tets)
        self.stats = stats
        self.info = info


def tets_across(points, tets, cuts, tol):
    """Tetrahedra with corners on both sides of a cut's plane (beyond `tol`) and their
    centroid over the inside of the cut's rectangle (one touching its rim from a
    neighbouring block does not cross it)."""
    p = points[tets]  # (m, 4, 3)
    centre = p.mean(axis=1)
    across = np.zeros(len(tets), dtype=bool)
    for axis, position, lo, hi in cuts:
        a = int(axis)
        side = p[:, :, a]
        hit = (side < position - tol).any(axis=1) & (side > position + tol).any(axis=1)
        for k in ((a + 1) % 3, (a + 2) % 3):
            hit &= (lo[k] < centre[:, k]) & (centre[:, k] < hi[k])
        across |= hit
    return int(across.sum())


def flat_walled(region):
    return not region.curved


def check_routes(name, size, angle_slack=0.01):
    model = MODELS[name]
    blocks = Route(model, size, whole=False)
    whole = Route(model, size, whole=True)
    info = blocks.info
    report = (f"{name} at {size:g}: blocks {blocks.figures.tets} tets in {info['metrics'].get('mesher.blocks')} "
              f"blocks ({len(info['cuts'])} cuts), min {blocks.figures.min_dihedral:.2f} deg; "
              f"whole {whole.figures.tets} tets, min {whole.figures.min_dihedral:.2f} deg; mesh call "
              f"{info['timings']['mesh.total']:.1f} s beside {whole.info['timings']['mesh.total']:.1f} s")
    print(report)

    # The routes are what they say: cuts and no fallback on one, one block on the other.
    assert info["cuts"], report
    assert info["metrics"]["mesher.cells"] == len(info["cuts"]) + 1
    assert "the cut model lost a corner" not in info["records"], report
    assert info["metrics"]["mesher.blocks"] > len(info["cuts"]), report
    assert info["pieces"] is not None
    assert not [r for r in info["records"] if r.startswith("in blocks:")], info["records"]
    assert whole.info["cuts"] == [] and whole.info["metrics"]["mesher.blocks"] == 1
    assert whole.info["pieces"] is None

    for region in model.regions():
        exact = region.volume
        ours, theirs = blocks.figures.volumes[region.name], whole.figures.volumes[region.name]
        bound_ours, bound_theirs = blocks.figures.chord[region.name], whole.figures.chord[region.name]
        # Against the exact volume, each within its chord error.
        assert abs(ours - exact) <= bound_ours + 1e-9 * exact, (region.name, ours, exact, bound_ours)
        assert abs(theirs - exact) <= bound_theirs + 1e-9 * exact, (region.name, theirs, exact, bound_theirs)
        # Against each other: flat walls leave only rounding.
        tol = 1e-12 * exact if flat_walled(region) else bound_ours + bound_theirs + 1e-12 * exact
        assert abs(ours - theirs) <= tol, (region.name, ours, theirs, tol)
    assert blocks.figures.sheet_crossings == 0

    # Every block's tetrahedra stay on their side of every cut; the check does see the
    # whole route's tetrahedra across the same planes.
    points, tets, regions = info["pieces"]
    assert len(tets) == len(regions) > 0
    assert tets_across(points, tets, info["cuts"], info["tolerance"]) == 0
    whole_tets = np.concatenate(list(whole.region_tets.values()))
    assert tets_across(whole.points, whole_tets, info["cuts"], info["tolerance"]) > 0

    assert blocks.figures.min_dihedral >= whole.figures.min_dihedral - angle_slack, report
    return model, blocks, whole


@pytest.mark.heavy
def test_block_route_keeps_volumes_and_cut_planes():
    check_routes(*CI_CASE)


@pytest.mark.heavy
@pytest.mark.skipif(not LARGE, reason="set QUELLON_LARGE_TESTS=1 for the 2e6-tetrahedra cases")
@pytest.mark.parametrize("name, size, gmsh_size", LARGE_CASES)
def test_large_block_route_beside_whole_route_and_gmsh(name, size, gmsh_size):
    pytest.importorskip("gmsh")
    rf_models.set_gmsh_env()
    # At this size the finish stage leaves a few tetrahedra of either route between 22 and
    # 25 degrees, which one depends on the mesh around them: the spiral's smallest angles
    # were 24.25 (blocks) and 24.41 (whole) at 3.7 um, 24.70 and 23.91 at 4.0 um, 22.65
    # and 24.40 at 4.3 um.
    model, blocks, whole = check_routes(name, size, angle_slack=2.5)
    assert blocks.figures.tets >= 2_000_000
    theirs, seconds = rf_models.mesh_gmsh(model, gmsh_size)
    print(f"gmsh {theirs.tets} tets in {seconds:.1f} s, min {theirs.min_dihedral:.2f} deg")
    for region in model.regions():
        # Two meshes of one region differ by at most both chord errors.
        gap = abs(blocks.figures.volumes[region.name] - theirs.volumes[region.name])
        assert gap <= blocks.figures.chord[region.name] + theirs.chord[region.name] + 1e-9 * region.volume, (
            region.name, gap)
    assert blocks.figures.min_dihedral >= theirs.min_dihedral, (blocks.figures.min_dihedral, theirs.min_dihedral)
