// SweepResult (the record of a finished sweep, as NumPy arrays), its renormalisation
// and Touchstone output, and the module function renormalize_sparams.
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "python/args.hpp"
#include "python/fd.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {

const char* const kRenormalizeSparamsDoc =
    "renormalize_sparams(sparams, z_old, z_new)\n"
    "--\n"
    "\n"
    "Renormalize S-parameters to new reference impedances.\n"
    "\n"
    "`sparams` (complex128, shape `[n_freq, n, n]`) are referenced to the per-frequency,\n"
    "per-port impedances `z_old` (float64, shape `[n_freq, n]`, ohm); the result is\n"
    "referenced to `z_new`: one impedance for every port, or one per port. Returns a new\n"
    "complex128 array of shape `[n_freq, n, n]`. See `SweepResult.renormalize`.";

namespace {

using C = std::complex<double>;
using fd::SMatrix;
using fd::SweepResult;

constexpr const char* kSweepResultDoc = "Result of a frequency sweep, frequencies and S-parameters.";

// In this text `$self` marks the bound argument, which CPython leaves out of the signature it
// shows. The None here stands for the 50 ohm that `renormalize` sets up itself.
constexpr const char* kRenormalizeDoc =
    "renormalize($self, z_ref=None)\n"
    "--\n"
    "\n"
    "The S-parameters renormalized from `port_impedances` to the fixed reference `z_ref`.\n"
    "\n"
    "`z_ref` is one impedance for every driven port or one per driven port (ohm); None or\n"
    "omitted means 50 ohm. A matched modal line reads |S11| close to 0 against its own\n"
    "mode impedance and shows its mismatch against, for example, 50 ohm; lumped ports\n"
    "already at `z_ref` are unchanged. Returns a new complex128 array of shape\n"
    "`[n_freq, n_driven, n_driven]`; the SweepResult is not changed.";

// The defaults in the first line are repeated as starting values in `to_touchstone`; the two must
// be changed together.
constexpr const char* kToTouchstoneDoc =
    "to_touchstone($self, path, z0=50.0, fmt=\"ri\")\n"
    "--\n"
    "\n"
    "Write the S-parameters to a Touchstone 1.0 file (.s1p, .s2p, .snp) at `path`.\n"
    "\n"
    "The values are renormalized from `port_impedances` to the reference `z0` (ohm, positive\n"
    "and finite) that the option line declares, so any Touchstone reader sees them at\n"
    "`z0`. With `z0=None` they are written as solved, each port referenced to its own\n"
    "impedance (a waveguide port's varies with the frequency): after each frequency's data\n"
    "a comment line \"! Port Impedance\" gives every port's impedance as (real, imaginary)\n"
    "pairs, as 3D field tools write them and scikit-rf reads them, and the option line\n"
    "declares the first port's impedance at the file's first (lowest) frequency (so a file\n"
    "whose ports all share one impedance is plain Touchstone at it). `fmt` is \"ri\" (real /\n"
    "imaginary), \"ma\" (magnitude / degrees) or \"db\"\n"
    "(dB / degrees), in any letter case. `path` is a str or path-like object, used as\n"
    "given: no extension is added.\n"
    "\n"
    "The file lists the frequencies in increasing order, whatever the order the sweep\n"
    "was given (Touchstone readers take a falling frequency in a 2-port file for noise\n"
    "data); a frequency given twice is written once. `frequencies` and `sparams` keep the\n"
    "sweep's order. A result of no frequency (a sweep interrupted before its first) is\n"
    "refused with a ValueError: a file of no data would not say how many ports it has.";

constexpr const char* kPortImpedancesDoc =
    "Reference impedance in ohms of each driven port per frequency, shape `[n_freq, n_driven]`.\n"
    "\n"
    "The mode impedance of a modal port (waveguide or wave port), the fixed `z0` of a lumped\n"
    "one (+inf for a waveguide port below cut-off). `sparams` are referenced to these, port\n"
    "by port; `renormalize` re-references them to a fixed impedance.";

// Takes the vector by value, so a getter that passes a member of the record hands over a copy.
// Writing into the NumPy array then cannot alter the SweepResult.
PyResult<PyRef> f64_array(std::vector<double> v) { return numpy::into_array(std::move(v)); }

// The S-matrices as one (n_freq, n, n) complex128 array.
PyResult<PyRef> s_array(const std::vector<SMatrix>& s, std::size_t n) {
  // The matrices are laid end to end, frequency by frequency: with n = 2 each takes 4 values, so
  // the third frequency starts at index 8. `n` is passed in and not read from the first matrix,
  // which lets an empty sweep still give the shape (0, n, n).
  std::vector<C> flat;
  flat.reserve(s.size() * n * n);
  for (const SMatrix& m : s) {
    // The shape below promises s.size() * n * n values. A matrix of another size would shift those
    // after it, so it is treated as a broken internal rule and not as a user's error.
    if (m.n != n || m.values.size() != n * n)
      internal_error(fmt::format("S-matrix of {} ports in a sweep of {}", m.n, n));
    flat.insert(flat.end(), m.values.begin(), m.values.end());
  }
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(s.size()), static_cast<numpy::npy_intp>(n),
                                   static_cast<numpy::npy_intp>(n)};
  return numpy::into_array(std::move(flat), shape);
}

ObjectResult get_frequencies(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  return f64_array(me.payload.frequencies);
}

ObjectResult get_sparams(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  return s_array(me.payload.sparams, me.payload.n_driven);
}

ObjectResult get_port_impedances(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  const auto& z = me.payload.port_impedances;
  // A sweep stopped before its first frequency keeps its port axis: (0, n_driven).
  const std::size_t n = me.payload.n_driven;
  // Row by row, one row per frequency: 3 frequencies and 2 ports give 6 values, with the second
  // frequency at indices 2 and 3.
  std::vector<double> flat;
  flat.reserve(z.size() * n);
  for (const auto& row : z) {
    // Tested before the row is appended, since one of the wrong length would move later impedances
    // to other ports.
    if (row.size() != n) internal_error(fmt::format("impedance row of {} ports in a sweep of {}", row.size(), n));
    flat.insert(flat.end(), row.begin(), row.end());
  }
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(z.size()), static_cast<numpy::npy_intp>(n)};
  return numpy::into_array(std::move(flat), shape);
}

ObjectResult get_n_driven(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  return pyconv::to_py(static_cast<std::uint64_t>(me.payload.n_driven));
}

ObjectResult get_solve_time_s(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  return pyconv::to_py(me.payload.solve_time_s);
}

// An adaptive sweep can list fewer entries here than in `frequencies`, and in solving order, so an
// index into this array does not select a row of `sparams`.
ObjectResult get_full_solve_frequencies(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  return f64_array(me.payload.full_solve_frequencies);
}

PyResult<std::vector<double>> zref_each(PyObject* v) { return pyargs::to_list(v, &pyargs::to_f64); }
// Wraps a single number as a list of one, so both forms of the argument reach the renormalisation
// as the same type. For a 4-port, 50 becomes {50.0}, while [50, 75, 50, 75] stays four values.
PyResult<std::vector<double>> zref_one(PyObject* v) {
  QUELLON_TRY(x, pyargs::to_f64(v));
  return std::vector<double>{x};
}

// A reference-impedance argument: a sequence of numbers, or one number.
PyResult<std::vector<double>> extract_zref(PyObject* v, const char* arg) {
  // Both converters return a vector, and the text beside each says which form it accepts. `noted`
  // ties a failure to the argument's name, which differs between the callers.
  return noted(pyargs::extract_choice<std::vector<double>>(
                   v, {{"one impedance per port (a sequence of numbers)", &zref_each}, {"one number", &zref_one}}),
               arg);
}

// Shared by `renormalize` and `to_touchstone`. The matrices go from the record's own per-frequency
// impedances to `z_new` and come back as new ones, leaving the record untouched. `z_new` is a
// view, so the caller's storage must last through the call. A refusal becomes a ValueError.
PyResult<std::vector<SMatrix>> renormalized(const SweepResult& r, std::span<const double> z_new) {
  auto out = fd::network::renormalize(r.sparams, r.port_impedances, z_new);
  if (!out) return fail(PyError::value_error(out.error().message));
  return std::move(out).value();
}

ObjectResult renormalize(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"z_ref"};
  static const Signature sig{"renormalize", "SweepResult", positional, 0, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  std::vector<double> z_ref{50.0};
  // Omitted (null) and None both keep the 50 ohm set above. This differs from `to_touchstone`,
  // where None means no renormalisation at all.
  if (bound[0] && bound[0] != Py_None) {
    QUELLON_TRY(z, extract_zref(bound[0], "z_ref"));
    z_ref = std::move(z);
  }
  // Borrowed after the argument is converted, because reading a Python sequence can run Python
  // code that uses this same object.
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  QUELLON_TRY(s, renormalized(me.payload, z_ref));
  return s_array(s, me.payload.n_driven);
}

// Compares a lower-cased copy, so "MA" and "Ma" both select magnitude and angle, but quotes the
// caller's own spelling in the error.
PyResult<fd::TouchstoneFormat> touchstone_format(const std::string& fmt) {
  const std::string lower = utf8::ascii_lower(fmt);
  if (lower == "ri") return fd::TouchstoneFormat::Ri;
  if (lower == "ma") return fd::TouchstoneFormat::Ma;
  if (lower == "db") return fd::TouchstoneFormat::Db;
  return fail(PyError::value_error(fmt::format("fmt must be 'ri', 'ma', or 'db', got {}", text::quoted(fmt))));
}

// Arguments are converted and checked first, then the record is borrowed, and the file is written
// last. A bad `fmt`, an empty sweep or an unusable `z0` is thus refused before the writer is
// called, and an existing file at `path` is not touched.
ObjectResult to_touchstone(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"path", "z0", "fmt"};
  static const Signature sig{"to_touchstone", "SweepResult", positional, 1, {}};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(path, pyargs::extract_path(bound[0], "path"));
  bool as_solved = false;
  double z0 = 50.0;
  // Three cases: omitted keeps 50 ohm, None asks for the values as solved, and anything else must
  // convert to a number.
  if (bound[1]) {
    if (bound[1] == Py_None) {
      as_solved = true;
    } else {
      QUELLON_TRY(z, pyargs::extract_f64(bound[1], "z0"));
      z0 = z;
    }
  }
  std::string fmt = "ri";
  if (bound[2]) {
    QUELLON_TRY(f, pyargs::extract_string(bound[2], "fmt"));
    fmt = std::move(f);
  }
  QUELLON_TRY(format, touchstone_format(fmt));
  // `r` refers into the borrowed record, so the borrow has to last until the writer has returned.
  QUELLON_TRY(me, borrow_shared<SweepResult>(self));
  const SweepResult& r = me.payload;
  if (r.frequencies.empty())
    return fail(PyError::value_error(fmt::format(
        "the SweepResult holds no frequency (its sweep was interrupted before the first): nothing to write to {}",
        path)));
  // Both branches leave their outcome here, so a failed write is reported in one place below.
  Status written;
  if (as_solved) {
    // An option line can declare one impedance, while the ports may have several that vary with
    // frequency. The declared one is therefore just a representative, and the full table goes to
    // the writer as the last argument; the other branch passes none because its values share one
    // reference.
    const double declared = fd::network::as_solved_reference(r.frequencies, r.port_impedances);
    written = fd::network::write_touchstone(r.frequencies, r.sparams, path, format, declared, r.port_impedances);
  } else {
    // The file declares z0: the values are written at z0, whatever the ports' own
    // references are.
    if (!(z0 > 0.0) || !std::isfinite(z0))
      return fail(PyError::value_error(
          fmt::format("z0 must be a positive, finite reference impedance, got {}", text::plain(z0))));
    // Reached with a positive, finite `z0`: the negated comparison above also turns away NaN,
    // which fails every ordering test, and `isfinite` turns away +inf. The list of one applies to
    // every port, so 75 puts them all at 75 ohm, matching the option line.
    const double z_new[] = {z0};
    QUELLON_TRY(s, renormalized(r, z_new));
    written = fd::network::write_touchstone(r.frequencies, s, path, format, z0);
  }
  // The path is put in front of the message, since the error of a failed write need not name the
  // file.
  if (!written) return fail(PyError::from(written.error().with_context(path + ": ")));
  // Returning None still needs a reference of its own, which `borrow` adds.
  return PyRef::borrow(Py_None);
}

}  // namespace

// The same renormalisation for plain arrays, without a SweepResult. The input is copied into the
// native matrix and row types, so the caller's arrays are not changed, and the result is built by
// the same `s_array` as the properties.
ObjectResult renormalize_sparams(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"sparams", "z_old", "z_new"};
  // The class name is null because this is a function of the module; all three arguments are
  // required.
  static const Signature sig{"renormalize_sparams", nullptr, positional, 3, {}};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // Asks for the element type and the number of axes, 3 here and 2 for `z_old`, which the shape
  // indexing below relies on.
  QUELLON_TRY(sp, noted(pyargs::extract_typed_array(bound[0], numpy::TypeNum::Complex128, 3), "sparams"));
  QUELLON_TRY(z_old, noted(pyargs::extract_typed_array(bound[1], numpy::TypeNum::Float64, 2), "z_old"));
  QUELLON_TRY(z_new, extract_zref(bound[2], "z_new"));
  const auto a = static_cast<std::size_t>(sp.shape[0]), b = static_cast<std::size_t>(sp.shape[1]),
             c = static_cast<std::size_t>(sp.shape[2]);
  // The number of axes alone does not make the matrices square: (10, 2, 3) gets this far and is
  // refused here, before `b` is used as the port count.
  if (b != c) return fail(PyError::value_error(fmt::format("sparams must be (n_freq, n, n), got ({}, {}, {})", a, b, c)));
  std::vector<SMatrix> s(a, SMatrix(b));
  // The counter runs on from one matrix to the next and is not reset: with n = 2 the first takes
  // elements 0 to 3 and the second 4 to 7.
  std::size_t flat = 0;
  for (SMatrix& m : s)
    for (C& v : m.values) v = sp.at_flat<C>(flat++);
  // The row and column counts come from `z_old` itself and not from `sparams`, so the copy loop
  // reads exactly the elements that array has.
  const auto rows = static_cast<std::size_t>(z_old.shape[0]), cols = static_cast<std::size_t>(z_old.shape[1]);
  std::vector<std::vector<double>> old(rows, std::vector<double>(cols));
  // Starts again at zero because `z_old` is a separate array with its own numbering.
  flat = 0;
  for (auto& row : old)
    for (double& v : row) v = z_old.at_flat<double>(flat++);
  auto out = fd::network::renormalize(s, old, z_new);
  if (!out) return fail(PyError::value_error(out.error().message));
  // Passing `b` keeps the port axes when there are no frequencies: an input of shape (0, 2, 2) has
  // no matrix to read the port count from.
  return s_array(out.value(), b);
}

ClassSpec NativeClass<SweepResult>::spec() {
  static PyMethodDef methods[] = {
      method<renormalize>("renormalize", kRenormalizeDoc),
      method<to_touchstone>("to_touchstone", kToTouchstoneDoc),
      kEndMethods,
  };
  // Each entry has a getter and no setter, so a script can read the record but not assign to it.
  // The array properties build a new array on each access, so a loop does better to fetch one once
  // and keep it.
  static PyGetSetDef properties[] = {
      property<get_frequencies>("frequencies", "Frequencies in Hz, shape `[n_freq]`, dtype float64."),
      property<get_sparams>("sparams",
                            "S-parameter matrix, shape `[n_freq, n_driven, n_driven]`, dtype complex128.\n"
                            "Indexing: `S[freq_idx, observation_port, excitation_port]`."),
      property<get_port_impedances>("port_impedances", kPortImpedancesDoc),
      property<get_n_driven>("n_driven", "Number of driven ports (S-matrix dimension)."),
      property<get_solve_time_s>("solve_time_s", "Total wall-clock for the sweep in seconds."),
      property<get_full_solve_frequencies>("full_solve_frequencies",
                                           "The frequencies solved in full (Hz): every frequency of a full sweep,\n"
                                           "the samples of an adaptive one, in the order they were solved."),
      kEndProperties,
  };
  // CPython takes the part before the last dot as the class's `__module__`, so the class reports
  // itself as belonging to `builtins`.
  ClassSpec spec = class_spec<SweepResult>("builtins.SweepResult", kSweepResultDoc);
  spec.methods = methods;
  spec.properties = properties;
  return spec;
}

}  // namespace quellon::py
