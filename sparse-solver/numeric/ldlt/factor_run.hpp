#pragma once
// One numeric factorisation: chooses where it runs, fixes the pivot perturbation,
// walks the supernode forest with the factor task and the panel finalisation, and
// packs the NumericFactor. No partial factor is ever returned: a failing node task's
// error is the result.
#include <complex>
#include <cstddef>
#include <span>

#include "common/result.hpp"
#include "sparse-solver/numeric/factor_reuse.hpp"
#include "sparse-solver/numeric/ldlt/factor_task.hpp"
#include "sparse-solver/numeric/ldlt/numeric_factor.hpp"
#include "sparse-solver/numeric/settings.hpp"

namespace kestrix::ldlt {

// (perturb, delta) from the setting: Auto uses 2^-52 max(1, largest |value|), Fixed its
// value floored at 0 (NaN gives 0), Off none.
template <class T>
bunch_kaufman::Perturbation perturbation_for(const PivotPerturbation& setting, std::span<const T> values);

// The factorisation on the pool the caller runs in. `values` are in program order.
template <class T>
quellon::Result<NumericFactor<T>, SolverError> factor_numeric(const FactorStructure& st, const InputProgram& program,
                                                              ProgramValues<T> values, const LdltSettings& settings,
                                                              FactorReuse<T> reuse, FactorPool<T>& pool);

// The same, placed by the settings' thread policy: Current runs on the caller; Fixed (and
// Auto) with k threads (0: online CPUs) in the solver pool for k and `stack_bytes`.
template <class T>
quellon::Result<NumericFactor<T>, SolverError> factor_in_pool(const FactorStructure& st, const InputProgram& program,
                                                              ProgramValues<T> values, const LdltSettings& settings,
                                                              std::size_t stack_bytes, FactorReuse<T> reuse,
                                                              FactorPool<T>& pool);

extern template bunch_kaufman::Perturbation perturbation_for<double>(const PivotPerturbation&, std::span<const double>);
extern template bunch_kaufman::Perturbation perturbation_for<std::complex<double>>(
    const PivotPerturbation&, std::span<const std::complex<double>>);
extern template quellon::Result<NumericFactor<double>, SolverError> factor_numeric<double>(
    const FactorStructure&, const InputProgram&, ProgramValues<double>, const LdltSettings&, FactorReuse<double>,
    FactorPool<double>&);
extern template quellon::Result<NumericFactor<std::complex<double>>, SolverError> factor_numeric<std::complex<double>>(
    const FactorStructure&, const InputProgram&, ProgramValues<std::complex<double>>, const LdltSettings&,
    FactorReuse<std::complex<double>>, FactorPool<std::complex<double>>&);
extern template quellon::Result<NumericFactor<double>, SolverError> factor_in_pool<double>(
    const FactorStructure&, const InputProgram&, ProgramValues<double>, const LdltSettings&, std::size_t,
    FactorReuse<double>, FactorPool<double>&);
extern template quellon::Result<NumericFactor<std::complex<double>>, SolverError> factor_in_pool<std::complex<double>>(
    const FactorStructure&, const InputProgram&, ProgramValues<std::complex<double>>, const LdltSettings&, std::size_t,
    FactorReuse<std::complex<double>>, FactorPool<std::complex<double>>&);

}  // namespace kestrix::ldlt
