/*
 * Checks the solver settings for changes that have no effect, copies them with another thread
 * count, and turns enum and scaling values into text. Nothing here changes the settings object it
 * is called on.
 */
#include "sparse-solver/numeric/settings.hpp"

#include <fmt/format.h>

#include "common/text_format.hpp"

namespace kestrix {

std::vector<std::string> LdltSettings::validate() const {
  // A default-constructed object is the reference, so a default changed in the header needs no
  // second edit here.
  const LdltSettings reference;
  std::vector<std::string> warnings;
  if (!(pivoting.threshold == reference.pivoting.threshold))
    warnings.push_back(fmt::format(
        "pivoting.threshold = {} is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed block)",
        quellon::text::plain(pivoting.threshold)));
  // One warning covers both fields, so validate returns at most two.
  if (matching.enabled != reference.matching.enabled || !(matching.tolerance == reference.matching.tolerance))
    warnings.push_back("matching is ignored by the LDL^T path (an LU setting)");
  return warnings;
}

LdltSettings LdltSettings::with_threads(std::size_t k) const {
  LdltSettings copy = *this;
  // Auto with a maximum of 8 and k = 4 becomes Fixed(4), so the cost model no longer chooses.
  copy.threads = threads.mode == ThreadCount::Mode::Current ? ThreadCount{ThreadCount::Mode::Current, k}
                                                            : ThreadCount::fixed(k);
  return copy;
}

std::string_view to_text(OrderingChoice choice) {
  switch (choice) {
    case OrderingChoice::Auto: return "Auto";
    case OrderingChoice::Amd: return "Amd";
    case OrderingChoice::Amf: return "Amf";
    case OrderingChoice::MetisND: return "MetisND";
    case OrderingChoice::Rcm: return "Rcm";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "Auto";
}

std::string_view to_text(AmalgamationMode mode) {
  switch (mode) {
    case AmalgamationMode::Adjacency: return "Adjacency";
    case AmalgamationMode::Renumber: return "Renumber";
    case AmalgamationMode::Auto: return "Auto";
  }
  return "Auto";
}

std::string to_text(const Scaling& scaling) {
  switch (scaling.kind) {
    case Scaling::Kind::InfNorm: return "InfNorm";
    case Scaling::Kind::OnePassInfNorm: return "OnePassInfNorm";
    case Scaling::Kind::Mc64Symmetric: return "Mc64Symmetric";
    case Scaling::Kind::Identity: return "Identity";
    case Scaling::Kind::External: break;
  }
  // Only External gets here; without factors the text is "External([])".
  std::string out = "External([";
  for (std::size_t i = 0; i < scaling.external.size(); ++i) {
    if (i) out += ", ";
    quellon::text::append_record(out, scaling.external[i]);
  }
  out += "])";
  return out;
}

}  // namespace kestrix
