#include "td/port_match.hpp"

#include <cmath>
#include <map>

namespace quellon::td {
namespace {

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The part of v tangential to the face of unit normal n.
Vec3 tangential(const Vec3& v, const Vec3& n) {
  // Needs n of unit length: v = (1, 2, 3) with n = (0, 0, 1) gives vn = 3 and the result (1, 2,
  // 0).
  const double vn = dot3(v, n);
  return {v[0] - vn * n[0], v[1] - vn * n[1], v[2] - vn * n[2]};
}

// Sums keyed by state index, flattened in ascending index order.
void flatten(const std::map<Index, double>& sums, std::vector<Index>& index, std::vector<double>& value,
             double scale) {
  // One pass over the sorted map appends to both arrays, so index[k] and value[k] stay a pair
  // provided both start at equal length.
  index.reserve(sums.size());
  value.reserve(sums.size());
  for (const auto& [i, v] : sums) {
    index.push_back(i);
    value.push_back(v * scale);
  }
}

double weighted_sum(std::span<const Index> index, std::span<const double> weight, std::span<const double> y) {
  double s = 0.0;
  for (std::size_t i = 0; i < index.size(); ++i) s += weight[i] * y[index[i]];
  return s;
}

}  // namespace

std::pair<double, double> port_medium(const DgOperator& op, const OperatorPort& port) {
  double area = 0.0, eps = 0.0, mu = 0.0;
  for (const auto& [e, f] : port.faces) {
    // The operator holds reciprocals of eps and mu, hence the inversion before averaging: inv_eps
    // of (0.5, 0.5, 0.25) gives (2 + 2 + 4) / 3 = 2.67 for that element.
    const double a = 0.5 * op.faces[4 * e + f].face_fscale * std::fabs(op.geometry[e].det_j);
    const Vec3& ie = op.inv_eps[e];
    const Vec3& im = op.inv_mu[e];
    area += a;
    eps += a * (1.0 / ie[0] + 1.0 / ie[1] + 1.0 / ie[2]) / 3.0;
    mu += a * (1.0 / im[0] + 1.0 / im[1] + 1.0 / im[2]) / 3.0;
  }
  // A port without faces gets the vacuum values instead of 0 / 0; the negated test also catches a
  // NaN area.
  if (!(area > 0.0)) return {1.0, 1.0};
  return {eps / area, mu / area};
}

// The face mass matrix turns the tangential mode into weights, the lift matrix turns it into
// patterns. Without a mode the coupling comes back empty, which the correction functions take as a
// port to skip.
ModalCoupling modal_coupling(const DgOperator& op, const OperatorPort& port) {
  ModalCoupling m;
  if (!port.mode) return m;
  const ReferenceElement& re = op.reference;
  const std::size_t np = re.np, nfp = re.nfp, q4 = 4 * nfp;
  // Maps, because an element with two faces on the port reaches the same state entry twice and the
  // shares have to add up.
  std::map<Index, double> e_weight, h_weight, e_pattern, h_pattern;
  double e_norm = 0.0, h_norm = 0.0;
  std::vector<Vec3> et(nfp), ht(nfp);
  for (std::size_t q = 0; q < port.faces.size(); ++q) {
    const auto [e, f] = port.faces[q];
    const ElementFace& face = op.faces[4 * e + f];
    const double w = face.face_fscale * std::fabs(op.geometry[e].det_j);  // twice the face area
    const double half_f = 0.5 * face.face_fscale;
    for (std::size_t j = 0; j < nfp; ++j) {
      et[j] = tangential(port.node_fields[q * nfp + j].e, face.face_normal);
      ht[j] = tangential(port.node_fields[q * nfp + j].h, face.face_normal);
    }
    const std::vector<double>& mf = re.face_mass[f];
    for (std::size_t j = 0; j < nfp; ++j) {
      Vec3 me{0.0, 0.0, 0.0}, mh{0.0, 0.0, 0.0};
      for (std::size_t k = 0; k < nfp; ++k)
        for (int c = 0; c < 3; ++c) {
          me[c] += mf[j * nfp + k] * et[k][c];
          mh[c] += mf[j * nfp + k] * ht[k][c];
        }
      e_norm += w * dot3(et[j], me);
      h_norm += w * dot3(ht[j], mh);
      // Six values per node, E at 0 to 2 and H at 3 to 5, nodes grouped by element: with np = 4,
      // node 1 of element 2 starts at 6 * (4 * 2 + 1) = 54.
      const Index node = 6 * (np * e + re.face_nodes[f][j]);
      for (int c = 0; c < 3; ++c) {
        e_weight[node + c] += w * me[c];
        h_weight[node + 3 + c] += w * mh[c];
      }
    }
    // The lift carries face values to all np nodes of the element, so the patterns have rows for
    // nodes off the face while the weights stay on it.
    for (std::size_t i = 0; i < np; ++i) {
      const Index node = 6 * (np * e + i);
      for (int c = 0; c < 3; ++c) {
        double se = 0.0, sh = 0.0;
        for (std::size_t j = 0; j < nfp; ++j) {
          const double lift = re.lift[i * q4 + f * nfp + j];
          se += lift * et[j][c];
          sh += lift * ht[j][c];
        }
        e_pattern[node + c] += half_f * op.inv_eps[e][c] * se;
        h_pattern[node + 3 + c] += half_f * op.inv_mu[e][c] * sh;
      }
    }
  }
  // A mode that vanishes on the port's faces has no modal share to match.
  if (!(e_norm > 0.0) || !(h_norm > 0.0)) return m;
  m.e_norm = e_norm;
  flatten(e_weight, m.e_index, m.e_weight, 1.0 / e_norm);
  flatten(h_weight, m.h_index, m.h_weight, 1.0 / h_norm);
  flatten(e_pattern, m.e_rows, m.e_pattern, 1.0);
  flatten(h_pattern, m.h_rows, m.h_pattern, 1.0);
  return m;
}

double modal_voltage(const ModalCoupling& m, std::span<const double> y) { return weighted_sum(m.e_index, m.e_weight, y); }

double modal_current(const ModalCoupling& m, std::span<const double> y) { return weighted_sum(m.h_index, m.h_weight, y); }

void add_port_corrections(const DgOperator& op, std::span<const double> y, std::span<double> out) {
  for (const OperatorPort& port : op.ports) {
    const ModalCoupling& m = port.coupling;
    if (m.e_index.empty() || port.admittance == 1.0) continue;
    // Y = 0.8 gives ce = 0.2 V and ch = -0.25 I. Later ports read y again after out has changed,
    // so the two must not share storage.
    const double ce = -(port.admittance - 1.0) * modal_voltage(m, y);
    const double ch = -(1.0 / port.admittance - 1.0) * modal_current(m, y);
    for (std::size_t k = 0; k < m.e_rows.size(); ++k) out[m.e_rows[k]] += ce * m.e_pattern[k];
    for (std::size_t k = 0; k < m.h_rows.size(); ++k) out[m.h_rows[k]] += ch * m.h_pattern[k];
  }
}

// Writes each correction as a dense outer product, rows times columns entries per field, with the
// same factors as add_port_corrections. An element touching two ports can yield the same (row,
// column) twice, so repeated entries have to be summed. The values are fixed at the current
// admittances and do not follow a later match.
PortEntries port_correction_entries(const DgOperator& op) {
  PortEntries out;
  auto outer = [&](std::span<const Index> rows, std::span<const double> pattern, std::span<const Index> cols,
                   std::span<const double> weight, double scale) {
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < cols.size(); ++c) {
        out.rows.push_back(rows[r]);
        out.cols.push_back(cols[c]);
        out.values.push_back(scale * pattern[r] * weight[c]);
      }
  };
  for (const OperatorPort& port : op.ports) {
    const ModalCoupling& m = port.coupling;
    if (m.e_index.empty() || port.admittance == 1.0) continue;
    outer(m.e_rows, m.e_pattern, m.e_index, m.e_weight, -(port.admittance - 1.0));
    outer(m.h_rows, m.h_pattern, m.h_index, m.h_weight, -(1.0 / port.admittance - 1.0));
  }
  return out;
}

std::vector<double> port_source_vector(const DgOperator& op, const OperatorPort& port) {
  std::vector<double> s(op.n_dof(), 0.0);
  const ModalCoupling& m = port.coupling;
  // The exterior wave (E, H) = (w e, w Y h): 2 Y w in the modal E flux, 2 w in the H flux.
  for (std::size_t k = 0; k < m.e_rows.size(); ++k) s[m.e_rows[k]] += 2.0 * port.admittance * m.e_pattern[k];
  for (std::size_t k = 0; k < m.h_rows.size(); ++k) s[m.h_rows[k]] += 2.0 * m.h_pattern[k];
  return s;
}

// Ports without a mode keep their admittance.
void DgOperator::match_ports(double k) {
  for (OperatorPort& port : ports)
    if (port.mode) port.admittance = matched_admittance(port.dispersion, k);
}

// The old admittances are saved before match_ports overwrites them, and are saved even when k
// leaves them alone, so the destructor needs no special case.
PortMatchScope::PortMatchScope(DgOperator& op, double k) : op_(op) {
  saved_.reserve(op.ports.size());
  for (const OperatorPort& port : op.ports) saved_.push_back(port.admittance);
  if (k > 0.0) op.match_ports(k);
}

// Restores by position through the held reference: the operator has to outlive the scope, and its
// port list must keep its order and not shrink meanwhile.
PortMatchScope::~PortMatchScope() {
  for (std::size_t i = 0; i < saved_.size(); ++i) op_.ports[i].admittance = saved_[i];
}

}  // namespace quellon::td
