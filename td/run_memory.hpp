#pragma once
// The memory a transient run takes beyond its session, known before it starts: the
// frames it records, its state copies and the work vectors of its integrator (the
// Krylov basis of exponential frames). A run that would not fit is refused at its start.
#include <cstddef>

#include "common/memory_budget.hpp"
#include "td/run_records.hpp"

namespace quellon::td {

// The peak of a run of `steps` frames of `n_rec` recorded values on n_dof unknowns;
// `driven` runs hold the augmented vectors of exponential frames' drive pieces as well,
// and a value per frame of the drive and of each of `modal_ports` for the check of a
// cut run.
memory::PeakEstimate transient_peak(std::size_t n_dof, std::size_t steps, std::size_t n_rec, bool driven,
                                    const RunSettings& settings, std::size_t modal_ports = 0);

// Throws memory::OutOfMemory with the refusal's text when the run does not fit.
void require_transient_fits(std::size_t n_dof, std::size_t steps, std::size_t n_rec, bool driven,
                            const RunSettings& settings, std::size_t modal_ports);

}  // namespace quellon::td
