"""Shared fixtures: the backends under test and small maps drawn by the tests.

Every test that takes ``native`` runs once per backend:

- ``host``: the CPU module ``sorvat._native_host``;
- ``gpu_emulated``: the CUDA module's sources built by the host compiler
  against a stand-in runtime (tests/gpu_emulation, built by scripts/test.sh
  into build/gpu-emulation); numpy arrays reach it labelled as CUDA arrays;
- ``gpu``: the real ``sorvat._native_gpu``, where it was built and a device
  is usable (numpy arrays are copied to CuPy arrays and back).

The GPU backends are given to the tests through DeviceModule, which lets the
tests pass numpy arrays everywhere.
"""

import importlib
import importlib.util
import os
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from device_arrays import label

ROOT = Path(__file__).resolve().parent.parent
EMULATED_DIR = Path(os.environ.get("SORVAT_EMULATED_GPU_DIR", ROOT / "build" / "gpu-emulation"))

POOL_METHODS = ("set_map", "get_map_single", "sample_map_from_collection", "reset", "set_state",
                "get_state", "collided", "get_range", "step", "rollout", "_step_and_sense")


class DeviceModule:
    """A CUDA module whose pool classes take numpy arrays.

    ``to_device(value)`` turns a numpy argument into the device array handed to
    the module (anything else passes unchanged) and returns it with a function
    that copies results back into the numpy array (or None when they share
    memory).
    """

    def __init__(self, module, to_device):
        self._module = module
        self._to_device = to_device
        self._classes = {}
        self.__name__ = module.__name__
        self.__doc__ = module.__doc__

    def __getattr__(self, name):
        attr = getattr(self._module, name)
        if name.endswith("BatchSim"):
            if name not in self._classes:
                self._classes[name] = self._pool_class(attr)
            return self._classes[name]
        return attr

    def _pool_class(self, cls):
        to_device = self._to_device

        def wrap(method):
            def call(self, *args, **kwargs):
                args = [to_device(a) for a in args]
                kwargs = {k: to_device(v) for k, v in kwargs.items()}
                result = method(self, *(a for a, _ in args), **{k: a for k, (a, _) in kwargs.items()})
                for _, back in [*args, *kwargs.values()]:
                    if back:
                        back()
                return result

            call.__doc__ = method.__doc__
            return call

        body = {name: wrap(getattr(cls, name)) for name in POOL_METHODS}
        body["__doc__"] = cls.__doc__
        return type(cls.__name__, (cls,), body)


def _labelled(value):
    return label(value), None


def _cupy_copies(value):
    import cupy

    if not isinstance(value, np.ndarray):
        return value, None
    dev = cupy.asarray(value)

    def back():
        if value.flags.writeable:
            value[...] = cupy.asnumpy(dev)

    return dev, back


def _emulated():
    spec = None
    for path in sorted(EMULATED_DIR.glob("_native_gpu_emulated*.so")):
        spec = importlib.util.spec_from_file_location("_native_gpu_emulated", path)
    if spec is None:
        return None
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    sys.modules[spec.name] = mod  # so that pickle finds its classes by module name
    return mod


def _backend_params():
    params = [pytest.param("host", id="host")]
    emulated = _emulated()
    params.append(pytest.param(
        emulated, id="gpu_emulated",
        marks=[] if emulated else pytest.mark.skip(
            reason=f"emulated GPU module not built in {EMULATED_DIR} (scripts/test.sh builds it)")))
    try:
        gpu = importlib.import_module("sorvat._native_gpu")
        reason = gpu._device_error()
    except ImportError:
        gpu, reason = None, "sorvat was built without the GPU module"
    if not reason and importlib.util.find_spec("cupy") is None:
        reason = "the GPU tests need CuPy for device arrays"
    params.append(pytest.param(gpu, id="gpu", marks=pytest.mark.skip(reason=reason) if reason else []))
    return params


BACKENDS = _backend_params()


@pytest.fixture(params=BACKENDS)
def native(request):
    """Each backend: the CPU module, or a GPU module driven with numpy arrays."""
    if request.param == "host":
        return importlib.import_module("sorvat._native_host")
    mod = request.param
    return DeviceModule(mod, _labelled if mod.__name__ == "_native_gpu_emulated" else _cupy_copies)


@pytest.fixture
def host():
    return importlib.import_module("sorvat._native_host")


@pytest.fixture
def write_image(tmp_path):
    """write_image(pixels, name) saves a uint8 array (H x W or H x W x C) as an image file."""

    def write(pixels, name="map.png"):
        pixels = np.asarray(pixels, dtype=np.uint8)
        path = tmp_path / name
        Image.fromarray(pixels).save(path)
        return str(path)

    return write


def grid_image(states):
    """Grey picture whose cell (i, j) holds states[j][i] (row 0 = bottom)."""
    states = np.asarray(states)
    return np.select([states > 0, states == 0], [0, 128], 255).astype(np.uint8)[::-1]


@pytest.fixture
def grid_map(native, write_image):
    """grid_map(states, scale, origin) loads a map of the backend under test
    whose cell (i, j) holds states[j][i].

    states is given with row 0 (smallest y) first, as get_occupancy returns it;
    1 = occupied, 0 = unknown, -1 = free.
    """

    def make(states, scale=1.0, origin=(0.0, 0.0), max_d=None):
        states = np.asarray(states)
        path = write_image(grid_image(states), f"grid_{abs(hash(states.tobytes()))}.png")
        m = native.Map.load_image(path, scale, origin[0], origin[1], 0.0)
        if max_d is not None:
            m.update_dist(max_d)
        return m

    return make
