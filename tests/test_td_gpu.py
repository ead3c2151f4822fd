"""The time-domain GPU backend from Python: `gpu_available`, the environment switches,
the reasons a GPU request falls back to the CPU, and runs on the GPU. PoCL's CPU device
stands in for a GPU (QUELLON_OPENCL_DEVICE_TYPE=cpu). Cases that change what the OpenCL
runtime sees at its start run in a fresh interpreter."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse
import scipy.sparse.linalg

import quellon._native as native
from quellon._native import TdSession
from peers import skip_without_apt_peer
from test_td_from_model import guide

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))

# A verbose GPU request on a small cavity: the run's first line says where it runs.
FIRST_LINE = (
    "import numpy as np\n"
    "from quellon._native import TdSession\n"
    "s = TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 2)\n"
    "print(s.gpu_available())\n"
    "s.transient(np.ones(s.n_dofs()), dt=0.01, steps=1, method='explicit', device='gpu', verbose=True)\n"
)


def run_python(code, env):
    full = {k: v for k, v in os.environ.items() if k not in ("QUELLON_OPENCL_DEVICE_TYPE", "OPENCL_DYLIB_PATH")}
    full["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out


def fallback_line(stderr):
    return next(line for line in stderr.splitlines() if "[quellon-td]" in line)


# Reasons that mean this machine has no OpenCL CPU device to test on; any other
# failure of the build is a failure of the tests.
NO_DEVICE = ("DLOPEN_RUNTIME_LOAD_FAILED", "no OpenCL CPU device found")


@pytest.fixture(scope="module")
def cpu_device():
    out = run_python(FIRST_LINE, {"QUELLON_OPENCL_DEVICE_TYPE": "cpu"})
    if out.stdout.split() == ["False"] and any(reason in fallback_line(out.stderr) for reason in NO_DEVICE):
        skip_without_apt_peer("pocl-opencl-icd", "no OpenCL CPU device to test on (PoCL)")
    return out


def test_method_face():
    assert TdSession.gpu_available.__doc__ == "Whether a GPU backend can be built."
    assert TdSession.gpu_available.__text_signature__ == "($self)"


def test_available_on_the_cpu_device(cpu_device, monkeypatch):
    monkeypatch.setenv("QUELLON_OPENCL_DEVICE_TYPE", "cpu")
    s = TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 2)
    assert s.gpu_available() is True
    assert s.gpu_available() is True
    # The operator is built once and kept: a later request does not look at OpenCL.
    monkeypatch.setenv("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1")
    assert s.gpu_available() is True
    # The session still answers on the CPU.
    y = np.random.default_rng(1).standard_normal(s.n_dofs())
    assert s.apply(y).shape == y.shape


def test_unavailable_reasons(monkeypatch, capfd):
    monkeypatch.setenv("QUELLON_OPENCL_DEVICE_TYPE", "cpu")
    monkeypatch.setenv("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1")
    s = TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 1)
    assert s.gpu_available() is False
    with pytest.warns(UserWarning, match="^no GPU"):
        s.transient(np.ones(s.n_dofs()), dt=0.01, steps=1, device="gpu", verbose=True)
    assert fallback_line(capfd.readouterr().err) == (
        "  [quellon-td] no GPU (OpenCL device query failed: DLOPEN_RUNTIME_LOAD_FAILED), running on the CPU")


def test_default_type_takes_gpus_only(cpu_device):
    out = run_python(FIRST_LINE, {})
    if out.stdout.split() == ["True"]:
        pytest.skip("this machine has an OpenCL GPU")
    assert out.stdout.split() == ["False"]
    assert fallback_line(out.stderr) == "  [quellon-td] no GPU (no OpenCL GPU device found), running on the CPU"


def test_a_built_operator_steps_on_the_gpu(cpu_device):
    out = cpu_device
    assert out.stdout.split() == ["True"]
    assert fallback_line(out.stderr) == "  [quellon-td] transient: explicit LSERK4 on the GPU (1 substeps/step)"


@pytest.fixture
def gpu_cube(cpu_device, monkeypatch):
    """A unit cavity whose GPU runs go to PoCL's CPU device."""
    monkeypatch.setenv("QUELLON_OPENCL_DEVICE_TYPE", "cpu")

    def make(order=1, cells=1):
        s = TdSession.box_cavity(cells, cells, cells, 1.0, 1.0, 1.0, order)
        assert s.gpu_available()
        return s

    return make


def test_runs_name_the_gpu(gpu_cube, capfd):
    s = gpu_cube()
    y0 = np.random.default_rng(2).standard_normal(s.n_dofs())
    dt = 1.5 * s.cfl_dt()
    for kwargs, line in [
        ({}, "transient: explicit LSERK4 on the GPU (2 substeps/step)"),
        ({"method": "exponential"}, "transient: exponential (GPU)"),
        ({"method": "adaptive"}, "transient: KCL adaptive on the GPU (atol=1e-8, rtol=1e-4)"),
        ({"warmup": 1}, "transient: 1 exponential warmup step(s), then explicit LSERK4 on the GPU (2 substeps/step)"),
    ]:
        frames, stats = s.transient(y0, dt=dt, steps=3, device="gpu", **kwargs)
        assert capfd.readouterr().err.splitlines()[0] == "  [quellon-td] " + line
        cpu, cpu_stats = s.transient(y0, dt=dt, steps=3, device="cpu", method=kwargs.get("method", "explicit"),
                                     warmup=kwargs.get("warmup", 0), verbose=False)
        assert frames.shape == cpu.shape == (4, s.n_dofs())
        assert (stats is None) == (cpu_stats is None)
        assert np.max(np.abs(frames - cpu)) < 1e-3 * np.max(np.abs(cpu))


@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
def test_driven_exponential_from_rest_is_h_phi1(gpu_cube):
    # One chunk of dimension 12 from y = 0 with the drive held at 1: h phi1(h A) b, with
    # phi1(z) = (e^z - 1) / z, the top-right block of expm of the augmented operator.
    s = gpu_cube()
    n, row_ptr, col_idx, values = s.state_space()
    a = scipy.sparse.csr_matrix((values, col_idx, row_ptr), shape=(n, n)).toarray()
    dof, h = 17, s.cfl_dt()
    aug = np.zeros((n + 1, n + 1))
    aug[:n, :n] = a
    aug[dof, n] = 1.0
    want = scipy.linalg.expm(h * aug)[:n, n]
    frames, _ = s.transient(dt=h, steps=1, source_dof=dof, waveform=lambda t: 1.0, method="exponential",
                            device="gpu", krylov_dim=12, verbose=False)
    assert np.linalg.norm(frames[1] - want) < 1e-5 * np.linalg.norm(want)


@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
def test_driven_runs_follow_the_cpu(gpu_cube):
    # A drive that changes within a step: the device samples it where the CPU does (every
    # stage of LSERK4 and KCL, the polynomial pieces of an exponential frame, carried
    # across the two halves of a 13-vector frame).
    s = gpu_cube(order=2)
    dt = 1.5 * s.cfl_dt()
    for kwargs in ({"method": "explicit"}, {"method": "adaptive"}, {"method": "exponential", "krylov_dim": 13},
                   {"method": "explicit", "warmup": 2, "krylov_dim": 40}):
        runs = [s.transient(dt=dt, steps=6, source_dof=17, waveform=lambda t: math.sin(3.0 * t / dt), device=device,
                            verbose=False, **kwargs)[0] for device in ("gpu", "cpu")]
        gpu, cpu = runs
        assert np.max(np.abs(gpu - cpu)) < 1e-3 * np.max(np.abs(cpu)), kwargs


@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
@pytest.mark.parametrize("factor", [10, 20, 30, 100])
def test_long_exponential_frames_stay_exact(gpu_cube, factor):
    # A frame of many stable steps is split on the device until every substep's
    # estimate meets its tolerance: SciPy's exponential of the same matrix without a
    # drive, the CPU's driven frames with one, both to single-precision rounding.
    # (A fixed split of the frame is wrong by 5e-3 at 10 stable steps, by 1 from 30.)
    s = gpu_cube(order=2)
    n, row_ptr, col_idx, values = s.state_space()
    a = scipy.sparse.csr_matrix((values, col_idx, row_ptr), shape=(n, n))
    y0 = np.random.default_rng(4).standard_normal(n)
    dt = factor * s.cfl_dt()
    frames, _ = s.transient(y0, dt=dt, steps=2, method="exponential", device="gpu", verbose=False)
    want = scipy.sparse.linalg.expm_multiply(a, y0, start=0.0, stop=2 * dt, num=3, endpoint=True)
    assert np.linalg.norm(frames - want) < 1e-6 * np.linalg.norm(y0)
    runs = [s.transient(y0, dt=dt, steps=2, source_dof=17, waveform=lambda t: math.sin(0.7 * t / dt),
                        method="exponential", device=device, verbose=False)[0] for device in ("gpu", "cpu")]
    assert np.linalg.norm(runs[0] - runs[1]) < 1e-6 * np.linalg.norm(runs[1])


@pytest.mark.parametrize("krylov_dim, factor, text", [
    (1, 50, r"the Krylov propagator cannot meet tol=1e-8 with krylov_dim = 1: no part of the step passes its error "
            r"estimate in frame 1 \(t = "),
    (40, 1e6, r"a Krylov step of \d+ substeps \(at most 100000\) would be needed to meet tol=1e-8 with the GPU's bases "
              r"of 12 vectors: take shorter steps or run on the CPU in frame 1 \(t = "),
], ids=["one vector", "too many substeps"])
def test_a_frame_the_device_cannot_resolve_is_refused(gpu_cube, krylov_dim, factor, text):
    s = gpu_cube()
    y0 = np.random.default_rng(5).standard_normal(s.n_dofs())
    with pytest.raises(RuntimeError, match="^" + text):
        s.transient(y0, dt=factor * s.cfl_dt(), steps=2, method="exponential", device="gpu", krylov_dim=krylov_dim,
                    verbose=False)


@pytest.mark.filterwarnings("ignore:the .* is still at .* of its peak:RuntimeWarning")  # short runs on purpose
def test_modal_ports_run_on_the_cpu(cpu_device, tmp_path, monkeypatch, capfd):
    # The device operator has no modal port corrections: the run says so and steps on
    # the CPU, giving the CPU's frames.
    monkeypatch.setenv("QUELLON_OPENCL_DEVICE_TYPE", "cpu")
    _, mesh, model, tags = guide(tmp_path)
    s = TdSession.from_model(mesh, model, 1, c=1.0)
    assert s.gpu_available()
    run = dict(dt=0.05, steps=3, port=tags[0], waveform=lambda t: t, method="explicit")
    with pytest.warns(UserWarning, match="^GPU .*: the modal ports' matched flux is not on the device, running on "
                                         "the CPU$"):
        frames, _ = s.transient(device="gpu", **run)
    err = capfd.readouterr().err.splitlines()
    assert err[0].startswith("  [quellon-td] GPU ")
    assert err[0].endswith(": the modal ports' matched flux is not on the device, running on the CPU")
    assert err[1] == "  [quellon-td] driven transient: explicit LSERK4 on the CPU (1 substeps/step)"
    cpu, _ = s.transient(device="cpu", verbose=False, **run)
    np.testing.assert_array_equal(frames, cpu)


def test_zero_drive_from_rest_returns_zeros(gpu_cube):
    s = gpu_cube()
    for method in ("exponential", "explicit", "adaptive"):
        frames, _ = s.transient(dt=0.05, steps=4, source_dof=3, waveform=lambda t: 0.0, method=method, device="gpu",
                                verbose=False)
        assert np.all(frames == 0.0), method


def status_bytes(key):
    with open("/proc/self/status") as f:
        line = next(line for line in f if line.startswith(key + ":"))
    return int(line.split()[1]) * 1024


def peak_growth(fn):
    """How far the resident set rose above its start while fn ran (Linux: the peak is
    reset through /proc/self/clear_refs)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = status_bytes("VmRSS")
    fn()
    return status_bytes("VmHWM") - start


@pytest.fixture(scope="module")
def probe_cube(cpu_device):
    """The 6^3 cavity at order 2 on PoCL's CPU device and half its stable step, for both
    integrators (the step estimate alone takes some 3 s)."""
    with pytest.MonkeyPatch.context() as m:
        m.setenv("QUELLON_OPENCL_DEVICE_TYPE", "cpu")
        s = TdSession.box_cavity(6, 6, 6, 1.0, 1.0, 1.0, 2)
        assert s.gpu_available()
    return s, 0.5 * s.cfl_dt()


@pytest.mark.heavy
@pytest.mark.parametrize("method", ["explicit", "adaptive"])
def test_probe_runs_hold_no_whole_states(probe_cube, monkeypatch, method):
    # 77760 values a state: a tenth of 300 frames in single precision is 9 MB, all of
    # them 93 MB.
    monkeypatch.setenv("QUELLON_OPENCL_DEVICE_TYPE", "cpu")
    s, dt = probe_cube
    y0 = np.random.default_rng(0).standard_normal(s.n_dofs())

    def run(steps):
        frames, _ = s.transient(y0, dt=dt, steps=steps, probes=[0, 1], method=method, device="gpu", verbose=False)
        assert frames.shape == (steps + 1, 2)

    run(1)  # the kernels are compiled and the operator is built
    growth = [peak_growth(lambda: run(steps)) for steps in (30, 300)]
    assert growth[1] - growth[0] < 3e6, growth


def test_loader_without_runtimes_finds_no_platform(cpu_device, tmp_path):
    # The ICD loader with an empty vendor list reports CL_PLATFORM_NOT_FOUND_KHR.
    out = run_python(FIRST_LINE, {"QUELLON_OPENCL_DEVICE_TYPE": "cpu", "OCL_ICD_VENDORS": str(tmp_path)})
    assert out.stdout.split() == ["False"]
    assert fallback_line(out.stderr) == "  [quellon-td] no GPU (no OpenCL CPU device found), running on the CPU"


def test_device_limit_below_the_need_falls_back(cpu_device):
    # PoCL reports the work-group limit it is given; the reductions need 256 work-items.
    out = run_python(FIRST_LINE, {"QUELLON_OPENCL_DEVICE_TYPE": "cpu", "POCL_MAX_WORK_GROUP_SIZE": "64"})
    assert out.stdout.split() == ["False"]
    assert fallback_line(out.stderr) == (
        "  [quellon-td] no GPU (device limit: work-groups of 256 work-items needed, the device allows 64), "
        "running on the CPU")
