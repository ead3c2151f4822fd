#pragma once
// The STEP reader's one entry: the text of a file to its named triangulated solids in
// the file's length unit, or one error text and nothing of the file.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/step/tessellate/assemble.hpp"

namespace tessark {

// The solids of a file in the reader's order (ascending solid id, a solid's placements
// in turn) in the file's unit and the length of that unit in metres (0.001 when the
// file names none, and then `unit_assumed`). A part drawn in another unit than the
// file's (a context in metres inside a millimetre assembly) is scaled into it.
struct StepFile {
  std::vector<StepSolid> solids;
  double unit_m = 0.001;
  bool unit_assumed = false;
};

class Part21File;

namespace step {

// The parsed file's units resolved and its entities decoded: one model per set of
// units its solids are drawn in (one for most files), in the order of their first
// solids, each model's solids scaled into the file's unit; one model without solids
// for a file that has none. Or "#{}: {}" (instance id and message).
quellon::Result<std::vector<StepBrep>, std::string> decode_file(const Part21File& file);

// Parses, resolves the units, decodes and tessellates the text. Errors: "at byte {}:
// {}" for a syntax error, "#{}: {}" for an entity or face failure (instance id and
// message), "no solid (MANIFOLD_SOLID_BREP) in the file". One text always gives one
// result, whatever the number of threads.
quellon::Result<StepFile, std::string> read_step(std::string_view text);

}  // namespace step
}  // namespace tessark
