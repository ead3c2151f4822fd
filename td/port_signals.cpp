#include "td/port_signals.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quellon::td {
Result<std::vector<std::size_t>> port_indices(const DgOperator& op, std::span<const std::int32_t> port_tags,
                                              std::span<const std::int64_t> tags) {
  std::vector<std::size_t> out;
  out.reserve(tags.size());
  for (const std::int64_t tag : tags) {
    std::size_t i = 0;
    while (i < port_tags.size() && port_tags[i] != tag) ++i;
    if (i == port_tags.size())
      return fail(Error::value(fmt::format("face tag {} carries no port of the operator", tag)));
    if (i >= op.ports.size() || !op.ports[i].mode)
      return fail(
          Error::value(fmt::format("the port on face tag {} is an absorbing boundary, not a modal port", tag)));
    out.push_back(i);
  }
  return out;
}

Result<std::vector<double>, std::string> port_amplitudes(const DgOperator& op, std::span<const double> states,
                                                         std::span<const std::size_t> ports) {
  const std::size_t n_dof = op.n_dof();
  const std::size_t len = states.size();
  if (n_dof == 0 ? len != 0 : len % n_dof != 0)
    return fail(fmt::format("the trajectory length {} is not a multiple of n_dof = {}", len, n_dof));
  for (const std::size_t p : ports)
    if (p >= op.ports.size() || !op.ports[p].mode) return fail(fmt::format("port {} is not a modal port of the operator", p));
  const std::size_t n_frames = n_dof == 0 ? 0 : len / n_dof;
  const ReferenceElement& re = op.reference;
  const std::size_t np = re.np, nfp = re.nfp;
  std::vector<double> out;
  out.reserve(ports.size() * n_frames);
  for (const std::size_t p : ports) {
    const OperatorPort& port = op.ports[p];
    for (std::size_t k = 0; k < n_frames; ++k) {
      const double* y = states.data() + k * n_dof;
      double num = 0.0, den = 0.0;
      for (std::size_t q = 0; q < port.faces.size(); ++q) {
        const auto [e, f] = port.faces[q];
        const double w = op.faces[4 * e + f].face_fscale * std::fabs(op.geometry[e].det_j);
        for (std::size_t j = 0; j < nfp; ++j) {
          const double wj = w * re.face_weights[f][j];
          const double* field = y + e * 6 * np + 6 * re.face_nodes[f][j];
          const Vec3& mode = port.node_fields[q * nfp + j].e;
          num += wj * (mode[0] * field[0] + mode[1] * field[1] + mode[2] * field[2]);
          den += wj * (mode[0] * mode[0] + mode[1] * mode[1] + mode[2] * mode[2]);
        }
      }
      out.push_back(den > 0.0 ? num / den : 0.0);
    }
  }
  return out;
}

Result<std::vector<double>> modal_source_vector(const DgOperator& op, std::span<const std::int32_t> port_tags,
                                                std::int32_t tag) {
  const std::int64_t wide = tag;
  QUELLON_TRY(index, port_indices(op, port_tags, std::span<const std::int64_t>(&wide, 1)));
  const OperatorPort& port = op.ports[index.front()];
  const ReferenceElement& re = op.reference;
  const std::size_t np = re.np, nfp = re.nfp;
  std::vector<double> s(op.n_dof(), 0.0);
  for (std::size_t q = 0; q < port.faces.size(); ++q) {
    const auto [k, f] = port.faces[q];
    const ElementFace& face = op.faces[4 * k + f];
    const Vec3& n = face.face_normal;
    const double half_f = 0.5 * face.face_fscale;
    for (std::size_t j = 0; j < nfp; ++j) {
      const ModeField& m = port.node_fields[q * nfp + j];
      const Vec3 ne = cross(n, m.e), nh = cross(n, m.h);
      const Vec3 nne = cross(n, ne), nnh = cross(n, nh);
      const Vec3 a{nh[0] - nne[0], nh[1] - nne[1], nh[2] - nne[2]};
      const Vec3 g{-ne[0] - nnh[0], -ne[1] - nnh[1], -ne[2] - nnh[2]};
      for (std::size_t i = 0; i < np; ++i) {
        const double lift = re.lift[i * 4 * nfp + f * nfp + j];
        double* node = s.data() + 6 * (np * k + i);
        for (int c = 0; c < 3; ++c) {
          node[c] += half_f * lift * op.inv_eps[k][c] * a[c];
          node[3 + c] += half_f * lift * op.inv_mu[k][c] * g[c];
        }
      }
    }
  }
  return s;
}

}  // namespace quellon::td
