// The atlas of a curved face on disc-like patches of 10^4 to 10^6 facets, by stage, and
// the merging of small pieces where one large piece meets many slivers.
//
// Patches (2 n^2 facets, an n x n grid of cells split on one diagonal, its outline as
// the face's one boundary loop, at the size of 4 grid steps):
//   cap    the grid over [-0.7, 0.7]^2 lifted onto the upper unit sphere (normals turn
//          up to 82 degrees from the pole: a few pieces)
//   loft   a bicubic B-spline panel lofted through four arcs of 150 degrees whose radii
//          and heights vary (a few pieces across the bend, a B-spline surface to snap
//          chain points onto)
// Benchmarks:
//   Cuts/Atlas  atlas::pieces_and_cuts / atlas::build of the patch
//   Stages      the stages one after another, per facet of thread CPU time: adjacency (the facets read
//               and their edges), grow, merge (small pieces, short loops, renumbering),
//               edge_sets, trace (cut graph and traced cuts), pin_sample (the rest of
//               pieces_and_cuts: pinning the ends, sampling the chains) and charts (the
//               rest of atlas::build: outlines, piece charts, refinement)
//   Faces       8 copies of the patch's atlas on the shared pool, on 1 and on 8 threads
//               (one atlas runs on its calling thread; faces are the parallel unit)
//   Lscm        the peer: CGAL's LSCM parameterisation of the same patch (Surface_mesh,
//               two fixed border vertices, Eigen's sparse solver); a different job,
//               reported beside it only
//   Merge       merge_small_pieces on a flat n x n grid with a sliver folded 55 degrees
//               on each of its 4 n border segments (every one merges into the grid)
//   Rebuilt     the same overlap answers with the grid's projection made again per
//               sliver (grows as n^3)
// Counters: facets, ns per facet. Cuts, Atlas and Stages should stay flat per facet from
// 10^4 to 10^6 facets.
//
// `atlas_bench --digest` prints a hash of everything pieces_and_cuts and build return
// for every patch and size, to show that a change of data structures keeps the results.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Surface_mesh_parameterization/LSCM_parameterizer_3.h>
#include <CGAL/Surface_mesh_parameterization/parameterize.h>
#include <CGAL/Polygon_mesh_processing/measure.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/atlas/build.hpp"
#include "geometry-kernel/tet/surface/atlas/cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

namespace {

using namespace tessark;

// ---- Merging of slivers -------------------------------------------------------------

struct SliverFixture {
  atlas::FaceFacets facets;
  atlas::EdgeFacets edges;
  atlas::Pieces grown;
};

SliverFixture slivered_grid(int n) {
  Plc plc;
  BrepModel model;
  BrepFace face;
  face.regions = {1, 0};
  auto point = [&](const Vec3& p) {
    plc.vertices.push_back(p);
    return static_cast<std::uint32_t>(plc.vertices.size() - 1);
  };
  auto triangle = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    face.facets.push_back(static_cast<std::uint32_t>(plc.triangles.size()));
    plc.triangles.push_back({a, b, c});
    plc.triangle_regions.push_back({1, 0});
  };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) point({double(i), double(j), 0});
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      triangle(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      triangle(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  // A sliver on every border segment a-b (counterclockwise round the grid), its apex
  // 0.3 out and folded 55 degrees down.
  const double c = 0.3 * std::cos(55 * std::numbers::pi / 180), s = -0.3 * std::sin(55 * std::numbers::pi / 180);
  auto sliver = [&](int i0, int j0, int i1, int j1, double ox, double oy) {
    const Vec3& a = plc.vertices[at(i0, j0)];
    const Vec3& b = plc.vertices[at(i1, j1)];
    const std::uint32_t apex = point({(a[0] + b[0]) / 2 + c * ox, (a[1] + b[1]) / 2 + c * oy, s});
    triangle(at(i1, j1), at(i0, j0), apex);
  };
  for (int i = 0; i < n; ++i) {
    sliver(i, 0, i + 1, 0, 0, -1);
    sliver(n, i, n, i + 1, 1, 0);
    sliver(i + 1, n, i, n, 0, 1);
    sliver(0, i + 1, 0, i, -1, 0);
  }
  model.faces.push_back(face);
  model.surfaces.push_back(Surface{});
  SliverFixture f;
  f.facets = atlas::read_facets(plc, model, 0);
  f.edges = atlas::edge_facets_of(f.facets);
  f.grown = atlas::grow_pieces(f.facets, f.edges);
  return f;
}

void report(benchmark::State& state, std::size_t facets) {
  state.counters["facets"] = static_cast<double>(facets);
  // Time per (iteration x facets x 1e-9): nanoseconds per facet.
  state.counters["ns_per_facet"] = benchmark::Counter(
      1e-9 * static_cast<double>(facets), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Merge(benchmark::State& state) {
  const SliverFixture f = slivered_grid(static_cast<int>(state.range(0)));
  const SizeField field({SizeNode{100.0, NONE}}, {-1e6, -1e6, -1e6}, {1e6, 1e6, 1e6}, 0.0);
  for (auto _ : state) {
    atlas::Pieces pieces = f.grown;
    atlas::merge_small_pieces(pieces, f.facets, f.edges, atlas::FaceSize{&field});
    benchmark::DoNotOptimize(pieces.piece_of.data());
  }
  report(state, f.facets.corners.size());
}

void BM_Rebuilt(benchmark::State& state) {
  const SliverFixture f = slivered_grid(static_cast<int>(state.range(0)));
  const auto& grid = f.grown.members[0];
  for (auto _ : state) {
    std::size_t taken = 0;
    for (std::size_t p = 1; p < f.grown.members.size(); ++p) {
      atlas::PieceProjection projection(f.grown.directions[0], f.facets.mean_edge);
      bool fits = true;
      for (std::uint32_t t : grid) fits = fits && projection.insert_triangle(f.facets.corners[t]);
      for (std::uint32_t t : f.grown.members[p]) fits = fits && projection.insert_triangle(f.facets.corners[t]);
      taken += fits;
    }
    benchmark::DoNotOptimize(taken);
  }
  report(state, f.facets.corners.size());
}

// ---- Patches ----------------------------------------------------------------------

// A grid patch as one face: (n + 1)^2 points, 2 n^2 facets, the outline as its loop of
// samples, and the size field of 4 grid steps.
struct Patch {
  Plc plc;
  BrepModel model;
  std::vector<Vec3> samples;
  std::vector<std::vector<std::uint32_t>> loops;
  std::size_t facets = 0;
  std::unique_ptr<SizeField> field;

  atlas::AtlasInput input() const {
    return atlas::AtlasInput{plc, model, 0, samples, loops, {}, {}, {}, {}, {}, atlas::FaceSize{field.get()}};
  }
};

enum class PatchKind { Cap, Loft };

// The B-spline panel lofted through four arcs: section j (v = j / 3) is a 150-degree
// arc about the z axis of radius 1 + 0.25 sin(2 j) at height 0.8 j, its cubic control
// polygon put on the arc's tangent lines.
std::shared_ptr<const NurbsSurface> loft_surface() {
  constexpr std::size_t nu = 4, nv = 4;
  std::vector<Vec3> controls;
  const double sweep = 150.0 * std::numbers::pi / 180.0;
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < nv; ++j) {
      const double r = 1.0 + 0.25 * std::sin(2.0 * static_cast<double>(j));
      // A cubic Bezier arc: the inner controls lie at 4/3 tan(sweep / 4) along the
      // tangents of the ends.
      const double k = 4.0 / 3.0 * std::tan(sweep / 4.0);
      const double a0 = -sweep / 2, a1 = sweep / 2;
      const Vec3 p0{std::cos(a0), std::sin(a0), 0}, p3{std::cos(a1), std::sin(a1), 0};
      const Vec3 t0{-std::sin(a0), std::cos(a0), 0}, t1{-std::sin(a1), std::cos(a1), 0};
      Vec3 q;
      switch (i) {
        case 0: q = p0; break;
        case 1: q = vec3::add(p0, vec3::scale(t0, k)); break;
        case 2: q = vec3::sub(p3, vec3::scale(t1, k)); break;
        default: q = p3; break;
      }
      controls.push_back({r * q[0], r * q[1], 0.8 * static_cast<double>(j)});
    }
  const std::vector<double> knots{0, 0, 0, 0, 1, 1, 1, 1};
  auto made = NurbsSurface::create({3, 3}, {knots, knots}, {nu, nv}, controls, std::vector<double>(nu * nv, 1.0));
  if (!made.ok()) std::abort();
  return std::make_shared<const NurbsSurface>(std::move(made).value());
}

Patch make_patch(PatchKind kind, int n) {
  Patch f;
  BrepFace face;
  face.regions = {1, 0};
  std::shared_ptr<const NurbsSurface> loft;
  if (kind == PatchKind::Loft) loft = loft_surface();
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      if (kind == PatchKind::Cap) {
        const double x = -0.7 + 1.4 * i / n, y = -0.7 + 1.4 * j / n;
        f.plc.vertices.push_back({x, y, std::sqrt(1.0 - x * x - y * y)});
      } else {
        f.plc.vertices.push_back(loft->point_at(static_cast<double>(i) / n, static_cast<double>(j) / n));
      }
    }
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      for (const PlcTriangle t : {PlcTriangle{at(i, j), at(i + 1, j), at(i + 1, j + 1)},
                                  PlcTriangle{at(i, j), at(i + 1, j + 1), at(i, j + 1)}}) {
        face.facets.push_back(static_cast<std::uint32_t>(f.plc.triangles.size()));
        f.plc.triangles.push_back(t);
        f.plc.triangle_regions.push_back({1, 0});
        f.plc.triangle_faces.push_back(0);
        f.plc.triangle_sheets.push_back(0);
      }
  f.facets = face.facets.size();
  // The square's outline, counterclockwise in the grid.
  std::vector<std::uint32_t> loop;
  for (int i = 0; i < n; ++i) loop.push_back(at(i, 0));
  for (int j = 0; j < n; ++j) loop.push_back(at(n, j));
  for (int i = n; i > 0; --i) loop.push_back(at(i, n));
  for (int j = n; j > 0; --j) loop.push_back(at(0, j));
  for (std::uint32_t v : loop) f.samples.push_back(f.plc.vertices[v]);
  std::vector<std::uint32_t> sample_loop(loop.size());
  for (std::uint32_t k = 0; k < loop.size(); ++k) sample_loop[k] = k;
  f.loops.push_back(std::move(sample_loop));
  f.model.faces.push_back(face);
  if (kind == PatchKind::Cap)
    f.model.surfaces.push_back(Surface{Surface::Sphere{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 1.0}});
  else
    f.model.surfaces.push_back(Surface{Surface::Nurbs{loft}});
  // 4 grid steps: 1.4 / n on the cap; the loft's mean first edge times 4.
  double step = 1.4 / n;
  if (kind == PatchKind::Loft) {
    double sum = 0.0;
    for (const PlcTriangle& t : f.plc.triangles) sum += vec3::norm(vec3::sub(f.plc.vertices[t[1]], f.plc.vertices[t[0]]));
    step = sum / static_cast<double>(f.plc.triangles.size());
  }
  f.field = std::make_unique<SizeField>(std::vector<SizeNode>{SizeNode{4 * step, NONE}}, Vec3{-1e6, -1e6, -1e6},
                                        Vec3{1e6, 1e6, 1e6}, 0.0);
  return f;
}

const char* kind_name(PatchKind kind) { return kind == PatchKind::Cap ? "cap" : "loft"; }

template <PatchKind Kind, bool WholeAtlas>
void BM_Patch(benchmark::State& state) {
  const Patch f = make_patch(Kind, static_cast<int>(state.range(0)));
  const atlas::AtlasInput input = f.input();
  for (auto _ : state) {
    if constexpr (WholeAtlas) {
      auto a = atlas::build(input);
      if (!a.ok()) state.SkipWithError("atlas failed");
      benchmark::DoNotOptimize(a);
    } else {
      auto a = atlas::pieces_and_cuts(input);
      if (!a.ok()) state.SkipWithError("pieces and cuts failed");
      benchmark::DoNotOptimize(a);
    }
  }
  report(state, f.facets);
}

// The stages one after another; each counter is its stage's ns per facet.
template <PatchKind Kind>
void BM_Stages(benchmark::State& state) {
  const Patch f = make_patch(Kind, static_cast<int>(state.range(0)));
  const atlas::AtlasInput input = f.input();
  // The thread's CPU time: other jobs on a shared machine do not count.
  struct Clock {
    using time_point = std::chrono::nanoseconds;
    static time_point now() {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return std::chrono::nanoseconds(std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec);
    }
  };
  const char* names[] = {"adjacency", "grow", "merge", "edge_sets", "trace", "pin_sample", "charts"};
  double total[7] = {};
  for (auto _ : state) {
    double lap_ns[5] = {};
    auto t0 = Clock::now();
    int stage = 0;
    auto lap = [&] {
      const auto t1 = Clock::now();
      lap_ns[stage++] = std::chrono::duration<double, std::nano>(t1 - t0).count();
      t0 = t1;
    };
    const atlas::FaceFacets facets = atlas::read_facets(f.plc, f.model, 0);
    const atlas::EdgeFacets edges = atlas::edge_facets_of(facets);
    lap();
    atlas::Pieces pieces = atlas::grow_pieces(facets, edges);
    lap();
    atlas::merge_small_pieces(pieces, facets, edges, input.face_size);
    atlas::merge_short_loops(pieces, facets, edges, input.samples, input.loops, input.face_size);
    atlas::renumber(pieces);
    lap();
    const atlas::EdgeSets sets = atlas::edge_sets(facets, edges, f.model, 0);
    lap();
    const atlas::CutGraph graph = atlas::cut_graph(edges, pieces.piece_of, sets);
    const auto paths = atlas::trace_cuts(graph);
    benchmark::DoNotOptimize(paths.data());
    lap();
    // The whole first half and the whole atlas, less what the stages above took.
    const auto s0 = Clock::now();
    auto cuts = atlas::pieces_and_cuts(input);
    const auto s1 = Clock::now();
    auto a = atlas::build(input);
    const auto s2 = Clock::now();
    if (!cuts.ok() || !a.ok()) state.SkipWithError("atlas failed");
    const double first_half = std::chrono::duration<double, std::nano>(s1 - s0).count();
    for (int k = 0; k < 5; ++k) total[k] += lap_ns[k];
    total[5] += first_half - (lap_ns[0] + lap_ns[1] + lap_ns[2] + lap_ns[3] + lap_ns[4]);
    total[6] += std::chrono::duration<double, std::nano>(s2 - s1).count() - first_half;
  }
  const double per = static_cast<double>(state.iterations()) * static_cast<double>(f.facets);
  for (int k = 0; k < 7; ++k) state.counters[names[k]] = total[k] / per;
  state.counters["facets"] = static_cast<double>(f.facets);
}

// 8 atlases of the patch on the pool, on range(1) threads.
template <PatchKind Kind>
void BM_Faces(benchmark::State& state) {
  const Patch f = make_patch(Kind, static_cast<int>(state.range(0)));
  const atlas::AtlasInput input = f.input();
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::vector<std::size_t> pieces(8, 0);
    tbb::parallel_for(0, 8, [&](int i) {
      auto a = atlas::build(input);
      pieces[i] = a.ok() ? a.value().pieces.size() : 0;
    });
    benchmark::DoNotOptimize(pieces.data());
  }
  report(state, 8 * f.facets);
}

// The peer: CGAL's LSCM parameterisation of the same patch.
template <PatchKind Kind>
void BM_Lscm(benchmark::State& state) {
  using K = CGAL::Simple_cartesian<double>;
  using Mesh = CGAL::Surface_mesh<K::Point_3>;
  using Halfedge = boost::graph_traits<Mesh>::halfedge_descriptor;
  using Vertex = boost::graph_traits<Mesh>::vertex_descriptor;
  namespace SMP = CGAL::Surface_mesh_parameterization;
  const Patch f = make_patch(Kind, static_cast<int>(state.range(0)));
  Mesh mesh;
  std::vector<Vertex> vertices;
  for (const Vec3& p : f.plc.vertices) vertices.push_back(mesh.add_vertex(K::Point_3(p[0], p[1], p[2])));
  for (const PlcTriangle& t : f.plc.triangles) mesh.add_face(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
  const Halfedge border = CGAL::Polygon_mesh_processing::longest_border(mesh).first;
  for (auto _ : state) {
    auto uv = mesh.add_property_map<Vertex, K::Point_2>("v:uv").first;
    const SMP::Error_code err = SMP::parameterize(mesh, SMP::LSCM_parameterizer_3<Mesh>(), border, uv);
    if (err != SMP::OK) state.SkipWithError("LSCM failed");
    benchmark::DoNotOptimize(uv);
    mesh.remove_property_map(uv);
  }
  report(state, f.facets);
}

// 2 n^2 facets: 10^4, 10^5, 10^6.
#define PATCH_SIZES Arg(71)->Arg(224)->Arg(707)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Patch<PatchKind::Cap, false>)->Name("BM_Cuts/cap")->PATCH_SIZES;
BENCHMARK(BM_Patch<PatchKind::Loft, false>)->Name("BM_Cuts/loft")->PATCH_SIZES;
BENCHMARK(BM_Patch<PatchKind::Cap, true>)->Name("BM_Atlas/cap")->PATCH_SIZES;
BENCHMARK(BM_Patch<PatchKind::Loft, true>)->Name("BM_Atlas/loft")->PATCH_SIZES;
BENCHMARK(BM_Stages<PatchKind::Cap>)->Name("BM_Stages/cap")->PATCH_SIZES;
BENCHMARK(BM_Stages<PatchKind::Loft>)->Name("BM_Stages/loft")->PATCH_SIZES;
BENCHMARK(BM_Lscm<PatchKind::Cap>)->Name("BM_Lscm/cap")->PATCH_SIZES;
BENCHMARK(BM_Lscm<PatchKind::Loft>)->Name("BM_Lscm/loft")->PATCH_SIZES;
BENCHMARK(BM_Faces<PatchKind::Cap>)->Name("BM_Faces/cap")->Args({224, 1})->Args({224, 8})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Merge)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuilt)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// ---- Digest -------------------------------------------------------------------------

// FNV-1a over the bits of everything added.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
  void add(std::uint64_t v) { bytes(&v, sizeof v); }
  void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
  void add(const Vec3& p) { for (double x : p) add(x); }
  void add(const Point2& p) { for (double x : p) add(x); }
  void add(const atlas::SnapPoint& s) {
    add(std::uint64_t{s.tag});
    add(std::uint64_t{s.index});
    add(s.point);
  }
};

void digest_cuts(Digest& d, const atlas::AtlasCuts& a) {
  d.add(std::uint64_t{a.facets.corners.size()});
  for (std::uint32_t p : a.pieces.piece_of) d.add(std::uint64_t{p});
  for (const Vec3& v : a.pieces.directions) d.add(v);
  d.add(std::uint64_t{a.edge_facets.size()});
  a.edge_facets.for_each([&](const auto& key, const auto& list) {
    d.add(std::uint64_t{key[0]});
    d.add(std::uint64_t{key[1]});
    for (std::uint32_t f : list) d.add(std::uint64_t{f});
  });
  for (const auto& e : a.sets.open_facet_edges) {
    d.add(std::uint64_t{e.edge[0]});
    d.add(std::uint64_t{e.edge[1]});
    d.add(std::uint64_t{e.facet});
  }
  for (const atlas::CutPath& c : a.cuts) {
    for (const Vec3& p : c.points) d.add(p);
    for (double l : c.lengths) d.add(l);
    d.add(c.start);
    d.add(c.end);
    d.add(std::uint64_t{c.piece_a});
    d.add(std::uint64_t{c.piece_b});
    d.add(std::uint64_t{c.first_vertex});
    d.add(std::uint64_t{c.last_vertex});
  }
  for (const Vec3& p : a.points) d.add(p);
  d.add(std::uint64_t{a.n0});
  for (std::uint64_t k : a.divisions) d.add(k);
  for (const atlas::CutChain& c : a.chains) {
    d.add(std::uint64_t{c.piece_a});
    d.add(std::uint64_t{c.piece_b});
    for (const auto& s : c.points) d.add(s);
  }
}

void digest_atlas(Digest& d, const atlas::FaceAtlas& a) {
  for (const Vec3& p : a.points) d.add(p);
  for (const atlas::AtlasPiece& piece : a.pieces) {
    const FaceInput& in = piece.input;
    for (const Point2& p : in.uv) d.add(p);
    for (const LocalKey& k : in.keys) d.add((std::uint64_t{k[0]} << 32) | k[1]);
    for (const Vec3& p : in.points3) d.add(p);
    for (const auto& loop : in.loops)
      for (const Point2& p : loop) d.add(p);
    in.segments.for_each([&](const Edge2& e) {
      d.add(std::uint64_t{e.first});
      d.add(std::uint64_t{e.second});
    });
    in.key_map.for_each([&](const LocalKey& k, const std::vector<std::size_t>& list) {
      d.add((std::uint64_t{k[0]} << 32) | k[1]);
      for (std::size_t v : list) d.add(std::uint64_t{v});
    });
    for (const Vec3& p : piece.points) d.add(p);
    const AtlasChart& c = piece.chart;
    if (c.triangles)
      for (const ChartTriangle& t : *c.triangles) {
        d.add(t.a), d.add(t.b), d.add(t.c), d.add(t.A), d.add(t.B), d.add(t.C), d.add(t.slope);
      }
    d.add(c.origin), d.add(c.u_axis), d.add(c.v_axis), d.add(c.direction);
  }
}

int print_digests() {
  for (const PatchKind kind : {PatchKind::Cap, PatchKind::Loft})
    for (const int n : {71, 224, 707}) {
      const Patch f = make_patch(kind, n);
      const atlas::AtlasInput input = f.input();
      Digest cuts, whole;
      auto c = atlas::pieces_and_cuts(input);
      if (c.ok()) digest_cuts(cuts, c.value());
      auto a = atlas::build(input);
      if (a.ok()) digest_atlas(whole, a.value());
      std::printf("%s %d: facets %zu, pieces %zu, cuts %zu, chains %016llx, atlas %016llx\n", kind_name(kind), n,
                  f.facets, c.ok() ? c.value().pieces.directions.size() : 0, c.ok() ? c.value().cuts.size() : 0,
                  static_cast<unsigned long long>(cuts.h), static_cast<unsigned long long>(whole.h));
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--digest") == 0) return print_digests();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
