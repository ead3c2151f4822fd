#pragma once
// Stacks as coilsmith `Pdk` JSON dictionaries: patterned layers, background slabs, the
// material table and a substrate/oxide summary, every length in micrometres. Objects
// keep their keys in ascending byte order; reals are floats (NaN and infinities as
// null) and GDS numbers integers.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::stack_json {

// The dictionary of a stack; of two table rows with one name, the later is written.
nlohmann::json to_value(const rfic::Stack& stack);

// The stack a dictionary describes. A non-empty "dielectrics" list is taken with the
// "materials" table; without one, the layers get the standard background from the
// "substrate" and "oxide" summary. An optional key may be absent (its default is taken)
// but not hold a value of another kind: a string where a number belongs, or a slab entry
// that is no object, is refused rather than replaced by the default. Every refusal is
// ErrorKind::Value "stack JSON: ..." naming the first faulty key in reading order; the
// refusals of Stack::make follow the same prefix.
Result<rfic::Stack> stack_from_value(const nlohmann::json& value);

// The rows of a "materials" object, one per entry in ascending order of name; refused
// when it is no object.
Result<std::vector<rfic::StackMaterial>> collect_materials(const nlohmann::json& materials);

// One material row from its name and object; refused when it is no object or holds a
// number of another kind.
Result<rfic::StackMaterial> material_entry(std::string name, const nlohmann::json& value);

}  // namespace quellon::stack_json
