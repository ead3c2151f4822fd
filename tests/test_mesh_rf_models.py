"""Our meshes of three RF models beside gmsh's (OpenCASCADE models of the same
dimensions, Delaunay with gmsh's default optimiser, Mesh.Optimize = 1): at gmsh's
tetrahedron count within 10 %, every region's volume within the chord error of its
curved walls of the exact volume, and the smallest dihedral angle and the share of
slivers (below 10 degrees) no worse than gmsh's."""
import pytest

pytest.importorskip("gmsh")

import rf_models  # noqa: E402

rf_models.set_gmsh_env()

# Sizes that give gmsh some 1e4 to 2e4 tetrahedra; the heavy cases about 1e5, with our
# size that the matching reaches from size × size_match (after one and two tries that
# only steer the size) as its first try.
CASES = [("patch", 20e-3), ("wr90", 4e-3), ("spiral", 36e-6)]
HEAVY = [("patch", 8.2e-3, 6.954745731802612e-3), ("spiral", 13.8e-6, 1.3859081243324975e-5)]


def compare(name, size, start=None):
    model = rf_models.MODELS[name]
    theirs, _ = rf_models.mesh_gmsh(model, size)
    ours, _, stats, _ = rf_models.mesh_ours_matched(model, size, theirs.tets, start=start)
    report = (f"{name}: ours {ours.tets} tets, min {ours.min_dihedral:.2f} deg, {ours.slivers} slivers; "
              f"gmsh {theirs.tets} tets, min {theirs.min_dihedral:.2f} deg, {theirs.slivers} slivers")
    # The mesh call's figures measure its whole mesh, the holes' tetrahedra included
    # (the solver mesh leaves those out).
    assert stats.n_tets == ours.tets
    assert stats.n_slivers >= ours.slivers
    assert stats.quality_min <= ours.min_dihedral + 1e-9
    assert abs(ours.tets / theirs.tets - 1.0) <= 0.10, report
    for figures, who in ((ours, "ours"), (theirs, "gmsh")):
        for region in model.regions():
            # Flat walls give the volume to rounding; curved ones lose at most their sagitta.
            error = figures.volumes[region.name] - region.volume
            assert abs(error) <= figures.chord[region.name] + 1e-9 * region.volume, (
                who, region.name, error, figures.chord[region.name])
        # Sheets in an interface (the patch) are followed by the mesh.
        assert figures.sheet_crossings == 0, who
    assert ours.min_dihedral >= theirs.min_dihedral, report
    assert ours.sliver_share <= theirs.sliver_share, report


@pytest.mark.parametrize("name, size", CASES)
def test_model_meshes_as_well_as_gmsh(name, size):
    compare(name, size)


@pytest.mark.heavy
@pytest.mark.parametrize("name, size, start", HEAVY, ids=[f"{name}-{size}" for name, size, _ in HEAVY])
def test_finer_model_meshes_as_well_as_gmsh(name, size, start):
    compare(name, size, start)
