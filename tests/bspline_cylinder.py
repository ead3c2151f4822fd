"""The seed STEP cylinder with its lower circle made a closed cubic B-spline of n control
points: on the circle ("smooth"), at random radii ("spiky": a bound of 2n samples with
spikes across the whole cap), or with x and y at separate random radii ("tangled": a
bound that also crosses itself all over the cap)."""
import math
import random
from pathlib import Path

SEED = Path(__file__).resolve().parent / "fuzz_seeds" / "step" / "cylinder.step"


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
