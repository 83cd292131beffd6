"""Gymnasium environments: the API contract, the three autoreset modes with a
vehicle crashed on purpose, seeding, maps, bad input, wrappers, rendering."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
from gymnasium.vector import AutoresetMode  # noqa: E402

import sorvat  # noqa: E402
import sorvat.worlds  # noqa: E402
import sorvat.cars  # noqa: E402
import sorvat.envs  # noqa: E402
from sorvat.envs import NavigationVectorEnv  # noqa: E402
from sorvat.envs.base import rows_of  # noqa: E402
from sorvat.render import render_scene, world_to_pixel  # noqa: E402

F = np.float32


def corridor():
    """A 10 m x 2 m corridor (0.25 m cells) closed at both ends."""
    states = -np.ones((8, 40), np.int8)
    states[[0, -1], :] = 1
    states[:, [0, -1]] = 1
    return sorvat.Map.from_array(states, 0.25)


def crash_env(mode, n=3):
    env = NavigationVectorEnv(n, maps=corridor(), autoreset_mode=mode, clearance=0.3, min_goal_distance=1.0)
    env.reset(seed=4)
    # robot 0 faces the east wall 0.3 m away; the others stand still mid-corridor
    states = np.tile(F([5.0, 0.9, 0.0]), (n, 1))
    states[0] = (9.35, 0.9, 0.0)
    env.pool.set_state(states)
    return env


GO = F([[2.0, 0.0], [0.0, 0.0], [0.0, 0.0]])


def test_single_env_passes_the_checker():
    from gymnasium.utils.env_checker import check_env

    env = gymnasium.make("sorvat/Navigation-v0")
    with pytest.warns(UserWarning):  # the checker's advice on unbounded and unnormalised boxes
        check_env(env.unwrapped)
    obs, _ = env.reset(seed=3)
    assert obs.dtype == np.float32 and obs.shape == env.observation_space.shape


def test_make_vec_builds_one_pool():
    env = gymnasium.make_vec("sorvat/Navigation-v0", num_envs=16, vectorization_mode="vector_entry_point",
                             beams=32)
    assert isinstance(env.unwrapped, NavigationVectorEnv) and env.num_envs == 16
    assert env.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    obs, _ = env.reset(seed=0)
    assert obs.shape == (16, 32 + 5) and obs.dtype == np.float32
    model = sorvat.dynamics.DiffDrive()
    np.testing.assert_array_equal(env.single_action_space.low, [model.vmin, model.wmin])
    np.testing.assert_array_equal(env.single_action_space.high, [model.vmax, model.wmax])


def test_next_step_autoreset():
    env = crash_env(AutoresetMode.NEXT_STEP)
    obs, reward, terminated, truncated, info = env.step(GO)
    assert terminated.tolist() == [True, False, False] and info["collided"][0]
    assert reward[0] < -5  # the collision penalty
    crashed_x = env.states[0, 0]
    obs, reward, terminated, truncated, info = env.step(GO)  # env 0 restarts, its action is ignored
    assert reward[0] == 0 and not terminated[0] and not truncated[0] and not info["collided"][0]
    assert env.states[0, 0] != crashed_x and env._steps[0] == 0
    np.testing.assert_array_equal(obs[0, -2:], 0)  # a fresh episode has not moved yet
    obs, reward, terminated, *_ = env.step(GO)
    assert env._steps[0] == 1


def test_same_step_autoreset():
    env = crash_env(AutoresetMode.SAME_STEP)
    obs, reward, terminated, truncated, info = env.step(GO)
    assert terminated.tolist() == [True, False, False]
    assert info["_final_obs"].tolist() == [True, False, False]
    final = info["final_obs"][0]
    assert final.shape == obs[0].shape and final[-2] == 2.0  # its last view, moving at full speed
    assert info["final_info"]["collided"][0] and info["final_info"]["_collided"].tolist() == [True, False, False]
    assert info["final_obs"][1] is None
    assert obs[0, -2] == 0 and env._steps[0] == 0  # already the next episode
    _, reward, terminated, *_ = env.step(GO)
    assert not terminated[1:].any()


@pytest.mark.parametrize("mode", list(AutoresetMode))
def test_navigation_steps_as_a_float64_reference_says(mode):
    """Every robot's reward, episode end and observation columns after the
    scan, step by step, against float64 numpy from the states the pool
    reached (actions beyond the box are clamped); robots that restart begin
    a fresh episode on a free cell with a goal far enough away."""
    env = NavigationVectorEnv(32, max_steps=25, autoreset_mode=mode)
    env.reset(seed=7)
    free = {tuple(p) for p in env._candidates[0].tolist()}
    low, high = env.single_action_space.low, env.single_action_space.high
    reach = env.single_observation_space.high[env.beams]
    rng = np.random.default_rng(7)
    checked = restarted = 0
    for _ in range(80):
        goal, prev = env.goal.astype(np.float64), env._prev_distance.astype(np.float64)
        steps, pending = env._steps.copy(), env._needs_reset.copy()
        actions = rng.uniform(low - 1, high + 1, (32, 2)).astype(F)
        obs, reward, terminated, truncated, info = env.step(actions)
        done = terminated | truncated
        fresh = {AutoresetMode.NEXT_STEP: pending, AutoresetMode.SAME_STEP: done}.get(mode, np.zeros(32, bool))
        stepped = ~fresh
        x, y, theta = env.states[stepped].astype(np.float64).T
        d = np.hypot(goal[stepped, 0] - x, goal[stepped, 1] - y)
        hits = env.hits[stepped]
        reached = (d < 0.3) & ~hits
        np.testing.assert_array_equal(info["reached"][stepped], reached)
        np.testing.assert_array_equal(info["collided"][stepped], hits)
        np.testing.assert_allclose(reward[stepped], (prev[stepped] - d) + 10 * reached - 10 * hits, atol=1e-5)
        np.testing.assert_array_equal(terminated[stepped], reached | hits)
        np.testing.assert_array_equal(truncated[stepped], (steps[stepped] + 1 >= 25) & ~(reached | hits))
        bearing = np.arctan2(goal[stepped, 1] - y, goal[stepped, 0] - x) - theta
        want = np.column_stack([np.minimum(d, reach), np.cos(bearing), np.sin(bearing),
                                np.clip(actions[stepped], low, high)])
        if mode != AutoresetMode.SAME_STEP:  # (there the observations of ended robots are their next episode's)
            np.testing.assert_allclose(obs[stepped, env.beams:], want, atol=2e-6)
        checked += int(stepped.sum())
        if mode == AutoresetMode.DISABLED and done.any():
            env.reset(options={"reset_mask": done})
            fresh = done
        if mode == AutoresetMode.NEXT_STEP:
            assert not (reward[fresh] != 0).any() and not (terminated | truncated)[fresh].any()
        for i in np.flatnonzero(fresh):  # a new episode
            restarted += 1
            start = tuple(env.states[i, :2].tolist())
            assert start in free and tuple(env.goal[i].tolist()) in free and env._steps[i] == 0
            assert np.hypot(*(env.goal[i] - env.states[i, :2])) >= env.min_goal_distance
    assert checked > 1500 and restarted > 40


def test_navigation_starts_are_uniform_over_the_free_cells():
    """One restart of many robots: each free cell is a start about equally
    often (a chi-square statistic within six standard deviations of its
    mean), headings spread over (-pi, pi); a seed gives the same draws, a
    copy the draws the original makes next."""
    import copy

    env = NavigationVectorEnv(20000, maps=corridor(), clearance=0.3, min_goal_distance=1.0, beams=1)
    env.reset(seed=3)
    cells = env._candidates[0]
    index = {tuple(p): k for k, p in enumerate(cells.tolist())}
    counts = np.bincount([index[tuple(p)] for p in env.states[:, :2].tolist()], minlength=len(cells))
    expected = 20000 / len(cells)
    chi2 = ((counts - expected) ** 2 / expected).sum()
    dof = len(cells) - 1
    assert len(cells) > 20 and chi2 < dof + 6 * np.sqrt(2 * dof)
    heading = env.states[:, 2]
    assert heading.min() >= -np.pi and heading.max() <= np.pi and abs(heading.mean()) < 0.05
    assert np.histogram(heading, bins=8, range=(-np.pi, np.pi))[0].min() > 2200
    first = env.states.copy()
    twin = copy.deepcopy(env)
    env.reset(seed=3)
    np.testing.assert_array_equal(env.states, first)
    env.reset()
    twin.reset()
    np.testing.assert_array_equal(env.states, twin.states)
    assert not np.array_equal(env.states, first)


def test_same_step_final_info_has_gymnasiums_layout():
    """final_info as Gymnasium 1.x's own vector environments give it: a dict of
    batched arrays with "_" masks (so info["final_info"]["collided"] works),
    the keys SyncVectorEnv gives over single environments of the same task."""
    env = crash_env(AutoresetMode.SAME_STEP)
    *_, info = env.step(GO)
    ours = info["final_info"]
    sync = gymnasium.vector.SyncVectorEnv([lambda: gymnasium.make("sorvat/Navigation-v0")] * 2,
                                          autoreset_mode=AutoresetMode.SAME_STEP)
    sync.reset(seed=1)
    theirs = {}
    for _ in range(2000):  # random actions end an episode soon
        *_, sync_info = sync.step(sync.action_space.sample())
        if "final_info" in sync_info:
            theirs = sync_info["final_info"]
            break
    assert set(ours) == set(theirs) and "_collided" in ours
    for key, value in ours.items():
        assert isinstance(value, np.ndarray) and value.shape == (3,), key
    assert ours["_collided"].tolist() == [True, False, False]


@pytest.mark.parametrize("make", [
    lambda: NavigationVectorEnv(3),
    lambda: sorvat.envs.RacingVectorEnv(2),
    lambda: sorvat.envs.RacingVectorEnv(4, cars_per_race=2),
    lambda: gymnasium.make_vec("sorvat/Racing-v0", 2, vectorization_mode="vector_entry_point", opponents=1),
], ids=["navigation", "racing", "racing groups", "racing opponents"])
def test_every_info_entry_reaches_the_per_environment_dicts(make):
    """What the SB3 adapter hands SB3: one dict per environment with every
    entry, whatever its shape (a pose is a row of three)."""
    from sorvat.envs.base import per_env_infos

    env = make()
    env.reset(seed=0)
    *_, info = env.step(env.action_space.sample())
    infos = per_env_infos(info, env.num_envs)
    keys = {k for k in info if not k.startswith("_")}
    assert len(infos) == env.num_envs and all(set(d) == keys for d in infos)
    for i, d in enumerate(infos):
        for key, value in d.items():
            np.testing.assert_array_equal(value, np.asarray(info[key])[i])
            assert not isinstance(value, np.ndarray) or not np.shares_memory(value, info[key])


def test_disabled_autoreset_and_masked_reset():
    env = crash_env(AutoresetMode.DISABLED)
    env.step(GO)
    before = env.states.copy()
    _, _, terminated, _, _ = env.step(F([[0, 0], [0, 0], [0, 0]]))
    assert terminated[0]  # no reset happens by itself: still in the wall
    obs, info = env.reset(options={"reset_mask": np.array([True, False, False])})
    np.testing.assert_array_equal(env.states[1:], before[1:])  # the others are untouched
    assert not np.array_equal(env.states[0], before[0]) and env._steps.tolist() == [0, 2, 2]
    with pytest.raises(ValueError, match="reset_mask must be a bool array of shape"):
        env.reset(options={"reset_mask": [1, 0, 0]})


@pytest.mark.parametrize("make", [NavigationVectorEnv, sorvat.envs.RacingVectorEnv], ids=["navigation", "racing"])
def test_seeded_resets_repeat_and_noise_is_seeded(make):
    def run(seed, threads=None):
        before = sorvat.get_num_threads()
        if threads:
            sorvat.set_num_threads(threads)
        try:
            env = make(4, range_noise=0.05, beam_dropout=0.1, max_steps=20)
            out = [env.reset(seed=seed)[0]]
            rng = np.random.default_rng(0)
            low, high = env.single_action_space.low, env.single_action_space.high
            for _ in range(30):
                out.append(env.step(rng.uniform(low, high, (4, 2)).astype(F))[0])
        finally:
            sorvat.set_num_threads(before)
        return np.stack(out)

    a, b, c = run(5, threads=1), run(5, threads=2), run(6)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)


def test_maps_are_drawn_per_episode(write_image):
    small = corridor()
    other = sorvat.Map.from_array(np.where(np.pad(np.zeros((6, 6)), 1, constant_values=1) > 0, 1, -1)
                                  .astype(np.int8), 0.25)
    c = sorvat.MapCollection()
    c.add_map(small)
    c.add_map(other)
    env = NavigationVectorEnv(64, maps=c, clearance=0.25, min_goal_distance=0.5)
    env.reset(seed=1)
    assert set(env.map_index.tolist()) == {0, 1}
    widths = [env.pool.get_map_single(i).width() for i in range(64)]
    assert widths == [40 if k == 0 else 8 for k in env.map_index]


@pytest.mark.parametrize("mode", list(AutoresetMode))
@pytest.mark.parametrize("make", [lambda mode: NavigationVectorEnv(8, maps=corridor(), autoreset_mode=mode,
                                                                   clearance=0.3, min_goal_distance=1.0),
                                  lambda mode: sorvat.envs.RacingVectorEnv(8, autoreset_mode=mode)])
def test_returned_arrays_are_never_written_again(make, mode):
    """Observations, rewards, flags and every info entry stay as they were
    returned while the environment goes on stepping."""
    import copy

    env = make(mode)
    kept = [env.reset(seed=3)]
    env.action_space.seed(3)
    for _ in range(12):
        out = env.step(env.action_space.sample())
        kept.append(out)
        if mode == AutoresetMode.DISABLED and np.any(out[2] | out[3]):
            env.reset(options={"reset_mask": out[2] | out[3]})
    snapshots = copy.deepcopy(kept)
    for _ in range(5):
        env.step(env.action_space.sample())

    def same(a, b):
        if isinstance(a, dict):
            return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
        if isinstance(a, (tuple, list)):
            return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        if isinstance(a, np.ndarray) and a.dtype == object:
            return all(same(x, y) for x, y in zip(a, b))
        if a is None or b is None:
            return a is b
        return np.array_equal(a, b, equal_nan=np.asarray(a).dtype.kind == "f")

    assert same(kept, snapshots)


@pytest.mark.parametrize("mode", list(AutoresetMode))
def test_navigation_steps_the_same_on_its_short_and_general_ways(mode):
    """A step with float32 actions of the right shape takes a short way; one
    with other actions (a list here) the general one: the same results,
    final observations and infos included. Info masks are one read-only
    array (all true at every step)."""
    envs = [NavigationVectorEnv(6, maps=corridor(), autoreset_mode=mode, clearance=0.3, min_goal_distance=1.0,
                                max_steps=7) for _ in range(2)]
    outs = [env.reset(seed=5) for env in envs]
    rng = np.random.default_rng(5)
    ended = 0
    for _ in range(30):
        a = rng.uniform(envs[0].action_space.low, envs[0].action_space.high).astype(F)
        short, general = envs[0].step(a), envs[1].step(a.tolist())
        for x, y in zip(short[:4], general[:4]):
            np.testing.assert_array_equal(x, y)
        assert short[4].keys() == general[4].keys()
        for key in ("reached", "collided", "runaway"):
            np.testing.assert_array_equal(short[4][key], general[4][key])
            mask = short[4]["_" + key]
            assert mask.all() and not mask.flags.writeable
        if "final_obs" in short[4]:
            ended += 1
            for x, y in zip(short[4]["final_obs"], general[4]["final_obs"]):
                np.testing.assert_array_equal(x, y)
            for key, value in short[4]["final_info"].items():
                np.testing.assert_array_equal(value, general[4]["final_info"][key])
        if mode == AutoresetMode.DISABLED and np.any(short[2] | short[3]):
            for env in envs:
                env.reset(options={"reset_mask": short[2] | short[3]})
    assert mode != AutoresetMode.SAME_STEP or ended > 0
    with pytest.raises(ValueError, match="actions"):
        envs[0].step(np.full((6, 2), np.nan, F))


def test_autoreset_mode_set_after_construction_takes_effect():
    """The SB3 adapter switches a vector environment to SAME_STEP after
    construction: the next episodes end with final observations."""
    env = NavigationVectorEnv(3, maps=corridor(), clearance=0.3, min_goal_distance=1.0, max_steps=2)
    env.autoreset_mode = AutoresetMode.SAME_STEP
    env.reset(seed=0)
    still = np.zeros((3, 2), F)
    assert "final_obs" not in env.step(still)[4]
    _, _, terminated, truncated, info = env.step(still)
    assert (terminated | truncated).all() and info["_final_obs"].all()
    assert (env._steps == 0).all()  # restarted within the step


def test_bad_input():
    env = NavigationVectorEnv(2)
    with pytest.raises(RuntimeError, match="call reset"):
        env.step(np.zeros((2, 2), F))
    env.reset(seed=0)
    for bad in (np.zeros((2, 3)), np.zeros(2), [[0, 0]], "go"):
        with pytest.raises(ValueError):
            env.step(bad)
    with pytest.raises(ValueError, match="finite"):
        env.step(F([[math.nan, 0], [0, 0]]))
    with pytest.raises(ValueError, match="unknown reset options"):
        env.reset(options={"goal": 1})
    with pytest.raises(ValueError, match="num_envs"):
        NavigationVectorEnv(0)
    with pytest.raises(ValueError, match="autoreset_mode"):
        NavigationVectorEnv(1, autoreset_mode="sometimes")
    with pytest.raises(TypeError, match="unexpected keyword argument 'goals'"):
        gymnasium.make("sorvat/Navigation-v0", goals=3)
    # actions outside the box are clamped by the model, not refused
    obs, *_ = env.step(F([[50, -50], [50, -50]]))
    np.testing.assert_array_equal(obs[:, -2:], [[2, -2], [2, -2]])
    for bad in (np.ones((2, 2), bool), np.ones((2, 2), complex)):  # not silently converted
        with pytest.raises(ValueError, match="actions must be real numbers"):
            env.step(bad)
    single = gymnasium.make("sorvat/Navigation-v0")
    single.reset(seed=0)
    with pytest.raises(ValueError, match="action must be real numbers"):
        single.step(np.array([True, False]))
    env.close()
    with pytest.raises(RuntimeError, match="closed"):
        env.step(F([[0, 0], [0, 0]]))
    with pytest.raises(RuntimeError, match="closed"):
        env.reset()


@pytest.mark.parametrize("make, option, value", [
    (NavigationVectorEnv, "goal_reward", math.nan),
    (NavigationVectorEnv, "robot_radius", -1.0),
    (NavigationVectorEnv, "goal_radius", 0.0),
    (NavigationVectorEnv, "min_goal_distance", math.inf),
    (NavigationVectorEnv, "clearance", math.nan),
    (NavigationVectorEnv, "range_noise", math.inf),
    (sorvat.envs.RacingVectorEnv, "collision_penalty", math.nan),
    (sorvat.envs.RacingVectorEnv, "max_yaw_rate", -2.0),
])
def test_meaningless_options_are_refused(make, option, value):
    with pytest.raises(ValueError, match=option):
        make(2, **{option: value})


@pytest.mark.parametrize("make", [NavigationVectorEnv, sorvat.envs.RacingVectorEnv])
@pytest.mark.parametrize("dt", [0, -0.01, "0.01", True, math.nan, math.inf])
def test_a_dt_that_is_not_a_positive_number_is_named(make, dt):
    with pytest.raises(ValueError, match=re.escape(f"dt must be a finite number above 0, got {dt!r}")):
        make(2, dt=dt)


@pytest.mark.parametrize("make", [NavigationVectorEnv, sorvat.envs.RacingVectorEnv])
def test_a_fan_wider_than_a_turn_or_of_no_width_is_refused(make):
    for fov, beams in [(7.0, 8), (0.0, 8), (-0.1, 1)]:
        with pytest.raises(ValueError, match=re.escape(f"fov must be a number from 0 to 2π (above 0 for more than "
                                                       f"one beam), got {fov!r}")):
            make(2, fov=fov, beams=beams)
    make(2, fov=0.0, beams=1)  # one beam straight ahead
    make(2, fov=float(np.float32(2 * np.pi)), beams=8)  # a whole turn, as a 32-bit float


def test_a_map_picture_is_read_through_the_yaml_file_beside_it(tmp_path, write_image):
    """A picture with a YAML file of the same name is read with that file's
    resolution and origin (F1TENTH's maps come so); without one, a centre
    line off the map built at the assumed scale says what was assumed."""
    pixels = np.full((40, 60), 254, np.uint8)
    pixels[[0, -1], :] = pixels[:, [0, -1]] = 0
    write_image(pixels, "ring.png")
    (tmp_path / "ring.yaml").write_text("image: ring.png\nresolution: 0.5\norigin: [-10.0, -5.0, 0.0]\n"
                                        "negate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n")
    line = np.float32([[0.0, 0.0], [10.0, 0.0], [10.0, 8.0], [0.0, 8.0]])
    env = sorvat.envs.RacingVectorEnv(1, maps=str(tmp_path / "ring.png"), centre_line=line)
    assert env.maps[0].scale() == 0.5 and env.maps[0].origin() == (-9.75, -4.75)
    (tmp_path / "ring.yaml").unlink()
    with pytest.raises(ValueError, match=r"point 1 at \(10, 0\) is outside .* read at 0.05 m per cell .* no YAML"):
        sorvat.envs.RacingVectorEnv(1, maps=str(tmp_path / "ring.png"), centre_line=line)


def test_gymnasium_vector_wrappers_work():
    from gymnasium.wrappers.vector import NormalizeObservation, RecordEpisodeStatistics

    env = NormalizeObservation(RecordEpisodeStatistics(NavigationVectorEnv(8, max_steps=10)))
    env.reset(seed=0)
    episodes = 0
    for _ in range(25):
        _, _, terminated, truncated, info = env.step(env.action_space.sample())
        episodes += int(info.get("_episode", np.zeros(8, bool)).sum())
    assert episodes >= 8


def test_rendering_puts_footprints_and_beam_ends_where_the_geometry_says():
    states = -np.ones((10, 10), np.int8)
    states[:, 8] = 1  # a wall at x = 8 m
    m = sorvat.Map.from_array(states, 1.0)
    img = render_scene(m, F([[3.0, 5.0, 0.0]]), footprint=("circle", 1.0), scans=F([[4.5]]), fov=0.0, rmax=9.0,
                       cell_px=10)
    assert img.shape == (100, 100, 3)
    c, r = world_to_pixel(m, 3.0, 5.0, 10)
    assert (c, r) == (35.0, 45.0)
    blue = (40, 90, 220)  # the robot's disc, 1 m = 10 px in radius (row 45 holds its heading line)
    assert tuple(img[48, 35]) == blue and tuple(img[48, 35 + 8]) == blue and tuple(img[48, 35 - 8]) == blue
    assert tuple(img[48, 35 + 12]) != blue and tuple(img[45 - 12, 35]) != blue
    end_c, end_r = world_to_pixel(m, 7.5, 5.0, 10)
    assert tuple(img[int(end_r), int(end_c)]) == (220, 30, 30)  # the beam's end
    assert tuple(img[45, 85]) == (20, 20, 20)  # the wall

    env = NavigationVectorEnv(2, render_mode="rgb_array")
    env.reset(seed=0)
    frame = env.render()
    assert frame.shape == (600, 800, 3) and frame.dtype == np.uint8


WITHOUT_PILLOW = """
import sys
sys.modules["PIL"] = None  # as on a node with the wheel and Gymnasium alone
import numpy as np, gymnasium, sorvat.envs
env = gymnasium.make("sorvat/Navigation-v0")
env.reset(seed=0)
env.step(env.action_space.sample())
drawn = gymnasium.make("sorvat/Navigation-v0", render_mode="rgb_array")
drawn.reset(seed=0)
try:
    drawn.render()
except ImportError as e:
    print(e)
"""


def test_environments_run_without_pillow_until_a_picture_is_drawn():
    done = subprocess.run([sys.executable, "-c", WITHOUT_PILLOW], capture_output=True, text=True, timeout=120,
                          cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("drawing pictures needs Pillow: pip install pillow")


HUMAN_WINDOW = """
import numpy as np, gymnasium, pygame, sorvat.envs
from sorvat.envs.parallel import RacingParallelEnv
for name, make in [("vector", lambda: sorvat.envs.NavigationVectorEnv(2, render_mode="human", max_steps=40)),
                   ("single", lambda: gymnasium.make("sorvat/Racing-v0", render_mode="human")),
                   ("race", lambda: RacingParallelEnv(2, render_mode="human"))]:
    env = make()
    env.reset(seed=0)
    surface = pygame.display.get_surface()
    first = pygame.surfarray.array3d(surface).copy()
    for _ in range(12):  # forward, turning: the vehicles move
        if name == "race":
            env.step({agent: np.float32([0.5, 2.0]) for agent in env.agents})
        elif name == "single":
            env.step(np.float32([0.5, 2.0]))
        else:
            env.step(np.tile(np.float32([0.5, 0.5]), (2, 1)))
    last = pygame.surfarray.array3d(pygame.display.get_surface())
    print(name, pygame.display.get_driver(), surface.get_size(), env.render() is None,
          int((first != last).any(axis=2).sum()))
    env.close()
    print(name, "closed", pygame.display.get_init())
"""


def test_human_render_mode_shows_the_vehicles_moving_in_a_window():
    """Under Xvfb, render_mode="human" opens an X window (vector, single and
    PettingZoo environments), its picture changes as the vehicles move, and
    close() closes it."""
    import shutil

    pytest.importorskip("pygame")
    if shutil.which("Xvfb") is None:
        pytest.skip("no Xvfb (Debian: xvfb) to give the window a display")
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        display = server.stdout.readline().strip()
        assert display.isdigit(), "Xvfb did not start"
        env = dict(os.environ, DISPLAY=f":{display}", SDL_VIDEODRIVER="x11")
        done = subprocess.run([sys.executable, "-c", HUMAN_WINDOW], env=env, capture_output=True, text=True,
                              timeout=300, cwd="/")
        assert done.returncode == 0, done.stderr[-3000:]
        lines = [line.split(" ", 1) for line in done.stdout.splitlines()]
        assert [name for name, _ in lines] == ["vector", "vector", "single", "single", "race", "race"]
        for (name, shown), (_, closed) in zip(lines[::2], lines[1::2]):
            driver, rest = shown.split(" ", 1)
            assert driver == "x11" and rest.split(") ")[1].startswith("True"), (name, shown)
            assert int(shown.split()[-1]) > 20, (name, shown)  # pixels that changed
            assert closed == "closed False", (name, closed)
    finally:
        server.kill()
        server.wait()


def test_video_without_ffmpeg_says_what_to_install(tmp_path, monkeypatch):
    from sorvat.render import save_video

    pytest.importorskip("imageio")
    frames = [np.zeros((4, 4, 3), np.uint8)] * 2
    monkeypatch.setitem(sys.modules, "imageio_ffmpeg", None)  # as if it were not installed
    with pytest.raises(ImportError, match="pip install imageio-ffmpeg"):
        save_video(frames, tmp_path / "run.mp4")
    assert not (tmp_path / "run.mp4").exists()
    save_video(frames, tmp_path / "run.gif")  # Pillow's format needs no ffmpeg
    assert (tmp_path / "run.gif").read_bytes()[:3] == b"GIF"


def test_racing_centre_line_and_progress():
    from gymnasium.utils.env_checker import check_env

    from sorvat.envs import RacingVectorEnv

    with pytest.warns(UserWarning):
        check_env(gymnasium.make("sorvat/Racing-v0").unwrapped)
    env = RacingVectorEnv(2, max_steps=50)
    env.reset(seed=0)
    line = env.centre_line
    m = env.maps[0]
    occ = m.occupancy_array()
    ij = np.round((line - m.origin()) / m.scale()).astype(int)
    dist = m.dist_array()[ij[:, 1], ij[:, 0]]
    assert (occ[ij[:, 1], ij[:, 0]] < 0).all() and dist.min() > 0.9  # mid-track: walls ~1.25 m each side
    angles = np.unwrap(np.arctan2(*(line - line.mean(axis=0)).T[::-1]))
    assert angles[-1] - angles[0] > 6.0  # one full turn, counter-clockwise
    # a car carried 1 m along the line (and its state kept still) earns about 1 m of progress
    states = np.zeros((2, 7), F)
    states[:, :2] = line[10]
    states[:, 2] = np.arctan2(*(line[11] - line[10])[::-1])
    env.pool.set_state(states)
    env._last[:] = env.track.progress(states[:, :2])
    step = (line[11] - line[10]) / np.hypot(*(line[11] - line[10]))
    states[0, :2] += step
    states[1, :2] -= step
    env.pool.set_state(states)
    _, reward, terminated, *_ = env.step(np.zeros((2, 2), F))
    assert reward[0] == pytest.approx(1.0, abs=0.05) and reward[1] == pytest.approx(-1.0, abs=0.05)
    with pytest.raises(ValueError, match="not star-shaped"):
        RacingVectorEnv(1, maps=sorvat.worlds.world_map("floor_plan"))


def test_training_example_runs(tmp_path):
    pytest.importorskip("cma")
    pytest.importorskip("matplotlib")
    import importlib.util
    from pathlib import Path

    spec = importlib.util.spec_from_file_location(
        "train_navigation", Path(__file__).resolve().parent.parent / "examples" / "train_navigation.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    policy, curve = example.train(generations=2, population=4, episodes=2, max_steps=30, log=lambda _: None)
    assert policy.shape == (2 * (example.FEATURES + 1),) and len(curve) == 2
    example.plot(curve, tmp_path / "curve.png")
    assert (tmp_path / "curve.png").stat().st_size > 0


@pytest.mark.parametrize("noise, dropout", [(0.0, 0.0), (0.05, 0.1)])
@pytest.mark.parametrize("task", ["navigation", "racing"])
def test_observations_stay_inside_their_space(task, noise, dropout):
    """Long random rollouts: every observation lies inside the declared space,
    whose bounds are all finite."""
    make = NavigationVectorEnv if task == "navigation" else sorvat.envs.RacingVectorEnv
    env = make(64, range_noise=noise, beam_dropout=dropout)
    space = env.single_observation_space
    assert np.isfinite(space.low).all() and np.isfinite(space.high).all()
    obs, _ = env.reset(seed=1)
    env.action_space.seed(1)
    for _ in range(300):
        assert env.observation_space.contains(obs)
        obs, *_ = env.step(env.action_space.sample())


def test_a_car_whose_state_runs_away_ends_its_episode():
    env = sorvat.envs.RacingVectorEnv(4, autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=0)
    states = np.zeros((4, 7), np.float32)
    env.pool.get_state(states)
    states[1, 5] = 10 * env.max_yaw_rate   # spinning beyond any real car
    states[2, 6] = np.nan                  # a diverged slip angle
    env.pool.set_state(states)
    obs, reward, terminated, truncated, info = env.step(np.zeros((4, 2), np.float32))
    assert info["runaway"].tolist() == [False, True, True, False]
    assert terminated[1] and terminated[2] and reward[1] == reward[2] == -env.collision_penalty
    assert env.observation_space.contains(obs)


def _runaways(vehicle, dt, substeps=None, n=256, seconds=4.0, integrator=None):
    """Cars held near target speeds spread from standstill to v_max, with
    random steering rates: how many run away (crashed cars start again)."""
    env = sorvat.envs.RacingVectorEnv(n, vehicle=vehicle, dt=dt, substeps=substeps, max_steps=10**6,
                                      integrator=integrator, autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=2)
    rng = np.random.default_rng(2)
    low, high = env.single_action_space.low, env.single_action_space.high
    target = np.linspace(0, env._model.v_max, n)
    ran, reached = np.zeros(n, bool), np.zeros(n, bool)
    for _ in range(int(round(seconds / dt))):
        reached |= np.abs(env.states[:, 3] - target) < 0.05
        acc = np.clip(4 * (target - env.states[:, 3]), low[1], high[1])
        actions = np.column_stack([rng.uniform(low[0], high[0], n), acc]).astype(np.float32)
        _, _, terminated, _, info = env.step(actions)
        ran |= info["runaway"]
        if terminated.any():  # crashed into a wall (or ran away): start again
            env.reset(options={"reset_mask": terminated})
    return env, int(ran.sum()), reached.mean()


@pytest.mark.parametrize("vehicle,dt,integrator,substeps", [("default", 0.02, "euler", 3), ("f1tenth", 0.01, "rk4", 1),
                                                            ("f1tenth", 0.02, "rk4", 2)])
def test_racing_cars_are_stable_over_their_speed_range_with_default_substeps(vehicle, dt, integrator, substeps):
    """The default sub-steps keep each Euler step within the tyres' fastest
    time constant and each Runge-Kutta step (the f1tenth preset's) within
    two (rate 117.5 1/s for the default car, 135.3 for the f1tenth car,
    both at 1 m/s: worked out by hand from the linearised yaw and slip
    equations); no car runs away. One Euler step of 0.02 s is past the
    bound and runs cars away."""
    # the tyre rate by hand: the 2 x 2 yaw/slip equations at 1 m/s and full acceleration
    m = sorvat.cars.preset_vehicle(vehicle)
    l, g, acc = m.a + m.b, 9.81, m.acc_max
    ff, fr = g * m.b - m.h * acc, g * m.a + m.h * acc
    a11 = -m.mu * m.m / (l * m.I_z) * (m.a ** 2 * m.C_Sf * ff + m.b ** 2 * m.C_Sr * fr)
    a12 = m.mu * m.m / (l * m.I_z) * (m.b * m.C_Sr * fr - m.a * m.C_Sf * ff)
    a21 = m.mu / l * (m.b * m.C_Sr * fr - m.a * m.C_Sf * ff) - 1
    a22 = -m.mu / l * (m.C_Sr * fr + m.C_Sf * ff)
    trace, det = a11 + a22, a11 * a22 - a12 * a21
    fastest = (-trace + math.sqrt(trace ** 2 - 4 * det)) / 2  # real eigenvalues here
    assert sorvat.cars.tyre_rate(m) == pytest.approx(fastest, rel=1e-6)
    assert fastest == pytest.approx({"default": 117.53, "f1tenth": 135.28}[vehicle], abs=0.01)
    env, ran, reached = _runaways(vehicle, dt)
    assert (env.integrator, env.substeps, ran) == (integrator, substeps, 0)
    # the speeds were really driven (on the shipped track the f1tenth car crashes before reaching most
    # of its 20 m/s: a third of the cars get to theirs)
    assert reached > (0.9 if vehicle == "default" else 0.25)
    if dt == 0.02:
        assert _runaways(vehicle, dt, substeps=1, seconds=2.0, integrator="euler")[1] > 0


@pytest.mark.parametrize("integrator", ["euler", "rk4"])
def test_substeps_are_steps_of_dt_over_substeps(integrator):
    env = NavigationVectorEnv(3, maps=corridor(), clearance=0.3, min_goal_distance=1.0, substeps=3, dt=0.3,
                              integrator=integrator)
    env.reset(seed=5)
    start = np.zeros((3, 3), np.float32)
    env.pool.get_state(start)
    actions = np.float32([[0.5, 1.0], [1.0, -1.5], [0.2, 0.0]])
    env.step(actions)
    pool = sorvat.DiffDriveCircleBatchSim(3)
    pool.set_state(start)
    for _ in range(3):
        pool.step(actions, np.float32(0.3) / 3, integrator=integrator)
    want = np.zeros((3, 3), np.float32)
    pool.get_state(want)
    np.testing.assert_array_equal(env.states, want)
    with pytest.raises(ValueError, match="substeps must be a whole number of at least 1"):
        NavigationVectorEnv(2, substeps=0)
    for make in (NavigationVectorEnv, sorvat.envs.RacingVectorEnv):
        with pytest.raises(ValueError, match="integrator must be 'euler' or 'rk4', got 'RK45'"):
            make(2, integrator="RK45")


def test_the_f1tenth_gyms_example_laps_as_in_the_gym():
    """examples/waypoint_follow.py: the gym's car, controller, map, raceline
    and planner, with the f1tenth preset's integrator and sub-steps, finishes
    both laps within 0.05 s of the gym's 16.88 s and 33.29 s."""
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parent.parent / "examples" / "waypoint_follow.py"
    spec = importlib.util.spec_from_file_location("waypoint_follow", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    laps, crash = example.run(beams=8)
    assert crash is None and len(laps) == 2
    np.testing.assert_allclose(laps, [16.88, 33.29], atol=0.05)
    # preset="f1tenth": the gym's set-up and conventions, explicit arguments taking precedence
    env = gymnasium.make("sorvat/Racing-v0", preset="f1tenth", beams=30)
    inner = env.unwrapped
    assert (inner.vec.dt, inner.vec.beams, float(inner.vec.rmax), inner.vec.integrator) == (F(0.01), 30, 30.0, "rk4")
    assert (inner.vec.action_form, inner.vec.observation_form, inner.vec.finish_laps) == ("f1tenth", "f1tenth", 2)
    obs, _ = env.reset(seed=0, options={"poses": inner.vec.pose_at([0.0])})  # (1, 3), as the gym takes them
    assert obs["poses_x"].shape == (1,) and obs["scans"].shape == (1, 30) and obs["poses_x"].dtype == np.float64
    assert env.observation_space.contains(obs) and env.action_space.shape == (1, 2)
    obs, reward, terminated, truncated, info = env.step(np.array([[0.0, 1.0]]))
    assert env.observation_space.contains(obs) and isinstance(reward, float)
    with pytest.raises(ValueError, match="preset must be None or one of"):
        sorvat.envs.RacingVectorEnv(1, preset="f1tenth-gym")


@pytest.mark.parametrize("task, options", [("navigation", {}), ("racing", {}),
                                           ("navigation", dict(range_noise=0.05, beam_dropout=0.1))])
def test_single_environment_is_the_vector_environment_of_one(task, options):
    """The single environment's own step (Python scalars) against the vector
    environment of one, from the same seed over many episodes: the same flags
    and info, observations and rewards equal to float32 rounding; what it
    returned stays as it was."""
    single_class, vector_class = {"navigation": (sorvat.envs.NavigationEnv, NavigationVectorEnv),
                                  "racing": (sorvat.envs.RacingEnv, sorvat.envs.RacingVectorEnv)}[task]
    single = single_class(max_steps=300, **options)
    vector = vector_class(1, autoreset_mode=AutoresetMode.DISABLED, max_steps=300, **options)
    obs, _ = single.reset(seed=7)
    np.testing.assert_array_equal(obs, vector.reset(seed=7)[0][0])
    rng = np.random.default_rng(0)
    kept, episodes = [], 0
    for t in range(1500):
        action = rng.uniform(single.action_space.low * 1.2, single.action_space.high * 1.2).astype(F)
        if t % 3 == 0:
            action = action.astype(np.float64)  # other dtypes take the converting path
        obs, reward, terminated, truncated, info = single.step(action)
        v_obs, v_reward, v_terminated, v_truncated, v_info = vector.step(action[None])
        assert isinstance(reward, float) and type(terminated) is bool and type(truncated) is bool
        assert (terminated, truncated) == (v_terminated[0], v_truncated[0])
        assert info.keys() == {k for k in v_info if not k.startswith("_")}
        for key, value in info.items():
            np.testing.assert_allclose(value, v_info[key][0], rtol=1e-6, atol=1e-6, err_msg=key)
        np.testing.assert_allclose(obs, v_obs[0], rtol=1e-6, atol=1e-5)
        np.testing.assert_allclose(reward, v_reward[0], rtol=1e-5, atol=1e-5)
        assert single.observation_space.contains(obs)
        if t % 100 == 0:
            kept.append((obs, obs.copy()))
        if terminated or truncated:
            episodes += 1
            obs, _ = single.reset()
            np.testing.assert_array_equal(obs, vector.reset()[0][0])
    assert episodes >= 2
    assert all(np.array_equal(a, b) for a, b in kept)
    single.close()
    with pytest.raises(RuntimeError, match="closed"):
        single.step(action)


# ---- racing: centre lines, laps, poses ---------------------------------------

def _same_observation(got, want):
    """Bit for bit (zeros of the same sign too), for flat rows and Dicts."""
    if isinstance(want, dict):
        assert got.keys() == want.keys()
        for key in want:
            assert np.asarray(got[key]).tobytes() == np.asarray(want[key]).tobytes(), key
    else:
        assert got.tobytes() == want.tobytes()


TASK_FORMS = {  # (registered id, options) of each task and form
    **{f"racing, {a} actions, {o} rows":
       ("sorvat/Racing-v0", dict(action_form=a, observation_form=o, vehicle="f1tenth"))
       for a in ("rates", "f1tenth", "targets") for o in ("flat", "f1tenth")},
    "racing, normalised actions": ("sorvat/Racing-v0", dict(normalize_actions=True)),
    "navigation": ("sorvat/Navigation-v0", {}),
    "navigation, normalised actions": ("sorvat/Navigation-v0", dict(normalize_actions=True)),
}


@pytest.mark.parametrize("n", [1, 3])
@pytest.mark.parametrize("mode", list(AutoresetMode))
@pytest.mark.parametrize("form", sorted(TASK_FORMS))
def test_environment_i_of_a_vector_is_the_single_environment(form, mode, n):
    """Environment i of a vector of N, and gymnasium.make's environment
    reset to the same pose (and goal) and driven with the same actions: the
    same observations, rewards, ends and infos, bit for bit, through
    crashes, arrivals, truncations and every autoreset mode's restarts."""
    env_id, options = TASK_FORMS[form]
    options = dict(options, max_steps=25)
    vector = gymnasium.make_vec(env_id, n, vectorization_mode="vector_entry_point", autoreset_mode=mode,
                                **options).unwrapped
    singles = [gymnasium.make(env_id, **options) for _ in range(n)]
    navigation = env_id == "sorvat/Navigation-v0"
    obs_v, _ = vector.reset(seed=1)

    def restart(i, obs_v):  # the single environment starts where the vector's environment restarted
        obs_s, _ = singles[i].reset(options={"poses": vector.states[i, :3].copy()})
        if navigation:  # and its goal (drawn from each environment's own stream)
            one = singles[i].unwrapped.vec
            one.goal[0], one._prev_distance[0] = vector.goal[i], vector._prev_distance[i]
            obs_s = one._observe()[0]
        _same_observation(rows_of(obs_v, i), obs_s)

    for i in range(n):
        restart(i, obs_v)
    rng = np.random.default_rng(2)
    low, high = vector.single_action_space.low, vector.single_action_space.high
    pending, ended = np.zeros(n, bool), 0
    for t in range(70):
        actions = rng.uniform(low - 0.2 * abs(low), high + 0.2 * abs(high), (n,) + low.shape).astype(F)
        obs_v, reward_v, term_v, trunc_v, info_v = vector.step(actions)
        assert reward_v.dtype == F
        done = np.zeros(n, bool)
        for i in range(n):
            if pending[i]:  # NEXT_STEP: this step only restarted the environment
                assert reward_v[i] == 0 and not term_v[i] and not trunc_v[i]
                restart(i, obs_v)
                pending[i] = False
                continue
            obs_s, reward_s, term_s, trunc_s, info_s = singles[i].step(actions[i])
            assert type(reward_s) is float and reward_s == reward_v[i]
            assert (term_s, trunc_s) == (term_v[i], trunc_v[i])
            for key, value in info_s.items():
                np.testing.assert_array_equal(info_v[key][i], value, err_msg=key)
            done[i] = term_s or trunc_s
            if done[i] and mode == AutoresetMode.SAME_STEP:
                _same_observation(info_v["final_obs"][i], obs_s)
                restart(i, obs_v)
            else:
                _same_observation(rows_of(obs_v, i), obs_s)
                pending[i] = done[i] and mode == AutoresetMode.NEXT_STEP
        ended += done.sum()
        if mode == AutoresetMode.DISABLED and done.any():
            obs_v, _ = vector.reset(options={"reset_mask": done})
            for i in np.flatnonzero(done):
                restart(i, obs_v)
    assert ended >= n


def test_progress_along_a_figure_eight_goes_on_through_the_crossing():
    """A line that crosses itself: at the crossing the nearest point of the
    line lies on the other lobe, half a lap away; progress follows the car's
    own part of the line, so it never jumps back and laps are counted."""
    t = np.linspace(0, 2 * np.pi, 240, endpoint=False)
    line = np.column_stack([8 * np.sin(t), 4 * np.sin(2 * t)]).astype(F)
    cells = -np.ones((160, 260), np.int8)  # an open field of 26 m x 16 m around the line
    cells[[0, -1], :] = cells[:, [0, -1]] = 1
    field = sorvat.Map.from_array(cells, 0.1, -13.0, -8.0)
    env = sorvat.envs.RacingVectorEnv(1, maps=field, centre_line=line, max_steps=10**6,
                                      autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=0, options={"poses": env.pose_at([0.0])})
    progress, laps = [], 0
    for _ in range(int(1.3 * env.lap_length / 2.0 / 0.02)):
        _, _, terminated, _, info = env.step(env.pure_pursuit(2.0, lookahead=0.8))
        assert not terminated[0]
        progress.append(float(info["progress"][0]))
        laps = int(info["laps"][0])
    assert min(progress) > -0.05 and laps == 1
    assert sum(progress) == pytest.approx(1.3 * env.lap_length, rel=0.1)


def test_waypoint_files_in_the_f1tenth_layouts(tmp_path):
    from sorvat.envs import load_waypoints

    raceline = tmp_path / "raceline.csv"  # s, x, y, ... by semicolons, named in a comment
    raceline.write_text("# s_m; x_m; y_m; psi_rad; vx_mps\n0.0; 1.0; 2.0; 0.1; 3.0\n"
                        "1.0; 2.0; 2.0; 0.1; 3.0\n2.0; 2.0; 3.0; 0.2; 3.0\n")
    centreline = tmp_path / "centerline.csv"  # x, y, widths by commas; first point repeated at the end
    centreline.write_text("# x_m,y_m,w_tr_right_m,w_tr_left_m\n1,2,0.5,0.5\n2,2,0.5,0.5\n2,3,0.5,0.5\n1,2,0.5,0.5\n")
    plain = tmp_path / "plain.csv"
    plain.write_text("1.0,2.0\n2.0,2.0\n2.0,3.0\n")
    spaced = tmp_path / "spaced.txt"  # spaces and tabs
    spaced.write_text("x y\n1 2\n2\t2\n 2   3 \n")
    spreadsheet = tmp_path / "spreadsheet.csv"  # "CSV UTF-8": a byte-order mark before the header
    spreadsheet.write_bytes("\ufeffx,y\r\n1,2\r\n2,2\r\n2,3\r\n".encode("utf-8"))
    for path in (raceline, centreline, plain, spaced, spreadsheet):
        np.testing.assert_array_equal(load_waypoints(path), [[1, 2], [2, 2], [2, 3]])
    bad = tmp_path / "bad.csv"
    for content, message in [(b"1,2\n2,x\n3,4\n", "bad.csv, line 2: expected numbers"),
                             (b"1,2\n2,3\n", "at least 3 distinct finite points, got 2"),
                             (b"1,2\n3,4\n1,2\n", "at least 3 distinct finite points, got 2"),  # closed: 2 points
                             (b"1,2\n1,2\n1,2\n1,2\n", r"got 3 \(1 distinct\)"),
                             (b"1,2\n\xff\xfe,3\n", "bad.csv is not a waypoint file: not UTF-8 text")]:
        bad.write_bytes(content)
        with pytest.raises(ValueError, match=message):
            load_waypoints(bad)


def l_shaped_track():
    """A loop 0.6 m wide around an L-shaped block (0.05 m cells): not star-shaped."""
    cells = np.ones((120, 160), np.int8)  # walls
    cells[10:110, 10:150] = -1  # the outer free area
    cells[22:98, 22:138] = 1  # an inner block ...
    cells[22:60, 22:60] = -1  # ... with a notch, so the track bends around an L
    cells[34:60, 34:60] = 1
    cells[22:34, 34:60] = 1
    return sorvat.Map.from_array(cells, 0.05)


def test_centre_line_from_the_skeleton_of_a_track_that_is_not_star_shaped():
    from sorvat.envs import centre_line_from_skeleton

    track = l_shaped_track()
    track.update_dist(1.0)
    line = centre_line_from_skeleton(track)
    # in the middle of the track: about half its width (0.6 m) from the walls
    dist = track.dist_array()
    i = np.round(line[:, 0] / 0.05).astype(int)
    j = np.round(line[:, 1] / 0.05).astype(int)
    assert (dist[j, i] > 0.2).all()
    x, y = line[:, 0].astype(float), line[:, 1].astype(float)
    assert np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)) > 0  # counter-clockwise
    steps = np.hypot(*np.diff(np.vstack([line, line[:1]]), axis=0).T)
    assert steps.max() < 0.35  # a closed loop of short segments
    env = sorvat.envs.RacingVectorEnv(2, maps=track)  # the default falls back to the skeleton
    assert env.lap_length == pytest.approx(steps.sum())
    with pytest.raises(ValueError, match="not star-shaped.*skeleton"):
        sorvat.envs.RacingVectorEnv(1, maps="floor_plan")


def _ring_track_in_free_land(speck=True):
    """As the F1TENTH gym's maps mark their tracks: free everywhere but two
    wall loops, so that the outfield, the corridor and the infield are all
    free (an L-shaped corridor about 2 m wide, not star-shaped); speck: a
    wall cell in the corridor, around which the skeleton splits for a cell
    or two."""
    def outline(shape):  # its cells beside a cell outside it
        inner = shape.copy()
        for axis in (0, 1):
            for shift in (1, -1):
                inner &= np.roll(shape, shift, axis=axis)
        return shape & ~inner

    cells = -np.ones((140, 200), np.int8)
    outer = np.zeros_like(cells, bool)
    outer[20:120, 20:180] = True
    outer[70:120, 100:180] = False  # the L's notch
    infield = np.zeros_like(outer)
    infield[40:100, 40:80] = True
    infield[40:50, 40:160] = True
    cells[outline(outer) | outline(infield)] = 1
    if speck:
        cells[30, 60] = 1
    return sorvat.Map.from_array(cells, 0.1)


@pytest.mark.parametrize("near", [None, "start"])
def test_centre_line_of_a_track_whose_infield_and_outfield_are_free(near):
    """The skeleton of the corridor only: chosen as the region that holds the
    start, or else as the free region that loops around an obstacle without
    touching the map's edge; junction cells beside the loop tolerated."""
    from sorvat.tracks import centre_line_from_skeleton, track_region

    track = _ring_track_in_free_land()
    start = [(3.0, 3.0)] if near else None  # in the corridor's bottom-left corner
    region = track_region(track, start)
    assert region[30, 30] and not region[0, 0] and not region[60, 60]  # the corridor, not the out- or infield
    line = centre_line_from_skeleton(track, near=start)
    i, j = np.round(line[:, 0] / 0.1).astype(int), np.round(line[:, 1] / 0.1).astype(int)
    assert region[j, i].all()
    steps = np.hypot(*np.diff(np.vstack([line, line[:1]]), axis=0).T)
    assert steps.max() < 0.35 and 40 < steps.sum() < 50  # once round the corridor's middle
    env = sorvat.envs.RacingVectorEnv(1, maps=track)  # derived by default
    assert env.lap_length == pytest.approx(steps.sum())


def test_centre_line_of_the_f1tenth_gyms_example_map():
    """The gym's example map (free in- and outfield): a derived line one lap
    long, along which the gym's raceline runs forward."""
    from sorvat.tracks import Track, load_waypoints

    data = os.path.join(os.path.dirname(__file__), "data", "f1tenth")
    env = sorvat.envs.RacingVectorEnv(1, maps=os.path.join(data, "example_map.yaml"))
    raceline = load_waypoints(os.path.join(data, "example_waypoints.csv"))
    assert 150 < env.lap_length < 175  # the raceline: 156.4 m
    progress = env.track.progress(raceline)
    forward = np.diff(np.append(progress, progress[0])) % env.lap_length < env.lap_length / 2
    assert forward.mean() > 0.97
    assert isinstance(env.track, Track)


def test_centre_line_of_a_thin_track_in_a_large_unknown_image():
    """As F1TENTH maps are drawn: a thin closed track (1 m wide) in a large,
    mostly unknown picture, with a long dead-end corridor off the track and
    specks of free space in the unknown area: the centre line follows the
    ring, with the spur and the specks pruned."""
    from sorvat.envs import centre_line_from_skeleton

    pytest.importorskip("skimage")
    side, width = 1600, 20
    yy, xx = np.mgrid[:side, :side].astype(np.float64)
    cy, cx = side * 0.5, side * 0.45
    angle, r = np.arctan2(yy - cy, xx - cx), np.hypot(yy - cy, xx - cx)
    ring = side * 0.3 * (1 + 0.25 * np.cos(2 * angle) + 0.1 * np.sin(3 * angle))
    cells = np.zeros((side, side), np.int8)  # unknown
    off = np.abs(r - ring)
    cells[off < width / 2 + 3] = 1
    cells[off < width / 2] = -1
    row, edge = int(cy), int(cx + side * 0.3 * 1.25)  # the track at angle 0
    cells[row - 6:row + 7, edge - 1000:edge] = -1  # a dead end, 1,000 cells long, into the infield
    cells[row - 9:row - 6, edge - 1003:edge - 12] = cells[row + 7:row + 10, edge - 1003:edge - 12] = 1
    cells[row - 9:row + 10, edge - 1003:edge - 1000] = 1
    rng = np.random.default_rng(0)
    for _ in range(40):  # specks of free space in the unknown area
        i, j = rng.integers(0, side - 3, 2)
        if (cells[j:j + 3, i:i + 3] == 0).all():
            cells[j:j + 3, i:i + 3] = -1
    track = sorvat.Map.from_array(cells, 0.05)
    line = centre_line_from_skeleton(track)
    # on the ring's centre: every point within a cell or two of it
    px, py = line[:, 0] / 0.05, line[:, 1] / 0.05
    a = np.arctan2(py - cy, px - cx)
    expected = side * 0.3 * (1 + 0.25 * np.cos(2 * a) + 0.1 * np.sin(3 * a))
    assert np.abs(np.hypot(px - cx, py - cy) - expected).max() < 3
    steps = np.hypot(*np.diff(np.vstack([line, line[:1]]), axis=0).T)
    assert steps.max() < 0.35 and 0.9 * 2 * np.pi * side * 0.3 * 0.05 < steps.sum()


def test_laps_lap_times_pose_and_speed():
    """Two cars moved along the centre line by hand, one forward and one
    backward: the forward one completes a lap after one line length, at the
    time it took; the backward one never does."""
    env = sorvat.envs.RacingVectorEnv(2, autoreset_mode=AutoresetMode.DISABLED, max_steps=10_000)
    line, seg, length = env.centre_line, env.track.seg, env.lap_length

    def pose_at(s):
        s = s % length
        k = np.searchsorted(env.track.arc, s, side="right") - 1
        t = (s - env.track.arc[k]) / env.track.seg_len[k]
        xy = line[k] + t * seg[k]
        return [xy[0], xy[1], np.arctan2(seg[k, 1], seg[k, 0])]

    start = 3.0
    env.reset(seed=0, options={"poses": np.float32([pose_at(start), pose_at(start)])})
    ds, steps = 0.05, int(np.ceil(length / 0.05)) + 2
    laps = []
    for k in range(1, steps + 1):
        states = np.zeros((2, 7), F)
        states[0, :3], states[1, :3] = pose_at(start + k * ds), pose_at(start - k * ds)
        states[:, 3] = 1.5
        env.pool.set_state(states)
        _, _, terminated, _, info = env.step(np.zeros((2, 2), F))
        assert not terminated.any()
        laps.append(info["laps"].copy())
        np.testing.assert_allclose(info["pose"][:, :2], states[:, :2], atol=0.05)  # after the step: 0.03 m on
        np.testing.assert_allclose(info["speed"], 1.5, atol=0.01)
    first = next(k for k, l in enumerate(laps, 1) if l[0] == 1)
    assert abs(first * ds - length) <= ds + 0.01  # one line length of progress
    assert info["lap_time"][0] == pytest.approx(first * float(env.dt), rel=1e-5)
    assert [l[1] for l in laps] == [0] * steps and info["lap_time"][1] == 0


def test_reset_to_given_poses():
    env = sorvat.envs.RacingVectorEnv(3, autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=1)
    before = env.states.copy()
    poses = np.float32([[1.0, 1.0, 0.5], [2.0, 1.0, 1.0], [3.0, 1.0, 1.5]])
    env.reset(options={"poses": poses, "reset_mask": np.array([False, True, False])})
    np.testing.assert_array_equal(env.states[1, :3], poses[1])
    np.testing.assert_array_equal(env.states[[0, 2]], before[[0, 2]])
    for bad in (poses[:2], np.float32([[np.nan, 0, 0]] * 3)):
        with pytest.raises(ValueError, match=r"poses must be a \(3, 3\) array"):
            env.reset(options={"poses": bad})
    np.testing.assert_array_equal(env.states[1, :3], poses[1])  # nothing changed
    single = gymnasium.make("sorvat/Racing-v0")
    obs, _ = single.reset(seed=0, options={"poses": [1.5, 2.0, 0.25]})
    np.testing.assert_array_equal(single.unwrapped.vec.states[0, :3], F([1.5, 2.0, 0.25]))
    with pytest.raises(ValueError, match="one pose"):
        single.reset(options={"poses": poses})


@pytest.mark.parametrize("actions, message", [
    ({"car_0": 1.0, "car_1": F([0, 1])}, r"the action of car_0 must have shape \(2,\), got \(\)"),
    ({"car_0": np.array([True, False]), "car_1": F([0, 1])}, "the action of car_0 must be real numbers"),
    ({"car_0": np.array([1j, 1]), "car_1": F([0, 1])}, "the action of car_0 must be real numbers"),
    ([F([0, 1]), F([0, 1])], "actions must be a dict from agent name to action, got list"),
    ({"car_7": F([0, 1])}, "actions for agents that are not racing"),
])
def test_pettingzoo_race_refuses_bad_actions(actions, message):
    pytest.importorskip("pettingzoo")
    from sorvat.envs.parallel import RacingParallelEnv

    env = RacingParallelEnv(2)
    env.reset(seed=0)
    before = env.race.states.copy()
    with pytest.raises(ValueError, match=message):
        env.step(actions)
    np.testing.assert_array_equal(env.race.states, before)  # nothing moved
    assert env.agents == ["car_0", "car_1"]


def test_pettingzoo_race_refuses_bad_set_up():
    pytest.importorskip("pettingzoo")
    from sorvat.envs.parallel import RacingParallelEnv

    with pytest.raises(ValueError, match="num_agents must be a whole number"):
        RacingParallelEnv(True)
    env = RacingParallelEnv(2)
    with pytest.raises(ValueError, match="got values that are not finite"):
        env.reset(options={"poses": np.full((2, 3), np.nan)})


def test_pure_pursuit_drives_the_single_environment_as_the_vector_one():
    """Pure pursuit steers at the point ahead of where the car is now, in the
    single environment too (its own step once left the progress it reads
    behind, and the car hit a wall within seconds)."""
    single = gymnasium.make("sorvat/Racing-v0", max_steps=1200)
    vector = sorvat.envs.RacingVectorEnv(1, autoreset_mode=AutoresetMode.DISABLED, max_steps=1200)
    single.reset(seed=3)
    vector.reset(seed=3)
    for t in range(1200):  # 24 s at 2 m/s: more than one lap of the 40.7 m track
        action = single.unwrapped.pure_pursuit()
        np.testing.assert_array_equal(action, vector.pure_pursuit()[0])
        if t == 600:  # a vector step of the single environment's own pool in between
            _, _, terminated, _, info = single.unwrapped.vec.step(action[None])
            info = {k: v[0] for k, v in info.items()}
        else:
            _, _, terminated, _, info = single.step(action)
        _, _, _, _, want = vector.step(action[None])
        assert not terminated, "the car left the track"
        np.testing.assert_array_equal(single.unwrapped.vec.states, vector.states)
        for key in ("progress", "laps", "lap_time", "pose", "speed"):
            np.testing.assert_array_equal(info[key], want[key][0], err_msg=key)
    assert info["laps"] == 1 and info["lap_time"] > 0


def test_targets_action_form_drives_to_steering_and_speed_targets():
    env = sorvat.envs.RacingVectorEnv(2, action_form="targets", autoreset_mode=AutoresetMode.DISABLED)
    model = sorvat.dynamics.BicycleDynamics()
    np.testing.assert_array_equal(env.single_action_space.low, [model.delta_min, model.v_min])
    np.testing.assert_array_equal(env.single_action_space.high, [model.delta_max, model.v_max])
    env.reset(seed=0)
    for _ in range(150):  # 3 s
        env.step(F([[0.05, 2.0], [-0.05, 1.0]]))
    np.testing.assert_allclose(env.states[:, 4], [0.05, -0.05], atol=1e-3)  # steering angles
    np.testing.assert_allclose(env.states[:, 3], [2.0, 1.0], atol=0.05)  # speeds
    with pytest.raises(ValueError, match="action_form must be one of 'rates', 'f1tenth', 'targets'"):
        sorvat.envs.RacingVectorEnv(1, action_form="throttle")


def test_races_line_up_and_pure_pursuit_laps_without_crashing():
    env = sorvat.envs.RacingVectorEnv(4, cars_per_race=2, action_form="f1tenth", max_steps=10_000,
                                      autoreset_mode=AutoresetMode.DISABLED, start_gap=1.5)
    assert env.pool.get_group_size() == 2
    env.reset(seed=3)
    s = env.track.progress(env.states[:, :2])
    gaps = (s[0::2] - s[1::2]) % env.lap_length
    np.testing.assert_allclose(gaps, 1.5, atol=0.05)  # each race lined up, 1.5 m apart
    speed = 2.0
    for _ in range(int(2.2 * env.lap_length / speed / float(env.dt))):
        _, _, terminated, _, info = env.step(env.pure_pursuit(speed=speed, lookahead=1.0))
        assert not terminated.any()
    assert (info["laps"] == 2).all()
    np.testing.assert_allclose(info["lap_time"], env.lap_length / speed, rtol=0.1)
    # one car restarting alone keeps start_gap from the others of its race
    env.reset(options={"reset_mask": np.array([True, False, False, False])})
    s = env.track.progress(env.states[:2, :2])
    assert abs((s[0] - s[1] + env.lap_length / 2) % env.lap_length - env.lap_length / 2) >= 1.5
    with pytest.raises(ValueError, match="cars_per_race must be a whole number of at least 1 that divides"):
        sorvat.envs.RacingVectorEnv(3, cars_per_race=2)


def test_learners_race_pure_pursuit_opponents_they_can_see():
    env = gymnasium.make_vec("sorvat/Racing-v0", num_envs=2, vectorization_mode="vector_entry_point",
                             opponents=1, max_steps=500)
    assert isinstance(env, sorvat.envs.RacingOpponentsVectorEnv) and env.num_envs == 2
    race = env.race
    obs, _ = env.reset(seed=0)
    assert obs.shape == (2, race.beams + 4) and race.num_envs == 4
    # race 0: the opponent 1 m straight ahead of the learner; race 1: far behind
    ahead = race.pose_at([10.0, 11.0, 10.0, 30.0])
    obs, _ = env.reset(options={"poses": ahead})
    front = race.beams // 2
    assert obs[0, front] < 1.0 < obs[1, front]  # the opponent's body is in the learner's scan
    for _ in range(50):
        obs, reward, terminated, truncated, info = env.step(np.zeros((2, 2), F))
        assert obs.shape == (2, race.beams + 4) and info["pose"].shape == (2, 3)
    assert race.states[1, 3] > 1.0 and race.states[0, 3] == 0  # the opponent drives away, the learner waits
    with pytest.raises(ValueError, match="actions must be real numbers"):
        env.step(np.zeros((2, 2), bool))


@pytest.mark.parametrize("mode", list(AutoresetMode))
def test_crashed_opponents_restart_in_every_autoreset_mode(mode):
    """An opponent's crash is none of the learner's business: the learners'
    step says nothing of it (no final_obs), and the opponent drives again
    from a free place, with DISABLED too, where nothing else would restart it.
    A learner's own end comes in Gymnasium's layout for the learners alone."""
    env = sorvat.envs.RacingOpponentsVectorEnv(2, opponents=1, autoreset_mode=mode)
    race = env.race
    env.reset(seed=0)
    poses = race.states[:, :3].copy()
    poses[3] = (0.1, 0.1, 0.0)  # race 1's opponent in the track's outer wall
    env.reset(options={"poses": poses})
    _, _, terminated, truncated, info = env.step(np.zeros((2, 2), F))
    assert not (terminated | truncated).any() and not any("final" in key for key in info)
    if mode == AutoresetMode.NEXT_STEP:
        env.step(np.zeros((2, 2), F))
    assert race.states[3, 0] > 1 and not race.hits[3]  # back on the track
    if mode == AutoresetMode.SAME_STEP:
        poses = race.states[:, :3].copy()
        poses[2] = (0.1, 0.1, 0.0)  # now race 1's learner
        env.reset(options={"poses": poses})
        _, _, terminated, _, info = env.step(np.zeros((2, 2), F))
        assert terminated.tolist() == [False, True]
        assert info["_final_obs"].tolist() == [False, True] and info["final_obs"][1].shape == (race.beams + 4,)
        assert info["final_info"]["collided"][1]  # (an object array, as Gymnasium lays out numpy bools)
        assert info["final_info"]["_collided"].tolist() == [False, True]


def test_head_to_head_race_as_a_pettingzoo_parallel_env():
    pytest.importorskip("pettingzoo")
    from pettingzoo.test import parallel_api_test

    from sorvat.envs.parallel import RacingParallelEnv

    parallel_api_test(RacingParallelEnv(3, max_steps=100), num_cycles=150)
    env = RacingParallelEnv(2, action_form="f1tenth")
    # the per-agent space dicts beside the methods (skrl's wrapper reads them)
    assert env.observation_spaces == {a: env.observation_space(a) for a in env.possible_agents}
    assert env.action_spaces == {a: env.action_space(a) for a in env.possible_agents}
    race = env.race
    obs, infos = env.reset(seed=0, options={"poses": race.pose_at([5.0, 8.0])})
    race.states[1, 2] += np.pi  # car_1 turned round: the two drive at each other
    race.pool.set_state(race.states)
    for _ in range(200):
        obs, rewards, terms, truncs, infos = env.step({a: F([0.0, 2.0]) for a in env.agents})
        if not env.agents:
            break
    assert terms == {"car_0": True, "car_1": True} and infos["car_0"]["collided"]
    assert env.agents == []
    with pytest.raises(RuntimeError, match="the race is over"):
        env.step({})


@pytest.mark.parametrize("observation_form", ["flat", "f1tenth"])
def test_finished_cars_stay_in_a_race_that_keeps_them_until_it_ends(observation_form):
    """keep_finished=True: a car that crashes stays in agents, with a zero
    observation, reward 0, its end flags and an empty info, its actions
    ignored, until the last car finishes; then the race is over."""
    pytest.importorskip("pettingzoo")
    from sorvat.envs.parallel import RacingParallelEnv

    env = RacingParallelEnv(2, keep_finished=True, max_steps=60, observation_form=observation_form)
    race = env.race
    env.reset(seed=0, options={"poses": race.pose_at([5.0, 20.0])})
    race.states[0, 2] += np.pi / 2  # car_0 faces the wall: it crashes long before car_1 runs out of time
    race.pool.set_state(race.states)
    crashed_at, steps = None, 0
    while env.agents:
        assert env.agents == ["car_0", "car_1"]
        obs, rewards, terms, truncs, infos = env.step({"car_0": F([0.0, 3.0]), "car_1": race.pure_pursuit(1.0)[1]})
        steps += 1
        if crashed_at is None and terms["car_0"]:
            crashed_at = steps
            assert infos["car_0"]["collided"] and rewards["car_0"] < 0
        elif crashed_at is not None and env.agents:
            assert (terms["car_0"], truncs["car_0"], rewards["car_0"], infos["car_0"]) == (True, False, 0.0, {})
            zeros = obs["car_0"].values() if isinstance(obs["car_0"], dict) else [obs["car_0"]]
            assert all(not np.any(z) for z in zeros)
            assert not terms["car_1"] and rewards["car_1"] != 0
    assert crashed_at is not None and crashed_at < 55 and steps == 60  # car_1 truncated at max_steps
    assert truncs["car_1"] and terms["car_0"]
    with pytest.raises(RuntimeError, match="the race is over"):
        env.step({})
    with pytest.raises(ValueError, match="keep_finished must be True or False"):
        RacingParallelEnv(2, keep_finished="yes")


def test_race_example_runs(tmp_path, monkeypatch):
    pytest.importorskip("imageio_ffmpeg")  # it writes an mp4
    import importlib.util
    import sys
    from pathlib import Path

    spec = importlib.util.spec_from_file_location("race", Path(__file__).resolve().parent.parent / "examples" / "race.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    monkeypatch.setattr(sys, "argv", ["race.py", "--laps", "1", "--out", str(tmp_path)])
    example.main()
    assert (tmp_path / "race.mp4").stat().st_size > 0 and (tmp_path / "race.png").stat().st_size > 0
    length = sorvat.envs.RacingVectorEnv(1).lap_length
    for car in example.CARS:
        times, _ = example.race(laps=1, car=car)
        for k, speed in enumerate(example.CARS[car][0]):  # one lap at about the pursued speed (from rest)
            assert len(times[k]) == 1 and length / speed < times[k][0] < 1.15 * length / speed


def _first_truncation(env, vector, limit=2000):
    """Steps a still robot or car (zero actions) until its episode is truncated."""
    env.reset(seed=0)
    zero = np.zeros(env.action_space.shape, np.float32)
    for t in range(1, limit):
        *_, terminated, truncated, _ = env.step(zero)
        assert not np.any(terminated)
        if np.any(truncated):
            return t
    return None


@pytest.mark.parametrize("task,default", [("Navigation", 400), ("Racing", 4068)])
@pytest.mark.parametrize("vector,kwargs,want", [
    (False, {}, None), (False, {"max_episode_steps": 7}, 7), (False, {"max_episode_steps": 1600}, 1600),
    (False, {"max_episode_steps": 4500}, 4500), (False, {"max_steps": 5}, 5),
    (True, {}, None), (True, {"max_episode_steps": 9}, 9), (True, {"max_episode_steps": 1600}, 1600),
    (True, {"max_steps": 5}, 5), (True, {"max_steps": 5, "max_episode_steps": 9}, 5),
])
def test_episode_limits_of_make_and_make_vec(task, default, vector, kwargs, want):
    """Gymnasium's max_episode_steps is honoured by make and make_vec, below
    and above the task's own length, and spec tells the limit; the
    environment's max_steps wins where both are given."""
    want = default if want is None else want
    if vector:
        env = gymnasium.make_vec(f"sorvat/{task}-v0", num_envs=2, vectorization_mode="vector_entry_point", **kwargs)
        zero = np.zeros(env.action_space.shape, np.float32)
        env.reset(seed=0)
        t = next(t for t in range(1, 5000) if env.step(zero)[3].any())
        assert env.spec.max_episode_steps == want
    else:
        env = gymnasium.make(f"sorvat/{task}-v0", **kwargs)
        t = _first_truncation(env, False, limit=5000)
        if "max_steps" not in kwargs:
            # Racing has no registered length (it follows the track and the car): with
            # no max_episode_steps, make adds no TimeLimit and the environment truncates
            registered = not (task == "Racing" and not kwargs)
            assert env.spec.max_episode_steps == (want if registered else None)
            assert env.unwrapped.max_steps == default
    assert t == want


def test_a_registration_with_its_own_length_ends_racing_episodes_there():
    """A user's registration of the racing task with max_episode_steps:
    Gymnasium's TimeLimit ends the episodes there, not the track's length."""
    if "test/LongRacing-v0" not in gymnasium.registry:
        gymnasium.register(id="test/LongRacing-v0", entry_point="sorvat.envs.racing:_registered_env",
                           max_episode_steps=4500)
    env = gymnasium.make("test/LongRacing-v0")
    assert env.unwrapped.max_steps == 4068 and _first_truncation(env, False, limit=5000) == 4500


@pytest.mark.parametrize("maker", [
    lambda **kw: sorvat.envs.NavigationVectorEnv(3, **kw),
    lambda **kw: sorvat.envs.RacingVectorEnv(3, **kw),
    lambda **kw: sorvat.envs.RacingVectorEnv(3, action_form="f1tenth", **kw),
    lambda **kw: gymnasium.make("sorvat/Navigation-v0", **kw),
])
def test_normalized_actions_map_onto_the_task_box(maker):
    """normalize_actions: a [-1, 1] box; its corners and centre drive the
    simulators as the task box's corners and centre do, bit for bit."""
    plain, scaled = maker(), maker(normalize_actions=True)
    box = plain.action_space
    assert (scaled.action_space.low == -1).all() and (scaled.action_space.high == 1).all()
    assert scaled.action_space.shape == box.shape
    plain.reset(seed=4)
    scaled.reset(seed=4)
    rng = np.random.default_rng(0)
    for _ in range(5):
        unit = rng.choice(np.float32([-1, 0, 1]), size=box.shape).astype(np.float32)
        physical = (box.low + (unit + 1) * (box.high - box.low) / 2).astype(np.float32)
        a, b = plain.step(physical), scaled.step(unit)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])


def test_normalized_pure_pursuit_and_opponents():
    """With normalize_actions the scripted drivers' actions are in [-1, 1]
    too, and a race against opponents runs."""
    env = sorvat.envs.RacingVectorEnv(2, normalize_actions=True)
    env.reset(seed=1)
    actions = env.pure_pursuit(2.0)
    assert np.all(np.abs(actions) <= 1.0)
    for _ in range(50):
        *_, terminated, _, _ = env.step(env.pure_pursuit(2.0))
        assert not terminated.any()
    races = gymnasium.make_vec("sorvat/Racing-v0", 2, vectorization_mode="vector_entry_point", opponents=1,
                               normalize_actions=True, max_episode_steps=30)
    races.reset(seed=2)
    assert (races.action_space.high == 1).all() and races.spec.max_episode_steps == 30
    for _ in range(30):
        obs, *_ = races.step(np.zeros(races.action_space.shape, np.float32))
    assert np.isfinite(obs).all()


def _first_obs(result):
    obs = result[0]
    return obs["car_0"] if isinstance(obs, dict) else obs


COPIED = {
    "navigation vector": lambda: sorvat.envs.NavigationVectorEnv(3, beams=16, maps=["floor_plan", "track"]),
    "navigation single": lambda: sorvat.envs.NavigationEnv(range_noise=0.02),
    "racing vector, 2 per race": lambda: sorvat.envs.RacingVectorEnv(4, cars_per_race=2),
    "racing single": lambda: sorvat.envs.RacingEnv(action_form="f1tenth"),
    "racing single, noisy scans": lambda: sorvat.envs.RacingEnv(range_noise=0.05, beam_dropout=0.1),
    "opponents": lambda: sorvat.envs.RacingOpponentsVectorEnv(2, opponents=1),
    "made": lambda: gymnasium.make("sorvat/Navigation-v0", max_episode_steps=33),
    "made vector": lambda: gymnasium.make_vec("sorvat/Racing-v0", 2, vectorization_mode="vector_entry_point",
                                              max_episode_steps=9, normalize_actions=True),
}


@pytest.mark.parametrize("name", sorted(COPIED))
@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_environments_copy_as_their_arguments_and_random_state(name, how):
    """A copy made before reset behaves as a fresh environment with the same
    arguments; one made after steps draws what the original draws next once
    both are reset; neither shares arrays with the original."""
    import copy
    import pickle

    duplicate = (lambda e: pickle.loads(pickle.dumps(e))) if how == "pickle" else copy.deepcopy
    original, fresh = COPIED[name](), COPIED[name]()
    twin = duplicate(original)
    assert twin.spec == original.spec
    outs = [env.reset(seed=11) for env in (original, fresh, twin)]
    np.testing.assert_array_equal(_first_obs(outs[0]), _first_obs(outs[1]))
    np.testing.assert_array_equal(_first_obs(outs[0]), _first_obs(outs[2]))
    action = np.zeros(original.action_space.shape, np.float32)
    for _ in range(3):
        original.step(action)
    later = duplicate(original)
    a, b = original.reset(), later.reset()  # no seed: both continue the original's random stream
    np.testing.assert_array_equal(_first_obs(a), _first_obs(b))
    assert not np.shares_memory(_first_obs(a), _first_obs(b))


def test_parallel_race_copies():
    import copy

    pytest.importorskip("pettingzoo")
    from sorvat.envs.parallel import RacingParallelEnv

    env = RacingParallelEnv(2)
    twin = copy.deepcopy(env)
    a, b = env.reset(seed=3), twin.reset(seed=3)
    for agent in a[0]:
        np.testing.assert_array_equal(a[0][agent], b[0][agent])


@pytest.mark.parametrize("line,words", [
    ([[5.0, 5.0]] * 4, "at least 3 distinct points, got 1"),
    ([[5.0, 5.0], [6.0, 5.0], [5.0, 5.0], [6.0, 5.0]], "at least 3 distinct points, got 2"),
    ([[1e4, 1e4], [1e4 + 1, 1e4], [1e4, 1e4 + 1]], "must lie on the track's map: point 0 at (10000, 10000)"),
    ([[5.0, 5.0], [6.0, 5.0], [6.0, -30.0]], "point 2 at (6, -30) is outside"),
])
def test_racing_refuses_degenerate_or_distant_centre_lines(line, words):
    with pytest.raises(ValueError, match=re.escape(words)):
        sorvat.envs.RacingVectorEnv(1, centre_line=np.float32(line))


@pytest.mark.parametrize("make", [lambda: sorvat.envs.RacingVectorEnv(2), lambda: sorvat.envs.NavigationVectorEnv(2)])
def test_start_poses_off_the_map_are_refused_and_change_nothing(make):
    env = make()
    obs, _ = env.reset(seed=1)
    states = env.states.copy()
    poses = np.float32([[2.0, 2.0, 0.0], [-50.0, 3.0, 0.0]])
    with pytest.raises(ValueError, match=r"poses must lie on the map: pose 1 at \(-50, 3\) is outside"):
        env.reset(options={"poses": poses})
    np.testing.assert_array_equal(env.states, states)
    # a pose inside passes (the masked-out row is not checked)
    env.reset(options={"poses": poses, "reset_mask": np.array([True, False])})


# ---- the user's car: presets, the gym's controller and observation ------------


def big_track(scale=0.1):
    """The shipped track drawn at 0.1 m per cell: an 81 m lap, 5 m wide."""
    grey = sorvat.worlds.track()[::-1]
    cells = np.select([grey == sorvat.worlds.OCC, grey == sorvat.worlds.FREE], [1, -1], 0).astype(np.int8)
    return sorvat.Map.from_array(np.ascontiguousarray(cells), scale)


F1TENTH_CAR = dict(mu=1.0489, C_Sf=4.718, C_Sr=5.4562, a=0.15875, b=0.17145, h=0.074, m=3.74, I_z=0.04712,
                   delta_min=-0.4189, delta_max=0.4189, delta_dot_min=-3.2, delta_dot_max=3.2, acc_min=-9.51,
                   acc_max=9.51, v_min=-5.0, v_max=20.0)


@pytest.mark.parametrize("make", [
    lambda **kw: sorvat.envs.RacingVectorEnv(2, **kw),
    lambda **kw: gymnasium.make("sorvat/Racing-v0", **kw).unwrapped.vec,
    lambda **kw: gymnasium.make_vec("sorvat/Racing-v0", 2, vectorization_mode="vector_entry_point", opponents=1,
                                    **kw).race,
    lambda **kw: pytest.importorskip("sorvat.envs.parallel").RacingParallelEnv(2, **kw).race,
], ids=["vector", "single", "opponents", "pettingzoo"])
def test_the_f1tenth_preset_in_every_racing_environment(make):
    env = make(vehicle="f1tenth", action_form="f1tenth")
    model = env._model
    for name, value in F1TENTH_CAR.items():
        assert getattr(model, name) == pytest.approx(value, rel=1e-6), name
    assert env.v_switch == 7.319
    np.testing.assert_array_equal(env.single_action_space.low, F([-0.4189, -5.0]))
    np.testing.assert_array_equal(env.single_action_space.high, F([0.4189, 20.0]))
    speed = env.single_observation_space.low[env.beams], env.single_observation_space.high[env.beams]
    assert speed == (F(-5.0), F(20.0))  # the observation bounds and the runaway guard
    assert env.footprint == ("polygon", *([list(F(v)) for v in ([0.29, -0.29, -0.29, 0.29],
                                                               [0.155, 0.155, -0.155, -0.155])]))
    assert type(env.pool).__name__ == "BicycleDynPolyBatchSim"
    xs, ys = env._body.get_polygon()
    np.testing.assert_array_equal([xs, ys], F([[0.29, -0.29, -0.29, 0.29], [0.155, 0.155, -0.155, -0.155]]))


def _pettingzoo_observation(**kw):
    env = pytest.importorskip("sorvat.envs.parallel").RacingParallelEnv(2, **kw)
    obs, _ = env.reset(seed=0)
    obs, *_ = env.step({a: np.float32([0.0, 1.0]) for a in env.agents})
    return obs["car_1"], env.observation_space("car_1"), ()


def _vector_observation(make):
    def run(**kw):
        env = make(**kw)
        env.reset(seed=0)
        obs, *_ = env.step(np.tile(np.float32([0.0, 1.0]), (env.num_envs, 1)))
        return obs, env.observation_space, (env.num_envs,)
    return run


@pytest.mark.parametrize("observe", [
    _vector_observation(lambda **kw: sorvat.envs.RacingVectorEnv(2, cars_per_race=2, **kw)),
    _vector_observation(lambda **kw: gymnasium.make_vec("sorvat/Racing-v0", 2, vectorization_mode="vector_entry_point",
                                                        opponents=1, **kw)),
    _pettingzoo_observation,
], ids=["vector", "opponents", "pettingzoo"])
def test_the_f1tenth_preset_hands_out_the_gyms_float64_values_in_every_class(observe):
    """With the gym's whole set-up the Dict's values are float64, as the
    gym's are, one per car (the vector classes: a leading axis of the cars),
    each within its space; the values are the float32 task's, unchanged."""
    obs, space, cars = observe(preset="f1tenth", beams=20, maps=big_track())
    assert space.contains(obs)
    assert sorted(obs) == sorted(space.spaces)
    for key, value in obs.items():
        assert value.dtype == np.float64 and space[key].dtype == np.float64, key
        assert value.shape == cars + ((20,) if key == "scans" else ()), key
        np.testing.assert_array_equal(value, value.astype(np.float32).astype(np.float64), err_msg=key)
    plain, space, _ = observe(observation_form="f1tenth", beams=20, maps=big_track())
    assert all(v.dtype == np.float32 for v in plain.values()) and space["scans"].dtype == np.float32


@pytest.mark.parametrize("vehicle,gap,hit", [("f1tenth", 0.57, True), ("f1tenth", 0.59, False),
                                              ("default", 0.39, True), ("default", 0.41, False)])
def test_the_bodies_of_a_race_touch_at_their_lengths(vehicle, gap, hit):
    """Two cars of a race nose to tail, in the middle of the track: the
    f1tenth bodies (0.58 m long, centred on the pose) touch below 0.58 m
    between the poses, the default ones (0.25 m ahead of the pose, 0.15 m
    behind) below 0.4 m."""
    env = sorvat.envs.RacingVectorEnv(2, maps=big_track(), cars_per_race=2, vehicle=vehicle,
                                      autoreset_mode=AutoresetMode.DISABLED)
    poses = env.pose_at([10.0, 10.0])
    heading = poses[0, 2]
    poses[1, :2] += gap * np.array([np.cos(heading), np.sin(heading)], F)
    env.reset(seed=0, options={"poses": poses})
    hits = np.zeros(2, bool)
    env.pool.collided(hits)
    assert hits.tolist() == [hit, hit]


@pytest.mark.parametrize("vehicle,footprint,pool", [
    (None, sorvat.collision.Circle, "BicycleDynCircleBatchSim"),
    ("object", None, "BicycleDynPolyBatchSim"),
])
def test_racing_takes_the_users_car_objects(vehicle, footprint, pool):
    model = sorvat.dynamics.BicycleDynamics()
    model.v_max, model.acc_max = 7.0, 4.0
    kw = {"vehicle": model} if vehicle == "object" else {}
    if footprint is not None:
        body = footprint()
        body.set_radius(0.3)
        kw["footprint"] = body
    env = sorvat.envs.RacingVectorEnv(2, action_form="targets", **kw)
    assert type(env.pool).__name__ == pool
    if vehicle == "object":
        assert env.single_action_space.high[1] == 7.0 and env._model.acc_max == 4.0
        assert env.footprint[0] == "polygon" and env.v_switch is None
    else:
        assert env.footprint == ("circle", pytest.approx(0.3))
    for bad, words in [(dict(vehicle="truck"), "vehicle must be"), (dict(vehicle=3), "vehicle must be"),
                       (dict(footprint="box"), "footprint must be"), (dict(v_switch=-1.0), "v_switch must be"),
                       (dict(observation_form="gym"), "observation_form must be")]:
        with pytest.raises(ValueError, match=words):
            sorvat.envs.RacingVectorEnv(1, **bad)


def _gym_reference(env_track, speed, lookahead, dt, substeps, seconds, integrator="euler"):
    """Laps of one f1tenth car driven by a transcription of the F1TENTH gym's
    controller (steering two steps late, steering rate at its limit, the
    gym's speed gains, acceleration falling above v_switch) and pure pursuit,
    on a bare pool: the lap times (s)."""
    p = F1TENTH_CAR
    model = sorvat.dynamics.BicycleDynamics()
    for name, value in p.items():
        setattr(model, name, value)
    body = sorvat.collision.Polygon()
    body.set_polygon([0.29, -0.29, -0.29, 0.29], [0.155, 0.155, -0.155, -0.155])
    pool = sorvat.BicycleDynPolyBatchSim(1, model, body)
    state = np.zeros((1, 7), F)
    state[0, :3] = env_track.pose_at([0.0])[0]
    pool.set_state(state)
    buffer, laps, travelled, path = [], [], 0.0, []
    last = env_track.track.progress(state[:, :2])[0]
    for step in range(int(round(seconds / dt))):
        x, y, yaw, v, delta = (float(c) for c in state[0, :5])
        ahead = env_track.pose_at([last + lookahead])[0]
        dx, dy = ahead[0] - x, ahead[1] - y
        lateral = -math.sin(yaw) * dx + math.cos(yaw) * dy
        steer_target = math.atan((p["a"] + p["b"]) * 2.0 * lateral / max(dx * dx + dy * dy, 1e-6))
        if len(buffer) < 2:
            steer, buffer = 0.0, [steer_target] + buffer
        else:
            steer, buffer = buffer[-1], [steer_target] + buffer[:-1]
        diff = steer - delta
        sv = diff / abs(diff) * p["delta_dot_max"] if abs(diff) > 1e-4 else 0.0
        dv = speed - v
        if v > 0:
            kp = 10.0 * p["acc_max"] / p["v_max"] if dv > 0 else 10.0 * p["acc_max"] / -p["v_min"]
        else:
            kp = 2.0 * p["acc_max"] / p["v_max"] if dv > 0 else 2.0 * p["acc_max"] / -p["v_min"]
        accl = kp * dv
        if v > 7.319:
            accl = min(accl, p["acc_max"] * 7.319 / v)
        for _ in range(substeps):
            pool.step(F([[sv, accl]]), F(dt / substeps), integrator=integrator)
        pool.get_state(state)
        path.append(state[0].copy())
        now = env_track.track.progress(state[:, :2])[0]
        travelled += (now - last + env_track.lap_length / 2) % env_track.lap_length - env_track.lap_length / 2
        last = now
        if travelled >= (len(laps) + 1) * env_track.lap_length:
            laps.append((step + 1) * dt - sum(laps))
    return laps, np.array(path)


@pytest.mark.parametrize("speed", [5.0, 9.0])
def test_f1tenth_action_form_laps_as_the_gyms_controller(speed):
    """Two laps of an 81 m track at 0.01 s steps: the environment's lap times
    equal those of a pool driven by the gym's controller, to 0.02 s, and
    for the first 3 s so do its states, step by step (the steering's
    chatter about its delayed target included)."""
    env = sorvat.envs.RacingVectorEnv(1, maps=big_track(), vehicle="f1tenth", action_form="f1tenth", dt=0.01,
                                      autoreset_mode=AutoresetMode.DISABLED, max_steps=10**5)
    env.reset(seed=0, options={"poses": env.pose_at([0.0])})
    seconds = 2.2 * env.lap_length / speed
    laps, path = [], []
    for _ in range(int(round(seconds / 0.01))):
        _, _, terminated, _, info = env.step(env.pure_pursuit(speed, lookahead=2.5))
        path.append(env.states[0].copy())
        assert not terminated[0]
        if info["laps"][0] > len(laps):
            laps.append(float(info["lap_time"][0]))
    want, want_path = _gym_reference(env, speed, 2.5, 0.01, env.substeps, seconds, env.integrator)
    assert len(laps) == len(want) == 2
    np.testing.assert_allclose(laps, want, atol=0.02)
    np.testing.assert_allclose(np.array(path)[:300, :5], want_path[:300, :5], atol=2e-3)


@pytest.mark.parametrize("form,action", [("rates", [0.0, 9.51]), ("f1tenth", [0.0, 20.0])])
def test_f1tenth_car_accelerates_less_above_v_switch(form, action):
    """Full acceleration at 6, 10 and 14 m/s: a_max below v_switch, a_max
    v_switch / v above it (held over the step, from its starting speed)."""
    env = sorvat.envs.RacingVectorEnv(3, maps=big_track(), vehicle="f1tenth", action_form=form, substeps=1,
                                      autoreset_mode=AutoresetMode.DISABLED)
    env.reset(seed=0, options={"poses": env.pose_at([0.0, 20.0, 40.0])})
    states = env.states.copy()
    states[:, 3] = [6.0, 10.0, 14.0]
    env.pool.set_state(states)
    env.pool.get_state(env.states)
    env._steer_count[:] = 2  # past the steering delay
    env.step(np.tile(F(action), (3, 1)))
    want_acc = np.minimum(9.51, 9.51 * 7.319 / np.array([6.0, 10.0, 14.0]))
    if form == "f1tenth":  # the gym's gain: 10 a_max / v_max times the speed gap
        want_acc = np.minimum(want_acc, 10 * 9.51 / 20 * (20 - np.array([6.0, 10.0, 14.0])))
    np.testing.assert_allclose(env.states[:, 3], [6.0, 10.0, 14.0] + 0.02 * want_acc, rtol=1e-5)


def test_racing_episode_fits_two_laps_at_a_third_of_top_speed():
    for vehicle, maps, dt in [("default", None, 0.02), ("f1tenth", None, 0.01), ("f1tenth", big_track(), 0.02)]:
        env = sorvat.envs.RacingVectorEnv(1, vehicle=vehicle, maps=maps, dt=dt)
        line = env.centre_line.astype(np.float64)
        lap = np.linalg.norm(np.diff(np.vstack([line, line[:1]]), axis=0), axis=1).sum()
        top = 3.0 if vehicle == "default" else 20.0
        assert env.max_steps == math.ceil(2 * lap / (top / 3) / float(F(dt)))
    assert sorvat.envs.RacingVectorEnv(1, max_steps=9).max_steps == 9


def test_gym_observation_of_the_racing_environments():
    env = sorvat.envs.RacingVectorEnv(3, observation_form="f1tenth", vehicle="f1tenth", action_form="f1tenth",
                                      autoreset_mode=AutoresetMode.SAME_STEP, max_steps=60)
    obs, _ = env.reset(seed=1)
    keys = {"scans", "poses_x", "poses_y", "poses_theta", "linear_vels_x", "linear_vels_y", "ang_vels_z",
            "collisions", "lap_times", "lap_counts"}
    assert set(obs) == keys and obs["scans"].shape == (3, env.beams) and obs["poses_x"].shape == (3,)
    for t in range(60):
        obs, _, terminated, truncated, info = env.step(env.pure_pursuit(3.0))
        assert env.observation_space.contains(obs)
        if t == 30:
            st = env.states.astype(np.float64)
            np.testing.assert_allclose(obs["poses_x"], st[:, 0], rtol=1e-6)
            np.testing.assert_allclose(obs["linear_vels_x"], st[:, 3] * np.cos(st[:, 6]), rtol=1e-5, atol=1e-6)
            np.testing.assert_allclose(obs["linear_vels_y"], st[:, 3] * np.sin(st[:, 6]), rtol=1e-5, atol=1e-6)
            np.testing.assert_allclose(obs["ang_vels_z"], st[:, 5], rtol=1e-6)
            np.testing.assert_allclose(np.cos(obs["poses_theta"]), np.cos(st[:, 2]), atol=1e-5)
            np.testing.assert_allclose(obs["lap_times"], 31 * 0.02, rtol=1e-5)
            assert not env.hits.any() and (obs["collisions"] == 0).all()
    assert truncated.all() and set(info["final_obs"][0]) == keys  # the finished views, as dicts
    # the gym's clock stops at the end of the second lap
    env = sorvat.envs.RacingVectorEnv(1, observation_form="f1tenth", autoreset_mode=AutoresetMode.DISABLED,
                                      max_steps=10**6)
    env.reset(seed=1)
    clock = []
    for t in range(40):
        if t == 10:  # a lap and almost a second one behind the car
            env._laps[:], env._travelled[:] = 1, 2 * env.lap_length - 1e-3
        obs, *_ = env.step(env.pure_pursuit(2.0))
        clock.append(float(obs["lap_times"][0]))
    assert obs["lap_counts"][0] == 2
    np.testing.assert_allclose(clock[:11], 0.02 * np.arange(1, 12), rtol=1e-5)
    assert clock[10:] == [clock[10]] * 30
    single = gymnasium.make("sorvat/Racing-v0", observation_form="f1tenth")
    obs, _ = single.reset(seed=0)
    assert single.observation_space.contains(obs)
    obs, reward, terminated, truncated, info = single.step(F([0.0, 1.0]))
    assert single.observation_space.contains(obs) and isinstance(reward, float) and "laps" in info


@pytest.mark.parametrize("observation_form", ["flat", "f1tenth"])
def test_pettingzoo_race_of_f1tenth_cars_passes_the_api_test(observation_form):
    pytest.importorskip("pettingzoo")
    from pettingzoo.test import parallel_api_test

    from sorvat.envs.parallel import RacingParallelEnv

    env = RacingParallelEnv(2, vehicle="f1tenth", action_form="f1tenth", observation_form=observation_form,
                            max_steps=50)
    parallel_api_test(env, num_cycles=60)
    obs, _ = env.reset(seed=0)
    assert all(env.observation_space(a).contains(o) for a, o in obs.items())


@pytest.mark.parametrize("make", [
    lambda: NavigationVectorEnv(64, autoreset_mode=AutoresetMode.SAME_STEP),
    lambda: sorvat.envs.RacingVectorEnv(16, autoreset_mode=AutoresetMode.SAME_STEP, max_steps=20,
                                        observation_form="f1tenth"),
], ids=["navigation", "racing dict"])
def test_same_step_final_infos_are_gymnasiums_layout(make):
    """final_obs and final_info, built in one go, equal what Gymnasium's own
    _add_info gives when fed the finished environments one at a time (types
    of the entries included); the environments finished are rescanned."""
    env = make()
    env.reset(seed=0)
    checked = 0
    for _ in range(60):
        obs, _, terminated, truncated, info = env.step(env.action_space.sample())
        if "final_info" not in info:
            continue
        done = terminated | truncated
        want = {}
        for i in np.flatnonzero(done):
            want = env._add_info(want, {"final_obs": info["final_obs"][i], "final_info": {
                k: v[i] for k, v in info["final_info"].items() if not k.startswith("_")}}, i)
        assert set(want) == set(k for k in info if k.endswith("final_obs") or k.endswith("final_info"))
        np.testing.assert_array_equal(info["_final_obs"], want["_final_obs"])
        for key, value in want["final_info"].items():
            got = info["final_info"][key]
            assert got.dtype == value.dtype and got.shape == value.shape, key
            assert all(type(a) is type(b) and np.array_equal(a, b) for a, b in zip(got, value)), key
        # the new episodes' observations are scans of their start poses
        scan = np.zeros_like(env.scan)
        env.pool.get_range(scan, env.beams, env.fov, env.rmax)
        got_scan = obs["scans"] if isinstance(obs, dict) else obs[:, :env.beams]
        np.testing.assert_array_equal(got_scan, scan)
        checked += 1
    assert checked >= 3


@pytest.mark.parametrize("cars_per_race", [1, 2])
def test_next_step_resets_are_rescanned_with_their_races(cars_per_race):
    """After a step that restarted some environments, every scan handed out
    is the scan of the current poses (in races, the restarted car is seen
    where it now is)."""
    env = sorvat.envs.RacingVectorEnv(8, cars_per_race=cars_per_race, max_steps=1000)
    env.reset(seed=0)
    rng = np.random.default_rng(0)
    alone = 0  # restarts of one car of a race while the other raced on
    for _ in range(300):
        needs = env._needs_reset.copy()
        actions = np.column_stack([rng.uniform(-3.2, 3.2, 8), rng.uniform(1.0, 3.0, 8)]).astype(F)
        obs, *_ = env.step(actions)  # off they go, into the walls one by one
        scan = np.zeros_like(env.scan)
        env.pool.get_range(scan, env.beams, env.fov, env.rmax)
        np.testing.assert_array_equal(obs[:, :env.beams], scan)
        alone += (needs.reshape(-1, cars_per_race).sum(axis=1) == 1).sum()
    assert alone >= 3


def _progress_reference(env, xy):
    """Progress along the centre line as numpy computes it: the nearest of the
    candidate segments of each position's block (all segments off the
    blocks), float32 arithmetic, the first smallest squared gap."""
    xy = np.asarray(xy, np.float32)
    line, seg, len2, length = env.centre_line, env.track.seg, env.track.seg_len2, env.track.seg_len
    cell = np.floor((xy - env.track.grid_origin) / env.track.block)
    inside = ((cell >= 0) & (cell < env.track.grid_size)).all(axis=1)
    block = np.where(inside, cell[:, 1] * env.track.grid_size[0] + cell[:, 0], 0).astype(np.int64)
    inside &= ~env.track.grid_all[block]
    out = np.empty(len(xy))
    np_errors = np.errstate(invalid="ignore")  # NaN and infinite positions
    np_errors.__enter__()
    for i in range(len(xy)):
        ks = env.track.candidates_of[block[i]] if inside[i] else np.arange(len(line))
        d = xy[i] - line[ks]
        t = np.clip((d * seg[ks]).sum(axis=1) / len2[ks], 0, 1)
        gap = d - t[:, None] * seg[ks]
        j = np.argmin((gap ** 2).sum(axis=1))
        out[i] = env.track.arc[ks[j]] + t[j] * length[ks[j]]
    np_errors.__exit__(None, None, None)
    return out


@pytest.mark.parametrize("maps,line", [(None, None), ("track", "skeleton")])
def test_progress_is_numpys_nearest_point_of_the_centre_line(maps, line):
    """The module's progress equals numpy's computation bit for bit: on and
    off the track, off the map (every segment searched), and NaN."""
    env = sorvat.envs.RacingVectorEnv(1, maps=maps, centre_line=line)
    rng = np.random.default_rng(1)
    low, high = env._maps_extent()
    xy = rng.uniform(low - 3.0, high + 3.0, (3000, 2)).astype(F)
    xy = np.vstack([xy, env.centre_line[:50] + F(0.01), [[np.nan, 1.0], [1.0, np.inf]]]).astype(F)
    got = env.track.progress(xy)
    want = _progress_reference(env, xy)
    assert got.tobytes() == want.tobytes()
    assert [env.track.searcher.progress_one(float(x), float(y)) for x, y in xy[:100]] == list(want[:100])


def _near_segments_reference(line, seg, x0, y0, block, nx, ny, most):
    """The search blocks' candidates, every block against every segment."""
    jj, ii = np.mgrid[:ny, :nx]
    centres = np.column_stack([x0 + (ii.ravel() + 0.5) * block, y0 + (jj.ravel() + 0.5) * block])
    len2 = np.maximum((seg ** 2).sum(axis=1), 1e-12)
    d = centres[:, None, :] - line[None]
    t = np.clip((d * seg[None]).sum(axis=2) / len2[None], 0, 1)
    dist = np.sqrt(((d - t[..., None] * seg[None]) ** 2).sum(axis=2))
    near = dist <= dist.min(axis=1, keepdims=True) + block * np.sqrt(2.0) * 1.001 + 1e-6
    count = near.sum(axis=1)
    width = int(min(most, count[count <= most].max(initial=1)))
    rows = [np.flatnonzero(r)[:width] for r in near]
    return count, np.array([np.concatenate([r, np.full(width - len(r), r[-1])]) for r in rows])


@pytest.mark.parametrize("points,nx,ny", [(50, 30, 30), (700, 41, 97), (2000, 60, 60)])
def test_centre_line_search_blocks_are_every_near_segment_in_linear_memory(points, nx, ny):
    """Each block's candidate segments equal those found by measuring every
    block against every segment (a wavy loop, a grid that is not a whole
    number of tiles); a line of 20,000 points (a dense recorded lap) takes
    memory that grows with the points alone."""
    import tracemalloc

    from sorvat.tracks import _near_segments

    rng = np.random.default_rng(points)
    angle = np.linspace(0, 2 * np.pi, points, endpoint=False)
    radius = 10 + 2 * np.sin(3 * angle) + rng.uniform(-0.05, 0.05, points)
    line = np.column_stack([radius * np.cos(angle) + 15, radius * np.sin(angle) + 15])
    seg = np.roll(line, -1, axis=0) - line
    block = 30.0 / max(nx, ny)
    got = _near_segments(line, seg, 0.0, 0.0, block, nx, ny, 32)
    want = _near_segments_reference(line, seg, 0.0, 0.0, block, nx, ny, 32)
    assert (got[0] == want[0]).all() and got[1].shape == want[1].shape and (got[1] == want[1]).all()
    if points == 50:  # once: a dense lap
        angle = np.linspace(0, 2 * np.pi, 20_000, endpoint=False)
        line = np.column_stack([10 * np.cos(angle) + 15, 10 * np.sin(angle) + 15])
        tracemalloc.start()
        _near_segments(line, np.roll(line, -1, axis=0) - line, 0.0, 0.0, 0.6, 50, 50, 32)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak < 100e6  # every block against every point: 2,500 x 20,000 distances, 400 MB each array


@pytest.mark.parametrize("mode,want", [("SameStep", AutoresetMode.SAME_STEP), ("SAME_STEP", AutoresetMode.SAME_STEP),
                                       ("Disabled", AutoresetMode.DISABLED), (AutoresetMode.NEXT_STEP,
                                                                              AutoresetMode.NEXT_STEP)])
def test_autoreset_mode_set_by_name_or_value_takes_effect(mode, want):
    """A mode set after the environment is made, by name or value, is the
    mode the steps follow (and the metadata says); an unknown one is refused."""
    env = sorvat.envs.NavigationVectorEnv(2, max_steps=3)
    env.autoreset_mode = mode
    assert env.autoreset_mode is want and env.metadata["autoreset_mode"] is want
    env.reset(seed=0)
    for _ in range(3):
        _, _, term, trunc, info = env.step(np.zeros((2, 2), F))
    assert trunc.all()
    assert ("final_obs" in info) == (want is AutoresetMode.SAME_STEP)
    with pytest.raises(ValueError, match="unknown autoreset_mode 'Sometimes'"):
        env.autoreset_mode = "Sometimes"
    assert env.autoreset_mode is want


def test_race_step_before_reset_says_so_and_pose_at_takes_a_number():
    from sorvat.envs.parallel import RacingParallelEnv

    race = RacingParallelEnv(2)
    with pytest.raises(RuntimeError, match=r"the race has not started; call reset\(\) first"):
        race.step({"car_0": np.zeros(2, F), "car_1": np.zeros(2, F)})
    env = race.race
    one = env.pose_at(1.0)
    assert one.shape == (3,) and one.tolist() == env.pose_at([1.0])[0].tolist()
    assert env.pose_at(np.array([0.5, 1.0, 2.0])).shape == (3, 3)
    with pytest.raises(ValueError, match="pose_at: s must be a number or a 1-D array"):
        env.pose_at(np.zeros((2, 2)))


@pytest.mark.parametrize("task", ["Navigation", "Racing"])
@pytest.mark.parametrize("mode", list(AutoresetMode))
def test_a_vector_environment_of_one_steps_as_the_single_environment(task, mode):
    """make_vec(num_envs=1) gives gymnasium.make's environment's numbers
    (observations, rewards, ends, infos), batched, with its autoreset."""
    vector = gymnasium.make_vec(f"sorvat/{task}-v0", num_envs=1, vectorization_mode="vector_entry_point",
                                max_steps=40, autoreset_mode=mode)
    single = gymnasium.make(f"sorvat/{task}-v0", max_steps=40).unwrapped
    obs_v, _ = vector.reset(seed=4)
    obs_s, _ = single.reset(seed=4)
    rng = np.random.default_rng(4)
    low, high = single.action_space.low, single.action_space.high
    restarted, pending = 0, False
    for t in range(150):
        np.testing.assert_array_equal(obs_v[0], obs_s)
        action = rng.uniform(low, high).astype(F)
        obs_v, reward_v, term_v, trunc_v, info_v = vector.step(action[None])
        assert vector.observation_space.contains(obs_v)
        if pending:  # NEXT_STEP: this step only started the next episode
            obs_s, _ = single.reset()
            assert reward_v[0] == 0 and not term_v[0] and not trunc_v[0]
            pending = False
            continue
        obs_s, reward_s, term_s, trunc_s, info_s = single.step(action)
        assert reward_v.dtype == np.float32 and reward_v[0] == F(reward_s)
        assert (term_v[0], trunc_v[0]) == (term_s, trunc_s)
        for key, value in info_s.items():
            np.testing.assert_array_equal(info_v[key][0], value, err_msg=key)
            assert info_v["_" + key].all()
        if term_s or trunc_s:
            restarted += 1
            if mode == AutoresetMode.SAME_STEP:
                np.testing.assert_array_equal(info_v["final_obs"][0], obs_s)
                obs_s, _ = single.reset()
            elif mode == AutoresetMode.NEXT_STEP:
                pending = True
            else:
                obs_v, _ = vector.reset()
                obs_s, _ = single.reset()
    assert restarted >= 3
