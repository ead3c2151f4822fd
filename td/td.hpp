#pragma once
// td, the time-domain DG solver: its entry header and table of contents. Callers
// outside td/ include only this file.
//
//   dg_basis        the nodal reference tetrahedron of order N (ReferenceElement)
//   small_dense     small dense products, congruences and inverses
//   geom_factors    the affine map and face geometry of one tetrahedron
//   port_mode       port faces and frames, port records and modes (PortRecord,
//                   PortMode) and the mode field
//   from_model      the session of a frequency-domain model (session_from_model)
//   periodic_match  the triangles of a periodic pair matched across the period
//   port_match      modal ports matched to their mode's admittance: projections,
//                   flux corrections, source vectors
//   port_signals    ports by face tag, modal amplitudes and waves, the modal source vector
//   operator        the DG operator (DgOperator): records, build input, apply
//   element_kernel  the per-element apply kernel, one variant per instruction set
//   vector_kernels  the integrators' fused vector updates, Gram-Schmidt and sequential norms
//   linear_map      y -> A y as the integrators take it
//   drive_pieces    the drive of exponential frames as polynomial pieces and their clock
//   drive_spectrum  the warning for a drive whose spectrum reaches the frames' Nyquist frequency
//   propagator      the Krylov exponential propagator (step, frames driven by polynomial pieces)
//   explicit        the LSERK4 stepper (drives at every stage) and the stable step
//   explicit_adaptive  the KCL adaptive stepper and its frame controller
//   run_records     run settings, drive, frame recorder, progress, statistics, output
//   run_memory      the memory a transient run takes, refused at its start when it does not fit
//   mesh_gen        the structured mesh of a box cavity
//   mesh_resolution  the elements against the wavelength of a run's band (too coarse)
//   time_unit       times and frequencies in texts: seconds and Hz, or the session's own unit
//   cut_run         whether a driven run ends before its drive and its ports' waves die down
//   session         the TdSession payload (PyTdSession) and the box cavity
//   transient       the transient run (run_transient) and its device choice
//   gpu/opencl      the OpenCL runtime opened by path: entry points, error names, owned objects
//   gpu/programs    the OpenCL C programs of the GPU operator
//   gpu/operator    the operator on an OpenCL device (GpuOperator): build, buffers, launches
//   gpu/expmv       Krylov exponential frames on the device, substepped to their tolerance
//   gpu/stepping    explicit and adaptive frames on the device (gpu_lserk4, gpu_kcl)
//   real_fft        the forward real-to-complex DFT of any length
//   transfer_function  the field-to-field transfer function of a pulse-driven run
//   resonances      cavity resonances, lowest first, by a shift-invert Krylov search
//   waveform        the drive of a run (Waveform) and the native Gaussian pulse
//   vtk_export      states as a VTK unstructured-grid series with its .pvd collection
//   viewer_trajectory  a trajectory as merged nodes and quantised |E|, |H| frames
#include "common/index.hpp"
#include "td/cut_run.hpp"
#include "td/dg_basis.hpp"
#include "td/drive_pieces.hpp"
#include "td/drive_spectrum.hpp"
#include "td/element_kernel.hpp"
#include "td/explicit.hpp"
#include "td/explicit_adaptive.hpp"
#include "td/from_model.hpp"
#include "td/geom_factors.hpp"
#include "td/gpu/expmv.hpp"
#include "td/gpu/opencl.hpp"
#include "td/gpu/operator.hpp"
#include "td/gpu/programs.hpp"
#include "td/gpu/stepping.hpp"
#include "td/linear_map.hpp"
#include "td/mesh_gen.hpp"
#include "td/mesh_resolution.hpp"
#include "td/operator.hpp"
#include "td/periodic_match.hpp"
#include "td/port_match.hpp"
#include "td/port_mode.hpp"
#include "td/port_signals.hpp"
#include "td/propagator.hpp"
#include "td/real_fft.hpp"
#include "td/resonances.hpp"
#include "td/run_memory.hpp"
#include "td/run_records.hpp"
#include "td/session.hpp"
#include "td/small_dense.hpp"
#include "td/time_unit.hpp"
#include "td/transfer_function.hpp"
#include "td/transient.hpp"
#include "td/vector_kernels.hpp"
#include "td/viewer_trajectory.hpp"
#include "td/vtk_export.hpp"
#include "td/waveform.hpp"
