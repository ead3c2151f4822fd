#pragma once
// Storage that a refactorisation lends from the old factor to the new one: the
// panel values and the spare index vector of the old solve layout. The numeric
// factorisation empties them and grows them to the new lengths, keeping their
// capacity. Empty for a first factorisation.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sparse-solver/numeric/panel_values.hpp"

namespace kestrix {

template <class T>
using FactorReuse = std::optional<std::pair<PanelValues<T>, std::vector<std::uint32_t>>>;

}  // namespace kestrix
