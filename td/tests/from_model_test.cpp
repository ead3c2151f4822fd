#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/tests/support/eigen_sparse_factor.hpp"
#include "td/td.hpp"
#include "td/tests/fixtures.hpp"
#include "td/tests/model_fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::internal_message;
using quellon::td::testing::rectangular;
using quellon::td::testing::tagged_box;
using quellon::td::testing::vacuum_spec;
namespace box = quellon::td::testing;

namespace {

constexpr double C0 = 299792458.0;
constexpr double ETA0 = 376.73031366857;

// A face record of kind T on `tag`, every other field zero.
template <class T>
FaceSpec on(Tag tag) {
  T spec{};
  spec.tag = tag;
  return FaceSpec{spec};
}

std::string message_of(const Result<ModelTranslation>& r) { return r.ok() ? "ok" : r.error().message; }

Result<ModelTranslation> translate(const TetMesh& mesh, const Model& model, const SparseFactorMaker& solver = {}) {
  return translate_model(mesh, model, "upwind", C0, solver);
}

// The stderr lines a translation writes, with its result.
std::string warnings_of(const TetMesh& mesh, const Model& model, Result<ModelTranslation>* out = nullptr) {
  ::testing::internal::CaptureStderr();
  auto r = translate(mesh, model);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (out) *out = std::move(r);
  return err;
}

// The stderr line of a face whose condition the time domain drops.
std::string fdo_line(int tag, const std::string& kind) {
  return "  TD: face tag " + std::to_string(tag) + " (" + kind +
         ") carries a frequency-domain-only condition: it acts as a perfect electric conductor on the boundary and "
         "as nothing inside the mesh\n";
}

}  // namespace

TEST(FromModel, VacuumModelAndFlux) {
  const TetMesh mesh = tagged_box({1, 1, 2}, {1.0, 1.0, 2.0});
  PyTdSession s = session_from_model(mesh, Model{}, 2, "upwind", C0).value();
  EXPECT_EQ(s.c, C0);
  EXPECT_TRUE(s.port_tags.empty());
  EXPECT_TRUE(s.op.ports.empty());
  EXPECT_EQ(s.op.flux_alpha, 1.0);
  for (Index e = 0; e < s.op.n_elem; ++e) {
    EXPECT_EQ(s.op.inv_eps[e], (Vec3{1, 1, 1}));
    EXPECT_EQ(s.op.sigma_eps[e], (Vec3{0, 0, 0}));
  }
  // Every boundary face is a perfect conductor.
  std::size_t boundary = 0, outer = 0;
  for (const ElementFace& f : s.op.faces) {
    EXPECT_EQ(f.face_port, NONE);
    boundary += f.face_neighbor == NONE;
  }
  for (const auto& pair : mesh.tri_tets) outer += pair[1] == NONE;
  EXPECT_EQ(boundary, outer);
  EXPECT_EQ(session_from_model(mesh, Model{}, 1, "central", C0)->op.flux_alpha, 0.0);

  const auto upper = session_from_model(mesh, Model{}, 1, "Upwind", C0);
  EXPECT_EQ(upper.error().kind, ErrorKind::Value);
  EXPECT_EQ(upper.error().message, "flux must be one of ['central', 'upwind'], got Upwind");
  EXPECT_EQ(session_from_model(mesh, Model{}, 11, "upwind", C0).error().kind, ErrorKind::Value);
  for (double c : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto r = session_from_model(mesh, Model{}, 1, "upwind", c);
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message.substr(0, 33), "c must be positive and finite, go");
  }
  const auto order0 = session_from_model(mesh, Model{}, 0, "upwind", C0);
  EXPECT_EQ(order0.error().kind, ErrorKind::Value);
  EXPECT_EQ(order0.error().message, "order must be at least 1 (the DG polynomial degree), got 0");
}

TEST(FromModel, MaterialRows) {
  const TetMesh mesh = tagged_box({1, 1, 2}, {1.0, 1.0, 2.0}, 1.0);
  const std::size_t lower = mesh.volume_tags.at(1).size(), upper = mesh.volume_tags.at(2).size();
  ASSERT_EQ(lower + upper, mesh.tets.size());

  Model model;
  MaterialSpec a = vacuum_spec(1);
  a.er = 2.0, a.ur = 3.0, a.conductivity = 0.5;
  a.cond_diag = Triple{9, 9, 9};  // not read
  MaterialSpec b = vacuum_spec(2);
  b.er_diag = Triple{4, 5, 6};
  b.ur_diag = Triple{1.5, 2.5, 3.5};
  b.debye = Debye{2.5, 7.0, 1e-9};  // er_inf replaces the diagonal
  MaterialSpec drude = vacuum_spec(77);  // a tag without tetrahedra still warns
  drude.drude = Drude{1.0, 1e9, 1e8};
  model.materials = {a, b, drude};

  Result<ModelTranslation> r = fail(Error::runtime(""));
  EXPECT_EQ(warnings_of(mesh, model, &r),
            "  TD: Drude dispersion on volume tag 77 is not modelled (only Debye has an ADE)\n");
  ASSERT_TRUE(r.ok());
  const auto& rows = r->input.materials;
  ASSERT_EQ(rows.size(), mesh.tets.size());
  for (const Index t : mesh.volume_tags.at(1)) {
    EXPECT_EQ(rows[t].eps, (Vec3{2, 2, 2}));
    EXPECT_EQ(rows[t].mu, (Vec3{3, 3, 3}));
    // S/m into operator units: sigma eta0 L, L = 1 m for c = c0.
    EXPECT_EQ(rows[t].sigma_e, 0.5 * ETA0);
    EXPECT_EQ(rows[t].sigma_m, 0.0);
  }
  for (const Index t : mesh.volume_tags.at(2)) {
    EXPECT_EQ(rows[t].eps, (Vec3{2.5, 2.5, 2.5}));
    EXPECT_EQ(rows[t].mu, (Vec3{1.5, 2.5, 3.5}));
  }
  ASSERT_EQ(r->input.debye.size(), upper);
  for (std::size_t k = 0; k < upper; ++k) {
    const DebyeRow& d = r->input.debye[k];
    EXPECT_EQ(d.element, mesh.volume_tags.at(2)[k]);
    EXPECT_EQ(d.eps_inf, 2.5);
    EXPECT_EQ(d.eps_static, 7.0);
    EXPECT_EQ(d.tau, C0 * 1e-9);
  }

  // A millimetre mesh (c in mm/s): the conductivity is a thousand times smaller in
  // operator units, the Debye time a thousand times longer.
  const auto mm = translate_model(mesh, model, "upwind", C0 * 1000.0, {});
  EXPECT_DOUBLE_EQ(mm->input.materials[mesh.volume_tags.at(1)[0]].sigma_e, 0.5 * ETA0 / 1000.0);
  EXPECT_EQ(mm->input.debye[0].tau, C0 * 1000.0 * 1e-9);

  // A later record on the same tag overwrites the rows; two Debye records on one
  // tetrahedron stop the build.
  MaterialSpec again = vacuum_spec(1);
  again.er = 11.0;
  model.materials = {a, again};
  EXPECT_EQ(translate(mesh, model)->input.materials[mesh.volume_tags.at(1)[0]].eps, (Vec3{11, 11, 11}));
  model.materials = {b, b};
  EXPECT_EQ(internal_message([&] { (void)session_from_model(mesh, model, 1, "upwind", C0); }),
            fmt::format("element {} listed twice as dispersive", mesh.volume_tags.at(2)[0]));
}

TEST(FromModel, DebyeParametersThatWouldPoisonTheState) {
  const TetMesh mesh = tagged_box({1, 1, 1}, {1.0, 1.0, 1.0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double er_inf, tau_s;
    const char* text;
  } cases[] = {
      {2.0, 0.0, "tau_s=0, er_inf=2"},
      {2.0, -1e-9, "tau_s=-0.000000001, er_inf=2"},
      {0.0, 1e-9, "tau_s=0.000000001, er_inf=0"},
      {-1.0, 1e-9, "tau_s=0.000000001, er_inf=-1"},
      {2.0, nan, "tau_s=NaN, er_inf=2"},
  };
  for (const auto& c : cases) {
    Model model;
    MaterialSpec m = vacuum_spec(1);
    m.debye = Debye{c.er_inf, 4.0, c.tau_s};
    model.materials = {m};
    const auto r = translate(mesh, model);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message,
              std::string("Debye dispersion on volume tag 1 needs tau_s > 0 and er_inf > 0, got ") + c.text);
  }
}

TEST(FromModel, GradedAbsorber) {
  // 2 x 2 x 4 cells of 0.25; the layer is the upper half (z > 0.5), growing along +z.
  const TetMesh mesh = tagged_box({2, 2, 4}, {0.5, 0.5, 1.0}, 0.5);
  const auto centroid_z = [&](Index t) {
    double s = 0.0;
    for (const Index v : mesh.tets[t]) s += mesh.nodes[v][2];
    return s * 0.25;
  };
  MaterialSpec lower = vacuum_spec(1), layer = vacuum_spec(2);
  layer.er = 5.0, layer.ur = 5.0, layer.conductivity = 1.0 / ETA0;
  lower.conductivity = 1.0 / ETA0;
  Model model;
  model.materials = {lower, layer};
  // The inner plane through the centroid of one layer tetrahedron: that one keeps its own
  // conductivity (depth 0); one tetrahedron deeper than the thickness gets sigma_max.
  const auto& tets = mesh.volume_tags.at(2);
  const Index on_plane = tets.front();
  const double inner = centroid_z(on_plane);
  Index deepest = on_plane;
  for (const Index t : tets)
    if (centroid_z(t) > centroid_z(deepest)) deepest = t;
  const double thickness = (centroid_z(deepest) - inner) / 2.0;
  PmlSpec pml;
  pml.volume_tag = 2;
  pml.direction = {0.0, 0.1, 1.0};
  pml.inner_face = inner;
  pml.thickness = thickness;
  pml.er_base = 2.0, pml.ur_base = 3.0, pml.exponent = 3.0, pml.delta_max = 1.5;
  model.pml = {pml};
  // The frequency-domain stretch's attenuation where the layer is one wavelength thick.
  const double sigma_max = 6.283185307179586 * 1.5 / (thickness * std::sqrt(6.0));
  auto r = translate(mesh, model);
  const auto& rows = r->input.materials;
  EXPECT_EQ(rows[on_plane].eps, (Vec3{2.0, 2.0, 2.0}));  // the base medium, as in the frequency domain
  EXPECT_EQ(rows[on_plane].mu, (Vec3{3.0, 3.0, 3.0}));
  EXPECT_EQ(rows[on_plane].sigma_e, 1.0);
  EXPECT_EQ(rows[on_plane].sigma_m, 0.0);
  EXPECT_DOUBLE_EQ(rows[deepest].sigma_e, 1.0 + sigma_max * 2.0);  // added to the medium's own
  EXPECT_DOUBLE_EQ(rows[deepest].sigma_m, sigma_max * 3.0);
  bool partial = false;
  for (const Index t : tets) {
    const double depth = centroid_z(t) - inner;
    if (depth <= 0.0) {
      EXPECT_EQ(rows[t].sigma_e, 1.0);
      continue;
    }
    const double xi = std::min(depth / thickness, 1.0);
    EXPECT_DOUBLE_EQ(rows[t].sigma_e, 1.0 + sigma_max * std::pow(xi, 3.0) * 2.0);
    partial = partial || xi < 1.0;
  }
  EXPECT_TRUE(partial);
  for (const Index t : mesh.volume_tags.at(1)) EXPECT_EQ(rows[t].sigma_e, 1.0);

  // Growing toward -z from the same plane: the tetrahedra above it are not absorbing.
  model.pml[0].direction = {0.0, 0.0, -1.0};
  r = translate(mesh, model);
  for (const Index t : tets) EXPECT_EQ(r->input.materials[t].sigma_e, 1.0);

  // Values that would make no absorber, or a NaN one, are refused.
  struct Bad {
    void (*set)(PmlSpec&);
    const char* message;
  };
  const Bad cases[] = {
      {[](PmlSpec& p) { p.thickness = 0.0; }, "perfectly matched layer 0: the thickness must be positive and finite, got 0"},
      {[](PmlSpec& p) { p.exponent = -1.0; }, "perfectly matched layer 0: the exponent must be finite and not negative, got -1"},
      {[](PmlSpec& p) { p.delta_max = INFINITY; }, "perfectly matched layer 0: delta_max must be finite and not negative, got inf"},
      {[](PmlSpec& p) { p.er_base = 0.0; }, "perfectly matched layer 0: er_base must be positive and finite, got 0"},
      {[](PmlSpec& p) { p.ur_base = -2.0; }, "perfectly matched layer 0: ur_base must be positive and finite, got -2"},
      {[](PmlSpec& p) { p.direction[0] = std::numeric_limits<double>::quiet_NaN(); },
       "perfectly matched layer 0: the direction must be finite, got NaN"},
  };
  for (const Bad& c : cases) {
    Model bad = model;
    c.set(bad.pml[0]);
    const auto refused = translate(mesh, bad);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().kind, ErrorKind::Value);
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(FromModel, PortsFollowThePasses) {
  const TetMesh mesh = tagged_box({2, 1, 2}, {2.0, 1.0, 2.0});
  Model model;
  // The coaxial port's outer radius is its face's: the corners' distance from the centre.
  model.faces = {on<FaceSpec::Abc>(box::XMIN),
                 FaceSpec{FaceSpec::Coax{box::XMAX, 0.1, std::sqrt(1.25), {}, {}, 1.0, 1.0}},
                 rectangular(box::YMIN, 1, 0),
                 FaceSpec{FaceSpec::Floquet{box::ZMAX, 0.0, 90.0, 2, 1.0}},
                 FaceSpec{FaceSpec::Floquet{box::ZMIN, 0.0, 45.0, 1, 1.0}}};
  PyTdSession s = session_from_model(mesh, model, 1, "upwind", C0).value();
  EXPECT_EQ(s.port_tags, (std::vector<std::int32_t>{box::YMIN, box::XMAX, box::ZMAX, box::ZMIN, box::XMIN}));
  ASSERT_EQ(s.op.ports.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<RectangularTe>(*s.op.ports[0].mode));
  EXPECT_TRUE(std::holds_alternative<CoaxTem>(*s.op.ports[1].mode));
  const auto& tm = std::get<FloquetTm>(*s.op.ports[2].mode);
  EXPECT_EQ(tm.theta, 0.0);
  EXPECT_EQ(tm.phi, 90.0 * 0.017453292519943295);
  EXPECT_TRUE(std::holds_alternative<FloquetTe>(*s.op.ports[3].mode));
  EXPECT_FALSE(s.op.ports[4].mode);  // absorbing
  const std::size_t face_counts[] = {8, 4, 4, 4, 4};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.op.ports[i].faces.size(), face_counts[i]);
  EXPECT_EQ(s.op.ports[0].node_fields.size(), 8u * s.op.reference.nfp);
  EXPECT_TRUE(s.op.ports[4].node_fields.empty());

  // The coaxial axis runs through the mean of the face's nodes (the given origin when
  // there is one); the radii are the nodes' nearest and farthest distances from it.
  const auto& coax = std::get<CoaxTem>(*s.op.ports[1].mode);
  EXPECT_EQ(coax.axis, (Vec3{-1.0, 0.0, 0.0}));
  EXPECT_NEAR(coax.origin[1], 0.5, 1e-15);
  EXPECT_NEAR(coax.origin[2], 1.0, 1e-15);
  EXPECT_NEAR(coax.r_inner, 0.5, 1e-15);
  EXPECT_NEAR(coax.r_outer, std::sqrt(0.25 + 1.0), 1e-15);
  model.faces = {FaceSpec{FaceSpec::Coax{box::XMAX, 0.1, std::sqrt(5.0), Triple{2.0, 0.0, 0.0}, {}, 1.0, 1.0}}};
  const auto given = std::get<CoaxTem>(translate(mesh, model)->input.ports[0].mode);
  EXPECT_EQ(given.origin, (Vec3{2.0, 0.0, 0.0}));
  EXPECT_EQ(given.r_inner, 0.0);
  EXPECT_NEAR(given.r_outer, std::sqrt(5.0), 1e-15);
}

TEST(FromModel, RefusalsAndWarnings) {
  const TetMesh mesh = tagged_box({1, 1, 1}, {1.0, 1.0, 1.0});
  const auto face = [](auto spec) { return FaceSpec{spec}; };
  // A key that names no face reaches the set-up as a tag without triangles: a value
  // error naming the record and the tag, whatever the record (the frequency domain
  // refuses the same). What the model cannot run is refused as well.
  const std::string no_face = ": its key names no face of the mesh (a solid's id or a volume group where face keys are "
                              "wanted?)";
  const struct {
    std::vector<FaceSpec> faces;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      // (0, 0) is refused before the face is looked at.
      {{rectangular(99, 0, 0)},
       "rectangular port tag 99: mode (0, 0) carries no TE field, use (m, n) with m or n nonzero", ErrorKind::Runtime},
      {{rectangular(99, 0, 1)}, "rectangular port face tag 99 has no triangles" + no_face, ErrorKind::Value},
      {{face(FaceSpec::Coax{42, 0, 0, {}, {}, 1, 1})}, "coax port face tag 42 has no triangles" + no_face,
       ErrorKind::Value},
      {{face(FaceSpec::Floquet{99, 0, 0, 3, 1})}, "floquet port tag 99: mode_nr must be 1 (TE) or 2 (TM)",
       ErrorKind::Runtime},
      {{face(FaceSpec::Floquet{99, 0, 0, 1, 1})}, "floquet port face tag 99 has no triangles" + no_face,
       ErrorKind::Value},
      {{on<FaceSpec::Abc>(8)}, "ABC face tag 8 has no triangles" + no_face, ErrorKind::Value},
      {{on<FaceSpec::Pmc>(8)}, "PMC face tag 8 has no triangles" + no_face, ErrorKind::Value},
      {{on<FaceSpec::UserDefined>(8)}, "user port face tag 8 has no triangles" + no_face, ErrorKind::Value},
      {{on<FaceSpec::LumpedElement>(8)}, "lumped element face tag 8 has no triangles" + no_face, ErrorKind::Value},
      {{on<FaceSpec::SurfaceImpedance>(8)}, "surface impedance face tag 8 has no triangles" + no_face,
       ErrorKind::Value},
      // The passes run before the final pass: the Rectangular fault comes first.
      {{on<FaceSpec::Lumped>(0), rectangular(99, 1, 0)}, "rectangular port face tag 99 has no triangles" + no_face,
       ErrorKind::Value},
      // An oblique scan, in the frequency domain's words (NaN is no normal incidence
      // either), before the face is looked at.
      {{face(FaceSpec::Floquet{99, 30.0, 0, 1, 1})},
       "FloquetPort: oblique scan (θ=30.000°) is not supported in the time-domain solver: it needs a phase shift "
       "between the periodic sides (the scan's phase progression across the cell), which the "
       "solver does not apply; only normal incidence (θ=0) is valid",
       ErrorKind::Value},
      {{face(FaceSpec::Floquet{box::ZMAX, std::nan(""), 0, 2, 1})},
       "FloquetPort: oblique scan (θ=NaN°) is not supported in the time-domain solver: it needs a phase shift "
       "between the periodic sides (the scan's phase progression across the cell), which the "
       "solver does not apply; only normal incidence (θ=0) is valid",
       ErrorKind::Value},
  };
  for (const auto& c : cases) {
    Model model;
    model.faces = c.faces;
    const auto r = translate(mesh, model);
    EXPECT_EQ(message_of(r), c.message);
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
  }

  // The lumped-port refusal, after the warning of a face listed before it.
  Model model;
  model.faces = {on<FaceSpec::Pmc>(box::XMIN), on<FaceSpec::Lumped>(box::XMAX)};
  Result<ModelTranslation> r = fail(Error::runtime(""));
  EXPECT_EQ(warnings_of(mesh, model, &r), fdo_line(1, "PMC"));
  EXPECT_EQ(std::string(LUMPED_PORT_REFUSAL).size(), 262u);
  EXPECT_EQ(message_of(r), std::string(LUMPED_PORT_REFUSAL));

  // Dropped faces and the far-field surface warn; the rest goes through.
  model.faces = {on<FaceSpec::UserDefined>(box::XMIN), on<FaceSpec::LumpedElement>(box::XMAX),
                 on<FaceSpec::SurfaceImpedance>(box::YMIN), on<FaceSpec::Abc>(box::ZMIN)};
  model.far_field_tag = 12;
  EXPECT_EQ(warnings_of(mesh, model, &r),
            fdo_line(1, "user-defined port") + fdo_line(2, "lumped element") + fdo_line(3, "surface impedance") +
                "  TD: far-field surface tag 12 ignored, the near-to-far-field transform is frequency-domain only\n");
  EXPECT_EQ(r->port_tags, (std::vector<std::int32_t>{box::ZMIN}));
  // What the dropped faces become is a warning per kind for the user (the far field is
  // no physics of the run).
  ASSERT_EQ(r->warnings.size(), 3u);
  EXPECT_EQ(r->warnings[0].rfind("the surface impedances on face tag 3 are not modelled", 0), 0u) << r->warnings[0];
  EXPECT_EQ(r->warnings[1].rfind("the lumped elements on face tag 2 are not modelled", 0), 0u) << r->warnings[1];
  EXPECT_EQ(r->warnings[2].rfind("the user-defined ports on face tag 1 are not modelled", 0), 0u) << r->warnings[2];

  // The operator has no magnetic wall: PMC faces run as perfect electric conductors,
  // which the translation says (once, naming every PMC tag) as its stderr line does.
  model.faces = {on<FaceSpec::Pmc>(box::XMIN), on<FaceSpec::Abc>(box::ZMIN), on<FaceSpec::Pmc>(box::YMAX)};
  model.far_field_tag.reset();
  EXPECT_EQ(warnings_of(mesh, model, &r), fdo_line(1, "PMC") + fdo_line(4, "PMC"));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "the PMC faces on face tags 1, 4 are not modelled in the time domain: on the boundary "
                             "they act as perfect electric conductors (the time domain has no magnetic wall: a "
                             "symmetry plane there imposes the other symmetry), inside the mesh as if they were not "
                             "there; the frequency domain (Simulation) models them"}));
  model.faces = {on<FaceSpec::Pmc>(box::YMIN)};
  EXPECT_EQ(warnings_of(mesh, model, &r), fdo_line(3, "PMC"));
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].substr(0, 37), "the PMC faces on face tag 3 are not m");

  // Periodic pairs and conductors need triangles on every tag.
  model = Model{};
  model.periodic = {{box::XMIN, box::XMAX}, {box::YMIN, 99}};
  EXPECT_EQ(message_of(translate(mesh, model)), "periodic pair (3, 99): a face tag has no triangles");
  model.periodic = {{box::XMIN, box::XMAX}};
  const auto joined = translate(mesh, model);
  EXPECT_EQ(joined->input.periodic[0].side_a, mesh.face_tags.at(box::XMIN));
  model.pec_tags = {box::YMIN, 5000};
  EXPECT_EQ(message_of(translate(mesh, model)), "PEC face tag 5000 has no triangles" + no_face);
  EXPECT_EQ(translate(mesh, model).error().kind, ErrorKind::Value);
  model.pec_tags = {box::YMIN, box::YMAX};
  EXPECT_EQ(translate(mesh, model)->input.pec.size(), 4u);
}

TEST(FromModel, AbsorbingFacesInsideTheModelAreRefused) {
  // Two regions stacked in z; an absorbing record on the top face and on the faces
  // between the regions would be a lossy sheet there. Refused in the frequency
  // domain's words, with the count and the regions on either side.
  TetMesh mesh = tagged_box({1, 1, 2}, {1.0, 1.0, 2.0}, 1.0);
  std::vector<Index>& abc = mesh.face_tags[30];
  abc = mesh.face_tags.at(box::ZMAX);
  for (Index t = 0; t < mesh.tris.size(); ++t) {
    double z = 0.0;
    for (const Index v : mesh.tris[t]) z += mesh.nodes[v][2] / 3.0;
    if (mesh.tri_tets[t][1] != NONE && std::fabs(z - 1.0) < 1e-12) abc.push_back(t);
  }
  ASSERT_EQ(abc.size(), 4u);
  Model model;
  model.faces = {on<FaceSpec::Abc>(30)};
  const auto r = translate(mesh, model);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Value);
  const std::string head = "absorbing boundary on tag 30: 2 of its 4 triangles lie inside the model, between volume "
                           "tag 1 and volume tag 2 (the first near (";
  EXPECT_EQ(r.error().message.substr(0, head.size()), head);
  EXPECT_NE(r.error().message.find("where it would be a lossy sheet; an absorbing boundary belongs on the model's "
                                   "outer faces: select only those"),
            std::string::npos);
  // The outer faces alone are an absorbing boundary.
  model.faces = {on<FaceSpec::Abc>(box::ZMAX)};
  EXPECT_EQ(translate(mesh, model)->port_tags, (std::vector<std::int32_t>{box::ZMAX}));
}

TEST(FromModel, PeriodicSidesThatDoNotMatchAreBadInput) {
  // Sides the build could not join are refused with a ValueError naming the face tags
  // (and the session is never built, so nothing panics inside the build).
  TetMesh cube = tagged_box({2, 2, 2}, {1.0, 1.0, 1.0});
  const std::vector<Index> xmin = cube.face_tags.at(box::XMIN), xmax = cube.face_tags.at(box::XMAX);
  cube.face_tags[20] = {xmax.begin(), xmax.end() - 1};  // one triangle short
  cube.face_tags[21] = {xmin[0], xmin[0]};             // a triangle twice ...
  Index image = NONE;                                   // ... against its image twice
  for (const Index t : xmax) {
    double off = 0.0;
    for (int k = 0; k < 3; ++k) {
      double ca = 0.0, cb = 0.0;
      for (int v = 0; v < 3; ++v) ca += cube.nodes[cube.tris[xmin[0]][v]][k], cb += cube.nodes[cube.tris[t][v]][k];
      off += std::fabs(cb - ca - (k == 0 ? 3.0 : 0.0));  // sums of three corners
    }
    if (off < 1e-12) image = t;
  }
  ASSERT_NE(image, NONE);
  cube.face_tags[22] = {image, image};
  Index inner = NONE;
  for (Index t = 0; t < cube.tris.size() && inner == NONE; ++t)
    if (cube.tri_tets[t][1] != NONE) inner = t;
  cube.face_tags[23] = {inner};
  cube.face_tags[24] = {xmax[0]};

  // Two separate tetrahedra whose faces on x = 0 and x = 1 share their centroid (moved
  // by the period) but not their corners.
  TetMesh turned = TetMesh::build({{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3, 0.3, 0.3},
                                   {1, 0, 0.5}, {1, 0.5, 0}, {1, 0.5, 0.5}, {0.7, 0.3, 0.3}},
                                  {{0, 1, 2, 3}, {4, 5, 6, 7}});
  turned.face_tags[1] = {*turned.tri_index.find(0, 1, 2)};
  turned.face_tags[2] = {*turned.tri_index.find(4, 5, 6)};

  const std::string xmin0 = std::to_string(xmin[0]);
  struct Case {
    const char* what;
    const TetMesh* mesh;
    std::pair<Tag, Tag> pair;
    bool port_on_b;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {"counts", &cube, {box::XMIN, 20}, false,
       "periodic pair (1, 20): the sides do not match: face tag 1 has 8 triangles, face tag 20 has 7"},
      {"a turned side", &cube, {box::XMIN, box::YMIN}, false,
       "periodic pair (1, 3): the sides do not match: triangle " + xmin0 +
           " of face tag 1 has no partner on face tag 3 (off by "},
      {"one image taken twice", &cube, {21, 22}, false,
       "periodic pair (21, 22): the sides do not match: triangles " + xmin0 + " and " + xmin0 +
           " of face tag 21 both fall on triangle " + std::to_string(image) + " of face tag 22"},
      {"inside the mesh", &cube, {23, 24}, false,
       "periodic pair (23, 24): triangle " + std::to_string(inner) +
           " of face tag 23 lies inside the mesh, not on its boundary"},
      {"on a port", &cube, {box::XMIN, box::XMAX}, true,
       "periodic pair (1, 2): triangle " + std::to_string(xmax[0]) + " of face tag 2 is also a port face"},
      {"corners that differ", &turned, {1, 2}, false,
       "periodic pair (1, 2): the sides do not match: the corners of triangle " +
           std::to_string(turned.face_tags.at(1)[0]) + " of face tag 1 miss those of its partner " +
           std::to_string(turned.face_tags.at(2)[0]) + " on face tag 2 (off by "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model model;
    model.periodic = {c.pair};
    if (c.port_on_b) model.faces = {on<FaceSpec::Abc>(c.pair.second)};
    const auto r = translate(*c.mesh, model);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    const auto session = session_from_model(*c.mesh, model, 1, "upwind", C0);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message, r.error().message);
  }
  // The matching sides go through and are joined by the build.
  Model model;
  model.periodic = {{box::XMIN, box::XMAX}};
  EXPECT_TRUE(session_from_model(cube, model, 2, "upwind", C0).ok());
}

TEST(FromModel, WavePortFromTheCrossSectionSolve) {
  // A 2 x 1 guide along z: the mode solved on its z = 0 face is sampled at the port
  // face nodes and must carry the analytic TE10 pattern.
  const TetMesh mesh = tagged_box({8, 4, 2}, {2.0, 1.0, 1.0});
  Model model;
  model.pec_tags = {box::XMIN, box::XMAX, box::YMIN, box::YMAX};
  FaceSpec::WaveNumerical wave{box::ZMIN, 5e9, 0, WaveModeKind::Te, {}, 1.0};
  model.faces = {FaceSpec{wave}, rectangular(box::ZMAX, 1, 0)};

  const auto refused = translate(mesh, model, SparseFactorMaker{});  // no sparse solver behind the seam
  EXPECT_EQ(refused.error().kind, ErrorKind::NotImplemented);
  EXPECT_EQ(refused.error().message,
            "wave port face tag 5: the cross-section eigensolve needs a sparse solver, and none is available");

  // The scalar TE solve (f0 ignored) and the vector solve at a frequency above cut-off
  // (k0 = 2 pi f0 / c = 2.51 against kc = pi/2): both give the TE10 pattern, through the
  // system's own sparse solver (the default) and through Eigen's as a reference.
  const SparseFactorMaker solver = test_support::eigen_sparse_factor();
  const struct {
    WaveModeKind kind;
    PortModeClass expected;
    SparseFactorMaker maker;
  } solves[] = {{WaveModeKind::Te, PortModeClass::Te, solver},
                {WaveModeKind::Vector, PortModeClass::Vector, solver},
                {WaveModeKind::Te, PortModeClass::Te, sparse_ldlt_factor()},
                {WaveModeKind::Vector, PortModeClass::Vector, sparse_ldlt_factor()}};
  for (const auto& solve : solves) {
    wave.kind = solve.kind;
    wave.f0 = 0.4;
    model.faces = {FaceSpec{wave}, rectangular(box::ZMAX, 1, 0)};
    PyTdSession s = session_from_model(mesh, model, 2, "upwind", 1.0, solve.maker).value();
    EXPECT_EQ(s.port_tags, (std::vector<std::int32_t>{box::ZMAX, box::ZMIN}));
    const OperatorPort& solved = s.op.ports[1];
    ASSERT_TRUE(std::holds_alternative<SolvedWave>(*solved.mode));
    EXPECT_EQ(std::get<SolvedWave>(*solved.mode).mode.mode_class, solve.expected);
    const PortFrame frame = port_frame(gather_port_face(mesh, box::ZMIN)->nodes, {0.0, 0.0, 1.0});
    const RectangularTe analytic{1, 0, frame};
    double dot = 0.0, nn = 0.0, aa = 0.0;
    const ReferenceElement& re = s.op.reference;
    for (std::size_t q = 0; q < solved.faces.size(); ++q) {
      const auto [e, f] = solved.faces[q];
      for (std::size_t j = 0; j < re.nfp; ++j) {
        const Vec3 x = s.op.geometry[e].map(&re.nodes[3 * re.face_nodes[f][j]]);
        const ModeField& got = solved.node_fields[q * re.nfp + j];
        const ModeField want = *mode_field(analytic, x);
        for (int k = 0; k < 3; ++k) dot += got.e[k] * want.e[k], nn += got.e[k] * got.e[k], aa += want.e[k] * want.e[k];
        // h = n x e with the inward normal +z.
        EXPECT_NEAR(got.h[0], -got.e[1], 1e-12);
        EXPECT_NEAR(got.h[1], got.e[0], 1e-12);
      }
    }
    // The nodal (scalar) and edge (vector) fields are coarse at the wall nodes, so the
    // pattern is compared as a whole.
    EXPECT_GT(dot * dot, 0.99 * nn * aa);
    EXPECT_GT(std::fabs(dot / aa), 0.9);
  }

  // A face without triangles (a key that names no face), or a mode index beyond the
  // modes found.
  model.faces = {FaceSpec{FaceSpec::WaveNumerical{77, {}, 2, WaveModeKind::Vector, {}, 1.0}}};
  const auto faceless = translate(mesh, model, solver);
  EXPECT_EQ(message_of(faceless), "wave port face tag 77 has no triangles: its key names no face of the mesh (a "
                                  "solid's id or a volume group where face keys are wanted?)");
  EXPECT_EQ(faceless.error().kind, ErrorKind::Value);
  model.faces = {FaceSpec{FaceSpec::WaveNumerical{box::ZMIN, {}, 500, WaveModeKind::Te, {}, 1.0}}};
  EXPECT_EQ(message_of(translate(mesh, model, solver)),
            "wave port face tag 5: no triangles, or the cross-section eigensolve found fewer than 501 mode(s)");
}
