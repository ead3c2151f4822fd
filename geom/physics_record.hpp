#pragma once
// One physics object of a geometry: what it is (with its parameters) and where it
// sits. The tags inside the face and layer records stay 0 until the model is built.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "core/core.hpp"
#include "geom/target.hpp"

namespace quellon {

struct PhysicsKind {
  struct Face {
    FaceSpec spec;
  };
  struct Pec {};
  struct FarField {};
  struct Pml {
    PmlSpec spec;
  };
  struct Periodic {};

  std::variant<Face, Pec, FarField, Pml, Periodic> value;
};

struct PhysicsRecord {
  PhysicsKind kind;
  std::vector<Target> targets;    // for a periodic pair: side a
  std::vector<Target> targets_b;  // side b of a periodic pair; empty otherwise
  std::vector<std::size_t> pec;   // a wave port's internal conductors, as physics indices
};

// `Face(Abc { tag: 7 })`, `Pec`, `FarField`, `Pml(PmlSpec { .. })`, `Periodic`.
std::string to_text(const PhysicsKind& kind);

// Whether a record of this kind sits on faces: every face record, the conductor and
// the far-field surface (a solid's id or a volume group names no face of them).
bool sits_on_faces(const PhysicsKind& kind);

}  // namespace quellon
