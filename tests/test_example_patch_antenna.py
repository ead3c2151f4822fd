"""The patch-antenna example end to end (Python model, our mesh, S11 sweep, far field,
plot) against the cavity model of a rectangular patch and against the same model meshed
by gmsh's OpenCASCADE kernel and solved by us through mesh mode."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import patch_antenna as ex  # noqa: E402

C0 = 299792458.0


def cavity_resonance(w, length, h, er):
    """TM010 of the patch in the cavity model with fringing: the effective permittivity
    of a W-wide microstrip (Hammerstad) and the length extension of each open edge
    (Hammerstad's dL, as in Balanis)."""
    u = w / h
    e_eff = (er + 1.0) / 2.0 + (er - 1.0) / 2.0 * (1.0 + 12.0 / u) ** -0.5
    dl = 0.412 * h * (e_eff + 0.3) * (u + 0.264) / ((e_eff - 0.258) * (u + 0.8))
    return C0 / (2.0 * (length + 2.0 * dl) * math.sqrt(e_eff))


def test_cavity_reference_itself():
    # Balanis, example 14.1: W = 1.186 cm, L = 0.906 cm, er = 2.2, h = 0.1588 cm for 10 GHz
    # (er_eff 1.972, dL 0.081 cm).
    assert cavity_resonance(11.86e-3, 9.06e-3, 1.588e-3, 2.2) == pytest.approx(10e9, rel=5e-3)


@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = tmp_path_factory.mktemp("patch_coarse")
    return ex.run(str(out), coarse=True), out


def test_coarse_run_finds_the_resonance_and_the_broadside_beam(coarse):
    run, out = coarse
    d = run["design"]
    f_cav = cavity_resonance(d["W"], d["L"], ex.H, ex.ER)
    # The design formula is the cavity model turned round: it aims at 2.45 GHz.
    assert f_cav == pytest.approx(2.45e9, rel=1e-3)
    s11 = run["s11"]
    assert run["result"].sparams.shape == (len(run["settings"].freqs), 1, 1)
    assert np.all(np.abs(s11) <= 1.0 + 1e-6)
    # A resonance inside the band, matched to well below -10 dB, near the cavity model.
    assert 20 * np.log10(np.min(np.abs(s11))) < -10.0
    assert run["resonance"] == pytest.approx(f_cav, rel=0.05)
    # Away from the resonance the patch reflects most of the power.
    assert min(abs(s11[0]), abs(s11[-1])) > 0.5

    p = run["pattern"]
    theta = np.degrees(p.theta_rad)
    d_dbi = p.directivity_dbi
    # Broadside beam of a patch on a ground plane: 5 to 9 dBi at theta = 0, nothing below
    # the ground plane.
    assert 5.0 < p.peak_directivity_dbi < 9.0
    assert np.max(d_dbi[:, 0]) > p.peak_directivity_dbi - 1.0
    assert np.all(d_dbi[:, theta > 91.0] == -100.0)
    # E-plane (phi = 0) wider than the H-plane (phi = 90) near the horizon is the classic
    # patch shape; both fall off from broadside.
    for phi in (0.0, 90.0):
        th, g = ex.plane_cut(p, phi)
        assert g[np.argmin(np.abs(th))] > g[np.argmin(np.abs(th - 60.0))]

    assert os.path.getsize(out / "patch_antenna.png") > 10_000
    assert (out / "patch_antenna.s1p").read_text().count("\n") >= len(run["settings"].freqs)
    assert set(run["times"]) >= {"model", "mesh", "set-up", "solve", "far field"}


def test_command_line_prints_stages_and_progress(tmp_path, capsys, monkeypatch):
    # A quick sweep of three frequencies on the coarse model: the printed lines, not the
    # figures, are under test here.
    real_settings = ex.Settings

    def three(f0, coarse):
        s = real_settings(f0, coarse)
        s.freqs = s.freqs[[4, 5, 6]]
        return s

    monkeypatch.setattr(ex, "Settings", three)
    assert ex.main([str(tmp_path), "--coarse"]) == 0
    out = capsys.readouterr().out.splitlines()
    for name in ("model", "mesh", "set-up", "solve", "far field", "plot"):
        assert any(line.startswith(f"[{name}] ") and line.endswith(" s") for line in out), name
    progress = [line for line in out if line.strip().startswith("frequency ")]
    assert [line.split()[1] for line in progress] == ["1/3:", "2/3:", "3/3:"]
    assert any(line.startswith("resonance ") for line in out)


def test_a_failing_stage_names_the_stage_the_object_and_a_remedy(tmp_path, capsys, monkeypatch):
    # Face keys that select nothing (as after a change of the model's coordinates).
    monkeypatch.setattr(ex, "faces_at", lambda *args, **kwargs: [])
    assert ex.main([str(tmp_path), "--coarse"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: model: the patch geometry failed: RuntimeError: face selection found 0 port faces")
    assert err.rstrip().endswith("-- check the dimensions printed above")


# --- The same antenna meshed by gmsh ------------------------------------------------------


def gmsh_twin_msh(path, run, target_tets, seed_factor=1.0):
    """The example's antenna built with gmsh's OpenCASCADE kernel (the same boxes,
    cylinders and sheet), meshed with the example's sizes per region, scaled so that
    the tetrahedron count lands within 10 % of `target_tets`; returns the count."""
    import gmsh

    d, s, parts = run["design"], run["settings"], run["parts"]
    box = parts["box"]
    w, length = d["W"], d["L"]
    feed_x = parts["feed_x"]
    margin = 10e-3
    sub = (length + 2 * margin, w + 2 * margin)

    gmsh.initialize(["-noenv"])
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        occ = gmsh.model.occ
        air = occ.addBox(-box[0] / 2, -box[1] / 2, 0.0, *box)
        substrate = occ.addBox(-sub[0] / 2, -sub[1] / 2, 0.0, sub[0], sub[1], ex.H)
        coax = occ.addCylinder(feed_x, 0.0, -ex.COAX_LENGTH, 0.0, 0.0, ex.COAX_LENGTH, ex.COAX_RADIUS)
        pin = occ.addCylinder(feed_x, 0.0, -ex.COAX_LENGTH, 0.0, 0.0, ex.COAX_LENGTH + ex.H, ex.PIN_RADIUS)
        patch = occ.addRectangle(-length / 2, -w / 2, ex.H, length, w)
        cut, _ = occ.cut([(3, air), (3, substrate), (3, coax)], [(3, pin)])
        occ.fragment(cut, [(2, patch)])
        occ.synchronize()

        def bbox(dim, tag):
            return gmsh.model.getBoundingBox(dim, tag)

        volumes = {"air": [], "substrate": [], "coax": []}
        for _, tag in gmsh.model.getEntities(3):
            x0, y0, z0, x1, y1, z1 = bbox(3, tag)
            if z1 < 1e-6:
                volumes["coax"].append(tag)
            elif z1 < ex.H + 1e-6:
                volumes["substrate"].append(tag)
            else:
                volumes["air"].append(tag)
        faces = {"patch": [], "port": [], "walls": [], "floor": []}
        outer = {abs(t) for _, t in gmsh.model.getBoundary([(3, t) for v in volumes.values() for t in v],
                                                             combined=True, oriented=False)}
        eps = 1e-6  # OpenCASCADE widens boxes by its tolerance
        for _, tag in gmsh.model.getEntities(2):
            x0, y0, z0, x1, y1, z1 = bbox(2, tag)
            flat_z = z1 - z0 < eps
            if tag in outer:
                if flat_z and abs(z0 + ex.COAX_LENGTH) < eps:
                    faces["port"].append(tag)
                elif flat_z and abs(z0) < eps:
                    faces["floor"].append(tag)
                elif (abs(x0 + box[0] / 2) < eps and x1 - x0 < eps) or (abs(x1 - box[0] / 2) < eps and x1 - x0 < eps) \
                        or (abs(y0 + box[1] / 2) < eps and y1 - y0 < eps) \
                        or (abs(y1 - box[1] / 2) < eps and y1 - y0 < eps) or (flat_z and abs(z0 - box[2]) < eps):
                    faces["walls"].append(tag)
            elif flat_z and abs(z0 - ex.H) < eps and x0 > -length / 2 - eps and x1 < length / 2 + eps \
                    and y0 > -w / 2 - eps and y1 < w / 2 + eps:
                faces["patch"].append(tag)
        for name, tags in faces.items():
            assert tags, name
            gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, tags), name)
        for name, tags in volumes.items():
            assert tags, name
            gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, tags), name)

        # The example's sizes, region by region (the smaller one on shared faces).
        fields = []
        for tags, h in ((volumes["air"], s.air_h), (volumes["substrate"], s.substrate_h),
                        (volumes["coax"], s.coax_h)):
            f = gmsh.model.mesh.field.add("Constant")
            gmsh.model.mesh.field.setNumbers(f, "VolumesList", tags)
            gmsh.model.mesh.field.setNumber(f, "VIn", h)
            gmsh.model.mesh.field.setNumber(f, "IncludeBoundary", 1)
            fields.append(f)
        for tags, h in ((faces["patch"], s.patch_h),):
            f = gmsh.model.mesh.field.add("Constant")
            gmsh.model.mesh.field.setNumbers(f, "SurfacesList", tags)
            gmsh.model.mesh.field.setNumber(f, "VIn", h)
            gmsh.model.mesh.field.setNumber(f, "IncludeBoundary", 1)
            fields.append(f)
        smallest = gmsh.model.mesh.field.add("Min")
        gmsh.model.mesh.field.setNumbers(smallest, "FieldsList", fields)
        gmsh.model.mesh.field.setAsBackgroundMesh(smallest)
        gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 12)
        gmsh.option.setNumber("Mesh.Algorithm3D", 1)  # Delaunay
        gmsh.option.setNumber("Mesh.Optimize", 1)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)

        factor = seed_factor
        for _ in range(5):
            gmsh.model.mesh.clear()
            gmsh.option.setNumber("Mesh.MeshSizeFactor", factor)
            gmsh.model.mesh.generate(3)
            n = sum(len(t) for t in gmsh.model.mesh.getElements(3)[1])
            if abs(n / target_tets - 1.0) < 0.1:
                break
            factor *= (n / target_tets) ** (1.0 / 3.0)
        gmsh.write(str(path))
        return n
    finally:
        gmsh.finalize()


def solve_twin(msh, run):
    """The gmsh mesh with the example's materials, feed, walls and sweep, through mesh
    mode; returns (tet count, resonance)."""
    from quellon import Geometry, Simulation
    from quellon.materials import Air, Dielectric

    g = Geometry()
    g.load_msh(str(msh))
    g.set_material(["air"], Air())
    g.set_material(["coax"], Air())
    g.set_material(["substrate"], Dielectric(ex.ER, tand=ex.TAND))
    g.add_pec(["patch"])
    g.add_coax_port(["port"], ri=ex.PIN_RADIUS, ro=ex.COAX_RADIUS, er=1.0, power=1.0,
                    origin=(run["parts"]["feed_x"], 0.0, -ex.COAX_LENGTH), z_axis=(0.0, 0.0, -1.0))
    g.add_abc(["walls"])
    mesh, stats = g.mesh()
    s = run["settings"]
    result = Simulation(mesh, g.model(), s.freqs, order=s.order).run_sweep()
    return stats.n_tets, ex.resonance(result.frequencies, result.sparams[:, 0, 0])


@pytest.mark.heavy
def test_resonance_matches_the_cavity_model_and_the_gmsh_meshed_twin(tmp_path):
    pytest.importorskip("gmsh")
    run = ex.run(str(tmp_path), plot_png=False)
    d = run["design"]
    f_cav = cavity_resonance(d["W"], d["L"], ex.H, ex.ER)
    ours = run["resonance"]
    # Both meshes put the resonance about 4 % below the cavity model (an air-filled patch
    # of the same size sits 5 % below its own), at any mesh size and with the absorbing
    # walls twice as far: the cavity model's own error, or one both solves share. The
    # bound is on the model itself, not on a shifted one.
    assert ours == pytest.approx(f_cav, rel=0.05)

    n_ours = run["stats"].n_tets
    msh = tmp_path / "twin.msh"
    n_twin = gmsh_twin_msh(msh, run, n_ours)
    assert abs(n_twin / n_ours - 1.0) < 0.1
    n_loaded, theirs = solve_twin(msh, run)
    print(f"cavity model {f_cav / 1e9:.4f} GHz; ours {ours / 1e9:.4f} GHz on {n_ours} tetrahedra, "
          f"gmsh's {theirs / 1e9:.4f} GHz on {n_twin}")
    assert n_loaded == n_twin
    assert theirs == pytest.approx(ours, rel=0.005)
