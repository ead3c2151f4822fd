#pragma once
// Tests: the source tree's root. CTest hands it over in QUELLON_SOURCE_DIR; a test
// program started by hand, without it, takes the tree it was configured from.
#include <cstdlib>
#include <string>

namespace quellon::test_support {

// The tree CMake configured the tests from (its own small library, so that the test
// programs' objects do not depend on where the tree lies).
const char* configured_source_dir();

inline std::string source_dir() {
  if (const char* dir = std::getenv("QUELLON_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return configured_source_dir();
}

}  // namespace quellon::test_support
