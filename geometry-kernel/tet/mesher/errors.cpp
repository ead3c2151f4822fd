/*
 * Builds the wording for meshing failures from plain error values. MeshError::message picks a text
 * by the kind of failure and hands surface faults to a second dispatch over their own kinds, one
 * of which measures the whole model to choose between two explanations. Faces, regions, points and
 * lengths go through shared helpers, so they read alike in the user texts. The short log form
 * works from the error value alone, while the user text looks up indices in the model it is given,
 * which therefore has to be the one the error arose from. Nothing here keeps state; the model is
 * only read, through spans that must stay valid during the call.
 */
#include "geometry-kernel/tet/mesher/errors.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/csg/tri.hpp"

namespace tessark {

namespace {

using quellon::text::fixed;

// The diagonal of the box of the model's points; 0 for none.
double points_extent(std::span<const Vec3> points) {
  // Needed before points[0] is read. An extent of 0 also makes the caller's resolution threshold
  // 0, so no edge length counts as below it.
  if (points.empty()) return 0.0;
  Vec3 lo = points[0], hi = points[0];
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  // Corners (0, 0, 0) and (3, 4, 0) give 5. The box follows the axes, so the same shape turned in
  // space can have a different extent.
  return vec3::norm(vec3::sub(hi, lo));
}

// "(x, y, z)" with six decimals each.
std::string point_text(const Vec3& p) {
  return "(" + fixed(p[0], 6) + ", " + fixed(p[1], 6) + ", " + fixed(p[2], 6) + ")";
}

std::string list_text(const cdt::Triple& t) {
  return "[" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) + "]";
}

// The listing of a surface whose regions keep missing edges: the count, every spot with
// its face and sizes, and what to do.
std::string missing_edges_text(const SurfaceError::RegionsMissEdges& e, const MeshedModel& model) {
  // Edges below the kernel's resolution come from parts drawn that close (faces turned
  // against each other by a hair), which no repair at the mesh size removes.
  const auto finest = std::min_element(e.spots.begin(), e.spots.end(),
                                       [](const Near& a, const Near& b) { return a.shortest < b.shortest; });
  // With no spots min_element returns end(), which must not be dereferenced; the text then carries
  // only the count and the advice.
  if (finest != e.spots.end()) {
    // An extent of 2 m puts the limit at 2e-6 m: a shortest edge of 5e-7 m returns the too-close
    // text, which names that one spot and leaves out the count and the others, while 1e-5 m goes
    // on to the full listing.
    const double size = points_extent(model.points);
    if (finest->shortest < kResolutionShare * size)
      return too_close_text(size, finest->at, "the shortest edge there is " + length_text(finest->shortest) + " long");
  }
  std::string out = "cannot mesh: " + std::to_string(e.count) +
                    " edges of the surface mesh cannot be made Delaunay; splitting them only makes more";
  // Nothing is sorted here: the first spot is called the worst because of its place in the list,
  // so whoever fills the spots has to put the worst first.
  for (std::size_t i = 0; i < e.spots.size(); ++i) {
    const Near& s = e.spots[i];
    out += (i == 0 ? ", worst" : "; also");
    out += " at " + point_text(s.at) + " on face " + std::to_string(s.face) + " (" + std::string(s.kind) + ")";
    // A NaN shortest edge compares false: the plain form.
    if (s.shortest < s.size)
      out += ", whose shortest edge " + length_text(s.shortest) + " is below the mesh size " + length_text(s.size) +
             " there";
    else
      out += ", at a mesh size of " + length_text(s.size) + " there";
  }
  return out +
         ". The geometry there is finer than the mesh can follow (tiny edges, sliver faces, faces meeting at a "
         "grazing angle or nearly touching): repair it, or give the faces there a smaller size.";
}

// The label is built inside the cases that name a face, because the other kinds have no face to
// look up. Each alternative of the error needs its own handler, as there is no catch-all.
std::string surface_message(const SurfaceError& e, const MeshedModel& model) {
  const auto label = [&](std::uint32_t face) { return MeshError::face_label(model, face); };
  return std::visit(
      quellon::Overloaded{
          [&](const SurfaceError::CurvedBeyondChart& c) {
            // Both endings share this head. The mesh size is quoted only together with a point,
            // since it is the size at that place.
            const std::string head = "cannot mesh " + label(c.face) + ": " + std::string(c.detail);
            if (c.at)
              return head + ", worst at " + point_text(*c.at) + " where the mesh size is " +
                     length_text(c.size) +
                     ". The geometry there is finer than the mesh can follow: repair it, or give the face a smaller "
                     "size there.";
            return head + ". The face is degenerate or folds over its surface: check it in the CAD.";
          },
          [&](const SurfaceError::EmptyMesh& c) {
            return "cannot mesh " + label(c.face) +
                   ": its mesh is empty. The face is degenerate (no area at the mesh size): remove it or merge it "
                   "into its neighbour.";
          },
          [&](const SurfaceError::PeriodicMismatch& c) {
            return "cannot mesh " + label(c.face) +
                   ": it does not match its periodic partner. The two faces must be exact moved copies of each "
                   "other.";
          },
          [&](const SurfaceError::BrokenFace& c) {
            return "cannot mesh " + label(c.face) + ": its mesh has " + std::to_string(c.open_edges) +
                   " open edges, " + std::to_string(c.overshared_edges) + " edges on more than two triangles and " +
                   std::to_string(c.segments_left_out) +
                   " boundary segments left out. The face crosses itself or is degenerate: check it in the CAD.";
          },
          [&](const SurfaceError::EdgeSamplesNeeded&) {
            // Passes on the error's own short text, because there is nothing in the model for the
            // user to repair.
            return "cannot mesh: " + to_text(e) + " (an internal error, please report it with the input)";
          },
          [&](const SurfaceError::RegionsMissEdges& c) { return missing_edges_text(c, model); },
      },
      e.value);
}

}  // namespace

// The share is spelled out as 1e-6 in the text here and in too_thin_error, so a change to
// kResolutionShare has to be made in both strings too.
std::string too_close_text(double size, const Vec3& at, const std::string& what) {
  return "cannot mesh: parts of the model lie closer together than 1e-6 of its extent (" + length_text(size) +
         ") near " + point_text(at) + ": " + what +
         ". Draw the faces there on one plane, or move them apart.";
}

// The unit is appended without any conversion, so lengths must arrive in metres.
std::string length_text(double x) { return quellon::text::significant(x, 3) + " m"; }

std::string near_text(const Vec3& at) { return "near " + point_text(at); }

// Only words the refusal and returns it as a value. The caller decides that the region is too
// thin: a thickness above the resolution would give a ratio below 1 and a sentence that makes no
// sense.
quellon::Error too_thin_error(std::span<const std::string> labels, std::uint32_t region, const Vec3& at,
                              double thickness, double extent) {
  // For example, an extent of 2 m gives 2e-6 m, and a thickness of 4e-7 m is then reported as 5
  // times too thin.
  const double resolution = kResolutionShare * extent;
  // How many times too thin, to two digits; a thickness of zero has no ratio.
  const std::string times =
      thickness > 0.0 ? quellon::text::significant(resolution / thickness, 2) + " times" : "infinitely";
  return quellon::Error::runtime("cannot mesh: " + region_text(labels, region) +
                                 " is thinner than the kernel's resolution " + near_text(at) + ": it is " +
                                 length_text(thickness) + " thick, " + times + " thinner than " +
                                 length_text(resolution) + ", 1e-6 of the model's extent (" + length_text(extent) +
                                 "). Make it at least that thick, or draw it as a sheet.");
}

std::string region_text(std::span<const std::string> labels, std::uint32_t region) {
  std::string out = "region " + std::to_string(region);
  // The bounds test comes first, so a list that is short or empty leaves the bare number instead
  // of reading past its end.
  if (region < labels.size() && !labels[region].empty()) out += " (" + labels[region] + ")";
  return out;
}

std::string MeshError::face_label(const MeshedModel& model, std::uint32_t face) {
  std::string out = "face " + std::to_string(face) + " (";
  // Returns before the face is looked up, so an id past the end still yields a usable label with
  // its parenthesis closed.
  if (face >= model.faces.size()) return out + "?)";
  const MeshedFace& f = model.faces[face];
  // From here on a bad index means the model contradicts itself, so it is asserted rather than
  // worded for the user.
  QUELLON_ASSERT(f.surface < model.surface_kinds.size(), "surface index out of range");
  out += kind_name(model.surface_kinds[f.surface]);
  out += ")";
  // Has to precede the read of facets[0]; the label then ends after the surface kind.
  if (f.facets.empty()) return out;
  QUELLON_ASSERT(f.facets[0] < model.triangles.size(), "facet index out of range");
  const PlcTriangle& t = model.triangles[f.facets[0]];
  // All three corners are checked before any of them is bound to a reference below.
  for (std::uint32_t v : t) QUELLON_ASSERT(v < model.points.size(), "point index out of range");
  const Vec3 &a = model.points[t[0]], &b = model.points[t[1]], &c = model.points[t[2]];
  // The mean of one triangle's corners: (0, 0, 0), (3, 0, 0) and (0, 3, 0) give (1, 1, 0). It lies
  // on the face's first facet, which the mean of a whole curved face need not do.
  const Vec3 centre{((a[0] + b[0]) + c[0]) / 3, ((a[1] + b[1]) + c[1]) / 3, ((a[2] + b[2]) + c[2]) / 3};
  return out + " near " + point_text(centre);
}

std::string MeshError::message(const MeshedModel& model) const {
  // The handlers name each alternative of the variant, so a new kind of failure does not compile
  // until it gets a text here and in fmt.
  return std::visit(
      quellon::Overloaded{
          [&](const Surface& s) { return surface_message(s.error, model); },
          [&](const RegionNotClosed& r) {
            // The region number is not checked against the model: one without a label is still
            // printed as a number.
            return "cannot mesh: " + region_text(model.region_labels, r.region) + " is not closed (" +
                   std::to_string(r.open_edges) + " open edges, one at " + point_text(r.at) +
                   "). Its solids have gaps, or faces that overlap without meeting exactly: repair the input there.";
          },
          [&](const RegionNotFilled& r) {
            return "cannot mesh: " + region_text(model.region_labels, r.region) + " cannot be filled near " +
                   point_text(r.failure.at) +
                   ": its surface mesh is not Delaunay there, which comes from geometry far below the mesh size. "
                   "Repair it there, or give the faces there a smaller size.";
          },
      },
      value);
}

// Takes no model, so faces and regions appear as bare numbers, without surface kind or user label.
std::string MeshError::fmt() const {
  return std::visit(quellon::Overloaded{
                        [](const Surface& s) { return to_text(s.error); },
                        [](const RegionNotClosed& r) {
                          return "region " + std::to_string(r.region) + " is not closed (" +
                                 std::to_string(r.open_edges) + " open edges, one at " + to_text(r.at) + ")";
                        },
                        [](const RegionNotFilled& r) {
                          // The open face is given by its three indices, which the user's text
                          // leaves out in favour of the position.
                          return "region " + std::to_string(r.region) + ": no apex for the open face " +
                                 list_text(r.failure.face) + " at " + to_text(r.failure.at);
                        },
                    },
                    value);
}

}  // namespace tessark
