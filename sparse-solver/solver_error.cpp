/*
 * Renders solver errors as text, with kind_name supplying the leading word and to_text adding the
 * fields that belong to the kind.
 */
#include "sparse-solver/solver_error.hpp"

#include <fmt/format.h>

#include "common/text_format.hpp"

namespace kestrix {

const char* kind_name(SolverError::Kind kind) {
  switch (kind) {
    case SolverError::Kind::Interrupted: return "Interrupted";
    case SolverError::Kind::NumericallyRankDeficient: return "NumericallyRankDeficient";
    case SolverError::Kind::InvalidInput: return "InvalidInput";
    case SolverError::Kind::DimensionMismatch: return "DimensionMismatch";
    case SolverError::Kind::IoError: return "IoError";
    case SolverError::Kind::SingularBasis: return "SingularBasis";
    case SolverError::Kind::StructurallySingular: return "StructurallySingular";
  }
  // Reached only by a value outside the enumerators.
  return "InvalidInput";
}

std::string to_text(const SolverError& e) {
  const char* name = kind_name(e.kind);
  // Only the fields of the given kind are printed, so the unused ones may hold anything. Kinds
  // without fields take the default branch and print their bare name. In the format strings a
  // doubled brace prints one brace.
  switch (e.kind) {
    case SolverError::Kind::InvalidInput:
    case SolverError::Kind::IoError: return fmt::format("{}({})", name, quellon::text::quoted(e.message));
    case SolverError::Kind::DimensionMismatch:
      return fmt::format("{} {{ expected: {}, got: {} }}", name, e.expected, e.got);
    case SolverError::Kind::SingularBasis: return fmt::format("{} {{ column: {} }}", name, e.column);
    default: return name;
  }
}

}  // namespace kestrix
