#pragma once
// Ports by face tag: the lookup, the modal amplitudes and waves of recorded states on a
// port's faces, and the source vector that injects a port's mode.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "td/operator.hpp"

namespace quellon::td {

// One port index per requested face tag (the first port on the tag); a tag without a
// port, or whose port is an absorbing boundary, is a ValueError.
Result<std::vector<std::size_t>> port_indices(const DgOperator& op, std::span<const std::int32_t> port_tags,
                                              std::span<const std::int64_t> tags);

// P_e of every port over the frames of `states` (n_frames blocks of n_dof values),
// port-major: the least-squares amplitude of the port's mode field in E on its faces,
// 0 when the mode vanishes there; with `magnetic`, P_h, that of its companion h in H.
Result<std::vector<double>, std::string> port_amplitudes(const DgOperator& op, std::span<const double> states,
                                                         std::span<const std::size_t> ports, bool magnetic = false);

// The incident (into the domain) or reflected modal power wave of every port over the
// frames of `states`, port-major, for frames frame_tau apart in the operator's time: with
// V and I the modal amplitudes of E and H (ModalCoupling), Z(f) the mode's wave impedance
// and N the integral of |e_t|^2 over the port, the wave whose spectrum is
// sqrt(N / |Z(f)|) (V(f) + Z(f) I(f)) / 2, or sqrt(N / |Z(f)|) (V(f) - Z(f) I(f)) / 2 when
// `reflected`, bin by bin of the frames' discrete Fourier transform: half its squared
// magnitude is the power of the wave (in units of 1 / eta0). A ratio of the spectra of
// two such waves, over the same frames, is an S-parameter referenced to the modes' wave
// impedances, whatever the ports' patterns and sizes.
Result<std::vector<double>, std::string> port_waves(const DgOperator& op, std::span<const double> states,
                                                    std::span<const std::size_t> ports, bool reflected,
                                                    double frame_tau);

// The state-sized vector s such that a run driven by w(t) s injects the mode of the
// port on face tag `tag` with E amplitude w(t): the exterior wave (w e, w Y h) through
// the port faces' matched flux (Y the port's admittance).
Result<std::vector<double>> modal_source_vector(const DgOperator& op, std::span<const std::int32_t> port_tags,
                                                std::int32_t tag);

}  // namespace quellon::td
