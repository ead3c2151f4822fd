#include "fd/user_defined_port.hpp"

namespace quellon::fd {

// The power is reported by the set-up only: the field is taken as given.
Result<UserDefinedPort> UserDefinedPort::create(const FaceSpec::UserDefined& spec, const BoundaryInputs& in) {
  UserDefinedPort p;
  p.number = in.port_number;
  p.e_field = spec.e_field;
  return p;
}

}  // namespace quellon::fd
