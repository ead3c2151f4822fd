"""The seed STEP cylinder with its lower circle made a closed cubic B-spline of n control
points: on the circle ("smooth"), at random radii ("spiky": a bound of 2n samples with
spikes across the whole cap), or with x and y at separate random radii ("tangled": a
bound that also crosses itself all over the cap). And the seed cone with its seam made an
open cubic B-spline whose control points stray off the cone."""
import math
import random
from pathlib import Path

SEEDS = Path(__file__).resolve().parent / "fuzz_seeds" / "step"
SEED = SEEDS / "cylinder.step"
CONE_SEAM = "#59 = LINE('',#60,#61);"


def bspline_cylinder(n, shape="tangled"):
    rng = random.Random(3)
    points = []
    for k in range(1, n - 1):
        a = 2 * math.pi * k / (n - 1)
        rx = 0.5 if shape == "smooth" else 0.5 * rng.random()
        ry = rx if shape != "tangled" else 0.5 * rng.random()
        points.append(f"#{1000 + k} = CARTESIAN_POINT('',({rx * math.cos(a):.6f},{ry * math.sin(a):.6f},0.));")
    points.insert(0, "#1000 = CARTESIAN_POINT('',(0.5,0.,0.));")
    refs = ",".join(f"#{1000 + k}" for k in range(n - 1)) + ",#1000"
    multiplicities = ",".join(["4"] + ["1"] * (n - 4) + ["4"])
    knots = ",".join(f"{k}." for k in range(n - 2))
    curve = (f"#80 = B_SPLINE_CURVE_WITH_KNOTS('',3,({refs}),.UNSPECIFIED.,.T.,.F.,({multiplicities}),({knots}),"
             ".UNSPECIFIED.);")
    text = SEED.read_text()
    text = text.replace("#57 = CARTESIAN_POINT('',(0.5,-1.224646799147E-16,0.));", "#57 = CARTESIAN_POINT('',(0.5,0.,0.));")
    return text.replace("#80 = CIRCLE('',#81,0.5);", curve + "\n" + "\n".join(points))


def jittered_cone_seam(n, jitter):
    """What replaces CONE_SEAM in the seed cone to make its seam (a line from its lower rim
    at (0.6, 0, 0) to its upper rim at (0.3, 0, 1)) a cubic B-spline of n control points
    along that line, each inner one moved up to `jitter` along every axis."""
    rng = random.Random(5)
    a, b = (0.6, 0.0, 0.0), (0.3, 0.0, 1.0)
    points = []
    for k in range(n):
        s = k / (n - 1)
        p = [a[i] + s * (b[i] - a[i]) for i in range(3)]
        if 0 < k < n - 1:
            p = [x + jitter * (2 * rng.random() - 1) for x in p]
        points.append(f"#{2000 + k} = CARTESIAN_POINT('',({p[0]:.6f},{p[1]:.6f},{p[2]:.6f}));")
    refs = ",".join(f"#{2000 + k}" for k in range(n))
    multiplicities = ",".join(["4"] + ["1"] * (n - 4) + ["4"])
    knots = ",".join(f"{k}." for k in range(n - 2))
    curve = (f"#59 = B_SPLINE_CURVE_WITH_KNOTS('',3,({refs}),.UNSPECIFIED.,.F.,.F.,({multiplicities}),({knots}),"
             ".UNSPECIFIED.);")
    return curve + "\n" + "\n".join(points)
