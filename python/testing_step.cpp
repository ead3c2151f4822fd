// STEP hooks of the `_testing` submodule: a file's text read into its instance map and
// units, reported as counts (for checks against a plain count of the file, and for
// the parse benchmark), a whole read timed by stage (for the import benchmark), and
// the two text helpers under unit names and strings.
#include "python/testing_step.hpp"

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utf8.hpp"
#include "geometry-kernel/tessark.hpp"
#include "python/args.hpp"
#include "python/gil.hpp"
#include "python/module_add.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {
namespace {

using pyconv::to_py;
using tessark::Part21Value;

PyResult<std::string_view> bytes_arg(PyObject* v, const char* arg) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (!PyBytes_Check(v)) return fail(PyError::type_error(fmt::format("{}: expected bytes", arg)));
  if (PyBytes_AsStringAndSize(v, &p, &n) < 0) return fail(PyError::fetch());
  return std::string_view(p, static_cast<std::size_t>(n));
}

// What a parse of a file yields, gathered without the interpreter lock.
struct StepSummary {
  std::size_t instances = 0, records = 0;
  // Records and typed values by keyword.
  std::vector<std::pair<std::string, std::uint64_t>> keywords;
  std::string schema;
  double length_unit = 0.0, angle_unit = 0.0;
};

std::variant<StepSummary, std::string> summarise(std::string_view text) {
  auto file = tessark::part21::parse(text);
  if (!file) return fmt::format("at byte {}: {}", file.error().position, file.error().message);
  StepSummary s;
  s.instances = file->instance_count();
  s.records = file->all_records().size();
  s.schema = file->schema;
  std::vector<const Part21Value*> stack;
  // By address: the file keeps each keyword once.
  absl::flat_hash_map<const char*, std::pair<std::string_view, std::uint64_t>> keywords;
  for (const tessark::Part21Record& r : file->all_records()) {
    ++keywords.try_emplace(r.keyword.data(), r.keyword, 0).first->second.second;
    for (const Part21Value& v : r.params) stack.push_back(&v);
    while (!stack.empty()) {
      const Part21Value* v = stack.back();
      stack.pop_back();
      if (v->is(Part21Value::Kind::Typed)) {
        ++keywords.try_emplace(v->keyword().data(), v->keyword(), 0).first->second.second;
        stack.push_back(&v->inner());
      } else if (v->is(Part21Value::Kind::List)) {
        for (const Part21Value& item : v->items()) stack.push_back(&item);
      }
    }
  }
  for (const auto& [address, entry] : keywords) s.keywords.emplace_back(entry.first, entry.second);
  const auto refs = tessark::step::context_unit_refs(*file);
  auto length = tessark::step::resolve_unit(*file, refs, "LENGTH_UNIT", 0.001);
  auto angle = tessark::step::resolve_unit(*file, refs, "PLANE_ANGLE_UNIT", 1.0);
  for (auto* unit : {&length, &angle})
    if (!*unit) return fmt::format("#{}: {}", unit->error().id, unit->error().message);
  s.length_unit = *length;
  s.angle_unit = *angle;
  return s;
}

// step_parse(data): the file's instance and record counts, its keyword counts
// (records and typed values), schema and length and angle factors as a dict, or the
// text of the first failure ("at byte {}: {}", "#{}: {}").
ObjectResult step_parse(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"data"};
  static const Signature sig{"step_parse", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(text, bytes_arg(bound[0], "data"));
  std::variant<StepSummary, std::string> result;
  {
    AllowThreads unlocked;
    result = summarise(text);
  }
  if (auto* failure = std::get_if<std::string>(&result)) return to_py(*failure);
  const StepSummary& s = std::get<StepSummary>(result);
  PyRef keywords = expect_object(PyDict_New());
  for (const auto& [keyword, count] : s.keywords)
    QUELLON_TRY_STATUS(pyconv::dict_set_u64(keywords.get(), keyword, count));
  PyRef d = expect_object(PyDict_New());
  QUELLON_TRY_STATUS(pyconv::dict_set_usize(d.get(), "instances", s.instances));
  QUELLON_TRY_STATUS(pyconv::dict_set_usize(d.get(), "records", s.records));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(d.get(), "keywords", std::move(keywords)));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(d.get(), "schema", to_py(s.schema)));
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(d.get(), "length_unit", s.length_unit));
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(d.get(), "angle_unit", s.angle_unit));
  return d;
}

// What a timed read of a file yields, gathered without the interpreter lock.
struct StepReadFigures {
  double parse_s = 0.0, decode_s = 0.0, tessellate_s = 0.0, chord = 0.0;
  std::uint64_t solids = 0, triangles = 0;
  std::vector<double> corners;  // every triangle's three corners, x y z each
};

std::variant<StepReadFigures, std::string> timed_read(std::string_view text) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  StepReadFigures f;
  const auto t0 = Clock::now();
  auto file = tessark::part21::parse(text);
  if (!file) return fmt::format("at byte {}: {}", file.error().position, file.error().message);
  const auto t1 = Clock::now();
  auto models = tessark::step::decode_file(*file);
  if (!models) return std::move(models).error();
  const auto t2 = Clock::now();
  std::vector<tessark::StepSolid> solids;
  for (const tessark::StepBrep& model : *models) {
    auto some = tessark::tessellate::tessellate_solids(model);
    if (!some) return fmt::format("#{}: {}", some.error().face, some.error().message);
    for (tessark::StepSolid& s : *some) solids.push_back(std::move(s));
  }
  const auto t3 = Clock::now();
  f.parse_s = seconds(t0, t1), f.decode_s = seconds(t1, t2), f.tessellate_s = seconds(t2, t3);
  f.chord = tessark::tessellate::make_context(models->front()).chord_tol;
  f.solids = solids.size();
  for (const tessark::StepSolid& s : solids) {
    f.triangles += s.solid.triangles.size();
    for (const tessark::Tri& t : s.solid.triangles)
      for (const tessark::Vec3& p : t.v) f.corners.insert(f.corners.end(), p.begin(), p.end());
  }
  return f;
}

// step_read(data, threads): the reader's stages timed on `threads` threads of the
// pool (0: all): a dict of "parse", "decode" and "tessellate" seconds, "solids",
// "triangles", their "corners" (triangles × 3 × 3, facing out, in the file's unit) and
// the chord tolerance "chord", or the reader's error text.
ObjectResult step_read(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"data", "threads"};
  static const Signature sig{"step_read", nullptr, positional, 2, {}};
  PyObject* bound[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(text, bytes_arg(bound[0], "data"));
  QUELLON_TRY(threads, pyargs::extract_usize(bound[1], "threads"));
  std::variant<StepReadFigures, std::string> result;
  {
    AllowThreads unlocked;
    const int n = threads == 0 ? tbb::task_arena::automatic : static_cast<int>(std::min<std::uint64_t>(threads, 1024));
    tbb::task_arena(n).execute([&] { result = timed_read(text); });
  }
  if (auto* failure = std::get_if<std::string>(&result)) return to_py(*failure);
  StepReadFigures& f = std::get<StepReadFigures>(result);
  PyRef d = expect_object(PyDict_New());
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(d.get(), "parse", f.parse_s));
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(d.get(), "decode", f.decode_s));
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(d.get(), "tessellate", f.tessellate_s));
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(d.get(), "chord", f.chord));
  QUELLON_TRY_STATUS(pyconv::dict_set_usize(d.get(), "solids", f.solids));
  QUELLON_TRY_STATUS(pyconv::dict_set_usize(d.get(), "triangles", f.triangles));
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(f.triangles), 3, 3};
  QUELLON_TRY(corners, numpy::into_array(std::move(f.corners), shape));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(d.get(), "corners", std::move(corners)));
  return d;
}

// utf8_replace(data): the bytes as text, each ill-formed part U+FFFD.
ObjectResult utf8_replace(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"data"};
  static const Signature sig{"utf8_replace", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(bytes, bytes_arg(bound[0], "data"));
  std::string text;
  utf8::append_replacing_invalid(text, bytes);
  return to_py(text);
}

// unicode_upper(text): the text in upper case, as unit names are compared.
ObjectResult unicode_upper(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"text"};
  static const Signature sig{"unicode_upper", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(text, pyargs::extract_string(bound[0], "text"));
  return to_py(utf8::to_upper(text));
}

}  // namespace

PyResult<void> add_step_testing(PyObject* testing) {
  static PyMethodDef functions[] = {
      method<step_parse>("step_parse"),
      method<step_read>("step_read"),
      method<utf8_replace>("utf8_replace"),
      method<unicode_upper>("unicode_upper"),
  };
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(testing, &def));
  return {};
}

}  // namespace quellon::py
