#pragma once
// Physical and numerical constants of the field solvers, as the literals every
// formula uses (results are compared bit for bit across components).
namespace quellon::constants {

inline constexpr double C0 = 299792458.0;              // m/s
inline constexpr double MU0 = 1.2566370612665135e-6;   // H/m
inline constexpr double EPS0 = 8.854187818814e-12;     // F/m
inline constexpr double ETA0 = 376.73031366857;        // ohm
inline constexpr double TWO_ETA0 = 753.46062733714;    // ohm
inline constexpr double PI = 3.141592653589793;
inline constexpr double TWO_PI = 6.283185307179586;
inline constexpr double DEG = 0.017453292519943295;    // one degree in radians

}  // namespace quellon::constants
