#pragma once
// SolverError: the error value of every fallible operation of the sparse solver
// (matrix build and check, analysis, factorisation, solve). Its text form is what
// the front end's messages embed after their prefix ("kestrix factor: {}").
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestrix {

struct SolverError {
  enum class Kind {
    Interrupted,
    NumericallyRankDeficient,
    InvalidInput,       // message
    DimensionMismatch,  // expected, got
    IoError,            // message
    SingularBasis,      // column
    StructurallySingular,
  };

  Kind kind = Kind::InvalidInput;
  std::string message;        // InvalidInput, IoError
  std::size_t expected = 0;   // DimensionMismatch
  std::size_t got = 0;        // DimensionMismatch
  std::size_t column = 0;     // SingularBasis

  static SolverError interrupted() { return {Kind::Interrupted, {}, 0, 0, 0}; }
  static SolverError numerically_rank_deficient() {
    return {Kind::NumericallyRankDeficient, {}, 0, 0, 0};
  }
  static SolverError invalid_input(std::string msg) {
    return {Kind::InvalidInput, std::move(msg), 0, 0, 0};
  }
  static SolverError dimension_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::DimensionMismatch, {}, expected, got, 0};
  }
  static SolverError io_error(std::string msg) { return {Kind::IoError, std::move(msg), 0, 0, 0}; }
  static SolverError singular_basis(std::size_t column) {
    return {Kind::SingularBasis, {}, 0, 0, column};
  }
  static SolverError structurally_singular() { return {Kind::StructurallySingular, {}, 0, 0, 0}; }

  bool operator==(const SolverError&) const = default;
};

// The variant's name ("InvalidInput").
const char* kind_name(SolverError::Kind kind);

// Text form: `NumericallyRankDeficient`, `InvalidInput("msg")` (message quoted with
// escapes), `DimensionMismatch { expected: 6, got: 5 }`, `SingularBasis { column: 3 }`.
std::string to_text(const SolverError& error);

}  // namespace kestrix
