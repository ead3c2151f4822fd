"""The time-domain GPU backend from Python: `gpu_available`, the environment switches
and the reasons a GPU request falls back to the CPU. PoCL's CPU device stands in for a
GPU (QUELLON_OPENCL_DEVICE_TYPE=cpu). Cases that change what the OpenCL runtime sees at
its start run in a fresh interpreter."""

import os
import subprocess
import sys

import numpy as np
import pytest

import quellon._native as native
from quellon._native import TdSession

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
        pytest.skip("no OpenCL CPU device to test on: install PoCL (pocl-opencl-icd)")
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
    s.transient(np.ones(s.n_dofs()), dt=0.01, steps=1, device="gpu", verbose=True)
    assert fallback_line(capfd.readouterr().err) == (
        "  [quellon-td] no GPU (OpenCL device query failed: DLOPEN_RUNTIME_LOAD_FAILED), running on the CPU")


def test_default_type_takes_gpus_only(cpu_device):
    out = run_python(FIRST_LINE, {})
    if out.stdout.split() == ["True"]:
        pytest.skip("this machine has an OpenCL GPU")
    assert out.stdout.split() == ["False"]
    assert fallback_line(out.stderr) == "  [quellon-td] no GPU (no OpenCL GPU device found), running on the CPU"


def test_a_built_operator_still_steps_on_the_cpu(cpu_device):
    out = cpu_device
    assert out.stdout.split() == ["True"]
    assert fallback_line(out.stderr) == "  [quellon-td] no GPU (no GPU time stepping in this build), running on the CPU"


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
