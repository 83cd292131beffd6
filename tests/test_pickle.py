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


@pytest.mark.parametrize("through", ["pickle4", "pickle5", "deepcopy"])
def test_map_round_trip_gives_the_same_map(native, write_image, through):
    rng = np.random.default_rng(7)
    pixels = rng.choice([0, 128, 255], size=(30, 40), p=[0.1, 0.1, 0.8]).astype(np.uint8)
    m = native.Map.load_image(write_image(pixels), 0.07, -1.25, 0.5, 0.0, padding=2, padding_val=1)
    m.update_dist(0.4)
    if through == "deepcopy":
        back = copy.deepcopy(m)
    else:
        buffers = []
        blob = pickle.dumps(m, protocol=int(through[-1]), buffer_callback=buffers.append if "5" in through else None)
        back = pickle.loads(blob, buffers=buffers)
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
    with pytest.raises(ValueError, match="saved in format version 99, and this sorvat reads version 2"):
        fresh.__setstate__((99, state))
    with pytest.raises(ValueError, match="not one sorvat wrote"):
        native.Map.__new__(native.Map).__setstate__((version,))
    for cls, version_state in ((native.MapCollection, (99, (1, [], []))),
                               (native.dynamics.DiffDrive, (2, {"vmax": 1.0})),
                               (native.Map, (2**70, state))):
        with pytest.raises(ValueError, match="format version"):
            cls.__new__(cls).__setstate__(version_state)
    with pytest.raises(ValueError, match="parameter 'warp' that this sorvat does not know"):
        native.dynamics.DiffDrive.__new__(native.dynamics.DiffDrive).__setstate__((1, {"warp": 9.0}))


def test_maps_read_out_of_band_cells_in_place_until_written(native):
    """Protocol 5 hands a map's cells out of band (as Ray's object store
    takes them); the CPU module's map then reads them where they are, until
    its first write copies them; the GPU module's maps copy them at once
    (unified memory)."""
    cells = -np.ones((20, 30), np.int8)
    cells[5:9, 10:14] = 1
    m = native.Map.from_array(cells, 0.1)
    m.update_dist(1.0)
    buffers = []
    blob = pickle.dumps(m, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 2 and len(blob) < 500  # the cells and the skip field, nothing in band
    shared = np.frombuffer(buffers[0].raw(), np.uint8).copy()  # memory we can change behind the map's back
    back = pickle.loads(blob, buffers=[memoryview(shared).toreadonly(), buffers[1]])
    np.testing.assert_array_equal(back.dist_array(), m.dist_array())
    free = 0  # cell (0, 0): free, 1 m from the wall, as the field is capped
    assert m.dist_array().ravel()[free] == np.float32(1.0)
    shared.view(np.float32).reshape(-1, 2)[free, 1] = 0.125
    assert back.dist_array().ravel()[free] == (np.float32(1.0) if is_gpu(native) else np.float32(0.125))

    before = shared.copy()
    back.update_dist(1.0)  # the first write: the map's own cells from now on
    np.testing.assert_array_equal(shared, before)
    np.testing.assert_array_equal(back.dist_array(), m.dist_array())
    shared[:] = 0
    np.testing.assert_array_equal(back.occupancy_array(), m.occupancy_array())

    # the map keeps the buffer alive: nothing else refers to it any more
    lent = np.frombuffer(buffers[0].raw(), np.uint8).copy()
    again = pickle.loads(blob, buffers=[memoryview(lent).toreadonly(), buffers[1]])
    del lent
    for got, want in zip(scans_and_hits(native, again), scans_and_hits(native, m)):
        np.testing.assert_array_equal(got, want)

    # The sender's side: what was handed out never changes, though the map
    # writes its field again and goes; in the CPU module it is the map's own
    # memory, not a copy, until then.
    handed = np.frombuffer(buffers[0].raw(), np.uint8)
    assert not handed.flags.writeable
    more = []
    pickle.dumps(m, protocol=5, buffer_callback=more.append)
    same = np.frombuffer(more[0].raw(), np.uint8).ctypes.data == handed.ctypes.data
    assert same != is_gpu(native)  # one memory handed out twice, not two copies (CPU module)
    kept = handed.copy()
    twin = pickle.loads(blob, buffers=buffers)  # reads the handed-out memory in place (CPU module)
    m.update_dist(0.3)
    np.testing.assert_array_equal(handed, kept)
    np.testing.assert_array_equal(twin.dist_array(), back.dist_array())
    assert not np.array_equal(m.dist_array(), back.dist_array())
    del m, twin
    np.testing.assert_array_equal(handed, kept)


def map_state(field, value):
    """A valid Map state of a 2 x 2 map (one wall, distances as update_dist
    leaves them) with one field replaced."""
    dists = np.float32([0, 1, 1, 1.4142135]).tobytes()
    fields = {"width": 2, "height": 2, "scale": 1.0, "ox": 0.0, "oy": 0.0, "max_d": 2.0,
              "states": np.int8([1, -1, -1, -1]).tobytes(), "dists": dists}
    fields[field] = value
    return (1, tuple(fields.values()))


def cells_v2(states, distances):
    """Cells as version 2 pickles them: the state, three zero bytes, the distance."""
    cells = np.zeros(len(states), [("state", "i1"), ("pad", "V3"), ("dist", "<f4")])
    cells["state"], cells["dist"] = states, distances
    return cells.tobytes()


def map_state_v2(index, value):
    """The 2 x 2 map of map_state as version 2 pickles it (cells and skip
    field), with field `index` replaced."""
    fields = [2, 2, 1.0, 0.0, 0.0, 2.0, cells_v2([1, -1, -1, -1], [0, 1, 1, 1.4142135]), bytes([0, 1, 1, 1])]
    fields[index] = value
    return (2, tuple(fields))


def dists(*values):
    return np.float32(values).tobytes()


@pytest.mark.parametrize("state, error, text", [
    (map_state("width", "2"), TypeError, "its width must be a whole number from 1 to 2147483647, got str"),
    (map_state("width", None), TypeError, "its width must be a whole number"),
    (map_state("width", 2.0), TypeError, "its width must be a whole number"),
    (map_state("width", True), TypeError, "its width must be a whole number"),
    (map_state("height", 2**70), ValueError, "its height must be a whole number from 1 to 2147483647, got 1180"),
    (map_state("height", -2), ValueError, "its height must be a whole number from 1"),
    ((1, (2**32, 2**32, *map_state("width", 2)[1][2:])), ValueError, "its width must be a whole number"),
    ((1, (2**31 - 1, 2**31 - 1, *map_state("width", 2)[1][2:])), ValueError,
     "its size is more than 2147483647 cells: 2147483647 x 2147483647"),
    (map_state("scale", "1"), TypeError, "its resolution must be a number, got str"),
    (map_state("scale", -1.0), ValueError, "resolution must be a finite number above 0"),
    (map_state("max_d", float("nan")), ValueError, "its max_d must be 0 or more"),
    (map_state("states", bytearray(4)), TypeError, "its cell states must be bytes, got bytearray"),
    (map_state("states", b"\x01"), ValueError, "its cell states must be 4 bytes, got 1"),
    (map_state("dists", [0.0] * 4), TypeError, "its distances must be bytes, got list"),
    (map_state("dists", dists(0, 1, 1)), ValueError, "its distances must be 16 bytes, got 12"),
    (map_state("dists", dists(0, 1, float("nan"), 1)), ValueError,
     r"its distance field is not one update_dist leaves: cell \(0, 1\) holds nan \(must be from 0 to max_d 2.0\)"),
    (map_state("dists", dists(0, 1, 1e9, 1)), ValueError, r"cell \(0, 1\) holds 1000000000.0"),
    (map_state("dists", dists(0, -0.5, 1, 1)), ValueError, r"cell \(1, 0\) holds -0.5"),
    (map_state("dists", dists(0.5, 1, 1, 1)), ValueError, r"cell \(0, 0\) holds 0.5 on an obstacle \(must be 0\)"),
    ((1, list(map_state("width", 2)[1])), TypeError, "its state must be a tuple, got list"),
    ((1, map_state("width", 2)[1][:5]), ValueError, "its state has 5 fields, not 8"),
    (map_state_v2(6, [0] * 32), TypeError, "its cells must be a contiguous buffer"),
    (map_state_v2(6, bytes(31)), ValueError, "its cells must be 32 bytes, got 31"),
    (map_state_v2(6, cells_v2([1, -1, -1, -1], [0.5, 1, 1, 1.4142135])), ValueError,
     r"cell \(0, 0\) holds 0.5 on an obstacle"),
    (map_state_v2(7, "skip"), TypeError, "its skip field must be a contiguous buffer"),
    (map_state_v2(7, bytes(5)), ValueError, "its skip field must be 4 bytes, got 5"),
    (map_state_v2(7, bytes([0, 1, 1, 2])), ValueError, r"its skip field is not the one its cells give, from cell \(1, 1\)"),
    (map_state_v2(7, bytes([0, 9, 1, 1])), ValueError, r"its skip field is not the one its cells give, from cell \(1, 0\)"),
    ((2, map_state_v2(0, 2)[1][:6]), ValueError, "its state has 6 fields, not 8"),
])
def test_hostile_map_states_are_refused_by_field(native, state, error, text):
    """Each field of a Map state is checked, its distance field too (an
    all-wall map with NaN or huge distances would never collide)."""
    with pytest.raises(error, match="Map.*: .*" + text):
        native.Map.__new__(native.Map).__setstate__(state)


@pytest.mark.parametrize("state", [map_state("width", 2), map_state_v2(0, 2)], ids=["version 1", "version 2"])
def test_a_checked_map_state_loads_as_it_was(native, state):
    """The reference states above are what update_dist makes, and load (the
    older format too)."""
    m = native.Map.__new__(native.Map)
    m.__setstate__(state)
    again = native.Map.from_array(np.int8([[1, -1], [-1, -1]]), 1.0)
    again.update_dist(2.0)
    np.testing.assert_array_equal(m.dist_array(), again.dist_array())
    assert pickle.dumps(m) == pickle.dumps(again)


@pytest.mark.parametrize("cls, state, error, text", [
    ("MapCollection", (1, ("3", [], [])), TypeError, "its capacity must be a whole number from 0 to 2147483647"),
    ("MapCollection", (1, (2**40, [], [])), ValueError, "its capacity must be a whole number"),
    ("MapCollection", (1, (3, (), [])), TypeError, "its maps must be a list, got tuple"),
    ("MapCollection", (1, (3, ["map"], [0])), TypeError, "its maps must all be Map objects, got str"),
    ("MapCollection", (1, (3, [], [0])), ValueError, "its slots must be a whole number from 0 to -1"),
    ("MapCollection", (1, (3, [], [None])), TypeError, "its slots must be a whole number"),
    ("MapCollection", (1, (1, [], [0, 0])), ValueError, "its slots are more than its capacity 1"),
    ("MapCollection", (1, [3, [], []]), TypeError, "its state must be a tuple, got list"),
    ("Polygon", (1, ([], [])), ValueError, "it has 0 x and 0 y coordinates; a Polygon has 3 or 4 vertices"),
    ("Polygon", (1, ([0.0, 1.0], [0.0, 1.0])), ValueError, "a Polygon has 3 or 4 vertices"),
    ("Polygon", (1, ([0.0] * 5, [0.0] * 5)), ValueError, "it has 5 x and 5 y"),
    ("Polygon", (1, ([0.0] * 16, [0.0] * 16)), ValueError, "a Polygon has 3 or 4 vertices"),
    ("Polygon", (1, ([0.0] * 3, [0.0] * 4)), ValueError, "it has 3 x and 4 y"),
    ("Polygon", (1, ((0.0, 1.0, 0.0), [0.0, 0.0, 1.0])), TypeError, "its x coordinates must be a list, got tuple"),
    ("Polygon", (1, ([0.0, "1", 0.0], [0.0, 0.0, 1.0])), TypeError, "its x coordinates must be a number, got str"),
    ("Polygon", (1, "xy"), TypeError, "its state must be a tuple, got str"),
    ("DiffDrive", (1, {"vmax": "1"}), TypeError, "its vmax must be a number, got str"),
    ("DiffDrive", (1, {"vmax": None}), TypeError, "its vmax must be a number, got NoneType"),
    ("DiffDrive", (1, {3: 1.0}), TypeError, "its parameter names must be strings, got int"),
    ("DiffDrive", (1, [("vmax", 1.0)]), TypeError, "its state must be a dict, got list"),
    ("Circle", (1, {"radius": 10**400}), ValueError, "its radius is out of range"),
])
def test_hostile_states_are_refused_by_field(native, cls, state, error, text):
    owner = native if cls.startswith("Map") else native.collision if cls in ("Polygon", "Circle") else native.dynamics
    cls = getattr(owner, cls)
    with pytest.raises(error, match=f"cannot unpickle this {cls.__name__}: .*{text}"):
        cls.__new__(cls).__setstate__(state)


def test_large_collections_add_and_travel_in_linear_time():
    """Adding 200,000 maps, pickling and loading the collection back ran in
    quadratic time (minutes); in a child with a timeout, so it cannot hang.
    A huge capacity costs no memory until maps fill it."""
    script = """
import pickle, resource, numpy as np, sorvat
def vm():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
before = vm()
big = sorvat.MapCollection(2**31 - 1)
assert vm() - before < 2**20, vm() - before
maps = [sorvat.Map.from_array(np.full((2, 2), -1, np.int8), 1.0) for _ in range(4)]
c = sorvat.MapCollection(300000)
for k in range(200000):
    c.add_map(maps[k % 4])
back = pickle.loads(pickle.dumps(c))
assert back.get_count() == 200000 and back.get(199999).width() == 2
assert back.sample(7)[1] == c.sample(7)[1]
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd="/")
    assert out.stdout.strip() == "ok", out.stderr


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
    Image.fromarray(room).save(tmp_path / "plain.png")  # no YAML file beside it
    (tmp_path / "room.yaml").write_text("image: room.png\nresolution: 0.1\norigin: [1.0, 2.0, 0.0]\n"
                                        "negate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n")
    env = NavigationVectorEnv(6, maps=["floor_plan", str(tmp_path / "plain.png"), tmp_path / "room.yaml", world,
                                       str(png)], clearance=0.2, min_goal_distance=0.5)
    sizes = [(m.width(), m.height(), round(m.scale(), 4)) for m in env.maps]
    # a picture with a YAML file of its name beside it is read through that file
    assert sizes == [(400, 300, 0.05), (60, 40, 0.05), (60, 40, 0.1), (400, 300, 0.05), (60, 40, 0.1)]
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
