"""The CUDA module: parity of its kernels with the CPU module, launch geometry,
the GPU sampling rule, backend selection, and the module without a GPU.

The kernels run here through the emulated build (tests/gpu_emulation): the
same sources compiled by the host compiler with the CPU module's flags, every
GPU thread run one after the other. That shows launch bugs (grids rounded
down, wrong counts, missing bounds guards) and threads that depend on each
other's order, but not races or the fast-math rounding of real device code.
"""

import ctypes
import importlib

import numpy as np
import pytest
from conftest import BACKENDS, ROOT, DeviceModule, _labelled, grid_image
from device_arrays import emulated_script
from helpers import xorshift32

import sorvat

F = np.float32

EMULATED = next(p.values[0] for p in BACKENDS if p.id == "gpu_emulated")
needs_emulated = pytest.mark.skipif(not EMULATED, reason="emulated GPU module not built")

POOLS = {  # name: (state dim, model, footprint)
    "BicycleCircleBatchSim": (5, "Bicycle", "Circle"),
    "BicyclePolyBatchSim": (5, "Bicycle", "Polygon"),
    "BicycleDynCircleBatchSim": (7, "BicycleDynamics", "Circle"),
    "BicycleDynPolyBatchSim": (7, "BicycleDynamics", "Polygon"),
    "DiffDriveCircleBatchSim": (3, "DiffDrive", "Circle"),
    "DiffDrivePolyBatchSim": (3, "DiffDrive", "Polygon"),
}
PAD = 300  # sentinel rows after each output: a thread without its bounds guard writes there


@pytest.fixture
def emulated():
    return DeviceModule(EMULATED, _labelled)


@pytest.fixture
def emulated_map(emulated, write_image):
    """emulated_map(states) loads a map of the emulated module, cell (i, j) = states[j][i]."""

    def make(states, max_d=None):
        m = emulated.Map.load_image(write_image(grid_image(states), "emulated.png"), 1.0, 0, 0, 0)
        if max_d is not None:
            m.update_dist(max_d)
        return m

    return make


@pytest.fixture(params=["forward", "reverse"])
def thread_order(request, monkeypatch):
    if request.param == "reverse":
        monkeypatch.setenv("SORVAT_EMULATION_REVERSE", "1")
    return request.param


def launches():
    lib = ctypes.CDLL(EMULATED.__file__)
    lib.sorvat_emulation_last_blocks.restype = ctypes.c_uint64
    lib.sorvat_emulation_launches.restype = ctypes.c_uint64
    return lib.sorvat_emulation_launches(), lib.sorvat_emulation_last_blocks()


def memsets_done():
    lib = ctypes.CDLL(EMULATED.__file__)
    lib.sorvat_emulation_memsets.restype = ctypes.c_uint64
    return lib.sorvat_emulation_memsets()


def make_pool(mod, name, n):
    _, model, footprint = POOLS[name]
    dyn = getattr(mod.dynamics, model)()
    col = getattr(mod.collision, footprint)()
    if footprint == "Circle":
        col.radius = 0.02
    else:
        col.set_polygon([-0.3, 0.4, 0.4, -0.3], [-0.2, -0.2, 0.2, 0.2])
    return getattr(mod, name)(n, dyn, col)


def padded(shape, dtype, fill):
    """A C-contiguous view of the first shape[0] rows of a larger buffer."""
    buf = np.full((shape[0] + PAD, *shape[1:]), fill, dtype)
    return buf, buf[: shape[0]]


def run_episode(mod, m, name, n, seed):
    """Drives a pool through every batch operation; returns everything it wrote."""
    dim = POOLS[name][0]
    rng = np.random.default_rng(seed)
    pool = make_pool(mod, name, n)
    pool.set_map(m)
    states = np.zeros((n, dim), F)
    states[:, 0] = rng.uniform(-1.0, 9.0, n)  # some poses off the 8 m x 6 m map
    states[:, 1] = rng.uniform(-1.0, 7.0, n)
    states[:, 2] = rng.uniform(-4.0, 4.0, n)
    states[:, 3:] = rng.normal(0.0, 0.5, (n, dim - 3))
    if n > 3:  # a pose far off the grid, and diverged ones
        states[0, :2] = (-1e8, 3.0)
        states[1, 0], states[2, 2] = np.nan, np.inf
    pool.set_state(states, rng.random(n) < 0.8)
    out = {}
    for k in range(4):
        pool.step(rng.normal(0.0, 2.0, (n, 2)).astype(F), 0.05, integrator="rk4" if k == 2 else "euler")
        if k == 1:
            pool.reset(rng.random(n) < 0.2)
    buf, view = padded((n, dim), F, -99.0)
    pool.get_state(view)
    out["states"] = buf
    buf, view = padded((n,), bool, True)
    view[:] = False
    pool.collided(view)
    out["hits"] = buf
    for beams in (1, 37, 256, 300, 1081):  # 1081 rays of one vehicle are split among workers
        buf = np.full(n * beams + PAD * beams, -5.0, F)
        pool.get_range(buf[: n * beams].reshape(n, beams), beams, 4.5, 3.0)
        out[f"scan{beams}"] = buf
    for rmax in (np.inf, 1e12):  # ends beyond the int32 range: clipped to the grid's box
        buf = np.full(n * 64 + PAD * 64, -5.0, F)
        pool.get_range(buf[: n * 64].reshape(n, 64), 64, 6.2, rmax)
        out[f"scan_far{rmax}"] = buf
    return out


@pytest.fixture(scope="module")
def parity_map_file(tmp_path_factory):
    rng = np.random.default_rng(11)
    states = np.where(rng.random((60, 80)) < 0.06, 1, -1)
    states[rng.random((60, 80)) < 0.02] = 0
    path = tmp_path_factory.mktemp("maps") / "parity.png"
    from PIL import Image

    Image.fromarray(grid_image(states)).save(path)
    return str(path)


def parity_map(mod, path):
    m = mod.Map.load_image(path, 0.1, 0.0, 0.0, 0.0)
    # With the cap at one cell the sweeps and the relaxation give the same
    # field (obstacles 0, every free cell the cap), so collisions compare too.
    m.update_dist(0.1)
    return m


@needs_emulated
@pytest.mark.parametrize("n", [1, 255, 256, 257, 1000])
@pytest.mark.parametrize("name", POOLS)
def test_kernels_match_the_cpu_module_bit_for_bit(emulated, host, parity_map_file, thread_order, name, n):
    got = run_episode(emulated, parity_map(emulated, parity_map_file), name, n, seed=n)
    want = run_episode(host, parity_map(host, parity_map_file), name, n, seed=n)
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    if n >= 255:  # the footprints meet obstacles and free space
        assert want["hits"][:n].any() and not want["hits"][:n].all()


@needs_emulated
def test_launch_geometry(emulated, emulated_map):
    pool = emulated.DiffDriveCircleBatchSim(1000)
    count, _ = launches()
    pool.step(np.zeros((1000, 2), F), 0.1)
    assert launches() == (count + 1, 4)  # ceil(1000 / 256) blocks of 256
    pool.set_map(emulated_map(-np.ones((3, 4), int), max_d=1.0))
    count, _ = launches()
    memsets = memsets_done()
    pool.get_range(np.zeros((1000, 300), F), 300, 1.0, 1.0)
    # one thread per beam, then the finishing pass in a strided grid of at most 1,024 blocks; no memset
    assert launches() == (count + 2, min((1000 * 300 + 255) // 256, 1024))
    assert memsets_done() == memsets
    count, _ = launches()
    pool.get_range(np.zeros((1000, 0), F), 0, 1.0, 1.0)
    empty = emulated.DiffDriveCircleBatchSim(0)
    empty.step(np.zeros((0, 2), F), 0.1)
    empty.reset()
    assert launches()[0] == count  # nothing to do launches nothing


@needs_emulated
def test_finishing_pass_strides_over_every_ray_and_scans_keep_their_own_marks(emulated, write_image):
    """The finishing pass runs at most 1,024 blocks, so with more rays than
    their threads each thread takes several; scans alternately with and
    without rays left to it (starts far off the grid) give the CPU's bits:
    a mark of one scan never leaks into the next, which clears nothing."""
    rng = np.random.default_rng(4)
    n, beams = 1100, 300  # 330,000 rays, more than 1,024 blocks of 256 threads
    states = rng.uniform(0, 6, (n, 3)).astype(F)
    far = states.copy()
    far[::7, 0] = 3e12  # start cells beyond 32 bits: left to the finishing pass
    path = write_image(grid_image(np.where(rng.random((8, 9)) < 0.2, 1, -1)), "strided.png")
    for order in ([far, states, states, far], [states, far, far, states]):
        for module in (emulated, sorvat):
            m = module.Map.load_image(path, 1.0, 0, 0, 0)
            pool = module.DiffDriveCircleBatchSim(n)
            pool.set_map(m)
            scans = []
            for poses in order:
                pool.set_state(poses)
                scan = np.zeros((n, beams), F)
                pool.get_range(scan, beams, 4.0, 1e4)
                scans.append(scan)
            if module is emulated:
                got = scans
        for g, want in zip(got, scans):
            np.testing.assert_array_equal(g, want)
    assert launches()[1] == 1024


@needs_emulated
@pytest.mark.parametrize("shape,max_d,passes", [((1, 1), 100.0, 2), ((7, 30), 100.0, 37), ((40, 3), 100.0, 43),
                                                ((60, 50), 6.0, 8), ((60, 50), float("inf"), 110)])
def test_update_dist_runs_no_more_passes_than_can_change_a_cell(emulated_map, shape, max_d, passes):
    """width + height passes, or ceil(max_d / scale) + 2 when fewer: the field
    is the exact capped octile field (its fixed point, relaxed in numpy until
    nothing changes), bit for bit."""
    h, w = shape
    states = -np.ones(shape, int)
    states[0, 0] = 1
    states[h // 2, w // 3] = 1
    m = emulated_map(states)
    count, _ = launches()
    m.update_dist(max_d)
    assert launches() == (count + passes, (w * h + 255) // 256)
    want = np.where(states < 0, np.float32(max_d), np.float32(0))
    while True:
        relaxed = want.copy()
        padded = np.pad(want, 1, constant_values=np.inf)
        for di, dj in [(-1, 0), (1, 0), (0, -1), (0, 1), (-1, -1), (1, -1), (-1, 1), (1, 1)]:
            step = np.float32(1.0) if di == 0 or dj == 0 else np.float32(1.0) * np.float32(1.4142135)
            relaxed = np.minimum(relaxed, padded[1 + dj:1 + dj + h, 1 + di:1 + di + w] + step)
        relaxed[states >= 0] = 0
        if np.array_equal(relaxed, want):
            break
        want = relaxed
    np.testing.assert_array_equal(m.dist_array(), want)


@needs_emulated
def test_gpu_sampling_gives_each_simulator_its_own_stream(emulated, write_image):
    maps = [emulated.Map.load_image(write_image(np.full((1, w), 255), f"w{w}.png"), 1.0, 0, 0, 0)
            for w in (1, 2, 3, 4, 5)]
    c = emulated.MapCollection()
    for m in maps:
        c.add_map(m)
    n = 300
    pool = emulated.DiffDriveCircleBatchSim(n)
    pool.sample_map_from_collection(c, 7)
    want = [xorshift32((7 + i) & 0xFFFFFFFF) % 5 + 1 for i in range(n)]
    assert [pool.get_map_single(i).width() for i in range(n)] == want
    # seed + index wraps around 2^32; unselected simulators keep their map
    pool.set_map(maps[0])
    mask = np.arange(n) % 3 == 1
    pool.sample_map_from_collection(c, 0xFFFFFFFF, mask)
    want = [xorshift32((0xFFFFFFFF + i) & 0xFFFFFFFF) % 5 + 1 if mask[i] else 1 for i in range(n)]
    assert [pool.get_map_single(i).width() for i in range(n)] == want


@needs_emulated
def test_sampling_every_simulator_holds_the_maps_drawn_without_reading_records(emulated, write_image):
    """Without a mask every simulator draws, and the host draws the same
    slots: the pool keeps exactly the maps drawn (the others go with the
    collection) without reading a field of every record from the device."""
    lib = ctypes.CDLL(EMULATED.__file__)
    lib.sorvat_emulation_allocations.restype = ctypes.c_uint64
    lib.sorvat_emulation_strided_copies.restype = ctypes.c_uint64
    n, seed = 3, 11
    pool = emulated.DiffDriveCircleBatchSim(n)
    before = lib.sorvat_emulation_allocations()
    one = emulated.Map.load_image(write_image(np.full((2, 3), 255), "one.png"), 1.0, 0, 0, 0)
    per_map = lib.sorvat_emulation_allocations() - before
    del one
    c = emulated.MapCollection()
    for w in range(1, 7):
        c.add_map(emulated.Map.load_image(write_image(np.full((1, w), 255), f"s{w}.png"), 1.0, 0, 0, 0))
    copies = lib.sorvat_emulation_strided_copies()
    pool.sample_map_from_collection(c, seed)
    assert lib.sorvat_emulation_strided_copies() == copies
    drawn = [xorshift32((seed + i) & 0xFFFFFFFF) % 6 + 1 for i in range(n)]
    del c
    assert lib.sorvat_emulation_allocations() - before == len(set(drawn)) * per_map
    assert [pool.get_map_single(i).width() for i in range(n)] == drawn  # (each reads its record)
    copies = lib.sorvat_emulation_strided_copies()
    pool.set_state(np.zeros((n, 3), F))
    scan = np.zeros((n, 4), F)
    pool.get_range(scan, 4, 1.0, 10.0)  # every simulator has its map: nothing read to check that either
    assert lib.sorvat_emulation_strided_copies() == copies


@needs_emulated
def test_emulated_module_is_a_cuda_module(emulated, host, write_image):
    assert emulated.__doc__ == "Python bindings for sorvat (CUDA backend)"
    assert "useful for accessing the map directly in CUDA kernels" in emulated.DiffDriveCircleBatchSim.get_map_single.__doc__
    doc = emulated.DiffDriveCircleBatchSim.collided.__doc__
    assert doc.startswith("collided(self, hits: ndarray[dtype=bool, shape=(*), order='C'], *, "
                          "stream: object | None = None) -> None\n")
    assert "Fill a 1-D CUDA tensor with per-simulator collision flags" in doc
    m = emulated.Map.load_image(write_image([[255, 0]]), 1.0, 0, 0, 0)
    assert m.managed()
    pool = EMULATED.DiffDriveCircleBatchSim(2)
    with pytest.raises(TypeError, match="out_states must be a CUDA array"):
        pool.get_state(np.zeros((2, 3), F))  # host memory is refused, as on a real GPU
    with pytest.raises(TypeError):
        pool.set_map(host.Map.load_image(write_image([[255]], "h.png"), 1.0, 0, 0, 0))


@needs_emulated
def test_managed_arrays_are_accepted(emulated):
    from device_arrays import KDL_CUDA_MANAGED, CudaLabel

    pool = EMULATED.DiffDriveCircleBatchSim(2)
    pool.set_state(CudaLabel(np.float32([[1, 2, 3], [4, 5, 6]]), KDL_CUDA_MANAGED),
                   CudaLabel(np.array([True, False]), KDL_CUDA_MANAGED))
    out = np.zeros((2, 3), F)
    pool.get_state(CudaLabel(out, KDL_CUDA_MANAGED))
    np.testing.assert_array_equal(out, [[1, 2, 3], [0, 0, 0]])


@pytest.mark.parametrize("mod", ["host", "gpu_emulated"])
def test_pool_allocation_failure(mod):
    native = importlib.import_module("sorvat._native_host") if mod == "host" else EMULATED
    if native is None:
        pytest.skip("emulated GPU module not built")
    with pytest.raises(MemoryError, match=r"^Failed to allocate memory for SimPool: 1125899906842624 "
                                          r"simulators need \d+ bytes \(\d+ each\)$"):
        native.BicycleDynPolyBatchSim(2**50)
    with pytest.raises(MemoryError, match="simulators need more than 18446744073709551615 bytes"):
        native.BicycleDynPolyBatchSim(2**63)
    native.DiffDriveCircleBatchSim(2)  # the failure is not reported again by the next launch


# ---- backend selection and the real module ---------------------------------

def gpu_module():
    try:
        return importlib.import_module("sorvat._native_gpu")
    except ImportError:
        return None


def test_backend_selection():
    assert sorvat.backend() is sorvat._native_host
    assert sorvat.backend("CPU") is sorvat._native_host
    with pytest.raises(ValueError, match="unknown backend 'tpu'"):
        sorvat.backend("tpu")
    gpu = gpu_module()
    if gpu is None:
        with pytest.raises(RuntimeError, match="built without it"):
            sorvat.backend("gpu")
    elif gpu._device_error():
        with pytest.raises(RuntimeError) as e:
            sorvat.backend("cuda")
        assert str(e.value) == f"the GPU backend cannot run here: {gpu._device_error()}"
    else:
        assert sorvat.backend("gpu") is gpu


def test_real_module_without_a_device_reports_the_runtime_error(write_image):
    """Where the GPU module was built but no device can run it (as in CI), it
    imports next to the CPU module, and the first use raises the runtime's text."""
    gpu = gpu_module()
    if gpu is None:
        pytest.skip("sorvat was built without the GPU module")
    reason = gpu._device_error()
    if not reason:
        pytest.skip("a CUDA device is usable here")
    try:
        ctypes.CDLL("libcuda.so.1")
    except OSError:  # no driver at all: said so, with what to install
        assert reason.startswith("no NVIDIA driver found (libcuda.so.1 cannot be loaded): install the NVIDIA "
                                 "driver, version 580 or newer"), reason
    host = sorvat._native_host
    assert gpu.__doc__ == "Python bindings for sorvat (CUDA backend)"
    assert gpu.Map is not host.Map
    assert [k for k in vars(gpu) if not k.startswith("_")] == [k for k in vars(host) if not k.startswith("_")]
    for make, context in [(lambda: gpu.DiffDriveCircleBatchSim(4), "BatchSimWrapper(default)"),
                          (lambda: gpu.BicyclePolyBatchSim(4, gpu.dynamics.Bicycle(), gpu.collision.Polygon()),
                           "BatchSimWrapper(custom)")]:
        with pytest.raises(RuntimeError) as e:
            make()
        assert str(e.value) == f"{context}: {reason}"
    with pytest.raises(RuntimeError) as e:
        gpu.MapCollection(4)
    assert str(e.value) == f"MapCollection internal initialization failed for capacity 4: {reason}"
    path = write_image([[255]])
    with pytest.raises(RuntimeError) as e:
        gpu.Map.load_image(path, 1.0, 0, 0, 0)
    assert str(e.value) == f"load_image: could not allocate the map of {path}: {reason}"
    host.DiffDriveCircleBatchSim(2).step(np.zeros((2, 2), F), 0.1)  # the CPU module is unaffected


# ---- what a real device shows: modelled by the emulated runtime -------------

def emulation():
    lib = ctypes.CDLL(EMULATED.__file__)
    lib.sorvat_emulation_take_events.restype = ctypes.c_char_p
    lib.sorvat_emulation_contexts.restype = ctypes.c_uint64
    return lib


@pytest.fixture
def runtime():
    """The emulated runtime's switches, put back after the test."""
    lib = emulation()
    yield lib
    lib.sorvat_emulation_refuse_launches(0)
    lib.sorvat_emulation_set_current_device(0)
    lib.sorvat_emulation_set_device_count(1)
    lib.sorvat_emulation_set_compute_capability(8, 9)


@needs_emulated
@pytest.mark.parametrize("major,minor,usable", [
    (8, 9, True), (8, 6, True), (8, 7, True),    # machine code of 8.6 runs on 8.7
    (7, 5, True), (9, 0, True), (10, 0, True), (12, 0, True),  # PTX of 9.0 for every later GPU
    (7, 0, False), (6, 1, False),
])
def test_the_device_probe_creates_no_context(runtime, major, minor, usable):
    """Whether the module runs on the current device is told from its compute
    capability and the architectures built (75-real, 80-real, 86-real,
    89-real, 90 in the emulation), without a call that needs a context there
    (under PyTorch DDP every rank would put one on GPU 0)."""
    runtime.sorvat_emulation_set_compute_capability(major, minor)
    before = runtime.sorvat_emulation_contexts()
    reason = EMULATED._device_error()
    assert runtime.sorvat_emulation_contexts() == before
    if usable:
        assert reason == ""
    else:
        assert reason == ("no kernel image is available for execution on the device (this build of sorvat has "
                          "code for compute capabilities 75-real,80-real,86-real,89-real,90 but not for this "
                          f"GPU's {major}.{minor}; rebuild it with -Ccmake.define.CMAKE_CUDA_ARCHITECTURES="
                          f"{major}{minor}, or =native with CMake 3.24 or newer)")
    EMULATED.DiffDriveCircleBatchSim(2)  # a pool does need one
    assert runtime.sorvat_emulation_contexts() > before


@needs_emulated
def test_a_device_without_code_for_the_module_is_reported_at_once(runtime, emulated_map):
    m = emulated_map([[0, 0, 0], [0, 0, 0]], max_d=1.0)
    pool = EMULATED.DiffDriveCircleBatchSim(2)
    pool.set_map(m)
    runtime.sorvat_emulation_refuse_launches(1)
    runtime.sorvat_emulation_set_compute_capability(6, 1)  # older than the build's oldest (7.5)
    text = "no kernel image is available for execution on the device"
    assert EMULATED._device_error().startswith(text)
    with pytest.raises(RuntimeError, match=f"^BatchSimWrapper\\(default\\): {text}$"):
        EMULATED.DiffDriveCircleBatchSim(4)
    scan = np.full((2, 8), -1.0, F)
    combined = [_labelled(a)[0] for a in (np.ones((2, 2), F), np.zeros((2, 3), F), np.zeros(2, bool), scan)]
    for call, name in [(lambda: pool.step(_labelled(np.ones((2, 2), F))[0], 0.1), "step"),
                       (lambda: pool.get_range(_labelled(scan)[0], 8, 3.0, 2.0), "get_range"),
                       (lambda: pool._step_and_sense(*combined[:1], 0.1, 2, *combined[1:], 8, 3.0, 2.0),
                        "_step_and_sense")]:
        with pytest.raises(RuntimeError, match=f"^{name}: {text}$"):
            call()
    assert (scan == -1).all()
    runtime.sorvat_emulation_refuse_launches(0)  # the error is not sticky: the next call runs
    runtime.sorvat_emulation_set_compute_capability(8, 9)
    assert EMULATED._device_error() == ""
    pool.get_range(_labelled(scan)[0], 8, 3.0, 2.0)
    assert (scan >= 0).all()


@needs_emulated
def test_every_call_waits_for_the_device_before_it_launches(runtime, emulated, emulated_map):
    """Work the caller queued on any stream finishes before a call's kernels
    start (a synchronisation, S, before the first launch, L), and a call's
    kernels have finished when it returns."""
    m = emulated_map([[0, 0, 0], [0, 1, 0]])
    c = emulated.MapCollection(2)
    c.add_map(m)
    pool = emulated.BicycleDynPolyBatchSim(3)
    calls = {
        "update_dist": lambda: m.update_dist(1.0),
        "set_map": lambda: pool.set_map(m),
        "sample_map_from_collection": lambda: pool.sample_map_from_collection(c, 3),
        "set_state": lambda: pool.set_state(np.ones((3, 7), F)),
        "step": lambda: pool.step(np.ones((3, 2), F), 0.1),
        "get_state": lambda: pool.get_state(np.zeros((3, 7), F)),
        "collided": lambda: pool.collided(np.zeros(3, bool)),
        "get_range": lambda: pool.get_range(np.zeros((3, 5), F), 5, 2.0, 3.0),
        "reset": lambda: pool.reset(),
    }
    runtime.sorvat_emulation_take_events()
    for name, call in calls.items():
        call()
        events = runtime.sorvat_emulation_take_events().decode()
        assert events.startswith("S") and "L0" in events and events.endswith("S"), (name, events)


@needs_emulated
def test_pools_and_maps_stay_on_their_device(runtime, emulated_map, write_image):
    from device_arrays import CudaLabel

    runtime.sorvat_emulation_set_device_count(2)
    m0 = emulated_map([[0, 0], [0, 0]], max_d=1.0)
    pool = EMULATED.DiffDriveCircleBatchSim(2)  # made on device 0
    pool.set_map(m0)
    runtime.sorvat_emulation_set_current_device(1)  # as torch.cuda.set_device(1) would
    m1 = EMULATED.Map.load_image(write_image([[255, 255]], "d1.png"), 1.0, 0, 0, 0)
    c1 = EMULATED.MapCollection(1)
    runtime.sorvat_emulation_take_events()
    states = np.zeros((2, 3), F)
    pool.get_state(CudaLabel(states))  # runs on the pool's device, then device 1 is current again
    assert runtime.sorvat_emulation_take_events().decode() == "SL0S"
    assert runtime.sorvat_emulation_current_device() == 1
    with pytest.raises(ValueError, match="out_states is on CUDA device 1, but this pool lives on device 0"):
        pool.get_state(CudaLabel(states, device_id=1))
    with pytest.raises(ValueError, match="set_map: the map lives on CUDA device 1, but this pool lives on device 0"):
        pool.set_map(m1)
    with pytest.raises(ValueError, match="add_map: the map lives on CUDA device 0, but this collection lives on device 1"):
        c1.add_map(m0)
    c1.add_map(m1)
    with pytest.raises(ValueError, match="the collection lives on CUDA device 1, but this pool lives on device 0"):
        pool.sample_map_from_collection(c1, 1)
    for call in (lambda mask: pool.reset(mask), lambda mask: pool.set_state(CudaLabel(states), mask)):
        with pytest.raises(ValueError, match="mask is on CUDA device 1, but this pool lives on device 0"):
            call(CudaLabel(np.ones(2, bool), device_id=1))
    assert pool.get_map_single(0).width() == 2 and c1.get_count() == 1  # nothing changed
    # a map or collection that goes waits for its own device's work, whichever device is current
    runtime.sorvat_emulation_device_waits.restype = ctypes.c_uint64
    runtime.sorvat_emulation_set_current_device(0)
    before = runtime.sorvat_emulation_device_waits(1)
    del c1, m1  # (the collection holds the map: both go, each waiting for device 1)
    assert runtime.sorvat_emulation_device_waits(1) == before + 2
    assert runtime.sorvat_emulation_current_device() == 0


STRICT_SCRIPT = """
lib.sorvat_emulation_strict_managed(1)
busy = lib.sorvat_emulation_foreign_work   # another library's kernels still run
busy(); m = gpu.Map.from_array(np.int8([[-1, -1, 1], [-1, -1, -1]]), 1.0)
if {touch}:
    busy()
    lib.sorvat_emulation_touch_managed()  # host code that does not wait: crashes
busy(); m.update_dist(2.0)
busy(); m2 = gpu.Map.load_image({image!r}, 1.0, 0, 0, 0)
busy(); assert m.occupancy_array()[0, 2] == 1 and m.dist_array()[1, 0] > 0
busy(); assert m.get_occupancy()[0][2] == 1 and len(m.get_dist()) == 2
busy(); assert (m.width(), m.height(), m.scale(), m.origin(), m.managed()) == (3, 2, 1.0, (0.0, 0.0), True)
busy(); m3 = pickle.loads(pickle.dumps(m))
busy(); c = gpu.MapCollection(3)
busy(); c.add_map(m); c.add_map(m2)
busy(); assert c.get_count() == 2 and c.get_capacity() == 3 and c.get(1).width() == m2.width()
busy(); c.sample(5)
busy(); c2 = pickle.loads(pickle.dumps(c))
pool = gpu.DiffDriveCircleBatchSim(4)
busy(); pool.sample_map_from_collection(c, 9)
busy(); pool.set_map(m3)
busy(); assert pool.get_map_single(2).width() == 3
busy(); pool.set_state(*[label(np.float32([[0.5, 0.5, 0]] * 4))])
busy(); pool.step(label(np.ones((4, 2), np.float32)), 0.1)
scan = np.zeros((4, 6), np.float32)
busy(); pool.get_range(label(scan), 6, 1.0, 2.0)
hits = np.zeros(4, bool)
busy(); pool.collided(label(hits))
busy(); del pool, m, m2, m3, c, c2
print("ok")
"""


@needs_emulated
@pytest.mark.parametrize("touch", [True, False])
def test_host_access_to_managed_memory_waits_for_the_device(touch, write_image):
    """On systems without concurrent managed access (WSL2, Jetson), the host
    must not touch managed memory while any kernel runs. The emulated runtime
    makes it off limits then; every API call must wait first. A host access
    that does not wait crashes (touch=True shows the model bites)."""
    import subprocess
    import sys

    script = emulated_script(EMULATED.__file__, STRICT_SCRIPT.format(image=write_image([[255, 0, 255]]),
                                                                      touch=touch))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    if touch:
        assert run.returncode == -11  # SIGSEGV
    else:
        assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr


def test_large_headings_give_the_hosts_bits(native, host):
    """Every backend computes sine and cosine with the project's own routine:
    a car driving straight 200 m at heading 1e5 ends on the same bits as on
    the CPU (the device once used its approximate instructions here)."""
    heading, steps, dt = F(1e5), 2000, F(0.1)
    inputs = np.float32([[1.0, 0.0]])

    def drive(mod):
        pool = mod.DiffDriveCircleBatchSim(1)
        pool.set_state(np.float32([[0.0, 0.0, heading]]))
        for _ in range(steps):
            pool.step(inputs, dt)
        out = np.zeros((1, 3), F)
        pool.get_state(out)
        return out

    np.testing.assert_array_equal(drive(native), drive(host))


@needs_emulated
def test_misaligned_arrays_are_refused():
    from device_arrays import CudaLabel

    pool = EMULATED.DiffDriveCircleBatchSim(2)
    raw = np.zeros(2 * 3 * 4 + 1, np.uint8)
    misaligned = raw[1:].view(F).reshape(2, 3)
    assert misaligned.ctypes.data % 4 != 0
    with pytest.raises(ValueError, match="out_states must be aligned to 4 bytes"):
        pool.get_state(CudaLabel(misaligned))


def test_device_code_check_flags_approximate_arithmetic():
    """The machine-code check (scripts/check_device_code.py, run on the built
    GPU module by the test command) flags approximate and flush-to-zero
    instructions, and lets through only the compiler's integer-division seed,
    whose result goes straight back to integer registers."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("check_device_code", ROOT / "scripts" / "check_device_code.py")
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    seed = ["mov.b32 %f1, %r1;", "rcp.approx.f32 %f2, %f1;", "add.s32 %r5, %r5, 1;", "mov.b32 %r2, %f2;"]
    cases = {
        "seed": (seed, 0, 1),
        "seed used as a float": (seed + ["add.f32 %f3, %f2, %f2;"], 1, 0),
        "reciprocal of a float": (["ld.f32 %f1, [%rd1];", "rcp.approx.f32 %f2, %f1;", "mov.b32 %r2, %f2;"], 1, 0),
        "fast sine": (["sin.approx.f32 %f2, %f1;"], 1, 0),
        "fast division": (["div.full.f32 %f3, %f1, %f2;"], 1, 0),
        "flush to zero": (["fma.rn.ftz.f32 %f4, %f1, %f2, %f3;"], 1, 0),
        "exact": (["div.rn.f32 %f3, %f1, %f2;", "sqrt.rn.f32 %f4, %f3;", "fma.rn.f32 %f5, %f1, %f2, %f3;"], 0, 0),
    }
    for what, (body, bad, seeds) in cases.items():
        ptx = "\n".join([".visible .entry kernel(", ".param .u64 p", ")", "{", *body, "ret;", "}"])
        count, found_seeds, found = check.offenders(ptx)
        assert (count, len(found), found_seeds) == (1, bad, seeds), what


def test_device_code_ray_path_reads_the_common_path():
    """What a ray of the common scan pass runs, read off a kernel's control
    flow: the fewest instructions to the walk's loop (not the rare case's
    code or its slow-path call), one pass of the loop per jump, and the
    loop's last pass through the square root to the end."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("check_device_code", ROOT / "scripts" / "check_device_code.py")
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    code = [(0x00, "ISETP.GE.AND P0, PT, R0, R1, PT"), (0x10, "@P0 EXIT"),
            (0x20, "@!P1 BRA 0x60"),                       # the common beam skips the rare case
            (0x30, "FADD R2, R2, R3"), (0x40, "FADD R2, R2, R3"), (0x50, "CALL.REL.NOINC 0x100"),
            (0x60, "IADD3 R4, R4, R5, RZ"), (0x70, "LDG.E.U8 R5, [R6.64]"),  # the walk: 4 a jump
            (0x80, "ISETP.NE.AND P2, PT, R5, RZ, PT"), (0x90, "@P2 BRA 0x60"),
            (0xa0, "MUFU.RSQ R7, R4"), (0xb0, "FMUL R7, R7, R4"), (0xc0, "STG.E [R8.64], R7"), (0xd0, "EXIT"),
            (0xe0, "BRA 0xe0"), (0x100, "FFMA R2, R2, R3, R2"), (0x110, "RET.REL.NODEC R2 0x0")]
    assert check.ray_path(code) == (3, 4, 8)
    with pytest.raises(ValueError, match="one loop"):
        check.ray_path(code[:9] + [(0x90, "@P2 BRA 0x70"), (0x98, "@P3 BRA 0x20")] + code[10:])


STRICT_PRELUDE = """
m = gpu.Map.from_array(np.int8([[-1, -1, 1], [-1, -1, -1]]), 1.0)
m.update_dist(2.0)
c = gpu.MapCollection(3)
c.add_map(m)
lib.sorvat_emulation_strict_managed(1)
busy = lib.sorvat_emulation_foreign_work   # another library's kernels still run
"""

STRICT_CASES = {
    # the last handle of a map, or a collection, goes while the device works
    "drop a map": "alone = gpu.Map.from_array(np.int8([[1, -1]]), 1.0); busy(); del alone",
    "drop a collection": "busy(); del c",
    # as if other threads' kernels ran at every moment: reading maps,
    # collections and the maps a pool's simulators use
    "kernels at every moment": """
pool = gpu.DiffDriveCircleBatchSim(4)
hits, scan = np.zeros(4, bool), np.zeros((4, 6), np.float32)
lib.sorvat_emulation_always_busy(1)
assert (m.width(), m.height(), m.scale(), m.origin(), m.managed()) == (3, 2, 1.0, (0.0, 0.0), True)
assert m.occupancy_array()[0, 2] == 1 and m.dist_array()[1, 0] > 0 and len(m.__getstate__()) == 2
assert m.get_occupancy()[0][2] == 1 and len(m.get_dist()) == 2
assert c.get(0).width() == 3 and c.get_count() == 1 and c.sample(3)[0].height() == 2
pool.sample_map_from_collection(c, 9)  # then the pool finds which maps its simulators use
pool.collided(label(hits))
pool.get_range(label(scan), 6, 1.0, 2.0)
lib.sorvat_emulation_always_busy(0)
assert pool.get_map_single(1).width() == 3
""",
}


@needs_emulated
@pytest.mark.parametrize("case", STRICT_CASES)
def test_no_host_access_to_managed_records(case):
    """On systems without concurrent managed access (WSL2, Jetson) the host
    may not touch managed memory while any kernel runs, from whichever
    thread. Freeing a map or a collection, reading a map's fields and cells,
    and finding which maps a pool's simulators use go through host copies of
    the records and driver copies, never host loads (the emulation's strict
    mode turns such a load into a crash)."""
    import subprocess
    import sys

    script = emulated_script(EMULATED.__file__, STRICT_PRELUDE + STRICT_CASES[case] + "\nprint('ok')\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "ok", (run.returncode, run.stderr[-2000:])
