/*
 * Renders model records as one line of text, everything appended to a single string. Each record
 * hands its fields to a RecordText, which calls append_value; the overload chosen by the field's
 * type writes a scalar, a list, a pair or an optional, or leads back into a nested record. Field
 * lists are written by hand in the order of the structs, so a new struct member stays out of the
 * text until it is added here.
 */
#include "core/model_text.hpp"

#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <string_view>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"

namespace quellon {
namespace {

void append_value(std::string& out, double x) { text::append_record(out, x); }

// The integer template shuts bool out, so without this overload a flag would convert to double and
// print as a number.
void append_value(std::string& out, bool b) { out += b ? "true" : "false"; }

template <std::integral I>
  requires(!std::same_as<I, bool>)
void append_value(std::string& out, I i) {
  fmt::format_to(std::back_inserter(out), "{}", i);
}

void append_value(std::string& out, WaveModeKind kind) {
  // With no default label, a compiler's switch warnings can point at an enumerator that has no
  // case yet.
  switch (kind) {
    case WaveModeKind::Vector: out += "Vector"; return;
    case WaveModeKind::Te: out += "Te"; return;
    case WaveModeKind::Tm: out += "Tm"; return;
  }
  internal_error("WaveModeKind out of range");
}

// These must be declared before the templates that use them. Lookup by argument at instantiation
// searches quellon but not the unnamed namespace inside it, so optional<Debye> would otherwise
// find no overload.
void append_value(std::string& out, const Debye& d);
void append_value(std::string& out, const Drude& d);
void append_value(std::string& out, const MaterialSpec& m) { append_text(out, m); }
void append_value(std::string& out, const PmlSpec& p) { append_text(out, p); }
void append_value(std::string& out, const FaceSpec& f) { append_text(out, f); }

template <class T>
void append_value(std::string& out, const std::optional<T>& v);
// Needed ahead of append_list for Model::periodic: a pair of tags has only std as its associated
// namespace, so a later declaration would not be found.
template <class A, class B>
void append_value(std::string& out, const std::pair<A, B>& p);

// The separator goes before every item but the first, so an empty sequence gives "[]" and two tags
// give "[1, 2]".
template <class Seq>
void append_list(std::string& out, const Seq& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_value(out, item);
  }
  out += ']';
}

template <class T, std::size_t N>
void append_value(std::string& out, const std::array<T, N>& a) {
  append_list(out, a);
}

template <class T>
void append_value(std::string& out, const std::vector<T>& v) {
  append_list(out, v);
}

template <class T>
void append_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(out, *v);
  out += ')';
}

template <class A, class B>
void append_value(std::string& out, const std::pair<A, B>& p) {
  out += '(';
  append_value(out, p.first);
  out += ", ";
  append_value(out, p.second);
  out += ')';
}

// Writes `Name { a: .., b: .. }` one field at a time; the destructor closes it.
class RecordText {
 public:
  RecordText(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // In the chained calls below the RecordText is a temporary that lives to the end of the full
  // expression, so the brace closes after the last field. A copy would close it a second time,
  // hence the deleted copies.
  ~RecordText() { out_ += " }"; }
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  template <class T>
  RecordText& field(std::string_view name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    append_value(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Defined only here because the body needs the complete RecordText class.
void append_value(std::string& out, const Debye& d) {
  RecordText(out, "Debye")
      .field("er_inf", d.er_inf)
      .field("er_static", d.er_static)
      .field("tau_s", d.tau_s);
}

void append_value(std::string& out, const Drude& d) {
  RecordText(out, "Drude")
      .field("er_inf", d.er_inf)
      .field("plasma_freq_hz", d.plasma_freq_hz)
      .field("damping_freq_hz", d.damping_freq_hz);
}

// One append_face exists per alternative of FaceSpec::Variant. The array `mode` goes through the
// list form, as in "mode: [1, 0]".
void append_face(std::string& out, const FaceSpec::Rectangular& f) {
  RecordText(out, "Rectangular")
      .field("tag", f.tag)
      .field("width", f.width)
      .field("height", f.height)
      .field("mode", f.mode)
      .field("er", f.er)
      .field("power", f.power);
}

void append_face(std::string& out, const FaceSpec::Floquet& f) {
  RecordText(out, "Floquet")
      .field("tag", f.tag)
      .field("scan_theta_deg", f.scan_theta_deg)
      .field("scan_phi_deg", f.scan_phi_deg)
      .field("mode_nr", f.mode_nr)
      .field("power", f.power);
}

void append_face(std::string& out, const FaceSpec::UserDefined& f) {
  RecordText(out, "UserDefined").field("tag", f.tag).field("e_field", f.e_field).field("power", f.power);
}

void append_face(std::string& out, const FaceSpec::Coax& f) {
  RecordText(out, "Coax")
      .field("tag", f.tag)
      .field("ri", f.ri)
      .field("ro", f.ro)
      .field("origin", f.origin)
      .field("z_axis", f.z_axis)
      .field("er", f.er)
      .field("power", f.power);
}

void append_face(std::string& out, const FaceSpec::Lumped& f) {
  RecordText(out, "Lumped")
      .field("tag", f.tag)
      .field("z0", f.z0)
      .field("l", f.l)
      .field("c", f.c)
      .field("direction", f.direction)
      .field("width", f.width)
      .field("height", f.height)
      .field("power", f.power);
}

// For tag 3 this gives "Abc { tag: 3 }".
void append_face(std::string& out, const FaceSpec::Abc& f) { RecordText(out, "Abc").field("tag", f.tag); }

void append_face(std::string& out, const FaceSpec::Pmc& f) { RecordText(out, "Pmc").field("tag", f.tag); }

void append_face(std::string& out, const FaceSpec::LumpedElement& f) {
  RecordText(out, "LumpedElement")
      .field("tag", f.tag)
      .field("r", f.r)
      .field("l", f.l)
      .field("c", f.c)
      .field("width", f.width)
      .field("height", f.height)
      .field("direction", f.direction);
}

void append_face(std::string& out, const FaceSpec::WaveNumerical& f) {
  RecordText(out, "WaveNumerical")
      .field("tag", f.tag)
      .field("f0", f.f0)
      .field("mode_index", f.mode_index)
      .field("kind", f.kind)
      .field("pec_tags", f.pec_tags)
      .field("power", f.power)
      .field("polarisation", f.polarisation);
}

// The wrappers nest by overload: `zs` passes through the optional form and then the array form,
// giving "None" or "Some([re, im])".
void append_face(std::string& out, const FaceSpec::SurfaceImpedance& f) {
  RecordText(out, "SurfaceImpedance")
      .field("tag", f.tag)
      .field("conductivity", f.conductivity)
      .field("mur", f.mur)
      .field("er", f.er)
      .field("thickness", f.thickness)
      .field("two_sided", f.two_sided)
      .field("sheet", f.sheet)
      .field("zs", f.zs);
}

// Builds on the appending forms, so a record reads the same alone as inside another record.
template <class T>
std::string text_of(const T& record) {
  std::string out;
  append_text(out, record);
  return out;
}

}  // namespace

void append_text(std::string& out, const MaterialSpec& m) {
  RecordText(out, "MaterialSpec")
      .field("volume_tag", m.volume_tag)
      .field("er", m.er)
      .field("ur", m.ur)
      .field("tand", m.tand)
      .field("conductivity", m.conductivity)
      .field("cond_diag", m.cond_diag)
      .field("er_diag", m.er_diag)
      .field("ur_diag", m.ur_diag)
      .field("debye", m.debye)
      .field("drude", m.drude);
}

void append_text(std::string& out, const PmlSpec& p) {
  RecordText(out, "PmlSpec")
      .field("volume_tag", p.volume_tag)
      .field("direction", p.direction)
      .field("inner_face", p.inner_face)
      .field("thickness", p.thickness)
      .field("er_base", p.er_base)
      .field("ur_base", p.ur_base)
      .field("exponent", p.exponent)
      .field("delta_max", p.delta_max);
}

// The text starts with the alternative's own name, with no FaceSpec around it. The visit needs an
// append_face for every alternative, so a new one without it fails to compile.
void append_text(std::string& out, const FaceSpec& face) {
  std::visit([&out](const auto& f) { append_face(out, f); }, face.value);
}

std::string to_text(const MaterialSpec& material) { return text_of(material); }
std::string to_text(const PmlSpec& pml) { return text_of(pml); }
std::string to_text(const FaceSpec& face) { return text_of(face); }

// A mode kind has no append_text, so this goes straight to append_value.
std::string to_text(WaveModeKind kind) {
  std::string out;
  append_value(out, kind);
  return out;
}

std::string to_text(const std::optional<double>& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string to_text(const Model& model) {
  std::string out;
  // The temporary ends with this statement, so the closing brace is in `out` before it is
  // returned. An empty model gives "Model { materials: [], faces: [], pec_tags: [], pml: [],
  // far_field_tag: None, periodic: [] }".
  RecordText(out, "Model")
      .field("materials", model.materials)
      .field("faces", model.faces)
      .field("pec_tags", model.pec_tags)
      .field("pml", model.pml)
      .field("far_field_tag", model.far_field_tag)
      .field("periodic", model.periodic);
  return out;
}

}  // namespace quellon
