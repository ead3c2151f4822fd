/*
 * Parses the text of a STEP exchange file into one flat array of records plus a map from instance
 * id to a run in that array, and answers typed queries on the result. The parser locates the
 * schema entry and the DATA section first, then takes instances in file order: it claims the id,
 * reads the instance's records, and appends them once the closing semicolon is seen. Queries find
 * the run for an id, pick a record by keyword and convert its parameters. Parse errors carry a
 * text position, query errors an instance id.
 */
#include "geometry-kernel/step/exchange_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "common/cancel.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/geom/magnitude.hpp"

namespace tessark {

// ---- records and the instance map -------------------------------------------------

namespace {

StepResult<const Part21Value*> param(const Part21Record& r, std::size_t i) {
  if (i >= r.params.size()) return quellon::fail(StepError{fmt::format("{} has no parameter {}", r.keyword, i), r.id});
  return &r.params[i];
}

StepResult<std::span<const Part21Value>> list_param(const Part21Record& r, std::size_t i) {
  auto p = param(r, i);
  if (!p) return quellon::fail(std::move(p).error());
  if (!(*p)->is(Part21Value::Kind::List))
    return quellon::fail(StepError{fmt::format("parameter {} of {} is no list", i, r.keyword), r.id});
  return (*p)->items();
}

// Reads the number list at position 1 (position 0 holds the name) for a space of N dimensions. The
// count is checked before any value is used: for N = 2 the list (1, 2, 9) gives {1, 2}, while (1)
// and (1, 2, 3, 4) fail.
template <std::size_t N>
StepResult<std::array<double, N>> point(const Part21File& file, std::uint32_t id, std::string_view keyword) {
  auto r = file.record(id, keyword);
  if (!r) return quellon::fail(std::move(r).error());
  auto numbers = (*r)->numbers(1);
  if (!numbers) return quellon::fail(std::move(numbers).error());
  // Fewer numbers than the space has would put the missing ones at 0: a 2-component
  // axis stands a part on its side, a 2-coordinate point drops it onto a plane.
  // A third number of a 2-D point is left, as readers of the format do.
  if (numbers->size() < N) {
    const bool direction = keyword == "DIRECTION";
    return quellon::fail(StepError{fmt::format("{} of {} {} where a {}D {} is expected", keyword, numbers->size(),
                                               direction ? (numbers->size() == 1 ? "component" : "components")
                                                         : (numbers->size() == 1 ? "coordinate" : "coordinates"),
                                               N, direction ? "direction" : "point"),
                                     id});
  }
  // No space has more than three: a fourth number is no coordinate the others could
  // be read without.
  if (numbers->size() > 3) {
    const bool direction = keyword == "DIRECTION";
    std::string values;
    // Four values are enough to show what is wrong, so a list of thousands still gives a short
    // message.
    for (std::size_t k = 0; k < numbers->size() && k < 4; ++k)
      values += (k == 0 ? "" : ", ") + quellon::text::plain((*numbers)[k]);
    if (numbers->size() > 4) values += ", ...";
    return quellon::fail(StepError{fmt::format("{} of {} {} ({}): a {} has at most 3", keyword, numbers->size(),
                                               direction ? "components" : "coordinates", values,
                                               direction ? "direction" : "point"),
                                   id});
  }
  std::array<double, N> p{};
  // Shorter lists have failed above, so N numbers are there to copy. The range and length checks
  // below see only these N: a 2-D direction given as (0, 0, 1) becomes (0, 0) and is refused.
  std::copy_n(numbers->begin(), N, p.begin());
  // Refused here, where every point and direction of the model is read.
  for (double x : p)
    if (auto e = magnitude::coordinate_error(x)) return quellon::fail(StepError{fmt::format("{} {}", keyword, *e), id});
  // A direction of no length would turn its frame, surface or curve into a line or a point.
  if (keyword == "DIRECTION") {
    double length2 = 0;
    for (double x : p) length2 += x * x;
    // The bound is the smallest normal double, about 2.2e-308, on the squared length. A direction
    // of (1e-160, 0, 0) squares to 1e-320 and counts as zero, since normalizing from so coarse a
    // square would lose its precision. Written as a negation, the test refuses NaN as well.
    if (!(length2 >= std::numeric_limits<double>::min()))
      return quellon::fail(StepError{"DIRECTION of zero length", id});
  }
  return p;
}

// Keeps the order of the ids and repeats a point whose id is repeated, so that the result can be
// matched by index with the id list. One bad point fails the whole list.
template <std::size_t N>
StepResult<std::vector<std::array<double, N>>> points(const Part21File& file, std::span<const std::uint32_t> ids) {
  std::vector<std::array<double, N>> out;
  out.reserve(ids.size());
  for (std::uint32_t id : ids) {
    auto p = point<N>(file, id, "CARTESIAN_POINT");
    if (!p) return quellon::fail(std::move(p).error());
    out.push_back(*p);
  }
  return out;
}

}  // namespace

StepResult<std::uint32_t> Part21Record::ref_param(std::size_t i) const {
  auto p = param(*this, i);
  if (!p) return quellon::fail(std::move(p).error());
  if (!(*p)->is(Part21Value::Kind::Ref))
    return quellon::fail(StepError{fmt::format("parameter {} of {} is no reference", i, keyword), id});
  return (*p)->ref_id();
}

StepResult<std::span<const Part21Value>> Part21Record::list(std::size_t i) const { return list_param(*this, i); }

// Values that are no reference are passed over without an error, so an index into the result can
// differ from the position in the file's list.
StepResult<std::vector<std::uint32_t>> Part21Record::ref_list(std::size_t i) const {
  auto items = list_param(*this, i);
  if (!items) return quellon::fail(std::move(items).error());
  std::vector<std::uint32_t> out;
  for (const Part21Value& v : *items)
    if (v.is(Part21Value::Kind::Ref)) out.push_back(v.ref_id());
  return out;
}

StepResult<std::vector<double>> Part21Record::numbers(std::size_t i) const {
  auto items = list_param(*this, i);
  if (!items) return quellon::fail(std::move(items).error());
  std::vector<double> out;
  out.reserve(items->size());
  for (const Part21Value& v : *items) {
    auto x = v.as_f64();
    if (!x) return quellon::fail(StepError{fmt::format("parameter {} of {} holds no number", i, keyword), id});
    out.push_back(*x);
  }
  return out;
}

// An id missing from the dense table may still be in the map, even when the table is long enough
// to hold it. Id 5000 read first goes to the map, as the table's limit is then 4096; after 300
// instances the limit is 5296, and id 5200 grows the table past 5000, leaving an absent slot
// there.
const Part21File::Instance* Part21File::find(std::uint32_t id) const {
  if (id < dense_.size() && dense_[id].record_count != Instance::kAbsent) return &dense_[id];
  if (sparse_.empty()) return nullptr;
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : &it->second;
}

bool Part21File::claim_id(std::uint32_t id) {
  if (find(id)) return false;
  // The table grows only while the id is in proportion to the instances read so far, so one huge
  // id costs a map entry and not gigabytes of empty slots. Slots added for the ids skipped must
  // read as absent, or find would report instances that were never defined.
  if (id >= dense_.size() && id < 4 * instance_count_ + 4096) dense_.resize(id + 1);
  Instance& slot = id < dense_.size() ? dense_[id] : sparse_[id];
  slot.record_count = 0;  // present; add_instance fills it in
  return true;
}

// The id must have been claimed, since the slot found is written without a null test. The slot
// takes the array's length before the records are appended, which makes it the index of the first
// of them; each copy is stamped with the id here.
void Part21File::add_instance(std::uint32_t id, std::span<const Part21Record> records) {
  *find(id) = {records_.size(), records.size()};
  ++instance_count_;
  for (const Part21Record& r : records) records_.push_back({r.keyword, r.params, id});
}

// An unknown id gives nullopt, while an instance without parts gives an empty span. The span
// points into records_, so adding an instance can invalidate it.
std::optional<std::span<const Part21Record>> Part21File::instance(std::uint32_t id) const {
  const Instance* in = find(id);
  if (!in) return std::nullopt;
  return std::span<const Part21Record>(records_).subspan(in->first_record, in->record_count);
}

std::vector<std::uint32_t> Part21File::ids_of_type(std::string_view keyword) const {
  std::vector<std::uint32_t> ids;
  // Records share the arena's one copy of each keyword: its address tells them apart.
  const auto kept = arena_.kept_keyword(keyword);
  // A keyword the arena has not kept occurs in no record, so there is nothing to scan for.
  if (!kept) return ids;
  for (const Part21Record& r : records_)
    if (r.keyword.data() == kept->data() && (ids.empty() || ids.back() != r.id)) ids.push_back(r.id);
  // Instances may stand in the file in any id order; callers get the ids ascending.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Null means either that the instance is unknown or that it has no such part. Where the two must
// be told apart, or a missing part is an error, record gives the reason.
const Part21Record* Part21File::find_record(std::uint32_t id, std::string_view keyword) const {
  auto records = instance(id);
  if (!records) return nullptr;
  for (const Part21Record& r : *records)
    if (r.keyword == keyword) return &r;
  return nullptr;
}

StepResult<const Part21Record*> Part21File::record(std::uint32_t id, std::string_view keyword) const {
  auto records = instance(id);
  if (!records) return quellon::fail(StepError{"no such instance", id});
  for (const Part21Record& r : *records)
    if (r.keyword == keyword) return &r;
  // A complex instance is named by all its keywords: one with parts A and B asked for C fails with
  // "A B where C was expected".
  std::string found;
  for (const Part21Record& r : *records) {
    if (!found.empty()) found += ' ';
    found.append(r.keyword);
  }
  return quellon::fail(StepError{fmt::format("{} where {} was expected", found, keyword), id});
}

StepResult<const Part21Record*> Part21File::simple_record(std::uint32_t id) const {
  auto records = instance(id);
  if (!records) return quellon::fail(StepError{"no such instance", id});
  // An instance with no parts is refused here too, which keeps front() below from reading an empty
  // span.
  if (records->size() != 1) return quellon::fail(StepError{"a complex instance where a simple one was expected", id});
  return &records->front();
}

StepResult<std::array<double, 2>> Part21File::point2(std::uint32_t id, std::string_view keyword) const {
  return point<2>(*this, id, keyword);
}
StepResult<std::array<double, 3>> Part21File::point3(std::uint32_t id, std::string_view keyword) const {
  return point<3>(*this, id, keyword);
}
StepResult<std::vector<std::array<double, 2>>> Part21File::points2(std::span<const std::uint32_t> ids) const {
  return points<2>(*this, ids);
}
StepResult<std::vector<std::array<double, 3>>> Part21File::points3(std::span<const std::uint32_t> ids) const {
  return points<3>(*this, ids);
}

// ---- the exchange structure -----------------------------------------------------------

namespace part21 {
namespace {

Part21Error error_at(std::size_t position, std::string message) { return {std::move(message), position}; }

// Where the header's first FILE_SCHEMA and the first "DATA;" start (npos for none).
// Strings, binary literals and comments are passed over, so that neither is found
// inside one; the search ends at "DATA;".
struct Landmarks {
  std::size_t file_schema = std::string_view::npos;
  std::size_t data = std::string_view::npos;
};

Landmarks find_landmarks(std::string_view text) {
  Landmarks found;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      // A doubled quote inside a string stands for one quote and does not end it. In 'a''b' the
      // search stops at index 2, sees a quote at 3, resumes at 4 and ends at 5.
      std::size_t close = text.find('\'', i + 1);
      while (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == '\'')
        close = text.find('\'', close + 2);
      // An unclosed string, binary or comment ends the search with what was found so far; the
      // section's position stays npos, and parse reports that there is no DATA section.
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (c == '/' && text.substr(i, 2) == "/*") {
      const std::size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
    } else if (c == 'D' && text.substr(i, 5) == "DATA;") {
      found.data = i;
      break;
    } else {
      if (c == 'F' && found.file_schema == std::string_view::npos && text.substr(i, 11) == "FILE_SCHEMA")
        found.file_schema = i;
      ++i;
    }
  }
  return found;
}

// The schema name of the FILE_SCHEMA entry at the cursor: the first string of its
// first list, or empty. A failure to read the entry is not an error of the file.
std::string read_schema(Part21Cursor& cursor, ListReader& lists, Part21Arena& arena) {
  if (!read_keyword(cursor)) return {};
  auto params = lists.read(cursor, arena);
  // The names sit one list deep: in FILE_SCHEMA(('CONFIG_CONTROL_DESIGN')) the only parameter is a
  // list, and its first item is the name.
  if (!params || params->empty() || !params->front().is(Part21Value::Kind::List)) return {};
  auto names = params->front().items();
  if (names.empty() || !names.front().is(Part21Value::Kind::String)) return {};
  return std::string(names.front().text());
}

// One part of an instance: a keyword and its parameter list.
Part21Result<Part21Record> read_record(Part21Cursor& cursor, ListReader& lists, Part21Arena& arena) {
  auto keyword = read_keyword(cursor);
  if (!keyword) return quellon::fail(std::move(keyword).error());
  auto params = lists.read(cursor, arena);
  if (!params) return quellon::fail(std::move(params).error());
  // The keyword goes through the arena so that equal keywords share one address, which ids_of_type
  // compares. The id 0 is replaced in add_instance.
  return Part21Record{arena.keyword(*keyword), *params, 0};
}

}  // namespace

Part21Result<Part21File> parse(std::string_view text) {
  Part21File file;
  Part21Cursor cursor{text, 0};
  ListReader lists;
  const Landmarks landmarks = find_landmarks(text);
  // Room for the instances of a file of typical lines (untouched room costs nothing).
  file.records_.reserve(text.size() / 40);
  if (landmarks.file_schema != std::string_view::npos) {
    cursor.position = landmarks.file_schema;
    file.schema = read_schema(cursor, lists, file.arena_);
  }
  if (landmarks.data == std::string_view::npos) return quellon::fail(error_at(cursor.position, "no DATA section"));
  // Steps over the five characters of "DATA;", wherever reading the schema left the cursor.
  cursor.position = landmarks.data + 5;

  // Consumes c if it is the next character after blanks. On failure the blanks stay skipped, so an
  // error built by expected straight afterwards points at the character found instead.
  auto expect = [&](char c) -> bool {
    skip_blank(cursor);
    if (cursor.at_end() || cursor.peek() != c) return false;
    ++cursor.position;
    return true;
  };
  auto expected = [&](char c) { return quellon::fail(error_at(cursor.position, fmt::format("expected '{}'", c))); };

  std::vector<Part21Record> records;
  for (;;) {
    quellon::cancel::check();
    skip_blank(cursor);
    if (cursor.at_end()) return quellon::fail(error_at(text.size(), "the DATA section does not end"));
    if (cursor.peek() != '#') {
      auto keyword = read_keyword(cursor);
      if (!keyword) return quellon::fail(std::move(keyword).error());
      // ENDSEC is the one way to succeed; text after it is not read.
      if (*keyword == "ENDSEC") return file;
      return quellon::fail(error_at(cursor.position, fmt::format("unexpected {}", *keyword)));
    }
    // Kept because read_id moves the cursor, and a duplicate should be reported at its '#'.
    const std::size_t hash = cursor.position;
    auto id = read_id(cursor, "bad instance id");
    if (!id) return quellon::fail(std::move(id).error());
    // Claiming before the body is read refuses a duplicate without parsing its parameters.
    if (!file.claim_id(*id)) return quellon::fail(error_at(hash, fmt::format("instance #{} defined twice", *id)));
    if (!expect('=')) return expected('=');
    skip_blank(cursor);

    records.clear();
    // A parenthesis right after '=' opens a complex instance: #5=(A(1)B(2)); yields two records
    // under id 5, where #5=A(1); yields one.
    if (!cursor.at_end() && cursor.peek() == '(') {
      ++cursor.position;
      while (!expect(')')) {
        auto record = read_record(cursor, lists, file.arena_);
        if (!record) return quellon::fail(std::move(record).error());
        records.push_back(*record);
      }
    } else {
      auto record = read_record(cursor, lists, file.arena_);
      if (!record) return quellon::fail(std::move(record).error());
      records.push_back(*record);
    }
    if (!expect(';')) return expected(';');
    // Reached only after the closing semicolon; any earlier failure returns an error in place of
    // the file, so no caller sees a claimed id whose records were not added.
    file.add_instance(*id, records);
  }
}

}  // namespace part21
}  // namespace tessark
