/*
 * Pins the exact text that to_text gives for a whole model and for single face records. The form
 * names each record and field, keeps declaration order, writes an absent optional as None and a
 * present one as Some(...), and puts pairs in round and arrays in square brackets. Records are
 * mostly filled by position, so the expected strings also fix which value belongs to which field.
 * The last case covers how reals are written, including where plain digits give way to an
 * exponent.
 */
#include "core/model_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace quellon;

TEST(ModelText, EmptyModel) {
  EXPECT_EQ(to_text(Model{}),
            "Model { materials: [], faces: [], pec_tags: [], pml: [], far_field_tag: None, "
            "periodic: [] }");
}

TEST(ModelText, WorkedExample) {
  // Only some fields are set, so the expected text also fixes the defaults: conductivity 0.0 and
  // None for the diagonals and the Drude term.
  Model m;
  MaterialSpec mat;
  mat.volume_tag = 1;
  mat.er = 4.4;
  mat.ur = 1.0;
  mat.tand = 0.02;
  mat.debye = Debye{2.0, 4.0, 1e-11};
  m.materials.push_back(mat);
  // The face prints under the name of its variant alone, with no FaceSpec around it.
  m.faces.push_back({FaceSpec::Lumped{3, 50.0, 0.001, std::nullopt, {0.0, 0.0, 1.0}, 0.001, 0.001, 1.0}});
  m.faces.push_back({FaceSpec::Abc{4}});
  m.pec_tags = {2};
  m.periodic = {{5, 6}};
  const std::string want =
      "Model { materials: [MaterialSpec { volume_tag: 1, er: 4.4, ur: 1.0, tand: 0.02, "
      "conductivity: 0.0, cond_diag: None, er_diag: None, ur_diag: None, debye: Some(Debye { "
      "er_inf: 2.0, er_static: 4.0, tau_s: 1e-11 }), drude: None }], "
      "faces: [Lumped { tag: 3, z0: 50.0, l: 0.001, c: None, direction: [0.0, 0.0, 1.0], width: "
      "0.001, height: 0.001, power: 1.0 }, Abc { tag: 4 }], "
      "pec_tags: [2], pml: [], far_field_tag: None, periodic: [(5, 6)] }";
  EXPECT_EQ(to_text(m), want);

  // Printing reads only: a second call gives the same text.
  EXPECT_EQ(to_text(m), want);
}

// Every variant with its fields in declaration order.
TEST(ModelText, FaceSpecVariants) {
  // The mode numbers are integers and print without a decimal point, while a whole real such as
  // 1.0 keeps its .0.
  FaceSpec::Rectangular rect{1, 0.02, 0.01, {1, 0}, 1.0, 1.0};
  FaceSpec::Floquet floquet{2, 30.0, -45.5, 3, 0.5};
  FaceSpec::UserDefined user{3, {1.0, 0.0, -1.0}, 2.0};
  // An origin of all zeros is still present and must print as Some([0.0, 0.0, 0.0]), unlike the
  // missing z_axis, which prints as None.
  FaceSpec::Coax coax{4, 0.0005, 0.00115, Triple{0.0, 0.0, 0.0}, std::nullopt, 2.1, 1.0};
  FaceSpec::Lumped lumped{5, 50.0, 0.002, 1e-12, {1.0, 0.0, 0.0}, 0.001, 0.0005, 1.0};
  FaceSpec::LumpedElement element{8, 10.0, 0.0, std::nullopt, 0.001, 0.002, {0.0, 1.0, 0.0}};
  // The polarisation is left out here and in wave_auto and must then print as None; wave_tm sets
  // it. The three records also cover the kinds Te, Vector and Tm, and f0 both present and absent.
  FaceSpec::WaveNumerical wave{9, 1e10, 2, WaveModeKind::Te, {3, -4}, 1.0};
  FaceSpec::WaveNumerical wave_auto{9, std::nullopt, 0, WaveModeKind::Vector, {}, 1.0};
  FaceSpec::WaveNumerical wave_tm{9, std::nullopt, 1, WaveModeKind::Tm, {}, 1.0, Triple{0.0, 1.0, 0.0}};
  // The two flags are opposite here and swapped in sibc_bare, so exchanging two_sided and sheet in
  // the output would fail. The reals cover both forms: 5.8e7 prints as 58000000.0, but 3.5e-5
  // keeps its exponent.
  FaceSpec::SurfaceImpedance sibc{10, 5.8e7, 1.0, 1.0, 3.5e-5, false, true,
                                  std::array<double, 2>{50.0, -3.0}};
  FaceSpec::SurfaceImpedance sibc_bare{11, 1e3, 2.0, 4.0, std::nullopt, true, false, std::nullopt};
  const struct {
    FaceSpec face;
    const char* want;
  } cases[] = {
      {{rect},
       "Rectangular { tag: 1, width: 0.02, height: 0.01, mode: [1, 0], er: 1.0, power: 1.0 }"},
      {{floquet},
       "Floquet { tag: 2, scan_theta_deg: 30.0, scan_phi_deg: -45.5, mode_nr: 3, power: 0.5 }"},
      {{user}, "UserDefined { tag: 3, e_field: [1.0, 0.0, -1.0], power: 2.0 }"},
      {{coax},
       "Coax { tag: 4, ri: 0.0005, ro: 0.00115, origin: Some([0.0, 0.0, 0.0]), z_axis: None, "
       "er: 2.1, power: 1.0 }"},
      {{lumped},
       "Lumped { tag: 5, z0: 50.0, l: 0.002, c: Some(1e-12), direction: [1.0, 0.0, 0.0], "
       "width: 0.001, height: 0.0005, power: 1.0 }"},
      {{FaceSpec::Abc{6}}, "Abc { tag: 6 }"},
      {{FaceSpec::Pmc{-7}}, "Pmc { tag: -7 }"},
      {{element},
       "LumpedElement { tag: 8, r: 10.0, l: 0.0, c: None, width: 0.001, height: 0.002, "
       "direction: [0.0, 1.0, 0.0] }"},
      {{wave},
       "WaveNumerical { tag: 9, f0: Some(10000000000.0), mode_index: 2, kind: Te, "
       "pec_tags: [3, -4], power: 1.0, polarisation: None }"},
      {{wave_auto},
       "WaveNumerical { tag: 9, f0: None, mode_index: 0, kind: Vector, pec_tags: [], power: 1.0, "
       "polarisation: None }"},
      {{wave_tm},
       "WaveNumerical { tag: 9, f0: None, mode_index: 1, kind: Tm, pec_tags: [], power: 1.0, "
       "polarisation: Some([0.0, 1.0, 0.0]) }"},
      {{sibc},
       "SurfaceImpedance { tag: 10, conductivity: 58000000.0, mur: 1.0, er: 1.0, "
       "thickness: Some(3.5e-5), two_sided: false, sheet: true, zs: Some([50.0, -3.0]) }"},
      {{sibc_bare},
       "SurfaceImpedance { tag: 11, conductivity: 1000.0, mur: 2.0, er: 4.0, thickness: None, "
       "two_sided: true, sheet: false, zs: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.face), c.want);
}

TEST(ModelText, DiagonalsDrudePmlAndFarField) {
  Model m;
  // The three diagonals hold different values so that a mix-up between cond_diag, er_diag and
  // ur_diag shows. Drude is set and Debye is not, the reverse of the worked example.
  MaterialSpec mat{2, 1.0, 1.0, 0.0, 1e-4, Triple{1.0, 2.0, 3.0}, Triple{2.0, 3.0, 4.0},
                   Triple{1.0, 1.0, 0.5}, std::nullopt, Drude{1.0, 2e15, 1e13}};
  m.materials.push_back(mat);
  // Position decides the meaning: after the direction come inner_face -0.25, thickness 0.05,
  // er_base, ur_base, exponent 2.0 and delta_max 8.5.
  m.pml.push_back(PmlSpec{7, {0.0, 0.0, -1.0}, -0.25, 0.05, 1.0, 1.0, 2.0, 8.5});
  m.far_field_tag = 12;
  m.periodic = {{5, 6}, {7, 8}};
  EXPECT_EQ(to_text(m),
            "Model { materials: [MaterialSpec { volume_tag: 2, er: 1.0, ur: 1.0, tand: 0.0, "
            "conductivity: 0.0001, cond_diag: Some([1.0, 2.0, 3.0]), er_diag: Some([2.0, 3.0, "
            "4.0]), ur_diag: Some([1.0, 1.0, 0.5]), debye: None, drude: Some(Drude { er_inf: 1.0, "
            "plasma_freq_hz: 2000000000000000.0, damping_freq_hz: 10000000000000.0 }) }], "
            "faces: [], pec_tags: [], pml: [PmlSpec { volume_tag: 7, direction: [0.0, 0.0, "
            "-1.0], inner_face: -0.25, thickness: 0.05, er_base: 1.0, ur_base: 1.0, exponent: "
            "2.0, delta_max: 8.5 }], far_field_tag: Some(12), periodic: [(5, 6), (7, 8)] }");
}

// Reals inside a record use the record form, at its switching points too.
TEST(ModelText, RealsAtTheSwitchingPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Plain digits are used for magnitudes from 1e-4 up to, but not including, 1e16. The neighbours
  // of both limits are listed: the double just below 1e-4 takes an exponent, and 9999999999999998,
  // the last double before 1e16, does not. The sign plays no part in the choice, and negative zero
  // keeps its sign. NaN and the infinities get no .0.
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {1e-4, "0.0001"},
      {std::nextafter(1e-4, 0.0), "9.999999999999999e-5"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {-2.5e-5, "-2.5e-5"},
      {2.5e20, "2.5e20"},
      {nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    // The value goes into an array element and a plain field at once, so both places must use the
    // same form.
    FaceSpec::UserDefined f{1, {c.x, 0.0, 0.0}, c.x};
    // The first piece must be a std::string, since two character pointers cannot be joined with +.
    EXPECT_EQ(to_text(FaceSpec{f}), std::string("UserDefined { tag: 1, e_field: [") + c.want +
                                        ", 0.0, 0.0], power: " + c.want + " }");
  }
}
