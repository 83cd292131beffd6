"""Pool methods that attach maps and sense the surroundings."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from helpers import xorshift32

F = np.float32


@pytest.fixture
def maps_by_width(native, write_image):
    """Three free maps of widths 1, 2 and 3 cells, told apart by width()."""
    return [native.Map.load_image(write_image(np.full((2, w), 255), f"w{w}.png"), 1.0, 0, 0, 0)
            for w in (1, 2, 3)]


def collection_of(native, maps):
    c = native.MapCollection()
    for m in maps:
        c.add_map(m)
    return c


def widths(pool, n):
    return [pool.get_map_single(i).width() for i in range(n)]


def test_set_map_and_get_map_single_copies(native, grid_map):
    states = -np.ones((4, 6), int)
    states[1, 2] = 1
    m = grid_map(states, scale=0.5, origin=(1.0, 2.0), max_d=3.0)
    pool = native.DiffDriveCircleBatchSim(3)
    pool.set_map(m)
    copies = [pool.get_map_single(i) for i in range(3)]
    for c in copies:
        assert (c.width(), c.height(), c.scale(), c.managed()) == (6, 4, 0.5, m.managed())
        assert c.get_occupancy() == m.get_occupancy() and c.get_dist() == m.get_dist()
    before = copies[0].get_dist()
    m.update_dist(0.7)
    assert copies[0].get_dist() == before  # the copy is independent
    copies[1].update_dist(0.2)
    assert m.get_dist() != copies[1].get_dist()
    # a copy keeps the source's off-grid distance: off-grid poses see max_d = 3
    other = native.DiffDriveCircleBatchSim(1)
    other.set_map(copies[2])
    other.set_state(np.float32([[-5, -5, 0]]))
    hits = np.ones(1, bool)
    other.collided(hits)
    assert not hits[0]


def test_map_method_errors(native, grid_map):
    m = grid_map(-np.ones((3, 3), int), max_d=1.0)
    pool = native.DiffDriveCircleBatchSim(4)
    for idx in (-1, 4):
        with pytest.raises(IndexError, match="out of range"):
            pool.get_map_single(idx)
    with pytest.raises(RuntimeError, match="^get_map_single: simulator 2 has no map$"):
        pool.get_map_single(2)
    with pytest.raises(RuntimeError, match="set_map: the Map handle is empty"):
        pool.set_map(native.MapCollection().get(0))
    with pytest.raises(TypeError):
        pool.set_map(None)

    hits = np.ones(4, bool)
    scan = np.full((4, 3), 7, F)
    with pytest.raises(RuntimeError, match="^collided: simulator 0 has no map"):
        pool.collided(hits)
    with pytest.raises(RuntimeError, match="^get_range: simulator 0 has no map"):
        pool.get_range(scan, 3, 1.0, 2.0)
    assert hits.all() and (scan == 7).all()  # nothing was written
    with pytest.raises(RuntimeError, match="^hits length mismatch$"):
        pool.collided(np.zeros(5, bool))
    with pytest.raises(TypeError):
        pool.collided(np.zeros(4, np.uint8))

    pool.set_map(m)
    pool.collided(hits)
    pool.get_range(scan, 3, 1.0, 2.0)
    # an empty collection leaves the selected simulators without a map
    pool.sample_map_from_collection(native.MapCollection(), 5, np.array([0, 0, 1, 1], bool))
    with pytest.raises(RuntimeError, match="^collided: simulator 2 has no map"):
        pool.collided(hits)
    assert pool.get_map_single(1).width() == 3
    pool.sample_map_from_collection(native.MapCollection())
    with pytest.raises(RuntimeError, match="^get_range: simulator 0 has no map"):
        pool.get_range(scan, 3, 1.0, 2.0)


def test_sample_map_argument_checks(native, maps_by_width):
    pool = native.DiffDriveCircleBatchSim(8)
    c = collection_of(native, maps_by_width)
    with pytest.raises(RuntimeError) as e:
        pool.sample_map_from_collection(c, 7, np.ones(5, bool))
    assert str(e.value) == "mask length mismatch in sample_map_from_collection. Expected 8, got 5"
    with pytest.raises(TypeError):
        pool.sample_map_from_collection(c, -1)
    with pytest.raises(TypeError):
        pool.sample_map_from_collection(None)
    native.DiffDriveCircleBatchSim(0).sample_map_from_collection(c)  # nothing to draw


def test_sample_map_is_repeatable_and_respects_masks(native, maps_by_width):
    c = collection_of(native, maps_by_width)
    pool = native.BicyclePolyBatchSim(64)
    pool.sample_map_from_collection(c, base_seed=7)
    first = widths(pool, 64)
    pool.sample_map_from_collection(c, base_seed=7)
    assert widths(pool, 64) == first
    assert set(first) == {1, 2, 3}

    pool.set_map(maps_by_width[0])
    mask = np.zeros(64, bool)
    mask[::3] = True
    pool.sample_map_from_collection(c, 99, mask=mask)
    after = widths(pool, 64)
    assert all(w == 1 for w, sel in zip(after, mask) if not sel)
    assert {w for w, sel in zip(after, mask) if sel} > {1}


SCRIPT = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from PIL import Image
    import sorvat._native_host as native
    maps = []
    for w in (1, 2, 3):
        path = f"{sys.argv[1]}/w{w}.png"
        Image.fromarray(np.full((1, w), 255, np.uint8)).save(path)
        maps.append(native.Map.load_image(path, 1.0, 0, 0, 0))
    c = native.MapCollection()
    for m in maps:
        c.add_map(m)
    pool = native.DiffDriveCircleBatchSim(6)
    out = {}
    pool.sample_map_from_collection(c, 7)
    out["seed7"] = [pool.get_map_single(i).width() - 1 for i in range(6)]
    pool.set_map(maps[0])
    pool.sample_map_from_collection(c, 7, np.array([0, 1, 0, 1, 1, 0], bool))
    out["masked"] = [pool.get_map_single(i).width() - 1 for i in range(6)]
    t0 = int(time.time())
    pool.sample_map_from_collection(c)
    t1 = int(time.time())
    out["clock"] = [pool.get_map_single(i).width() - 1 for i in range(6)]
    out["times"] = [t0, t1]
    print(json.dumps(out))
""")


def draws(seed, count):
    out = []
    for _ in range(count):
        seed = xorshift32(seed)
        out.append(seed % 3)
    return out


def test_sample_map_with_one_worker_draws_one_sequence(tmp_path):
    """With one worker, simulators take successive draws of one seed variable."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    res = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], env=env, cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    out = json.loads(res.stdout)
    assert out["seed7"] == draws(7, 6)
    d = draws(7, 3)  # only the three selected simulators draw, in index order
    assert out["masked"] == [0, d[0], 0, d[1], d[2], 0]
    t0, t1 = out["times"]
    # time() reads the coarse clock, which may still show the second before t0
    assert any(out["clock"] == draws(t & 0xFFFFFFFF, 6) for t in range(t0 - 1, t1 + 1))


def test_collided_and_range_on_sampled_maps(native, grid_map):
    """Each simulator senses its own map."""
    blocked = grid_map(np.ones((5, 5), int), max_d=1.0)
    free = grid_map(-np.ones((5, 5), int), max_d=1.0)
    c = collection_of(native, [blocked, free])
    pool = native.DiffDriveCircleBatchSim(40)
    pool.sample_map_from_collection(c, 3)
    pool.set_state(np.tile(np.float32([2, 2, 0]), (40, 1)))
    hits = np.zeros(40, bool)
    scan = np.zeros((40, 4), F)
    pool.collided(hits)
    pool.get_range(scan, 4, 1.0, 1.0)
    on_blocked = np.array([pool.get_map_single(i).get_occupancy()[0][0] == 1 for i in range(40)])
    assert 0 < on_blocked.sum() < 40
    np.testing.assert_array_equal(hits, on_blocked)
    np.testing.assert_array_equal(scan, np.where(on_blocked[:, None], 0, 1).repeat(4, 1))


def test_diverged_poses_collide_and_read_zero(native, grid_map):
    """A pose that is not finite is a collision and a scan of zeros, so a loop that
    resets collided vehicles recovers from a diverged simulation."""
    pool = native.BicycleCircleBatchSim(4)
    pool.set_map(grid_map(-np.ones((8, 8), int), max_d=2.0))
    states = np.zeros((4, 5), F)
    states[:, :2] = 4.0
    states[1, 0], states[2, 2], states[3, 1] = np.nan, np.inf, -np.inf
    pool.set_state(states)
    hits = np.zeros(4, bool)
    pool.collided(hits)
    assert hits.tolist() == [False, True, True, True]
    scan = np.full((4, 8), 7.0, F)
    pool.get_range(scan, 8, 2.0, 3.0)
    assert (scan[1:] == 0).all() and (scan[0] == 3.0).all()
    pool.reset(hits)
    pool.collided(hits)
    assert not hits.any()
