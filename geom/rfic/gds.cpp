/*
 * Turns a GDSII byte stream into a Library of cells, each holding its shapes, its references and
 * the layers of its paths. read_file loads the bytes and parse walks the library-level records,
 * handing each structure to read_cell; that gathers one element's records in an ElementRecords up
 * to ENDEL, then finish_element checks and stores them. They share one Reader whose position only
 * moves forward, so each step must consume its own closing record before it returns. The first
 * malformed record ends the parse with a text and a byte offset, and no partial Library comes
 * back.
 */
#include "geom/rfic/gds.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>

#include "common/file_reader.hpp"
#include "common/text_format.hpp"

namespace quellon::rfic::gds {
namespace {

// Unscoped on purpose of use: the values compare directly with the raw type byte in Record, which
// may also hold a value that is not listed here.
enum Rec : std::uint8_t {
  HEADER = 0x00,
  BGNLIB = 0x01,
  LIBNAME = 0x02,
  UNITS = 0x03,
  ENDLIB = 0x04,
  BGNSTR = 0x05,
  STRNAME = 0x06,
  ENDSTR = 0x07,
  BOUNDARY = 0x08,
  PATH = 0x09,
  SREF = 0x0A,
  AREF = 0x0B,
  TEXT = 0x0C,
  LAYER = 0x0D,
  DATATYPE = 0x0E,
  XY = 0x10,
  ENDEL = 0x11,
  SNAME = 0x12,
  COLROW = 0x13,
  NODE = 0x15,
  STRANS = 0x1A,
  MAG = 0x1B,
  ANGLE = 0x1C,
  BOX = 0x2D,
  BOXTYPE = 0x2E,
};

// Returns null for a type outside Rec, so callers go through describe, which falls back to the
// number: 0x0F reads as "record type 0x0F".
const char* record_name(std::uint8_t type) {
  switch (type) {
    case HEADER: return "HEADER";
    case BGNLIB: return "BGNLIB";
    case LIBNAME: return "LIBNAME";
    case UNITS: return "UNITS";
    case ENDLIB: return "ENDLIB";
    case BGNSTR: return "BGNSTR";
    case STRNAME: return "STRNAME";
    case ENDSTR: return "ENDSTR";
    case BOUNDARY: return "BOUNDARY";
    case PATH: return "PATH";
    case SREF: return "SREF";
    case AREF: return "AREF";
    case TEXT: return "TEXT";
    case LAYER: return "LAYER";
    case DATATYPE: return "DATATYPE";
    case XY: return "XY";
    case ENDEL: return "ENDEL";
    case SNAME: return "SNAME";
    case COLROW: return "COLROW";
    case NODE: return "NODE";
    case STRANS: return "STRANS";
    case MAG: return "MAG";
    case ANGLE: return "ANGLE";
    case BOX: return "BOX";
    case BOXTYPE: return "BOXTYPE";
    default: return nullptr;
  }
}

std::string describe(std::uint8_t type) {
  const char* name = record_name(type);
  return name ? std::string(name) : fmt::format("record type 0x{:02X}", type);
}

// Decides three things: where read_cell opens an element, which records inside an element prove
// that ENDEL is missing, and which are refused outside a structure. A new element kind has to be
// added here to be seen by all three.
bool starts_element(std::uint8_t type) {
  return type == BOUNDARY || type == PATH || type == SREF || type == AREF || type == TEXT ||
         type == NODE || type == BOX;
}

// A view of one record. The payload in data is borrowed from the stream and excludes the 4-byte
// header, so it is valid only as long as the stream's bytes are.
struct Record {
  std::uint8_t type = 0;
  std::size_t offset = 0;  // of the record's header
  std::span<const std::uint8_t> data;
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The shifts are done unsigned because a top byte of 0x80 or more would reach the sign bit of an
// int. The final cast gives the two's complement value: FF FF FF FE becomes -2.
std::int32_t be32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

Failure<Error> malformed(std::string what, std::size_t offset) {
  return fail(Error::value(fmt::format("{} at byte {}", what, offset)));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> stream) : stream_(stream) {}

  // Reads the big-endian length, which counts the 4-byte header itself, then the type byte. The
  // position advances only after the checks pass, so it never exceeds the stream's size and the
  // subtractions below cannot wrap. A length of 12 at byte 100 gives 8 payload bytes from 104 and
  // leaves the position at 112.
  Result<Record> next() {
    const std::size_t at = pos_;
    if (at == stream_.size()) return malformed("the stream ends before ENDLIB", at);
    if (stream_.size() - at < 4) return malformed("a record header is cut short", at);
    const std::uint16_t length = be16(stream_.data() + at);
    const std::uint8_t type = stream_[at + 2];
    // A length below 4 would wrap the payload size computed below, and a length of 0 would leave
    // the reader on the same record for good. Exactly 4 is valid: a record with no payload, such
    // as ENDEL.
    if (length < 4) return malformed(fmt::format("{} has the impossible length {}", describe(type), length), at);
    if (length > stream_.size() - at)
      return malformed(fmt::format("{} of {} bytes runs past the end of the stream", describe(type), length), at);
    pos_ = at + length;
    return Record{type, at, stream_.subspan(at + 4, length - 4u)};
  }

 private:
  std::span<const std::uint8_t> stream_;
  std::size_t pos_ = 0;
};

// --- payloads -----------------------------------------------------------------------

Result<std::uint16_t> u16_of(const Record& r) {
  if (r.data.size() < 2) return malformed(describe(r.type) + " holds no 2-byte integer", r.offset);
  return be16(r.data.data());
}

Result<double> real_of(const Record& r) {
  if (r.data.size() < 8) return malformed(describe(r.type) + " holds no 8-byte real", r.offset);
  return decode_real(r.data.data());
}

// GDSII pads a string of odd length with a zero byte to keep records even, so trailing zeros are
// dropped: "ABC" plus a zero and "ABC" alone give the same name. Without this, an SNAME and its
// STRNAME could fail to match.
std::string string_of(const Record& r) {
  std::size_t n = r.data.size();
  while (n > 0 && r.data[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(r.data.data()), n);
}

// Each point takes 8 bytes, x then y as signed 4-byte integers in database units: 40 bytes give 5
// points. An empty payload passes and gives an empty list, so checks on the number of points
// belong to finish_element.
Result<std::vector<IntPoint>> points_of(const Record& r) {
  if (r.data.size() % 8 != 0)
    return malformed(fmt::format("XY of {} bytes is not a list of coordinate pairs", r.data.size()), r.offset);
  std::vector<IntPoint> points(r.data.size() / 8);
  const std::uint8_t* p = r.data.data();
  for (IntPoint& q : points) {
    q = {be32(p), be32(p + 4)};
    p += 8;
  }
  return points;
}

// --- elements ---------------------------------------------------------------------

// What the records of one element said.
struct ElementRecords {
  std::optional<std::uint16_t> layer, datatype, boxtype;
  std::optional<std::vector<IntPoint>> xy;
  std::optional<std::string> sname;
  std::optional<std::array<std::int16_t, 2>> colrow;
  std::optional<Transformation> strans;
};

// Only stores values; whether the element is complete is judged at ENDEL, so the order of LAYER,
// DATATYPE and XY does not matter. A repeated record replaces the earlier value.
Status read_element_record(const Record& r, ElementRecords& e) {
  switch (r.type) {
    case LAYER: {
      QUELLON_TRY(v, u16_of(r));
      e.layer = v;
      break;
    }
    case DATATYPE: {
      QUELLON_TRY(v, u16_of(r));
      e.datatype = v;
      break;
    }
    case BOXTYPE: {
      QUELLON_TRY(v, u16_of(r));
      e.boxtype = v;
      break;
    }
    case XY: {
      QUELLON_TRY(v, points_of(r));
      e.xy = std::move(v);
      break;
    }
    case SNAME: e.sname = string_of(r); break;
    case COLROW: {
      if (r.data.size() < 4) return malformed("COLROW holds no two 2-byte integers", r.offset);
      // Read as signed so that a count such as FF FF arrives as -1 and is refused by
      // finish_element, not taken for 65535 columns.
      e.colrow = std::array<std::int16_t, 2>{static_cast<std::int16_t>(be16(r.data.data())),
                                             static_cast<std::int16_t>(be16(r.data.data() + 2))};
      break;
    }
    case STRANS: {
      QUELLON_TRY(bits, u16_of(r));
      // emplace starts from a fresh Transformation, so a STRANS clears a MAG or ANGLE read before
      // it. The format puts STRANS first, and the two then add to what it set.
      Transformation& t = e.strans.emplace();
      t.reflect = (bits & 0x8000u) != 0;
      t.absolute_magnification = (bits & 0x0004u) != 0;
      t.absolute_angle = (bits & 0x0002u) != 0;
      break;
    }
    case MAG:
    case ANGLE: {
      QUELLON_TRY(v, real_of(r));
      if (!e.strans) e.strans.emplace();  // some writers leave out an all-clear STRANS
      (r.type == MAG ? e.strans->magnification : e.strans->angle_deg) = v;
      break;
    }
    default:
      // Widths, path types, text bodies, properties and flags: nothing the layout uses.
      if (starts_element(r.type) || r.type == ENDSTR || r.type == BGNSTR || r.type == ENDLIB ||
          r.type == HEADER || r.type == BGNLIB || r.type == UNITS)
        return malformed(describe(r.type) + " inside an element (ENDEL missing)", r.offset);
      break;
  }
  return {};
}

// Checks an element's records at its ENDEL and keeps what the layout needs.
Status finish_element(std::uint8_t kind, std::size_t at, ElementRecords e, Cell& cell) {
  // Reports the offset of the element's first record, not of its ENDEL, so the message points to
  // where the element begins.
  auto missing = [&](const char* what) { return malformed(fmt::format("{} without {}", describe(kind), what), at); };
  if (kind == BOUNDARY || kind == BOX) {
    if (!e.layer) return missing("LAYER");
    if (!e.xy) return missing("XY");
    // GDSII writes a box as a closed outline: four corners and the first one again.
    if (kind == BOX && e.xy->size() != 5)
      return malformed(fmt::format("BOX with {} points (5 expected)", e.xy->size()), at);
    const std::uint16_t datatype = kind == BOX ? e.boxtype.value_or(0) : e.datatype.value_or(0);
    // The index is taken before the shape is pushed, so it is the slot the shape is about to fill;
    // swapping the two lines would point one past it. The elements list thus keeps the file's
    // order across shapes and references, which are stored apart.
    cell.elements.push_back({ElementKind::Shape, static_cast<std::uint32_t>(cell.shapes.size())});
    cell.shapes.push_back({*e.layer, datatype, std::move(*e.xy)});
    return {};
  }
  if (kind == SREF || kind == AREF) {
    const bool array = kind == AREF;
    if (!e.sname) return missing("SNAME");
    if (!e.xy) return missing("XY");
    if (array && !e.colrow) return missing("COLROW");
    // An SREF has its origin alone; an AREF has the origin and two more points that span the
    // columns and the rows.
    const std::size_t want = array ? 3 : 1;
    if (e.xy->size() != want)
      return malformed(fmt::format("{} with {} points ({} expected)", describe(kind), e.xy->size(), want), at);
    Reference ref;
    ref.cell = std::move(*e.sname);
    // An SREF fills just the first entry of points, and the others keep their initial values.
    std::copy(e.xy->begin(), e.xy->end(), ref.points.begin());
    ref.is_array = array;
    if (array) {
      ref.columns = (*e.colrow)[0];
      ref.rows = (*e.colrow)[1];
      // A count of zero or below would flatten to one instance in that direction where
      // the file asked for none or for an array (readers of the format place none).
      if (ref.columns < 0 || ref.rows < 0)
        return malformed(fmt::format("AREF to {} in structure {} has COLROW {} x {}: a column or row count "
                                     "below zero",
                                     ref.cell, cell.name, ref.columns, ref.rows),
                         at);
      if (ref.columns == 0 || ref.rows == 0)
        return malformed(fmt::format("AREF to {} in structure {} has COLROW {} x {}: a column or row count of "
                                     "zero places no instance (give the array at least one column and one row, "
                                     "or remove it)",
                                     ref.cell, cell.name, ref.columns, ref.rows),
                         at);
    }
    // A magnification of zero collapses the referenced cell, a negative one turns it.
    if (e.strans && e.strans->magnification && !(*e.strans->magnification > 0.0))
      return malformed(fmt::format("{} to {} with the magnification {}, not a positive factor", describe(kind),
                                   ref.cell, text::record(*e.strans->magnification)), at);
    // Stays empty when the element had no STRANS, MAG or ANGLE.
    ref.transformation = e.strans;
    cell.elements.push_back({ElementKind::Reference, static_cast<std::uint32_t>(cell.references.size())});
    cell.references.push_back(std::move(ref));
  }
  // A path is not placed; its layer is kept to say so.
  if (kind == PATH && e.layer) cell.paths.push_back({*e.layer, e.datatype.value_or(0)});
  return {};  // texts and nodes add nothing
}

// The records of one structure after its BGNSTR, up to and including ENDSTR.
Result<Cell> read_cell(Reader& reader) {
  Cell cell;
  QUELLON_TRY(name, reader.next());
  if (name.type != STRNAME) return malformed(fmt::format("BGNSTR followed by {} (STRNAME expected)", describe(name.type)), name.offset);
  cell.name = string_of(name);
  for (;;) {
    QUELLON_TRY(r, reader.next());
    if (r.type == ENDSTR) return cell;
    if (!starts_element(r.type)) {
      if (r.type == BGNSTR || r.type == ENDLIB || r.type == ENDEL || r.type == HEADER || r.type == BGNLIB)
        return malformed(fmt::format("{} inside structure {} (ENDSTR missing)", describe(r.type), cell.name), r.offset);
      continue;  // properties and unknown records between elements
    }
    ElementRecords e;
    // Runs to ENDEL for every kind of element, also for texts and nodes that add nothing, since
    // their records must be consumed before the next element can start. A missing ENDEL shows up
    // as a failure from read_element_record.
    for (;;) {
      QUELLON_TRY(field, reader.next());
      if (field.type == ENDEL) break;
      QUELLON_TRY_STATUS(read_element_record(field, e));
    }
    QUELLON_TRY_STATUS(finish_element(r.type, r.offset, std::move(e), cell));
  }
}

}  // namespace

// Decodes the 8-byte excess-64 real: a sign bit, a 7-bit power of 16 offset by 64, and a 56-bit
// fraction. For 41 10 00 00 00 00 00 00 the mantissa is 2^52 and the exponent 1, so the result is
// 2^52 * 2^(4 - 56) = 1. The format is not IEEE 754, so the bytes cannot be copied into a double.
// A mantissa wider than 53 bits is rounded.
double decode_real(const std::uint8_t* b) {
  std::uint64_t mantissa = 0;
  for (int k = 1; k < 8; ++k) mantissa = (mantissa << 8) | b[k];
  const int exponent = (b[0] & 0x7F) - 64;
  const double magnitude = std::ldexp(static_cast<double>(mantissa), 4 * exponent - 56);
  return (b[0] & 0x80) ? -magnitude : magnitude;
}

// Expects HEADER and BGNLIB first, then UNITS before any structure, and succeeds only on reaching
// ENDLIB, so a truncated stream is an error. Bytes after ENDLIB are not looked at, which lets
// files padded with zeros to a block size through.
Result<Library> parse(std::span<const std::uint8_t> stream) {
  Reader reader(stream);
  Library lib;
  // Another kind of file is named as such, not by the length its first bytes spell.
  if (stream.size() >= 3 && stream[2] != HEADER) return malformed("not a GDSII stream: no HEADER record", 0);
  QUELLON_TRY(header, reader.next());
  if (header.type != HEADER) return malformed("not a GDSII stream: no HEADER record", 0);
  QUELLON_TRY(bgnlib, reader.next());
  if (bgnlib.type != BGNLIB) return malformed(fmt::format("HEADER followed by {} (BGNLIB expected)", describe(bgnlib.type)), bgnlib.offset);
  bool have_units = false;
  std::map<std::string, std::size_t, std::less<>> structure_at;  // name -> byte of its BGNSTR
  for (;;) {
    QUELLON_TRY(r, reader.next());
    switch (r.type) {
      case LIBNAME: lib.name = string_of(r); break;
      case UNITS: {
        if (r.data.size() < 16) return malformed("UNITS holds no two 8-byte reals", r.offset);
        // Two reals in a row: the database unit in user units, then in metres. With 0.001 and
        // 1e-9, a coordinate of 1000 is 1 user unit, or 1 micrometre.
        lib.user_units_per_db_unit = decode_real(r.data.data());
        lib.meters_per_db_unit = decode_real(r.data.data() + 8);
        // Every coordinate is scaled by it: zero would collapse the layout, a negative
        // size mirror it.
        if (!(lib.meters_per_db_unit > 0.0))
          return malformed(fmt::format("UNITS gives a database unit of {} m, not a positive size",
                                       text::record(lib.meters_per_db_unit)), r.offset);
        have_units = true;
        break;
      }
      case BGNSTR: {
        if (!have_units) return malformed("BGNSTR before UNITS", r.offset);
        // The reader is passed on by reference; r still holds the BGNSTR, whose offset serves the
        // duplicate check after the cell has been read.
        QUELLON_TRY(cell, read_cell(reader));
        // References name cells: of two structures with one name, one would be lost.
        if (const auto [first, fresh] = structure_at.try_emplace(cell.name, r.offset); !fresh)
          return malformed(fmt::format("structure {} is defined twice (first at byte {}): the second BGNSTR",
                                       text::quoted(cell.name), first->second),
                           r.offset);
        lib.cells.push_back(std::move(cell));
        break;
      }
      case ENDLIB:
        if (!have_units) return malformed("ENDLIB without UNITS", r.offset);
        return lib;
      default:
        if (starts_element(r.type) || r.type == ENDSTR || r.type == ENDEL || r.type == STRNAME ||
            r.type == HEADER || r.type == BGNLIB)
          return malformed(describe(r.type) + " outside a structure", r.offset);
        break;  // reference libraries, fonts, generations and other library records
    }
  }
}

// The records borrow from bytes, which lives until the return, while names and points are copied
// out of it as they are read. Failures of both reading and parsing get the path in front.
Result<Library> read_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return fail(std::move(bytes).error().with_context(path + ": "));
  const std::string& b = bytes.value();
  auto lib = parse({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  if (!lib.ok()) return fail(std::move(lib).error().with_context(path + ": "));
  return lib;
}

}  // namespace quellon::rfic::gds
