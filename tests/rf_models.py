"""Three RF models built twice with the same dimensions: with our `Geometry` API and with
gmsh's OpenCASCADE kernel, for the mesh comparison (tests/test_mesh_rf_models.py) and
the benchmark (benchmarks/mesh_rf_models.py).

- `patch`: a patch antenna, FR-4 substrate with patch and ground sheets, fed by a coax
  whose pin (a hole, as a perfect conductor is) runs up to the patch, in an air box.
- `wr90`: a coax-to-WR-90 probe transition: the coax dielectric below the guide's broad
  wall, the pin standing into the guide a quarter guide wavelength from its short.
- `spiral`: a square spiral inductor on TopMetal2 with an underpass on TopMetal1 and
  TopVia2 vias (layer heights of the SG13G2 stack), fused into one conductor, in an air box.

Every model has one size parameter `size` (metres) on both sides: the largest element
size, with the finer sizes of small parts as fixed fractions of it. Regions are named;
each knows its exact volume and the curved walls (area, radius) that bound the chord
error of a mesh of it.
"""
import math
import os
from dataclasses import dataclass, field

import numpy as np

MM = 1e-3
UM = 1e-6

# SG13G2 layer heights in micrometres (bottom, top).
TOP_METAL1 = (6.4303, 8.4303)
TOP_VIA2 = (8.4303, 11.2303)
TOP_METAL2 = (11.2303, 14.2303)


@dataclass
class Cylinder:
    """A cylindrical wall bounding a region: its area and radius (metres)."""
    area: float
    radius: float


@dataclass
class Region:
    name: str
    volume: float  # exact, in cubic metres
    curved: list = field(default_factory=list)  # of Cylinder


@dataclass
class Built:
    """A model built with our API: the geometry and the object id of every region."""
    geometry: object
    objects: dict


class RfModel:
    """One test model. `unit` is the length (metres) of the numbers the builders use;
    gmsh builds in that unit (its tolerances suit lengths near 1), ours in metres."""
    name = ""
    unit = 1.0
    # Our size over gmsh's for about the same count (a start for mesh_ours_matched).
    size_match = 1.0

    def regions(self):
        raise NotImplementedError

    def wall_axes(self):
        """The axis (x, y), metres, of the curved wall of each radius (metres)."""
        return {}

    def sheet_outlines(self):
        """Rectangles (z, x0, x1, y0, y1), metres, of sheets lying in region interfaces:
        the mesh must follow their outlines."""
        return []

    def build_ours(self, size):
        raise NotImplementedError

    def build_gmsh(self, size):
        """Builds into gmsh's current model; returns {region name: [volume tags]}."""
        raise NotImplementedError


# --- our side -----------------------------------------------------------------------------

def region_material(name, er=1.0, conductivity=0.0):
    """A material whose tag group is named after the region ("<name>_<n>")."""
    from quellon.materials import Dielectric
    cls = type(name.capitalize(), (Dielectric,), {})
    return cls(er, conductivity=conductivity)


def ours_region_tets(geometry, mesh, names):
    """{region name: tetrahedra (k, 4)} and the node array of a mesh of ours, by the
    region's material group."""
    nodes, _, _, tets, tet_tags = mesh.viewer()
    points = np.asarray(nodes, dtype=float).reshape(-1, 3)
    tets = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    tags = np.asarray(tet_tags)
    by_group = {name: tag for tag, name, dim in geometry.group_names() if dim == 3}
    out = {}
    for name in names:
        group = [tag for g, tag in by_group.items() if g.rsplit("_", 1)[0] == name]
        assert len(group) == 1, (name, by_group)
        out[name] = tets[tags == group[0]]
    return points, out


# --- gmsh side ----------------------------------------------------------------------------

def gmsh_fragment(regions):
    """Fragments disjoint region solids (name -> [(3, tag)]) together with any sheets
    (name None); returns {region name: [volume tags]} after the fragment."""
    import gmsh
    occ = gmsh.model.occ
    inputs, owners = [], []
    for name, dim_tags in regions:
        for dt in dim_tags:
            inputs.append(dt)
            owners.append(name)
    _, mapping = occ.fragment(inputs[:1], inputs[1:])
    occ.synchronize()
    out = {}
    for name, pieces in zip(owners, mapping):
        if name is None:
            continue
        out.setdefault(name, []).extend(t for d, t in pieces if d == 3)
    for name in out:
        out[name] = sorted(set(out[name]))
    return out


def gmsh_set_sizes(size, fine=()):
    """Global size `size`; every (volume tags, h) in `fine` sets h on those volumes'
    corner points (gmsh spreads point sizes along curves and surfaces)."""
    import gmsh
    gmsh.option.setNumber("Mesh.MeshSizeMax", size)
    gmsh.option.setNumber("Mesh.MeshSizeMin", 0.0)
    for vols, h in fine:
        points = gmsh.model.getBoundary([(3, v) for v in vols], combined=False, recursive=True)
        gmsh.model.mesh.setSize([p for p in points if p[0] == 0], h)


def gmsh_region_tets(regions):
    """{region name: tetrahedra (k, 4)} and the node array of gmsh's current mesh."""
    import gmsh
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = np.zeros(int(tags.max()) + 1, dtype=np.int64)
    index[tags.astype(np.int64)] = np.arange(len(tags))
    out = {}
    for name, vols in regions.items():
        parts = []
        for v in vols:
            types, _, nodes = gmsh.model.mesh.getElements(3, v)
            for t, nd in zip(types, nodes):
                if t == 4:
                    parts.append(index[nd.astype(np.int64)].reshape(-1, 4))
        out[name] = np.concatenate(parts) if parts else np.zeros((0, 4), dtype=np.int64)
    return coords.reshape(-1, 3), out


# --- the patch antenna -------------------------------------------------------------------

class PatchAntenna(RfModel):
    """A 2.4 GHz-sized probe-fed patch: FR-4 60 x 60 x 1.6 mm on z = 0 .. 1.6, the ground
    sheet over its bottom, a 29 x 38 mm patch on its top; an SMA-like coax (PTFE radius
    2.05 mm, pin radius 0.65 mm) from the air box's floor up to z = 0, 7 mm off centre,
    its pin through the substrate to the patch; air 120 x 120 mm, z = -25 .. 40 mm."""
    name = "patch"
    unit = MM
    size_match = 0.93
    sub = (60.0, 60.0, 1.6)
    patch = (29.0, 38.0)
    feed_x = -7.0
    r_coax, r_pin = 2.05, 0.65
    air_lo, air_hi = (-60.0, -60.0, -25.0), (60.0, 60.0, 40.0)

    def regions(self):
        u3 = self.unit ** 3
        sx, sy, sz = self.sub
        coax_len = -self.air_lo[2]
        pin_area = math.pi * self.r_pin ** 2
        air = np.prod(np.subtract(self.air_hi, self.air_lo)) - sx * sy * sz - math.pi * self.r_coax ** 2 * coax_len
        wall = lambda r, h: Cylinder(2 * math.pi * r * h * self.unit ** 2, r * self.unit)
        return [
            Region("air", air * u3, [wall(self.r_coax, coax_len)]),
            Region("substrate", (sx * sy * sz - pin_area * sz) * u3, [wall(self.r_pin, sz)]),
            Region("coax", (math.pi * (self.r_coax ** 2 - self.r_pin ** 2)) * coax_len * u3,
                   [wall(self.r_coax, coax_len), wall(self.r_pin, coax_len)]),
        ]

    def fine_size(self, size):
        return size / 8

    def wall_axes(self):
        c = (self.feed_x * self.unit, 0.0)
        return {self.r_coax * self.unit: c, self.r_pin * self.unit: c}

    def sheet_outlines(self):
        px, py = self.patch
        u = self.unit
        return [(self.sub[2] * u, -px / 2 * u, px / 2 * u, -py / 2 * u, py / 2 * u)]

    def build_ours(self, size):
        from quellon._native import Geometry
        u = self.unit
        sx, sy, sz = self.sub
        g = Geometry(maxh=size)
        lo, hi = self.air_lo, self.air_hi
        air = g.add_box(tuple((b - a) * u for a, b in zip(lo, hi)), tuple(a * u for a in lo))
        sub = g.add_box((sx * u, sy * u, sz * u), (-sx / 2 * u, -sy / 2 * u, 0.0), maxh=self.fine_size(size) * 2)
        g.add_plate((-sx / 2 * u, -sy / 2 * u, 0.0), (sx * u, 0, 0), (0, sy * u, 0))
        px, py = self.patch
        g.add_plate((-px / 2 * u, -py / 2 * u, sz * u), (px * u, 0, 0), (0, py * u, 0))
        coax_len = -lo[2]
        coax = g.add_cylinder(self.r_coax * u, coax_len * u, (self.feed_x * u, 0.0, lo[2] * u),
                              maxh=self.fine_size(size))
        pin = g.add_cylinder(self.r_pin * u, (coax_len + sz) * u, (self.feed_x * u, 0.0, lo[2] * u),
                             maxh=self.fine_size(size))
        g.make_void([pin])
        g.set_material([air], region_material("air"))
        g.set_material([sub], region_material("substrate", 4.4))
        g.set_material([coax], region_material("coax", 2.1))
        return Built(g, {"air": air, "substrate": sub, "coax": coax})

    def build_gmsh(self, size):
        import gmsh
        occ = gmsh.model.occ
        sx, sy, sz = self.sub
        lo, hi = self.air_lo, self.air_hi
        coax_len = -lo[2]
        air = occ.addBox(*lo, *(b - a for a, b in zip(lo, hi)))
        sub = occ.addBox(-sx / 2, -sy / 2, 0, sx, sy, sz)
        coax = occ.addCylinder(self.feed_x, 0, lo[2], 0, 0, coax_len, self.r_coax)
        pin = occ.addCylinder(self.feed_x, 0, lo[2], 0, 0, coax_len + sz, self.r_pin)
        ground = occ.addRectangle(-sx / 2, -sy / 2, 0, sx, sy)
        px, py = self.patch
        patch = occ.addRectangle(-px / 2, -py / 2, sz, px, py)
        air_cut, _ = occ.cut([(3, air)], [(3, sub), (3, coax), (3, pin)], removeTool=False)
        sub_cut, _ = occ.cut([(3, sub)], [(3, pin)], removeTool=False)
        coax_cut, _ = occ.cut([(3, coax)], [(3, pin)], removeTool=True)
        sheets, _ = occ.cut([(2, ground), (2, patch)], [(3, self.pin_hole())], removeTool=True)
        regions = gmsh_fragment([("air", air_cut), ("substrate", sub_cut), ("coax", coax_cut), (None, sheets)])
        u = 1.0 / self.unit
        gmsh_set_sizes(size * u, [(regions["substrate"], self.fine_size(size) * 2 * u),
                                  (regions["coax"], self.fine_size(size) * u)])
        return regions

    def pin_hole(self):
        """A solid the shape of the pin, to cut the sheets with."""
        import gmsh
        lo = self.air_lo
        return gmsh.model.occ.addCylinder(self.feed_x, 0, lo[2], 0, 0, -lo[2] + self.sub[2], self.r_pin)


# --- the coax-to-WR-90 transition --------------------------------------------------------

class Wr90Transition(RfModel):
    """WR-90 (22.86 x 10.16 mm) from its short at y = -10 mm to its open port at y = 40 mm,
    broad walls at z = 0 and 10.16; a coax (PTFE radius 2.05 mm, 10 mm long) under the
    broad wall at the origin, its pin (radius 0.635 mm) standing 6.5 mm into the guide."""
    name = "wr90"
    unit = MM
    size_match = 0.97
    a, b = 22.86, 10.16
    y0, y1 = -10.0, 40.0
    coax_len, r_coax, r_pin, probe = 10.0, 2.05, 0.635, 6.5

    def regions(self):
        u3 = self.unit ** 3
        guide = self.a * self.b * (self.y1 - self.y0) - math.pi * self.r_pin ** 2 * self.probe
        coax = math.pi * (self.r_coax ** 2 - self.r_pin ** 2) * self.coax_len
        wall = lambda r, h: Cylinder(2 * math.pi * r * h * self.unit ** 2, r * self.unit)
        return [Region("guide", guide * u3, [wall(self.r_pin, self.probe)]),
                Region("coax", coax * u3, [wall(self.r_coax, self.coax_len), wall(self.r_pin, self.coax_len)])]

    def fine_size(self, size):
        return size / 3

    def wall_axes(self):
        return {self.r_coax * self.unit: (0.0, 0.0), self.r_pin * self.unit: (0.0, 0.0)}

    def build_ours(self, size):
        from quellon._native import Geometry
        u = self.unit
        g = Geometry(maxh=size)
        guide = g.add_box((self.a * u, (self.y1 - self.y0) * u, self.b * u), (-self.a / 2 * u, self.y0 * u, 0.0))
        coax = g.add_cylinder(self.r_coax * u, self.coax_len * u, (0.0, 0.0, -self.coax_len * u),
                              maxh=self.fine_size(size))
        pin = g.add_cylinder(self.r_pin * u, (self.coax_len + self.probe) * u, (0.0, 0.0, -self.coax_len * u),
                             maxh=self.fine_size(size))
        g.make_void([pin])
        g.set_material([guide], region_material("guide"))
        g.set_material([coax], region_material("coax", 2.1))
        return Built(g, {"guide": guide, "coax": coax})

    def build_gmsh(self, size):
        occ = __import__("gmsh").model.occ
        guide = occ.addBox(-self.a / 2, self.y0, 0, self.a, self.y1 - self.y0, self.b)
        coax = occ.addCylinder(0, 0, -self.coax_len, 0, 0, self.coax_len, self.r_coax)
        pin = occ.addCylinder(0, 0, -self.coax_len, 0, 0, self.coax_len + self.probe, self.r_pin)
        guide_cut, _ = occ.cut([(3, guide)], [(3, pin)], removeTool=False)
        coax_cut, _ = occ.cut([(3, coax)], [(3, pin)], removeTool=True)
        regions = gmsh_fragment([("guide", guide_cut), ("coax", coax_cut)])
        u = 1.0 / self.unit
        gmsh_set_sizes(size * u, [(regions["coax"], self.fine_size(size) * u)])
        return regions


# --- the spiral inductor -----------------------------------------------------------------

def spiral_centreline(radius, pitch, half_turns, lead):
    """Corners of a square spiral's centre line, clockwise inward from an outer lead
    that comes up from below the spiral's lower-left corner."""
    pts = [(-radius, -radius - lead)]
    for k in range(half_turns):
        inner = (k // 2) * pitch
        if k % 2 == 0:  # up, then right
            pts.append((-radius + inner, radius - inner))
            pts.append((radius - inner, radius - inner))
        else:  # down, then left
            pts.append((radius - inner, -radius + inner))
            pts.append((-radius + inner + pitch, -radius + inner))
    return pts


def path_outline(points, width):
    """The outline (counter-clockwise) of a path of axis-parallel segments drawn with
    `width`, mitred at the corners and cut square at the ends."""
    pts = np.asarray(points, dtype=float)
    d = np.diff(pts, axis=0)
    d /= np.linalg.norm(d, axis=1)[:, None]
    left = np.stack([-d[:, 1], d[:, 0]], axis=1) * (width / 2)

    def side(sign):
        out = [pts[0] + sign * left[0]]
        for i in range(1, len(pts) - 1):
            # Intersection of the two offset lines: for perpendicular segments the
            # mitre corner is the corner plus both offsets.
            out.append(pts[i] + sign * (left[i - 1] + left[i]))
        out.append(pts[-1] + sign * left[-1])
        return out

    ring = side(1.0) + side(-1.0)[::-1]
    ring = np.asarray(ring)
    area = 0.5 * np.sum(ring[:, 0] * np.roll(ring[:, 1], -1) - np.roll(ring[:, 0], -1) * ring[:, 1])
    return ring if area > 0 else ring[::-1]


def polygon_area(ring):
    ring = np.asarray(ring)
    return 0.5 * abs(np.sum(ring[:, 0] * np.roll(ring[:, 1], -1) - np.roll(ring[:, 0], -1) * ring[:, 1]))


class SpiralInductor(RfModel):
    """A 2.5-turn square spiral on TopMetal2 (width 10 um, pitch 15 um, outer centre line
    180 um square) with a 40 um outer lead; a TopVia2 via (6 um square) at its inner end
    drops to a TopMetal1 underpass that leaves the spiral in +x, where a second via rises
    to a TopMetal2 lead. Everything metal is one fused conductor; the air box reaches
    40 um beyond the metal sideways and spans z = 0 .. 60 um."""
    name = "spiral"
    unit = UM
    size_match = 1.1
    width, pitch, radius, half_turns, lead = 10.0, 15.0, 90.0, 5, 40.0
    via = 6.0
    out_gap, out_lead = 25.0, 30.0
    margin, z_top = 40.0, 60.0

    def layout(self):
        """Every metal piece as (kind, data, z0, z1): ("polygon", ring) or ("box", lo, hi)."""
        w = self.width
        line = spiral_centreline(self.radius, self.pitch, self.half_turns, self.lead)
        # Stretch the inner end by half a width so the via sits wholly under metal.
        (x0, y0), (x1, y1) = line[-2], line[-1]
        step = np.sign([x1 - x0, y1 - y0]) * (w / 2)
        line[-1] = (x1 + step[0], y1 + step[1])
        xe, ye = x1, y1
        ring = path_outline(line, w)
        v = self.via / 2
        xo = self.radius + w / 2 + self.out_gap
        pieces = [
            ("polygon", ring, *TOP_METAL2),
            ("box", (xe - v, ye - v), (xe + v, ye + v), *TOP_VIA2),
            ("box", (xe - w / 2, ye - w / 2), (xo + w / 2, ye + w / 2), *TOP_METAL1),
            ("box", (xo - v, ye - v), (xo + v, ye + v), *TOP_VIA2),
            ("box", (xo - w / 2, ye - w / 2), (xo + self.out_lead, ye + w / 2), *TOP_METAL2),
        ]
        return pieces

    def air_box(self):
        xs, ys = [], []
        for p in self.layout():
            if p[0] == "polygon":
                xs += list(p[1][:, 0]); ys += list(p[1][:, 1])
            else:
                xs += [p[1][0], p[2][0]]; ys += [p[1][1], p[2][1]]
        m = self.margin
        return (min(xs) - m, min(ys) - m, 0.0), (max(xs) + m, max(ys) + m, self.z_top)

    def regions(self):
        metal = 0.0
        for p in self.layout():
            z0, z1 = p[-2], p[-1]
            area = polygon_area(p[1]) if p[0] == "polygon" else (p[2][0] - p[1][0]) * (p[2][1] - p[1][1])
            metal += area * (z1 - z0)
        lo, hi = self.air_box()
        air = float(np.prod(np.subtract(hi, lo))) - metal
        u3 = self.unit ** 3
        return [Region("air", air * u3), Region("metal", metal * u3)]

    def fine_size(self, size):
        return size / 5

    def build_ours(self, size):
        from quellon._native import Geometry
        u = self.unit
        g = Geometry(maxh=size)
        lo, hi = self.air_box()
        air = g.add_box(tuple((b - a) * u for a, b in zip(lo, hi)), tuple(a * u for a in lo))
        metal = []
        fine = self.fine_size(size)
        for p in self.layout():
            z0, z1 = p[-2], p[-1]
            if p[0] == "polygon":
                sheet = g.add_polygon([(x * u, y * u) for x, y in p[1]], (0.0, 0.0, z0 * u))
                g.extrude(sheet, (z1 - z0) * u, (0.0, 0.0, 1.0), maxh=fine)  # in place
                metal.append(sheet)
            else:
                (x0, y0), (x1, y1) = p[1], p[2]
                metal.append(g.add_box(((x1 - x0) * u, (y1 - y0) * u, (z1 - z0) * u), (x0 * u, y0 * u, z0 * u),
                                       maxh=fine))
        g.fuse(metal)
        g.set_material([air], region_material("air"))
        g.set_material([metal[0]], region_material("metal", 1.0, 3.0e7))
        return Built(g, {"air": air, "metal": metal[0]})

    def build_gmsh(self, size):
        import gmsh
        occ = gmsh.model.occ
        lo, hi = self.air_box()
        air = occ.addBox(*lo, *(b - a for a, b in zip(lo, hi)))
        metal = []
        for p in self.layout():
            z0, z1 = p[-2], p[-1]
            if p[0] == "polygon":
                ring = p[1]
                pts = [occ.addPoint(x, y, z0) for x, y in ring]
                lines = [occ.addLine(pts[i], pts[(i + 1) % len(pts)]) for i in range(len(pts))]
                face = occ.addPlaneSurface([occ.addCurveLoop(lines)])
                out = occ.extrude([(2, face)], 0, 0, z1 - z0)
                metal += [dt for dt in out if dt[0] == 3]
            else:
                (x0, y0), (x1, y1) = p[1], p[2]
                metal.append((3, occ.addBox(x0, y0, z0, x1 - x0, y1 - y0, z1 - z0)))
        fused, _ = occ.fuse(metal[:1], metal[1:])
        air_cut, _ = occ.cut([(3, air)], fused, removeTool=False)
        regions = gmsh_fragment([("air", air_cut), ("metal", fused)])
        u = 1.0 / self.unit
        gmsh_set_sizes(size * u, [(regions["metal"], self.fine_size(size) * u)])
        return regions


MODELS = {m.name: m for m in (PatchAntenna(), Wr90Transition(), SpiralInductor())}


# --- measures ------------------------------------------------------------------------------

def tet_volumes(points, tets):
    a, b, c, d = (points[tets[:, k]] for k in range(4))
    return np.abs(np.einsum("ij,ij->i", b - a, np.cross(c - a, d - a))) / 6.0


def min_dihedral_deg(points, tets):
    """Smallest dihedral angle of each tetrahedron, in degrees (0 for a flat one)."""
    p = points[tets]
    normals = []
    for i in range(4):
        a, b, c = (p[:, j] for j in range(4) if j != i)
        n = np.cross(b - a, c - a)
        n *= np.where(np.einsum("ij,ij->i", n, p[:, i] - a) > 0, -1.0, 1.0)[:, None]
        norm = np.linalg.norm(n, axis=1)
        normals.append(n / np.where(norm > 0, norm, 1.0)[:, None])
    smallest = np.full(len(tets), np.pi)
    for i in range(4):
        for j in range(i + 1, 4):
            cos = np.clip(np.einsum("ij,ij->i", normals[i], normals[j]), -1.0, 1.0)
            smallest = np.minimum(smallest, np.pi - np.arccos(cos))
    return np.degrees(smallest)


def longest_edge_on(points, tets, centre_xy, radius, tol):
    """The longest tetrahedron edge whose two ends lie on the vertical cylinder of the
    given axis and radius (0 when none)."""
    on = np.abs(np.hypot(points[:, 0] - centre_xy[0], points[:, 1] - centre_xy[1]) - radius) <= tol
    best = 0.0
    for i in range(4):
        for j in range(i + 1, 4):
            a, b = tets[:, i], tets[:, j]
            both = on[a] & on[b]
            if both.any():
                best = max(best, float(np.linalg.norm(points[a[both]] - points[b[both]], axis=1).max()))
    return best


@dataclass
class MeshFigures:
    tets: int
    min_dihedral: float
    slivers: int  # below 10 degrees
    volumes: dict  # region name -> volume of its tetrahedra
    chord: dict  # region name -> the chord error bound of its curved walls
    sheet_crossings: int  # mesh triangles in a sheet's plane that cross its outline

    @property
    def sliver_share(self):
        return self.slivers / max(self.tets, 1)


def measure(model, points, region_tets):
    """Figures of one mesh (points in metres). The chord bound of a curved wall is
    area × h² / (8 r), h the mesh's longest chord on it."""
    axes = model.wall_axes()
    all_tets = np.concatenate(list(region_tets.values()))
    angles = min_dihedral_deg(points, all_tets)
    scale = float(np.ptp(points, axis=0).max())
    volumes, chord = {}, {}
    for region in model.regions():
        t = region_tets[region.name]
        volumes[region.name] = float(tet_volumes(points, t).sum())
        bound = 0.0
        for wall in region.curved:
            h = longest_edge_on(points, all_tets, axes[wall.radius], wall.radius, 1e-9 * scale)
            bound += wall.area * h * h / (8.0 * wall.radius)
        chord[region.name] = bound
    crossings = sum(outline_crossings(points, all_tets, o, 1e-9 * scale) for o in model.sheet_outlines())
    return MeshFigures(len(all_tets), float(angles.min()) if len(angles) else 0.0,
                       int((angles < 10.0).sum()), volumes, chord, crossings)


def outline_crossings(points, tets, outline, tol):
    """The tetrahedron faces in the plane z of `outline` (z, x0, x1, y0, y1) with one
    corner strictly inside its rectangle and another strictly outside."""
    z, x0, x1, y0, y1 = outline
    on = np.abs(points[:, 2] - z) <= tol
    x, y = points[:, 0], points[:, 1]
    inside = (x > x0 + tol) & (x < x1 - tol) & (y > y0 + tol) & (y < y1 - tol)
    outside = (x < x0 - tol) | (x > x1 + tol) | (y < y0 - tol) | (y > y1 + tol)
    count = 0
    for skip in range(4):
        face = tets[:, [k for k in range(4) if k != skip]]
        flat = on[face].all(axis=1)
        count += int((flat & inside[face].any(axis=1) & outside[face].any(axis=1)).sum())
    return count


def mesh_ours(model, size, target=None):
    """Builds and meshes the model with our API; returns (figures, seconds, stats)."""
    import time
    import warnings
    built = model.build_ours(size)
    start = time.perf_counter()
    with warnings.catch_warnings():
        # A coarse model's round parts lose volume to their chords, and say so; the
        # comparison with gmsh's mesh of the same sizes stands all the same.
        warnings.filterwarnings("ignore", r"the mesh of region .* volume than drawn", RuntimeWarning)
        mesh, stats = built.geometry.mesh(target_elements=target)
    seconds = time.perf_counter() - start
    points, region_tets = ours_region_tets(built.geometry, mesh, [r.name for r in model.regions()])
    return measure(model, points, region_tets), seconds, stats


def mesh_ours_matched(model, size, target, within=0.10, tries=6, start=None):
    """Meshes the model with our API at sizes scaled from `size` (every size of a model
    follows its one size parameter) until the count is within `within` of `target`;
    returns (figures, seconds, stats, the size used). The last try is returned as it is.
    The first try is at `start`, or at size × size_match."""
    size = size * model.size_match if start is None else start
    for _ in range(tries):
        figures, seconds, stats = mesh_ours(model, size)
        ratio = figures.tets / target
        if abs(ratio - 1.0) <= within:
            break
        size *= ratio ** (1.0 / 3.0)
    return figures, seconds, stats, size


def mesh_gmsh(model, size, algorithm="delaunay", threads=1):
    """Builds and meshes the model with gmsh (Delaunay or HXT, with gmsh's default
    tetrahedral optimiser, Mesh.Optimize = 1); returns (figures, seconds of generate(3))."""
    import time
    import gmsh
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", threads)
        gmsh.model.add(model.name)
        regions = model.build_gmsh(size)
        gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 12)
        gmsh.option.setNumber("Mesh.Algorithm3D", {"delaunay": 1, "hxt": 10}[algorithm])
        gmsh.option.setNumber("Mesh.Optimize", 1)
        start = time.perf_counter()
        gmsh.model.mesh.generate(3)
        seconds = time.perf_counter() - start
        points, region_tets = gmsh_region_tets(regions)
    finally:
        gmsh.finalize()
    return measure(model, points * model.unit, region_tets), seconds


def set_gmsh_env():
    """On a shared machine gmsh's OpenMP threads must not spin at barriers."""
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
