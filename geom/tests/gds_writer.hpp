/*
 * Turns a LibrarySpec into the bytes of a GDSII stream. write() walks the cells and their elements
 * in order; the small helpers build each payload high byte first in a scratch vector, and record()
 * puts the length and type in front. The specs are not validated, so a test can also describe
 * input that a reader has to refuse.
 */
#pragma once
// A small GDSII stream writer for test fixtures: a library described by plain structs
// written record by record, independent of the reader under test.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quellon::testing_gds {

using XY = std::array<std::int32_t, 2>;

struct Boundary {
  int layer = 1;
  int datatype = 0;
  std::vector<XY> xy;  // written as given (closing point included or not)
};

struct Box {
  int layer = 1;
  int boxtype = 0;
  std::vector<XY> xy;
};

// A PATH, TEXT or NODE: parsed, never placed.
struct Ignored {
  // write() looks for TEXT and NODE only; another value is put out as the element's type but gets
  // the records of a PATH.
  std::uint8_t kind = 0x09;  // PATH 0x09, TEXT 0x0C, NODE 0x15
  int layer = 1;
  std::vector<XY> xy;
};

struct Ref {
  std::string cell;
  std::vector<XY> xy;                     // one point (SREF) or three (AREF)
  std::optional<std::array<int, 2>> colrow;  // present: an AREF
  // Set alone, this writes a transform record with no bits set, which differs from a reference
  // that has no such record.
  bool strans = false;
  bool reflect = false;
  std::optional<double> mag;
  std::optional<double> angle;
};

inline Ref sref(std::string cell, int x = 0, int y = 0) {
  Ref r;
  r.cell = std::move(cell);
  r.xy = {{x, y}};
  return r;
}

// The points are written as given. In GDSII they are the origin, the origin moved by columns times
// the column step, and the origin moved by rows times the row step.
inline Ref aref(std::string cell, std::vector<XY> xy, int columns, int rows) {
  Ref r;
  r.cell = std::move(cell);
  r.xy = std::move(xy);
  r.colrow = std::array<int, 2>{columns, rows};
  return r;
}

using Element = std::variant<Boundary, Box, Ignored, Ref>;

struct CellSpec {
  std::string name;
  std::vector<Element> elements;
};

struct LibrarySpec {
  // With these defaults a database unit is 1e-9 metres and a thousandth of a user unit, so
  // coordinates count nanometres and the user unit is a micrometre.
  double user_unit = 1e-3;
  double meters_unit = 1e-9;
  std::vector<CellSpec> cells;
};

// The length counts its own four header bytes: 24 bytes of data give 28, written 00 1C. It has 16
// bits, so the data must not exceed 65531 bytes, which is 8191 points in an XY record.
inline void record(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint8_t data_type,
                   const std::vector<std::uint8_t>& data) {
  const std::size_t n = data.size() + 4;
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(type);
  out.push_back(data_type);
  out.insert(out.end(), data.begin(), data.end());
}

inline void put16(std::vector<std::uint8_t>& d, int v) {
  d.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  d.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The value is shifted as unsigned, so negative coordinates come out in two's complement: -1
// becomes FF FF FF FF.
inline void put32(std::vector<std::uint8_t>& d, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(u >> s));
}

// Excess-64 base-16 real: v = mantissa / 2^56 · 16^(exponent - 64).
inline void put_real(std::vector<std::uint8_t>& d, double v) {
  // Zero needs its own branch, since the second scaling loop below would never end on it.
  if (v == 0.0) {
    d.insert(d.end(), 8, 0);
    return;
  }
  std::uint8_t sign = v < 0 ? 0x80 : 0;
  double m = std::fabs(v);
  int e = 0;
  while (m >= 1.0) m /= 16.0, ++e;
  while (m < 1.0 / 16.0) m *= 16.0, --e;
  // m is now in [1/16, 1), where a double times 2^56 is a whole number, so nothing is lost. For v
  // = 1, m is 1/16 and e is 1, giving the bytes 41 10 and six zeros. v must be finite, and e + 64
  // must fit in the seven bits beside the sign.
  auto mantissa = static_cast<std::uint64_t>(std::llround(std::ldexp(m, 56)));
  d.push_back(static_cast<std::uint8_t>(sign | (e + 64)));
  for (int s = 48; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(mantissa >> s));
}

inline void int16_record(std::vector<std::uint8_t>& out, std::uint8_t type, int v) {
  std::vector<std::uint8_t> d;
  put16(d, v);
  record(out, type, 2, d);
}

inline void string_record(std::vector<std::uint8_t>& out, std::uint8_t type, std::string s) {
  // GDSII records have an even length, so an odd string gets one NUL: "LIB" takes four bytes.
  if (s.size() % 2) s.push_back('\0');
  record(out, type, 6, std::vector<std::uint8_t>(s.begin(), s.end()));
}

inline void xy_record(std::vector<std::uint8_t>& out, const std::vector<XY>& xy) {
  std::vector<std::uint8_t> d;
  for (const XY& p : xy) put32(d, p[0]), put32(d, p[1]);
  record(out, 0x10, 3, d);
}

inline std::vector<std::uint8_t> write(const LibrarySpec& lib) {
  std::vector<std::uint8_t> out;
  int16_record(out, 0x00, 600);
  // The time stamps are all zero, so the same spec gives the same bytes on every run.
  record(out, 0x01, 2, std::vector<std::uint8_t>(24, 0));
  string_record(out, 0x02, "LIB");
  std::vector<std::uint8_t> units;
  put_real(units, lib.user_unit);
  put_real(units, lib.meters_unit);
  record(out, 0x03, 5, units);
  for (const CellSpec& cell : lib.cells) {
    record(out, 0x05, 2, std::vector<std::uint8_t>(24, 0));
    string_record(out, 0x06, cell.name);
    for (const Element& e : cell.elements) {
      if (const auto* b = std::get_if<Boundary>(&e)) {
        record(out, 0x08, 0, {});
        int16_record(out, 0x0D, b->layer);
        int16_record(out, 0x0E, b->datatype);
        xy_record(out, b->xy);
      } else if (const auto* x = std::get_if<Box>(&e)) {
        record(out, 0x2D, 0, {});
        int16_record(out, 0x0D, x->layer);
        int16_record(out, 0x2E, x->boxtype);
        xy_record(out, x->xy);
      } else if (const auto* g = std::get_if<Ignored>(&e)) {
        record(out, g->kind, 0, {});
        int16_record(out, 0x0D, g->layer);
        if (g->kind == 0x0C) {
          int16_record(out, 0x16, 0);
          xy_record(out, g->xy);
          string_record(out, 0x19, "label");
        } else if (g->kind == 0x15) {
          int16_record(out, 0x2A, 0);
          xy_record(out, g->xy);
        } else {
          int16_record(out, 0x0E, 0);
          std::vector<std::uint8_t> w;
          put32(w, 100);
          record(out, 0x0F, 3, w);
          xy_record(out, g->xy);
        }
      } else {
        const Ref& r = std::get<Ref>(e);
        record(out, r.colrow ? 0x0B : 0x0A, 0, {});
        string_record(out, 0x12, r.cell);
        // In GDSII the magnification and angle may only follow a transform record, so setting
        // either one writes that record too. 0x8000 is its reflection bit.
        if (r.strans || r.reflect || r.mag || r.angle) {
          int16_record(out, 0x1A, r.reflect ? 0x8000 : 0);
          std::vector<std::uint8_t> d;
          if (r.mag) {
            put_real(d, *r.mag);
            record(out, 0x1B, 5, d);
            // Without the clear, the angle record would hold the magnification as well, 16 bytes
            // in place of 8.
            d.clear();
          }
          if (r.angle) {
            put_real(d, *r.angle);
            record(out, 0x1C, 5, d);
          }
        }
        if (r.colrow) {
          std::vector<std::uint8_t> d;
          put16(d, (*r.colrow)[0]);
          put16(d, (*r.colrow)[1]);
          record(out, 0x13, 2, d);
        }
        xy_record(out, r.xy);
      }
      // This closes the element for all four kinds, so the branches above must not write it.
      record(out, 0x11, 0, {});
    }
    record(out, 0x07, 0, {});
  }
  record(out, 0x04, 0, {});
  return out;
}

}  // namespace quellon::testing_gds
