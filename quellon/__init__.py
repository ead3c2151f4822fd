"""Frequency- and time-domain electromagnetic FEM solver.

Workflow: geometry -> mesh -> simulation -> results.

1. Geometry. `Geometry` records a scene: solids (`add_box`, `add_cylinder`, ...), sheets
   (`add_plate`, `add_polygon`, ...), booleans, STEP and STL imports, or a loaded Gmsh
   mesh (`load_msh`); `rfic_build` makes one from a GDSII layout and a process `Stack`.
   Materials fill its solids (`set_material` with `quellon.materials.Air` or
   `Dielectric`); physics sits on its faces: ports (`add_rect_port`, `add_coax_port`,
   `add_lumped_port`, `add_wave_port`, ...) and boundaries (`add_pec`, `add_abc`,
   `add_pml`, ...).
2. Mesh. `mesh, stats = g.mesh()` makes the tetrahedral solver mesh (`FemMesh`, with its
   `MeshStats`), and `g.model()` the `Model` of the materials and physics on its tags.
3. Simulation. `Simulation(mesh, model, frequencies)` sets up the frequency-domain
   problem and `run_sweep()` solves it (`run_eigenmode()` finds resonances);
   `TdSession.from_model(mesh, model, order)` is the time-domain solver.
4. Results. A `SweepResult` holds the S-parameters (`sparams`, `to_touchstone`);
   `Simulation.field_at_nodes` gives fields, `Simulation.compute_farfield` a
   `RadiationPattern`; a time-domain run gives NumPy frames and port signals.

Units: SI throughout. Lengths in metres, frequencies in Hz, times in seconds, powers in
W, impedances in ohms, conductivities in S/m, fields in V/m and A/m, angles in radians
unless an argument's name ends in `_deg`. The few exceptions say so: stack and FEM JSON
documents (and the `_um` arguments of `rfic_from_fem_json`) are in micrometres, and a
`TdSession` counts time in its mesh's length unit over its speed of light `c` (seconds
for a mesh in metres with the default c = 299792458 of `TdSession.from_model`).

Where to look next: help() on `Geometry`, `Simulation`, `SweepResult`, `TdSession` and
`rfic_build`; the README's sections on modelling in Python and the time domain; and the
examples, patch_antenna.py (a patch antenna built in Python), wr90.py (a Gmsh mesh file
to S-parameters) and the others beside them. They are in the source tree's examples/
folder and, once `pip install` has installed the package, in its own examples folder,
os.path.join(os.path.dirname(quellon.__file__), "examples"); run one with
`python PATH/wr90.py OUT_DIR` (`--help` lists its options).
"""

from . import _native
from .via_port import ViaPort

# The module's names; the package adds ViaPort beside them.
__all__ = list(getattr(_native, "__all__", []))
globals().update({name: getattr(_native, name) for name in __all__})

VIA_LATERAL_FACTOR = _native.VIA_LATERAL_FACTOR
"""Lateral conductivity of an `rfic_build` conductor of model "volume" relative to its
vertical one (0.1): a via layer drawn as one block over an array of vias conducts up
through the vias at the layer's conductivity and sideways, through what joins them, at
this share of it. "volume" is the default of via layers; on a metal, whose current runs
sideways, it reads ten times a line's resistance (`rfic_build` warns of it), and
"volume_iso" is the model that conducts alike in every direction."""


def _version():
    """The version of pyproject.toml, read from the source tree the package lies in,
    else from the installed package's metadata (which the build took from it)."""
    import tomllib
    from importlib import metadata
    from pathlib import Path

    pyproject = Path(__file__).resolve().parent.parent / "pyproject.toml"
    if pyproject.is_file():
        project = tomllib.loads(pyproject.read_text(encoding="utf-8")).get("project", {})
        if project.get("name") == "quellon" and "version" in project:
            return project["version"]
    return metadata.version("quellon")


__version__ = _version()
