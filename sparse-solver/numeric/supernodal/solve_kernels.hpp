#pragma once
// The per-supernode arithmetic of the triangular sweeps: a forward step (unit lower
// diagonal block, then the update of the rows below) and a backward step (the final
// rows below, then the transposed diagonal block), for one or nrhs right-hand sides
// held row-major (entry (row, j) at row * nrhs + j). Large supernodes at the top of the
// tree use blocked kernels that can spread over the pool. Nothing is conjugated.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sparse-solver/numeric/supernodal/solve_layout.hpp"

namespace kestrix::supernodal {

// Scratch of one sweep worker.
template <class T>
struct NodeWorkspace {
  std::vector<T> update, gather, local, partial_sums, column_sums, private_buffer;
};

// Where supernode s lives in the layout.
struct NodeGeometry {
  std::uint32_t first, ncols;
  std::uint64_t rstart, offrows, ld;
};

template <class T>
NodeGeometry node_geometry(const SolveLayout<T>& layout, std::uint32_t s);

// sum_i segment[i] * vector[i], unconjugated.
template <class T>
T dot(const T* segment, const T* vector, std::size_t len);

// Plain forward step of a subtree supernode: updates leaving the subtree go to `buffer`.
template <class T>
void forward_node_block(const SolveLayout<T>& layout, std::uint32_t s, std::size_t nrhs, T* x, T* buffer,
                        NodeWorkspace<T>& ws);
template <class T>
void forward_node(const SolveLayout<T>& layout, std::uint32_t s, T* x, T* buffer, NodeWorkspace<T>& ws) {
  forward_node_block(layout, s, 1, x, buffer, ws);
}

// Plain backward step: the rows below are final when it runs.
template <class T>
void backward_node_block(const SolveLayout<T>& layout, std::uint32_t s, std::size_t nrhs, T* x, NodeWorkspace<T>& ws);
template <class T>
void backward_node(const SolveLayout<T>& layout, std::uint32_t s, T* x, NodeWorkspace<T>& ws) {
  backward_node_block(layout, s, 1, x, ws);
}

// Steps of a top supernode: plain below `big_node_entries` panel entries, blocked from it
// on (spreading over the current pool when `inner_parallel`). `slice` is the supernode's
// part of the level buffer.
template <class T>
void forward_top_node(const SolveLayout<T>& layout, std::uint32_t s, std::size_t nrhs, bool inner_parallel, T* slice,
                      NodeWorkspace<T>& ws, T* x);
template <class T>
void backward_top_node(const SolveLayout<T>& layout, std::uint32_t s, std::size_t nrhs, bool inner_parallel,
                       NodeWorkspace<T>& ws, T* x);

// The blocked kernels themselves (tests compare them with the plain ones).
template <class T>
void forward_blocked(const SolveLayout<T>& layout, std::uint32_t s, std::size_t nrhs, bool inner_parallel, T* slice,
                     NodeWorkspace<T>& ws, T* x);
template <class T>
void backward_blocked(const SolveLayout<T>& layout, std::uint32_t s, std::size_t nrhs, bool inner_parallel,
                      NodeWorkspace<T>& ws, T* x);

}  // namespace kestrix::supernodal
