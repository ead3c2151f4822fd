#pragma once
// The one-line text form of the model records (what Model.__repr__ shows and what
// messages embed): `Name { field: value, ... }`, lists in brackets, optionals as
// None / Some(..), reals in the record form of common/text_format.hpp.
#include <optional>
#include <string>

#include "core/model.hpp"

namespace quellon {

std::string to_text(const Model& model);
std::string to_text(const MaterialSpec& material);
std::string to_text(const PmlSpec& pml);
std::string to_text(const FaceSpec& face);
// The fields' own forms: a mode kind's name (Te), an optional real (None, Some(0.5)).
std::string to_text(WaveModeKind kind);
std::string to_text(const std::optional<double>& value);

// Appending forms, for records nested in other records' texts.
void append_text(std::string& out, const MaterialSpec& material);
void append_text(std::string& out, const PmlSpec& pml);
void append_text(std::string& out, const FaceSpec& face);

}  // namespace quellon
