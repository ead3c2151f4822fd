#include "td/port_mode.hpp"

namespace quellon::td {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool has_mode_field(const PortMode& mode) {
  return std::visit(Overloaded{[](const Absorbing&) { return false; }}, mode);
}

std::optional<ModeField> mode_field(const PortMode& mode, const Vec3&) {
  return std::visit(Overloaded{[](const Absorbing&) -> std::optional<ModeField> { return std::nullopt; }},
                    mode);
}

}  // namespace quellon::td
