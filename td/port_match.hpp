#pragma once
// Modal ports matched to their own mode. On a port face the operator's upwind flux
// against a zero exterior absorbs a wave of the free-space impedance; for the mode's
// share of the face fields (its amplitudes V in E and I in H) the flux uses the mode's
// admittance Y instead: the E rows get -Y V and the H rows -I / Y where the plain flux
// gives -V and -I. Both corrections are rank one per port, symmetric in the energy
// inner product and dissipative for every Y > 0, and a mode of admittance Y leaves the
// port without reflection. Y is the mode's admittance at one frequency; a wave of
// admittance Y' at another frequency reflects (Y - Y') / (Y + Y').
#include <span>
#include <vector>

#include "td/operator.hpp"

namespace quellon::td {

// The port's modal projections and lifted patterns (see ModalCoupling), from its faces,
// the sampled mode and the operator's geometry and materials.
ModalCoupling modal_coupling(const DgOperator& op, const OperatorPort& port);

// The port medium: the face-area-weighted mean relative eps and mu of the elements
// behind the port's faces (each the mean over the three axes).
std::pair<double, double> port_medium(const DgOperator& op, const OperatorPort& port);

// V (E on the mode's e) and I (H on its companion h) of a state.
double modal_voltage(const ModalCoupling& m, std::span<const double> y);
double modal_current(const ModalCoupling& m, std::span<const double> y);

// out += the matched ports' corrections to the plain port flux for the state y.
void add_port_corrections(const DgOperator& op, std::span<const double> y, std::span<double> out);

// The corrections as (row, column, value) entries of the operator's matrix.
struct PortEntries {
  std::vector<Index> rows, cols;
  std::vector<double> values;
};
PortEntries port_correction_entries(const DgOperator& op);

// The state-sized source vector of a port: a run driven by w(t) times it sends the
// mode into the domain with E amplitude w(t) (an incident wave of admittance Y).
std::vector<double> port_source_vector(const DgOperator& op, const OperatorPort& port);

// Matches the operator's ports at wavenumber k for the life of the scope (k <= 0 keeps
// the defaults) and restores the previous admittances after it.
class PortMatchScope {
 public:
  PortMatchScope(DgOperator& op, double k);
  ~PortMatchScope();
  PortMatchScope(const PortMatchScope&) = delete;
  PortMatchScope& operator=(const PortMatchScope&) = delete;

 private:
  DgOperator& op_;
  std::vector<double> saved_;
};

}  // namespace quellon::td
