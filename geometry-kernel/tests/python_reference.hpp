#pragma once
// Runs one of the Python reference scripts beside the tests (the independent oracles:
// geomdl, shapely, SciPy) on a JSON input and returns its JSON answer: the script is
// called as `script in.json out.json` in a fresh temporary folder, removed afterwards.
// A failing script gives a null answer, which the callers' size checks report.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/tests/support/source_dir.hpp"

namespace tessark::testing {

inline nlohmann::json python_reference(const std::string& script, const nlohmann::json& input) {
  char dir_template[] = "/tmp/quellon_reference_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return nullptr;
  const std::string dir = dir_template;
  std::ofstream(dir + "/in.json") << input.dump();
  const std::string cmd = std::string(QUELLON_PYTHON) + " " + quellon::test_support::source_dir() +
                          "/geometry-kernel/tests/" + script + " " + dir + "/in.json " + dir + "/out.json";
  nlohmann::json out;
  if (std::system(cmd.c_str()) == 0) out = nlohmann::json::parse(std::ifstream(dir + "/out.json"), nullptr, false);
  std::system(("rm -rf " + dir).c_str());
  return out.is_discarded() ? nullptr : out;
}

}  // namespace tessark::testing
