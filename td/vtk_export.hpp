#pragma once
// States of a DG operator as a VTK XML unstructured-grid series: one ASCII .vtu file per
// frame, every tetrahedron with its own four corner points carrying its own E and H
// (the discontinuous field, not averaged), and a .pvd collection listing the frames
// with their times.
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "td/operator.hpp"

namespace quellon::td {

// Where a series goes: `path` with its last normal component taken as the series name.
struct VtkSeriesPath {
  std::string folder;  // the path before the name, with its trailing separator, or ""
  std::string name;    // the series name (invalid UTF-8 replaced by U+FFFD), may be ""
};
VtkSeriesPath vtk_series_path(const std::string& path);

// Writes the frames of `states` (a whole number of n_dof blocks) as the series at
// `path`, at `times` (one per frame; the frame index when absent) and returns the
// .pvd file's path. A value count or a time count that does not fit is a ValueError
// before anything is created; file-system failures are Os errors (frame files written
// before one stay on disk; the collection comes last).
Result<std::string> export_vtk(const DgOperator& op, std::span<const double> states, const std::string& path,
                               std::optional<std::span<const double>> times);

}  // namespace quellon::td
