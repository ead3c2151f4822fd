#pragma once
// The apex of an open face that has no usable Delaunay tetrahedron behind it: the
// candidate whose sphere through the face holds none of the others (the sphere order)
// among those the front accepts, taken first from the cavities at the face, then from
// the new points and the nearest region vertices, refined by every point inside the
// found apex's circumsphere. When no candidate fits, a new point in front of the face.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry-kernel/tet/volume/cdt_front.hpp"

namespace tessark::cdt {

// A triple or a point as a log record writes it: "[a, b, c]".
std::string bracketed(const Triple& t);
std::string bracketed(const Vec3& p);

// The first candidate from position `from` on that is visible from the face: not a
// corner of it, not in an axis plane with it, strictly on its positive side.
std::optional<std::size_t> first_visible(std::span<const std::uint32_t> candidates, std::size_t from,
                                         const Triple& face, std::span<const Vec3> points);

// Whether the candidate differs from q0, is visible and lies inside the circumsphere of
// (a, b, c, q0).
bool in_circumsphere(std::uint32_t candidate, std::uint32_t q0, const Triple& face, std::span<const Vec3> points);

// Sorts the visible candidates by the sphere order of the face, stably.
void sort_by_sphere(std::vector<std::uint32_t>& candidates, const Triple& face, std::span<const Vec3> points);

// The apex search for an open face with no usable Delaunay apex.
std::optional<std::uint32_t> search_apex(CdtFront& front, const Triple& face);

// The step for a face without apex: a new point in front of it, h/2, h/4, ... h 2^-24
// from its centroid (h its shortest edge), the first the front accepts; none when the
// face is flat, the call already made max(n / 16, 64) points, or no distance fits. The
// first such face of a call appends "no apex for open face [..] at [..]" to `records`.
std::optional<std::uint32_t> steiner_point(CdtFront& front, const Triple& face, std::vector<std::string>& records);

}  // namespace tessark::cdt
