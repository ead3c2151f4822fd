/*
 * Writes a run as a series of VTK files, one unstructured grid per frame plus a collection file
 * that lists the frames with their times. export_vtk checks the sizes, splits the path into folder
 * and series name, creates the folder, clears stale temporary files, then writes the frames and
 * last the collection. Each file goes through a FileWriter and is committed only once all its text
 * was accepted; the first failure ends the export and is returned with the file's name.
 */
#include "td/vtk_export.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_writer.hpp"
#include "common/internal_error.hpp"
#include "common/os_error.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"

namespace quellon::td {
namespace {

// The text of an attribute value: the five XML specials as entities, so that a series
// name holding them still makes a collection a reader opens.
void append_xml_attribute(std::string& out, std::string_view text) {
  // One pass over the input, so the ampersands of the entities written here are not escaped a
  // second time.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// One line of `values` in the plain number form, indented by `indent` blanks.
template <std::size_t N>
void append_numbers(std::string& line, int indent, const std::array<double, N>& values) {
  line.append(static_cast<std::size_t>(indent), ' ');
  for (std::size_t i = 0; i < N; ++i) {
    if (i) line += ' ';
    text::append_plain(line, values[i]);
  }
  line += '\n';
}

// The geometry every frame shares: the corner node of each output point.
struct CornerNodes {
  std::vector<Vec3> positions;     // of every DG node
  std::vector<std::size_t> nodes;  // 4 n_elem DG node indices, element by element
};

// Each element gets four points of its own, even where neighbours touch, so a field that jumps
// across a face keeps both values. frame must hold six values for every DG node index in g.nodes.
Status write_frame(const std::string& file, const CornerNodes& g, std::span<const double> frame) {
  auto opened = FileWriter::create(file, FileWriter::StaleTemps::AlreadyRemoved);
  if (!opened) return fail(std::move(opened).error());
  FileWriter& out = *opened;
  const std::size_t n_elem = g.nodes.size() / 4;
  std::string line;
  Status status;
  auto put = [&](std::string_view text) {
    // Does nothing after the first failure, so the calls below need no checks of their own and
    // status keeps the original error.
    if (status) status = out.write(text);
  };
  put("<?xml version=\"1.0\"?>\n"
      "<VTKFile type=\"UnstructuredGrid\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
      "  <UnstructuredGrid>\n");
  put(fmt::format("    <Piece NumberOfPoints=\"{}\" NumberOfCells=\"{}\">\n", 4 * n_elem, n_elem));
  put("      <Points>\n"
      "        <DataArray type=\"Float64\" NumberOfComponents=\"3\" format=\"ascii\">\n");
  for (const std::size_t n : g.nodes) {
    line.clear();
    append_numbers(line, 10, g.positions[n]);
    put(line);
  }
  put("        </DataArray>\n"
      "      </Points>\n"
      "      <Cells>\n"
      "        <DataArray type=\"Int64\" Name=\"connectivity\" format=\"ascii\">\n");
  // Points were written element by element, so the connectivity just counts up: element 2 is 8 9
  // 10 11.
  for (std::size_t e = 0; e < n_elem && status; ++e)
    put(fmt::format("          {} {} {} {}\n", 4 * e, 4 * e + 1, 4 * e + 2, 4 * e + 3));
  put("        </DataArray>\n"
      "        <DataArray type=\"Int64\" Name=\"offsets\" format=\"ascii\">\n");
  // VTK offsets mark the end of each cell in the connectivity list, hence 4, 8, 12 and not 0, 4,
  // 8.
  for (std::size_t e = 0; e < n_elem && status; ++e) put(fmt::format("          {}\n", 4 * (e + 1)));
  put("        </DataArray>\n"
      "        <DataArray type=\"UInt8\" Name=\"types\" format=\"ascii\">\n");
  // 10 is VTK's cell type for a linear tetrahedron.
  for (std::size_t e = 0; e < n_elem && status; ++e) put("          10\n");
  put("        </DataArray>\n"
      "      </Cells>\n"
      "      <PointData>\n");
  // The offset of the field within a node's six values: E at 0..2, H at 3..5.
  for (const std::size_t field : {0u, 3u}) {
    put(fmt::format("        <DataArray type=\"Float64\" Name=\"{}\" NumberOfComponents=\"3\" format=\"ascii\">\n",
                    field == 0 ? "E" : "H"));
    for (const std::size_t n : g.nodes) {
      if (!status) break;
      const std::size_t at = 6 * n + field;
      line.clear();
      append_numbers(line, 10, std::array<double, 3>{frame[at], frame[at + 1], frame[at + 2]});
      put(line);
    }
    put("        </DataArray>\n");
  }
  put("      </PointData>\n"
      "    </Piece>\n"
      "  </UnstructuredGrid>\n"
      "</VTKFile>\n");
  // Leaves before the commit, so an incomplete file is not committed.
  if (!status) return status;
  return out.commit(FileWriter::Durability::Unsynced);
}

// times must have at least as many entries as frame_files. The names carry no folder, as readers
// resolve them against the collection's own place, so the series can be moved as a whole.
Status write_collection(const std::string& file, std::span<const double> times,
                        std::span<const std::string> frame_files) {
  auto opened = FileWriter::create(file, FileWriter::StaleTemps::AlreadyRemoved);
  if (!opened) return fail(std::move(opened).error());
  FileWriter& out = *opened;
  Status status = out.write(
      "<?xml version=\"1.0\"?>\n"
      "<VTKFile type=\"Collection\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
      "  <Collection>\n");
  std::string line;
  for (std::size_t k = 0; k < frame_files.size() && status; ++k) {
    line = "    <DataSet timestep=\"";
    text::append_plain(line, times[k]);
    line += "\" file=\"";
    append_xml_attribute(line, frame_files[k]);
    line += "\"/>\n";
    status = out.write(line);
  }
  if (status) status = out.write("  </Collection>\n</VTKFile>\n");
  if (!status) return status;
  return out.commit(FileWriter::Durability::Unsynced);
}

}  // namespace

// folder is either empty or ends in a slash, so callers join it to a file name directly: "out/run"
// gives "out/" and "run", and "run" gives "" and "run".
VtkSeriesPath vtk_series_path(const std::string& path) {
  // Trailing separators and "." components do not name the series ("results/" and
  // "results/." are the series "results" in the working folder).
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    // The slash before the dot is required, so "a/.." and "run." are left alone. "a/./" loses its
    // slash, then the dot, then the next slash, and ends as "a".
    if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
      --end;
      continue;
    }
    break;
  }
  // The search starts inside the trimmed part, so a trailing slash already dropped is not taken
  // for the separator.
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
  const std::string_view last(path.data() + start, end - start);
  if (last.empty() || last == "." || last == "..") {
    // No normal last component ("", "/", ".", "a/.."): the files go inside the path.
    std::string folder = path;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return {std::move(folder), ""};
  }
  VtkSeriesPath p{path.substr(0, start), {}};
  // The name goes into the XML of the collection, which must be valid UTF-8; folder keeps its
  // original bytes.
  utf8::append_replacing_invalid(p.name, last);
  return p;
}

Result<std::string> export_vtk(const DgOperator& op, std::span<const double> states, const std::string& path,
                               std::optional<std::span<const double>> times) {
  const std::size_t n_dof = op.n_dof();
  const std::size_t total = states.size();
  // The max avoids a remainder by zero. Zero n_dof passes only with no states, and then gives a
  // collection without frames.
  if (total % std::max<std::size_t>(n_dof, 1) != 0 || (n_dof == 0 && total != 0))
    return fail(Error::value(fmt::format("states carry {} values, not a multiple of n_dof = {}", total, n_dof)));
  const std::size_t frames = n_dof == 0 ? 0 : total / n_dof;
  std::vector<double> frame_times;
  if (times) {
    if (times->size() != frames)
      return fail(Error::value(fmt::format("times has {} entries, expected {}", times->size(), frames)));
    frame_times.assign(times->begin(), times->end());
  } else {
    // Without times the frame number serves as the time.
    for (std::size_t k = 0; k < frames; ++k) frame_times.push_back(static_cast<double>(k));
  }
  QUELLON_ASSERT(op.n_elem > 0, "an operator without elements");
  const CornerNodes geometry{op.node_positions(), op.corner_node_list()};

  const VtkSeriesPath series = vtk_series_path(path);
  std::string folder = series.folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // An empty folder means the working directory, which needs no creating. A folder that already
  // exists is no error for create_directories.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::os(ec.value(), fmt::format("{}: {}", folder, os_error_text(ec.value()))));
  }
  std::vector<std::string> frame_files;
  frame_files.reserve(frames + 1);
  // Padded to four digits, and wider when needed: 7 gives 0007 and 12345 stays 12345.
  for (std::size_t k = 0; k < frames; ++k) frame_files.push_back(fmt::format("{}_{:04}.vtu", series.name, k));
  // What killed exports left of these files, in one scan of the folder for the series.
  frame_files.push_back(fmt::format("{}.pvd", series.name));
  // Has to run before the writers below, which are opened with AlreadyRemoved. The collection's
  // name is in the list only for this scan.
  FileWriter::remove_stale_temps(series.folder, frame_files);
  // Left in, the collection would list itself and read one time past the end.
  frame_files.pop_back();
  for (std::size_t k = 0; k < frames; ++k) {
    const std::string file = series.folder + frame_files[k];
    // A failed write (a full disk) names the file it could not write.
    if (auto w = write_frame(file, geometry, states.subspan(k * n_dof, n_dof)); !w)
      return fail(std::move(w).error().with_context(file + ": "));
  }
  // Written last, so that a new collection appears only after all the frames it names are in
  // place.
  std::string collection = series.folder + fmt::format("{}.pvd", series.name);
  if (auto w = write_collection(collection, frame_times, frame_files); !w)
    return fail(std::move(w).error().with_context(collection + ": "));
  return collection;
}

}  // namespace quellon::td
