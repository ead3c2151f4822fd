/*
 * Parses a stackup document with pugixml and builds a stack from it. The text is checked and
 * loaded first, then the material table, length unit and substrate offset are read, because slabs
 * and layers depend on them: slabs are piled up from the offset, and each layer copies its
 * electrical values from the table. Elements are matched by name without namespace prefix, and
 * numbers are trimmed before parsing. The first fault ends the reading, so the sequence of steps
 * also fixes which message a caller sees.
 */
#include "geom/rfic/stackup_xml.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/text_format.hpp"
#include "common/text_parse.hpp"
#include "common/utf8.hpp"

namespace quellon::stackup_xml {
namespace {

using rfic::DielectricLayer;
using rfic::PdkLayer;
using rfic::Stack;
using rfic::StackMaterial;

Error xml_refusal(std::string message) { return Error::value(std::move(message)); }

// The name after a namespace prefix ("s:Layer" is a Layer).
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The next element after `node` in document order within `top`'s subtree; `depth`
// follows the walk (the top at 0). `descend` false skips the node's own children.
pugi::xml_node next_element(pugi::xml_node node, const pugi::xml_node& top, int& depth,
                            bool descend = true) {
  // A loop instead of recursion, so deep nesting costs no call stack, and nested_too_deep can
  // measure a document before it is accepted. From a node without children the walk climbs until
  // some ancestor has a next sibling; reaching `top` ends it, so the siblings of `top` are never
  // entered.
  for (;;) {
    if (descend && node.first_child()) {
      node = node.first_child();
      ++depth;
    } else {
      while (node != top && !node.next_sibling()) {
        node = node.parent();
        --depth;
      }
      if (node == top) return {};
      node = node.next_sibling();
    }
    // Text and other nodes that are not elements are passed by another turn of the loop, and
    // `descend` applies only to the node the caller gave.
    if (node.type() == pugi::node_element) return node;
    descend = true;
  }
}

// Every element below `top` named `name`, in document order.
std::vector<pugi::xml_node> descendants(const pugi::xml_node& top, std::string_view name) {
  // Matches at any depth are listed, even one nested inside another match; `top` itself is not
  // tested.
  std::vector<pugi::xml_node> out;
  int depth = 0;
  for (pugi::xml_node n = next_element(top, top, depth); n; n = next_element(n, top, depth))
    if (local_name(n) == name) out.push_back(n);
  return out;
}

// The first child element of `parent` named `tag`, or an empty node.
pugi::xml_node first_child(const pugi::xml_node& parent, std::string_view tag) {
  // Looks at direct children only, unlike descendants. An empty `parent` has no children and gives
  // an empty node, so lookups can be chained.
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == tag) return c;
  return {};
}

std::vector<pugi::xml_node> dielectric_elements(const pugi::xml_node& dielectrics) {
  return descendants(dielectrics, "Dielectric");
}

// An unprefixed attribute's text, if present.
std::optional<std::string_view> attr(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  // An attribute that is present but empty gives an empty view, so a caller's fallback covers only
  // an absent one. The view points into the parsed document and must not outlive it.
  if (!a) return std::nullopt;
  return std::string_view(a.value());
}

std::string text_attr(const pugi::xml_node& node, const char* name, std::string_view fallback) {
  return std::string(attr(node, name).value_or(fallback));
}

Result<double> number_attr(const pugi::xml_node& node, const char* name, double fallback) {
  const auto text = attr(node, name);
  if (!text) return fallback;
  if (auto v = text::parse_f64(utf8::trim_whitespace(*text))) return *v;
  return fail(xml_refusal(
      fmt::format("stackup XML: {}={} is not a number", name, text::quoted(*text))));
}

// A length that places slabs: not-a-number would leave them without an order.
Result<double> length_attr(const pugi::xml_node& node, const char* name) {
  QUELLON_TRY(v, number_attr(node, name, 0.0));
  // An absent attribute gave 0.0, so a NaN means the attribute is there, and reading it again for
  // the message cannot find nullopt.
  if (std::isnan(v))
    return fail(xml_refusal(fmt::format("stackup XML: {}={} is not a number", name,
                                        text::quoted(*attr(node, name)))));
  return v;
}

std::optional<std::int32_t> integer_attr(std::string_view text) {
  return text::parse_integer<std::int32_t>(utf8::trim_whitespace(text));
}

// Line and column (from 1) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, start = i + 1;
  return {line, offset - start + 1};
}

// The document's elements, deeper than allowed?
bool nested_too_deep(const pugi::xml_document& doc) {
  // The document node is depth 0 and the root element 1, so with kMaxDepth at 256 the first
  // element refused is one at depth 257.
  int depth = 0;
  for (pugi::xml_node n = next_element(doc, doc, depth); n; n = next_element(n, doc, depth))
    if (depth > kMaxDepth) return true;
  return false;
}

// The parsed document, or the refusal of text that is not a plain XML document.
Status parse_document(pugi::xml_document& doc, std::string_view text) {
  // The size comes first, so that an oversized text is refused before anything scans it.
  if (auto refused = size_refusal(text.size())) return fail(xml_refusal(*refused));
  if (!utf8::valid(text)) return fail(xml_refusal("stackup XML: the document is not valid UTF-8"));
  // NUL is valid UTF-8 and passes the check above, but pugixml hands out NUL-terminated strings,
  // so one inside a value would cut it short.
  if (text.find('\0') != std::string_view::npos)
    return fail(xml_refusal("stackup XML: the document contains a NUL character"));
  // parse_default drops the DOCTYPE; parse_doctype keeps it as a node, which the scan below needs.
  // load_buffer parses its own copy, so later views depend on `doc`, not on `text`.
  const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(),
                                                   pugi::parse_default | pugi::parse_doctype,
                                                   pugi::encoding_utf8);
  if (!r) {
    const auto [line, column] = line_column(text, static_cast<std::size_t>(r.offset));
    return fail(xml_refusal(fmt::format("stackup XML: {} at line {} column {}", r.description(),
                                        line, column)));
  }
  // Declared entities and attribute defaults are not applied: a document that relies
  // on them would read wrongly, and entity declarations are what expansion bombs are
  // made of.
  int roots = 0;
  // The DOCTYPE and the root element are both direct children of the document, so one level is
  // enough. The parser accepts several root elements, hence the count; a text with none has
  // already failed to parse.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype && std::strstr(n.value(), "<!ENTITY"))
      return fail(xml_refusal("stackup XML: entity declarations are not supported"));
    if (n.type() == pugi::node_doctype && std::strstr(n.value(), "<!ATTLIST"))
      return fail(xml_refusal("stackup XML: attribute-list declarations are not supported"));
    roots += n.type() == pugi::node_element;
  }
  if (roots > 1) return fail(xml_refusal("stackup XML: more than one root element"));
  if (nested_too_deep(doc))
    return fail(xml_refusal(fmt::format("stackup XML: elements nested deeper than {} levels", kMaxDepth)));
  return {};
}

Result<std::vector<StackMaterial>> read_materials(const pugi::xml_node& root) {
  std::vector<StackMaterial> table;
  // Rows keep document order, and rows that share a name all stay in the table; read_layer settles
  // which one counts.
  for (const pugi::xml_node& e : descendants(root, "Material")) {
    StackMaterial m = StackMaterial::with_kind(text_attr(e, "Name", ""),
                                               utf8::to_lower(text_attr(e, "Type", "dielectric")));
    QUELLON_TRY(er, number_attr(e, "Permittivity", 1.0));
    QUELLON_TRY(tand, number_attr(e, "DielectricLossTangent", 0.0));
    QUELLON_TRY(sigma, number_attr(e, "Conductivity", 0.0));
    m.er = er;
    m.tand = tand;
    m.sigma = sigma;
    std::string_view color = attr(e, "Color").value_or("888888");
    // Strips leading '#' signs so that exactly one is put back: "FFAA00" and "#FFAA00" both end as
    // "#FFAA00". Where nothing but '#' is left, the search gives npos, which min cuts to the
    // length.
    color.remove_prefix(std::min(color.find_first_not_of('#'), color.size()));
    m.color = "#" + std::string(color);
    table.push_back(std::move(m));
  }
  return table;
}

Result<double> length_unit(const pugi::xml_node& elayers) {
  // Case is ignored, but surrounding blanks are not. The result is metres per unit: a thickness of
  // 5 in "nm" becomes 5e-9.
  const std::string unit = utf8::to_lower(text_attr(elayers, "LengthUnit", "um"));
  if (unit == "m") return 1.0;
  if (unit == "mm") return 0.001;
  if (unit == "um") return 1e-6;
  if (unit == "nm") return 1e-9;
  return fail(xml_refusal(fmt::format("stackup XML: unknown LengthUnit {}", text::quoted(unit))));
}

// The slabs, listed top down in the document, stacked upwards from -offset.
Result<std::vector<DielectricLayer>> read_slabs(const pugi::xml_node& dielectrics, double offset,
                                                double unit) {
  std::vector<DielectricLayer> slabs;
  if (!dielectrics) return slabs;
  const std::vector<pugi::xml_node> listed = dielectric_elements(dielectrics);
  // `offset` is still in document units. With offset 300 in "um" and slabs listed as A of 10, then
  // B of 300, B is placed first at -300 um and ends at 0, and A runs from 0 to 10 um.
  double zc = -(offset * unit);
  // Walking backwards starts at the lowest slab; each slab's top is the next one's bottom, so the
  // pile has no gaps.
  for (auto e = listed.rbegin(); e != listed.rend(); ++e) {
    QUELLON_TRY(t, length_attr(*e, "Thickness"));
    const double thickness = t * unit;
    slabs.push_back({text_attr(*e, "Name", ""), text_attr(*e, "Material", ""), zc, thickness});
    zc += thickness;
  }
  return slabs;
}

std::string layer_type(std::string_view type) {
  const std::string t = utf8::to_lower(type);
  if (t == "conductor") return "metal";
  if (t == "via" || t == "dielectric") return t;
  return "other";
}

Result<PdkLayer> read_layer(const pugi::xml_node& e, const std::vector<StackMaterial>& table,
                            double unit) {
  // NaN as the default lets one test below catch both an absent height and one written as NaN.
  QUELLON_TRY(zmin_raw, number_attr(e, "Zmin", std::numeric_limits<double>::quiet_NaN()));
  QUELLON_TRY(zmax_raw, number_attr(e, "Zmax", std::numeric_limits<double>::quiet_NaN()));
  const double zmin = zmin_raw * unit, zmax = zmax_raw * unit;
  if (std::isnan(zmin) || std::isnan(zmax))
    return fail(xml_refusal("stackup XML: a <Layer> without Zmin / Zmax"));

  const std::optional<std::string_view> material = attr(e, "Material");
  // Points into `table`, which must not change while it is in use. The first row of a name wins.
  const StackMaterial* row = nullptr;
  if (material)
    for (const StackMaterial& m : table)
      if (m.name == *material) {
        row = &m;
        break;
      }
  // A name that is not in the table still gets a material of kind "dielectric"; without a name,
  // "unknown" serves only to obtain values, and the layer's own material stays unset.
  const StackMaterial source =
      row ? *row : StackMaterial::with_kind(std::string(material.value_or("unknown")), "dielectric");

  const std::string type = layer_type(attr(e, "Type").value_or("conductor"));
  const auto gds_text = attr(e, "Layer");
  // An absent number and one that does not parse both end as nullopt and share a refusal. Datatype
  // differs: absent means 0, and only malformed text is refused.
  const std::optional<std::int32_t> gds = gds_text ? integer_attr(*gds_text) : std::nullopt;
  if (!gds) return fail(xml_refusal("stackup XML: a <Layer> without a numeric Layer"));
  std::int32_t datatype = 0;
  if (const auto dt_text = attr(e, "Datatype")) {
    const auto dt = integer_attr(*dt_text);
    if (!dt) return fail(xml_refusal("stackup XML: Datatype is not an integer"));
    datatype = *dt;
  }

  // Heights in the document are absolute, while a layer holds bottom and thickness: Zmin 5 and
  // Zmax 7 in "um" give z = 5e-6 and a thickness of 2e-6.
  PdkLayer layer =
      PdkLayer::make(text_attr(e, "Name", ""), *gds, datatype, zmin, zmax - zmin, source.color, type);
  layer.er = source.er;
  layer.tand = source.tand;
  layer.sigma = source.sigma;
  if (material) layer.material = std::string(*material);
  return layer;
}

}  // namespace

// The limit itself is allowed: 8388608 bytes pass and 8388609 are refused. The shift by 20 turns
// the limit into the 8 MiB of the message.
std::optional<std::string> size_refusal(std::uint64_t bytes) {
  if (bytes <= kMaxDocumentBytes) return std::nullopt;
  return fmt::format("stackup XML: the document has {} bytes, more than the {} MiB a stackup may have",
                     bytes, kMaxDocumentBytes >> 20);
}

Result<Stack> read_stackup(std::string_view document, std::string name) {
  // Owns all nodes and attribute text used below, so it has to live until the stack is built;
  // whatever the stack keeps is copied into strings of its own.
  pugi::xml_document doc;
  QUELLON_TRY_STATUS(parse_document(doc, document));
  const pugi::xml_node root = doc.document_element();
  if (local_name(root) != "Stackup")
    return fail(xml_refusal(
        fmt::format("not a stackup XML: root element is {}", text::quoted(local_name(root)))));

  QUELLON_TRY(materials, read_materials(root));
  const pugi::xml_node elayers = first_child(root, "ELayers");
  if (!elayers) return fail(xml_refusal("stackup XML has no <ELayers> element"));
  QUELLON_TRY(unit, length_unit(elayers));

  const pugi::xml_node layers_node = first_child(elayers, "Layers");
  double offset = 0.0;
  // The substrate sits among the layers, yet its offset places the slabs, so it is read before
  // them. Without a Substrate element the pile starts at 0.
  if (const pugi::xml_node substrate = layers_node ? first_child(layers_node, "Substrate") : pugi::xml_node{}) {
    QUELLON_TRY(o, length_attr(substrate, "Offset"));
    offset = o;
  }
  QUELLON_TRY(slabs, read_slabs(first_child(elayers, "Dielectrics"), offset, unit));

  std::vector<PdkLayer> layers;
  if (layers_node)
    for (const pugi::xml_node& e : descendants(layers_node, "Layer")) {
      QUELLON_TRY(layer, read_layer(e, materials, unit));
      layers.push_back(std::move(layer));
    }

  // The table is handed over only now, because read_layer looked up every layer in it.
  auto stack = Stack::make(std::move(name), std::move(layers), std::move(slabs), std::move(materials));
  if (!stack) return fail(std::move(stack).error().with_context("stackup XML: "));
  return stack;
}

}  // namespace quellon::stackup_xml
