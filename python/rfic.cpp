/*
 * Presents the process stack and its records to Python, and turns dicts, JSON and stackup XML into
 * stacks. A constructor binds its arguments to slots, converts them one by one with `arg` and
 * hands a native record to create_object. Records cross the border as copies in both directions,
 * so an object taken from a stack can be changed without touching the stack. The three record
 * classes have setters and are read under a borrow, while Stack is read directly as an immutable
 * payload. Dicts travel as JSON text through Python's json module, and json_value_of at the end
 * turns a refused text into an error with key, line and column.
 */
#include "python/rfic.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/file_reader.hpp"
#include "common/os_error.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "python/args.hpp"
#include "python/module_add.hpp"
#include "python/native_arg.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/record_field.hpp"
#include "python/rfic_mesh_sizing.hpp"

namespace quellon::py {
namespace {

using rfic::DielectricLayer;
using rfic::PdkLayer;
using rfic::Stack;
using rfic::StackMaterial;

// One borrowed pointer per parameter, in the order of the signature, with keyword-only parameters
// after the positional ones. The code below reads a null slot as an argument that was not given.
template <std::size_t N>
using Bound = PyObject* [N];

using namespace fields;

// A copy of the record of an object of the class of P, taken under a shared borrow.
template <class P>
PyResult<P> copy_of(PyObject* v) {
  QUELLON_TRY(held, pyargs::extract_native<P>(v));
  // The copy is what lets a Stack own its records: setting a field on the Python object afterwards
  // does not reach the stack built from it. The function also has the shape to_list wants for an
  // item converter.
  return P(held.payload);
}

template <class P>
ObjectResult new_object(P record) {
  // No subtype is passed, so the result is of the plain class for P; the constructors below pass
  // on the subtype they were called with.
  return create_object<P>(std::move(record));
}

template <class P>
ObjectResult list_of_objects(std::vector<P> records) {
  // The vector is taken by value, so a caller's reference into a stack is copied first and the
  // conversion then moves from the copy.
  return pyconv::records_into_list(std::move(records), &new_object<P>);
}

// A null pointer stands for "nothing found" and becomes None, not an exception. Otherwise the
// record is copied, so the new object holds no pointer into the stack.
ObjectResult optional_object(const auto* record) {
  if (!record) return none();
  return new_object(*record);
}

// --- StackMaterial ----------------------------------------------------------------

constexpr const char* kMaterialDoc =
    "StackMaterial(name, kind=\"dielectric\", er=1.0, tand=0.0, sigma=0.0, color=\"#888\")\n"
    "--\n\n"
    "One named material of the process. `sigma` in S/m.";

ObjectResult material_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"name", "kind", "er", "tand", "sigma", "color"};
  static const Signature sig{"__new__", "StackMaterial", positional, 1, {}};
  Bound<6> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, b));
  // `arg` does not refuse a missing value: for a null slot without a fallback it gives an empty
  // string. That `name` is required therefore has to be enforced by bind_arguments, through the
  // count in the signature.
  QUELLON_TRY(name, arg<std::string>(b[0], "name"));
  QUELLON_TRY(kind, arg<std::string>(b[1], "kind", "dielectric"));
  QUELLON_TRY(er, arg<double>(b[2], "er", 1.0));
  QUELLON_TRY(tand, arg<double>(b[3], "tand", 0.0));
  QUELLON_TRY(sigma, arg<double>(b[4], "sigma", 0.0));
  QUELLON_TRY(color, arg<std::string>(b[5], "color", "#888"));
  // `make` takes the colour ahead of the numbers, unlike the Python signature. The last three
  // arguments are doubles, so swapping two of them would still compile.
  return create_object(subtype, StackMaterial::make(std::move(name), std::move(kind),
                                                    std::move(color), er, tand, sigma));
}

ObjectResult material_repr(PyObject* self) {
  // The fields can be set from Python, so the shared borrow is held until the text is made. The
  // colour is not part of the text.
  QUELLON_TRY(me, borrow_shared<StackMaterial>(self));
  const StackMaterial& m = me.payload;
  return make_str(fmt::format("StackMaterial({}, {}, er={}, tand={}, sigma={})",
                              text::quoted(m.name), text::quoted(m.kind), text::plain(m.er),
                              text::plain(m.tand), text::plain(m.sigma)));
}

// --- DielectricLayer --------------------------------------------------------------

constexpr const char* kDielectricDoc =
    "DielectricLayer(name, material, z, thickness)\n"
    "--\n\n"
    "One unpatterned background slab, `z` its bottom. `z` and `thickness` in\n"
    "metres.";

ObjectResult dielectric_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"name", "material", "z", "thickness"};
  static const Signature sig{"__new__", "DielectricLayer", positional, 4, {}};
  Bound<4> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, b));
  QUELLON_TRY(name, arg<std::string>(b[0], "name"));
  QUELLON_TRY(material, arg<std::string>(b[1], "material"));
  QUELLON_TRY(z, arg<double>(b[2], "z"));
  QUELLON_TRY(thickness, arg<double>(b[3], "thickness"));
  // The four values go in by position, and both the strings and the two doubles could be swapped
  // without a compile error.
  return create_object(subtype, DielectricLayer{std::move(name), std::move(material), z, thickness});
}

ObjectResult dielectric_repr(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<DielectricLayer>(self));
  const DielectricLayer& d = me.payload;
  return make_str(fmt::format("DielectricLayer({}, {}, z={}, thickness={})", text::quoted(d.name),
                              text::quoted(d.material), text::plain(d.z),
                              text::plain(d.thickness)));
}

ObjectResult dielectric_z_top(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<DielectricLayer>(self));
  // Asked of the record at each read and not kept in the Python object, so it goes with the `z`
  // and `thickness` the setters last stored.
  return pyconv::to_py(me.payload.z_top());
}

// --- PdkLayer ---------------------------------------------------------------------

constexpr const char* kPdkLayerDoc =
    "PdkLayer(name, gds, datatype, z, thickness, color=\"#888\", type=\"metal\", er=1.0, ur=1.0, "
    "tand=0.0, sigma=0.0, material=None)\n"
    "--\n\n"
    "One patterned (GDS-drawn) layer, `z` its bottom. Mirrors the\n"
    "coilsmith `PdkLayer`, so one JSON describes a stack on both sides.\n"
    "`z` and `thickness` in metres, `sigma` in S/m.";

ObjectResult layer_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"name", "gds", "datatype", "z", "thickness", "color",
                                               "type", "er", "ur", "tand", "sigma", "material"};
  static const Signature sig{"__new__", "PdkLayer", positional, 5, {}};
  Bound<12> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, b));
  QUELLON_TRY(name, arg<std::string>(b[0], "name"));
  // Layer number and datatype are read as signed 32-bit integers: 2147483647 passes, and
  // 2147483648 is an OverflowError that carries the note naming `gds`.
  QUELLON_TRY(gds, arg<std::int32_t>(b[1], "gds"));
  QUELLON_TRY(datatype, arg<std::int32_t>(b[2], "datatype"));
  QUELLON_TRY(z, arg<double>(b[3], "z"));
  QUELLON_TRY(thickness, arg<double>(b[4], "thickness"));
  QUELLON_TRY(color, arg<std::string>(b[5], "color", "#888"));
  QUELLON_TRY(type, arg<std::string>(b[6], "type", "metal"));
  QUELLON_TRY(er, arg<double>(b[7], "er", 1.0));
  QUELLON_TRY(ur, arg<double>(b[8], "ur", 1.0));
  QUELLON_TRY(tand, arg<double>(b[9], "tand", 0.0));
  QUELLON_TRY(sigma, arg<double>(b[10], "sigma", 0.0));
  // An absent argument and an explicit None both end as an empty optional: the first through the
  // fallback T{}, the second in FieldFrom.
  QUELLON_TRY(material, arg<std::optional<std::string>>(b[11], "material"));
  PdkLayer layer = PdkLayer::make(std::move(name), gds, datatype, z, thickness, std::move(color),
                                  std::move(type));
  // `make` takes just the first seven values. The rest are stored on the record afterwards, so
  // leaving out one of these lines would silently drop what the caller passed.
  layer.er = er;
  layer.ur = ur;
  layer.tand = tand;
  layer.sigma = sigma;
  layer.material = std::move(material);
  return create_object(subtype, std::move(layer));
}

ObjectResult layer_repr(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PdkLayer>(self));
  const PdkLayer& l = me.payload;
  // Number and datatype print as one pair, so gds 68 with datatype 20 reads "68/20". The
  // electrical values, the colour and the material name are left out.
  return make_str(fmt::format("PdkLayer({}, {}/{}, z={}, thickness={}, {})", text::quoted(l.name),
                              l.gds, l.datatype, text::plain(l.z), text::plain(l.thickness),
                              text::quoted(l.type)));
}

ObjectResult layer_z_top(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PdkLayer>(self));
  return pyconv::to_py(me.payload.z_top());
}

ObjectResult layer_gds_key(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PdkLayer>(self));
  const auto [gds, datatype] = me.payload.gds_key();
  PyRef a = pyconv::to_py(gds), b = pyconv::to_py(datatype);
  // PyTuple_Pack takes its own references to the items, so `a` and `b` can drop theirs on return.
  return expect_object(PyTuple_Pack(2, a.get(), b.get()));
}

ObjectResult layer_is_pec(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PdkLayer>(self));
  return pyconv::to_py(me.payload.is_pec());
}

// --- Stack ------------------------------------------------------------------------

constexpr const char* kStackDoc =
    "Stack(name, layers, dielectrics=(), materials=None)\n"
    "--\n\n"
    "A complete process stack: patterned layers and background dielectrics,\n"
    "both sorted bottom to top, and the materials table in file order.\n"
    "Heights and thicknesses in metres.";

// Takes no borrow, which fits a class whose properties have no setters. The argument must already
// be known to be a Stack: Python checks `self` before a method or property runs, and
// downcast_stack checks before it calls this. The reference is good only while the object lives.
const Stack& stack_of(PyObject* self) { return immutable_payload<Stack>(self); }

// The table of a `materials` argument: copies of the values in ascending byte order of
// their keys.
PyResult<std::vector<StackMaterial>> material_table(PyObject* v) {
  // An absent argument and None both mean an empty table.
  if (!v || v == Py_None) return std::vector<StackMaterial>{};
  if (!PyDict_Check(v)) return fail(PyError::not_an_instance(v, "dict"));
  std::vector<std::pair<std::string, StackMaterial>> rows;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next hands out borrowed references and needs the dict to keep its size during the walk.
  // That is why key and value are turned into native copies on the spot.
  while (PyDict_Next(v, &pos, &key, &value)) {
    // Converting a value runs no Python code that could change the dict: the value
    // must be a StackMaterial, whose copy is native.
    QUELLON_TRY(k, pyargs::to_string(key));
    QUELLON_TRY(m, copy_of<StackMaterial>(value));
    rows.emplace_back(std::move(k), std::move(m));
  }
  // Makes the table independent of the order in which the dict was filled. The comparison is by
  // byte, so "Zn" comes before "al" ('Z' is 0x5A, 'a' is 0x61).
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StackMaterial> table;
  // The key has served for sorting and is dropped here; from now on the record's own name counts.
  // {"x": StackMaterial("Al")} gives a row named "Al", not "x".
  for (auto& row : rows) table.push_back(std::move(row.second));
  return table;
}

ObjectResult stack_object(Result<Stack> stack) {
  // Turns a native failure into the Python exception for it. The stack built here is of the plain
  // Stack class, since the static methods that use this are not told which class they were called
  // on.
  QUELLON_TRY(s, from_result(std::move(stack)));
  return new_object(std::move(s));
}

ObjectResult stack_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"name", "layers", "dielectrics", "materials"};
  static const Signature sig{"__new__", "Stack", positional, 2, {}};
  Bound<4> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, b));
  QUELLON_TRY(name, arg<std::string>(b[0], "name"));
  // Each item must be a PdkLayer and is copied, so the caller's list and its objects stay
  // independent of the stack.
  QUELLON_TRY(layers, noted(pyargs::to_list(b[1], &copy_of<PdkLayer>), "layers"));
  std::vector<DielectricLayer> slabs;
  // Only a left-out argument means no slabs. An explicit None goes to to_list and is refused as
  // not being a sequence, unlike `materials`, where None is accepted.
  if (b[2]) {
    QUELLON_TRY(given, noted(pyargs::to_list(b[2], &copy_of<DielectricLayer>), "dielectrics"));
    slabs = std::move(given);
  }
  QUELLON_TRY(materials, noted(material_table(b[3]), "materials"));
  // The records go over in the order the caller gave them; nothing is sorted or compared among
  // them in this function. A refusal by `make` comes back as a value, not as a C++ exception.
  auto made = Stack::make(std::move(name), std::move(layers), std::move(slabs), std::move(materials));
  // The context is added while the error is still the native one, before it becomes a Python
  // exception. Stacks built through stack_object do not get this context here.
  if (!made) return fail(PyError::from(std::move(made).error().with_context("quellon stack: ")));
  Stack stack = std::move(made).value();
  return create_object(subtype, std::move(stack));
}

ObjectResult stack_repr(PyObject* self) {
  const Stack& s = stack_of(self);
  return make_str(fmt::format("Stack({}, {} layers, {} dielectrics)", text::quoted(s.name()),
                              s.layers().size(), s.dielectrics().size()));
}

ObjectResult stack_name(PyObject* self) { return pyconv::to_py(stack_of(self).name()); }
// Each read builds a new list of new objects. Appending to `stack.layers` or setting a field on
// one of its items leaves the stack as it was; a changed stack has to be constructed anew.
ObjectResult stack_layers(PyObject* self) { return list_of_objects(stack_of(self).layers()); }
ObjectResult stack_dielectrics(PyObject* self) { return list_of_objects(stack_of(self).dielectrics()); }
ObjectResult stack_top_z(PyObject* self) { return pyconv::to_py(stack_of(self).top_z()); }
ObjectResult stack_bottom_z(PyObject* self) { return pyconv::to_py(stack_of(self).bottom_z()); }

// By each record's own name, in table order: of two rows with one name the later stays.
ObjectResult stack_materials(PyObject* self) {
  PyRef dict = expect_object(PyDict_New());
  for (const StackMaterial& m : stack_of(self).materials()) {
    QUELLON_TRY(obj, new_object(m));
    // Writing a key again keeps its first place in the dict, so rows A, B, A come out as A, B with
    // the record of the second A.
    QUELLON_TRY_STATUS(pyconv::dict_set_object(dict.get(), m.name, std::move(obj)));
  }
  return dict;
}

ObjectResult by_name(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"name"};
  static const Signature sig{"by_name", "Stack", positional, 1, {}};
  Bound<1> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(name, arg<std::string>(b[0], "name"));
  // An unknown name is a failure of the native lookup and raises, whereas by_gds and dielectric_at
  // answer None when they find nothing.
  QUELLON_TRY(layer, from_result(stack_of(self).layer(name)));
  return new_object(std::move(layer));
}

ObjectResult by_gds(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"gds", "datatype"};
  static const Signature sig{"by_gds", "Stack", positional, 1, {}};
  Bound<2> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(gds, arg<std::int32_t>(b[0], "gds"));
  // Left out, the datatype is 0 and not a wildcard: by_gds(68) asks for the pair (68, 0).
  QUELLON_TRY(datatype, arg<std::int32_t>(b[1], "datatype", 0));
  return optional_object(stack_of(self).by_gds(gds, datatype));
}

ObjectResult metals(PyObject* self) { return list_of_objects(stack_of(self).metals()); }
ObjectResult vias(PyObject* self) { return list_of_objects(stack_of(self).vias()); }

using AnyLayer = std::variant<PdkLayer, DielectricLayer>;

// Puts the copy into the variant so that the converters for both classes have one function type
// and can stand in the same list for extract_choice.
template <class P>
PyResult<AnyLayer> any_layer(PyObject* v) {
  QUELLON_TRY(record, copy_of<P>(v));
  return AnyLayer(std::move(record));
}

ObjectResult material_of(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"layer"};
  static const Signature sig{"material_of", "Stack", positional, 1, {}};
  Bound<1> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  // The argument may be either kind of layer. It is taken as a copy and need not belong to this
  // stack, as no membership is checked here.
  QUELLON_TRY(layer, noted(pyargs::extract_choice<AnyLayer>(
                               b[0], {{"a PdkLayer", &any_layer<PdkLayer>},
                                      {"a DielectricLayer", &any_layer<DielectricLayer>}}),
                           "layer"));
  const Stack& s = stack_of(self);
  if (const auto* l = std::get_if<PdkLayer>(&layer)) return new_object(s.layer_material(*l));
  // AnyLayer has two alternatives and the first was ruled out above, so this std::get finds its
  // type.
  return new_object(s.slab_material(std::get<DielectricLayer>(layer)));
}

ObjectResult dielectric_at(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"z"};
  static const Signature sig{"dielectric_at", "Stack", positional, 1, {}};
  Bound<1> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(z, arg<double>(b[0], "z"));
  return optional_object(stack_of(self).dielectric_at(z));
}

// --- stack JSON dictionaries ------------------------------------------------------

PyResult<PyRef> import_json() {
  // Imported at each call; after the first, Python finds the module in sys.modules and does not
  // load it again.
  PyRef json = PyRef::steal(PyImport_ImportModule("json"));
  if (!json) return fail(PyError::fetch());
  return json;
}

// The stack is written as JSON text on one line and read back with json.loads, so the result is
// made of ordinary Python dicts, lists and scalars with no tie to the stack. The JSON library
// writes a non-finite number as null, which arrives as None.
ObjectResult to_dict(PyObject* self) {
  // Names come from str or validated UTF-8 documents; a stray byte still must not throw.
  const std::string text = stack_json::to_value(stack_of(self))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  QUELLON_TRY(json, import_json());
  PyRef arg = pyconv::to_py(text);
  return call_module_attr(expect_object(PyTuple_Pack(1, arg.get())), json.get(), "loads");
}

ObjectResult from_dict(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"d"};
  static const Signature sig{"from_dict", "Stack", positional, 1, {}};
  Bound<1> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  // The argument goes through json.dumps first, so a value that Python cannot write as JSON is
  // refused before the stack reader sees anything.
  QUELLON_TRY(value, json_value_of(b[0]));
  return stack_object(stack_json::stack_from_value(value));
}

// --- presets and stackup XML ------------------------------------------------------

ObjectResult sky130(PyObject*) { return new_object(rfic::sky130_preset()); }
ObjectResult sg13g2(PyObject*) { return new_object(rfic::sg13g2_preset()); }

ObjectResult from_pdk(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"name"};
  static const Signature sig{"from_pdk", "Stack", positional, 1, {}};
  Bound<1> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(name, arg<std::string>(b[0], "name"));
  return stack_object(rfic::preset_by_name(name));
}

// A whole file as UTF-8 text. ValueError "{path}: {the system's description}" when it
// cannot be read; a file larger than any stackup is refused by its size, unread.
PyResult<std::string> read_document(const std::string& path) {
  // Puts the path in front of the reason, so that errors from opening, reading and decoding have
  // the same form.
  const auto unreadable = [&](const std::string& why) {
    return fail(PyError::value_error(fmt::format("{}: {}", path, why)));
  };
  auto opened = InputFile::open(path);
  if (!opened) {
    const Error& e = opened.error();
    // An open error carries either a ready message or just the errno; the system's text for the
    // errno is used when the message is empty.
    return unreadable(e.message.empty() ? os_error_text(e.os_errno) : e.message);
  }
  std::string text;
  for (std::size_t got = 0;;) {
    // Checked before each read with the larger of the reported size and the bytes already read. A
    // large file is refused before its first read, and a source that delivers more than its
    // reported size is stopped as it grows.
    if (auto refused = stackup_xml::size_refusal(std::max<std::uint64_t>(opened->size(), got)))
      return fail(PyError::value_error(std::move(*refused)));
    // The 4096 spare bytes let the end of the file show up without growing again. For 10000 bytes
    // the buffer becomes 14096, the reads fill 10000, and the next read returns 0. With a reported
    // size of 0 the buffer grows by 4096 each time it is full.
    if (got == text.size()) text.resize(std::max<std::size_t>(opened->size(), got) + 4096);
    const ssize_t n = ::read(opened->fd(), text.data() + got, text.size() - got);
    // A read interrupted by a signal has moved no data, so it is simply repeated with the same
    // offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(os_error_text(errno));
    if (n == 0) {
      // Cuts off the unused tail, which would otherwise end up in the document as zero bytes.
      text.resize(got);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Tested on the whole text and not per read, because a character of several bytes may be split
  // between two reads.
  if (!utf8::valid(text)) return unreadable("stream did not contain valid UTF-8");
  return text;
}

// The stack's name from a file's: its name without the last extension (bytes that are
// no UTF-8 replaced).
std::string name_of_file(const std::string& path) {
  const std::filesystem::path p(path);
  // Only the last extension goes: "pdk/a.stack.xml" gives "a.stack". A leading dot does not start
  // an extension, so ".xml" stays ".xml". A path ending in a slash has no file name and falls back
  // to "stack".
  const std::string stem = p.filename().empty() ? std::string() : p.stem().string();
  if (stem.empty() || stem == "." || stem == "..") return "stack";
  std::string name;
  utf8::append_replacing_invalid(name, stem);
  return name;
}

// The first character of `text` (valid UTF-8) that is not white space, or 0.
char32_t first_visible(std::string_view text) {
  // `len` is set by decode to the width of the character just read, and the loop then steps by it,
  // so `i` stays on a character boundary.
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = utf8::decode(text, i, len);
    if (!utf8::is_whitespace(c)) return c;
  }
  return 0;
}

// The UTF-8 text of a str, held by the str itself (no copy).
PyResult<std::string_view> str_view(PyObject* v) {
  Py_ssize_t n = 0;
  // The interpreter keeps this UTF-8 form inside the str object, so the view is good only while
  // the str lives. A str with lone surrogates has no such form, and the call fails.
  const char* p = PyUnicode_AsUTF8AndSize(v, &n);
  if (!p) return fail(PyError::fetch());
  return std::string_view(p, static_cast<std::size_t>(n));
}

ObjectResult from_xml(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"source"};
  static constexpr KeywordParam keywords[] = {{"name", false}};
  static const Signature sig{"from_xml", "Stack", positional, 1, keywords};
  Bound<2> b;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  std::string path;
  std::string_view markup;
  // A str is markup when it has a UTF-8 form that starts with "<"; any other source is a
  // path, taken as every reader takes paths: a file name with bytes that are no UTF-8
  // comes as a str with surrogate escapes, which has no UTF-8 form.
  if (PyUnicode_Check(b[0])) {
    auto text = str_view(b[0]);
    // A failed conversion is not reported here: the source is then treated as a path. The view
    // covers the whole text, leading white space included, so "  <Stackup>" is markup and
    // "stack.xml" is a path.
    if (text && first_visible(*text) == U'<') markup = *text;
  }
  // Markup holds at least its "<", so an empty view reliably means that the source is a path.
  if (markup.empty()) {
    QUELLON_TRY(given, pyargs::extract_path(b[0], "source"));
    path = std::move(given);
  }
  // Converted before the file is opened, so a `name` of the wrong type is reported without any
  // reading.
  QUELLON_TRY(name, arg<std::optional<std::string>>(b[1], "name"));
  if (!markup.empty()) return stack_object(stackup_xml::read_stackup(markup, name.value_or("stack")));
  QUELLON_TRY(document, read_document(path));
  // A given name wins even when it is empty; the file's name is used only when `name` is absent or
  // None.
  return stack_object(stackup_xml::read_stackup(document, name ? *name : name_of_file(path)));
}

}  // namespace

// --- class definitions ------------------------------------------------------------

ClassSpec NativeClass<StackMaterial>::spec() {
  // Static because the type's property descriptors keep pointing at these entries after this
  // function has returned. The closing entry marks the end of the table and has to stay last.
  static PyGetSetDef properties[] = {
      field<&StackMaterial::name>("name", "The material's name, as layers and slabs name it."),
      field<&StackMaterial::kind>("kind", "\"conductor\", \"dielectric\" or \"semiconductor\"."),
      field<&StackMaterial::er>("er", "Relative permittivity."),
      field<&StackMaterial::tand>("tand", "Loss tangent."),
      field<&StackMaterial::sigma>("sigma", "S/m."),
      field<&StackMaterial::color>("color", "Display colour (text, e.g. \"#888\")."),
      kEndProperties,
  };
  // The class text opens with a signature line and "--", which CPython splits off as the signature
  // shown by help() and inspect.
  ClassSpec spec = class_spec<StackMaterial>("quellon.rfic.StackMaterial", kMaterialDoc);
  spec.constructor = &constructor_entry<material_new>;
  spec.repr = &repr_entry<material_repr>;
  spec.properties = properties;
  return spec;
}

ClassSpec NativeClass<DielectricLayer>::spec() {
  // Entries made with `field` read and write the member itself, and the property's name doubles as
  // the note in a conversion error. z_top is derived from two members and goes through a getter
  // function instead.
  static PyGetSetDef properties[] = {
      field<&DielectricLayer::name>("name", "The slab's name."),
      field<&DielectricLayer::material>("material", "Name in `Stack.materials`."),
      field<&DielectricLayer::z>("z", "Height of the slab's bottom, in metres."),
      field<&DielectricLayer::thickness>("thickness", "Thickness in metres."),
      property<dielectric_z_top>("z_top", "Height of the slab's top (`z` + `thickness`), in metres."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<DielectricLayer>("quellon.rfic.DielectricLayer", kDielectricDoc);
  spec.constructor = &constructor_entry<dielectric_new>;
  spec.repr = &repr_entry<dielectric_repr>;
  spec.properties = properties;
  return spec;
}

ClassSpec NativeClass<PdkLayer>::spec() {
  // `material` is an optional member, so assigning None clears it. The last three entries are
  // computed from the record, not stored beside it, and so have no member for `field` to name.
  static PyGetSetDef properties[] = {
      field<&PdkLayer::name>("name", "The layer's name."),
      field<&PdkLayer::gds>("gds", "GDS layer number of its polygons."),
      field<&PdkLayer::datatype>("datatype", "GDS datatype of its polygons."),
      field<&PdkLayer::z>("z", "Height of the layer's bottom, in metres."),
      field<&PdkLayer::thickness>("thickness", "Thickness in metres."),
      field<&PdkLayer::color>("color", "Display colour (text, e.g. \"#888\")."),
      field<&PdkLayer::type>("type",
                             "\"metal\", \"via\", \"poly\", \"diffusion\", \"substrate\", \"oxide\",\n"
                             "\"dielectric\" or \"other\"."),
      field<&PdkLayer::er>("er", "Relative permittivity."),
      field<&PdkLayer::ur>("ur", "Relative permeability."),
      field<&PdkLayer::tand>("tand", "Loss tangent."),
      field<&PdkLayer::sigma>("sigma", "Bulk conductivity (S/m); 1e10 and above is PEC."),
      field<&PdkLayer::material>("material", "Optional name in `Stack.materials`."),
      property<layer_z_top>("z_top", "Height of the layer's top (`z` + `thickness`), in metres."),
      property<layer_gds_key>("gds_key", "`(gds, datatype)`."),
      property<layer_is_pec>("is_pec", "Whether `sigma` is 1e10 S/m or more: a perfect conductor."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<PdkLayer>("quellon.rfic.PdkLayer", kPdkLayerDoc);
  spec.constructor = &constructor_entry<layer_new>;
  spec.repr = &repr_entry<layer_repr>;
  spec.properties = properties;
  return spec;
}

ClassSpec NativeClass<Stack>::spec() {
  // Entries wrapped in static_method are the ones whose functions ignore their first parameter,
  // since they build a stack and have no `self`. A function that reads stack_of(self) must not be
  // wrapped this way.
  static PyMethodDef methods[] = {
      static_method(method<from_pdk>("from_pdk",
                                     "from_pdk(name)\n--\n\n"
                                     "A preset by PDK name: \"sky130\" or \"sg13g2\".")),
      static_method(method<from_xml>("from_xml",
                                     "from_xml(source, *, name=None)\n--\n\n"
                                     "A gds2palace / ADS stackup XML, from a path or as markup.")),
      static_method(method<sky130>("sky130", "sky130()\n--\n\nThe built-in SkyWater sky130 stack.")),
      static_method(method<sg13g2>("sg13g2", "sg13g2()\n--\n\nThe built-in IHP SG13G2 stack.")),
      static_method(method<from_dict>("from_dict",
                                      "from_dict(d)\n--\n\n"
                                      "The stack of a coilsmith `Pdk` JSON dict. Lengths in microns.")),
      method<to_dict>("to_dict",
                      "to_dict($self)\n--\n\n"
                      "The coilsmith `Pdk` JSON dict (lengths in microns)."),
      method<by_name>("by_name", "by_name($self, name)\n--\n\nThe layer named `name`; KeyError without one."),
      method<by_gds>("by_gds",
                     "by_gds($self, gds, datatype=0)\n--\n\n"
                     "The layer on GDS (number, datatype), or None."),
      method<metals>("metals", "metals($self)\n--\n\nThe layers of type \"metal\", bottom to top."),
      method<vias>("vias", "vias($self)\n--\n\nThe layers of type \"via\", bottom to top."),
      method<material_of>("material_of",
                          "material_of($self, layer)\n--\n\n"
                          "A layer's material record (synthesised from the layer's scalars\n"
                          "when the table lacks it)."),
      method<dielectric_at>("dielectric_at",
                            "dielectric_at($self, z)\n--\n\n"
                            "The background slab containing height `z`, or None. `z` in metres."),
      kEndMethods,
  };
  // None of these is made with `field`, which would add a setter. stack_of reads the payload
  // without a borrow and relies on that.
  static PyGetSetDef properties[] = {
      property<stack_name>("name", "The stack's name."),
      property<stack_layers>("layers", "Patterned layers, bottom to top."),
      property<stack_dielectrics>("dielectrics", "Background slabs, bottom to top."),
      property<stack_materials>("materials", "The materials table, by name."),
      property<stack_top_z>("top_z", "Height of the highest patterned layer's top, in metres (0 without layers)."),
      property<stack_bottom_z>("bottom_z", "z of the lowest patterned layer. In metres (0 without layers)."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<Stack>("quellon.rfic.Stack", kStackDoc);
  spec.constructor = &constructor_entry<stack_new>;
  spec.repr = &repr_entry<stack_repr>;
  spec.methods = methods;
  spec.properties = properties;
  return spec;
}

// --- registration and bridges -----------------------------------------------------

PyResult<void> register_rfic_classes(PyObject* module) {
  // Holds functions and not type objects, so each type is asked for only when its turn comes in
  // the loop. The first failure ends the registration, with the names added before it already in
  // the module.
  const std::pair<const char*, PyTypeObject* (*)()> classes[] = {
      {"Stack", &type_object<Stack>},
      {"PdkLayer", &type_object<PdkLayer>},
      {"DielectricLayer", &type_object<DielectricLayer>},
      {"StackMaterial", &type_object<StackMaterial>},
      {"MeshSpec", &type_object<rfic::MeshSpec>},
  };
  for (const auto& [name, type] : classes)
    QUELLON_TRY_STATUS(module_add(module, name, reinterpret_cast<PyObject*>(type())));
  // The PyRef is a temporary that lives until module_add returns, so the module has to hold a
  // reference of its own by then.
  QUELLON_TRY_STATUS(module_add(module, "VIA_LATERAL_FACTOR",
                                pyconv::to_py(rfic::VIA_LATERAL_FACTOR).get()));
  // A list of the module's own: changing it changes nothing in the reader.
  QUELLON_TRY_STATUS(module_add(module, "FEM_JSON_SCHEMA_VERSIONS",
                                pyconv::list_of<std::int64_t>(rfic::FEM_JSON_SCHEMA_VERSIONS).get()));
  return {};
}

PyResult<PyRef> call_module_attr(PyRef args, PyObject* module, const char* name) {
  // The attribute is looked up anew at each call. Both a failed lookup and an exception raised by
  // the function come back as the error Python set.
  QUELLON_TRY(fn, pyconv::getattr(module, name));
  PyRef r = PyRef::steal(PyObject_Call(fn.get(), args.get(), nullptr));
  if (!r) return fail(PyError::fetch());
  return r;
}

namespace {

// The library's own value builder, keeping the byte at which the text was refused (a
// number too large for a double is otherwise refused without any position) and the
// place in the document being read, so that a refusal can name the key.
class PositionedReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The builder is told not to throw, so that a refusal ends in parse_error below and a false
  // result. `out` is filled in place and has to outlive the reader.
  explicit PositionedReader(nlohmann::json& out) : dom_(out, false) {}

  // Events that begin a value first count it and then go to the builder unchanged. Keys and
  // closing brackets begin no value and are not counted.
  bool null() override {
    value();
    return dom_.null();
  }
  bool boolean(bool v) override {
    value();
    return dom_.boolean(v);
  }
  bool number_integer(number_integer_t v) override {
    value();
    return dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    value();
    return dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) override {
    value();
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) override {
    value();
    return dom_.string(v);
  }
  bool binary(binary_t& v) override {
    value();
    return dom_.binary(v);
  }
  bool start_object(std::size_t n) override {
    // Must come before the push: the object takes a position in the list around it, not in its own
    // place.
    value();
    places_.push_back({true, {}, 0, 0});
    return dom_.start_object(n);
  }
  bool key(string_t& v) override {
    // The parser reports a key only inside an open object, so there is a last place and it is that
    // object's. The key stays there while its value is read, nested values included.
    places_.back().key = v;
    return dom_.key(v);
  }
  bool end_object() override {
    // Returns to the enclosing place, whose key or position still names the value that has just
    // ended.
    places_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override {
    value();
    places_.push_back({false, {}, 0, 0});
    return dom_.start_array(n);
  }
  bool end_array() override {
    places_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t byte, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // Runs once, when the text is refused; the false returned at the end makes sax_parse give up
    // and return false too.
    byte_ = byte;
    what_ = e.what();
    // The value being read when the text was refused: in a list, the one after the last read.
    path_.clear();
    // The refused value itself was never counted. In the innermost list it is therefore at
    // `count`, while an outer list has already counted the open value and gives `current`. For [5,
    // NaN] the count is 1 after the 5, so the path is "[1]". With the NaN under "z" in an object
    // there instead, the list gives `current` 1 and the path is "[1].z".
    for (std::size_t k = 0; k < places_.size(); ++k) {
      const Place& p = places_[k];
      if (p.object) path_ += (path_.empty() ? "" : ".") + p.key;
      else path_ += fmt::format("[{}]", k + 1 == places_.size() ? p.count : p.current);
    }
    return false;
  }

  std::size_t byte() const { return byte_; }
  // Where the refused value sits: keys joined by dots, list positions in brackets
  // ("stack.layers[1].z_um"); empty for the whole document.
  const std::string& path() const { return path_; }
  // The refusal without the library's "[json.exception...] " tag and "parse error at
  // line 1, column 4: " prefix.
  std::string_view description() const {
    // The view points into what_, so it must not outlive the reader. A message without the "parse
    // error" prefix, such as the one for a number out of range, loses only its tag.
    std::string_view what = what_;
    if (const std::size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    if (what.starts_with("parse error")) {
      const std::size_t column = what.find("column ");
      // The search starts at "column " so that it finds the colon that ends the position, and
      // falls back to the first ": " when there is no column.
      const std::size_t colon = what.find(": ", column == std::string_view::npos ? 0 : column);
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return what;
  }

 private:
  // One open object or list: the key last read, or the position of the value being read
  // (`current`) and the number of values begun (`count`).
  struct Place {
    bool object = false;
    std::string key;
    std::size_t current = 0, count = 0;
  };

  // A value begins; in a list it takes the next position.
  void value() {
    // The first value in a list gets position 0 and leaves `count` at 1, the next gets 1 and
    // leaves 2. Values in an object are found by key, and the outermost value has no place at all,
    // so neither is counted.
    if (!places_.empty() && !places_.back().object) places_.back().current = places_.back().count++;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  std::vector<Place> places_;
  std::size_t byte_ = 0;
  std::string what_;
  std::string path_;
};

// Where Python's json module wrote a float that JSON has no number for, when the text
// was refused on it: the byte the word begins at and the word ("NaN", "Infinity",
// "-Infinity").
struct NonFinite {
  std::size_t at = 0;
  std::string_view word;
};

std::optional<NonFinite> non_finite_at(std::string_view text, std::size_t byte) {
  // The parser counts bytes from 1 and may stop past the end of the text or inside the word, so
  // the position is clamped and then walked back over letters and minus signs. In {"z": NaN} it
  // stops at byte 7, and the walk ends at offset 6, the "N".
  std::size_t start = std::min(byte, text.size());
  while (start > 0 && (std::isalpha(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '-')) --start;
  // The text must begin with the word right where the walk ended; any other refused text gives
  // nullopt and keeps the parser's own description.
  for (std::string_view word : {"NaN", "Infinity", "-Infinity"})
    if (text.substr(start).starts_with(word)) return NonFinite{start, word};
  return std::nullopt;
}

}  // namespace

PyResult<nlohmann::json> json_value_of(PyObject* obj) {
  QUELLON_TRY(json, import_json());
  // The interpreter writes the text, so whatever json.dumps accepts is accepted here, and an
  // exception it raises, such as the TypeError for an unsupported object, is passed on as it is.
  QUELLON_TRY(dumped, call_module_attr(expect_object(PyTuple_Pack(1, obj)), json.get(), "dumps"));
  QUELLON_TRY(text, pyargs::to_string(dumped.get()));
  nlohmann::json value;
  PositionedReader reader(value);
  // On refusal `value` may be partly built; it is never returned, and the code below only explains
  // the refusal.
  if (nlohmann::json::sax_parse(text, &reader)) return value;
  // Python writes a NaN or an infinity as a bare word that JSON does not have: said as
  // such, naming the key, instead of the parser's "invalid literal".
  const std::optional<NonFinite> non_finite = non_finite_at(text, reader.byte());
  // The position in our own form: lines and columns from 1, the column of the byte the
  // reader stopped at (of the word's first byte for a non-finite number).
  const std::size_t stop = non_finite ? non_finite->at + 1 : reader.byte();
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i + 1 < stop && i < text.size(); ++i) {
    if (text[i] == '\n') line += 1, col = 1;
    else col += 1;
  }
  if (non_finite)
    return fail(PyError::value_error(fmt::format(
        "{} is {}, which is not a number JSON allows (give a finite number) at line {} column {}",
        reader.path().empty() ? std::string("the value") : reader.path(), non_finite->word, line, col)));
  // Covers the other refusals, for example the int 10**400, which json.dumps writes out in full
  // but which is too large for a double.
  return fail(PyError::value_error(
      fmt::format("{} at line {} column {}", reader.description(), line, col)));
}

PyResult<const rfic::Stack*> downcast_stack(PyObject* obj) {
  // Objects of a Python subclass of Stack pass as well. The pointer returned leads into `obj`, so
  // the caller has to keep that object alive while using it.
  if (!PyObject_TypeCheck(obj, type_object<Stack>())) return fail(PyError::not_an_instance(obj, "Stack"));
  return &stack_of(obj);
}

PyRef float_pair_tuple(double a, double b) {
  PyRef x = pyconv::to_py(a), y = pyconv::to_py(b);
  // As in layer_gds_key, the tuple holds its own references once it is packed.
  return expect_object(PyTuple_Pack(2, x.get(), y.get()));
}

PyError value_error_from_text(std::string text) { return PyError::value_error(std::move(text)); }

}  // namespace quellon::py
