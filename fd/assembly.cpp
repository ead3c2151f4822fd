/*
 * Turns frequency-free element data into the matrix triplets and right-hand sides of one
 * frequency. AssemblyCache::create filters the element triplets down to the free DOFs once and
 * lays out accumulators for the boundary faces; assemble_system then scales and adds these at each
 * frequency and ends with port_rhs. Surface terms take one of two routes: models with a voltage
 * axis use a precomputed averaged matrix times gamma, the others are integrated face by face and
 * may get a modal correction. assemble_system uses slot_values inside the cache as scratch, so one
 * cache cannot serve two concurrent calls. Row and column pairs may repeat in the output, and a
 * matrix entry is the sum of its repeats.
 */
#include "fd/assembly.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "fd/tri_assembly.hpp"

namespace quellon::fd {
namespace {

using Complex = std::complex<double>;

// A negative result marks a DOF without a row in the reduced system; callers drop the entry. Only
// the index is checked here, not the sign of the result.
std::int64_t free_index(const std::vector<std::int64_t>& map, std::size_t dof) {
  if (dof >= map.size()) internal_error(fmt::format("index out of range: DOF {} of {}", dof, map.size()));
  return map[dof];
}

// Takes the shorter of the two lists, so an index below it is valid for both the models and their
// face lists.
std::size_t model_count(const AssemblyCache& c) { return std::min(c.ports.size(), c.port_faces.size()); }

// The value of one triangle function at barycentric point b, as in-plane components.
std::array<double, 2> eval_tri_fn(const BasisFn& fn, const std::array<double, 3>& b,
                                  const std::array<std::array<double, 2>, 3>& grad) {
  // Sums coef * b0^e0 * b1^e1 * b2^e2 * grad over the terms, then applies the scale. A term with
  // coef 1, exponents {1, 0, 0} and grad 1 at b = (0.5, 0.25, 0.25) adds 0.5 * grad[1]; an
  // exponent of 0 skips the inner loop and leaves the product alone.
  std::array<double, 2> out{};
  for (std::size_t t = 0; t < fn.n_terms; ++t) {
    const BasisTerm& term = fn.terms[t];
    QUELLON_ASSERT(term.grad <= 2, fmt::format("triangle function term with gradient {}", term.grad));
    double m = term.coef;
    for (std::size_t k = 0; k < 3; ++k)
      for (std::uint8_t e = 0; e < term.exps[k]; ++e) m *= b[k];
    out[0] += m * grad[term.grad][0];
    out[1] += m * grad[term.grad][1];
  }
  return {fn.scale * out[0], fn.scale * out[1]};
}

// The local surface matrix of face position j of model `port`.
std::vector<Complex> local_matrix(const TetMesh& mesh, const Basis& basis, const Port& port, std::size_t j,
                                  Index face, const FreqContext& ctx, Complex coef, bool use_element_terms) {
  const FaceTriangle tri = assembly::face_triangle(mesh, basis, face);
  // The port is asked by j, the position in its own face list and not the mesh face index, so the
  // order of that list matters. When a tensor term is used, coef plays no part.
  const auto t = port.element_term(ctx, j);
  if (use_element_terms && t) return tri_assembly::tri_tensor_mass(tri.layout, tri.points, *t);
  return tri_assembly::tri_scaled_mass(tri.layout, tri.points, coef);
}

std::span<const Index> faces_of(const AssemblyCache& c, std::size_t i) { return c.port_faces[i]; }

// A wave port's mode on a face of several materials: its magnetic field is not its
// electric field times one admittance (the longitudinal field adds to it), so the plain
// term gamma M cannot absorb it. The correction  j beta u u^T / N - gamma w w^T / t2
// (u_i, w_i the integrals of N_i . partner and N_i . mode, N = int mode . partner,
// t2 = int |mode|^2) replaces the plain term's action on the mode by the mode's own
// magnetic field and keeps it for the rest; its pattern is the face's rows squared at
// every frequency (zeros where the mode does not propagate).
std::vector<Triplet> modal_correction(const TetMesh& mesh, const Basis& b, std::span<const std::int64_t> map,
                                      const Port& port, std::span<const Index> faces, const FreqContext& ctx) {
  static const std::vector<QuadPoint> rule = quadrature::rule(4);
  std::vector<Triplet> out;
  if (faces.empty()) return out;
  struct Row {
    std::size_t row;
    double u, w;
  };
  std::vector<Row> rows;
  double norm = 0.0, t2 = 0.0;
  bool modal = false;
  std::vector<Vec3> modes(rule.size()), partners(rule.size());
  for (const Index f : faces) {
    // The first pass over the points of a face collects the fields and feeds norm and t2; the
    // second, further down, integrates each function against them. Both use the same rule, so
    // modes[q] and partners[q] stay matched to point q.
    const FaceTriangle tri = assembly::face_triangle(mesh, b, f);
    const auto& p = tri.points;
    for (std::size_t q = 0; q < rule.size(); ++q) {
      Vec3 x{};
      for (int c = 0; c < 3; ++c) x[c] = rule[q].b1 * p[0][c] + rule[q].b2 * p[1][c] + rule[q].b3 * p[2][c];
      const std::optional<Vec3> h = port.reading_field(ctx, x);
      // One point without a partner field drops the whole correction, including what earlier faces
      // gathered: out is still empty here because triplets are only written at the end.
      if (!h) return out;
      modal = true;
      partners[q] = *h;
      modes[q] = port.mode_field(ctx, x).value_or(Vec3{0.0, 0.0, 0.0});
    }
    const TriGeometry geo = tri_assembly::tri_geometry(p);
    for (std::size_t q = 0; q < rule.size(); ++q) {
      const double wq = geo.area * rule[q].weight;
      for (int c = 0; c < 3; ++c) {
        norm += wq * modes[q][c] * partners[q][c];
        t2 += wq * modes[q][c] * modes[q][c];
      }
    }
    const std::vector<BasisFn> fns = tri_assembly::tri_basis(tri.layout, geo.frame.xs, geo.frame.ys);
    const auto dofs = b.face_dofs_of(f);
    QUELLON_ASSERT(dofs.size() == fns.size(), "one DOF per face function");
    for (std::size_t i = 0; i < fns.size(); ++i) {
      if (dofs[i] >= map.size()) internal_error(fmt::format("index out of range: DOF {} of {}", dofs[i], map.size()));
      // Constrained DOFs get no row, yet norm and t2 above already cover the full face: they are
      // integrals of the mode itself and do not depend on which DOFs are free.
      if (map[dofs[i]] < 0) continue;
      double u = 0.0, w = 0.0;
      for (std::size_t q = 0; q < rule.size(); ++q) {
        const auto n = eval_tri_fn(fns[i], {rule[q].b1, rule[q].b2, rule[q].b3}, geo.grad);
        // eval_tri_fn returns components in the face's own frame, so the 3D fields are projected
        // on ex and ey before the dot product. The normal part of a field drops out.
        double h1 = 0.0, h2 = 0.0, e1 = 0.0, e2 = 0.0;
        for (int c = 0; c < 3; ++c) {
          h1 += geo.frame.ex[c] * partners[q][c];
          h2 += geo.frame.ey[c] * partners[q][c];
          e1 += geo.frame.ex[c] * modes[q][c];
          e2 += geo.frame.ey[c] * modes[q][c];
        }
        u += rule[q].weight * (n[0] * h1 + n[1] * h2);
        w += rule[q].weight * (n[0] * e1 + n[1] * e2);
      }
      rows.push_back({static_cast<std::size_t>(map[dofs[i]]), geo.area * u, geo.area * w});
    }
  }
  if (!modal) return out;
  // Sorting brings the parts of a DOF shared by neighbouring faces next to each other, so they can
  // be added up before the outer product. Two parts of row 7 with u = 0.2 and 0.3 become one with
  // u = 0.5, which gives one diagonal triplet instead of four.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& c) { return a.row < c.row; });
  std::vector<Row> merged;
  for (const Row& r : rows) {
    if (!merged.empty() && merged.back().row == r.row) {
      merged.back().u += r.u;
      merged.back().w += r.w;
    } else {
      merged.push_back(r);
    }
  }
  // Guards the two divisions below. When it fails, a and g are zero but the triplets are still
  // written, so the number and position of the entries do not change with the frequency.
  const bool live = std::abs(norm) > 0.0 && t2 > 0.0;
  const Complex a = live ? Complex(0.0, port.beta(ctx) / norm) : Complex{};
  const Complex g = live ? port.gamma(ctx) / t2 : Complex{};
  out.reserve(merged.size() * merged.size());
  for (const Row& r : merged)
    for (const Row& c : merged) out.push_back({r.row, c.row, a * (r.u * c.u) - g * (r.w * c.w)});
  return out;
}

// Where model face f's accumulators start in slot_values.
std::size_t slot_base(const AssemblyCache& c, Index f) {
  // The binary search needs model_faces sorted, so create may call this only after its sort. The
  // position found selects the matching start in model_face_slots.
  const auto it = std::lower_bound(c.model_faces.begin(), c.model_faces.end(), f);
  if (it == c.model_faces.end() || *it != f) internal_error(fmt::format("face {} is on no boundary model", f));
  return c.model_face_slots[static_cast<std::size_t>(it - c.model_faces.begin())];
}

}  // namespace

AssemblyCache AssemblyCache::create(const AssemblyInputs& in, const std::stop_token& stop,
                                    const BlockProgress& progress) {
  AssemblyCache c;
  // Only the addresses of the mesh and the basis are kept, so both must outlive the cache.
  c.mesh = &in.mesh;
  c.basis = &in.basis;
  c.ports = in.ports;
  c.port_faces = in.port_faces;
  c.dispersive.assign(in.dispersive.begin(), in.dispersive.end());
  c.free = in.free.free;
  c.map = in.free.map;
  QUELLON_ASSERT(c.map.size() == in.basis.n_dofs, "one free-DOF map entry per DOF");
  const ElementTriplets& el = in.elements;
  const std::size_t n_tets = in.mesh.tets.size();
  const auto& offsets = in.basis.tet_triplet_offsets;
  QUELLON_ASSERT(offsets.size() == n_tets + 1, "one triplet offset per tetrahedron");
  const std::size_t total = offsets.back();
  QUELLON_ASSERT(el.rows.size() == total && el.cols.size() == total && el.curl.size() == total &&
                     el.mass.size() == total,
                 "element triplets of the basis's size");
  QUELLON_ASSERT(in.tet_groups.empty() || in.tet_groups.size() == n_tets, "one group per tetrahedron");
  if (in.sigma_mass) QUELLON_ASSERT(in.sigma_mass->size() == total, "conductivity values of the basis's size");

  // Passes over every element triplet, seconds for a large model on one thread: the
  // stop is looked at every block of them.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  // A counting pass comes first so that the parallel arrays can reserve their final size and do
  // not reallocate while they grow.
  std::size_t kept = 0;
  // One counter runs through both passes: the first reports every block of 65536 triplets, the
  // second every 1024 tetrahedra. With 150000 triplets and 3000 tetrahedra the first pass reports
  // 1 to 3 and the second 4 and 5, at tetrahedra 1024 and 2048.
  std::uint64_t blocks = 0;
  const auto block_done = [&] {
    if (progress) progress(++blocks);
  };
  for (std::size_t t0 = 0; t0 < total; t0 += kBlock) {
    // A stop returns the cache half filled and without an error, so the caller has to look at the
    // token before using the result.
    if (stop.stop_requested()) return c;
    for (std::size_t t = t0; t < std::min(total, t0 + kBlock); ++t)
      kept += c.map[el.rows[t]] >= 0 && c.map[el.cols[t]] >= 0;
    block_done();
  }
  c.kept_rows.reserve(kept);
  c.kept_cols.reserve(kept);
  c.curl_values.reserve(kept);
  c.mass_values.reserve(kept);
  if (!in.tet_groups.empty()) c.groups.reserve(kept);
  if (in.sigma_mass) {
    c.sigma_values.emplace();
    c.sigma_values->reserve(kept);
  }
  for (std::size_t tet = 0; tet < n_tets; ++tet) {
    if (tet % 1024 == 0) {
      if (tet > 0) block_done();
      if (stop.stop_requested()) return c;
    }
    const std::uint16_t g = in.tet_groups.empty() ? 0 : in.tet_groups[tet];
    // Group 0 stands for no dispersive material and group g for dispersive[g - 1], so the size
    // itself is still a valid group: two dispersive materials allow groups 0, 1 and 2.
    if (g > c.dispersive.size())
      internal_error(fmt::format("tetrahedron {} in group {} of {}", tet, g, c.dispersive.size() + 1));
    for (std::size_t t = offsets[tet]; t < offsets[tet + 1]; ++t) {
      const std::int64_t r = free_index(c.map, el.rows[t]);
      const std::int64_t col = free_index(c.map, el.cols[t]);
      // An entry survives only when both its row and its column are free. The pushes below must
      // stay together, since index t has to mean the same entry in every kept array; groups stays
      // empty without tet_groups and is then read as 0.
      if (r < 0 || col < 0) continue;
      c.kept_rows.push_back(static_cast<std::size_t>(r));
      c.kept_cols.push_back(static_cast<std::size_t>(col));
      c.curl_values.push_back(el.curl[t]);
      c.mass_values.push_back(el.mass[t]);
      if (!in.tet_groups.empty()) c.groups.push_back(g);
      if (in.sigma_mass) c.sigma_values->push_back((*in.sigma_mass)[t]);
    }
  }

  const Basis& b = in.basis;
  c.averaged.resize(model_count(c));
  for (std::size_t i = 0; i < model_count(c); ++i) {
    if (const auto axis = c.ports[i].voltage_axis()) {
      // Built with coefficient 1 because the matrix does not depend on the frequency;
      // assemble_system multiplies it by gamma. These models take no face slots.
      c.averaged[i] = assembly::averaged_surface(in.mesh, b, c.map, faces_of(c, i), *axis, 1.0);
      continue;
    }
    for (const Index f : faces_of(c, i)) {
      // The slots of face f run from offset f up to offset f + 1, so both entries have to exist.
      if (f + 1 >= b.face_triplet_offsets.size())
        internal_error(fmt::format("index out of range: face {} of {}", f, b.face_triplet_offsets.size() - 1));
      c.model_faces.push_back(f);
    }
  }
  std::sort(c.model_faces.begin(), c.model_faces.end());
  c.model_faces.erase(std::unique(c.model_faces.begin(), c.model_faces.end()), c.model_faces.end());
  // Prefix sums of the slot counts, with the total as the last entry. Faces with 9 and 4 slots
  // give 0, 9, 13: the second face starts at 9 and slot_values needs 13 places.
  c.model_face_slots.assign(c.model_faces.size() + 1, 0);
  for (std::size_t k = 0; k < c.model_faces.size(); ++k) {
    const Index f = c.model_faces[k];
    c.model_face_slots[k + 1] = c.model_face_slots[k] + (b.face_triplet_offsets[f + 1] - b.face_triplet_offsets[f]);
  }
  for (std::size_t i = 0; i < model_count(c); ++i) {
    if (c.ports[i].voltage_axis()) continue;
    for (const Index f : faces_of(c, i)) {
      const std::size_t first = b.face_triplet_offsets[f];
      const std::size_t acc = slot_base(c, f);
      for (std::size_t s = first; s < b.face_triplet_offsets[f + 1]; ++s) {
        const auto [row, col] = b.slot_dofs(f, s);
        const std::int64_t r = free_index(c.map, row);
        const std::int64_t col_free = free_index(c.map, col);
        if (r < 0 || col_free < 0) continue;
        c.kept_slots.push_back(s);
        c.kept_slot_rows.push_back(static_cast<std::size_t>(r));
        c.kept_slot_cols.push_back(static_cast<std::size_t>(col_free));
        // Translates a slot of the whole mesh into the compact accumulator array. If a face's
        // slots start at 500 and its accumulators at 18, slot 503 reads accumulator 21.
        c.kept_slot_values.push_back(acc + (s - first));
      }
    }
  }
  c.quad = quadrature::rule(4);
  c.slot_values.assign(c.model_face_slots.back(), Complex{});
  return c;
}

namespace assembly {

FaceTriangle face_triangle(const TetMesh& mesh, const Basis& basis, Index face) {
  if (face >= mesh.tris.size())
    internal_error(fmt::format("index out of range: face {} of {}", face, mesh.tris.size()));
  FaceTriangle out;
  for (std::size_t k = 0; k < 3; ++k) {
    const Index n = mesh.tris[face][k];
    if (n >= mesh.nodes.size()) internal_error(fmt::format("index out of range: node {} of {}", n, mesh.nodes.size()));
    // The points keep the node order of mesh.tris, which is the order the barycentric weights b1,
    // b2 and b3 refer to in the integrals.
    out.points[k] = mesh.nodes[n];
  }
  out.layout = basis.face_layout(mesh, face);
  return out;
}

std::vector<std::vector<Complex>> assemble_system(AssemblyCache& cache, double f_hz, std::vector<std::size_t>& rows,
                                                  std::vector<std::size_t>& cols, std::vector<Complex>& vals,
                                                  const std::stop_token& stop) {
  const FreqContext ctx = FreqContext::at(f_hz, cache.mesh->length_scale);
  const double k2 = ctx.k0 * ctx.k0;
  // One mass coefficient per group: group 0 takes -k0^2 alone, and a dispersive group is also
  // multiplied by its permittivity at this frequency. That is why the mass values can be stored
  // once for all frequencies.
  std::vector<Complex> coef(1 + cache.dispersive.size());
  coef[0] = -k2;
  for (std::size_t g = 0; g < cache.dispersive.size(); ++g)
    coef[g + 1] = -k2 * materials::permittivity_at(*cache.dispersive[g], f_hz);
  const Complex sigma_coef(0.0, k2 / (ctx.omega * constants::EPS0));

  // The accumulators still hold the previous frequency, and the loop below adds to them.
  std::fill(cache.slot_values.begin(), cache.slot_values.end(), Complex{});
  const auto& offsets = cache.basis->face_triplet_offsets;
  for (std::size_t i = 0; i < model_count(cache); ++i) {
    const Port& port = cache.ports[i];
    // The second test catches a voltage-axis model whose averaged matrix came out empty, for
    // example with no free row; it must not fall back to the face-by-face route.
    if (!cache.averaged[i].empty() || port.voltage_axis()) continue;
    const Complex gamma = port.gamma(ctx);
    const auto faces = faces_of(cache, i);
    for (std::size_t j = 0; j < faces.size(); ++j) {
      const std::vector<Complex> local = local_matrix(*cache.mesh, *cache.basis, port, j, faces[j], ctx, gamma, true);
      QUELLON_ASSERT(local.size() <= offsets[faces[j] + 1] - offsets[faces[j]], "face matrix larger than its slots");
      const std::size_t acc = slot_base(cache, faces[j]);
      for (std::size_t k = 0; k < local.size(); ++k) cache.slot_values[acc + k] += local[k];
    }
  }

  // Collected before the output is sized, because their number enters n_all.
  std::vector<Triplet> corrections;
  for (std::size_t i = 0; i < model_count(cache); ++i) {
    if (!cache.averaged[i].empty() || cache.ports[i].voltage_axis()) continue;
    const std::vector<Triplet> c = modal_correction(*cache.mesh, *cache.basis, cache.map, cache.ports[i], faces_of(cache, i), ctx);
    corrections.insert(corrections.end(), c.begin(), c.end());
  }
  // The output has four sections in a fixed order: volume, face slots, averaged surfaces,
  // corrections. With 1000, 200, 50 and 16 entries they start at 0, 1000, 1200 and 1250, and n_all
  // is 1266.
  const std::size_t n_vol = cache.kept_rows.size();
  std::size_t n_averaged = 0;
  for (const auto& t : cache.averaged) n_averaged += t.size();
  const std::size_t n_all = n_vol + cache.kept_slots.size() + n_averaged + corrections.size();
  // Clearing before the resize zeroes every entry while keeping the capacity; a bare resize would
  // leave values of the last frequency in reused buffers.
  rows.clear();
  cols.clear();
  vals.clear();
  rows.resize(n_all);
  cols.resize(n_all);
  vals.resize(n_all);
  pool::ensure_started();
  using Range = tbb::blocked_range<std::size_t>;
  constexpr std::size_t kRun = std::size_t{1} << 14;
  // Each index t writes only its own places, so the ranges need no lock. A stop leaves the
  // remaining runs as zeros and the function still carries on to its end, so the caller must check
  // the token and discard the output.
  tbb::parallel_for(Range(0, n_vol, kRun), [&](const Range& r) {
    // Runs of kRun: on few threads a range is large, and the stop is looked at per run.
    for (std::size_t run = r.begin(); run < r.end(); run += kRun) {
      if (stop.stop_requested()) return;
      for (std::size_t t = run; t < std::min(r.end(), run + kRun); ++t) {
        const std::size_t g = t < cache.groups.size() ? cache.groups[t] : 0;
        Complex v = cache.curl_values[t] + coef[g] * cache.mass_values[t];
        if (cache.sigma_values) v += sigma_coef * (*cache.sigma_values)[t];
        rows[t] = cache.kept_rows[t];
        cols[t] = cache.kept_cols[t];
        vals[t] = v;
      }
    }
  });
  for (std::size_t k = 0; k < cache.kept_slots.size(); ++k) {
    rows[n_vol + k] = cache.kept_slot_rows[k];
    cols[n_vol + k] = cache.kept_slot_cols[k];
    vals[n_vol + k] = cache.slot_values[cache.kept_slot_values[k]];
  }
  std::size_t at = n_vol + cache.kept_slots.size();
  for (std::size_t i = 0; i < cache.averaged.size(); ++i) {
    if (cache.averaged[i].empty()) continue;
    // An averaged entry is indexed by model, so the gamma comes from the same i. The running
    // position at continues into the corrections below.
    const Complex gamma = cache.ports[i].gamma(ctx);
    for (const Triplet& t : cache.averaged[i]) {
      rows[at] = t.row;
      cols[at] = t.col;
      vals[at++] = gamma * t.value;
    }
  }
  for (const Triplet& t : corrections) {
    rows[at] = t.row;
    cols[at] = t.col;
    vals[at++] = t.value;
  }
  return port_rhs(cache, ctx);
}

std::vector<Triplet> assemble_port_matrix(const AssemblyCache& cache, std::size_t i, const FreqContext& ctx,
                                          bool unit) {
  if (i >= model_count(cache))
    internal_error(fmt::format("index out of range: boundary model {} of {}", i, model_count(cache)));
  return model_surface(*cache.mesh, *cache.basis, cache.map, cache.ports[i], faces_of(cache, i), ctx, unit);
}

std::vector<Triplet> model_surface(const TetMesh& mesh, const Basis& b, std::span<const std::int64_t> map,
                                   const Port& port, std::span<const Index> faces, const FreqContext& ctx, bool unit) {
  // With unit the result is the bare matrix for coefficient 1, without element terms or modal
  // correction. Multiplying it by gamma gives the full surface term only for a model that has
  // neither, which is why the reduced model asks for it on separable ports alone.
  const Complex coef = unit ? Complex(1.0, 0.0) : port.gamma(ctx);
  if (const auto axis = port.voltage_axis()) return averaged_surface(mesh, b, map, faces, *axis, coef);
  std::vector<Triplet> out;
  for (std::size_t j = 0; j < faces.size(); ++j) {
    const std::vector<Complex> local = local_matrix(mesh, b, port, j, faces[j], ctx, coef, !unit);
    const std::size_t off = b.face_triplet_offsets[faces[j]];
    for (std::size_t k = 0; k < local.size(); ++k) {
      // local[k] belongs to slot off + k, so the local matrix and slot_dofs must agree on the
      // order of the entries.
      const auto [row, col] = b.slot_dofs(faces[j], off + k);
      if (row >= map.size() || col >= map.size())
        internal_error(fmt::format("index out of range: DOF {} or {} of {}", row, col, map.size()));
      const std::int64_t r = map[row];
      const std::int64_t c = map[col];
      if (r >= 0 && c >= 0) out.push_back({static_cast<std::size_t>(r), static_cast<std::size_t>(c), local[k]});
    }
  }
  if (!unit) {
    const std::vector<Triplet> c = modal_correction(mesh, b, map, port, faces, ctx);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

std::vector<Triplet> averaged_surface(const TetMesh& mesh, const Basis& b, std::span<const std::int64_t> map,
                                      std::span<const Index> faces, const Vec3& axis, Complex coef) {
  static const std::vector<QuadPoint> rule = quadrature::rule(4);
  // The result is the rank-one matrix coef * v v^T / area, with v_i the integral of N_i . axis
  // over all the faces together. It couples every free DOF of the surface with every other, not
  // just those of one face. For v = (2, 4), area 2 and coef 1 the entries are 2, 4, 4 and 8.
  std::vector<std::pair<std::size_t, double>> along;  // (row, integral of N . axis)
  double area = 0.0;
  for (const Index f : faces) {
    const FaceTriangle tri = face_triangle(mesh, b, f);
    const TriGeometry geo = tri_assembly::tri_geometry(tri.points);
    const std::vector<BasisFn> fns = tri_assembly::tri_basis(tri.layout, geo.frame.xs, geo.frame.ys);
    const auto dofs = b.face_dofs_of(f);
    QUELLON_ASSERT(dofs.size() == fns.size(), "one DOF per face function");
    // Added before free DOFs are selected, so the divisor is the area of the whole surface even
    // where some DOFs are constrained.
    area += geo.area;
    double a1 = 0.0, a2 = 0.0;  // the axis in the face's frame
    for (int c = 0; c < 3; ++c) {
      a1 += geo.frame.ex[c] * axis[c];
      a2 += geo.frame.ey[c] * axis[c];
    }
    for (std::size_t i = 0; i < fns.size(); ++i) {
      if (dofs[i] >= map.size())
        internal_error(fmt::format("index out of range: DOF {} of {}", dofs[i], map.size()));
      if (map[dofs[i]] < 0) continue;
      double sum = 0.0;
      for (const QuadPoint& q : rule) {
        const auto n = eval_tri_fn(fns[i], {q.b1, q.b2, q.b3}, geo.grad);
        sum += q.weight * (n[0] * a1 + n[1] * a2);
      }
      along.push_back({static_cast<std::size_t>(map[dofs[i]]), geo.area * sum});
    }
  }
  // A row shared by two faces: its parts summed (rows in increasing order).
  std::sort(along.begin(), along.end());
  std::vector<std::pair<std::size_t, double>> merged;
  for (const auto& [row, v] : along) {
    if (!merged.empty() && merged.back().first == row) merged.back().second += v;
    else merged.push_back({row, v});
  }
  std::vector<Triplet> out;
  // An empty face list or a zero area ends here, ahead of the division; written as a negation, the
  // test also catches NaN.
  if (!(area > 0.0)) return out;
  out.reserve(merged.size() * merged.size());
  for (const auto& [r, vr] : merged)
    for (const auto& [c, vc] : merged) out.push_back({r, c, coef * (vr * vc / area)});
  return out;
}

}  // namespace assembly

// Returns one vector per model that is a port, in model order, so a position counts ports and not
// models: with a port, an absorbing boundary and a port, entry 1 belongs to model 2.
std::vector<std::vector<Complex>> port_rhs(const AssemblyCache& cache, const FreqContext& ctx) {
  std::vector<std::vector<Complex>> out;
  const Basis& b = *cache.basis;
  std::vector<Complex> full;
  std::vector<CVec3> sources(cache.quad.size());
  for (std::size_t l = 0; l < model_count(cache); ++l) {
    const Port& port = cache.ports[l];
    if (!port.is_port()) continue;
    full.assign(b.n_dofs, Complex{});
    for (const Index f : faces_of(cache, l)) {
      const FaceTriangle tri = assembly::face_triangle(*cache.mesh, b, f);
      const auto& p = tri.points;
      bool complete = true;
      for (std::size_t q = 0; q < cache.quad.size() && complete; ++q) {
        const QuadPoint& qp = cache.quad[q];
        Vec3 x{};
        for (int c = 0; c < 3; ++c) x[c] = qp.b1 * p[0][c] + qp.b2 * p[1][c] + qp.b3 * p[2][c];
        const auto s = port.source_term(ctx, x);
        // A face with a missing source value at any point is skipped as a whole, since a partial
        // sum would not be its integral. The port still gets its vector, so the numbering of the
        // results holds.
        if (!s) complete = false;
        else sources[q] = *s;
      }
      if (!complete) continue;
      const TriGeometry geo = tri_assembly::tri_geometry(p);
      const std::vector<BasisFn> fns = tri_assembly::tri_basis(tri.layout, geo.frame.xs, geo.frame.ys);
      const auto dofs = b.face_dofs_of(f);
      QUELLON_ASSERT(dofs.size() == fns.size(), "one DOF per face function");
      for (std::size_t i = 0; i < fns.size(); ++i) {
        Complex sum{};
        for (std::size_t q = 0; q < cache.quad.size(); ++q) {
          const QuadPoint& qp = cache.quad[q];
          const auto n = eval_tri_fn(fns[i], {qp.b1, qp.b2, qp.b3}, geo.grad);
          const CVec3& s = sources[q];
          Complex s1{}, s2{};
          for (int c = 0; c < 3; ++c) {
            s1 += geo.frame.ex[c] * s[c];
            s2 += geo.frame.ey[c] * s[c];
          }
          sum += qp.weight * (n[0] * s1 + n[1] * s2);
        }
        // Sums over all DOFs, constrained ones included, with shared DOFs collecting the parts of
        // their faces; the selection of free rows waits until the faces are done.
        full[dofs[i]] += geo.area * sum;
      }
    }
    std::vector<Complex> rhs(cache.free.size());
    // free[m] is the DOF behind row m, the opposite direction of map, so the vector lines up with
    // the rows of the matrix triplets.
    for (std::size_t m = 0; m < rhs.size(); ++m) rhs[m] = full[cache.free[m]];
    out.push_back(std::move(rhs));
  }
  return out;
}

}  // namespace quellon::fd
