#pragma once
// GPU operators on PoCL's CPU device (QUELLON_OPENCL_DEVICE_TYPE=cpu), the operators
// they are built from, and a host model of the single-precision kernels that rounds
// as the device programs do.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/tests/support/scoped_env.hpp"
#include "td/gpu/operator.hpp"
#include "td/operator.hpp"
#include "td/tests/fixtures.hpp"
#include "td/tests/model_fixtures.hpp"

namespace quellon::td::testing {

// Why this machine has no OpenCL CPU device to test on (no runtime library, no
// platform, no CPU device), or none. Asked once per process.
inline std::optional<std::string> no_cpu_device() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    const auto opened = cl::open_runtime();
    if (!opened) return "no OpenCL runtime (" + cl::error_name(opened.error()) + ")";
    const cl::Api& api = *opened.value();
    cl::Uint n = 0;
    if (api.clGetPlatformIDs(0, nullptr, &n) != cl::SUCCESS || n == 0) return "no OpenCL platform";
    std::vector<cl::Platform> platforms(n);
    if (api.clGetPlatformIDs(n, platforms.data(), &n) != cl::SUCCESS) return "no OpenCL platform";
    for (cl::Platform p : platforms) {
      cl::Uint count = 0;
      if (api.clGetDeviceIDs(p, cl::DEVICE_TYPE_CPU, 0, nullptr, &count) == cl::SUCCESS && count > 0)
        return std::nullopt;
    }
    return "no OpenCL CPU device";
  }();
  return why;
}

// The operator on the CPU device. Without such a device the test is skipped, and
// when the build fails it fails; either way the caller gets null and returns (a
// fixture's SetUp too: the body then does not run).
inline std::unique_ptr<GpuOperator> cpu_device_operator(
    const DgOperator& op, const gpu::ProgramSources& sources = gpu::program_sources()) {
  if (const auto why = no_cpu_device()) {
    [&] { GTEST_SKIP() << *why << ": install PoCL (pocl-opencl-icd) to run this test"; }();
    return nullptr;
  }
  const test_support::ScopedEnv env("QUELLON_OPENCL_DEVICE_TYPE", "cpu");
  auto built = GpuOperator::build(op, sources);
  if (!built) {
    [&] { FAIL() << "no GPU operator on the CPU device: " << built.error(); }();
    return nullptr;
  }
  return std::move(built).value();
}

// A box of n^3 cells at order N: conducting walls, anisotropic lossy materials drawn at
// random, flux weight alpha; with `open_sides`, absorbing ports on z = 0 and a periodic
// pair joining x = 0 to x = 1.
inline DgOperator test_operator(std::uint64_t n, unsigned order, double alpha, bool open_sides, unsigned seed) {
  const TetMesh mesh = tagged_box({n, n, n}, {1.0, 1.0, 1.0});
  DgBuildInput in;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(1.0, 4.0), s(0.0, 0.5);
  for (std::size_t e = 0; e < mesh.tets.size(); ++e)
    in.materials.push_back(MaterialValues{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, s(rng), s(rng), {}});
  if (open_sides) {
    in.ports = {{mesh.face_tags.at(ZMIN), Absorbing{}}};
    in.periodic = {{mesh.face_tags.at(XMIN), mesh.face_tags.at(XMAX)}};
  }
  return DgOperator::build(mesh, order, in, alpha);
}

inline std::vector<float> to_f32(std::span<const double> v) { return std::vector<float>(v.begin(), v.end()); }

// Whether two float vectors agree in every bit.
inline bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// The device's arrays read back, as the host model takes them.
struct DeviceArrays {
  std::size_t np = 0, nfp = 0, n_elem = 0;
  float alpha = 0.0f;
  std::vector<float> diff_r, diff_s, diff_t, lift, jinv, inv_eps, inv_mu, sigma_eps, sigma_mu, normal, fscale;
  std::vector<std::int32_t> face_nodes, neighbor, nbr_local, port, perm;
};

inline DeviceArrays read_back(GpuOperator& g, std::size_t nfp) {
  DeviceArrays a;
  const std::size_t np = g.np, K = g.n_elem;
  a.np = np, a.nfp = nfp, a.n_elem = K, a.alpha = g.flux_alpha;
  auto f = [&](const cl::Buffer& b, std::size_t n) { return g.read<float>(b, n).value(); };
  auto i = [&](const cl::Buffer& b, std::size_t n) { return g.read<std::int32_t>(b, n).value(); };
  const OperatorBuffers& o = g.op;
  a.diff_r = f(o.diff_r, np * np), a.diff_s = f(o.diff_s, np * np), a.diff_t = f(o.diff_t, np * np);
  a.lift = f(o.lift, np * 4 * nfp), a.face_nodes = i(o.face_nodes, 4 * nfp);
  a.jinv = f(o.jinv, 9 * K), a.inv_eps = f(o.inv_eps, 3 * K), a.inv_mu = f(o.inv_mu, 3 * K);
  a.sigma_eps = f(o.sigma_eps, 3 * K), a.sigma_mu = f(o.sigma_mu, 3 * K);
  a.normal = f(o.face_normal, 12 * K), a.fscale = f(o.face_fscale, 4 * K);
  a.neighbor = i(o.face_neighbor, 4 * K), a.nbr_local = i(o.face_nbr_local, 4 * K);
  a.port = i(o.face_port, 4 * K), a.perm = i(o.face_perm, 4 * K * nfp);
  return a;
}

// dy = A y in single precision, every operation in the order and grouping of the
// device program (the compiler contracts nothing there, nor here).
inline std::vector<float> model_apply(const DeviceArrays& a, std::span<const float> y) {
  const std::size_t np = a.np, nfp = a.nfp, cols = 4 * nfp;
  std::vector<float> dy(y.size(), 0.0f);
  using F3 = std::array<float, 3>;
  auto cross = [](const F3& p, const F3& q) {
    return F3{p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
  };
  std::vector<float> fe(3 * cols), fh(3 * cols);
  for (std::size_t e = 0; e < a.n_elem; ++e) {
    const float* ye = y.data() + 6 * np * e;
    auto E = [&](std::size_t j, int c) { return ye[6 * j + c]; };
    auto H = [&](std::size_t j, int c) { return ye[6 * j + 3 + c]; };
    // Fluxes at every face slot (phase 2 of each node, gathered).
    for (std::size_t s = 0; s < cols; ++s) {
      const std::size_t f = s / nfp, m = s % nfp, ff = 4 * e + f;
      const F3 n{a.normal[3 * ff], a.normal[3 * ff + 1], a.normal[3 * ff + 2]};
      const int nbr = a.neighbor[ff], port = a.port[ff];
      const float al = port >= 0 ? 1.0f : a.alpha;
      const std::size_t vi = static_cast<std::size_t>(a.face_nodes[f * nfp + m]);
      const F3 em{E(vi, 0), E(vi, 1), E(vi, 2)}, hm{H(vi, 0), H(vi, 1), H(vi, 2)};
      F3 je, jh;
      if (port >= 0) {
        je = em, jh = hm;
      } else if (nbr < 0) {
        const float ne = n[0] * em[0] + n[1] * em[1] + n[2] * em[2];
        const float nh = n[0] * hm[0] + n[1] * hm[1] + n[2] * hm[2];
        for (int c = 0; c < 3; ++c) je[c] = 2.0f * (em[c] - ne * n[c]), jh[c] = (2.0f * nh) * n[c];
      } else {
        const std::size_t vj = static_cast<std::size_t>(
            a.face_nodes[static_cast<std::size_t>(a.nbr_local[ff]) * nfp + static_cast<std::size_t>(a.perm[ff * nfp + m])]);
        const float* yn = y.data() + 6 * np * static_cast<std::size_t>(nbr) + 6 * vj;
        for (int c = 0; c < 3; ++c) je[c] = em[c] - yn[c], jh[c] = hm[c] - yn[3 + c];
      }
      const float coef = 0.5f * a.fscale[ff];
      const F3 ne = cross(n, je), nh = cross(n, jh), nne = cross(n, ne), nnh = cross(n, nh);
      for (int c = 0; c < 3; ++c) {
        fe[3 * s + c] = coef * (-nh[c] + al * nne[c]);
        fh[3 * s + c] = coef * (ne[c] + al * nnh[c]);
      }
    }
    const float* J = a.jinv.data() + 9 * e;
    for (std::size_t node = 0; node < np; ++node) {
      float rd[18];
      const std::vector<float>* d3[3] = {&a.diff_r, &a.diff_s, &a.diff_t};
      for (int k = 0; k < 3; ++k) {
        float s[6] = {0, 0, 0, 0, 0, 0};
        for (std::size_t j = 0; j < np; ++j) {
          const float w = (*d3[k])[node * np + j];
          for (int c = 0; c < 3; ++c) s[c] = s[c] + w * H(j, c);
          for (int c = 0; c < 3; ++c) s[3 + c] = s[3 + c] + w * E(j, c);
        }
        for (int c = 0; c < 6; ++c) rd[6 * k + c] = s[c];
      }
      float pd[18];
      for (int p = 0; p < 3; ++p)
        for (int c = 0; c < 6; ++c) pd[6 * p + c] = J[p] * rd[c] + J[3 + p] * rd[6 + c] + J[6 + p] * rd[12 + c];
      float de[3] = {pd[6 + 2] - pd[12 + 1], pd[12 + 0] - pd[0 + 2], pd[0 + 1] - pd[6 + 0]};
      float dh[3] = {-(pd[6 + 5] - pd[12 + 4]), -(pd[12 + 3] - pd[0 + 5]), -(pd[0 + 4] - pd[6 + 3])};
      for (std::size_t s = 0; s < cols; ++s) {
        const float l = a.lift[node * cols + s];
        for (int c = 0; c < 3; ++c) de[c] = de[c] + l * fe[3 * s + c];
        for (int c = 0; c < 3; ++c) dh[c] = dh[c] + l * fh[3 * s + c];
      }
      float* out = dy.data() + 6 * np * e + 6 * node;
      for (int c = 0; c < 3; ++c) {
        out[c] = a.inv_eps[3 * e + c] * de[c] - a.sigma_eps[3 * e + c] * E(node, c);
        out[3 + c] = a.inv_mu[3 * e + c] * dh[c] - a.sigma_mu[3 * e + c] * H(node, c);
      }
    }
  }
  return dy;
}

}  // namespace quellon::td::testing
