// STEP hooks of the `_testing` submodule: a file's text read into its instance map and
// units, reported as counts (for checks against a plain count of the file, and for
// the parse benchmark), and the two text helpers under unit names and strings.
#include "python/testing_step.hpp"

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>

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
      method<utf8_replace>("utf8_replace"),
      method<unicode_upper>("unicode_upper"),
  };
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(testing, &def));
  return {};
}

}  // namespace quellon::py
