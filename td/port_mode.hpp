#pragma once
// Ports of the time-domain operator: the record a builder hands over (the port's
// mesh triangles and its mode) and the mode's field at a point, which the operator
// build samples once at every port face node.
#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "common/index.hpp"

namespace quellon::td {

using Vec3 = std::array<double, 3>;

// A port face without a mode: it absorbs (upwind flux against a zero exterior).
struct Absorbing {};

// The mode of a port. Every modal kind adds one alternative here and one arm to
// mode_field.
using PortMode = std::variant<Absorbing>;

// The mode's transverse electric field e and its companion h at one point.
struct ModeField {
  Vec3 e{};
  Vec3 h{};
};

// A port as a builder hands it to the operator; its position in the list is its index.
struct PortRecord {
  std::vector<Index> triangles;
  PortMode mode;
};

// True when the mode carries a field (every kind but Absorbing).
bool has_mode_field(const PortMode& mode);

// The mode's (e, h) at the physical point x; none for an absorbing port.
std::optional<ModeField> mode_field(const PortMode& mode, const Vec3& x);

}  // namespace quellon::td
