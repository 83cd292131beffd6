"""sorvat: batched simulation of wheeled ground vehicles on occupancy-grid maps.

The CPU backend's classes are re-exported here, so ``from sorvat import
DiffDriveCircleBatchSim`` works; the module itself is ``sorvat._native_host``.
``set_num_threads`` and ``get_num_threads`` choose how many threads its batch
calls use; ``simd_target`` tells which vector instruction set its range scans
and steps use (``SORVAT_SIMD_TARGET`` forces one of ``simd_targets()``).
``sorvat.backend("gpu")`` returns the CUDA module ``sorvat._native_gpu``, with
the same classes, or raises ``RuntimeError`` saying why it cannot run here.
"""

import importlib
import os
import sys

try:
    from . import _native_host
except ImportError as _error:
    _here = os.path.dirname(os.path.abspath(__file__))
    if any(name.startswith("_native_host") for name in os.listdir(_here)):
        raise  # the module is there but does not load: its own error says why
    _ray = sys.modules.get("ray")
    _on_worker = False
    try:
        from ray._private import worker as _worker

        _on_worker = _ray is not None and _worker.global_worker.mode == _worker.WORKER_MODE
    except Exception:
        pass
    if _on_worker:
        raise ImportError(
            f"sorvat's compiled module _native_host was not found in {_here}, on a Ray worker. Ray starts "
            "its workers in the driver's folder, and the driver ran in sorvat's source folder (the "
            "repository's root), whose sorvat/ holds only the Python sources and hides the installed "
            "package: start the driver from another folder, or give ray.init a "
            "runtime_env={'working_dir': ...} of a folder without sorvat/ (examples/ or benchmarks/, say)."
        ) from None
    raise ImportError(
        f"sorvat's compiled module _native_host was not found in {_here}. This happens when Python "
        "runs in sorvat's source folder (the repository's root), whose sorvat/ holds only the Python "
        "sources and hides the installed package: run from another folder (or use a test runner that "
        "does not put the current folder first), after building and installing it with "
        "'bash scripts/test.sh' or 'pip install .'."
    ) from None
from ._native_host import (
    BicycleCircleBatchSim,
    BicycleDynCircleBatchSim,
    BicycleDynPolyBatchSim,
    BicyclePolyBatchSim,
    DiffDriveCircleBatchSim,
    DiffDrivePolyBatchSim,
    Map,
    MapCollection,
    collision,
    dynamics,
)

try:
    from . import _build
except ImportError:  # a build without its record (an older installer)
    _build = None

__version__ = _build.VERSION if _build else "unknown"

__all__ = [
    "BicycleCircleBatchSim",
    "BicycleDynCircleBatchSim",
    "BicycleDynPolyBatchSim",
    "BicyclePolyBatchSim",
    "DiffDriveCircleBatchSim",
    "DiffDrivePolyBatchSim",
    "Map",
    "MapCollection",
    "backend",
    "build_identity",
    "build_info",
    "collision",
    "dynamics",
    "get_num_threads",
    "set_num_threads",
    "simd_target",
    "simd_targets",
]

_NAMES = {"cpu": "cpu", "host": "cpu", "gpu": "gpu", "cuda": "gpu"}


def backend(name="cpu"):
    """Return the extension module of a backend.

    ``"cpu"`` (or ``"host"``) gives ``sorvat._native_host``, which takes arrays
    in CPU memory; ``"gpu"`` (or ``"cuda"``) gives ``sorvat._native_gpu``, which
    takes CUDA arrays (CuPy, PyTorch, JAX, ...). Both offer the same classes::

        sim = sorvat.backend("gpu")
        pool = sim.DiffDriveCircleBatchSim(4096)

    Raises ``ValueError`` for another name, and ``RuntimeError`` when the GPU
    backend cannot run here: sorvat was built without it, or the CUDA runtime
    finds no usable device (no GPU, no driver, or a driver too old; the
    runtime's own words are given).
    """
    kind = _NAMES.get(str(name).lower())
    if kind is None:
        raise ValueError(f"unknown backend {name!r}: use 'cpu' or 'gpu'")
    if kind == "cpu":
        return _native_host
    try:
        gpu = importlib.import_module("sorvat._native_gpu")
    except ImportError as e:
        raise RuntimeError(
            "the GPU backend is not available: sorvat was built without it (no CUDA "
            "toolkit was found when it was built, or SORVAT_CUDA=OFF was given); "
            f"import failed with: {e}"
        ) from e
    reason = gpu._device_error()
    if reason:
        raise RuntimeError(f"the GPU backend cannot run here: {reason}")
    return gpu


def set_num_threads(n):
    """Use ``n`` threads for the CPU backend's batch calls made after this one,
    from any Python thread: the calling thread and up to ``n - 1`` helpers.

    The default is ``OMP_NUM_THREADS`` as it is at each call, when it is set
    (Ray sets it to an actor's or task's CPUs, and changes it between tasks
    in one worker), else the number of CPUs this process may run on. Results
    do not depend on it, except which map each simulator draws in
    ``sample_map_from_collection`` (the same for the same seed and thread
    count). Raises ``ValueError`` unless ``n`` is a whole number from 1 to 1024.
    """
    if isinstance(n, bool) or not hasattr(n, "__index__"):
        raise ValueError(f"set_num_threads: n must be a whole number from 1 to 1024, got {n!r}")
    _native_host._set_num_threads(n.__index__())


def simd_target():
    """The vector instruction set the CPU backend's range scans and steps use: ``"avx512"``,
    ``"avx2"`` or ``"sse4"`` on x86-64, ``"scalar"`` for the portable code.

    Chosen when the module loads: the best one the build has and the processor
    runs, or the one the environment variable ``SORVAT_SIMD_TARGET`` names (an
    import error if it is not among ``simd_targets()``). Every target gives the
    same results bit for bit.
    """
    return _native_host._simd_target()


def simd_targets():
    """The instruction sets ``SORVAT_SIMD_TARGET`` may name here, best last:
    ``"scalar"`` always, then those of ``"sse4"``, ``"avx2"``, ``"avx512"`` that
    this build has and this processor runs (a build from source has its own
    processor's only; the wheel has all three)."""
    return _native_host._simd_targets()


def get_num_threads():
    """The number of threads the CPU backend's batch calls use (see ``set_num_threads``)."""
    return _native_host._get_num_threads()


def build_info():
    """What this build of sorvat is, as a dict: ``version``; ``commit``, the
    source commit it was built from (``"unknown"`` outside a git checkout,
    with ``"+changes"`` when the checkout had uncommitted changes); ``march``,
    the processors its CPU module was compiled for (``"native"``: the
    building machine's; the wheel's ``"x86-64-v2"``); ``lanes``, the vector
    library (``"Highway"`` or ``"none"``); ``simd_target`` and
    ``simd_targets`` as those functions give them here; ``cuda_architectures``
    of its GPU module (``""`` without one); ``compiler``."""
    return {"version": __version__, "commit": getattr(_build, "COMMIT", "unknown"),
            "march": getattr(_build, "MARCH", "unknown"), "lanes": getattr(_build, "LANES", "unknown"),
            "simd_target": simd_target(), "simd_targets": simd_targets(),
            "cuda_architectures": getattr(_build, "CUDA_ARCHITECTURES", "unknown"),
            "compiler": getattr(_build, "COMPILER", "unknown")}


def build_identity():
    """``"sorvat VERSION (COMMIT)"``: what decides the results of every call.
    Builds of one identity give the same bits on every processor, vector
    target, thread count and backend (``march``, ``lanes`` and the GPU do not
    enter it); builds of two may not. The nodes of a cluster should all
    report the driver's (``examples/ray_rollouts.py`` checks this at start)."""
    return f"sorvat {__version__} ({getattr(_build, 'COMMIT', 'unknown')})"

