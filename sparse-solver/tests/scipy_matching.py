"""Reference objective of minimum-weight perfect matchings, from SciPy.

Usage: scipy_matching.py IN OUT. IN holds matrices one after another, each as
"n nnz", then the n + 1 column offsets, the nnz rows and the nnz costs, on four
lines. OUT receives one line per matrix: the minimum total cost of a perfect
matching, or "none" when the matrix has none.
"""
import sys

import numpy as np
from scipy.sparse import csc_matrix
from scipy.sparse.csgraph import min_weight_full_bipartite_matching


def main(src, dst):
    with open(src) as f:
        lines = [line.split() for line in f if line.strip()]
    out = []
    for at in range(0, len(lines), 4):
        n, nnz = (int(x) for x in lines[at])
        offsets = np.array(lines[at + 1], dtype=np.int64)
        rows = np.array(lines[at + 2], dtype=np.int64) if nnz else np.zeros(0, np.int64)
        costs = np.array(lines[at + 3], dtype=np.float64) if nnz else np.zeros(0)
        # SciPy treats stored zeros as absent: shift every cost by one and take the
        # shift back out of the total (a perfect matching has exactly n entries).
        m = csc_matrix((costs + 1.0, rows, offsets), shape=(n, n))
        try:
            row_of, col_of = min_weight_full_bipartite_matching(m)
        except ValueError:
            out.append("none")
            continue
        total = float(np.asarray(m[row_of, col_of]).sum()) - n
        out.append(repr(total))
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
