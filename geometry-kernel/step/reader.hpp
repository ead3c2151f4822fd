#pragma once
// The STEP reader's one entry: the text of a file to its named triangulated solids in
// the file's length unit, or one error text and nothing of the file.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/step/tessellate/assemble.hpp"

namespace tessark {

// The solids of a file in the reader's order and the length of the file's unit in
// metres (0.001 when the file names none, and then `unit_assumed`).
struct StepFile {
  std::vector<StepSolid> solids;
  double unit_m = 0.001;
  bool unit_assumed = false;
};

class Part21File;

namespace step {

// The parsed file's units resolved and its entities decoded: the model in the file's
// unit, or "#{}: {}" (instance id and message).
quellon::Result<StepBrep, std::string> decode_file(const Part21File& file);

// Parses, resolves the units, decodes and tessellates the text. Errors: "at byte {}:
// {}" for a syntax error, "#{}: {}" for an entity or face failure (instance id and
// message), "no solid (MANIFOLD_SOLID_BREP) in the file". One text always gives one
// result, whatever the number of threads.
quellon::Result<StepFile, std::string> read_step(std::string_view text);

}  // namespace step
}  // namespace tessark
