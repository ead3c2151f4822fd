#pragma once
// Entry layer of the ordering core: the validated adjacency graph every ordering
// takes and the error type shared by all orderings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrix {

// Why an ordering failed. `Internal` carries a static message naming the broken check.
struct OrderingError {
  enum class Kind : std::uint8_t {
    InvalidStructure = 0,
    NotSymmetric = 1,
    WorkspaceOverflow = 2,
    Disconnected = 3,
    Internal = 4,
    Interrupted = 5,  // the caller asked the ordering to stop
  };
  Kind kind = Kind::InvalidStructure;
  const char* internal_message = "";

  static OrderingError internal(const char* message) { return {Kind::Internal, message}; }
  friend bool operator==(const OrderingError& a, const OrderingError& b);

  // The message shown to the user.
  std::string text() const;
};

// A borrowed adjacency graph: the neighbours of v are adjncy[xadj[v] .. xadj[v+1]-1].
// Only `create` makes one, so holding a GraphView certifies its structure: offsets
// consistent and non-decreasing, every neighbour below n, every row strictly
// ascending (no repeated neighbour). A row may contain the vertex itself; every
// ordering ignores such entries. Symmetry is not checked.
class GraphView {
 public:
  static std::optional<GraphView> create(std::size_t n, std::span<const std::int32_t> xadj,
                                         std::span<const std::int32_t> adjncy);

  std::size_t n() const { return n_; }
  std::span<const std::int32_t> xadj() const { return xadj_; }
  std::span<const std::int32_t> adjncy() const { return adjncy_; }
  // Neighbours of v in stored order (self-entry included when present).
  std::span<const std::int32_t> row(std::size_t v) const {
    return adjncy_.subspan(static_cast<std::size_t>(xadj_[v]),
                           static_cast<std::size_t>(xadj_[v + 1] - xadj_[v]));
  }

 private:
  GraphView(std::size_t n, std::span<const std::int32_t> xadj, std::span<const std::int32_t> adjncy)
      : n_(n), xadj_(xadj), adjncy_(adjncy) {}
  std::size_t n_;
  std::span<const std::int32_t> xadj_;
  std::span<const std::int32_t> adjncy_;
};

// True when every edge u-v is stored in both rows (self-entries aside). The
// quotient-graph orderings rely on it: a one-sided edge would make them write past
// a list's end.
bool is_structurally_symmetric(const GraphView& graph);

}  // namespace kestrix
