#pragma once
// Where the modal ports lay out their patterns on a port face: core's face frame
// (port_face) with its v oriented alike on every face of one direction.
#include <array>
#include <cstdint>
#include <span>

#include "core/core.hpp"

namespace quellon::fd {

// Where a modal port lays out its pattern: the face centre, the frame's u, the
// oriented v (see waveguide::oriented) and the outward normal.
struct ModeFrame {
  std::array<double, 3> origin{};
  std::array<double, 3> u{};
  std::array<double, 3> v{};
  std::array<double, 3> normal{};
};

namespace waveguide {

// The face measurements of core's port_face.
using port_face::dominant_axis;
using port_face::lumped_face_size;
using port_face::port_face_frame;

// v or -v, whichever has a positive dominant component. The frame's v flips with the
// normal, so opposite faces of a straight guide would carry opposite patterns; the
// modal ports lay their patterns out on the oriented axis instead, so a through line
// reads S21 = exp(-j beta L) whatever side a port sits on.
std::array<double, 3> oriented(const std::array<double, 3>& v);

// The pattern frame of a face frame.
ModeFrame mode_frame(const PortFaceFrame& f);

}  // namespace waveguide
}  // namespace quellon::fd
