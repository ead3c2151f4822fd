#pragma once
// Stackup XML (the gds2palace / ADS form): a material table, background dielectrics
// listed top down from a substrate offset, and patterned layers with absolute bottom
// and top heights, in the length unit the document names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::stackup_xml {

// Stackups are a few kilobytes; larger documents, and elements nested deeper than a
// few levels, are refused before anything is built from them.
inline constexpr std::uint64_t kMaxDocumentBytes = 8u << 20;
inline constexpr int kMaxDepth = 256;

// The refusal of a document of `bytes` bytes, if it is too large (a file is checked
// by its size before it is read).
std::optional<std::string> size_refusal(std::uint64_t bytes);

// The stack of a whole document (UTF-8) under the given name. Every failure is
// ErrorKind::Value with the message of the first fault in reading order: the XML
// itself ("stackup XML: ..."), the root, the material numbers, the ELayers element,
// the unit, the offset, the slab thicknesses (last slab first), then each layer's
// heights, GDS number and datatype.
Result<rfic::Stack> read_stackup(std::string_view document, std::string name);

}  // namespace quellon::stackup_xml
