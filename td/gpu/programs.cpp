/*
 * Keeps the device kernels as raw string literals and gives the host views of them, with a size
 * prefix put before the apply text when it is assembled. The apply kernel turns a state y into its
 * derivative dy, and the stage kernels take a derivative as k, so a product has to finish before
 * the update that reads it. Buffers are the only link between kernels: dot_rows fills proj for
 * axpy_basis and store_h_col, and partial_norm2 fills partials for finish_norm, which leaves the
 * divisor for scale_recip. Element-wise kernels test their index against n, so a launch can be
 * rounded up to whole work-groups.
 */
#include "td/gpu/programs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quellon::td::gpu {
namespace {

// dy = A y, one work-group per EPG consecutive elements and one work-item per
// (element, node). The element's fields and face fluxes live in local memory; the
// neighbour's trace is read from y. Work-items past the last element take part in the
// barriers only. Sums run in index order, each product rounded on its own.
constexpr std::string_view APPLY = R"CLC(
#pragma OPENCL FP_CONTRACT OFF

inline float3 cross3(float3 a, float3 b) {
  return (float3)(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

__kernel void apply(__global const float* y, __global float* dy,
                    __constant const float* diff_r, __constant const float* diff_s,
                    __constant const float* diff_t, __constant const float* lift,
                    __constant const int* face_nodes,
                    __global const float* jinv, __global const float* inv_eps,
                    __global const float* inv_mu, __global const float* sigma_eps,
                    __global const float* sigma_mu, __global const float* face_normal,
                    __global const float* face_fscale, __global const int* face_neighbor,
                    __global const int* face_nbr_local, __global const int* face_port,
                    __global const int* face_perm, float flux_alpha, int n_elem) {
  __local float ee_all[EPG * 3 * NP], hh_all[EPG * 3 * NP];
  __local float fe_all[EPG * 3 * COLS], fh_all[EPG * 3 * COLS];
  const int lid = (int)get_local_id(0);
  const int le = lid / NP, node = lid % NP;
  const int e = (int)get_group_id(0) * EPG + le;
  const bool active = e < n_elem;
  __local float* ee = ee_all + le * 3 * NP;
  __local float* hh = hh_all + le * 3 * NP;
  __local float* fe = fe_all + le * 3 * COLS;
  __local float* fh = fh_all + le * 3 * COLS;
  const size_t base = (size_t)e * (6 * NP);

  // Phase 0: gather the element's fields.
  if (active)
    for (int c = 0; c < 3; ++c) {
      ee[node * 3 + c] = y[base + node * 6 + c];
      hh[node * 3 + c] = y[base + node * 6 + 3 + c];
    }
  barrier(CLK_LOCAL_MEM_FENCE);

  float de[3], dh[3];
  if (active) {
    // Phase 1: reference derivatives of (H, E) at this node, then curl H and -curl E.
    float rd[18];
    for (int k = 0; k < 3; ++k) {
      __constant const float* d = k == 0 ? diff_r : k == 1 ? diff_s : diff_t;
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, s5 = 0.0f;
      for (int j = 0; j < NP; ++j) {
        const float w = d[node * NP + j];
        s0 = s0 + w * hh[j * 3];
        s1 = s1 + w * hh[j * 3 + 1];
        s2 = s2 + w * hh[j * 3 + 2];
        s3 = s3 + w * ee[j * 3];
        s4 = s4 + w * ee[j * 3 + 1];
        s5 = s5 + w * ee[j * 3 + 2];
      }
      rd[k * 6] = s0, rd[k * 6 + 1] = s1, rd[k * 6 + 2] = s2;
      rd[k * 6 + 3] = s3, rd[k * 6 + 4] = s4, rd[k * 6 + 5] = s5;
    }
    __global const float* J = jinv + (size_t)e * 9;
    float pd[18];
    for (int p = 0; p < 3; ++p)
      for (int c = 0; c < 6; ++c) pd[p * 6 + c] = J[p] * rd[c] + J[3 + p] * rd[6 + c] + J[6 + p] * rd[12 + c];
    de[0] = pd[6 + 2] - pd[12 + 1];
    de[1] = pd[12 + 0] - pd[0 + 2];
    de[2] = pd[0 + 1] - pd[6 + 0];
    dh[0] = -(pd[6 + 5] - pd[12 + 4]);
    dh[1] = -(pd[12 + 3] - pd[0 + 5]);
    dh[2] = -(pd[0 + 4] - pd[6 + 3]);

    // Phase 2: the numerical flux at the face-node slots this work-item serves.
    for (int s = node; s < COLS; s += NP) {
      const int f = s / NFP, m = s % NFP, ff = e * 4 + f;
      const float3 n = (float3)(face_normal[ff * 3], face_normal[ff * 3 + 1], face_normal[ff * 3 + 2]);
      const int nbr = face_neighbor[ff], port = face_port[ff];
      const float a = port >= 0 ? 1.0f : flux_alpha;
      const int vi = face_nodes[f * NFP + m];
      const float3 em = (float3)(ee[vi * 3], ee[vi * 3 + 1], ee[vi * 3 + 2]);
      const float3 hm = (float3)(hh[vi * 3], hh[vi * 3 + 1], hh[vi * 3 + 2]);
      float3 je, jh;
      if (port >= 0) {
        // Port or absorbing face: a zero field outside.
        je = em;
        jh = hm;
      } else if (nbr < 0) {
        // Perfect conductor: the mirror state.
        const float ne = n.x * em.x + n.y * em.y + n.z * em.z;
        const float nh = n.x * hm.x + n.y * hm.y + n.z * hm.z;
        je = 2.0f * (em - ne * n);
        jh = (2.0f * nh) * n;
      } else {
        const int vj = face_nodes[face_nbr_local[ff] * NFP + face_perm[ff * NFP + m]];
        const size_t o = (size_t)nbr * (6 * NP) + (size_t)vj * 6;
        je = em - (float3)(y[o], y[o + 1], y[o + 2]);
        jh = hm - (float3)(y[o + 3], y[o + 4], y[o + 5]);
      }
      const float coef = 0.5f * face_fscale[ff];
      const float3 ne = cross3(n, je), nh = cross3(n, jh);
      const float3 flux_e = coef * (-nh + a * cross3(n, ne));
      const float3 flux_h = coef * (ne + a * cross3(n, nh));
      fe[s * 3] = flux_e.x, fe[s * 3 + 1] = flux_e.y, fe[s * 3 + 2] = flux_e.z;
      fh[s * 3] = flux_h.x, fh[s * 3 + 1] = flux_h.y, fh[s * 3 + 2] = flux_h.z;
    }
  }
  barrier(CLK_LOCAL_MEM_FENCE);

  // Phase 3: lift the fluxes (face slots in order), then the materials.
  if (active) {
    float ax = de[0], ay = de[1], az = de[2], bx = dh[0], by = dh[1], bz = dh[2];
    for (int s = 0; s < COLS; ++s) {
      const float l = lift[node * COLS + s];
      ax = ax + l * fe[s * 3];
      ay = ay + l * fe[s * 3 + 1];
      az = az + l * fe[s * 3 + 2];
      bx = bx + l * fh[s * 3];
      by = by + l * fh[s * 3 + 1];
      bz = bz + l * fh[s * 3 + 2];
    }
    const float de_sum[3] = {ax, ay, az}, dh_sum[3] = {bx, by, bz};
    const size_t o = base + (size_t)node * 6;
    for (int c = 0; c < 3; ++c) {
      dy[o + c] = inv_eps[e * 3 + c] * de_sum[c] - sigma_eps[e * 3 + c] * ee[node * 3 + c];
      dy[o + 3 + c] = inv_mu[e * 3 + c] * dh_sum[c] - sigma_mu[e * 3 + c] * hh[node * 3 + c];
    }
  }
}
)CLC";

// k must already hold the product and any source before lserk_stage runs, because the stage scales
// all of k by dt. The stage writes p first and advances y with that new value, not the old one:
// with a = -0.5, p = 2, dt = 0.1, k = 30, b = 0.25 and y = 1, p becomes -1 + 3 = 2 and y becomes
// 1.5. Each work-item touches only its own index, so p and y can be updated in place without a
// barrier. For n = 1000 in groups of 256, 1024 work-items start and the last 24 return. In
// add_source a single work-item writes, which keeps the addition free of races.
constexpr std::string_view LSERK = R"CLC(
#pragma OPENCL FP_CONTRACT OFF

// One LSERK4 stage: p = a p + dt k; y += b p (a = 0 restarts the register).
__kernel void lserk_stage(__global float* p, __global const float* k, __global float* y, float a, float b,
                          float dt, int n) {
  const int i = (int)get_global_id(0);
  if (i >= n) return;
  const float pi = a * p[i] + dt * k[i];
  p[i] = pi;
  y[i] = y[i] + b * pi;
}

// A point source: work-item 0 adds val to k[dof] (the host checks dof).
__kernel void add_source(__global float* k, int dof, float val) {
  if (get_global_id(0) == 0) k[dof] = k[dof] + val;
}

// A vector source: k += g src.
__kernel void add_source_vec(__global float* k, __global const float* src, float g, int n) {
  const int i = (int)get_global_id(0);
  if (i < n) k[i] = k[i] + g * src[i];
}
)CLC";

// The Arnoldi basis and its Gram-Schmidt passes stay in double precision; only the
// matrix-vector product runs in single precision, between cast_d2f and cast_f2d. Row
// offsets into the basis are formed in size_t.
constexpr std::string_view KRYLOV = R"CLC(#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

__kernel void cast_d2f(__global const double* src, int src_off, __global float* dst, int n) {
  const int i = (int)get_global_id(0);
  if (i < n) dst[i] = convert_float_rte(src[(size_t)src_off + i]);
}

__kernel void cast_f2d(__global const float* src, __global double* dst, int n) {
  const int i = (int)get_global_id(0);
  if (i < n) dst[i] = (double)src[i];
}

// Tree sum of scratch[0 .. local size) into scratch[0]; the size is a power of two.
inline void tree_sum(__local double* scratch, int lid, int ls) {
  for (int stride = ls / 2; stride > 0; stride /= 2) {
    if (lid < stride) scratch[lid] = scratch[lid] + scratch[lid + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}

// proj[row] = basis_row . w, one work-group per row; groups past cols do nothing.
__kernel void dot_rows(__global const double* basis, __global const double* w, __global double* proj, int n,
                       int cols, __local double* scratch) {
  const int row = (int)get_group_id(0);
  if (row >= cols) return;
  const int lid = (int)get_local_id(0), ls = (int)get_local_size(0);
  __global const double* b = basis + (size_t)row * (size_t)n;
  double acc = 0.0;
  for (int q = lid; q < n; q += ls) acc = acc + b[q] * w[q];
  scratch[lid] = acc;
  barrier(CLK_LOCAL_MEM_FENCE);
  tree_sum(scratch, lid, ls);
  if (lid == 0) proj[row] = scratch[0];
}

// w -= sum_r proj[r] basis_r, rows in order.
__kernel void axpy_basis(__global double* w, __global const double* basis, __global const double* proj, int n,
                         int cols) {
  const int i = (int)get_global_id(0);
  if (i >= n) return;
  double acc = w[i];
  for (int r = 0; r < cols; ++r) acc = acc - proj[r] * basis[(size_t)r * (size_t)n + i];
  w[i] = acc;
}

__kernel void axpy_src(__global double* w, __global const double* src, double g, int n) {
  const int i = (int)get_global_id(0);
  if (i < n) w[i] = w[i] + g * src[i];
}

// Per work-group sums of w[i]^2.
__kernel void partial_norm2(__global const double* w, __global double* partials, int n, __local double* scratch) {
  const int gid = (int)get_global_id(0), lid = (int)get_local_id(0), ls = (int)get_local_size(0);
  scratch[lid] = gid < n ? w[gid] * w[gid] : 0.0;
  barrier(CLK_LOCAL_MEM_FENCE);
  tree_sum(scratch, lid, ls);
  if (lid == 0) partials[get_group_id(0)] = scratch[0];
}

// Adds the projections to column col of H (both Gram-Schmidt passes add up).
__kernel void store_h_col(__global double* h, __global const double* proj, int col, int m, int cols) {
  const int i = (int)get_global_id(0);
  if (i < cols) h[i * m + col] = h[i * m + col] + proj[i];
}

// Work-item 0: the norm from the partial sums (in order) into hnext_buf and H[j+1, j].
__kernel void finish_norm(__global const double* partials, int n_groups, __global double* hnext_buf,
                          __global double* h, int j, int m) {
  if (get_global_id(0) != 0) return;
  double s = 0.0;
  for (int g = 0; g < n_groups; ++g) s = s + partials[g];
  const double hnext = sqrt(s);
  hnext_buf[0] = hnext;
  h[(j + 1) * m + j] = hnext;
}

__kernel void scale_recip(__global const double* w, __global double* basis, int dst_off,
                          __global const double* hnext_buf, int n) {
  const int i = (int)get_global_id(0);
  if (i < n) basis[(size_t)dst_off + i] = w[i] / hnext_buf[0];
}

// out = sum_r coef[r] basis_r, rows in order.
__kernel void lincomb(__global const double* basis, __global const double* coef, __global double* out, int n,
                      int dim) {
  const int i = (int)get_global_id(0);
  if (i >= n) return;
  double acc = 0.0;
  for (int r = 0; r < dim; ++r) acc = acc + coef[r] * basis[(size_t)r * (size_t)n + i];
  out[i] = acc;
}
)CLC";

// An attempt starts with kcl_stage0, which assigns e and so clears the previous attempt's error;
// kcl_stage_accum only adds to it. dtF holds just the latest increment, so kcl_build_stage must
// run before the next accumulation overwrites it. That increment is already in y with weight b,
// and amb counts on top of that. Since y advances in place, copy_vec saves it beforehand and
// restores it after a rejection. In weighted_err_sq, atol = 1e-6, rtol = 1e-3 and values 2 and -3
// give sc = 0.003001, so an error of 0.006002 adds 4. Padding items add 0. The halving strides
// need a power-of-two group: with six items, the third one's value would be lost.
constexpr std::string_view KCL = R"CLC(
#pragma OPENCL FP_CONTRACT OFF

__kernel void kcl_stage0(__global float* y, __global float* dtF, __global float* e, __global const float* k,
                         float dt, float b0, float e0, int n) {
  const int i = (int)get_global_id(0);
  if (i >= n) return;
  const float f = dt * k[i];
  dtF[i] = f;
  y[i] = y[i] + b0 * f;
  e[i] = e0 * f;
}

__kernel void kcl_build_stage(__global const float* y, __global const float* dtF, __global float* stage, float amb,
                              int n) {
  const int i = (int)get_global_id(0);
  if (i < n) stage[i] = y[i] + amb * dtF[i];
}

__kernel void kcl_stage_accum(__global float* y, __global float* dtF, __global float* e, __global const float* k,
                              float dt, float b, float eweight, int n) {
  const int i = (int)get_global_id(0);
  if (i >= n) return;
  const float f = dt * k[i];
  dtF[i] = f;
  y[i] = y[i] + b * f;
  e[i] = e[i] + eweight * f;
}

// Per work-group sums of (err / (atol + rtol max(|y_old|, |y_new|)))^2, by a tree.
__kernel void weighted_err_sq(__global const float* y_old, __global const float* y_new, __global const float* err,
                              __global float* partial_sums, __local float* scratch, float atol, float rtol, int n) {
  const int gid = (int)get_global_id(0), lid = (int)get_local_id(0), ls = (int)get_local_size(0);
  float v = 0.0f;
  if (gid < n) {
    const float sc = atol + rtol * fmax(fabs(y_old[gid]), fabs(y_new[gid]));
    const float r = err[gid] / sc;
    v = r * r;
  }
  scratch[lid] = v;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = ls / 2; stride > 0; stride /= 2) {
    if (lid < stride) scratch[lid] = scratch[lid] + scratch[lid + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) partial_sums[get_group_id(0)] = scratch[0];
}

__kernel void copy_vec(__global float* dst, __global const float* src, int n) {
  const int i = (int)get_global_id(0);
  if (i < n) dst[i] = src[i];
}
)CLC";

}  // namespace

// The struct is filled by position, so the order here must follow the member order of
// ProgramSources; all four members are string views, and a swapped pair would still compile and
// only show up when the device program is built or its kernels are looked up. The object is
// created once, on the first call, and C++ makes that initialisation thread-safe. Its views point
// at string literals, which last as long as the program, so callers may keep the reference or copy
// the views without owning any text. The apply view uses NP, NFP, COLS and EPG without defining
// them, while the other three texts need no such prefix.
const ProgramSources& program_sources() {
  static const ProgramSources sources{APPLY, LSERK, KRYLOV, KCL};
  return sources;
}

// The integer division keeps a group of whole elements at or below 128 work-items where it can: np
// = 20 gives 6 elements and 120 work-items, np = 4 gives 32 and 128. Above 128 nodes the quotient
// is 0 and is raised to 1, so np = 200 gives a group of 200. np must not be 0, as it is the
// divisor. The kernel derives its element from lid / NP, so the local size has to be this result
// times np. Local memory grows with it too, by 6 * (NP + COLS) floats per element: with np = 20
// and nfp = 10, six elements take 2160 floats.
std::size_t elements_per_group(std::size_t np) { return std::max<std::size_t>(128 / np, 1); }

// The defines come first because the body sizes its local arrays and computes its indices with
// them, so each combination of sizes needs its own build, and epg must match the local size used
// at launch. COLS is derived here as four faces of nfp nodes, numbered face by face. With np = 20
// and nfp = 10 there are 40 slots; node 3 computes slots 3 and 23, and slot 23 is node 3 of face
// 2. The body goes in as a format argument, so its own braces are copied as they stand. The prefix
// is four lines long, which shifts line numbers in device build messages by four against the body.
std::string apply_program_text(std::size_t np, std::size_t nfp, std::size_t epg, std::string_view body) {
  return fmt::format("#define NP {}\n#define NFP {}\n#define COLS {}\n#define EPG {}\n{}", np, nfp, 4 * nfp, epg,
                     body);
}

}  // namespace quellon::td::gpu
