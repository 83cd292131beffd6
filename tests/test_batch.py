"""Pool construction, stepping and state access of the batch simulator classes."""

import os
import subprocess
import sys

import numpy as np
import pytest

import sorvat
from helpers import converts_inputs, is_gpu, module_of

POOLS = {
    "BicycleCircleBatchSim": 5,
    "BicyclePolyBatchSim": 5,
    "BicycleDynCircleBatchSim": 7,
    "BicycleDynPolyBatchSim": 7,
    "DiffDriveCircleBatchSim": 3,
    "DiffDrivePolyBatchSim": 3,
}


def states_of(pool, n, dim):
    out = np.full((n, dim), np.nan, np.float32)
    pool.get_state(out)
    return out


def test_module_entry(native):
    assert native.__doc__ in (
        "Python bindings for sorvat (CPU backend)",
        "Python bindings for sorvat (CUDA backend)",
    )
    assert sorvat.DiffDriveCircleBatchSim is sorvat._native_host.DiffDriveCircleBatchSim
    assert native.dynamics.__doc__ == "Dynamics models and utilities"
    assert native.collision.__doc__ == "Collision models and utilities"
    for name in POOLS:
        assert getattr(native, name).__doc__ == "A pool of simulators for batch operations"
    public = [k for k in vars(module_of(native)) if not k.startswith("_")]
    assert public == ["Map", "MapCollection", "dynamics", "collision", *POOLS]


def test_the_build_says_what_it_is():
    """Version as pyproject.toml gives it, the source commit of this checkout,
    the flags that chose the code, and the identity that decides results."""
    import re
    import tomllib
    from pathlib import Path

    root = Path(__file__).resolve().parent.parent
    version = tomllib.loads((root / "pyproject.toml").read_text())["project"]["version"]
    info = sorvat.build_info()
    assert sorvat.__version__ == info["version"] == version
    assert re.fullmatch(r"[0-9a-f]{12}(\+changes)?|unknown", info["commit"]), info["commit"]
    if (root / ".git").exists() and info["commit"] != "unknown":
        head = subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=root, capture_output=True,
                              text=True).stdout.strip()
        assert info["commit"].split("+")[0] == head or "+" in info["commit"]  # (a rebuild may lag a commit)
    assert info["simd_target"] == sorvat.simd_target() and info["simd_targets"] == sorvat.simd_targets()
    assert info["lanes"] in ("Highway", "none") and info["march"] and info["compiler"]
    assert sorvat.build_identity() == f"sorvat {version} ({info['commit']})"


@pytest.mark.parametrize("name", POOLS)
def test_constructor_docstrings_name_model_and_footprint(native, name):
    model = "BicycleDynamics" if "Dyn" in name else "Bicycle" if "Bicycle" in name else "DiffDrive"
    col = "PolygonCollision" if "Poly" in name else "CircleCollision"
    doc = getattr(native, name).__init__.__doc__
    assert f"Allocate N simulators using default {model} & {col}." in doc
    assert f"Allocate N simulators with the given {model} and {col}." in doc


@pytest.mark.parametrize("name,dim", POOLS.items())
def test_fresh_pool_is_zero_and_shapes_are_checked(native, name, dim):
    pool = getattr(native, name)(8)
    np.testing.assert_array_equal(states_of(pool, 8, dim), 0)
    wrong = 5 if dim != 5 else 3
    with pytest.raises(RuntimeError, match=rf"^get_state: out_states must have shape \(8,{dim}\)$"):
        pool.get_state(np.zeros((8, wrong), np.float32))
    with pytest.raises(RuntimeError, match=rf"^states must be \(8,{dim}\)$"):
        pool.set_state(np.zeros((7, dim), np.float32))
    with pytest.raises(RuntimeError, match=r"^step: inputs must have shape \(8,2\)$"):
        pool.step(np.zeros((8, 3), np.float32), 0.1)


def test_empty_pool(native):
    pool = native.DiffDriveCircleBatchSim(0)
    pool.step(np.zeros((0, 2), np.float32), 0.1)
    pool.get_state(np.zeros((0, 3), np.float32))
    pool.reset()
    pool.set_state(np.zeros((0, 3), np.float32), np.zeros(0, bool))
    with pytest.raises(RuntimeError, match=r"^step: inputs must have shape \(0,2\)$"):
        pool.step(np.zeros((1, 2), np.float32), 0.1)


# (start state, input, dt, expected state) worked by hand with the default limits.
DIFF_DRIVE_STEPS = [
    ((0, 0, 0), (1, 0), 0.1, (0.1, 0, 0)),
    ((0, 0, 0), (1, 1), 1.0, (1, 0, 1)),  # moves along the old heading
    ((0, 0, 0), (5, 5), 1.0, (2, 0, 2)),  # clamped to vmax, wmax
    ((0, 0, 0), (-1, -3), 1.0, (-0.5, 0, -2)),  # clamped to vmin, wmin
    ((0, 0, np.pi / 2), (2, 0), 0.5, (np.cos(np.pi / 2), 1, np.pi / 2)),
    ((3, 4, 1), (1, 1), 0.0, (3, 4, 1)),
    ((0, 0, 0), (1, 0), -0.1, (-0.1, 0, 0)),
]


@pytest.mark.parametrize("start,u,dt,want", DIFF_DRIVE_STEPS)
def test_diff_drive_step_hand_worked(native, start, u, dt, want):
    pool = native.DiffDriveCircleBatchSim(3)
    pool.set_state(np.tile(np.float32(start), (3, 1)))
    pool.step(np.tile(np.float32(u), (3, 1)), dt)
    np.testing.assert_allclose(states_of(pool, 3, 3), np.tile(want, (3, 1)), atol=1e-6)


def test_diff_drive_inconsistent_limits_and_unwrapped_heading(native):
    dyn = native.dynamics.DiffDrive()
    dyn.vmin, dyn.vmax = 1, 0
    pool = native.DiffDriveCircleBatchSim(4, dyn, native.collision.Circle())
    pool.step(np.float32([[0.5, 0], [-3, 0], [1, 0], [2, 0]]), 1.0)
    np.testing.assert_array_equal(states_of(pool, 4, 3)[:, 0], [1, 1, 0, 0])

    pool = native.DiffDriveCircleBatchSim(1)
    for _ in range(10):
        pool.step(np.float32([[0, 5]]), 1.0)
    assert states_of(pool, 1, 3)[0, 2] == 20.0


def test_wheel_geometry_does_not_change_trajectories(native):
    dyn = native.dynamics.DiffDrive()
    dyn.wheel_r, dyn.wheel_b = 5.0, 0.01
    a = native.DiffDriveCircleBatchSim(2, dyn, native.collision.Circle())
    b = native.DiffDriveCircleBatchSim(2)
    u = np.float32([[0.7, 0.3], [1.5, -1.0]])
    for _ in range(5):
        a.step(u, 0.1)
        b.step(u, 0.1)
    np.testing.assert_array_equal(states_of(a, 2, 3), states_of(b, 2, 3))


def numpy_diff_drive(x, u, dt, limits=(-0.5, 2.0, -2.0, 2.0)):
    vmin, vmax, wmin, wmax = limits
    v = np.clip(u[:, 0], vmin, vmax).astype(np.float64)
    w = np.clip(u[:, 1], wmin, wmax).astype(np.float64)
    th = x[:, 2].astype(np.float64)
    return x + dt * np.stack([v * np.cos(th), v * np.sin(th), w], axis=1)


def test_diff_drive_matches_numpy_over_many_steps(native):
    rng = np.random.default_rng(1)
    n = 1000
    pool = native.DiffDriveCircleBatchSim(n)
    x = rng.uniform(-5, 5, (n, 3)).astype(np.float32)
    pool.set_state(x)
    ref = x.astype(np.float64)
    for _ in range(20):
        u = rng.uniform(-3, 3, (n, 2)).astype(np.float32)
        pool.step(u, 0.05)
        ref = numpy_diff_drive(ref, u, 0.05)
    np.testing.assert_allclose(states_of(pool, n, 3), ref, rtol=1e-5, atol=1e-5)


def test_set_state_and_reset_with_masks(native):
    pool = native.BicycleDynPolyBatchSim(8)
    full = np.arange(56, dtype=np.float32).reshape(8, 7)
    pool.set_state(full)
    np.testing.assert_array_equal(states_of(pool, 8, 7), full)

    garbage = np.full((8, 7), np.nan, np.float32)
    garbage[1] = -1
    pool.set_state(garbage, np.arange(8) == 1)
    want = full.copy()
    want[1] = -1
    np.testing.assert_array_equal(states_of(pool, 8, 7), want)

    pool.set_state(garbage, np.zeros(8, bool))
    np.testing.assert_array_equal(states_of(pool, 8, 7), want)

    with pytest.raises(RuntimeError, match="^mask length mismatch$"):
        pool.set_state(np.zeros((8, 7), np.float32), np.ones(7, bool))
    with pytest.raises(RuntimeError, match="^mask must have length 8$"):
        pool.reset(np.ones(7, bool))
    np.testing.assert_array_equal(states_of(pool, 8, 7), want)  # failed calls changed nothing

    pool.reset(np.arange(8) == 3)
    want[3] = 0
    np.testing.assert_array_equal(states_of(pool, 8, 7), want)
    pool.reset()
    np.testing.assert_array_equal(states_of(pool, 8, 7), 0)


def test_mask_conversion(native):
    pool = native.DiffDriveCircleBatchSim(3)
    if converts_inputs(native):
        pool.set_state(np.ones((3, 3), np.float32), mask=np.array([1, 0, 1], np.uint8))
        np.testing.assert_array_equal(states_of(pool, 3, 3)[:, 0], [1, 0, 1])
    else:
        with pytest.raises(RuntimeError, match="mask must be a 1-D array of bools"):
            pool.set_state(np.ones((3, 3), np.float32), mask=np.array([1, 0, 1], np.uint8))
    with pytest.raises(RuntimeError, match="mask must be a 1-D array of bools"):
        pool.reset(mask="not a mask")
    with pytest.raises(RuntimeError, match="mask must be a 1-D array of bools"):
        pool.reset(mask=np.ones((3, 1), bool))
    # floating-point masks are refused (NaN would count as true); nothing changes
    before = states_of(pool, 3, 3)
    for bad in (np.array([0.0, np.nan, 1.0]), [0.5, 0.0, 1.0]):
        with pytest.raises(RuntimeError, match="mask must hold bools or integers"):
            pool.set_state(np.full((3, 3), 9, np.float32), mask=bad)
    np.testing.assert_array_equal(states_of(pool, 3, 3), before)
    if not is_gpu(native):  # Python lists of bools or integers are masks too (in CPU memory)
        pool.set_state(np.full((3, 3), 5, np.float32), mask=[True, False, True])
        pool.reset(mask=(0, 0, 1))
        np.testing.assert_array_equal(states_of(pool, 3, 3)[:, 0], [5, before[1, 0], 0])


def test_argument_type_errors(native):
    with pytest.raises(TypeError):
        native.DiffDriveCircleBatchSim(-1)
    pool = native.DiffDriveCircleBatchSim(2)
    for bad in (np.zeros(4, np.float32), np.zeros((2, 2, 1), np.float32), [[0, 0], [0, 0]]):
        with pytest.raises(TypeError):
            pool.step(bad, 0.1)
    with pytest.raises(TypeError):
        pool.step(np.zeros((2, 2), np.float32), "0.1")


def test_inputs_are_converted_outputs_never_are(native):
    """Strided or wrongly typed inputs are read by value; outputs must be written in place."""
    pool = native.DiffDriveCircleBatchSim(2)
    u = np.float32([[1, 0], [2, 0]]).T.copy().T  # Fortran order, logically [[1, 0], [2, 0]]
    assert not u.flags.c_contiguous
    if converts_inputs(native):
        pool.step(u, 1.0)
        pool.step(np.array([[1, 0], [2, 0]], np.float64), 1.0)
        np.testing.assert_allclose(states_of(pool, 2, 3)[:, 0], [2, 4])
    else:  # nothing can convert a labelled host array: refused, nothing changed
        for bad in (u, np.array([[1, 0], [2, 0]], np.float64)):
            with pytest.raises(TypeError):
                pool.step(bad, 1.0)
        np.testing.assert_array_equal(states_of(pool, 2, 3), 0)

    full = np.zeros((2, 6), np.float32)
    read_only = np.zeros((2, 3), np.float32)
    read_only.flags.writeable = False
    for bad in (np.zeros((2, 3), np.float64), np.zeros((3, 2), np.float32).T, full[:, ::2], read_only):
        with pytest.raises(TypeError):
            pool.get_state(bad)

    big = np.full((5, 3), -7, np.float32)
    pool.set_state(np.float32([[1, 2, 3], [4, 5, 6]]))
    pool.get_state(big[2:4])  # a dense view that starts inside its buffer
    np.testing.assert_array_equal(big, [[-7] * 3] * 2 + [[1, 2, 3], [4, 5, 6]] + [[-7] * 3])

    frozen = np.float32([[1, 0], [1, 0]])
    frozen.flags.writeable = False
    mask = np.ones(2, bool)
    mask.flags.writeable = False
    pool.step(frozen, 1.0)  # read-only inputs and masks are fine
    pool.set_state(np.zeros((2, 3), np.float32), mask)
    np.testing.assert_array_equal(states_of(pool, 2, 3), 0)


def test_custom_model_and_footprint_are_copied(native, grid_map):
    dyn = native.dynamics.DiffDrive()
    dyn.vmax = 1.0
    col = native.collision.Circle()
    col.radius = 0.0
    pool = native.DiffDriveCircleBatchSim(1, dyn, col)
    dyn.vmax = 100.0
    col.radius = 50.0
    pool.step(np.float32([[5, 0]]), 1.0)
    assert states_of(pool, 1, 3)[0, 0] == 1.0
    states = -np.ones((5, 5), int)
    states[0, 4] = 1
    pool.set_map(grid_map(states, max_d=10.0))  # the pool sits at (1, 0), 3 cells from the obstacle
    hits = np.ones(1, bool)
    pool.collided(hits)
    assert not hits[0]


def test_pool_memory_is_released(native):
    """Dropping a pool frees its records: building many large pools does not grow memory."""
    import resource

    def rss_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize() / 2**20

    n = 1 << 21  # about 100 MB of records
    native.DiffDriveCircleBatchSim(n)
    before = rss_mb()
    for _ in range(10):
        pool = native.DiffDriveCircleBatchSim(n)
        pool.reset()
        del pool
    assert rss_mb() - before < 300


class DLPackOnly:
    """An array seen only through the DLPack protocol (as torch or JAX arrays are)."""

    def __init__(self, array):
        self.array = array

    def __dlpack__(self, **kwargs):
        return self.array.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()


def test_dlpack_arrays_are_used_in_place(host):
    pool = host.DiffDriveCircleBatchSim(3)
    pool.step(DLPackOnly(np.float32([[1, 0], [2, 0], [0.5, 0]])), 1.0)
    out = np.zeros((3, 3), np.float32)
    pool.get_state(DLPackOnly(out))
    np.testing.assert_array_equal(out[:, 0], [1, 2, 0.5])
    pool.set_state(DLPackOnly(np.zeros((3, 3), np.float32)), DLPackOnly(np.array([1, 0, 1], bool)))
    pool.get_state(out)
    np.testing.assert_array_equal(out[:, 0], [0, 2, 0])



def test_import_from_the_source_folder_says_what_is_wrong():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", "import sorvat"], cwd=root, capture_output=True, text=True)
    assert out.returncode != 0
    assert "compiled module _native_host was not found" in out.stderr
    assert "source folder" in out.stderr and "pip install ." in out.stderr
    assert "circular import" not in out.stderr and out.stderr.count("Traceback") == 1


def test_step_and_sense_is_the_four_calls_in_one(native, grid_map):
    """The environments' combined call gives, bit for bit, what step (repeated),
    get_state, collided and get_range give; a bad argument changes nothing."""
    walls = -np.ones((12, 12), np.int8)
    walls[[0, -1], :] = walls[:, [0, -1]] = 1
    walls[5:7, 4:8] = 1
    m = grid_map(walls, 0.5, max_d=2.0)
    rng = np.random.default_rng(5)
    start = np.column_stack([rng.uniform(1, 5, 8), rng.uniform(1, 5, 8), rng.uniform(-3, 3, 8),
                             np.zeros((8, 2))]).astype(np.float32)
    inputs = np.column_stack([rng.uniform(-0.5, 0.5, 8), rng.uniform(0, 2, 8)]).astype(np.float32)
    pools = []
    for _ in range(2):
        pool = native.BicycleCircleBatchSim(8)
        pool.set_map(m)
        pool.set_group_size(4)
        pool.set_state(start)
        pools.append(pool)
    one, four = pools
    got = np.zeros((8, 5), np.float32), np.zeros(8, bool), np.zeros((8, 30), np.float32)
    one._step_and_sense(inputs, 0.1, 3, got[0], got[1], got[2], 30, 4.0, 3.0)
    for _ in range(3):
        four.step(inputs, 0.1)
    want = states_of(four, 8, 5), np.zeros(8, bool), np.zeros((8, 30), np.float32)
    four.collided(want[1])
    four.get_range(want[2], 30, 4.0, 3.0)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)

    for bad in [dict(substeps=0), dict(beams=29), dict(fov=float("nan")), dict(rmax=-1.0)]:
        args = dict(substeps=1, beams=30, fov=4.0, rmax=3.0) | bad
        with pytest.raises((ValueError, RuntimeError)):
            one._step_and_sense(inputs, 0.1, args["substeps"], *got, args["beams"], args["fov"], args["rmax"])
        np.testing.assert_array_equal(states_of(one, 8, 5), want[0])
