"""Rotation matrices of SciPy for the transform tests: in.json holds a list of rotation
vectors (angle times unit axis); out.json gets one 3x3 matrix per vector, row by row."""
import json
import sys

from scipy.spatial.transform import Rotation

with open(sys.argv[1]) as f:
    rotvecs = json.load(f)
matrices = [Rotation.from_rotvec(v).as_matrix().reshape(9).tolist() for v in rotvecs]
with open(sys.argv[2], "w") as f:
    json.dump(matrices, f)
