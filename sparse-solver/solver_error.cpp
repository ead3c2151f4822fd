#include "sparse-solver/solver_error.hpp"

#include <fmt/format.h>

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
  return "InvalidInput";
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string to_text(const SolverError& e) {
  const char* name = kind_name(e.kind);
  switch (e.kind) {
    case SolverError::Kind::InvalidInput:
    case SolverError::Kind::IoError: return fmt::format("{}({})", name, quoted(e.message));
    case SolverError::Kind::DimensionMismatch:
      return fmt::format("{} {{ expected: {}, got: {} }}", name, e.expected, e.got);
    case SolverError::Kind::SingularBasis: return fmt::format("{} {{ column: {} }}", name, e.column);
    default: return name;
  }
}

}  // namespace kestrix
