/*
 * Builds a passive R-L-C sheet from its face specification, checking the series values before
 * sizing the sheet, and turns its impedance into a boundary coefficient at each frequency.
 */
#include "fd/lumped_element.hpp"

#include <fmt/format.h>

#include "fd/lumped_sheet.hpp"

namespace quellon::fd {

Result<LumpedElement> LumpedElement::create(const FaceSpec::LumpedElement& spec, const BoundaryInputs& in) {
  const std::string what = fmt::format("LumpedElement on tag {}", spec.tag);
  QUELLON_TRY_STATUS(lumped_sheet::check_series(spec.r, spec.l, spec.c, what));
  QUELLON_TRY(sheet, lumped_sheet::size(spec.width, spec.height, spec.direction, in, what));
  LumpedElement e;
  e.c = spec.c;
  e.r = spec.r;
  e.l = spec.l;
  e.w = sheet.w;
  e.h = sheet.h;
  return e;
}

std::complex<double> LumpedElement::gamma(const FreqContext& ctx) const {
  // The factor w / h converts the element's impedance to a sheet impedance: 50 ohm with w / h = 2
  // becomes 100 ohm per square.
  return port_terms::sheet_gamma(ctx.k0, lumped_sheet::series_impedance(r, l, c, ctx.omega) * (w / h));
}

}  // namespace quellon::fd
