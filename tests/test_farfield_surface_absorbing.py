"""A named far-field surface must not leave out an absorbing face of the region it
encloses: radiation leaves by that face without crossing the surface, so the surface's
pattern and radiated power would miss it. The refusal names those faces and why."""

import pytest

from quellon import Geometry, Simulation
from quellon.materials import Air

from test_aperture_pattern import A, B, GAP, GUIDE, INNER, faces_at


def flanged_guide(absorbing_inside):
    """A WR-90 guide below the conducting flange z = 0, the air box above it with
    absorbing walls and top, and an inner box around the aperture whose walls, with its
    floor on the flange, are the far-field surface. `absorbing_inside` adds an absorbing
    face inside that surface: "void" the walls of a small void cube in the inner box,
    "floor" the inner box's floor on the flange, left out of the surface."""
    g = Geometry(maxh=5e-3)
    box = g.add_box((A + 2 * GAP, B + 2 * GAP, GAP), (-A / 2 - GAP, -B / 2 - GAP, 0.0))
    guide = g.add_box((A, B, GUIDE), (-A / 2, -B / 2, -GUIDE))
    inner = g.add_box((A + INNER, B + INNER, INNER / 2), (-(A + INNER) / 2, -(B + INNER) / 2, 0.0))
    g.set_material([box, guide, inner], Air())
    g.add_rect_port(faces_at(g, guide, 2, -GUIDE), width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    floor = faces_at(g, box, 2, 0.0, outer=True)
    g.add_abc([k for k in g.faces_of(box) if k[3] == -2 and k not in floor])
    walls = [k for k in g.faces_of(inner) if k[0] == inner and k[3] == box]
    inner_floor = faces_at(g, inner, 2, 0.0, outer=True)
    if absorbing_inside == "void":
        cube = g.add_box((3e-3,) * 3, ((A + INNER) / 2 - 6e-3, -1.5e-3, 5e-3), maxh=1.5e-3)
        g.make_void([cube])
        g.add_abc(g.faces_of(cube))
        g.add_far_field(walls + inner_floor)
    else:
        g.add_abc(inner_floor)
        g.add_far_field(walls)
    mesh, _ = g.mesh()
    return Simulation(mesh, g.model(), [10e9])


@pytest.mark.parametrize("absorbing_inside", ["void", "floor"])
def test_a_surface_that_leaves_absorbing_faces_of_its_region_out_is_refused(absorbing_inside):
    # Without this refusal both surfaces were taken as they were, closed by the flange.
    with pytest.raises(ValueError, match=r"^the far-field surface on tag \d+ \(Geometry\.add_far_field\) is not one "
                                         r"closed surface around port 1: \d+ absorbing faces \(ABC on tag \d+\) bound "
                                         r"the region it encloses but are no part of it, the first near \(.*\) m, so "
                                         r"radiation leaves by them\. Name the faces of one closed surface"):
        flanged_guide(absorbing_inside)
