"""A horizon of steps in one call: rollout over (H, N, input_dim) inputs equals H
single steps followed by get_state and collided, bit for bit, for every model
and footprint, alone and in groups; bad arguments are refused before anything
runs."""

import numpy as np
import pytest

from test_batch import POOLS

F = np.float32


def obstacle_map(grid_map):
    states = -np.ones((40, 40), int)
    states[:, 18:21] = 1  # a wall across the middle
    states[5, 5] = states[30, 33] = 1
    return grid_map(states, scale=0.25, max_d=2.0)


@pytest.mark.parametrize("integrator", ["euler", "rk4"])
@pytest.mark.parametrize("name", sorted(POOLS))
@pytest.mark.parametrize("group", [1, 3])
def test_horizon_equals_single_steps(native, grid_map, name, group, integrator):
    dim, n, horizon = POOLS[name], 39, 9
    rng = np.random.default_rng(5)
    m = obstacle_map(grid_map)
    start = rng.uniform(-0.3, 2.0, (n, dim)).astype(F)  # speeds, steering angles, yaw rates, slip
    start[:, :2] = rng.uniform(1.0, 9.0, (n, 2))  # on the 10 m x 10 m map, some near the wall
    start[:, 2] = rng.uniform(-4.0, 4.0, n)
    inputs = rng.uniform(-3.0, 3.0, (horizon, n, 2)).astype(F)
    pools = []
    for _ in range(2):
        pool = getattr(native, name)(n)
        pool.set_map(m)
        pool.set_group_size(group)
        pool.set_state(start)
        pools.append(pool)
    trajectory = np.full((horizon, n, dim), np.nan, F)
    collided = np.zeros((horizon, n), bool)
    pools[0].rollout(inputs, F(0.1), trajectory=trajectory, collided=collided, integrator=integrator)
    for h in range(horizon):
        pools[1].step(inputs[h], F(0.1), integrator=integrator)
        state, hits = np.empty((n, dim), F), np.empty(n, bool)
        pools[1].get_state(state)
        pools[1].collided(hits)
        assert trajectory[h].tobytes() == state.tobytes(), h
        assert (collided[h] == hits).all(), h
    assert collided.any() and not collided.all()
    # without outputs: only the final state
    again = getattr(native, name)(n)
    again.set_state(start)
    again.rollout(inputs, F(0.1), integrator=integrator)
    final = np.empty((n, dim), F)
    again.get_state(final)
    assert final.tobytes() == trajectory[-1].tobytes()


def _mix32(x):
    """The noise's 32-bit mixer, in numpy (uint32 arithmetic wraps)."""
    x = np.asarray(x, np.uint32)
    x = x ^ (x >> np.uint32(16))
    x = x * np.uint32(0x7feb352d)
    x = x ^ (x >> np.uint32(15))
    x = x * np.uint32(0x846ca68b)
    return x ^ (x >> np.uint32(16))


def _reference_noise(seed, count):
    """Values 0 .. count - 1 of noise stream seed, in double precision:
    pair k is the Box-Muller transform of two 24-bit uniforms hashed from k."""
    k = np.arange((count + 1) // 2, dtype=np.uint64)
    with np.errstate(over="ignore"):
        key = _mix32((k & np.uint64(0xffffffff)).astype(np.uint32) ^ _mix32(_mix32(np.uint32(seed))))
        u1 = ((_mix32(key) >> np.uint32(8)).astype(np.float64) + 1) * 2.0 ** -24
        u2 = (_mix32(key ^ np.uint32(0x9e3779b9)) >> np.uint32(8)).astype(np.float64) * 2.0 ** -24
    r = np.sqrt(-2 * np.log(u1))
    return np.column_stack([r * np.cos(2 * np.pi * u2), r * np.sin(2 * np.pi * u2)]).ravel()[:count]


def test_rollout_noise_is_the_documented_gaussian_stream(native):
    """Noise around the inputs or around a plan: the values of a numpy
    transcription of the stream (to float rounding), clamped; the same bits
    for a plan as for inputs filled with it; seeds give other streams; its
    moments are a standard normal's."""
    h, n = 40, 257
    pool = native.BicycleDynCircleBatchSim(n)
    rng = np.random.default_rng(3)
    start = rng.uniform(-1, 1, (h, n, 2)).astype(F)
    std, low, high = [0.5, 2.0], [-1.5, -3.0], [1.5, 1.0]  # sequences of numbers, on the host
    noisy = start.copy()
    pool.rollout(noisy, F(0.0), noise=std, low=low, high=high, seed=12345)
    z = _reference_noise(12345, noisy.size).reshape(noisy.shape)
    want = np.clip(start + F(std) * z, F(low), F(high))
    np.testing.assert_allclose(noisy, want, rtol=2e-6, atol=2e-6)
    plan = rng.uniform(-1, 1, (h, 2)).astype(F)
    around, filled = np.empty_like(start), np.repeat(plan[:, None, :], n, axis=1)
    pool.rollout(around, F(0.0), noise=std, mean=plan, low=low, high=high, seed=7)
    pool.rollout(filled, F(0.0), noise=std, low=low, high=high, seed=7)
    assert around.tobytes() == filled.tobytes()
    other = np.repeat(plan[:, None, :], n, axis=1)
    pool.rollout(other, F(0.0), noise=std, low=low, high=high, seed=8)
    assert (other != filled).mean() > 0.9  # (some are clamped to the same bound)
    big = np.zeros((50, 2048, 2), F)
    pool = native.DiffDriveCircleBatchSim(2048)
    pool.rollout(big, F(0.0), noise=[1.0, 1.0], seed=1)
    x = big.ravel().astype(np.float64)
    assert abs(x.mean()) < 0.01 and abs(x.std() - 1) < 0.01 and abs((x ** 4).mean() - 3) < 0.05
    assert 0.31 < (np.abs(x) > 1).mean() < 0.325 and np.abs(x).max() < 5.8


@pytest.mark.parametrize("integrator", ["euler", "rk4"])
def test_rollout_noise_and_costs_are_the_same_bits_on_every_backend(native, host, integrator):
    """A noisy rollout with costs of 1,000 cars (vector lanes and their tails
    on the host, one thread each on a GPU) gives the host's bits."""
    n, horizon = 1000, 7
    rng = np.random.default_rng(4)
    start = np.zeros((n, 7), F)
    start[:, :2] = rng.uniform(0.5, 9.5, (n, 2))
    start[:, 2:] = rng.uniform(-1.0, 3.0, (n, 5))
    plan = rng.uniform(-1, 1, (horizon, 2)).astype(F)
    table = rng.uniform(0, 1, (40, 40)).astype(F)
    cells = -np.ones((40, 40), np.int8)
    cells[:, 18:21] = 1  # a wall across the middle
    results = []
    for module in (host, native):
        m = module.Map.from_array(cells, 0.25)
        m.update_dist(2.0)
        pool = module.BicycleDynCircleBatchSim(n)
        pool.set_map(m)
        pool.set_state(start)
        inputs, cost = np.empty((horizon, n, 2), F), np.empty(n, F)
        pool.rollout(inputs, F(0.05), cost=cost, cost_map=table, collision_cost=F(4.0), noise=[0.8, 1.7],
                     mean=plan, low=[-3.2, -5.0], high=[3.2, 3.0], seed=2024, integrator=integrator)
        results.append((inputs, cost))
    assert results[0][0].tobytes() == results[1][0].tobytes()
    assert results[0][1].tobytes() == results[1][1].tobytes()


@pytest.mark.parametrize("group", [1, 3])
def test_rollout_costs_are_the_sums_over_the_steps(native, grid_map, group):
    """cost = the sum over the steps of cost_map at the map cell nearest each
    state (held to the grid) plus collision_cost at each step in collision,
    as numpy sums it from the trajectory and the flags, bit for bit."""
    n, horizon = 45, 12
    m = obstacle_map(grid_map)
    rng = np.random.default_rng(9)
    start = np.zeros((n, 3), F)
    start[:, :2] = rng.uniform(-1.0, 11.0, (n, 2))  # some off the 10 m x 10 m map
    start[:, 2] = rng.uniform(-4.0, 4.0, n)
    inputs = rng.uniform(-2.0, 2.0, (horizon, n, 2)).astype(F)
    table = rng.uniform(0, 1, (40, 40)).astype(F)
    pools = []
    for _ in range(2):
        pool = native.DiffDriveCircleBatchSim(n)
        pool.set_map(m)
        pool.set_group_size(group)
        pool.set_state(start)
        pools.append(pool)
    trajectory, collided = np.empty((horizon, n, 3), F), np.empty((horizon, n), bool)
    pools[0].rollout(inputs, F(0.1), trajectory=trajectory, collided=collided)
    cost, flags = np.full(n, np.nan, F), np.empty((horizon, n), bool)
    pools[1].rollout(inputs, F(0.1), collided=flags, cost=cost, cost_map=table, collision_cost=F(2.5))
    assert (flags == collided).all() and collided.any() and not collided.all()
    want = np.zeros(n, F)
    for h in range(horizon):
        cells = np.rint((trajectory[h, :, :2] - F(0.0)) / F(0.25))  # halves: none fall exactly on one here
        i, j = (np.clip(cells[:, k], 0, 39).astype(int) for k in (0, 1))
        want = want + (table[j, i] + np.where(collided[h], F(2.5), F(0)))
    assert cost.tobytes() == want.tobytes()


@pytest.mark.parametrize("kwargs,error,words", [
    ({"cost": np.zeros(6, F)}, ValueError, "cost and cost_map go together"),
    ({"cost": np.zeros(6, F), "cost_map": np.zeros((3, 3), F)}, RuntimeError,
     "cost_map must have the shape (height, width) of the simulators' maps, (5, 5), got (3, 3)"),
    ({"cost": np.zeros(5, F), "cost_map": np.zeros((5, 5), F)}, RuntimeError, "cost must have shape (6)"),
    ({"cost": np.zeros(6, F), "cost_map": np.zeros((5, 5), np.float64)}, TypeError, "cost_map must be"),
    ({"cost": np.zeros(6, F), "cost_map": np.zeros((5, 5), F), "collision_cost": float("nan")}, ValueError,
     "collision_cost must be a finite number"),
    ({"noise": [1.0]}, ValueError, "noise must be 2 numbers"),
    ({"noise": [1.0, -1.0]}, ValueError, "noise must be finite standard deviations of 0 or more"),
    ({"noise": [1.0, 1.0], "low": [0.0, 2.0], "high": [1.0, 1.0]}, ValueError, "low must not exceed high"),
    ({"noise": [1.0, 1.0], "seed": -1}, ValueError, "seed must be a whole number from 0 to 4294967295"),
    ({"noise": [1.0, 1.0], "mean": np.zeros((3, 2), F)}, RuntimeError, "mean must have shape (4, 2)"),
    ({"mean": np.zeros((4, 2), F)}, ValueError, "mean is the centre of the noise: give noise too"),
    ({"low": [0.0, 0.0]}, ValueError, "low and high bound the noisy inputs: give noise too"),
    ({"noise": [1.0, 1.0], "inputs": np.ones((4, 6, 2), F)[:, :, ::-1]}, TypeError, "with noise, inputs must be"),
    # what the kernels see, 32-bit floats, is checked
    ({"cost": np.zeros(6, F), "cost_map": np.zeros((5, 5), F), "collision_cost": 1e39}, ValueError,
     "collision_cost must be a finite number (as a 32-bit float), got 1e+39"),
    ({"noise": [1e39, 1.0]}, ValueError, "noise must be finite standard deviations of 0 or more"),
    ({"noise": [1.0, 1.0], "low": [-1e39, 0.0]}, ValueError,
     "low and high must be numbers a 32-bit float holds (or -inf and inf for no bound), got -1e+39"),
    ({"noise": [1.0, 1.0], "high": [1.0, 1e39]}, ValueError, "low and high must be numbers a 32-bit float holds"),
    ({"cost": np.zeros(6, F), "cost_map": np.where(np.eye(5) > 0, np.nan, 0).astype(F)}, ValueError,
     "cost_map must hold finite numbers only"),
    ({"noise": [1.0, 1.0], "mean": np.full((4, 2), np.inf, F)}, ValueError, "mean must hold finite numbers only"),
    ({"dt": float("nan")}, ValueError, "rollout: dt must be a finite number, got nan"),
    ({"dt": float("inf")}, ValueError, "rollout: dt must be a finite number, got inf"),
    ({"dt": 1e39}, ValueError, "rollout: dt must be a finite number, got inf"),
    # seeds are whole numbers, noise is numbers, not truth values
    ({"noise": [1.0, 1.0], "seed": 2**63}, ValueError, "seed must be a whole number from 0 to 4294967295, got 9223"),
    ({"noise": [1.0, 1.0], "seed": 1.5}, TypeError, "seed must be a whole number from 0 to 4294967295, got float"),
    ({"noise": [1.0, 1.0], "seed": None}, TypeError, "seed must be a whole number from 0 to 4294967295, got None"),
    ({"noise": [1.0, 1.0], "seed": True}, TypeError, "seed must be a whole number from 0 to 4294967295, got bool"),
    ({"noise": [True, False]}, ValueError, "noise must be 2 numbers, one per input"),
    ({"noise": np.array([True, False])}, ValueError, "noise must be 2 numbers, one per input"),
])
def test_rollout_refuses_bad_costs_and_noise_and_changes_nothing(kwargs, error, words):
    import sorvat

    kwargs = dict(kwargs)
    pool = sorvat.DiffDriveCircleBatchSim(6)
    pool.set_map(sorvat.Map.from_array(-np.ones((5, 5), np.int8), 0.5))
    start = np.arange(18, dtype=F).reshape(6, 3) / 10
    pool.set_state(start)
    inputs = kwargs.pop("inputs", np.ones((4, 6, 2), F))
    dt = kwargs.pop("dt", F(0.1))
    before = inputs.copy()
    cost = kwargs.get("cost")
    if cost is not None:
        cost[:] = 7.0
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        pool.rollout(inputs, dt, **kwargs)
    state = np.empty((6, 3), F)
    pool.get_state(state)
    assert (state == start).all() and (inputs == before).all()
    assert cost is None or (cost == 7.0).all()


def test_step_refuses_a_dt_that_is_not_finite_and_changes_nothing():
    import sorvat

    pool = sorvat.DiffDriveCircleBatchSim(3)
    start = np.arange(9, dtype=F).reshape(3, 3)
    pool.set_state(start)
    for dt in [float("nan"), float("inf"), -float("inf"), 1e39]:
        with pytest.raises(ValueError, match="step: dt must be a finite number"):
            pool.step(np.ones((3, 2), F), dt)
    state = np.empty((3, 3), F)
    pool.get_state(state)
    assert (state == start).all()


def test_rollout_of_no_steps_costs_nothing_and_byte_order_is_converted(native, grid_map):
    """H = 0: every cost is the sum over no steps, 0 (whatever cost held);
    inputs of the other byte order give the native order's results."""
    pool = native.DiffDriveCircleBatchSim(5)
    pool.set_map(obstacle_map(grid_map))
    cost = np.full(5, 7.0, F)
    pool.rollout(np.zeros((0, 5, 2), F), F(0.1), cost=cost, cost_map=np.ones((40, 40), F))
    assert cost.tolist() == [0.0] * 5
    if native.__name__ != "sorvat._native_host":
        return  # device arrays have no byte order
    inputs = np.random.default_rng(3).uniform(-1, 1, (6, 5, 2)).astype(F)
    states = []
    for given in (inputs, inputs.astype(">f4")):
        p = native.DiffDriveCircleBatchSim(5)
        trajectory = np.empty((6, 5, 3), F)
        p.rollout(given, F(0.1), trajectory=trajectory)
        states.append(trajectory)
    assert states[0].tobytes() == states[1].tobytes()


WIDE_COSTS = """
import ctypes, mmap, sys, numpy as np, sorvat
F = np.float32
w = 2**24 + 4  # the last column's index, as a float, rounds up to w
m = sorvat.Map.from_array(-np.ones((1, w), np.int8), 1.0)
m.update_dist(1.0)
# the table ends where a page that may not be read begins: a read past it is a crash
page = mmap.PAGESIZE
span = (w * 4 + page - 1) // page * page + page
block = mmap.mmap(-1, span)
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
address = ctypes.addressof(ctypes.c_char.from_buffer(block))
assert libc.mprotect(address + span - page, page, 0) == 0
table = np.frombuffer(block, F, count=w, offset=span - page - w * 4).reshape(1, w)
table[:] = np.arange(w, dtype=F) % 1000
x = np.array([w + 100.0, 3e9, w - 1.0, w - 2.0, w - 3.0, -50.0, np.nan, 0.4, 1e7, 8e6 + 0.5] * 2, F)
n = len(x)
pool = sorvat.DiffDriveCircleBatchSim(n)
pool.set_map(m)
state = np.zeros((n, 3), F)
state[:, 0] = x
state[:, 1] = np.linspace(-5, 5, n)  # one row: every y is row 0
pool.set_state(state)
cost = np.empty(n, F)
pool.rollout(np.zeros((1, n, 2), F), F(0.1), cost=cost, cost_map=table)
cells = np.clip(np.where(np.isnan(x), 0, np.floor(x.astype(np.float64) + 0.5)), 0, w - 1).astype(np.int64)
print(sorvat.simd_target(), cost.tobytes() == table[0, cells].tobytes())
"""


def test_costs_on_a_side_of_more_than_2_to_the_24_cells_stay_in_the_table():
    """A car east of a map 2^24 + 4 cells wide adds the last column's cost,
    not the float after the table (which here sits on a page that may not be
    read), on every vector target; other cells as numpy picks them."""
    import os
    import subprocess
    import sys

    import sorvat

    for target in sorvat.simd_targets():
        done = subprocess.run([sys.executable, "-c", WIDE_COSTS], capture_output=True, text=True, timeout=300,
                              cwd="/", env=dict(os.environ, SORVAT_SIMD_TARGET=target))
        assert done.returncode == 0, (target, done.returncode, done.stderr[-2000:])
        assert done.stdout.split() == [target, "True"]


@pytest.mark.parametrize("kwargs,error,words", [
    ({"inputs": np.zeros((4, 5, 2), F)}, RuntimeError, "rollout: inputs must have shape (H, 6, 2)"),
    ({"inputs": np.zeros((4, 6, 3), F)}, RuntimeError, "rollout: inputs must have shape (H, 6, 2)"),
    ({"trajectory": np.zeros((3, 6, 3), F)}, RuntimeError, "trajectory must have shape (4, 6, 3)"),
    ({"trajectory": np.zeros((4, 6, 3), np.float64)}, TypeError, "trajectory must be a writable"),
    ({"trajectory": np.zeros((4, 6, 3), F)[:, ::-1]}, TypeError, "trajectory must be a writable"),
    ({"collided": np.zeros((4, 5), bool)}, RuntimeError, "collided must have shape (4, 6)"),
    ({"collided": np.zeros((4, 6), np.uint8)}, TypeError, "collided must be a writable"),
])
def test_horizon_refuses_bad_arguments_and_changes_nothing(kwargs, error, words):
    import sorvat

    pool = sorvat.DiffDriveCircleBatchSim(6)
    start = np.arange(18, dtype=F).reshape(6, 3)
    pool.set_state(start)
    args = {"inputs": np.ones((4, 6, 2), F), "dt": F(0.1), **kwargs}
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        pool.rollout(**args)
    state = np.empty((6, 3), F)
    pool.get_state(state)
    assert (state == start).all()


def test_horizon_collision_flags_need_maps():
    import sorvat

    pool = sorvat.DiffDriveCircleBatchSim(2)
    with pytest.raises(RuntimeError, match="rollout"):
        pool.rollout(np.zeros((3, 2, 2), F), F(0.1), collided=np.zeros((3, 2), bool))
    trajectory = np.zeros((3, 2, 3), F)
    inputs = np.zeros((3, 2, 2), F)
    inputs[..., 0] = 1.0  # 1 m/s straight ahead
    pool.rollout(inputs, F(0.5), trajectory=trajectory)  # states alone need no map
    assert trajectory[-1, 0, 0] == F(1.5)


def test_mppi_example_drives_along_the_track(tmp_path):
    """examples/mppi.py, small: the car makes progress around the track
    without crashing and the picture is written."""
    import importlib.util
    from pathlib import Path

    pytest.importorskip("matplotlib")
    path = Path(__file__).resolve().parent.parent / "examples" / "mppi.py"
    spec = importlib.util.spec_from_file_location("mppi_example", path)
    mppi = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mppi)
    lap_time, rate, trail, control, crashed, progress = mppi.drive(samples=256, horizon=30, laps=0.25,
                                                                    max_seconds=6.0)
    assert not crashed and lap_time is not None and progress >= 0.25 * control.track.length
    assert rate > 0 and len(trail) > 10
    mppi.picture(str(tmp_path / "mppi.png"), control, trail)
    assert (tmp_path / "mppi.png").stat().st_size > 10000
