/*
 * Turns a physics kind into text and tells whether it sits on faces, both by looking at which
 * alternative its variant holds. Kinds with parameters go through a shared wrapper, which needs an
 * append_text overload for their record.
 */
#include "geom/physics_record.hpp"

#include <string_view>

#include "core/core.hpp"

namespace quellon {
namespace {

// `Name(` + the record's text + `)`.
template <class Spec>
std::string wrapped(std::string_view name, const Spec& spec) {
  std::string out(name);
  out += '(';
  append_text(out, spec);
  out += ')';
  return out;
}

}  // namespace

std::string to_text(const PhysicsKind& kind) {
  struct Visitor {
    std::string operator()(const PhysicsKind::Face& f) const { return wrapped("Face", f.spec); }
    std::string operator()(const PhysicsKind::Pec&) const { return "Pec"; }
    std::string operator()(const PhysicsKind::FarField&) const { return "FarField"; }
    std::string operator()(const PhysicsKind::Pml& p) const { return wrapped("Pml", p.spec); }
    std::string operator()(const PhysicsKind::Periodic&) const { return "Periodic"; }
  };
  // An alternative added to the variant without an overload in Visitor fails to compile here.
  return std::visit(Visitor{}, kind.value);
}

bool sits_on_faces(const PhysicsKind& kind) {
  return !std::holds_alternative<PhysicsKind::Pml>(kind.value) &&
         !std::holds_alternative<PhysicsKind::Periodic>(kind.value);
}

}  // namespace quellon
