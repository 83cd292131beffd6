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


@pytest.mark.parametrize("name", sorted(POOLS))
@pytest.mark.parametrize("group", [1, 3])
def test_horizon_equals_single_steps(native, grid_map, name, group):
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
    pools[0].rollout(inputs, F(0.1), trajectory=trajectory, collided=collided)
    for h in range(horizon):
        pools[1].step(inputs[h], F(0.1))
        state, hits = np.empty((n, dim), F), np.empty(n, bool)
        pools[1].get_state(state)
        pools[1].collided(hits)
        assert trajectory[h].tobytes() == state.tobytes(), h
        assert (collided[h] == hits).all(), h
    assert collided.any() and not collided.all()
    # without outputs: only the final state
    again = getattr(native, name)(n)
    again.set_state(start)
    again.rollout(inputs, F(0.1))
    final = np.empty((n, dim), F)
    again.get_state(final)
    assert final.tobytes() == trajectory[-1].tobytes()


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
