"""What travels between processes: maps, collections and parameter objects
pickle (and deep-copy) to equal objects; pools refuse with a clear TypeError;
states from another format version are refused. Also the refusal of read-only
output arrays, and environments configured with plain data."""

import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest

from helpers import is_gpu, module_of

F = np.float32


def scans_and_hits(native, m, n=64, beams=90):
    rng = np.random.default_rng(2)
    pool = native.DiffDrivePolyBatchSim(n)
    pool.set_map(m)
    states = np.zeros((n, 3), F)
    states[:, 0] = rng.uniform(-0.5, m.width() * m.scale() + 0.5, n)
    states[:, 1] = rng.uniform(-0.5, m.height() * m.scale() + 0.5, n)
    states[:, 2] = rng.uniform(-4, 4, n)
    pool.set_state(states)
    scan, hits = np.zeros((n, beams), F), np.zeros(n, bool)
    pool.get_range(scan, beams, 4.0, 2.5)
    pool.collided(hits)
    return scan, hits


@pytest.mark.parametrize("through", ["pickle", "deepcopy"])
def test_map_round_trip_gives_the_same_map(native, write_image, through):
    rng = np.random.default_rng(7)
    pixels = rng.choice([0, 128, 255], size=(30, 40), p=[0.1, 0.1, 0.8]).astype(np.uint8)
    m = native.Map.load_image(write_image(pixels), 0.07, -1.25, 0.5, 0.0, padding=2, padding_val=1)
    m.update_dist(0.4)
    back = pickle.loads(pickle.dumps(m)) if through == "pickle" else copy.deepcopy(m)
    assert type(back) is type(m)
    assert (back.width(), back.height(), back.scale(), back.origin()) == (44, 34, m.scale(), m.origin())
    np.testing.assert_array_equal(back.occupancy_array(), m.occupancy_array())
    np.testing.assert_array_equal(back.dist_array(), m.dist_array())
    assert back.managed() == is_gpu(native)
    for got, want in zip(scans_and_hits(native, back), scans_and_hits(native, m)):
        np.testing.assert_array_equal(got, want)
    m.update_dist(0.1)  # the copy is a map of its own
    assert not np.array_equal(back.dist_array(), m.dist_array())


def test_collection_round_trip_keeps_slots_and_draws(native, grid_map):
    a, b = grid_map(-np.ones((3, 3), int)), grid_map(-np.ones((4, 5), int))
    c = native.MapCollection(5)
    for m in (a, b, a):
        c.add_map(m)
    back = pickle.loads(pickle.dumps(c))
    assert (back.get_count(), back.get_capacity()) == (3, 5)
    assert [back.get(k).width() for k in range(3)] == [3, 5, 3]
    drawn = []
    for coll in (c, back):
        pool = native.DiffDriveCircleBatchSim(50)
        pool.sample_map_from_collection(coll, 99)
        drawn.append([pool.get_map_single(i).width() for i in range(50)])
    assert drawn[0] == drawn[1]


def changed(obj, **values):
    for k, v in values.items():
        setattr(obj, k, v)
    return obj


@pytest.mark.parametrize("make, fields", [
    (lambda d, c: changed(d.DiffDrive(), wheel_r=0.2, vmax=1.5, wmin=-0.25), None),
    (lambda d, c: changed(d.Bicycle(), a=0.3, v_max=20.0, acc_min=-7.0), None),
    (lambda d, c: changed(d.BicycleDynamics(), mu=0.6, C_Sr=6.5, delta_max=0.5), None),
    (lambda d, c: changed(c.Circle(), radius=0.35), None),
])
def test_parameter_objects_round_trip(native, make, fields):
    obj = make(native.dynamics, native.collision)
    names = [k for k in dir(type(obj)) if isinstance(getattr(type(obj), k), property)]
    for back in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj)):
        assert type(back) is type(obj)
        assert {k: getattr(back, k) for k in names} == {k: getattr(obj, k) for k in names}


def test_polygon_round_trip_and_pool_from_unpickled_parameters(native, grid_map):
    poly = native.collision.Polygon()
    poly.set_polygon([0.3, -0.2, -0.2, 0.1], [0.0, 0.2, -0.2, -0.1])
    back = pickle.loads(pickle.dumps(poly))
    np.testing.assert_array_equal(back.get_polygon(), poly.get_polygon())
    m = grid_map(np.where(np.arange(36).reshape(6, 6) % 7 == 0, 1, -1), scale=0.25, max_d=1.0)
    dyn = native.dynamics.Bicycle()
    dyn.v_max = 3.0
    results = []
    for d, p in ((dyn, poly), (pickle.loads(pickle.dumps(dyn)), back)):
        pool = native.BicyclePolyBatchSim(16, d, p)
        pool.set_map(m)
        pool.set_state(np.tile(F([0.7, 0.7, 0.3, 0.0, 0.0]), (16, 1)))
        pool.step(np.tile(F([1.0, 30.0]), (16, 1)), 0.5)
        out, hits = np.zeros((16, 5), F), np.zeros(16, bool)
        pool.get_state(out)
        pool.collided(hits)
        results.append((out, hits))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


def test_unknown_states_are_refused(native, grid_map):
    m = grid_map(-np.ones((2, 2), int))
    version, state = m.__getstate__()
    fresh = native.Map.__new__(native.Map)
    with pytest.raises(ValueError, match="saved in format version 99, and this sorvat reads version 1"):
        fresh.__setstate__((99, state))
    for bad in [(version,), (version, state[:5]), (version, (*state[:6], state[6][:-1], state[7])),
                (version, (2, 2, -1.0, *state[3:]))]:
        with pytest.raises(ValueError, match="not one sorvat wrote"):
            native.Map.__new__(native.Map).__setstate__(bad)
    for cls, version_state in ((native.MapCollection, (99, (1, [], []))),
                               (native.dynamics.DiffDrive, (2, {"vmax": 1.0}))):
        with pytest.raises(ValueError, match="format version"):
            cls.__new__(cls).__setstate__(version_state)
    with pytest.raises(ValueError, match="parameter 'warp' that this sorvat does not know"):
        native.dynamics.DiffDrive.__new__(native.dynamics.DiffDrive).__setstate__((1, {"warp": 9.0}))


@pytest.mark.parametrize("copier", [pickle.dumps, copy.deepcopy, copy.copy])
def test_pools_refuse_to_travel(native, copier):
    pool = native.BicycleDynPolyBatchSim(3)
    with pytest.raises(TypeError, match="cannot pickle 'BicycleDynPolyBatchSim' object.*build the pool where it runs"):
        copier(pool)


@pytest.mark.parametrize("method, shape, dtype, args", [
    ("get_state", (4, 3), F, ()),
    ("collided", (4,), bool, ()),
    ("get_range", (4, 6), F, (6, 1.0, 1.0)),
])
def test_read_only_outputs_are_refused_by_name(native, grid_map, method, shape, dtype, args):
    pool = native.DiffDriveCircleBatchSim(4)
    pool.set_map(grid_map(-np.ones((3, 3), int), max_d=1.0))
    out = np.full(shape, 7, dtype)
    out.flags.writeable = False
    arg = {"get_state": "out_states", "collided": "hits", "get_range": "scan"}[method]
    with pytest.raises(TypeError, match=f"{method}: {arg} is read-only"):
        getattr(pool, method)(out, *args)
    np.testing.assert_array_equal(out, np.full(shape, 7, dtype))
    if not is_gpu(native):  # a wrong kind of array is told what is expected
        with pytest.raises(TypeError, match=f"{method}: {arg} must be a writable C-contiguous"):
            getattr(pool, method)(np.zeros(shape, np.float64), *args)


def test_environments_take_world_names_and_map_files(tmp_path):
    import sorvat
    from sorvat.envs import NavigationVectorEnv
    from sorvat.worlds import world_map

    world = world_map("floor_plan")
    png = tmp_path / "room.png"
    from PIL import Image

    room = np.full((40, 60), 255, np.uint8)
    room[[0, -1], :] = room[:, [0, -1]] = 0
    Image.fromarray(room).save(png)
    (tmp_path / "room.yaml").write_text("image: room.png\nresolution: 0.1\norigin: [1.0, 2.0, 0.0]\n"
                                        "negate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n")
    env = NavigationVectorEnv(6, maps=["floor_plan", str(png), tmp_path / "room.yaml", world],
                              clearance=0.2, min_goal_distance=0.5)
    sizes = [(m.width(), m.height(), round(m.scale(), 4)) for m in env.maps]
    assert sizes == [(400, 300, 0.05), (60, 40, 0.05), (60, 40, 0.1), (400, 300, 0.05)]
    env.reset(seed=0)
    env.step(env.action_space.sample())
    assert NavigationVectorEnv(2, maps="track").maps[0].width() == world_map("track").width()
    for bad in ("no_such_world_or_file.png", [], [3], {"a": 1}):
        with pytest.raises((ValueError, RuntimeError)):
            NavigationVectorEnv(2, maps=bad)
    assert isinstance(env.maps[0], sorvat.Map)


def test_module_qualified_ids_work_in_a_fresh_process():
    code = ("import gymnasium\n"
            "env = gymnasium.make_vec('sorvat.envs:sorvat/Navigation-v0', num_envs=3,\n"
            "                         vectorization_mode='vector_entry_point', maps='floor_plan')\n"
            "obs, _ = env.reset(seed=4)\n"
            "print(obs.shape)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/")
    assert out.stdout.strip().startswith("(3,")
