/*
 * Turns face records into boundary models and forwards queries to whichever kind a model holds.
 * build_boundary_models walks the records in order, sets aside those that need no model and passes
 * the rest to make_port, which picks the concrete kind from the record's variant and wraps the
 * result of that kind's create in a Port. Port's operations then reach the held kind through
 * std::visit. A running count of driven ports supplies the port numbers, so record order decides
 * them.
 */
#include "fd/boundary_model.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quellon::fd {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The pointer parameter only lets the compiler deduce the kinds from the variant; it is never
// dereferenced, so a null pointer will do.
template <class... K>
constexpr bool all_kinds(std::variant<K...>*) {
  return (BoundaryKind<K> && ...);
}
// std::visit needs the same return type from every alternative, and the concept's same_as checks
// ensure it. A kind that lacks an operation is reported here rather than deep inside a visit.
static_assert(all_kinds(static_cast<BoundaryModel*>(nullptr)), "every boundary kind answers every operation");

template <class Kind, class Spec>
Result<std::optional<Port>> built(const Spec& spec, const BoundaryInputs& in) {
  QUELLON_TRY(model, Kind::create(spec, in));
  return std::optional<Port>(Port(BoundaryModel(std::move(model))));
}

}  // namespace

std::uint64_t Port::port_number() const {
  return std::visit([](const auto& k) { return k.port_number(); }, model_);
}
double Port::beta(const FreqContext& ctx) const {
  return std::visit([&](const auto& k) { return k.beta(ctx); }, model_);
}
std::complex<double> Port::gamma(const FreqContext& ctx) const {
  return std::visit([&](const auto& k) { return k.gamma(ctx); }, model_);
}
std::optional<MaterialTensor> Port::element_term(const FreqContext& ctx, std::size_t i) const {
  return std::visit([&](const auto& k) { return k.element_term(ctx, i); }, model_);
}
bool Port::separable() const {
  return std::visit([](const auto& k) { return k.separable(); }, model_);
}
std::optional<Vec3> Port::mode_field(const FreqContext& ctx, const Vec3& x) const {
  return std::visit([&](const auto& k) { return k.mode_field(ctx, x); }, model_);
}
std::optional<CVec3> Port::source_term(const FreqContext& ctx, const Vec3& x) const {
  return std::visit([&](const auto& k) { return k.source_term(ctx, x); }, model_);
}
double Port::impedance(const FreqContext& ctx) const {
  return std::visit([&](const auto& k) { return k.impedance(ctx); }, model_);
}
std::optional<LumpedExcitation> Port::lumped_excitation() const {
  return std::visit([](const auto& k) { return k.lumped_excitation(); }, model_);
}
std::optional<Vec3> Port::reading_field(const FreqContext& ctx, const Vec3& x) const {
  return std::visit([&](const auto& k) { return k.reading_field(ctx, x); }, model_);
}

double Port::incident_power() const {
  return std::visit([](const auto& k) { return k.incident_power(); }, model_);
}

std::optional<Vec3> Port::voltage_axis() const {
  return std::visit([](const auto& k) { return k.voltage_axis(); }, model_);
}

Result<std::optional<Port>> make_port(const FaceSpec& spec, const BoundaryInputs& in) {
  using Out = Result<std::optional<Port>>;
  // There is no catch-all lambda, so a new record kind has to be given its own case here. Only the
  // Pmc case yields an empty optional.
  return std::visit(
      Overloaded{
          [&](const FaceSpec::Rectangular& s) -> Out { return built<RectWaveguidePort>(s, in); },
          [&](const FaceSpec::Floquet& s) -> Out { return built<FloquetPort>(s, in); },
          [&](const FaceSpec::UserDefined& s) -> Out { return built<UserDefinedPort>(s, in); },
          [&](const FaceSpec::Coax& s) -> Out { return built<CoaxPort>(s, in); },
          [&](const FaceSpec::Lumped& s) -> Out { return built<LumpedPort>(s, in); },
          [&](const FaceSpec::Abc& s) -> Out { return built<AbcBoundary>(s, in); },
          [&](const FaceSpec::Pmc&) -> Out { return std::optional<Port>(); },
          [&](const FaceSpec::LumpedElement& s) -> Out { return built<LumpedElement>(s, in); },
          [&](const FaceSpec::WaveNumerical& s) -> Out { return built<WavePort>(s, in); },
          [&](const FaceSpec::SurfaceImpedance& s) -> Out { return built<SurfaceImpedance>(s, in); },
      },
      spec.value);
}

Result<BoundaryModels> build_boundary_models(const TetMesh& mesh, std::span<const FaceSpec> faces,
                                             const BoundarySetup& setup) {
  BoundaryModels out;
  out.outcomes.reserve(faces.size());
  std::vector<Tag> pmc_tags;
  // Gathered in a pass of its own, so that a model built early also sees the magnetic walls that
  // come later in the list.
  for (const FaceSpec& spec : faces)
    if (std::holds_alternative<FaceSpec::Pmc>(spec.value)) pmc_tags.push_back(spec.tag());
  // Every path through the loop that handles a record calls this once, which keeps outcomes at one
  // entry per record even when no callback is set.
  auto report = [&](std::size_t record, FaceOutcome outcome, const Port* port, double ms) {
    out.outcomes.push_back(outcome);
    if (setup.on_record) setup.on_record({record, outcome, port, ms});
  };
  std::uint64_t driven = 0;
  for (std::size_t r = 0; r < faces.size(); ++r) {
    const FaceSpec& spec = faces[r];
    if (std::holds_alternative<FaceSpec::Pmc>(spec.value)) {
      report(r, FaceOutcome::Natural, nullptr, 0.0);
      continue;
    }
    const auto group = mesh.face_tags.find(spec.tag());
    // A missing tag and an empty group are treated alike. The record's parameters are not checked
    // in this case, because make_port is not reached.
    if (group == mesh.face_tags.end() || group->second.empty()) {
      report(r, FaceOutcome::Empty, nullptr, 0.0);
      continue;
    }
    // The next free number is offered to each model but used up only if the model turns out to be
    // driven. For a driven, a passive and a driven record the offers are 1, 2 and 2, so the driven
    // ports are 1 and 2.
    const BoundaryInputs in{mesh,          group->second,       setup.l0,          setup.f_min,
                            driven + 1,    setup.tet_er,        pmc_tags,          &setup.mode_solver,
                            setup.tet_ur,  setup.frequencies,   setup.face_order};
    const auto start = std::chrono::steady_clock::now();
    // A refusal leaves the function here: the models built so far are dropped with out, and this
    // record gets no report.
    QUELLON_TRY(port, make_port(spec, in));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Only a Pmc record builds nothing, and those were passed over above, so an empty result means
    // the two places disagree.
    if (!port) internal_error("a face record that needs a model built none");
    if (port->is_port()) ++driven;
    // ports and port_faces grow together and share an index, which is not the record index. With
    // outcomes Natural, Built, Empty, Built, record 3 is ports[1].
    out.ports.push_back(std::move(*port));
    out.port_faces.push_back(group->second);
    // The pointer goes into a growing vector, and a later push_back may move the elements, hence
    // its short validity.
    report(r, FaceOutcome::Built, &out.ports.back(), ms);
  }
  return out;
}

}  // namespace quellon::fd
