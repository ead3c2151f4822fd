#include "td/port_signals.hpp"

#include <fmt/format.h>

#include <cmath>

#include "td/port_match.hpp"
#include "td/real_fft.hpp"

namespace quellon::td {
// The position of a tag in port_tags is taken as the index into op.ports, so the two lists have to
// run in parallel. The first match wins, the output keeps the order and repeats of tags, and the
// first tag that fails ends the call.
Result<std::vector<std::size_t>> port_indices(const DgOperator& op, std::span<const std::int32_t> port_tags,
                                              std::span<const std::int64_t> tags) {
  std::vector<std::size_t> out;
  out.reserve(tags.size());
  for (const std::int64_t tag : tags) {
    // The comparison is made in 64 bits, so a tag outside the 32-bit range finds no match instead
    // of wrapping onto another one.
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

namespace {

// P_e (E on the mode's e) or P_h (H on its companion h) of one frame: the weighted
// least-squares amplitude with the faces' lumped quadrature weights.
double lumped_amplitude(const DgOperator& op, const OperatorPort& port, const double* y, bool magnetic) {
  // Divides the weighted product of field and mode by that of the mode with itself, so a field of
  // 3 times the mode gives 3. Unlike modal_coupling it uses one weight per node in place of the
  // face mass matrix, and the sampled mode vectors with any normal part left in. The two estimates
  // of an amplitude can therefore differ slightly.
  const ReferenceElement& re = op.reference;
  const std::size_t np = re.np, nfp = re.nfp;
  const std::size_t offset = magnetic ? 3 : 0;
  double num = 0.0, den = 0.0;
  for (std::size_t q = 0; q < port.faces.size(); ++q) {
    const auto [e, f] = port.faces[q];
    const double w = op.faces[4 * e + f].face_fscale * std::fabs(op.geometry[e].det_j);
    for (std::size_t j = 0; j < nfp; ++j) {
      const double wj = w * re.face_weights[f][j];
      const double* field = y + e * 6 * np + 6 * re.face_nodes[f][j] + offset;
      const ModeField& m = port.node_fields[q * nfp + j];
      const Vec3& mode = magnetic ? m.h : m.e;
      num += wj * (mode[0] * field[0] + mode[1] * field[1] + mode[2] * field[2]);
      den += wj * (mode[0] * mode[0] + mode[1] * mode[1] + mode[2] * mode[2]);
    }
  }
  // A mode that is zero at the port's nodes gives amplitude 0 rather than 0 / 0.
  return den > 0.0 ? num / den : 0.0;
}

// The checks every trajectory query makes: a whole number of frames, modal ports only.
Result<std::size_t, std::string> frame_count(const DgOperator& op, std::span<const double> states,
                                             std::span<const std::size_t> ports) {
  const std::size_t n_dof = op.n_dof();
  const std::size_t len = states.size();
  // With n_dof = 0 the remainder would divide by zero, so such an operator accepts only an empty
  // trajectory.
  if (n_dof == 0 ? len != 0 : len % n_dof != 0)
    return fail(fmt::format("the trajectory length {} is not a multiple of n_dof = {}", len, n_dof));
  for (const std::size_t p : ports)
    if (p >= op.ports.size() || !op.ports[p].mode) return fail(fmt::format("port {} is not a modal port of the operator", p));
  return n_dof == 0 ? 0 : len / n_dof;
}

}  // namespace

Result<std::vector<double>, std::string> port_amplitudes(const DgOperator& op, std::span<const double> states,
                                                         std::span<const std::size_t> ports, bool magnetic) {
  QUELLON_TRY(n_frames, frame_count(op, states, ports));
  const std::size_t n_dof = op.n_dof();
  std::vector<double> out;
  out.reserve(ports.size() * n_frames);
  // Frame k of the p-th requested port lands at p * n_frames + k.
  for (const std::size_t p : ports)
    for (std::size_t k = 0; k < n_frames; ++k)
      out.push_back(lumped_amplitude(op, op.ports[p], states.data() + k * n_dof, magnetic));
  return out;
}

Result<std::vector<double>, std::string> port_waves(const DgOperator& op, std::span<const double> states,
                                                    std::span<const std::size_t> ports, bool reflected,
                                                    double frame_tau) {
  QUELLON_TRY(n_frames, frame_count(op, states, ports));
  const std::size_t n_dof = op.n_dof();
  std::vector<double> out;
  out.reserve(ports.size() * n_frames);
  RealFft fft(n_frames);
  std::vector<double> v(n_frames), i(n_frames);
  const double sign = reflected ? -1.0 : 1.0;
  for (const std::size_t p : ports) {
    const OperatorPort& port = op.ports[p];
    for (std::size_t k = 0; k < n_frames; ++k) {
      const std::span<const double> y = states.subspan(k * n_dof, n_dof);
      v[k] = modal_voltage(port.coupling, y);
      i[k] = modal_current(port.coupling, y);
    }
    const std::vector<std::complex<double>> vf = fft.forward(v), cf = fft.forward(i);
    std::vector<std::complex<double>> wave(vf.size());
    for (std::size_t b = 0; b < vf.size(); ++b) {
      // Bin b is the frequency b / (N dt), the wavenumber 2 pi b / (N c dt).
      const double k = 6.283185307179586 * static_cast<double>(b) / (static_cast<double>(n_frames) * frame_tau);
      // frame_tau is c times the frame spacing, a length in mesh units: 100 frames at 0.5 put bin
      // 10 at k = 62.83 / 50 = 1.257.
      const std::complex<double> z = wave_impedance(port.dispersion, k);
      // A power wave: |wave|^2 / 2 the power the mode carries (in units of 1 / eta0). A TE
      // mode carries none at zero frequency (Z = 0).
      const double scale = std::abs(z) > 0.0 ? std::sqrt(port.coupling.e_norm / std::abs(z)) : 0.0;
      wave[b] = 0.5 * scale * (vf[b] + sign * z * cf[b]);
    }
    const std::vector<double> signal = fft.inverse(wave);
    out.insert(out.end(), signal.begin(), signal.end());
  }
  return out;
}

Result<std::vector<double>> modal_source_vector(const DgOperator& op, std::span<const std::int32_t> port_tags,
                                                std::int32_t tag) {
  // Widened into a local so that a one-element span can point at it for the lookup.
  const std::int64_t wide = tag;
  QUELLON_TRY(index, port_indices(op, port_tags, std::span<const std::int64_t>(&wide, 1)));
  // Success means exactly one index, so front() exists. The vector contains the port's present
  // admittance, so it has to be built under the same match as the run it drives.
  return port_source_vector(op, op.ports[index.front()]);
}

}  // namespace quellon::td
