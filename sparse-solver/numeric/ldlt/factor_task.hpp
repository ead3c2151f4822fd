#pragma once
// The work of one supernode in the numeric factorisation: assemble its panel from the
// input values, subtract the updates of its descendants, factor its fully-summed
// columns, and commit its pivots; and the finalisation that renumbers, sorts and
// trims the panel once no later supernode reads it. Shared state of one run lives in
// the FactorContext.
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/numeric/ldlt/descendant_update.hpp"
#include "sparse-solver/numeric/ldlt/front_factor.hpp"
#include "sparse-solver/numeric/ldlt/input_program.hpp"
#include "sparse-solver/numeric/ldlt/supernode_store.hpp"
#include "sparse-solver/numeric/settings.hpp"

namespace kestrix {

// The settings every node task reads, copied once per run from LdltSettings (the
// front's and the update's carry the caller's stop request).
struct NodeSettings {
  FrontSettings front;
  UpdateSettings update;
  std::optional<double> drop_tolerance;
};

NodeSettings node_settings(const LdltSettings& settings);

// The recycled dense work memory of a factorisation; a solver keeps it across
// refactorisations.
template <class T>
struct FactorPool {
  ScratchPool<FrontWorkspace<T>> fronts;
  bunch_kaufman::VectorPool<T> vectors;
  ScratchPool<UpdateWorkspace<T>> updates;
};

// The update of a supernode with two or more children, applied child subtree by child
// subtree as the children finish: sources ascend and each subtree's indices lie below
// its child, so a subtree's records follow those of the subtrees before it. Every part
// runs under the form of all the records, so each entry receives the same subtractions
// in the same order as from one call, but the parts of the children that finish first
// no longer wait for the last one.
struct EarlyUpdate {
  std::mutex lock;
  std::vector<std::uint8_t> done;  // per child: its task finished
  std::size_t applied = 0;         // children whose subtree's records are in the panel
  bool running = false;            // a thread is applying parts
  UpdateForm form;                 // set with the first part
};

// Shared by every task and finalisation of one run; each writes only its own panel,
// rows, record and columns of the per-column arrays.
template <class T>
struct FactorContext {
  FactorContext(const FactorStructure& structure, const InputProgram& prog, ProgramValues<T> vals,
                const NodeSettings& node, bunch_kaufman::Perturbation p, FactorPool<T>& pools)
      : st(structure), program(prog), values(vals), settings(node), perturbation(p), pool(pools) {}

  const FactorStructure& st;
  const InputProgram& program;
  ProgramValues<T> values;
  const NodeSettings& settings;
  bunch_kaufman::Perturbation perturbation;
  FactorPool<T>& pool;

  SupernodeStore<T> store;
  std::vector<NodeRecord> records;
  std::vector<Index> final_position;  // per elimination index; NONE until its supernode is factored
  store::ColumnArrays<T> columns;     // per final position
  std::vector<std::uint64_t> col_start;
  ThreadBuffers<T> products;          // descendant-update products, per thread
  std::vector<std::unique_ptr<EarlyUpdate>> early;  // per supernode; null: updated in its own task
  std::atomic<std::uint64_t> perturbed{0}, positive{0}, negative{0}, zero{0};
};

namespace node {

// Factors supernode s; its sources are factored already.
template <class T>
quellon::Result<void, SolverError> factor_supernode(FactorContext<T>& cx, Index s);

// Sets up the early updates of every supernode with two or more children (in ascending
// order, as a postorder gives them).
template <class T>
void plan_early_updates(FactorContext<T>& cx);

// After the task of supernode c: applies the parts of its parent's update that every
// child up to c allows and no other thread is applying.
template <class T>
void child_finished(FactorContext<T>& cx, Index c);

// Renumbers, sorts and trims the panel of supernode v; no task reads it afterwards.
template <class T>
void finalise_panel(FactorContext<T>& cx, Index v);

// Inertia of one 1x1 or 2x2 pivot into (positive, negative, zero), real parts.
template <class T>
void count_inertia(const T& d11, const T& d21, const T& d22, bool two_by_two, std::uint64_t counts[3]);

}  // namespace node

extern template quellon::Result<void, SolverError> node::factor_supernode<double>(FactorContext<double>&, Index);
extern template quellon::Result<void, SolverError> node::factor_supernode<std::complex<double>>(
    FactorContext<std::complex<double>>&, Index);
extern template void node::plan_early_updates<double>(FactorContext<double>&);
extern template void node::plan_early_updates<std::complex<double>>(FactorContext<std::complex<double>>&);
extern template void node::child_finished<double>(FactorContext<double>&, Index);
extern template void node::child_finished<std::complex<double>>(FactorContext<std::complex<double>>&, Index);
extern template void node::finalise_panel<double>(FactorContext<double>&, Index);
extern template void node::finalise_panel<std::complex<double>>(FactorContext<std::complex<double>>&, Index);
extern template void node::count_inertia<double>(const double&, const double&, const double&, bool, std::uint64_t[3]);
extern template void node::count_inertia<std::complex<double>>(const std::complex<double>&, const std::complex<double>&,
                                                               const std::complex<double>&, bool, std::uint64_t[3]);

}  // namespace kestrix
