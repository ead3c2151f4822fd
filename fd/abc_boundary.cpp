/*
 * Builds the absorbing boundary without reading either input, so creation always succeeds.
 */
#include "fd/abc_boundary.hpp"

namespace quellon::fd {

Result<AbcBoundary> AbcBoundary::create(const FaceSpec::Abc&, const BoundaryInputs&) { return AbcBoundary{}; }

}  // namespace quellon::fd
